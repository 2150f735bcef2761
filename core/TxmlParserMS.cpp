#include "core/TxmlParserMS.h"

#include <stdexcept>

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

}  // namespace

void raise_xml_error(const std::string& text) { throw std::runtime_error("Error: " + text); }

TxmlNode::~TxmlNode() {
  // Move grandchildren up into a work list before each child dies, so no
  // destructor below this one has children left to free.
  std::vector<std::unique_ptr<TxmlNode>> pending = std::move(Children);
  while (!pending.empty()) {
    std::unique_ptr<TxmlNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& c : node->Children) pending.push_back(std::move(c));
    node->Children.clear();
  }
}

TxmlNode* TxmlNode::AddChild(std::unique_ptr<TxmlNode> child) {
  child->Parent = this;
  Children.push_back(std::move(child));
  return Children.back().get();
}

void TxmlNode::SetAttribute(std::string_view name, std::string_view value) {
  for (auto it = Attributes.begin(); it != Attributes.end(); ++it) {
    if (EqualIgnoringCase(it->first, name)) {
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
    if (EqualIgnoringCase(n, name)) return v;
  return {};
}

TxmlNode* TxmlNode::Child(int i) const {
  if (i < 1 || i > ChildCount())
    throw std::out_of_range("List index out of bounds (" + std::to_string(i - 1) + ")");
  return Children[static_cast<size_t>(i - 1)].get();
}

TxmlNode* TxmlNode::FindChild(std::string_view name) const {
  for (const auto& c : Children)
    if (EqualIgnoringCase(c->Name, name)) return c.get();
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

std::unique_ptr<TxmlNode> TxmlParserMS::Parse(std::string_view variant) {
  if (!Reader) return nullptr;
  Root = std::make_unique<TxmlNode>();
  Current = nullptr;
  bool ok = false;
  try {
    ok = Reader->Parse(variant);
  } catch (const std::exception&) {
    // A failure inside a handler fails the parse like a refused document.
    ok = false;
  }
  Current = nullptr;
  std::unique_ptr<TxmlNode> tree = std::move(Root);
  if (!ok) return nullptr;
  return tree;
}

void TxmlParserMS::ReleaseReader() { Reader.reset(); }

void TxmlParserMS::StartElement(std::string_view qname, std::span<const cvplatform::xml::Attribute> attributes) {
  TxmlNode* node;
  if (!Current) {
    node = Root.get();
    node->Name.assign(qname);
  } else {
    auto child = std::make_unique<TxmlNode>();
    child->Name.assign(qname);
    node = Current->AddChild(std::move(child));
  }
  Current = node;
  for (const auto& a : attributes) node->SetAttribute(a.name, a.value);
}

void TxmlParserMS::EndElement(std::string_view) {
  if (Current && Current->Parent) Current = Current->Parent;
}

void TxmlParserMS::Characters(std::string_view text) {
  // Text outside the document element cannot reach here: expat refuses it.
  if (Current) Current->Text.append(text);
}

void TxmlParserMS::FatalError(const cvplatform::xml::ParseError&) {
  // Nothing recorded: a refused document simply gives no tree.
}
