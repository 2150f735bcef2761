#include "core/TxmlParserMS.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <stdexcept>

#include "platform/common/text.h"

using cvplatform::SameTextIgnoringCase;

void raise_xml_error(const std::string& text) { throw std::runtime_error("Error: " + text); }

struct TxmlNode::Pool {
  // Blocks grow from a few nodes to kBlockNodes, so that the tree of one
  // small response (an answer read in parts) takes little memory.
  static constexpr size_t kFirstBlockNodes = 32;
  static constexpr size_t kBlockNodes = 512;
  // A part's pool is kept for the next part only up to this many nodes, and
  // a kept node's text only up to this many bytes: what a reader holds
  // between parts stays small whatever one part brought.
  static constexpr size_t kKeptNodes = 2 * kBlockNodes;
  static constexpr size_t kKeptText = 4096;
  struct Block {
    std::unique_ptr<std::byte[]> memory;
    size_t capacity = 0;
    size_t built = 0;  // nodes constructed in it, from its start
  };
  std::vector<Block> blocks;
  size_t current = 0;  // the block nodes are taken from
  size_t used = 0;     // nodes taken from the current block
  // The first block's size: a part's pool starts at the size of the part
  // before it (up to kBlockNodes), as an answer's parts are much alike.
  size_t first_capacity = kFirstBlockNodes;
  // Where the pool goes when its document is freed; none for a document
  // read whole.
  std::weak_ptr<PoolBin> bin;

  ~Pool() {
    ForEach([](TxmlNode& n) { n.~TxmlNode(); });
  }

  size_t Count() const {
    size_t n = used;
    for (size_t b = 0; b < current && b < blocks.size(); ++b) n += blocks[b].capacity;
    return n;
  }

  size_t Capacity() const {
    size_t n = 0;
    for (const auto& b : blocks) n += b.capacity;
    return n;
  }

  // Drops the links from the root and from every pooled node to pooled
  // nodes, keeping nodes added from outside (not pooled) in their lists.
  void DropPooledLinks(TxmlNode& root) {
    auto drop_pooled = [](std::vector<TxmlNodePtr>& children) {
      size_t kept = 0;
      for (auto& c : children) {
        if (c->pooled_) {
          (void)c.release();
        } else {
          if (&children[kept] != &c) children[kept] = std::move(c);
          ++kept;
        }
      }
      children.resize(kept);
    };
    drop_pooled(root.Children);
    ForEach([&](TxmlNode& n) { drop_pooled(n.Children); });
  }

  // Frees every node of the document in memory order: the links between
  // pooled nodes are dropped first, so no destructor walks the tree. Nodes
  // added from outside (not pooled) are freed by their parents as usual.
  void DestroyAll(TxmlNode& root) {
    DropPooledLinks(root);
    ForEach([](TxmlNode& n) { n.~TxmlNode(); });
    blocks.clear();
    current = used = 0;
  }

  // Empties every node of the document for the next one, keeping the
  // blocks and the nodes' own buffers (up to kKeptText); nodes added from
  // outside are freed. False, with nothing changed, when the pool is too
  // large to keep.
  bool EmptyForReuse(TxmlNode& root) {
    if (Capacity() > kKeptNodes) return false;
    DropPooledLinks(root);
    root.Children.clear();
    ForEach([](TxmlNode& n) { n.Children.clear(); });
    ForEach([](TxmlNode& n) {
      n.Name.clear();
      if (n.Text.capacity() > kKeptText) std::string().swap(n.Text);
      n.Text.clear();
      n.Attributes.clear();
      n.Parent = nullptr;
    });
    current = used = 0;
    return true;
  }

  template <class Fn>
  void ForEach(Fn fn) {
    for (auto& b : blocks) {
      auto* nodes = reinterpret_cast<TxmlNode*>(b.memory.get());
      for (size_t i = 0; i < b.built; ++i) fn(nodes[i]);
    }
  }

  TxmlNode* Make() {
    if (blocks.empty() || used == blocks[current].capacity) {
      if (!blocks.empty() && current + 1 < blocks.size()) {
        ++current;
      } else {
        const size_t capacity = blocks.empty() ? first_capacity : std::min(kBlockNodes, blocks.back().capacity * 2);
        blocks.push_back({std::unique_ptr<std::byte[]>(new std::byte[capacity * sizeof(TxmlNode)]), capacity, 0});
        current = blocks.size() - 1;
      }
      used = 0;
    }
    Block& block = blocks[current];
    auto* node = reinterpret_cast<TxmlNode*>(block.memory.get()) + used;
    if (used == block.built) {
      new (node) TxmlNode();
      node->pooled_ = true;
      ++block.built;
    }
    ++used;
    return node;
  }
};

