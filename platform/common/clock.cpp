/*
 * Keeps the whole state of the clock in one atomic microsecond count, where a sentinel value means
 * that the system clock is read. The millisecond and second forms go through WallClockNow, so they
 * follow a pin too. Pinning and releasing are plain stores, while advancing is a
 * compare-and-exchange loop.
 */
#include "platform/common/clock.h"

#include <atomic>
#include <limits>

namespace cvplatform {
namespace {

using namespace std::chrono;

constexpr int64_t kUnpinned = std::numeric_limits<int64_t>::min();
// The pinned instant in microseconds since 1970, or kUnpinned.
std::atomic<int64_t> pinned_us{kUnpinned};

int64_t ToUs(WallTime t) { return duration_cast<microseconds>(t.time_since_epoch()).count(); }

}  // namespace

WallTime WallClockNow() {
  int64_t us = pinned_us.load();
  if (us == kUnpinned) return system_clock::now();
  return WallTime(duration_cast<system_clock::duration>(microseconds(us)));
}

int64_t WallClockUnixMs() { return duration_cast<milliseconds>(WallClockNow().time_since_epoch()).count(); }

int64_t WallClockUnixSeconds() { return duration_cast<seconds>(WallClockNow().time_since_epoch()).count(); }

WallTime FromUnixMs(int64_t ms) { return WallTime(duration_cast<system_clock::duration>(milliseconds(ms))); }

void SetWallClock(WallTime t) { pinned_us.store(ToUs(t)); }

// A failed exchange reloads cur, so the step is added to the newest value and no concurrent
// advance is lost: two steps of 5 s from 100 s end at 110 s.
void AdvanceWallClock(milliseconds d) {
  int64_t step = duration_cast<microseconds>(d).count();
  int64_t cur = pinned_us.load();
  for (;;) {
    int64_t base = cur == kUnpinned ? ToUs(system_clock::now()) : cur;
    if (pinned_us.compare_exchange_weak(cur, base + step)) return;
  }
}

void UseRealWallClock() { pinned_us.store(kUnpinned); }

bool WallClockPinned() { return pinned_us.load() != kUnpinned; }

WallClockScope::WallClockScope(WallTime t) : was_pinned_(WallClockPinned()), was_(WallClockNow()) {
  SetWallClock(t);
}

// Advances made inside the scope are dropped here; nested scopes must end in reverse order to
// restore the right state.
WallClockScope::~WallClockScope() {
  if (was_pinned_) {
    SetWallClock(was_);
  } else {
    UseRealWallClock();
  }
}

}  // namespace cvplatform
