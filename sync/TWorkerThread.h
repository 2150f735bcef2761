// The frame every worker of the add-in shares: its own MAPI logon and store,
// its copy of the request record, the wait loop gated by SyncReady, the stop
// signal and the request preparation. A worker derives from TWorkerThread,
// passes its TWorkerSetup and implements Cycle():
//
//   class Threadfolders_send : public TWorkerThread {
//    public:
//     Threadfolders_send(int32_t Interval, TURLInfo Info, std::string Profile)
//         : TWorkerThread(std::move(Info), std::move(Profile),
//                         {.Interval = Interval, .StopEventName = "...", .StopFlag = true}) {}
//    protected:
//     void Cycle() override;   // one wake's work; locks taken with guards
//   };
//   FoldersSendThread = TThread::Create<Threadfolders_send>(2000, ServerInfo.Get(), ProfileName.Get());
//
// A long-lived worker (Interval > 0) runs Cycle() once per wake while
// SyncReady is set, until its stop event is signalled; a one-pass worker
// (Interval 0: the directory load, the block senders) runs Cycle() once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/common/streams.h"
#include "platform/common/temp_file.h"
#include "platform/mapi/mapi.h"
#include "sync/TEvent.h"
#include "sync/TThread.h"

// What tells the workers' frames apart.
struct TWorkerSetup {
  // Wake interval in ms; 0 makes a one-pass worker without a loop.
  int32_t Interval = 0;
  // The first wait time (0: Interval); the cycle may change WaitTime later.
  int32_t FirstInterval = 0;
  // Name of the stop event (long-lived workers); workers that give the same
  // name share one event, and signalling it stops all of them.
  std::string StopEventName{};
  // The worker also has a stop flag, set before its event, that its cycle
  // tests between repetitions (StopRequested).
  bool StopFlag = false;
  // Line sent when MAPI cannot be initialised (nullptr: none).
  const char* InitFailedLine = nullptr;
  // Line sent when the logon fails (nullptr: none).
  const char* LogonFailedLine = nullptr;
  // Send "Init MAPI Session", "MapiLOGONEx" and "Getting msgstore" before
  // the constructor's steps.
  bool LogConstructorSteps = false;
};

// Request preparation on any request record: reads "username", "password"
// and "cvip" afresh from the settings; when all three are set, writes them
// into info as UserName, Password and Server and returns true. False, and
// info left as it was, when one of them is empty or requests are refused.
// The proxy values stay the record's.
bool PrepareRequestRecord(TURLInfo& info);

// Request preparation on info, then one request with info's Method and Path,
// length bytes of body (nullptr: none) and the attachment header lines
// (TWininet::SendStream); the answer into response. The HTTP status, a
// negative TWininet result, or TWorkerThread::NoRequest when the credentials
// are missing; recorded like SendRequest's. The HTTP client's exceptions pass through.
int SendAttachmentRecord(TURLInfo& info, TStream* body, TStream& response, int64_t length,
                         const std::string& file_name, const std::string& target_id, const std::string& module,
                         const std::string& object_id);

// An item fetch answer: its body and the verdict of the parts check
// (TxmlParserMS::CheckParts), made on the pieces while they arrived, so that
// nobody reads the body a second time to check it.
struct TFetchAnswer {
  std::unique_ptr<TTempFileStream> body;  // nullptr after a failure
  TPartsVerdict check;
};

// An item fetch on info (prepared): PROPFIND of body to path with the answer
// written into a new temporary stream (answer.body), of at most
// TWininet::FetchAnswerLimit() bytes, held in memory up to
// TWininet::FetchAnswerHeldInMemory() bytes and in its file beyond, and
// checked as it comes (answer.check). The result as SendRequest's, not
// recorded; TWininet::NotSent when no temporary stream can be made,
// TWininet::AnswerIncomplete when a larger answer finds no file. After a
// failure answer holds nothing.
int SendFetchRecord(TURLInfo& info, std::string_view path, const std::string& body, TFetchAnswer& answer);

class TWorkerThread : public TThread {
 public:
  // Result of SendRequest when no request was made (credentials missing).
  static constexpr int NoRequest = 0;

  // Asks a long-lived worker to stop: sets its stop flag (where it has one),
  // then its stop event. Returns at once; safe from any thread, also after
  // the body has ended. One-pass workers have nothing to signal.
  void SignalStop();

  // Every later request is refused (the process is ending).
  static void RefuseRequests(bool refuse);

  // Cycles of all workers of the process: those running now and those begun
  // so far; and the cycles this worker has ended (by return or by error).
  static size_t CyclesRunning();
  static uint64_t CyclesBegun();
  uint64_t CyclesEnded() const { return cycles_ended_.load(); }

 protected:
  // Initialises MAPI, logs on to profile with a session of its own and opens
  // that session's default store; a failure is logged and leaves Store empty.
  TWorkerThread(TURLInfo Info, std::string Profile, TWorkerSetup setup);
  // Releases the stop event, the store and the session (logged off), then
  // uninitialises MAPI. A derived worker's own folders go first, with its
  // members.
  ~TWorkerThread() override;

  // One wake's work (long-lived) or the one pass (Interval 0). Locks are
  // taken with guards, so a throw releases them; whatever is thrown ends this
  // cycle only, and the loop goes on.
  virtual void Cycle() = 0;
  // Run on the worker's thread before the first wait and after the loop.
  virtual void BeginLoop() {}
  virtual void EndLoop() {}

  // One cycle as the loop runs it: Cycle(), whatever it throws logged and
  // swallowed, then the check that no lock is left held. False when the
  // cycle ended by an exception. (Tests run single cycles through it.)
  bool RunCycle();

  // Set once SignalStop was called on a worker with a stop flag.
  bool StopRequested() const { return stop_flag_.load(); }

  // Request preparation (PrepareRequestRecord) on the worker's Info.
  bool PrepareRequest() { return PrepareRequestRecord(Info); }
  // PrepareRequest, then one request with Info's Method and Path (set them
  // first): the HTTP status, a negative TWininet result, or NoRequest. The
  // result is recorded for the user (RecordRequestResult). The HTTP client's
  // exceptions pass through.
  int SendRequest(TStream& body, TMemoryStream& response);
  // The item fetch as SendFetchRecord on Info after PrepareRequest, recorded
  // like SendRequest's.
  int SendFetchRequest(std::string_view path, const std::string& body, TFetchAnswer& answer);
  // SendFetchRequest for a caller that has just prepared the request itself.
  int SendPreparedFetchRequest(std::string_view path, const std::string& body, TFetchAnswer& answer);
  // The request procedure of a change request: PROPPATCH of body to path
  // (below the server address) through SendRequest; the answer body into
  // answer. The result as SendRequest's; only 207 is a success.
  int SendChangeRequest(std::string_view path, std::string_view body, std::string& answer);

  // The worker's own copy of the request record.
  TURLInfo Info;
  int32_t Interval = 0;
  // How long the next wait lasts, in ms: FirstInterval (else Interval) at
  // first; a cycle may set it (the folder-tree synchronisation moves from
  // 1000 ms to its interval once a cycle has got through).
  int32_t WaitTime = 0;
  // The worker's own logon and its default store (empty after a failure).
  ComPtr<IMAPISession> Session;
  ComPtr<IMsgStore> Store;

 private:
  void Execute() final;

  TWorkerSetup setup_;
  bool mapi_initialized_ = false;
  std::shared_ptr<TEvent> stop_event_;
  std::atomic<bool> stop_flag_{false};
  std::atomic<uint64_t> cycles_ended_{0};
};
