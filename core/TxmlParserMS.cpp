#include "core/TxmlParserMS.h"

#include <cstddef>
#include <new>
#include <stdexcept>

#include "platform/common/text.h"

using cvplatform::SameTextIgnoringCase;

void raise_xml_error(const std::string& text) { throw std::runtime_error("Error: " + text); }

struct TxmlNode::Pool {
  static constexpr size_t kBlockNodes = 512;
  std::vector<std::unique_ptr<std::byte[]>> blocks;
  size_t used = kBlockNodes;  // nodes taken from the last block

  // Frees every node of the document in memory order: the links between
  // pooled nodes are dropped first, so no destructor walks the tree. Nodes
  // added from outside (not pooled) are freed by their parents as usual.
  void DestroyAll(TxmlNode& root) {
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
    ForEach([](TxmlNode& n) { n.~TxmlNode(); });
    blocks.clear();
    used = kBlockNodes;
  }

  template <class Fn>
  void ForEach(Fn fn) {
    for (size_t b = 0; b < blocks.size(); ++b) {
      const size_t n = b + 1 == blocks.size() ? used : kBlockNodes;
      auto* nodes = reinterpret_cast<TxmlNode*>(blocks[b].get());
      for (size_t i = 0; i < n; ++i) fn(nodes[i]);
    }
  }

  TxmlNode* Make() {
    if (used == kBlockNodes) {
      blocks.emplace_back(new std::byte[kBlockNodes * sizeof(TxmlNode)]);
      used = 0;
    }
    auto* node = new (blocks.back().get() + used++ * sizeof(TxmlNode)) TxmlNode();
    node->pooled_ = true;
    return node;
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
  // The root of a parsed document frees its pool's nodes in one sweep.
  if (pool_) pool_->DestroyAll(*this);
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
  Current = nullptr;
  Depth = 0;
  // After a failure, elements left open still hold their collected children.
  for (auto& level : Pending) level.clear();
  std::unique_ptr<TxmlNode> tree = std::move(Root);
  if (!ok) return nullptr;
  return tree;
}

void TxmlParserMS::ReleaseReader() { Reader.reset(); }

void TxmlParserMS::StartElement(std::string_view qname, std::span<const cvplatform::xml::Attribute> attributes) {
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
  if (!Current || Depth == 0) return;
  auto& children = Pending[Depth - 1];
  if (!children.empty()) {
    Current->Children.reserve(Current->Children.size() + children.size());
    for (auto& c : children) Current->Children.push_back(std::move(c));
    children.clear();
  }
  --Depth;
  if (Current->Parent) Current = Current->Parent;
}

void TxmlParserMS::Characters(std::string_view text) {
  // Text outside the document element cannot reach here: expat refuses it.
  if (Current) Current->Text.append(text);
}

void TxmlParserMS::FatalError(const cvplatform::xml::ParseError&) {
  // Nothing recorded: a refused document simply gives no tree.
}
