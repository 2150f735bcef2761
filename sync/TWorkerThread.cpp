/*
 * Gives the workers one life cycle and one way to send requests. The constructor builds the MAPI
 * session on the creating thread, Execute then runs Cycle on the worker's own thread through
 * RunCycle, and the destructor takes the session down after the join. Requests pass through
 * PrepareRequestRecord, which reads the credentials afresh, then through a TWininet client made
 * for that one request, and the status is recorded for the user. Fetch answers also run through a
 * stream that checks them as they arrive. The refusal switch and two cycle counters are shared by
 * the whole process.
 */
#include "sync/TWorkerThread.h"

#include <exception>

#include "core/TRegs.h"
#include "core/TWininet.h"
#include "core/alert_lines.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"

namespace {

std::atomic<bool> requests_refused{false};
std::atomic<size_t> cycles_running{0};
// Only ever rises, so a cycle that began and ended between two looks still shows here when
// cycles_running is back at 0.
std::atomic<uint64_t> cycles_begun{0};

// The logon flags of every worker: no mail, extended, other sessions allowed.
constexpr ULONG kWorkerLogonFlags = MAPI_NO_MAIL | MAPI_EXTENDED | MAPI_ALLOW_OTHERS;

}  // namespace

// The members are initialised in the order of their declaration, which puts setup_ last: the
// intervals are read before setup is moved from. With FirstInterval 1000 and Interval 5000 the
// first wait is 1000 ms; with FirstInterval 0 it is 5000 ms.
TWorkerThread::TWorkerThread(TURLInfo info, std::string profile, TWorkerSetup setup)
    : Info(std::move(info)),
      Interval(setup.Interval),
      WaitTime(setup.FirstInterval > 0 ? setup.FirstInterval : setup.Interval),
      setup_(std::move(setup)) {
  auto log = [](const char* line) {
    if (line) debug_write(line);
  };
  if (setup_.LogConstructorSteps) log("Init MAPI Session");
  MAPIINIT init{0, 0};
  if (FAILED(MAPIInitialize(&init))) {
    log(setup_.InitFailedLine);
  } else {
    mapi_initialized_ = true;
    if (setup_.LogConstructorSteps) log("MapiLOGONEx");
    if (FAILED(MAPILogonEx(0, profile.data(), nullptr, kWorkerLogonFlags, Session.put())) || !Session) {
      Session.reset();
      log(setup_.LogonFailedLine);
    } else {
      if (setup_.LogConstructorSteps) log("Getting msgstore");
      Store = open_default_store(Session.get());
    }
  }
  // A one-pass worker keeps a null event, which SignalStop tests for; the loop in Execute uses the
  // event untested and is reached only with an Interval above 0.
  if (setup_.Interval > 0) stop_event_ = TEvent::Open(setup_.StopEventName);
}

// The order matters: the store belongs to the session, and both must be released before
// MAPIUninitialize. That call is made only to balance an initialisation that succeeded.
TWorkerThread::~TWorkerThread() {
  stop_event_.reset();
  Store.reset();
  if (Session) {
    Session->Logoff(0, 0, 0);
    Session.reset();
  }
  if (mapi_initialized_) MAPIUninitialize();
}

// The flag goes first, so a cycle that learns of the event already finds StopRequested true.
// Workers sharing the event leave their loops too, but their own flags stay unset.
void TWorkerThread::SignalStop() {
  if (setup_.StopFlag) stop_flag_ = true;
  if (stop_event_) stop_event_->Set();
}

void TWorkerThread::RefuseRequests(bool refuse) { requests_refused = refuse; }

size_t TWorkerThread::CyclesRunning() { return cycles_running.load(); }
uint64_t TWorkerThread::CyclesBegun() { return cycles_begun.load(); }

// WaitTime is read anew for each wait, so a change made by a cycle counts from the next one. A
// wake without SyncReady is skipped and not counted as a cycle. A stop signalled during a cycle
// takes effect at the following wait.
void TWorkerThread::Execute() {
  if (setup_.Interval <= 0) {
    RunCycle();
    return;
  }
  BeginLoop();
  // The next wait starts when the cycle has ended: cycles never overlap.
  while (!stop_event_->WaitFor(std::chrono::milliseconds(WaitTime))) {
    if (SyncReady) RunCycle();
  }
  EndLoop();
}

bool TWorkerThread::RunCycle() {
  bool ok = false;
  // Counted as running before any work, so that whoever sees a queue
  // emptied by this cycle also sees the cycle running.
  ++cycles_running;
  ++cycles_begun;
  // Counts the end on leaving RunCycle, after the lock check. The ended count rises before the
  // running count drops, so whoever sees the drop also finds the cycle among the ended ones.
  struct Ended {
    TWorkerThread* self;
    ~Ended() {
      ++self->cycles_ended_;
      --cycles_running;
    }
  } ended{this};
  try {
    Cycle();
    ok = true;
  } catch (const std::exception& e) {
    // The guards of the cycle have released its locks by now.
    debug_write(std::string("Cycle ended by an error: ") + e.what());
  } catch (...) {
    debug_write("Cycle ended by an error.");
  }
  if (size_t held = TLockOrder::HeldByThisThread(); held > 0) {
    TLockOrder::Report("a worker still holds " + std::to_string(held) + " lock(s) after its cycle");
  }
  return ok;
}

