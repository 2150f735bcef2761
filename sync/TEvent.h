// A manual-reset event, optionally named. Everybody who opens the same name
// while one holder still holds it gets the same event, so setting it wakes
// the waiters of all holders; the event goes when its last holder lets go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

class TEvent {
 public:
  // The event called name, created not signalled when nobody holds it; an
  // empty name makes an event of the caller's alone.
  static std::shared_ptr<TEvent> Open(const std::string& name);

  TEvent() = default;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  // Signals the event; it stays signalled.
  void Set();
  bool IsSet() const;
  // Waits at most timeout; true when the event is signalled.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};