struct TxmlNode::PoolBin {
  // Parts ready at once (those of one piece) each need their own pool.
  static constexpr size_t kKeptPools = 16;
  std::mutex lock;
  std::vector<std::unique_ptr<Pool>> pools;

  std::unique_ptr<Pool> Take() {
    std::lock_guard guard(lock);
    if (pools.empty()) return nullptr;
    std::unique_ptr<Pool> pool = std::move(pools.back());
    pools.pop_back();
    return pool;
  }
  // False when the bin is full: the pool stays with the caller.
  bool Put(std::unique_ptr<Pool>& pool) {
    std::lock_guard guard(lock);
    if (pools.size() >= kKeptPools) return false;
    pools.push_back(std::move(pool));
    return true;
  }
};

TxmlNode::TxmlNode() = default;

void TxmlNodeDelete::operator()(TxmlNode* node) const {
  if (!node->pooled_) {
    delete node;
    return;
  }
  // Its memory goes with the pool, whose sweep destroys every slot once more:
  // the slot is left holding an empty node, so that sweep frees nothing twice.
  node->~TxmlNode();
  new (node) TxmlNode();
  node->pooled_ = true;
}

TxmlNode::~TxmlNode() {
  // The root of a part read from a reader that still reads gives its pool
  // back, emptied; any other root frees its pool's nodes in one sweep.
  if (pool_) {
    std::shared_ptr<PoolBin> bin = pool_->bin.lock();
    if (!bin || !pool_->EmptyForReuse(*this) || !bin->Put(pool_)) {
      if (pool_) pool_->DestroyAll(*this);
    }
  }
  // Nodes that still have children are moved into a work list before their
  // parent's list is cleared, so no destructor below this one has children
  // left to free; leaves die at once. The pool goes last.
  if (Children.empty()) return;
  std::vector<TxmlNodePtr> pending;
  auto release = [&pending](std::vector<TxmlNodePtr>& children) {
    for (auto& c : children)
      if (!c->Children.empty()) pending.push_back(std::move(c));
    children.clear();
  };
  release(Children);
  while (!pending.empty()) {
    TxmlNodePtr node = std::move(pending.back());
    pending.pop_back();
    release(node->Children);
  }
  pending.clear();
  pending.shrink_to_fit();
  pool_.reset();
}

TxmlNode* TxmlNode::AddChild(std::unique_ptr<TxmlNode> child) {
  child->Parent = this;
  Children.emplace_back(child.release());
  return Children.back().get();
}

void TxmlNode::SetAttribute(std::string_view name, std::string_view value) {
  for (auto it = Attributes.begin(); it != Attributes.end(); ++it) {
    if (SameTextIgnoringCase(it->first, name)) {
      if (value.empty())
        Attributes.erase(it);
      else
        it->second.assign(value);
      return;
    }
  }
  if (!value.empty()) Attributes.emplace_back(std::string(name), std::string(value));
}

std::string TxmlNode::GetAttribute(std::string_view name) const {
  for (const auto& [n, v] : Attributes)
    if (SameTextIgnoringCase(n, name)) return v;
  return {};
}

TxmlNode* TxmlNode::Child(int i) const {
  if (i < 1 || i > ChildCount())
    throw std::out_of_range("List index out of bounds (" + std::to_string(i - 1) + ")");
  return Children[static_cast<size_t>(i - 1)].get();
}

TxmlNode* TxmlNode::FindChild(std::string_view name) const {
  for (const auto& c : Children)
    if (SameTextIgnoringCase(c->Name, name)) return c.get();
  return nullptr;
}

TxmlNode* TxmlNode::Find(std::string_view path) const {
  // Walks step by step instead of recursing.
  const TxmlNode* node = this;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view step = path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    TxmlNode* child = node->FindChild(step);
    if (!child || step.empty()) raise_xml_error("Cannot find element " + std::string(step));
    if (rest.empty()) return child;
    node = child;
    path = rest;
  }
}

TxmlParserMS::TxmlParserMS() : Reader(std::make_unique<cvplatform::xml::Reader>()) {
  Reader->SetContentHandler(this);
  Reader->SetErrorHandler(this);
}

TxmlParserMS::~TxmlParserMS() = default;

void TxmlParserMS::StreamToVariant(TStream& stream, std::string& variant) {
  int64_t size = stream.Size();
  variant.assign(static_cast<size_t>(size > 0 ? size : 0), '\0');
  stream.SetPosition(0);
  int64_t got = 0;
  while (got < size) {
    int64_t n = stream.Read(variant.data() + got, size - got);
    if (n <= 0) break;
    got += n;
  }
  variant.resize(static_cast<size_t>(got));
}