// The values come back in the order asked for: name, password, server. All three are tested before
// the first is moved, which keeps info whole on a refusal.
bool PrepareRequestRecord(TURLInfo& info) {
  if (requests_refused) return false;
  std::vector<std::string> values = TRegs().ReadStrings("", {kRegUserName, kRegPassword, kRegServer});
  if (values[0].empty() || values[1].empty() || values[2].empty()) return false;
  info.Server = std::move(values[2]);
  info.UserName = std::move(values[0]);
  info.Password = std::move(values[1]);
  return true;
}

int SendAttachmentRecord(TURLInfo& info, TStream* body, TStream& response, int64_t length,
                         const std::string& file_name, const std::string& target_id, const std::string& module,
                         const std::string& object_id) {
  if (!PrepareRequestRecord(info)) return TWorkerThread::NoRequest;
  TWininet client(info);
  const int status = client.SendStream(body, response, length, file_name, target_id, module, object_id);
  RecordRequestResult(status, info.Server);
  return status;
}

namespace {

// The answer stream of an item fetch: every byte written goes on into the
// answer's own stream and through the parts check, so that the check ends
// when the download does. The HTTP client appends to the fresh stream from
// its start; a write anywhere else, or bytes taken back, fail the check.
class TCheckedAnswer final : public TStream {
 public:
  explicit TCheckedAnswer(TStream& body) : body_(body) { parser_.BeginCheck(); }

  int64_t Read(void* buffer, int64_t count) override { return body_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t written = body_.Write(buffer, count);
    if (written <= 0) return written;
    // Pieces are checked only while writes continue where the check stopped. After 100 bytes both
    // counters are 100; a seek to 0 followed by a write finds 0 against 100 and fails the check
    // for good, while seeking away and back without writing does no harm.
    if (position_ != checked_) in_order_ = false;
    if (in_order_) {
      parser_.CheckPiece(std::string_view(static_cast<const char*>(buffer), static_cast<size_t>(written)));
      checked_ += written;
    }
    position_ += written;
    return written;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t at = body_.Seek(offset, origin);
    if (at >= 0) position_ = at;
    return at;
  }
  int64_t Size() override { return body_.Size(); }
  bool SetSize(int64_t size) override {
    if (size < checked_) in_order_ = false;
    return body_.SetSize(size);
  }

  TPartsVerdict Verdict() {
    TPartsVerdict verdict;
    // EndCheck stands first so that it runs, and fills in the parts, even when the order was
    // already broken.
    verdict.accepted = parser_.EndCheck(verdict.parts) && in_order_;
    return verdict;
  }

 private:
  TStream& body_;
  TxmlParserMS parser_;
  int64_t position_ = 0;
  int64_t checked_ = 0;
  bool in_order_ = true;
};

}  // namespace

int SendFetchRecord(TURLInfo& info, std::string_view path, const std::string& body, TFetchAnswer& answer) {
  answer = {};
  answer.body = TTempFileStream::Create("fetch", TWininet::FetchAnswerHeldInMemory());
  if (!answer.body) {
    debug_write("No file for the answer in the data home's tmp folder: the fetch is not sent.");
    return TWininet::NotSent;
  }
  info.Method = "PROPFIND";
  info.Path = std::string(path);
  TMemoryStream request(body);
  int status = TWininet::NotSent;
  {
    // The checking stream refers to answer.body, so it must be gone before the body is reset
    // below.
    TCheckedAnswer checked(*answer.body);
    {
      TWininet client(info);
      status = client.Send(request, checked, TWininet::FetchAnswerLimit());
    }
    // Any HTTP status gets a verdict, an error page's too, so callers must test the status as well
    // as the check.
    if (status >= 0) answer.check = checked.Verdict();
  }
  if (status < 0) answer.body.reset();
  return status;
}

int TWorkerThread::SendFetchRequest(std::string_view path, const std::string& body, TFetchAnswer& answer) {
  answer = {};
  if (!PrepareRequest()) return NoRequest;
  return SendPreparedFetchRequest(path, body, answer);
}

int TWorkerThread::SendPreparedFetchRequest(std::string_view path, const std::string& body, TFetchAnswer& answer) {
  answer = {};
  const int status = SendFetchRecord(Info, path, body, answer);
  RecordRequestResult(status, Info.Server);
  return status;
}

int TWorkerThread::SendRequest(TStream& body, TMemoryStream& response) {
  if (!PrepareRequest()) return NoRequest;
  TWininet client(Info);
  const int status = client.Send(body, response);
  RecordRequestResult(status, Info.Server);
  return status;
}

int TWorkerThread::SendChangeRequest(std::string_view path, std::string_view body, std::string& answer) {
  Info.Method = "PROPPATCH";
  Info.Path = std::string(path);
  TMemoryStream request{std::string(body)};
  TMemoryStream response;
  const int status = SendRequest(request, response);
  // Without a request the response is still empty, so an answer left from an earlier call is
  // cleared.
  answer = response.Data();
  return status;
}
