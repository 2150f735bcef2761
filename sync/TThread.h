// The thread under every worker of the add-in. A thread object is built
// completely on the creating thread and only then started (Create), is owned
// by the references Create hands out, and is joined before it is freed: the
// last reference waits for the body to end, then frees the object. Waiting
// with a time limit (WaitFor, WaitForAll) never frees anything, so a waiter
// never sees its worker freed under it and any thread may ask a worker that
// has ended whether it has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

class TThread {
 public:
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Constructs a T with args on the calling thread, then starts its thread.
  // Dropping the last reference joins the thread and frees the object.
  template <class T, class... Args>
  static std::shared_ptr<T> Create(Args&&... args) {
    std::shared_ptr<T> thread(new T(std::forward<Args>(args)...), [](T* t) {
      static_cast<TThread*>(t)->Join();
      delete t;
    });
    // Through the base: a worker may have members of these names (a block
    // sender's Start).
    static_cast<TThread&>(*thread).Start();
    return thread;
  }

  // True once Execute has returned.
  bool Finished() const;
  // Waits at most timeout for Execute to return; true when it has.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // One wait for all of them together, at most timeout in all; true when
  // every one has ended. Null entries count as ended.
  static bool WaitForAll(std::span<TThread* const> threads, std::chrono::milliseconds timeout);
  // Waits without a limit for the body to end and for the thread to exit.
  // Must not be called on the thread itself.
  void Join();

 protected:
  TThread() = default;
  // Only through the deleter Create installs, after Join.
  virtual ~TThread();

  // The thread's body. Whatever it throws is caught at the thread boundary.
  virtual void Execute() = 0;

 private:
  void Start();
  void Run();
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};
