// Counts the threads of the add-in that are running, so that the library is
// never reported unloadable while one of them still runs its code.
#pragma once

#include <atomic>

class TLiveThreads {
 public:
  // Held by a thread for the whole of its run.
  class Scope {
   public:
    Scope() { count_.fetch_add(1); }
    ~Scope() { count_.fetch_sub(1); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
  static int Count() { return count_.load(); }

 private:
  static inline std::atomic<int> count_{0};
};
