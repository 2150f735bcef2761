/*
 * Clears the process-wide state one test could leave for the next, and lets tests ask whether a
 * lock is free or wait for a condition with a time limit.
 */
#include "support/test_worker.h"

#include <future>
#include <thread>

#include "core/alert_lines.h"

namespace cvtest {

void ResetProcessState() {
  MessageChangeQueue.TakeAll();
  FolderChangeQueue.TakeAll();
  AttachmentSendQueue.TakeAll();
  SelectedFolderQueue.TakeAll();
  bypass_messages.Clear();
  bypass_folders.Clear();
  AlertList.Free();
  ResetRequestFailures();
}

bool LockIsFree(TCriticalSection& lock) {
  // Asked from a thread of its own, so that the caller's own holds count too.
  return std::async(std::launch::async,
                    [&lock] {
                      if (!lock.try_lock()) return false;
                      lock.unlock();
                      return true;
                    })
      .get();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition is asked once more at the deadline, so a change made during the last 5 ms
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace cvtest
