#include "platform/xml/sax.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace cvplatform::xml {
namespace {

// Separates namespace URI, local name and prefix in the names expat reports.
// U+0001 cannot occur in an XML 1.0 document, not even as a reference.
constexpr char kSep = '\x01';

// Builds "prefix:local" (or "local") from expat's "uri<sep>local<sep>prefix".
void QualifiedName(const char* triplet, std::string& out) {
  // One pass: find the separators and the end together.
  const char* first = nullptr;
  const char* second = nullptr;
  const char* p = triplet;
  for (; *p; ++p) {
    if (*p == kSep) (first ? second : first) = p;
  }
  if (!first) {  // no namespace
    out.assign(triplet, p);
  } else if (!second) {  // default namespace: no prefix written
    out.assign(first + 1, p);
  } else {
    size_t prefix = static_cast<size_t>(p - second - 1), local = static_cast<size_t>(second - first - 1);
    out.resize(prefix + 1 + local);
    char* o = out.data();
    std::memcpy(o, second + 1, prefix);
    o[prefix] = ':';
    std::memcpy(o + prefix + 1, first + 1, local);
  }
}

// State of one parse, reached from expat's callbacks through the user data.
struct Run {
  XML_Parser parser = nullptr;
  ContentHandler* content = nullptr;
  int max_depth = 0;
  int depth = 0;
  uint64_t max_elements = 0;
  uint64_t elements = 0;
  uint64_t max_element_attributes = 0;
  uint64_t max_attributes = 0;
  uint64_t attributes = 0;
  // Parts: the counts above start again with each element at this depth.
  int part_depth = 0;
  uint64_t max_total_elements = 0;
  uint64_t total_elements = 0;
  uint64_t max_total_attributes = 0;
  uint64_t total_attributes = 0;
  std::string stop_reason;       // why we stopped the parser ourselves
  std::exception_ptr exception;  // a handler's exception, rethrown after the parse
  // The open elements' names by depth, reused from element to element; an
  // end tag reports the name its start tag had.
  std::vector<std::string> names;
  std::vector<std::string> attr_names;
  std::vector<Attribute> attrs;

  void Stop(std::string reason) {
    if (stop_reason.empty() && !exception) stop_reason = std::move(reason);
    XML_StopParser(parser, XML_FALSE);
  }
  void Fail(std::exception_ptr e) {
    if (!exception) exception = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
  bool Stopped() const { return !stop_reason.empty() || exception; }
};

void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* run = static_cast<Run*>(user);
  if (run->Stopped()) return;
  if (++run->depth > run->max_depth) {
    run->Stop("Elements nested deeper than " + std::to_string(run->max_depth));
    return;
  }
  if (run->depth == run->part_depth) run->elements = run->attributes = 0;
  if (++run->elements > run->max_elements) {
    run->Stop("More than " + std::to_string(run->max_elements) + (run->part_depth ? " elements in one part" : " elements"));
    return;
  }
  if (++run->total_elements > run->max_total_elements) {
    run->Stop("More than " + std::to_string(run->max_total_elements) + " elements");
    return;
  }
  size_t n = 0;
  while (atts[2 * n]) ++n;
  if (n > run->max_element_attributes) {
    run->Stop("More than " + std::to_string(run->max_element_attributes) + " attributes on one element");
    return;
  }
  if ((run->attributes += n) > run->max_attributes) {
    run->Stop("More than " + std::to_string(run->max_attributes) +
              (run->part_depth ? " attributes in one part" : " attributes"));
    return;
  }
  if ((run->total_attributes += n) > run->max_total_attributes) {
    run->Stop("More than " + std::to_string(run->max_total_attributes) + " attributes");
    return;
  }
  try {
    if (run->names.size() < static_cast<size_t>(run->depth)) run->names.resize(static_cast<size_t>(run->depth));
    std::string& qname = run->names[static_cast<size_t>(run->depth - 1)];
    QualifiedName(name, qname);
    if (run->attr_names.size() < n) run->attr_names.resize(n);
    run->attrs.clear();
    for (size_t i = 0; i < n; ++i) {
      QualifiedName(atts[2 * i], run->attr_names[i]);
      run->attrs.push_back({run->attr_names[i], atts[2 * i + 1]});
    }
    if (run->content) run->content->StartElement(qname, run->attrs);
  } catch (...) {
    run->Fail(std::current_exception());
  }
}

void XMLCALL OnEnd(void* user, const XML_Char*) {
  auto* run = static_cast<Run*>(user);
  if (run->Stopped()) return;
  const std::string& qname = run->names[static_cast<size_t>(--run->depth)];
  try {
    if (run->content) run->content->EndElement(qname);
  } catch (...) {
    run->Fail(std::current_exception());
  }
}

void XMLCALL OnCharacters(void* user, const XML_Char* text, int len) {
  auto* run = static_cast<Run*>(user);
  if (run->Stopped()) return;
  try {
    if (run->content) run->content->Characters(std::string_view(text, static_cast<size_t>(len)));
  } catch (...) {
    run->Fail(std::current_exception());
  }
}

void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Run*>(user)->Stop("DOCTYPE is not allowed");
}