std::unique_ptr<TxmlNode> TxmlParserMS::ParseStream(TStream& stream) {
  std::string text;
  StreamToVariant(stream, text);
  return Parse(text);
}

std::unique_ptr<TxmlNode> TxmlParserMS::Parse(std::string_view variant) {
  if (!Reader) return nullptr;
  PartMode = false;
  PartSource = nullptr;
  ReadyParts.clear();
  Reader->SetPartDepth(0);
  Reader->SetMaxElements(cvplatform::xml::Reader::kDefaultMaxElements);
  Reader->SetMaxTotal(UINT64_MAX, UINT64_MAX);
  Root = std::make_unique<TxmlNode>();
  Root->pool_ = std::make_unique<TxmlNode::Pool>();
  Current = nullptr;
  Depth = 0;
  bool ok = false;
  try {
    ok = Reader->Parse(variant);
  } catch (const std::exception&) {
    // A failure inside a handler fails the parse like a refused document.
    ok = false;
  }
  ResetTree();
  std::unique_ptr<TxmlNode> tree = std::move(Root);
  if (!ok) return nullptr;
  return tree;
}

void TxmlParserMS::ResetTree() {
  Current = nullptr;
  Depth = 0;
  // After a failure, elements left open still hold their collected children.
  for (auto& level : Pending) level.clear();
}

namespace {
std::atomic<uint64_t> part_element_cap{cvplatform::xml::Reader::kDefaultMaxElements};
// The answer is read from its file in pieces of this size: the parts
// completed within one piece wait together.
constexpr size_t kPartPiece = size_t{16} << 10;
}  // namespace

void TxmlParserMS::SetPartElementCap(uint64_t elements) {
  part_element_cap = std::min<uint64_t>(std::max<uint64_t>(elements, 1), cvplatform::xml::Reader::kDefaultMaxElements);
}

uint64_t TxmlParserMS::PartElementCap() { return part_element_cap.load(); }

void TxmlParserMS::StartParts(TStream* stream, bool build) {
  PartMode = true;
  BuildParts = build;
  PartSource = stream;
  ReadyParts.clear();
  PartCount = 0;
  PartNodes = TxmlNode::Pool::kFirstBlockNodes;
  PartsEnded = false;
  PartsFailed_ = false;
  DocElement.Name.clear();
  DocElement.Attributes.clear();
  ResetTree();
  Root.reset();
  if (stream) stream->SetPosition(0);
  if (!Reader) {
    PartsEnded = PartsFailed_ = true;
    return;
  }
  Reader->SetPartDepth(2);
  Reader->SetMaxElements(PartElementCap());
  Reader->SetMaxTotal(kMaxTotalElements, kMaxTotalAttributes);
  Reader->Begin();
}

bool TxmlParserMS::FeedPiece() {
  if (PartsEnded || !PartSource) return false;
  Piece.resize(kPartPiece);
  const int64_t got = PartSource->Read(Piece.data(), static_cast<int64_t>(Piece.size()));
  const bool last = got <= 0;
  return Feed(std::string_view(Piece.data(), last ? 0 : static_cast<size_t>(got)), last) && !last;
}

bool TxmlParserMS::Feed(std::string_view piece, bool last) {
  if (PartsEnded) return !PartsFailed_;
  bool ok = false;
  try {
    ok = Reader->Feed(piece, last);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    PartsEnded = PartsFailed_ = true;
    ReadyParts.clear();
    // The open part's collected nodes live in its root's pool: they go
    // before it.
    ResetTree();
    Root.reset();
    return false;
  }
  if (last) {
    PartsEnded = true;
    // A document without any element is refused as Parse refuses it.
    if (DocElement.Name.empty()) PartsFailed_ = true;
  }
  return !PartsFailed_;
}

bool TxmlParserMS::CheckParts(TStream& stream, int64_t& parts) {
  StartParts(&stream, false);
  while (FeedPiece()) {
  }
  parts = PartCount;
  PartMode = false;
  return !PartsFailed_;
}

void TxmlParserMS::BeginCheck() { StartParts(nullptr, false); }

bool TxmlParserMS::CheckPiece(std::string_view piece) {
  // An empty piece is no end: the end is EndCheck's.
  if (piece.empty()) return !PartsFailed_;
  return Feed(piece, false);
}

bool TxmlParserMS::EndCheck(int64_t& parts) {
  Feed({}, true);
  parts = PartCount;
  PartMode = false;
  return !PartsFailed_;
}

void TxmlParserMS::BeginParts(TStream& stream) { StartParts(&stream, true); }

