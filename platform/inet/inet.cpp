#include "platform/inet/inet.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/common/text.h"

namespace cvplatform::inet {
namespace {

constexpr int kMaxRedirects = 10;
// The system's CA folder, kept when an extra CA file is configured.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

struct Defaults {
  std::mutex mutex;
  std::string proxy;
  std::string extra_ca_file;
  std::chrono::seconds stall{60};
  std::chrono::seconds request_limit{600};
};

// Never destroyed: workers that outlive the end of main still send requests.
Defaults& TheDefaults() {
  static Defaults& d = *new Defaults;
  return d;
}

thread_local uint32_t last_error = 0;

// A protection space whose server accepted these credentials after it had
// challenged for Basic.
struct ServerCredential {
  std::string scheme;
  std::string host;  // lower case
  uint16_t port = 0;
  std::string user;
  std::string password;
  bool operator==(const ServerCredential&) const = default;
};

// The credentials remembered for this process: a handful of servers at most.
struct ServerCredentials {
  static constexpr size_t kMaxEntries = 32;
  std::mutex mutex;
  std::vector<ServerCredential> entries;

  bool Known(const ServerCredential& c) {
    std::lock_guard lock(mutex);
    return std::find(entries.begin(), entries.end(), c) != entries.end();
  }
  // Replaces what was remembered for the same user on that server.
  void Remember(ServerCredential c) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [&c](const ServerCredential& e) {
      return e.scheme == c.scheme && e.host == c.host && e.port == c.port && e.user == c.user;
    });
    if (entries.size() == kMaxEntries) entries.erase(entries.begin());
    entries.push_back(std::move(c));
  }
  void Forget(const ServerCredential& c) {
    std::lock_guard lock(mutex);
    std::erase(entries, c);
  }
};

// Never destroyed, like the defaults.
ServerCredentials& TheServerCredentials() {
  static ServerCredentials& c = *new ServerCredentials;
  return c;
}

