// A worker on the common frame whose cycle a test supplies, and what tests of
// workers need around it.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "sync/TWorkerThread.h"

namespace cvtest {

class TestWorker : public TWorkerThread {
 public:
  using CycleFn = std::function<void(TestWorker&)>;
  TestWorker(TWorkerSetup setup, CycleFn cycle, std::string profile, TURLInfo info = {})
      : TWorkerThread(std::move(info), std::move(profile), std::move(setup)), cycle_(std::move(cycle)) {}

  using TWorkerThread::Info;
  using TWorkerThread::Interval;
  using TWorkerThread::WaitTime;
  using TWorkerThread::PrepareRequest;
  using TWorkerThread::SendRequest;
  using TWorkerThread::SendChangeRequest;
  using TWorkerThread::Session;
  using TWorkerThread::StopRequested;
  using TWorkerThread::Store;

  // Cycles begun so far.
  std::atomic<int> cycles{0};

 protected:
  void Cycle() override {
    ++cycles;
    if (cycle_) cycle_(*this);
  }

 private:
  CycleFn cycle_;
};

// Empties the process-wide queues, echo lists and alert list (the alert
// list is freed).
void ResetProcessState();

// True when no other thread holds the lock right now.
bool LockIsFree(TCriticalSection& lock);

// Polls until done() holds or timeout passes; the last value of done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace cvtest
