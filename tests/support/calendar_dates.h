// Calendar dates for tests of dated formats: milliseconds since 1970 and
// minutes since 1601 of a UTC (or local wall-clock) date and time.
#pragma once

#include <chrono>
#include <cstdint>

namespace cvtest {

inline int64_t UtcMs(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  namespace chr = std::chrono;
  const int64_t days = chr::sys_days(chr::year{y} / m / d).time_since_epoch().count();
  return ((days * 24 + h) * 60 + min) * 60'000;
}

inline uint32_t Minutes1601(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return static_cast<uint32_t>((UtcMs(y, m, d, h, min) + 11'644'473'600'000LL) / 60'000);
}

}  // namespace cvtest
