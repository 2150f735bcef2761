/*
 * Sends one HTTP request with an optional body stream and writes the answer to a response stream.
 * The constructor splits the server address and opens the session; Send and both SendStream forms
 * then lead into Exchange, which undoes partial output on failure, and from there into Attempts,
 * which builds the connection and request and repeats the request once after an authentication
 * challenge. StreamBody and ResponseSink join the caller's streams to the transport. The result is
 * an HTTP status or one of the class's own failure codes. The size limits kept here are shared by
 * the whole process.
 */
#include "core/TWininet.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "platform/common/text.h"
#include "platform/inet/inet.h"
#include "platform/mapi/olestream.h"

namespace inet = cvplatform::inet;

namespace {

constexpr const char* kStreamEmpty = "invalid http request: send_stream is empty.";

// Feeds the request body from the caller's stream in pieces of at most
// ChunkSize bytes, each piece sized by the stream's current position.
class StreamBody final : public inet::BodySource {
 public:
  // The length counts from the start of the stream, not from its position at this moment.
  StreamBody(TStream& stream, uint64_t length, int chunk) : stream_(stream), length_(length), chunk_(chunk) {}
  void Rewind() override { stream_.Seek(0, TSeekOrigin::Beginning); }
  size_t Read(char* buffer, size_t max) override {
    int64_t pos = stream_.Seek(0, TSeekOrigin::Current);
    // The remainder is worked out afresh from the position, so a rewind needs no other state
    // reset. A body of 20000 bytes with chunks of 8192 goes out as 8192, 8192 and 3616 if max
    // allows it.
    uint64_t left = pos >= 0 && static_cast<uint64_t>(pos) < length_ ? length_ - static_cast<uint64_t>(pos) : 0;
    uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(chunk_), max, left});
    int64_t got = n ? stream_.Read(buffer, static_cast<int64_t>(n)) : 0;
    // Reached when the stream ends before length and also when Read is called with nothing left to
    // send.
    if (got <= 0) throw std::runtime_error(kStreamEmpty);
    return static_cast<size_t>(got);
  }

 private:
  TStream& stream_;
  uint64_t length_;
  int chunk_;
};

// Appends the answer body to the response stream; the answer that comes
// before an authentication resend is drained and dropped.
class ResponseSink final : public inet::AnswerSink {
 public:
  explicit ResponseSink(TStream& response) : response_(response) {}
  bool first_attempt = true;
  void Body(int status, std::string_view bytes) override {
    // Just the first challenge is dropped. If the resend is challenged too, its body is stored as
    // the answer.
    if (first_attempt && (status == 401 || status == 407)) return;
    const auto n = static_cast<int64_t>(bytes.size());
    // The exception leaves the transport's Send call and is turned into AnswerIncomplete in
    // Attempts.
    if (response_.Write(bytes.data(), n) != n) throw StoreFailed();
  }
  // The response stream took less than it was given (a full disk, say).
  struct StoreFailed {};

 private:
  TStream& response_;
};

}  // namespace

// Holds references, so it must not outlive the SendStream call whose arguments it points to.
struct TWininet::Attachment {
  const std::string& filename;
  const std::string& target_id;
  const std::string& module;
  const std::string& object_id;
};

bool TWininet::ParseUrl(TURLInfo& info) {
  std::string address = info.Server;
  std::string lower = cvplatform::AsciiLowerCase(address);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) address = "http://" + address;
  info.ChunkSize = kChunkSize;
  info.BufferSize = kBufferSize;
  auto url = inet::CrackUrl(address);
  if (!url) return false;
  info.Server = url->host;
  info.Port = url->port;
  info.UrlPath = url->path;
  info.Secure = url->secure;
  return true;
}

TWininet::TWininet(TURLInfo info) : Info_(std::move(info)) {
  // A bad address does not throw here; it is remembered, and each later request returns NotSent.
  Parsed_ = ParseUrl(Info_);
  Session_ = inet::Session::Open(Info_.UseProxy ? inet::Access::Proxy : inet::Access::Preconfigured, Info_.ProxyUrl);
  if (!Session_) throw std::runtime_error("invalid InternetOpen : ERROR:" + std::to_string(inet::LastError()));
  Info_.Session = Session_.get();
}