bool GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) last_error = static_cast<uint32_t>(rc);
  return rc == CURLE_OK;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The value of a header line "name: value" (name given lower-case with its
// colon), blanks and the line end trimmed; nullopt for another header.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || !cvplatform::SameTextIgnoringCase(line.substr(0, name.size()), name))
    return std::nullopt;
  std::string_view v = line.substr(name.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

// A Content-Length value, saturated at the largest 64-bit count; 0 when it
// is no number (the transfer itself then decides).
uint64_t AnnouncedLength(std::string_view value) {
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void SetDefaultProxy(std::string proxy) {
  std::lock_guard lock(TheDefaults().mutex);
  TheDefaults().proxy = std::move(proxy);
}

std::string DefaultProxy() {
  std::lock_guard lock(TheDefaults().mutex);
  return TheDefaults().proxy;
}

void SetExtraCaFile(std::string path) {
  std::lock_guard lock(TheDefaults().mutex);
  TheDefaults().extra_ca_file = std::move(path);
}

std::string ExtraCaFile() {
  std::lock_guard lock(TheDefaults().mutex);
  return TheDefaults().extra_ca_file;
}

void SetStallTimeout(std::chrono::seconds timeout) {
  std::lock_guard lock(TheDefaults().mutex);
  TheDefaults().stall = std::max(timeout, std::chrono::seconds(1));
}

std::chrono::seconds StallTimeout() {
  std::lock_guard lock(TheDefaults().mutex);
  return TheDefaults().stall;
}

void SetRequestTimeLimit(std::chrono::seconds limit) {
  std::lock_guard lock(TheDefaults().mutex);
  TheDefaults().request_limit = std::max(limit, std::chrono::seconds(1));
}

std::chrono::seconds RequestTimeLimit() {
  std::lock_guard lock(TheDefaults().mutex);
  return TheDefaults().request_limit;
}

uint32_t LastError() { return last_error; }

void ForgetServerCredentials() {
  std::lock_guard lock(TheServerCredentials().mutex);
  TheServerCredentials().entries.clear();
}

std::optional<CrackedUrl> CrackUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  // Unsafe characters are escaped; dot segments are resolved by the parser.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return std::nullopt;
  CrackedUrl out;
  auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  auto host = UrlPart(u.get(), CURLUPART_HOST);
  auto port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = UrlPart(u.get(), CURLUPART_PATH);
  if (!scheme || !host || !port || !path || host->empty()) return std::nullopt;
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  out.scheme = *scheme;
  out.secure = *scheme == "https";
  out.host = *host;
  unsigned long p = std::stoul(*port);
  if (p == 0 || p > 65535) return std::nullopt;
  out.port = static_cast<uint16_t>(p);
  out.path = *path;
  if (auto query = UrlPart(u.get(), CURLUPART_QUERY)) out.path += "?" + *query;
  return out;
}

std::unique_ptr<Session> Session::Open(Access access, std::string proxy) {
  if (!GlobalInit()) return nullptr;
  return std::unique_ptr<Session>(new Session(access == Access::Proxy ? std::move(proxy) : DefaultProxy()));
}

// What the callbacks of one transfer share.
struct Request::Transfer {
  BodySource* body = nullptr;
  uint64_t length = 0;
  uint64_t sent = 0;
  uint64_t sent_before = 0;  // the most of the body an earlier send of this transfer took
  AnswerSink* sink = nullptr;
  bool connected = false;     // connection (and tunnel, TLS) stood; the request goes out
  bool may_resend = false;    // the verb reads only: a broken kept connection may be retried
  int status = 0;             // status of the latest status line
  bool final_status = false;  // a status line other than 1xx came
  bool has_location = false;
  bool redirecting = false;   // the answer is a redirect: its body is not passed on
  bool basic_challenge = false;  // the answer is a 401 asking for Basic
  bool refused = false;       // the answer is too large or in an encoding not asked for
  uint64_t max_answer = 0;    // 0: no limit
  uint64_t received = 0;      // body bytes of the current answer
  std::exception_ptr error;   // a callback's exception, rethrown after the transfer
  // The stall rule: fewer than kStallBytes moved within the stall time in one
  // window ends the transfer.
  std::chrono::seconds stall{60};
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  uint64_t window_base = 0;  // bytes moved when the window began
  bool stalled = false;

  static int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const uint64_t moved = static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
    const auto now = std::chrono::steady_clock::now();
    if (moved - t->window_base >= kStallBytes) {
      t->window_start = now;
      t->window_base = moved;
    } else if (now - t->window_start >= t->stall) {
      t->stalled = true;
      return 1;  // aborts the transfer
    }
    return 0;
  }

  static size_t OnRead(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    uint64_t left = t->length - t->sent;
    if (!t->body || left == 0) return 0;
    size_t max = static_cast<size_t>(std::min<uint64_t>(left, size * count));
    try {
      size_t got = t->body->Read(buffer, max);
      if (got == 0 || got > max) return CURL_READFUNC_ABORT;
      t->sent += got;
      return got;
    } catch (...) {
      t->error = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }

  // libcurl rewinds the body when it has to send it again on a new connection.
  static int OnSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
      if (t->body) t->body->Rewind();
      t->sent_before = std::max(t->sent_before, t->sent);
      t->sent = 0;
      return CURL_SEEKFUNC_OK;
    } catch (...) {
      t->error = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
  }

  static int OnPrereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl sends a request again on a new connection when a kept one
    // breaks before the answer. The server may have acted on the first: only
    // a request that changes nothing is sent twice by this layer itself.
    if (t->connected && !t->may_resend) return CURL_PREREQFUNC_ABORT;
    t->connected = true;
    t->status = 0;  // forget a proxy tunnel's answer
    t->final_status = false;
    return CURL_PREREQFUNC_OK;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      size_t sp = line.find(' ');
      int code = 0;
      for (size_t i = sp + 1; sp != std::string_view::npos && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
      t->status = code;
      t->final_status = code >= 200;
      t->has_location = false;
      t->redirecting = false;
      t->basic_challenge = false;
      t->received = 0;
    } else if (auto scheme = HeaderValue(line, "www-authenticate:")) {
      if (t->status == 401 && scheme->size() >= 5 && cvplatform::SameTextIgnoringCase(scheme->substr(0, 5), "basic") &&
          (scheme->size() == 5 || (*scheme)[5] == ' ' || (*scheme)[5] == ','))
        t->basic_challenge = true;
    } else if (line.size() > 9 && cvplatform::SameTextIgnoringCase(line.substr(0, 9), "location:")) {
      t->has_location = true;
    } else if (HeaderValue(line, "content-encoding:")) {
      // Nothing was asked for but the identity: compressed bytes are no body.
      const std::string_view value = *HeaderValue(line, "content-encoding:");
      if (!value.empty() && !cvplatform::SameTextIgnoringCase(value, "identity")) {
        t->refused = true;
        return 0;  // fails the transfer
      }
    } else if (auto length = HeaderValue(line, "content-length:"); length && t->max_answer > 0) {
      if (AnnouncedLength(*length) > t->max_answer) {
        t->refused = true;
        return 0;
      }
    } else if (line == "\r\n" || line == "\n") {
      t->redirecting = t->final_status && IsRedirect(t->status) && t->has_location;
    }
    return size * count;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // A redirect's body is drained, not passed on, but counts against the
    // limit like any answer: an endless one ends the transfer.
    t->received += n;
    if (t->max_answer > 0 && t->received > t->max_answer) {
      t->refused = true;
      return 0;  // fails the transfer
    }
    if (t->redirecting || !t->sink) return n;
    try {
      t->sink->Body(t->status, std::string_view(data, n));
      return n;
    } catch (...) {
      t->error = std::current_exception();
      return 0;  // fails the transfer
    }
  }
};

