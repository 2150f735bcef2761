#include "sync/TThread.h"

#include "core/TLiveThreads.h"

TThread::~TThread() {
  // Create's deleter joined already; a thread object is never freed while
  // its thread may still run its code.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void TThread::Start() {
  thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
  // Counted while it runs, so that the library is not reported unloadable.
  TLiveThreads::Scope live;
  try {
    Execute();
  } catch (...) {
    // Nothing crosses the thread boundary.
  }
  std::lock_guard lock(mu_);
  done_ = true;
  done_cv_.notify_all();
}

bool TThread::Finished() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool TThread::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return done_cv_.wait_until(lock, deadline, [this] { return done_; });
}

bool TThread::WaitFor(std::chrono::milliseconds timeout) const {
  return WaitUntil(std::chrono::steady_clock::now() + timeout);
}

bool TThread::WaitForAll(std::span<TThread* const> threads, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool all = true;
  for (TThread* t : threads) {
    if (t && !t->WaitUntil(deadline)) all = false;
  }
  return all;
}

void TThread::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}