TWininet::~TWininet() {
  // The request goes with its connection, then the session.
  Request_.reset();
  Connection_.reset();
  Session_.reset();
  Info_.Request = Info_.Connection = Info_.Session = nullptr;
}

int TWininet::Send(TStream& body, TStream& response, uint64_t max_answer) {
  if (Info_.UseProxy) Session_->SetProxy(Info_.ProxyUrl);
  int64_t size = body.Size();
  return Exchange(&body, response, size > 0 ? static_cast<uint64_t>(size) : 0, max_answer, nullptr);
}

namespace {
// Atomic because they are process-wide and can be changed while other threads read them.
std::atomic<uint64_t> download_limit{TWininet::kMaxDownloadSize};
std::atomic<uint64_t> fetch_answer_limit{TWininet::kMaxFetchAnswerSize};
std::atomic<uint64_t> fetch_answer_held{TWininet::kFetchAnswerHeldInMemory};
}  // namespace

void TWininet::SetFetchAnswerHeldInMemory(uint64_t bytes) { fetch_answer_held = bytes; }

uint64_t TWininet::FetchAnswerHeldInMemory() { return fetch_answer_held.load(); }

// The limit can be lowered but not raised above the built-in maximum.
void TWininet::SetFetchAnswerLimit(uint64_t bytes) { fetch_answer_limit = std::min(bytes, kMaxFetchAnswerSize); }

uint64_t TWininet::FetchAnswerLimit() { return fetch_answer_limit.load(); }

void TWininet::SetDownloadLimit(uint64_t bytes) {
  download_limit = std::min(bytes, kMaxDownloadSize);
}

uint64_t TWininet::DownloadLimit() { return download_limit.load(); }

int TWininet::SendStream(TStream* body, TStream& response, int64_t length, const std::string& filename,
                         const std::string& target_id, const std::string& module, const std::string& object_id) {
  Attachment attachment{filename, target_id, module, object_id};
  // The download limit is read once here, so a later change does not affect this transfer.
  return Exchange(body, response, length > 0 ? static_cast<uint64_t>(length) : 0, DownloadLimit(), &attachment);
}

int TWininet::SendStream(IStream* body, TStream& response, int64_t length, const std::string& filename,
                         const std::string& target_id, const std::string& module, const std::string& object_id) {
  // The cast selects the TStream overload; a plain nullptr would fit both.
  if (!body) return SendStream(static_cast<TStream*>(nullptr), response, length, filename, target_id, module, object_id);
  // The wrapper lives until the whole exchange is over, resend included.
  TOleStream stream(body);
  return SendStream(&stream, response, length, filename, target_id, module, object_id);
}

int TWininet::Exchange(TStream* body, TStream& response, uint64_t length, uint64_t max_answer,
                       const Attachment* attachment) {
  // A failure takes back what the answer had written so far.
  const int64_t start = response.Position();
  // Cuts the response back to its starting length and position, keeping what the caller had there
  // before. A stream that reports a negative position is left as it is.
  auto take_back = [&] {
    if (start >= 0 && response.Size() > start) response.SetSize(start);
    if (start >= 0) response.SetPosition(start);
  };
  int result;
  try {
    result = Attempts(body, response, length, max_answer, attachment);
  } catch (...) {
    take_back();
    throw;
  }
  // An HTTP error status such as 404 is not negative, so its body stays in the response.
  if (result < 0) take_back();
  return result;
}