namespace {

// Each thread (a worker) keeps the connections of its requests in a cache of
// its own, so that the next request to the same server goes out on the open
// connection, and the easy handle of its last request, which the next
// request takes over. Every send resets the handle first: nothing of an
// earlier request (credentials above all) carries over, and every bound is
// set afresh; what stays is the handle's own machinery, made once.
struct ThreadConnections {
  CURLSH* share = nullptr;
  CURL* idle = nullptr;  // the handle no request of this thread holds now
  ThreadConnections() {
    share = curl_share_init();
    if (share && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      curl_share_cleanup(share);
      share = nullptr;
    }
  }
  ~ThreadConnections() {
    // The handle first: it is attached to the share.
    if (idle) curl_easy_cleanup(idle);
    if (share) curl_share_cleanup(share);
  }
};

ThreadConnections& ThisThread() {
  thread_local ThreadConnections connections;
  return connections;
}

CURLSH* ThreadShare() { return ThisThread().share; }

// The thread's idle handle, or a new one when a request of this thread holds it.
CURL* TakeHandle() {
  if (CURL* c = std::exchange(ThisThread().idle, nullptr)) return c;
  return curl_easy_init();
}

// A request's handle goes back to the thread for its next request (one is
// kept; a second one, of a request made while another was alive, is closed).
void ReturnHandle(CURL* c) {
  ThreadConnections& thread = ThisThread();
  if (thread.idle) {
    curl_easy_cleanup(c);
    return;
  }
  curl_easy_reset(c);
  thread.idle = c;
}

}  // namespace

Request::Request(const Connection& connection, std::string verb, std::string path, bool secure)
    : connection_(connection), verb_(std::move(verb)), path_(std::move(path)), secure_(secure) {
  curl_ = GlobalInit() ? TakeHandle() : nullptr;
  if (!curl_) last_error = static_cast<uint32_t>(CURLE_FAILED_INIT);
  // A verb or path that would change the request line is refused.
  for (unsigned char c : verb_)
    if (!IsTokenChar(c)) refused_ = true;
  for (unsigned char c : path_)
    if (c <= 0x20 || c == 0x7F) refused_ = true;
  if (verb_.empty() || !path_.starts_with("/")) refused_ = true;
}

Request::~Request() {
  if (curl_) ReturnHandle(static_cast<CURL*>(curl_));
}

bool Request::SetProxyUserName(std::string user) {
  if (user.find('\0') != std::string::npos) {
    last_error = static_cast<uint32_t>(CURLE_BAD_FUNCTION_ARGUMENT);
    return false;
  }
  proxy_user_ = std::move(user);
  return true;
}

bool Request::SetProxyPassword(std::string password) {
  if (password.find('\0') != std::string::npos) {
    last_error = static_cast<uint32_t>(CURLE_BAD_FUNCTION_ARGUMENT);
    return false;
  }
  proxy_password_ = std::move(password);
  return true;
}

bool Request::AddHeader(std::string_view name, std::string_view value) {
  bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); }) &&
            value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  if (!ok) {
    refused_ = true;
    return false;
  }
  for (auto& [n, v] : headers_) {
    if (cvplatform::SameTextIgnoringCase(n, name)) {
      v.assign(value);
      return true;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
  return true;
}

SendResult Request::Send(uint64_t length, BodySource* body, AnswerSink& sink, bool with_credentials) {
  status_ = 0;
  if (!curl_ || refused_) return SendResult::NotSent;
  if (!body) length = 0;
  const std::string& host = connection_.host_;
  const bool https = secure_;
  std::string url = std::string(https ? "https" : "http") + "://" + host + ":" + std::to_string(connection_.port_) + path_;
  // The credentials this server accepted before go with the first send too.
  const bool has_user = !connection_.user_.empty();
  ServerCredential space;
  if (has_user)
    space = {https ? "https" : "http", cvplatform::AsciiLowerCase(host), connection_.port_, connection_.user_,
             connection_.password_};
  const bool known = has_user && !with_credentials && TheServerCredentials().Known(space);
  const bool server_credentials = with_credentials || known;
  // The server's final answer to credentials decides whether they are kept:
  // a 401 refuses them, any other answer of the server takes them, once it
  // had asked for Basic (a proxy's 407 or refused tunnel says nothing).
  auto settle = [&](SendResult r) {
    if (!has_user || !server_credentials || r != SendResult::Complete || !server_answered_) return r;
    if (status_ == 401)
      TheServerCredentials().Forget(space);
    else if (status_ != 407 && (known || basic_challenge_))
      TheServerCredentials().Remember(space);
    return r;
  };
  // Credentials set for the proxy are meant for it: they go with every send.
  bool proxy_credentials = proxy_user_ && proxy_password_;
  for (int hop = 0;; ++hop) {
    std::string redirect;
    SendResult r = Perform(url, server_credentials, proxy_credentials, length, body, sink, redirect);
    if (r != SendResult::Complete || redirect.empty() || hop == kMaxRedirects) return settle(r);
    auto next = CrackUrl(redirect);
    if (!next) return settle(r);
    // Only to the same scheme, host and port: the verb and the body (an
    // attachment's content, say) go nowhere else. Any other redirect is the
    // answer, and the caller sees its status.
    if (next->secure != https || !cvplatform::SameTextIgnoringCase(next->host, host) ||
        next->port != connection_.port_)
      return settle(r);
    url = next->scheme + "://" + next->host + ":" + std::to_string(next->port) + next->path;
  }
}

SendResult Request::Perform(const std::string& url, bool server_credentials, bool proxy_credentials,
                            uint64_t length, BodySource* body, AnswerSink& sink, std::string& redirect) {
  CURL* c = static_cast<CURL*>(curl_);
  server_answered_ = false;
  // Reset drops every option of the previous send but keeps the connection.
  curl_easy_reset(c);
  Transfer t;
  t.body = body;
  t.length = length;
  t.sink = &sink;
  t.max_answer = max_answer_;
  t.may_resend = verb_ == "GET" || verb_ == "HEAD" || verb_ == "PROPFIND" || verb_ == "OPTIONS";
  if (body && length > 0) body->Rewind();

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  // Switch off the header lines libcurl would add by itself.
  bool ok = add("Expect:") && add("Accept:");
  for (const auto& [n, v] : headers_) ok = ok && add(v.empty() ? n + ";" : n + ": " + v);
  if (!ok) {
    last_error = static_cast<uint32_t>(CURLE_OUT_OF_MEMORY);
    return SendResult::NotSent;
  }

  std::string ca_file, proxy = connection_.session_.Proxy();
  std::chrono::seconds stall;
  {
    std::lock_guard lock(TheDefaults().mutex);
    ca_file = TheDefaults().extra_ca_file;
    stall = TheDefaults().stall;
  }
  t.stall = stall;
  long time_limit_ms = 0;  // none
  if (deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      last_error = static_cast<uint32_t>(CURLE_OPERATION_TIMEDOUT);
      return SendResult::NotSent;
    }
    time_limit_ms = static_cast<long>(left.count());
  }

  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (CURLSH* share = ThreadShare()) curl_easy_setopt(c, CURLOPT_SHARE, share);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb_.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, time_limit_ms);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, kSystemCaPath);
  }
  // An empty proxy (and an empty no-proxy list) keeps libcurl away from the
  // environment's proxy variables.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (proxy_credentials) {
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_user_->c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_password_->c_str());
  }
  if (server_credentials && !connection_.user_.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, connection_.user_.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, connection_.password_.c_str());
  }
  // The length is always announced, 0 included.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &Transfer::OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &t);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Transfer::OnPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // The lists go with the transfer; the handle must not point at them after.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (t.error) std::rethrow_exception(t.error);
  if (rc != CURLE_OK) last_error = static_cast<uint32_t>(rc);
  if (t.refused) {
    status_ = t.final_status ? t.status : 0;
    return SendResult::AnswerRefused;
  }

  if (!t.connected) {
    // A proxy that refused the tunnel answered with a status of its own.
    long connect_code = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code >= 300) {
      status_ = static_cast<int>(connect_code);
      return SendResult::Complete;
    }
    return SendResult::NotSent;
  }
  status_ = t.final_status ? t.status : 0;
  if (rc == CURLE_OK && t.final_status) {
    server_answered_ = true;
    if (t.status == 401 && t.basic_challenge) basic_challenge_ = true;
    if (t.redirecting) {
      char* location = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) redirect = location;
    }
    return SendResult::Complete;
  }
  if (t.final_status) return SendResult::AnswerFailed;
  return std::max(t.sent, t.sent_before) < t.length ? SendResult::BodyFailed : SendResult::AnswerFailed;
}

}  // namespace cvplatform::inet
