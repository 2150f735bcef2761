// The HTTP client: one instance per request, synchronous. It sends a body
// read from the caller's stream and appends the answer body to the caller's
// response stream; it returns the HTTP status, or a negative result when the
// exchange failed (every caller treats a value other than its success status
// as a failure). After a failure the response stream holds nothing of the
// answer: no caller can act on half a document.
//
// Every answer is bounded: an XML answer (Send) to kMaxAnswerSize, an item
// fetch answer (Send into a file once past its first MiB) to
// kMaxFetchAnswerSize, a download (SendStream) to kMaxDownloadSize, written
// straight into the caller's stream. A transfer that moves less than 1 KiB in a minute ends, and every
// request, uploads included, ends after ten minutes in all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/TURLInfo.h"
#include "platform/common/streams.h"

struct IStream;

namespace cvplatform::inet {
class Session;
class Connection;
class Request;
}  // namespace cvplatform::inet

class TWininet {
 public:
  // Results other than an HTTP status.
  static constexpr int NotSent = -1;          // the request was not sent
  static constexpr int BodyNotWritten = -2;   // writing a piece of the body failed
  static constexpr int AuthAnswerNotRead = -3;  // the answer before the authentication resend was not read
  static constexpr int AnswerIncomplete = -4;  // no answer came, or it broke off after its status line
  static constexpr int AnswerRefused = -5;  // the answer is too large or in an encoding not asked for

  static constexpr uint64_t kMaxAnswerSize = uint64_t{64} << 20;
  // An item fetch answer goes to a temporary file, never into memory: far
  // above the largest folder (100 000 contacts with every field are about
  // 150 MB).
  static constexpr uint64_t kMaxFetchAnswerSize = uint64_t{4} << 30;
  // Below the largest value the message store takes (1 000 000 000 bytes),
  // so that a download that is taken can also be stored.
  static constexpr uint64_t kMaxDownloadSize = uint64_t{768} << 20;

  // The download limit in force: kMaxDownloadSize unless lowered (tests).
  static void SetDownloadLimit(uint64_t bytes);
  static uint64_t DownloadLimit();
  // The item fetch answer limit in force: kMaxFetchAnswerSize unless lowered
  // (tests).
  static void SetFetchAnswerLimit(uint64_t bytes);
  static uint64_t FetchAnswerLimit();
  // An item fetch answer up to this size stays in memory; a larger one goes
  // on into its temporary file (most answers bring a few changes, or none).
  static constexpr uint64_t kFetchAnswerHeldInMemory = uint64_t{1} << 20;
  // The bound in force: kFetchAnswerHeldInMemory unless changed (tests).
  static void SetFetchAnswerHeldInMemory(uint64_t bytes);
  static uint64_t FetchAnswerHeldInMemory();

  static constexpr int kChunkSize = 8192;
  static constexpr int kBufferSize = 8192;
  static constexpr int kConnectTimeoutMs = 30000;

  // Parses the server address of info and opens the session (through
  // ProxyUrl when UseProxy is set). Throws "invalid InternetOpen : ERROR:<code>"
  // when the session cannot be opened.
  explicit TWininet(TURLInfo info);
  ~TWininet();
  TWininet(const TWininet&) = delete;
  TWininet& operator=(const TWininet&) = delete;

  // Completes a request record from its Server address: Server becomes the
  // bare host name, UrlPath, Port and Secure are set, both sizes become 8192.
  // False (and Server left as it was) when the address cannot be parsed.
  static bool ParseUrl(TURLInfo& info);

  // Sends Method to UrlPath + Path with the whole body stream as the body and
  // appends the answer body to response, of at most max_answer bytes. Throws "invalid http request:
  // send_stream is empty." when the body stream ends early, and
  // "invalid InternetSetOption (INTERNET_OPTION_PROXY_USERNAME) request: ERROR:"
  // (or ..._PASSWORD) with the code when a proxy credential is refused.
  int Send(TStream& body, TStream& response, uint64_t max_answer = kMaxAnswerSize);
  // The same with a body of the given length from body (nullptr: no body) and
  // the attachment header lines "filename", "module", "target_id" and, when
  // object_id is not empty, "object_id". The answer (a download) is written
  // into response as it comes, an attachment's stream for instance.
  int SendStream(TStream* body, TStream& response, int64_t length, const std::string& filename,
                 const std::string& target_id, const std::string& module, const std::string& object_id);
  // The same with the body read from a COM stream (an attachment's data).
  int SendStream(IStream* body, TStream& response, int64_t length, const std::string& filename,
                 const std::string& target_id, const std::string& module, const std::string& object_id);

  // The client's own copy of the request record.
  const TURLInfo& Info() const { return Info_; }

 private:
  struct Attachment;
  int Exchange(TStream* body, TStream& response, uint64_t length, uint64_t max_answer, const Attachment* attachment);
  int Attempts(TStream* body, TStream& response, uint64_t length, uint64_t max_answer, const Attachment* attachment);

  TURLInfo Info_;
  bool Parsed_ = false;
  std::unique_ptr<cvplatform::inet::Session> Session_;
  std::unique_ptr<cvplatform::inet::Connection> Connection_;
  std::unique_ptr<cvplatform::inet::Request> Request_;
};

// Percent-encodes a space, "#", "%", "*", "+", "<", ">", every byte below 0x20
// and every byte from 0x80 as "%" and two upper-case hexadecimal digits.
std::string url_encode(std::string_view text);
