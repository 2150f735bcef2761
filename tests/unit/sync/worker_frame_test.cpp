// The worker frame: construction with its own logon, the wait loop gated by
// SyncReady, stop signals and flags, shared stop events, failures inside a
// cycle, and ownership of the thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/Unit_GLOBALVARIABLE.h"
#include "support/debug_lines.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/ThreadsendingAttachments.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_messages.h"

using namespace std::chrono_literals;
using cvtest::LockIsFree;
using cvtest::TestWorker;
using cvtest::WaitUntil;

namespace {

// A gate a cycle waits at until the test opens it.
class Gate {
 public:
  // Waiting releases the mutex, so WaitArrived and Open can get in while a cycle stands here. The
  // gate never closes again: once open, later arrivals pass straight through.
  void Arrive() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool WaitArrived(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The flag is checked as well as the signal, so a cycle that arrived before this call is still
    // noticed.
    return cv_.wait_for(lock, timeout, [this] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

class WorkerFrameConcurrency : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    SyncReady = false;
    // The violation count is shared by the whole process. It is reset here and checked in
    // TearDown, so each test also verifies the order in which its workers took their locks.
    TLockOrder::ResetViolations();
  }
  void TearDown() override {
    SyncReady = false;
    EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
    StoreFixture::TearDown();
  }
  std::shared_ptr<TestWorker> Start(TWorkerSetup setup, TestWorker::CycleFn cycle,
                                    std::string profile = cvtest::StoreEnv::kProfile) {
    // A null cycle gives a worker that does nothing but count its passes, which is enough for
    // tests of waiting and stopping.
    return TThread::Create<TestWorker>(std::move(setup), std::move(cycle), std::move(profile));
  }
};

TEST_F(WorkerFrameConcurrency, EachWorkerHasItsOwnLogonAndStore) {
  auto worker = Start({.Interval = 10000, .StopEventName = "frame own logon"}, nullptr);
  ASSERT_TRUE(worker->Session);
  ASSERT_TRUE(worker->Store);
  // The sessions must be two different objects, while the equal folder ids below show that both
  // lead to the same store.
  EXPECT_NE(worker->Session.get(), session());
  // The same store: what one session writes, the other sees.
  auto folder = env().Special(PR_IPM_SUBTREE_ENTRYID);
  auto mine = env().Special(PR_IPM_SUBTREE_ENTRYID, worker->Store.get());
  EXPECT_EQ(cvtest::EntryIdOf(folder.get()), cvtest::EntryIdOf(mine.get()));
  worker->SignalStop();
  EXPECT_TRUE(worker->WaitFor(1000ms));
}

TEST_F(WorkerFrameConcurrency, NoCycleBeforeSyncReadyAndAStopEndsTheWaitAtOnce) {
  auto worker = Start({.Interval = 10, .StopEventName = "frame gate"}, nullptr);
  // With an interval of 10 ms this leaves time for many cycles, so a count of 0 shows that
  // SyncReady held them back.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(worker->cycles, 0);
  SyncReady = true;
  EXPECT_TRUE(WaitUntil([&] { return worker->cycles >= 2; }, 2000ms));

  auto slow = Start({.Interval = 60000, .StopEventName = "frame slow"}, nullptr);
  auto before = std::chrono::steady_clock::now();
  // The stop has to wake the worker out of its wait. If it were noticed only when the interval ran
  // out, this would take a minute instead of under a second.
  slow->SignalStop();
  EXPECT_TRUE(slow->WaitFor(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
  EXPECT_EQ(slow->cycles, 0);  // the first interval had not passed
  worker->SignalStop();
  EXPECT_TRUE(worker->WaitFor(1000ms));
}

TEST_F(WorkerFrameConcurrency, TheFirstWaitMayDifferAndTheCycleSetsTheNextOne) {
  SyncReady = true;
  // As the folder-tree synchronisation: a first wait of its own, then the
  // interval once a cycle has got through.
  auto worker = Start({.Interval = 10, .FirstInterval = 500, .StopEventName = "frame first wait"},
                      [](TestWorker& w) { w.WaitTime = w.Interval; });
  std::this_thread::sleep_for(250ms);
  // Half of the first wait has passed. Had the worker begun with its 10 ms interval, it would have
  // run cycles by now.
  EXPECT_EQ(worker->cycles, 0);
  EXPECT_TRUE(WaitUntil([&] { return worker->cycles >= 5; }, 3000ms));
  worker->SignalStop();
  EXPECT_TRUE(worker->WaitFor(1000ms));
}

TEST_F(WorkerFrameConcurrency, AStopDuringACycleLetsItFinishThenEndsTheLoopWithEveryLockFree) {
  SyncReady = true;
  Gate gate;
  auto worker = Start({.Interval = 10, .StopEventName = "frame mid-cycle"}, [&](TestWorker&) {
    TLockGuard item(ItemSyncLock);
    TLockGuard folder(FolderSyncLock);
    gate.Arrive();
  });
  ASSERT_TRUE(gate.WaitArrived(2000ms));
  worker->SignalStop();
  // The cycle stands at the gate holding both locks, and the stop must not cut it off. After the
  // gate opens, the guards release the locks, and the count of 1 shows that no further cycle
  // began.
  EXPECT_FALSE(worker->WaitFor(100ms));  // still inside its cycle
  EXPECT_FALSE(LockIsFree(ItemSyncLock));
  gate.Open();
  EXPECT_TRUE(worker->WaitFor(1000ms));
  EXPECT_EQ(worker->cycles, 1);
  EXPECT_TRUE(LockIsFree(ItemSyncLock));
  EXPECT_TRUE(LockIsFree(FolderSyncLock));
}

TEST_F(WorkerFrameConcurrency, TheStopFlagEndsRepetitionsAndReleasesTheLockOfTheCycle) {
  SyncReady = true;
  std::atomic<int> repetitions{0};
  auto worker = Start({.Interval = 10, .StopEventName = "frame flag", .StopFlag = true}, [&](TestWorker& w) {
    TLockGuard lock(FolderSyncLock);
    // Repeats, holding its lock, until the stop flag is seen at the top.
    while (!w.StopRequested()) {
      ++repetitions;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return repetitions > 3; }, 2000ms));
  EXPECT_FALSE(LockIsFree(FolderSyncLock));
  worker->SignalStop();
  EXPECT_TRUE(worker->WaitFor(1000ms));
  EXPECT_EQ(worker->cycles, 1);
  EXPECT_TRUE(LockIsFree(FolderSyncLock));
}

TEST_F(WorkerFrameConcurrency, TheDispatcherAndTheAttachmentSenderShareTheirStopEvent) {
  // Signalled from either side; the folder-tree synchronisation has its own.
  for (int signalled : {0, 1}) {
    SCOPED_TRACE(signalled);
    std::shared_ptr<TWorkerThread> dispatcher = TThread::Create<Threadmessages>(60000, TURLInfo{}, "cvtest");
    std::shared_ptr<TWorkerThread> attachments = TThread::Create<ThreadsendingAttachments>(60000, TURLInfo{}, "cvtest");
    std::shared_ptr<TWorkerThread> folders = TThread::Create<ThreadFolders>(60000, TURLInfo{}, "cvtest");
    (signalled == 0 ? dispatcher : attachments)->SignalStop();
    // Only one of the two was signalled, so the other can end in time only through the shared
    // event. The folder worker must still be running 100 ms later and needs its own signal.
    EXPECT_TRUE(dispatcher->WaitFor(1000ms));
    EXPECT_TRUE(attachments->WaitFor(1000ms));
    EXPECT_FALSE(folders->WaitFor(100ms));
    folders->SignalStop();
    EXPECT_TRUE(folders->WaitFor(1000ms));
  }
}

TEST_F(WorkerFrameConcurrency, AFailureInsideACycleReleasesItsLocksAndTheLoopGoesOn) {
  SyncReady = true;
  auto worker = Start({.Interval = 10, .StopEventName = "frame failure"}, [](TestWorker& w) {
    TLockGuard item(ItemSyncLock);
    TLockGuard folder(FolderSyncLock);
    TLockGuard alert(AlertLock);
    // The count already includes the running cycle: the first throws an exception object and the
    // second an int. Reaching a third proves that the loop survived both, and the guards free all
    // three locks as the stack unwinds.
    if (w.cycles == 1) throw std::runtime_error("Error: Cannot find element D:href");
    throw 42;  // not even an exception type
  });
  EXPECT_TRUE(WaitUntil([&] { return worker->cycles >= 3; }, 2000ms));
  worker->SignalStop();
  EXPECT_TRUE(worker->WaitFor(1000ms));
  EXPECT_TRUE(LockIsFree(ItemSyncLock));
  EXPECT_TRUE(LockIsFree(FolderSyncLock));
  EXPECT_TRUE(LockIsFree(AlertLock));
}

TEST_F(WorkerFrameConcurrency, SignalStopIsSafeOnAWorkerThatHasEnded) {
  // SyncReady is still false from SetUp, and an empty setup has no interval to wait for, so the
  // worker runs one cycle and ends by itself.
  auto one_pass = Start({}, nullptr);  // runs its pass without waiting for SyncReady
  EXPECT_TRUE(one_pass->WaitFor(1000ms));
  EXPECT_EQ(one_pass->cycles, 1);
  one_pass->SignalStop();

  auto worker = Start({.Interval = 10, .StopEventName = "frame ended", .StopFlag = true}, nullptr);
  worker->SignalStop();
  ASSERT_TRUE(worker->WaitFor(1000ms));
  // Again, from another thread, after the body has ended.
  std::thread([&] { worker->SignalStop(); }).join();
  EXPECT_TRUE(worker->Finished());
}

TEST_F(WorkerFrameConcurrency, AWorkerWhoseLogonFailedWaitsAndStopsLikeAnyOther) {
  cvtest::DebugLines lines;
  SyncReady = true;
  // The profile does not exist, yet Create still returns a worker, only without a session or
  // store. Cycles run all the same, so a cycle body has to cope with both being empty; the failure
  // is logged once and not on every pass.
  auto worker = Start({.Interval = 10, .StopEventName = "frame no logon", .LogonFailedLine = "MAPILogonEx failed!"},
                      nullptr, "no such profile");
  EXPECT_FALSE(worker->Session);
  EXPECT_FALSE(worker->Store);
  EXPECT_TRUE(WaitUntil([&] { return worker->cycles >= 1; }, 2000ms));
  worker->SignalStop();
  EXPECT_TRUE(worker->WaitFor(1000ms));
  EXPECT_EQ(lines.Take(), std::vector<std::string>{"MAPILogonEx failed!"});
}

TEST_F(WorkerFrameConcurrency, WaitForAllSharesOneDeadline) {
  SyncReady = true;
  Gate gate;
  auto blocked = Start({.Interval = 10, .StopEventName = "frame blocked"}, [&](TestWorker&) { gate.Arrive(); });
  auto quick = Start({.Interval = 10, .StopEventName = "frame quick"}, nullptr);
  ASSERT_TRUE(gate.WaitArrived(2000ms));
  blocked->SignalStop();
  quick->SignalStop();
  TThread* both[] = {blocked.get(), quick.get()};
  auto before = std::chrono::steady_clock::now();
  // The blocked worker uses up the whole 300 ms, so the call reports failure although the quick
  // one has ended. The array holds plain pointers; the two shared pointers keep the workers alive
  // meanwhile.
  EXPECT_FALSE(TThread::WaitForAll(both, 300ms));
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 1000ms);
  EXPECT_TRUE(quick->Finished());
  EXPECT_FALSE(blocked->Finished());
  // This has to come before the reset, which joins the thread: with the gate shut, the cycle would
  // never return and the join would hang.
  gate.Open();
  // The last reference joins before it frees.
  blocked.reset();
}

}  // namespace
