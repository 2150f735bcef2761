// The simulated groupware server: an HTTP/HTTPS endpoint on loopback that
// speaks the server's WebDAV dialect for tests and the demo.
//
// The core below is generic: Basic authentication with a 401 challenge, a log
// of every request (verb, raw target, headers, raw body), scripted answers,
// fault knobs, and a route table. The servlets (folder tree, items,
// directory, attachments) and their state are added as routes, one handler
// per servlet path, by the code that models them:
//
//   cvtest::GroupwareServer server;                  // http, user "user"/"secret"
//   server.Route("PROPFIND", cvtest::kFoldersServlet, [&](const cvtest::HttpRequest& r) {
//     return cvtest::HttpResponse::Xml(207, cvtest::Multistatus("<D:response>...</D:response>"));
//   });
//   TURLInfo info; info.Server = server.BaseUrl(); ...
//
// Handlers run on the server's connection threads; whatever state they share
// must be guarded by its owner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocabulary/vocabulary.h"

namespace cvtest {

// The servlet paths as the server sees them: "/" and the servlet.
inline const std::string kFoldersServlet = std::string("/") + ::kFoldersServlet;
inline const std::string kCalendarServlet = std::string("/") + ::kCalendarServlet;
inline const std::string kTasksServlet = std::string("/") + ::kTasksServlet;
inline const std::string kContactsServlet = std::string("/") + ::kContactsServlet;
inline const std::string kGroupUserServlet = std::string("/") + ::kGroupUserServlet;
inline const std::string kAttachmentsServlet = std::string("/") + ::kAttachmentsServlet;
inline const std::string kFreeBusyServlet = std::string("/") + ::kFreeBusyServlet;
inline const std::string kXmlRpcServlet = std::string("/") + ::kXmlRpcServlet;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // the request target exactly as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?" (raw)
  Headers headers;     // in the order received
  std::string body;    // raw bytes
  std::string user;    // the authenticated user; empty when none

  // The first header of that name (ignoring case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A query argument, percent-decoded; nullopt when absent.
  std::optional<std::string> Arg(std::string_view name) const;
};

// Writes a body piece by piece: each call appends the next piece to out and
// returns whether more follows. It runs on the connection's thread while the
// answer is sent, so it may read only what it owns (a snapshot taken when
// the request was carried out).
using BodyWriter = std::function<bool(std::string& out)>;
// About the size of a piece a BodyWriter writes in one call.
inline constexpr size_t kBodyPiece = 64 * 1024;

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is `body` followed by what `more` writes, sent as it
  // is written (chunked) so that the client reads while the rest is made.
  BodyWriter more{};

  // An XML answer (Content-Type text/xml, UTF-8).
  static HttpResponse Xml(int status, std::string body);
  static HttpResponse Text(int status, std::string body);
  // A multistatus answer (status 207, XML) whose D:response elements
  // `responses` writes; the frame is that of Multistatus.
  static HttpResponse StreamedMultistatus(BodyWriter responses);

  // Makes the whole body: writes what `more` has into `body`.
  void Complete();
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// "<?xml ...?><D:multistatus xmlns:D=\"DAV:\" xmlns:cv=\"urn:corvane:cv\">" +
// responses + "</D:multistatus>": the frame of every multistatus answer.
std::string Multistatus(std::string_view responses);

// What a fault does to a request that it matches.
enum class FaultKind {
  Status,     // answers with the given status and an empty body
  Stall,      // takes the request and never answers (until the server stops, the faults are cleared or the stalls released)
  Drop,       // closes the connection without an answer
  Truncate,   // sends the status line and headers announcing more body than it sends, then closes
  Malformed,  // answers 207 with a body that is not well-formed XML
  EmptyMultistatus,  // answers 207 with an empty body
  // The request is carried out; then:
  LoseAnswer,        // the answer is cut after its status line and a few bytes
  StatusAfter,       // the answer is replaced by the given status and an empty body
  OmitElement,       // every `element` ("cv:last_modified") is left out of the answer (of response `index` only when it is 1 or more)
  ReorderResponses,  // the answer's D:response elements come in reverse order
  ShuffleResponses,  // the answer's D:response elements come rotated by one (the first last)
  DropResponse,      // the answer's D:response number `index` (1-based; -1: the last) is left out
  ReverseElements,   // the elements of each response's D:prop come in reverse order
  Rewrite,           // the answer's body becomes `rewrite(body)` (a proxy that rewrites answers)
  StallAfter,        // the answer is held back, as by Stall, and never sent
};

struct Fault {
  FaultKind kind = FaultKind::Status;
  int status = 500;     // Status, Truncate: the status line
  std::string method{};  // empty: any verb
  std::string path{};    // empty: any path
  int times = -1;       // how many requests it takes; -1: all
  int after = 0;        // matching requests carried out before it takes one
  std::string element{};  // OmitElement: the qualified name as answered
  int index = -1;       // DropResponse, OmitElement
  std::string body_contains{};  // only requests whose body holds this text; empty: any
  std::function<std::string(std::string)> rewrite{};  // Rewrite
};

// The answer transforms of the faults that let the request be carried out
// (OmitElement, ReorderResponses, ShuffleResponses, DropResponse, Rewrite);
// other kinds leave body as it is.
std::string ApplyAnswerFault(const Fault& fault, std::string body);

class GroupwareServer {
 public:
  struct Options {
    bool https = false;
    std::string cert_pem;  // PEM text of the certificate and key (https)
    std::string key_pem;
    // The one account; an empty user switches authentication off.
    std::string user = "user";
    std::string password = "secret";
    std::string realm = "groupware";
    uint16_t port = 0;  // 0: an ephemeral port on 127.0.0.1
  };

  GroupwareServer();
  explicit GroupwareServer(Options options);
  // Stops the server; stalled requests are let go.
  ~GroupwareServer();
  GroupwareServer(const GroupwareServer&) = delete;
  GroupwareServer& operator=(const GroupwareServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" (https for an https server): the server address.
  std::string BaseUrl() const;
  // The same for another host name that resolves to loopback ("localhost").
  std::string UrlFor(std::string_view host) const;

  // The handler for requests on path with that verb; an empty verb takes any
  // verb not routed otherwise. A later route for the same verb and path
  // replaces the earlier one. A path below a routed path ("/servlet/x/foo.xml"
  // below "/servlet/x") goes to that route when it has none of its own. A
  // path without a route answers 404.
  void Route(std::string method, std::string path, Handler handler);
  // Answers queued for a path, each used for one request, before its route.
  void Script(std::string path, HttpResponse response);
  void AddFault(Fault fault);
  // Removes every fault; requests stalled so far are let go without an answer.
  void ClearFaults();
  // Lets the requests stalled so far go without an answer; the faults stay.
  void ReleaseStalls();
  // Waits (at most timeout_ms) until `count` requests in all have been
  // stalled (Stall or StallAfter) since the server started; false when the
  // time is up first. The request is held when this returns.
  bool WaitForStalls(size_t count, int timeout_ms);
  void SetCredentials(std::string user, std::string password);
  // Checks logins with check (user, password) in place of the one account;
  // requests then always need a login.
  void SetAuthenticator(std::function<bool(const std::string&, const std::string&)> check);

  // The requests received so far (authentication failures included), oldest first.
  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // The connections accepted so far.
  size_t ConnectionCount() const;
  void ClearLog();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvtest
