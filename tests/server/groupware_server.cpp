/*
 * Runs an HTTP server on libmicrohttpd, bound to the loopback address, that answers tests from
 * scripts and handlers and can spoil the exchange with faults. MHD delivers a request through
 * OnUri and OnAccess; Answer then checks the login, logs the request and picks a fault, a scripted
 * answer or a route in one step under the mutex. Handlers run and answers are queued after that
 * lock is released. Connections have their own threads, so a stalled request blocks just its own.
 * The destructor must wake stalled requests before it stops the daemon.
 */
#include "server/groupware_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/common/text.h"
#include "platform/inet/inet.h"
#include "server/request_xml.h"
#include "vocabulary/vocabulary.h"

namespace cvtest {
namespace {

// Tells the faults that spoil the answer of a request that was carried out from those that take
// the place of carrying it out. Answer relies on this to choose whether a script or handler is
// used at all, so a new kind that acts on the answer has to be listed here.
bool IsAnswerFault(FaultKind kind) {
  return kind == FaultKind::LoseAnswer || kind == FaultKind::StatusAfter || kind == FaultKind::OmitElement ||
         kind == FaultKind::ReorderResponses || kind == FaultKind::ShuffleResponses || kind == FaultKind::DropResponse ||
         kind == FaultKind::ReverseElements || kind == FaultKind::Rewrite || kind == FaultKind::StallAfter;
}

// One request while MHD delivers it: the raw target (from the URI logger)
// and the body collected so far.
struct Pending {
  std::string target;
  std::string body;
  bool headers_seen = false;
};

// The body of a truncated answer: a few bytes, then an error that makes MHD
// close the connection.
struct TruncatedBody {
  std::string head;
  bool sent = false;
};

// The first call hands out the head, the second reports the error. MHD has announced a longer body
// by then, so the client sees an answer that breaks off.
ssize_t ReadTruncated(void* cls, uint64_t, char* buf, size_t max) {
  auto* t = static_cast<TruncatedBody*>(cls);
  if (t->sent) return MHD_CONTENT_READER_END_WITH_ERROR;
  t->sent = true;
  size_t n = std::min(max, t->head.size());
  std::memcpy(buf, t->head.data(), n);
  return static_cast<ssize_t>(n);
}

void FreeTruncated(void* cls) { delete static_cast<TruncatedBody*>(cls); }

// The body of a streamed answer: what is written but not yet sent, and the
// writer of the rest.
struct StreamedBody {
  std::string piece;
  // Returns true while there is more to come; emptied after it returned false, so that it is not
  // called again.
  BodyWriter more;
  size_t sent = 0;  // of piece
};

ssize_t ReadStreamed(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<StreamedBody*>(cls);
  try {
    // A loop, since a writer may return true without having written anything, and a count of 0
    // would not mean the end to MHD. Text written by the last call is still sent: the end is
    // reported once that piece is used up too.
    while (s->sent == s->piece.size()) {
      if (!s->more) return MHD_CONTENT_READER_END_OF_STREAM;
      s->piece.clear();
      s->sent = 0;
      if (!s->more(s->piece)) s->more = nullptr;
    }
  } catch (...) {
    return MHD_CONTENT_READER_END_WITH_ERROR;  // nothing may escape into MHD's frames
  }
  // A piece may be larger than MHD's buffer: 5000 bytes with room for 4096 go out as 4096 and then
  // 904, with sent keeping the place.
  const size_t n = std::min(max, s->piece.size() - s->sent);
  std::memcpy(buf, s->piece.data() + s->sent, n);
  s->sent += n;
  return static_cast<ssize_t>(n);
}

void FreeStreamed(void* cls) { delete static_cast<StreamedBody*>(cls); }

void FreeString(void* cls) { delete static_cast<std::string*>(cls); }

// Shared by whole and streamed answers so that both begin alike. The D prefix declared here is the
// one the answer faults search for as plain text.
std::string MultistatusHead() {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"";
  s += DavNamespaceUri;
  s += "\" xmlns:cv=\"";
  s += CvNamespaceUri;
  s += "\">";
  return s;
}

constexpr std::string_view kMultistatusTail = "</D:multistatus>";

}  // namespace

// The first of several equal headers wins. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (cvplatform::SameTextIgnoringCase(n, name)) return v;
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (cvplatform::SameTextIgnoringCase(h.first, name)) return true;
  return false;
}

// Splits before decoding, so an encoded & or = inside a value does not cut it. For the query
// a=1&b, the name a gives 1, b gives an empty string and c gives no value.
std::optional<std::string> HttpRequest::Arg(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    if (PercentDecoded(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : PercentDecoded(pair.substr(eq + 1));
    // Needed to end the loop: adding 1 to npos gives 0, so the last pair would be looked at for
    // ever.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::Xml(int status, std::string body) {
  return {status, {{"Content-Type", "text/xml; charset=UTF-8"}}, std::move(body)};
}

HttpResponse HttpResponse::Text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=UTF-8"}}, std::move(body)};
}

// The head is the first piece of the body, and the wrapped writer adds the tail in the same call
// in which the given writer reports its end, after whatever that call wrote.
HttpResponse HttpResponse::StreamedMultistatus(BodyWriter responses) {
  HttpResponse r = Xml(207, MultistatusHead());
  r.more = [responses = std::move(responses)](std::string& out) {
    if (responses(out)) return true;
    out += kMultistatusTail;
    return false;
  };
  return r;
}

// Runs the writer to its end so that the body is whole. With more empty, Queue sends it with a
// length instead of chunked.
void HttpResponse::Complete() {
  while (more)
    if (!more(body)) more = nullptr;
}

namespace {

// The D:response elements of a multistatus body, and what stands before and after them.
struct SplitAnswer {
  std::string head, tail;
  std::vector<std::string> responses;
};

// Joining the parts again gives the same text. Without a response the whole body is the head.
SplitAnswer Split(const std::string& body) {
  SplitAnswer a;
  const std::string open = "<D:response>", close = "</D:response>";
  size_t pos = body.find(open);
  if (pos == std::string::npos) {
    a.head = body;
    return a;
  }
  a.head = body.substr(0, pos);
  // Takes responses only while they follow each other directly. From the first other text, or a
  // response without its end tag, the rest goes into the tail untouched.
  while (pos != std::string::npos && body.compare(pos, open.size(), open) == 0) {
    size_t end = body.find(close, pos);
    if (end == std::string::npos) break;
    end += close.size();
    a.responses.push_back(body.substr(pos, end - pos));
    pos = end;
  }
  a.tail = body.substr(pos);
  return a;
}

// The D:prop contents with its child elements in reverse order; text
// between them is dropped.
std::string ReversedChildren(const std::string& inner) {
  // Depth counts open tags, so nested elements stay inside their child: <a><b/>x</a><c/> becomes
  // <c/><a><b/>x</a>. Input with a tag or element that does not end is returned unchanged.
  std::vector<std::string> children;
  size_t pos = 0;
  while ((pos = inner.find('<', pos)) != std::string::npos) {
    const size_t begin = pos;
    int depth = 0;
    do {
      const size_t gt = inner.find('>', pos);
      if (gt == std::string::npos) return inner;
      const bool closing = inner[pos + 1] == '/';
      const bool empty = inner[gt - 1] == '/';
      if (closing) --depth;
      else if (!empty) ++depth;
      pos = gt + 1;
      if (depth > 0) pos = inner.find('<', pos);
    } while (depth > 0 && pos != std::string::npos);
    if (pos == std::string::npos) return inner;
    children.push_back(inner.substr(begin, pos - begin));
  }
  std::string out;
  for (auto it = children.rbegin(); it != children.rend(); ++it) out += *it;
  return out;
}

std::string Join(const SplitAnswer& a) {
  std::string s = a.head;
  for (const auto& r : a.responses) s += r;
  return s + a.tail;
}

}  // namespace

// Works on the text and does not parse the XML, so a damaged body passes through too. Kinds
// without a case here leave the body as it is.
std::string ApplyAnswerFault(const Fault& fault, std::string body) {
  switch (fault.kind) {
    case FaultKind::OmitElement: {
      const std::string open = "<" + fault.element, close = "</" + fault.element + ">";
      auto omit = [&](std::string& text) {
        size_t pos = 0;
        while ((pos = text.find(open, pos)) != std::string::npos) {
          // The name must end here: omitting D:prop must not take D:propstat with it.
          char next = pos + open.size() < text.size() ? text[pos + open.size()] : '\0';
          if (next != '>' && next != '/' && next != ' ') {
            pos += open.size();
            continue;
          }
          size_t gt = text.find('>', pos);
          if (gt == std::string::npos) break;
          // An empty element ends at its own bracket. Otherwise end is the start of the closing
          // tag, whose length is added below.
          size_t end = text[gt - 1] == '/' ? gt + 1 : text.find(close, gt);
          if (end == std::string::npos) break;
          if (text[gt - 1] != '/') end += close.size();
          // pos stays, as the text after the removed element has moved up to it.
          text.erase(pos, end - pos);
        }
      };
      // An index from 1 up counts responses, so 1 is responses[0]; anything lower means the whole
      // body. An index past the last response changes nothing.
      if (fault.index < 1) {
        omit(body);
        return body;
      }
      SplitAnswer a = Split(body);
      if (static_cast<size_t>(fault.index) <= a.responses.size()) omit(a.responses[static_cast<size_t>(fault.index - 1)]);
      return Join(a);
    }
    case FaultKind::ReorderResponses: {
      SplitAnswer a = Split(body);
      std::reverse(a.responses.begin(), a.responses.end());
      return Join(a);
    }
    case FaultKind::ShuffleResponses: {
      SplitAnswer a = Split(body);
      // Moves the first response to the end, so a, b, c becomes b, c, a. The order is the same in
      // every run, and the check keeps begin() + 1 valid.
      if (!a.responses.empty()) std::rotate(a.responses.begin(), a.responses.begin() + 1, a.responses.end());
      return Join(a);
    }
    case FaultKind::DropResponse: {
      SplitAnswer a = Split(body);
      if (a.responses.empty()) return body;
      // A negative index means the last response. 0 wraps to the largest size_t, fails the range
      // check and drops nothing.
      size_t i = fault.index < 0 ? a.responses.size() - 1 : static_cast<size_t>(fault.index - 1);
      if (i < a.responses.size()) a.responses.erase(a.responses.begin() + static_cast<std::ptrdiff_t>(i));
      return Join(a);
    }
    case FaultKind::ReverseElements: {
      const std::string open = "<D:prop>", close = "</D:prop>";
      size_t pos = 0;
      while ((pos = body.find(open, pos)) != std::string::npos) {
        pos += open.size();
        const size_t end = body.find(close, pos);
        if (end == std::string::npos) break;
        const std::string reversed = ReversedChildren(body.substr(pos, end - pos));
        body.replace(pos, end - pos, reversed);
        // The new text can be shorter than the old, so the next search starts from its own length
        // and not from end.
        pos += reversed.size() + close.size();
      }
      return body;
    }
    case FaultKind::Rewrite:
      return fault.rewrite ? fault.rewrite(std::move(body)) : body;
    default:
      return body;
  }
}

std::string Multistatus(std::string_view responses) {
  std::string s = MultistatusHead();
  s += responses;
  s += kMultistatusTail;
  return s;
}

struct GroupwareServer::Impl {
  Options options;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;

  // Guards what tests and connection threads share: the login in options, the routes, scripts,
  // faults, log, authenticator, stall counts and pending requests. It is not recursive, so code
  // that holds it must not call a public method that locks.
  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  // Counts ClearFaults and ReleaseStalls calls: a stalled request is let go
  // (its connection closed without an answer) at the next one.
  uint64_t stalls_released = 0;
  // Requests stalled so far; stop_cv is told of each.
  size_t stalls = 0;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (verb, path)
  // By path, whatever the verb. Each answer is used once, in the order added, and goes before a
  // route.
  std::map<std::string, std::deque<HttpResponse>> scripts;
  std::vector<Fault> faults;
  std::vector<HttpRequest> log;
  // While set, it decides alone and the user and password in options are not looked at.
  std::function<bool(const std::string&, const std::string&)> authenticator;

  // The route for verb and path: exact, then any verb, then the same for the
  // nearest routed path above it.
  Handler FindRoute(const std::string& method, std::string path) const {
    // /a/b/c is tried as /a/b/c, /a/b and /a. Both verbs are tried at each level, so a near route
    // for any verb beats an exact verb further up. The climb stops before the root, so a route for
    // / serves just that path.
    for (;;) {
      if (auto r = routes.find({method, path}); r != routes.end()) return r->second;
      if (auto any = routes.find({"", path}); any != routes.end()) return any->second;
      size_t slash = path.rfind('/');
      if (slash == std::string::npos || slash == 0) return {};
      path.resize(slash);
    }
  }

  // Requests under way. MHD reports the end only of requests whose handler
  // ran, so a request abandoned before its headers ended is freed at the stop.
  std::set<Pending*> pending;

  static void* OnUri(void* cls, const char* uri, MHD_Connection*) {
    auto* impl = static_cast<Impl*>(cls);
    auto p = std::make_unique<Pending>(Pending{uri ? uri : "", {}, false});
    std::lock_guard lock(impl->mutex);
    // Registered while p still owns it, so a failing insert leaks nothing. MHD keeps the released
    // pointer as the request's req_cls.
    impl->pending.insert(p.get());
    return p.release();
  }

  // Counted outside the mutex, hence atomic. One connection may carry several requests.
  std::atomic<size_t> connections{0};
  static void OnConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) ++static_cast<Impl*>(cls)->connections;
  }

  static void OnCompleted(void* cls, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
    auto* impl = static_cast<Impl*>(cls);
    auto* p = static_cast<Pending*>(*req_cls);
    *req_cls = nullptr;
    if (!p) return;
    {
      std::lock_guard lock(impl->mutex);
      // Must leave the set before it is deleted, or the destructor would delete it a second time.
      impl->pending.erase(p);
    }
    delete p;
  }

  // Takes no lock: the daemon has been stopped by now, or was never started, so no callback can
  // still use the set.
  ~Impl() {
    for (Pending* p : pending) delete p;
  }

  static MHD_Result OnHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Headers*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
  }

  // MHD calls this several times for a request: first with the headers, then with each piece of
  // the body, and last with a size of 0, when the request is answered.
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char*, const char* upload_data, size_t* upload_data_size, void** req_cls) {
    auto* p = static_cast<Pending*>(*req_cls);
    if (!p) p = static_cast<Pending*>(*req_cls = OnUri(cls, url, connection));
    if (!p->headers_seen) {
      // Returning without an answer makes MHD go on to read the body.
      p->headers_seen = true;
      return MHD_YES;
    }
    if (*upload_data_size) {
      p->body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    try {
      return static_cast<Impl*>(cls)->Answer(connection, method, *p);
    } catch (...) {
      return MHD_NO;  // nothing may escape into MHD's frames
    }
  }

  // Sends r: a whole body with its length, a streamed one chunked as its
  // writer writes it.
  static MHD_Result Queue(MHD_Connection* connection, HttpResponse r) {
    // MHD frees the body with the response, so it is deleted here only if no response was created.
    // Destroying the response afterwards gives up this function's reference; the queued one lives
    // until it is sent.
    MHD_Response* resp = nullptr;
    if (r.more) {
      auto* body = new StreamedBody{std::move(r.body), std::move(r.more)};
      resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kBodyPiece, &ReadStreamed, body, &FreeStreamed);
      if (!resp) delete body;
    } else {
      auto* body = new std::string(std::move(r.body));
      resp = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &FreeString, body);
      if (!resp) delete body;
    }
    if (!resp) return MHD_NO;
    for (const auto& [n, v] : r.headers) MHD_add_response_header(resp, n.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return ok;
  }

  // The status line and headers announcing more body than the few bytes of
  // head that follow before the connection closes.
  static MHD_Result QueueTruncated(MHD_Connection* connection, int status, std::string head) {
    auto* body = new TruncatedBody{std::move(head), false};
    // 4096 bytes are announced, far more than the heads passed in here, and the reader breaks off
    // after its first piece.
    MHD_Response* resp = MHD_create_response_from_callback(4096, 1024, &ReadTruncated, body, &FreeTruncated);
    if (!resp) {
      delete body;
      return MHD_NO;
    }
    MHD_add_response_header(resp, "Content-Type", "text/xml; charset=UTF-8");
    MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(status), resp);
    MHD_destroy_response(resp);
    return ok;
  }

  // Holds the request's connection until the stalls are released or the
  // server stops, then closes it without an answer.
  MHD_Result Hold() {
    std::unique_lock lock(mutex);
    // Remembered on entry, so just a release that comes later lets this request go; earlier ones
    // have no effect on it.
    const uint64_t released = stalls_released;
    ++stalls;
    // WaitForStalls and the held requests wait on the same condition, so all must be woken to find
    // the one concerned.
    stop_cv.notify_all();
    stop_cv.wait(lock, [&] { return stopping || stalls_released != released; });
    return MHD_NO;
  }

  MHD_Result Answer(MHD_Connection* connection, const char* method, Pending& p) {
    HttpRequest req;
    req.method = method;
    req.target = p.target;
    size_t q = req.target.find('?');
    // Without a query q is npos and the path is the whole target. /a/b?x=1 gives the path /a/b and
    // the query x=1.
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &Impl::OnHeader, &req.headers);
    req.body = std::move(p.body);

    std::string user, password;
    {
      char* pass = nullptr;
      char* u = MHD_basic_auth_get_username_password(connection, &pass);
      if (u) user = u;
      if (pass) password = pass;
      MHD_free(u);
      MHD_free(pass);
    }

    std::unique_ptr<Fault> fault;
    std::optional<HttpResponse> scripted;
    Handler handler;
    bool authorized;
    {
      std::lock_guard lock(mutex);
      if (authenticator) {
        // Called with the mutex held, so the check must not call back into a method of this server
        // that locks.
        authorized = !user.empty() && authenticator(user, password);
        if (authorized) req.user = user;
      } else {
        // An empty user in the options lets everyone in, and the log then names no user.
        authorized = options.user.empty() || (user == options.user && password == options.password);
        if (authorized && !options.user.empty()) req.user = user;
      }
      // Logged before a fault or the login decides anything, so refused, dropped and stalled
      // requests count as well.
      log.push_back(req);
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if ((it->method.empty() || it->method == req.method) && (it->path.empty() || it->path == req.path) &&
            (it->body_contains.empty() || req.body.find(it->body_contains) != std::string::npos)) {
          // A fault on the answer waits for a request that gets one.
          if (IsAnswerFault(it->kind) && !authorized) continue;
          // With after 2 and times 1, two matching requests pass, the third is hit and the fault
          // is gone. A fault still waiting does not keep a later one in the list from matching.
          if (it->after > 0) {
            // Counted among the requests carried out.
            if (authorized) --it->after;
            continue;
          }
          // Copied, because the entry may be erased on the next line. The iterator is invalid
          // after that, so the loop has to end. A times of 0 or less keeps the fault until it is
          // cleared.
          fault = std::make_unique<Fault>(*it);
          if (it->times > 0 && --it->times == 0) faults.erase(it);
          break;
        }
      }
      // A refused request, or one replaced by a fault, uses up no scripted answer; it stays for
      // the next request to the path.
      if ((!fault || IsAnswerFault(fault->kind)) && authorized) {
        auto s = scripts.find(req.path);
        if (s != scripts.end() && !s->second.empty()) {
          scripted = std::move(s->second.front());
          s->second.pop_front();
        } else {
          handler = FindRoute(req.method, req.path);
        }
      }
    }

    // Faults that let the request be carried out act on its answer.
    std::unique_ptr<Fault> after;
    if (fault && IsAnswerFault(fault->kind)) after = std::move(fault);

    // These come before the login check, so they hit requests with a wrong login too.
    if (fault) {
      switch (fault->kind) {
        case FaultKind::Status:
          return Queue(connection, HttpResponse{fault->status, {}, {}});
        case FaultKind::Stall:
          return Hold();
        case FaultKind::Drop:
          return MHD_NO;
        case FaultKind::Truncate:
          return QueueTruncated(connection, fault->status, "<?xml version=\"1.0\"?><D:multistatus");
        case FaultKind::Malformed:
          // The response element is never closed and a lone bracket follows the root, so no XML
          // parser can accept the body.
          return Queue(connection, HttpResponse::Xml(207, Multistatus("<D:response><D:href>1</D:href>") + "<"));
        case FaultKind::EmptyMultistatus:
          return Queue(connection, HttpResponse::Xml(207, ""));
        default:
          break;
      }
    }

    if (!authorized) {
      // 12 is the length of the text without its terminator. MHD uses the literal in place and
      // does not copy it.
      MHD_Response* resp = MHD_create_response_from_buffer(12, const_cast<char*>("Unauthorized"), MHD_RESPMEM_PERSISTENT);
      if (!resp) return MHD_NO;
      MHD_Result ok = MHD_queue_basic_auth_fail_response(connection, options.realm.c_str(), resp);
      MHD_destroy_response(resp);
      return ok;
    }
    HttpResponse r;
    if (scripted) {
      r = std::move(*scripted);
    } else if (!handler) {
      r = HttpResponse::Text(404, "Not Found");
    } else {
      try {
        // Runs without the mutex, so a handler may use the server's own methods. Requests on
        // several connections can be in handlers at the same time.
        r = handler(req);
      } catch (const std::exception& e) {
        // The message becomes the body, where a test can read it. Anything not derived from
        // std::exception goes up to OnAccess, which closes the connection.
        r = HttpResponse::Text(500, e.what());
      }
    }
    if (after) {
      // A closed connection without any answer would be sent again by the
      // client's transport; a cut answer is lost for good.
      if (after->kind == FaultKind::StatusAfter) return Queue(connection, HttpResponse{after->status, {}, {}});
      if (after->kind == FaultKind::StallAfter) return Hold();
      // The faults below act on the whole answer, sent with its length as before.
      r.Complete();
      if (after->kind == FaultKind::LoseAnswer) return QueueTruncated(connection, r.status, r.body.substr(0, 8));
      r.body = ApplyAnswerFault(*after, std::move(r.body));
    }
    return Queue(connection, std::move(r));
  }
};

GroupwareServer::GroupwareServer() : GroupwareServer(Options{}) {}

GroupwareServer::GroupwareServer(Options options) : impl_(std::make_unique<Impl>()) {
  // Stored before the daemon starts, since the callbacks use Impl at once and the key and
  // certificate options point into these strings.
  impl_->options = std::move(options);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(impl_->options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A thread per connection is needed because Hold blocks the thread it runs on.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION;
  if (impl_->options.https) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> opts = {
      {MHD_OPTION_SOCK_ADDR, 0, &addr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::OnUri), impl_.get()},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), impl_.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), impl_.get()},
      {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
  };
  if (impl_->options.https) {
    opts.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl_->options.key_pem.c_str())});
    opts.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl_->options.cert_pem.c_str())});
  }
  // Ends the array, so it has to come after the optional TLS entries.
  opts.push_back({MHD_OPTION_END, 0, nullptr});
  impl_->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnAccess, impl_.get(), MHD_OPTION_ARRAY,
                                   opts.data(), MHD_OPTION_END);
  if (!impl_->daemon) throw std::runtime_error("the simulated server cannot start");
  // With port 0 the system picks a free port, so the real one has to be asked for.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl_->port = info ? info->port : 0;
}

GroupwareServer::~GroupwareServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so that a request about to wait in Hold cannot miss it. Stopping the
    // daemon waits for the connection threads, and would not return while one of them is still
    // held.
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  MHD_stop_daemon(impl_->daemon);
  // A later server may get this port: it has accepted no credentials yet.
  cvplatform::inet::ForgetServerCredentials();
}

uint16_t GroupwareServer::port() const { return impl_->port; }

std::string GroupwareServer::BaseUrl() const { return UrlFor("127.0.0.1"); }

std::string GroupwareServer::UrlFor(std::string_view host) const {
  return std::string(impl_->options.https ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl_->port);
}

void GroupwareServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier handler for the same verb and path; an empty verb stands for any.
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void GroupwareServer::Script(std::string path, HttpResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)].push_back(std::move(response));
}

void GroupwareServer::AddFault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void GroupwareServer::ClearFaults() {
  {
    std::lock_guard lock(impl_->mutex);
    // The faults go before the stalls are released, or a client that tries again at once could run
    // into the same fault. The lock ends with this block because ReleaseStalls takes it again.
    impl_->faults.clear();
  }
  ReleaseStalls();
}

void GroupwareServer::ReleaseStalls() {
  {
    std::lock_guard lock(impl_->mutex);
    // A count and not a flag, so nothing has to be reset and requests that stall later wait for
    // the next release.
    ++impl_->stalls_released;
  }
  impl_->stop_cv.notify_all();
}

// Counts stalls since the server started, released ones included: after two earlier stalls,
// waiting for a new one takes a count of 3. Returns false when the time runs out.
bool GroupwareServer::WaitForStalls(size_t count, int timeout_ms) {
  std::unique_lock lock(impl_->mutex);
  return impl_->stop_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->stalls >= count; });
}

void GroupwareServer::SetAuthenticator(std::function<bool(const std::string&, const std::string&)> check) {
  std::lock_guard lock(impl_->mutex);
  impl_->authenticator = std::move(check);
}

// Takes effect with the next login check; requests already past it go on.
void GroupwareServer::SetCredentials(std::string user, std::string password) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.user = std::move(user);
  impl_->options.password = std::move(password);
}

std::vector<HttpRequest> GroupwareServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy, so the caller can read it while connection threads add to the log.
  return impl_->log;
}

size_t GroupwareServer::ConnectionCount() const { return impl_->connections.load(); }

size_t GroupwareServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

void GroupwareServer::ClearLog() {
  std::lock_guard lock(impl_->mutex);
  // Clears the requests alone; connection and stall counts run on.
  impl_->log.clear();
}

}  // namespace cvtest
