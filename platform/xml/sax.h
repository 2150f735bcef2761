// A SAX-style XML reader on expat: the document is pushed through content
// handler callbacks (start element with its qualified name and attributes, end
// element, characters) and failures through an error handler.
//
// Names are reported as written, "prefix:local"; namespace declarations are
// checked (an undeclared prefix is a fatal error) but never reported as
// attributes. Any DOCTYPE is refused, so no entity can be declared and nothing
// outside the document is ever read. Nesting deeper than the depth cap, more
// elements than the element cap, and more attributes on one element or in the
// whole document than the attribute caps are fatal errors. Expat's own
// amplification limits stay in force.
//
// A large document (an item fetch answer) can be pushed in pieces and its
// caps counted per part: every element at the part depth with its content
// is one part, and the element and attribute caps then apply to each part
// alone, while the total caps bound the whole document.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cvplatform::xml {

struct Attribute {
  std::string_view name;   // qualified name as written
  std::string_view value;  // decoded value
};

// Views passed to a handler are valid only during the call.
class ContentHandler {
 public:
  virtual ~ContentHandler() = default;
  virtual void StartElement(std::string_view qname, std::span<const Attribute> attributes) = 0;
  virtual void EndElement(std::string_view qname) = 0;
  // Character data directly inside the open element; may come in pieces.
  virtual void Characters(std::string_view text) = 0;
};

struct ParseError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
};

class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;
  // Called once when the parse stops on a fatal error.
  virtual void FatalError(const ParseError& error) = 0;
};

class Reader {
 public:
  static constexpr int kDefaultMaxDepth = 256;
  // Four times the elements of a large answer (10 000 items of 25 elements);
  // a tree of that many costs about 150 MB.
  static constexpr uint64_t kDefaultMaxElements = 1'000'000;
  // The server's elements carry one or two attributes at most; a document
  // may hold as many attributes as elements.
  static constexpr uint64_t kDefaultMaxElementAttributes = 4096;
  static constexpr uint64_t kDefaultMaxAttributes = 1'000'000;

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void SetContentHandler(ContentHandler* handler) { content_ = handler; }
  void SetErrorHandler(ErrorHandler* handler) { errors_ = handler; }
  void SetMaxDepth(int depth) { max_depth_ = depth; }
  void SetMaxElements(uint64_t elements) { max_elements_ = elements; }
  void SetMaxAttributes(uint64_t per_element, uint64_t per_document) {
    max_element_attributes_ = per_element;
    max_attributes_ = per_document;
  }
  // With depth > 0 the element cap and the per-document attribute cap count
  // each element at that depth (1 is the document element) with its content
  // on its own; 0 (the default) counts the whole document.
  void SetPartDepth(int depth) { part_depth_ = depth; }
  // Bounds on the whole document's elements and attributes, whatever the
  // part depth; none by default.
  void SetMaxTotal(uint64_t elements, uint64_t attributes) {
    max_total_elements_ = elements;
    max_total_attributes_ = attributes;
  }

  // Parses one whole document (encoding from its byte order mark or XML
  // declaration, UTF-8 by default; text is always reported as UTF-8). True
  // when it is well formed and was accepted; false after a fatal error, which
  // went to the error handler. An exception thrown by a handler stops the parse
  // and is rethrown from here once expat has returned.
  bool Parse(std::string_view document);

  // The same pushed in pieces: Begin, then Feed with each piece in turn, the
  // last one with last set. Feed returns false once the document was
  // refused (the error handler was told once); a handler's exception is
  // rethrown from the Feed during which it was thrown. Caps and handlers are
  // taken at Begin.
  void Begin();
  bool Feed(std::string_view piece, bool last);

 private:
  struct State;
  std::unique_ptr<State> state_;
  ContentHandler* content_ = nullptr;
  ErrorHandler* errors_ = nullptr;
  int max_depth_ = kDefaultMaxDepth;
  uint64_t max_elements_ = kDefaultMaxElements;
  uint64_t max_element_attributes_ = kDefaultMaxElementAttributes;
  uint64_t max_attributes_ = kDefaultMaxAttributes;
  int part_depth_ = 0;
  uint64_t max_total_elements_ = UINT64_MAX;
  uint64_t max_total_attributes_ = UINT64_MAX;
};

}  // namespace cvplatform::xml