// Never reached while DOCTYPE is refused; kept so that no external entity can
// be resolved whatever expat's defaults are.
int XMLCALL OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

struct Reader::State {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser;
  Run run;
  bool done = false;  // the last piece came, or the document was refused
};

Reader::Reader() = default;
Reader::~Reader() = default;

void Reader::Begin() {
  state_ = std::make_unique<State>();
  state_->parser.reset(XML_ParserCreateNS(nullptr, kSep));
  if (!state_->parser) throw std::bad_alloc();
  XML_Parser p = state_->parser.get();
  Run& run = state_->run;
  run.parser = p;
  run.content = content_;
  run.max_depth = std::max(1, max_depth_);
  run.max_elements = std::max<uint64_t>(1, max_elements_);
  run.max_element_attributes = max_element_attributes_;
  run.max_attributes = max_attributes_;
  run.part_depth = std::max(0, part_depth_);
  run.max_total_elements = std::max<uint64_t>(1, max_total_elements_);
  run.max_total_attributes = max_total_attributes_;
  XML_SetReturnNSTriplet(p, 1);
  XML_SetUserData(p, &run);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnCharacters);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetExternalEntityRefHandler(p, OnExternalEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

bool Reader::Feed(std::string_view piece, bool last) {
  if (!state_ || state_->done) return false;
  XML_Parser p = state_->parser.get();
  Run& run = state_->run;
  // Expat takes an int length: feed large pieces in parts.
  constexpr size_t kPiece = size_t{1} << 30;
  XML_Status status = XML_STATUS_OK;
  size_t off = 0;
  do {
    size_t n = std::min(kPiece, piece.size() - off);
    bool end = last && off + n == piece.size();
    status = XML_Parse(p, piece.data() + off, static_cast<int>(n), end ? XML_TRUE : XML_FALSE);
    off += n;
  } while (status == XML_STATUS_OK && off < piece.size());

  if (run.exception) {
    state_->done = true;
    std::rethrow_exception(run.exception);
  }
  if (status == XML_STATUS_OK) {
    if (last) state_->done = true;
    return true;
  }
  state_->done = true;
  if (errors_) {
    ParseError e;
    e.message = !run.stop_reason.empty() ? run.stop_reason : XML_ErrorString(XML_GetErrorCode(p));
    e.line = XML_GetCurrentLineNumber(p);
    e.column = XML_GetCurrentColumnNumber(p);
    errors_->FatalError(e);
  }
  return false;
}

bool Reader::Parse(std::string_view document) {
  Begin();
  const bool ok = Feed(document, true);
  state_.reset();
  return ok;
}

}  // namespace cvplatform::xml
