#include "platform/xml/sax.h"

#include <expat.h>

#include <algorithm>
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
  std::string_view s(triplet);
  out.clear();
  size_t a = s.find(kSep);
  if (a == std::string_view::npos) {  // no namespace
    out.assign(s);
    return;
  }
  std::string_view rest = s.substr(a + 1);
  size_t b = rest.find(kSep);
  if (b == std::string_view::npos) {  // default namespace: no prefix written
    out.assign(rest);
    return;
  }
  std::string_view prefix = rest.substr(b + 1);
  out.reserve(prefix.size() + 1 + b);
  out.append(prefix).append(1, ':').append(rest.substr(0, b));
}

// State of one parse, reached from expat's callbacks through the user data.
struct Run {
  XML_Parser parser = nullptr;
  ContentHandler* content = nullptr;
  int max_depth = 0;
  int depth = 0;
  std::string stop_reason;       // why we stopped the parser ourselves
  std::exception_ptr exception;  // a handler's exception, rethrown after the parse
  std::string name;              // reused buffers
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
  try {
    QualifiedName(name, run->name);
    size_t n = 0;
    while (atts[2 * n]) ++n;
    if (run->attr_names.size() < n) run->attr_names.resize(n);
    run->attrs.clear();
    for (size_t i = 0; i < n; ++i) {
      QualifiedName(atts[2 * i], run->attr_names[i]);
      run->attrs.push_back({run->attr_names[i], atts[2 * i + 1]});
    }
    if (run->content) run->content->StartElement(run->name, run->attrs);
  } catch (...) {
    run->Fail(std::current_exception());
  }
}

void XMLCALL OnEnd(void* user, const XML_Char* name) {
  auto* run = static_cast<Run*>(user);
  if (run->Stopped()) return;
  --run->depth;
  try {
    QualifiedName(name, run->name);
    if (run->content) run->content->EndElement(run->name);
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

Reader::Reader() = default;
Reader::~Reader() = default;

bool Reader::Parse(std::string_view document) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreateNS(nullptr, kSep));
  if (!parser) throw std::bad_alloc();
  XML_Parser p = parser.get();
  Run run;
  run.parser = p;
  run.content = content_;
  run.max_depth = std::max(1, max_depth_);
  XML_SetReturnNSTriplet(p, 1);
  XML_SetUserData(p, &run);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnCharacters);
  XML_SetStartDoctypeDeclHandler(p, OnDoctype);
  XML_SetExternalEntityRefHandler(p, OnExternalEntity);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);

  // Expat takes an int length: feed large documents in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  XML_Status status = XML_STATUS_OK;
  size_t off = 0;
  do {
    size_t n = std::min(kPiece, document.size() - off);
    bool last = off + n == document.size();
    status = XML_Parse(p, document.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    off += n;
  } while (status == XML_STATUS_OK && off < document.size());

  if (run.exception) std::rethrow_exception(run.exception);
  if (status == XML_STATUS_OK) return true;
  if (errors_) {
    ParseError e;
    e.message = !run.stop_reason.empty() ? run.stop_reason : XML_ErrorString(XML_GetErrorCode(p));
    e.line = XML_GetCurrentLineNumber(p);
    e.column = XML_GetCurrentColumnNumber(p);
    errors_->FatalError(e);
  }
  return false;
}

}  // namespace cvplatform::xml
