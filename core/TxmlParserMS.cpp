#include "core/TxmlParserMS.h"

#include <stdexcept>

#include "platform/common/text.h"

using cvplatform::SameTextIgnoringCase;

void raise_xml_error(const std::string& text) { throw std::runtime_error("Error: " + text); }

TxmlNode::~TxmlNode() {
  // Nodes that still have children are moved into a work list before their
  // parent's list is cleared, so no destructor below this one has children
  // left to free; leaves die at once.
  if (Children.empty()) return;
  std::vector<std::unique_ptr<TxmlNode>> pending;
  auto release = [&pending](std::vector<std::unique_ptr<TxmlNode>>& children) {
    for (auto& c : children)
      if (!c->Children.empty()) pending.push_back(std::move(c));
    children.clear();
  };
  release(Children);
  while (!pending.empty()) {
    std::unique_ptr<TxmlNode> node = std::move(pending.back());
    pending.pop_back();
    release(node->Children);
  }
}

TxmlNode* TxmlNode::AddChild(std::unique_ptr<TxmlNode> child) {
  child->Parent = this;
  Children.push_back(std::move(child));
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
    auto child = std::make_unique<TxmlNode>();
    child->Parent = Current;
    node = child.get();
    Pending[Depth - 1].push_back(std::move(child));
  }
  node->Name.assign(qname);
  Current = node;
  if (Pending.size() <= Depth) Pending.resize(Depth + 1);
  ++Depth;
  for (const auto& a : attributes) node->SetAttribute(a.name, a.value);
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
