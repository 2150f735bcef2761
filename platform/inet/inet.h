// HTTP and HTTPS transport on libcurl, shaped after what the HTTP client asks
// of the platform: a session (direct, or through a proxy), a connection (host,
// port, server credentials) and a request (verb, path, extra header lines, a
// body pulled in pieces, the status code and the answer body pushed out).
//
// Fixed safety rules of this layer:
// - TLS always verifies the server against the system CA store, plus at most
//   one extra CA file set through SetExtraCaFile (tests); checking is never off.
// - Only http and https. Redirects are followed by this layer itself, and only
//   to the same scheme, host and port: the verb, the body and the credentials
//   never go anywhere else. Any other redirect is the answer.
// - The connect time-out is the caller's; a transfer that moves less than
//   kStallBytes in the stall time-out ends, and a request ends at the deadline
//   its caller sets, so that a trickling server cannot hold it for ever.
// - An answer is bounded: a body larger than the caller's limit (announced or
//   sent, a redirect's own body included) and a body in a content encoding
//   nobody asked for are refused.
// - The proxy is taken from the session or the process-wide default of this
//   layer, never from environment variables.
// - No headers of libcurl's own (Expect, Accept, User-Agent); header values
//   with CR, LF or NUL are refused and the request is then not sent.
// - Nothing is logged: no header, URL or password leaves this layer.
// - Each thread keeps its connections open between its requests (a
//   connection cache per thread); each request has a handle of its own, with
//   every bound set afresh, and a request that changes something is never
//   sent twice by this layer.
// - Server credentials are remembered for the process once a server has
//   challenged for Basic and then accepted them (a final answer other than
//   401): a later request on a connection to the same scheme, host and port
//   with the same user and password carries them from its first send. A 401
//   to such a send forgets them. Kept in memory only, never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvplatform::inet {

// The process-wide proxy default: used by sessions opened as preconfigured.
// Empty means a direct connection.
void SetDefaultProxy(std::string proxy);
std::string DefaultProxy();

// An extra CA certificate file (PEM) trusted besides the system store; empty
// for the system store alone.
void SetExtraCaFile(std::string path);
std::string ExtraCaFile();

// A transfer that moves fewer than kStallBytes (both ways together) within
// the stall time-out ends (default 60 s).
inline constexpr uint64_t kStallBytes = 1024;
void SetStallTimeout(std::chrono::seconds timeout);
std::chrono::seconds StallTimeout();

// The longest a request may run in all, redirects and resends included, for
// the callers that bound their requests (default 10 minutes).
void SetRequestTimeLimit(std::chrono::seconds limit);
std::chrono::seconds RequestTimeLimit();

// Forgets every remembered server credential: the next request to any server
// goes without them until that server challenges again.
void ForgetServerCredentials();

// The error code of the last failed call of this layer on this thread.
uint32_t LastError();

// A server address split into its parts, dot segments resolved and unsafe
// characters escaped. A user name or password in the address is dropped.
struct CrackedUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  uint16_t port = 0;   // the scheme's default when the address names none
  std::string path;    // URL path, with the query if there is one
  bool secure = false;
};
std::optional<CrackedUrl> CrackUrl(std::string_view url);

enum class Access {
  Preconfigured,  // the process-wide default proxy at the time of opening
  Proxy,          // the proxy given to the session
};

class Session {
 public:
  // nullptr when the transport cannot be initialised (see LastError).
  static std::unique_ptr<Session> Open(Access access, std::string proxy);
  // Sets the session's own proxy.
  void SetProxy(std::string proxy) { proxy_ = std::move(proxy); }
  const std::string& Proxy() const { return proxy_; }

 private:
  explicit Session(std::string proxy) : proxy_(std::move(proxy)) {}
  std::string proxy_;
};

class Connection {
 public:
  Connection(const Session& session, std::string host, uint16_t port, std::string user, std::string password)
      : session_(session), host_(std::move(host)), port_(port), user_(std::move(user)), password_(std::move(password)) {}
  const Session& session() const { return session_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

 private:
  friend class Request;
  const Session& session_;
  std::string host_;
  uint16_t port_;
  std::string user_;
  std::string password_;
};

// The request body, pulled piece by piece while the request goes out.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Back to the first byte; called before every send of the body.
  virtual void Rewind() = 0;
  // Up to max bytes into buffer; returns how many (more than 0). May throw:
  // the request is then abandoned and the exception rethrown from Send.
  virtual size_t Read(char* buffer, size_t max) = 0;
};

// Receives the answer body of the final answer. May throw like BodySource.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual void Body(int status, std::string_view bytes) = 0;
};

enum class SendResult {
  Complete,      // a whole answer came; StatusCode() has its status
  NotSent,       // no connection, TLS refused, time-out before sending, or a refused header
  BodyFailed,    // the connection failed while the body went out
  AnswerFailed,  // the answer did not come, or broke off after its status line
  AnswerRefused,  // the answer's body is larger than allowed or in an encoding not asked for
};

class Request {
 public:
  // A request for verb and path (below the host) on the connection; secure
  // selects https.
  Request(const Connection& connection, std::string verb, std::string path, bool secure);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  void SetConnectTimeout(std::chrono::milliseconds timeout) { connect_timeout_ = timeout; }
  // Every send (redirects and resends included) ends by this time at the
  // latest; none by default.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // The largest answer body taken; a larger one (announced or sent) ends the
  // send with AnswerRefused. 0: no limit.
  void SetMaxAnswerSize(uint64_t bytes) { max_answer_ = bytes; }
  // Proxy credentials, sent to the proxy with every send (Basic) once both
  // are set. A text holding NUL is refused (false).
  bool SetProxyUserName(std::string user);
  bool SetProxyPassword(std::string password);
  // Adds "name: value", replacing an earlier line of that name. A name that is
  // not a token, or a value with CR, LF or NUL, is refused (false) and marks
  // the request so that it is not sent.
  bool AddHeader(std::string_view name, std::string_view value);

  // Sends the request once with length body bytes from body (nullptr: no
  // body) and hands the final answer body to sink. With credentials, the
  // server's credentials go with it (Basic); without, they go only when this
  // server accepted them before (see above).
  SendResult Send(uint64_t length, BodySource* body, AnswerSink& sink, bool with_credentials);
  // The status of the last answer's status line; 0 when none came.
  int StatusCode() const { return status_; }

 private:
  struct Transfer;
  SendResult Perform(const std::string& url, bool server_credentials, bool proxy_credentials, uint64_t length,
                     BodySource* body, AnswerSink& sink, std::string& redirect);

  const Connection& connection_;
  std::string verb_;
  std::string path_;
  bool secure_;
  std::chrono::milliseconds connect_timeout_{30000};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint64_t max_answer_ = 0;
  std::optional<std::string> proxy_user_;
  std::optional<std::string> proxy_password_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool refused_ = false;
  int status_ = 0;
  bool basic_challenge_ = false;  // an answer of this request was a 401 asking for Basic
  bool server_answered_ = false;  // the last send's status came from the server, not the proxy
  void* curl_;  // the easy handle; kept across sends so the connection is reused
};

}  // namespace cvplatform::inet
