// The XML reader: an answer body becomes a tree of TxmlNode (qualified names
// as the server wrote them, text, attributes, children), walked with child
// indexes and "/"-separated paths of qualified names.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/common/streams.h"
#include "platform/xml/sax.h"

// Raises the reader's error: "Error: " followed by text.
[[noreturn]] void raise_xml_error(const std::string& text);

class TxmlNode;

// Frees a node of a parsed document in its document's pool, any other with
// delete.
struct TxmlNodeDelete {
  void operator()(TxmlNode* node) const;
};
using TxmlNodePtr = std::unique_ptr<TxmlNode, TxmlNodeDelete>;

class TxmlNode {
 public:
  TxmlNode();
  // Frees the whole subtree, without recursion, so a deep tree cannot
  // exhaust the stack.
  ~TxmlNode();
  TxmlNode(const TxmlNode&) = delete;
  TxmlNode& operator=(const TxmlNode&) = delete;

  std::string Name;  // qualified name as written, e.g. "D:href"
  // Every piece of character data directly inside the element, in document
  // order, whitespace included.
  std::string Text;
  TxmlNode* Parent = nullptr;
  // Attributes as name and value; names are looked up ignoring case and an
  // empty value is not kept.
  std::vector<std::pair<std::string, std::string>> Attributes;
  std::vector<TxmlNodePtr> Children;

  // Takes the child, sets its parent and appends it; returns it.
  TxmlNode* AddChild(std::unique_ptr<TxmlNode> child);
  void SetName(std::string name) { Name = std::move(name); }
  void SetText(std::string text) { Text = std::move(text); }
  // Replaces the entry whose name matches ignoring case, or appends one; an
  // empty value removes the entry.
  void SetAttribute(std::string_view name, std::string_view value);
  // The value of the attribute, found ignoring case; empty when absent.
  std::string GetAttribute(std::string_view name) const;

  int ChildCount() const { return static_cast<int>(Children.size()); }
  // The i-th child counting from 1; std::out_of_range outside 1..ChildCount.
  TxmlNode* Child(int i) const;
  // The first child whose name equals name ignoring ASCII case; nullptr if none.
  TxmlNode* FindChild(std::string_view name) const;
  // The descendant reached by "/"-separated qualified names below this node.
  // Never nullptr: a missing step raises "Error: Cannot find element <step>".
  TxmlNode* Find(std::string_view path) const;

 private:
  friend class TxmlParserMS;
  friend struct TxmlNodeDelete;
  // The memory of a parsed document's nodes, taken in large blocks and given
  // back at once with the root, so that building and freeing a tree costs
  // no allocation per element.
  struct Pool;
  // Pools of parts read and freed, kept by their reader for its next parts.
  struct PoolBin;
  bool pooled_ = false;         // lives in its document's pool
  std::unique_ptr<Pool> pool_;  // the root of a parsed document: the pool
};

// The verdict of reading a document in parts without building trees
// (TxmlParserMS::CheckParts): whether it is accepted, and its number of parts.
struct TPartsVerdict {
  bool accepted = false;
  int64_t parts = 0;
};

class TxmlParserMS final : private cvplatform::xml::ContentHandler, private cvplatform::xml::ErrorHandler {
 public:
  // Creates the SAX reader and registers this object as its content and
  // error handler.
  TxmlParserMS();
  ~TxmlParserMS() override;
  TxmlParserMS(const TxmlParserMS&) = delete;
  TxmlParserMS& operator=(const TxmlParserMS&) = delete;

  // Copies the whole stream, from its start, into variant.
  static void StreamToVariant(TStream& stream, std::string& variant);
  // The root of the document's tree, or nullptr when the reader refuses the
  // document (not well formed, DOCTYPE, undeclared prefix, too deep, empty).
  std::unique_ptr<TxmlNode> Parse(std::string_view variant);
  // The same for a whole stream (an answer body), read from its start.
  std::unique_ptr<TxmlNode> ParseStream(TStream& stream);
  // Drops the reader; a later Parse returns nullptr.
  void ReleaseReader();

  // A large document (an item fetch answer) read one part at a time: every
  // child of the document element (a D:response) becomes a tree of its own,
  // so that memory follows the largest part, not the document. The reader's
  // element and attribute caps then apply to each part, and the whole
  // document is bounded by the total caps.
  static constexpr uint64_t kMaxTotalElements = 250'000'000;
  static constexpr uint64_t kMaxTotalAttributes = 250'000'000;
  // The element cap of one part in force: the reader's default unless
  // lowered (tests).
  static void SetPartElementCap(uint64_t elements);
  static uint64_t PartElementCap();

  // Reads the whole stream (from its start) in parts without building any
  // tree: true when the document is accepted, with the number of parts.
  bool CheckParts(TStream& stream, int64_t& parts);
  // The same check pushed while the document arrives (an answer being
  // received): BeginCheck, CheckPiece with each piece in turn, then EndCheck.
  // CheckPiece is false once the document was refused, and later pieces are
  // then ignored. The verdict is CheckParts' on the same bytes, however they
  // were cut.
  void BeginCheck();
  bool CheckPiece(std::string_view piece);
  bool EndCheck(int64_t& parts);
  // Starts reading the stream (from its start) in parts.
  void BeginParts(TStream& stream);
  // The next part: a root with the document element's name and attributes
  // holding the part as its only child (index 1); nullptr at the end of the
  // document or when the reader refused it (PartsFailed).
  std::unique_ptr<TxmlNode> NextPart();
  bool PartsFailed() const { return PartsFailed_; }

 private:
  // Feeds the next piece of the parts' stream; false at its end or on a
  // refusal.
  bool FeedPiece();
  // Feeds one piece (the last one: last set, piece empty); false on a
  // refusal.
  bool Feed(std::string_view piece, bool last);
  // Starts reading in parts from stream (nullptr: pieces are pushed).
  void StartParts(TStream* stream, bool build);
  void ResetTree();

  void StartElement(std::string_view qname, std::span<const cvplatform::xml::Attribute> attributes) override;
  // The attributes of a new element, with SetAttribute's meaning, in time
  // linear in their number.
  void SetAttributes(TxmlNode& node, std::span<const cvplatform::xml::Attribute> attributes);
  void EndElement(std::string_view qname) override;
  void Characters(std::string_view text) override;
  void FatalError(const cvplatform::xml::ParseError& error) override;

  std::unique_ptr<cvplatform::xml::Reader> Reader;
  std::unique_ptr<TxmlNode> Root;
  TxmlNode* Current = nullptr;
  // The children of each open element, collected until its end tag and then
  // moved into its Children in one allocation (by depth, buffers reused).
  std::vector<std::vector<TxmlNodePtr>> Pending;
  // Lower-cased attribute name -> index, reused from element to element.
  std::unordered_map<std::string, size_t> AttributeIndex;
  size_t Depth = 0;

  // Reading in parts: the stream, whether trees are built, the document
  // element (name and attributes) each part's root copies, and the parts
  // complete but not yet taken.
  bool PartMode = false;
  bool BuildParts = true;
  TStream* PartSource = nullptr;
  TxmlNode DocElement;
  std::deque<std::unique_ptr<TxmlNode>> ReadyParts;
  // A freed part's pool comes back here with its nodes emptied but their
  // memory kept, so that the next part is built without allocating.
  std::shared_ptr<TxmlNode::PoolBin> SparePools;
  int64_t PartCount = 0;
  size_t PartNodes = 32;  // nodes of the last part complete: the next one's first block
  bool PartsEnded = false;
  bool PartsFailed_ = false;
  std::string Piece;
};