std::unique_ptr<TxmlNode> TxmlParserMS::NextPart() {
  while (ReadyParts.empty() && FeedPiece()) {
  }
  if (ReadyParts.empty() || PartsFailed_) return nullptr;
  std::unique_ptr<TxmlNode> part = std::move(ReadyParts.front());
  ReadyParts.pop_front();
  return part;
}

void TxmlParserMS::ReleaseReader() { Reader.reset(); }

void TxmlParserMS::StartElement(std::string_view qname, std::span<const cvplatform::xml::Attribute> attributes) {
  if (PartMode) {
    if (Depth == 0) {
      // The document element: each part's root copies it.
      DocElement.Name.assign(qname.empty() ? std::string_view("?") : qname);
      SetAttributes(DocElement, attributes);
      if (Pending.empty()) Pending.resize(1);
      Depth = 1;
      return;
    }
    if (Depth == 1) {
      ++PartCount;
      if (BuildParts) {
        Root = std::make_unique<TxmlNode>();
        if (!SparePools) SparePools = std::make_shared<TxmlNode::PoolBin>();
        Root->pool_ = SparePools->Take();
        if (!Root->pool_) {
          Root->pool_ = std::make_unique<TxmlNode::Pool>();
          Root->pool_->first_capacity = PartNodes;
          Root->pool_->bin = SparePools;
        }
        Root->Name = DocElement.Name;
        Root->Attributes = DocElement.Attributes;
        Current = Root.get();
      }
    }
    if (!BuildParts) {
      ++Depth;
      return;
    }
  }
  TxmlNode* node;
  if (!Current) {
    node = Root.get();
  } else {
    node = Root->pool_->Make();
    node->Parent = Current;
    Pending[Depth - 1].emplace_back(node);
  }
  node->Name.assign(qname);
  Current = node;
  if (Pending.size() <= Depth) Pending.resize(Depth + 1);
  ++Depth;
  SetAttributes(*node, attributes);
}

void TxmlParserMS::SetAttributes(TxmlNode& node, std::span<const cvplatform::xml::Attribute> attributes) {
  // A handful: pairwise, as SetAttribute does it.
  constexpr size_t kFew = 8;
  if (attributes.size() <= kFew) {
    for (const auto& a : attributes) node.SetAttribute(a.name, a.value);
    return;
  }
  // Many: one look-up per attribute by its lower-cased name. A removed entry
  // is marked and the list closed up once at the end.
  auto& list = node.Attributes;
  list.reserve(list.size() + attributes.size());
  std::vector<bool> removed(list.size(), false);
  AttributeIndex.clear();
  for (size_t i = 0; i < list.size(); ++i) AttributeIndex.emplace(cvplatform::AsciiLowerCase(list[i].first), i);
  for (const auto& a : attributes) {
    std::string key = cvplatform::AsciiLowerCase(a.name);
    auto it = AttributeIndex.find(key);
    if (it == AttributeIndex.end()) {
      if (a.value.empty()) continue;
      AttributeIndex.emplace(std::move(key), list.size());
      list.emplace_back(std::string(a.name), std::string(a.value));
      removed.push_back(false);
    } else if (a.value.empty()) {
      removed[it->second] = true;
      AttributeIndex.erase(it);
    } else {
      list[it->second].second.assign(a.value);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (removed[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
}

void TxmlParserMS::EndElement(std::string_view) {
  if (PartMode && (!BuildParts || Depth == 1)) {
    if (Depth > 0) --Depth;
    return;
  }
  if (!Current || Depth == 0) return;
  auto& children = Pending[Depth - 1];
  if (!children.empty()) {
    Current->Children.reserve(Current->Children.size() + children.size());
    for (auto& c : children) Current->Children.push_back(std::move(c));
    children.clear();
  }
  --Depth;
  if (Current->Parent) Current = Current->Parent;
  if (PartMode && Depth == 1) {
    // A part is complete: its root takes it and waits to be taken.
    PartNodes = std::clamp(Root->pool_->Count(), TxmlNode::Pool::kFirstBlockNodes, TxmlNode::Pool::kBlockNodes);
    auto& part = Pending[0];
    Root->Children.reserve(part.size());
    for (auto& c : part) Root->Children.push_back(std::move(c));
    part.clear();
    ReadyParts.push_back(std::move(Root));
    Current = nullptr;
  }
}

void TxmlParserMS::Characters(std::string_view text) {
  // Text outside the document element cannot reach here: expat refuses it.
  if (Current) Current->Text.append(text);
}

void TxmlParserMS::FatalError(const cvplatform::xml::ParseError&) {
  // Nothing recorded: a refused document simply gives no tree.
}
