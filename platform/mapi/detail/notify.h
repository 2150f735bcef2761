// Delivery of store notifications: one thread per store, started with the
// first Advise, delivering in the order the changes were made and never on
// the writer's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/mapix.h"

namespace cvplatform::mapi::detail {

struct Event {
  ULONG type = 0;      // fnev*
  ULONG obj_type = 0;  // MAPI_FOLDER, MAPI_MESSAGE
  std::string eid, parent, old_eid, old_parent;
};

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  static std::shared_ptr<Notifier> Create();
  ~Notifier();

  // filter: an entry id whose events (as object or as parent) are wanted;
  // empty for the whole store.
  ULONG Advise(std::string filter, ULONG mask, ComPtr<IMAPIAdviseSink> sink);
  // Once it returns, the sink is not called again (unless called from the
  // sink itself, where the current call is still running).
  HRESULT Unadvise(ULONG connection);
  bool HasSinks();
  void Post(Event e);
  // Waits until everything posted before the call has been delivered.
  void WaitIdle();
  void Shutdown();

 private:
  Notifier() = default;
  void Run();

  struct Reg {
    ULONG mask;
    std::string filter;
    ComPtr<IMAPIAdviseSink> sink;
    uint64_t since;  // events numbered after this are for it
  };
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<std::pair<uint64_t, Event>> queue_;
  uint64_t posted_ = 0, delivered_ = 0;
  std::map<ULONG, Reg> regs_;
  ULONG next_connection_ = 1;
  ULONG calling_ = 0;  // connection whose sink is being called
  bool stop_ = false;
  std::thread thread_;
};

// Every live notifier of the process (for the test barrier).
void RegisterNotifier(const std::shared_ptr<Notifier>& n);
void WaitAllNotifiers();
ULONG NotificationBatchLimit();
void SetNotificationBatchLimitImpl(ULONG max);

}  // namespace cvplatform::mapi::detail