int TWininet::Attempts(TStream* body, TStream& response, uint64_t length, uint64_t max_answer,
                       const Attachment* attachment) {
  if (!Parsed_) return NotSent;
  Connection_ = std::make_unique<inet::Connection>(*Session_, Info_.Server, Info_.Port, Info_.UserName, Info_.Password);
  Info_.Connection = Connection_.get();
  Request_ = std::make_unique<inet::Request>(*Connection_, Info_.Method, Info_.UrlPath + Info_.Path, Info_.Secure);
  Info_.Request = Request_.get();
  Request_->SetConnectTimeout(std::chrono::milliseconds(kConnectTimeoutMs));
  // Every request, an attachment upload too, ends by the time limit: a
  // server that drips its answer just fast enough for the stall rule cannot
  // hold a worker for ever.
  Request_->SetDeadline(std::chrono::steady_clock::now() + inet::RequestTimeLimit());
  Request_->SetMaxAnswerSize(max_answer);

  // The attachment upload also makes its proxy the process-wide default.
  if (attachment && Info_.UseProxy) inet::SetDefaultProxy(Info_.ProxyUrl);
  if (Info_.ProxyAuth) {
    if (!Request_->SetProxyUserName(Info_.ProxyUser))
      throw std::runtime_error("invalid InternetSetOption (INTERNET_OPTION_PROXY_USERNAME) request: ERROR:" +
                               std::to_string(inet::LastError()));
    if (!Request_->SetProxyPassword(Info_.ProxyPassword))
      throw std::runtime_error("invalid InternetSetOption (INTERNET_OPTION_PROXY_PASSWORD) request: ERROR:" +
                               std::to_string(inet::LastError()));
  }

  std::unique_ptr<StreamBody> source;
  // A chunk size of zero or less would let StreamBody read nothing, so the default takes its
  // place.
  if (body) source = std::make_unique<StreamBody>(*body, length, Info_.ChunkSize > 0 ? Info_.ChunkSize : kChunkSize);
  ResponseSink sink(response);
  bool first_attempt = true;
  for (;;) {
    if (attachment) {
      Request_->AddHeader("filename", attachment->filename);
      Request_->AddHeader("module", attachment->module);
      Request_->AddHeader("target_id", attachment->target_id);
      // An empty object id leaves the header out instead of sending it empty.
      if (!attachment->object_id.empty()) Request_->AddHeader("object_id", attachment->object_id);
    }
    // The first attempt goes without the server's credentials (unless the
    // transport remembers that this server accepted them); a challenge (401
    // from the server, 407 from the proxy) is answered by exactly one resend
    // with them, body and header lines included.
    sink.first_attempt = first_attempt;
    inet::SendResult r;
    try {
      r = Request_->Send(source ? length : 0, source.get(), sink, !first_attempt);
    } catch (const ResponseSink::StoreFailed&) {
      return AnswerIncomplete;
    }
    // Read before the result is examined, because a failed answer is judged by its status as well.
    int status = Request_->StatusCode();
    bool challenge = status == 401 || status == 407;
    switch (r) {
      case inet::SendResult::NotSent:
        return NotSent;
      case inet::SendResult::BodyFailed:
        return BodyNotWritten;
      case inet::SendResult::AnswerFailed:
        // A failure while reading the first challenge gets its own code and no resend.
        return first_attempt && challenge ? AuthAnswerNotRead : AnswerIncomplete;
      case inet::SendResult::AnswerRefused:
        return AnswerRefused;
      case inet::SendResult::Complete:
        break;
    }
    // Clearing the flag makes the next pass send credentials and store its answer, and stops a
    // second 401 or 407 from looping.
    if (first_attempt && challenge) {
      first_attempt = false;
      continue;
    }
    return status;
  }
}

// Escapes byte by byte, so "a b%" becomes "a%20b%25" and the UTF-8 bytes C3 BC become "%C3%BC".
// The characters '/', '?', '&' and '=' pass unchanged, so text containing them keeps its URL
// structure. An existing escape is encoded again, because '%' is always escaped.
std::string url_encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps bytes from 0x80 up positive, which both the range test and the digit
  // lookup need.
  for (unsigned char c : text) {
    bool escape = c < 0x20 || c >= 0x80 || c == ' ' || c == '#' || c == '%' || c == '*' || c == '+' || c == '<' ||
                  c == '>';
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
