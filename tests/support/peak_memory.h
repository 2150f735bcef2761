// The peak resident memory of the test's own process over one piece of work,
// for checks that a path holds a bounded amount of memory whatever the size
// of what passes through it (never for timing).
//
//   cvtest::PeakMemory probe;                  // fixed allocator thresholds
//   if (!probe.ok()) GTEST_SKIP();             // no peak reset on this system
//   int64_t grew = probe.Measure([&] { ... });  // bytes above the start
#pragma once

#include <cstdint>
#include <functional>

namespace cvtest {

class PeakMemory {
 public:
  // Makes large blocks come from and go back to the system at once, so that
  // memory freed before a measurement is not reused unseen within it.
  PeakMemory();
  // False when the process cannot reset its peak (or runs under a
  // sanitizer, whose allocator keeps freed memory).
  bool ok() const { return ok_; }
  // The growth of the resident peak while work runs, in bytes, measured from
  // the resident size just before it.
  int64_t Measure(const std::function<void()>& work);

 private:
  bool ok_ = false;
};

}  // namespace cvtest
