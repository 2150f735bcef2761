// The wall clock every part of the system reads: one injectable "now".
//
// Production code asks WallClockNow() (or WallClockUnixMs()) wherever it
// needs the current date and time; it never calls system_clock::now() or
// time() itself. Tests pin the clock with SetWallClock and move it with
// AdvanceWallClock; UseRealWallClock returns to the system clock. Waits and
// time-outs use the steady clock and are not affected.
//
//   cvplatform::SetWallClock(cvplatform::FromUnixMs(1767603600000));  // pinned
//   cvplatform::AdvanceWallClock(std::chrono::seconds(5));
//   cvplatform::WallClockScope pin(cvplatform::FromUnixMs(...));      // restored at scope end
#pragma once

#include <chrono>
#include <cstdint>

namespace cvplatform {

using WallTime = std::chrono::system_clock::time_point;

// The current date and time: the pinned instant when a test pinned one,
// else the system clock. Safe from any thread.
WallTime WallClockNow();
// The same as milliseconds since 1970-01-01 00:00 UTC.
int64_t WallClockUnixMs();
// The same as seconds since 1970 (time_t).
int64_t WallClockUnixSeconds();

WallTime FromUnixMs(int64_t ms);

// Pins the clock at t; every later read gives t until it is moved.
void SetWallClock(WallTime t);
// Moves a pinned clock by d (the real clock when none is pinned: pins it at
// the real time plus d).
void AdvanceWallClock(std::chrono::milliseconds d);
// Reads the system clock again.
void UseRealWallClock();
bool WallClockPinned();

// Pins the clock for one scope and restores the earlier state at its end.
class WallClockScope {
 public:
  explicit WallClockScope(WallTime t);
  ~WallClockScope();
  WallClockScope(const WallClockScope&) = delete;
  WallClockScope& operator=(const WallClockScope&) = delete;

 private:
  bool was_pinned_;
  WallTime was_;
};

}  // namespace cvplatform
