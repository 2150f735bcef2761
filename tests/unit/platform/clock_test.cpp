// The one wall clock: pinned, moved and restored.
#include "platform/common/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

TEST(WallClock, APinnedClockStandsStillUntilMovedAndAScopeRestoresTheRealOne) {
  ASSERT_FALSE(cvplatform::WallClockPinned());
  {
    cvplatform::WallClockScope pin(cvplatform::FromUnixMs(1767603600123));
    EXPECT_EQ(cvplatform::WallClockUnixMs(), 1767603600123);
    // 1767603600123 ms divided by 1000 leaves 1767603600; the 123 ms are dropped.
    EXPECT_EQ(cvplatform::WallClockUnixSeconds(), 1767603600);
    EXPECT_EQ(cvplatform::WallClockUnixMs(), 1767603600123);  // it does not run
    // A negative step moves the pinned clock back: 1767603600123 - 123 = 1767603600000.
    cvplatform::AdvanceWallClock(milliseconds(-123));
    EXPECT_EQ(cvplatform::WallClockUnixMs(), 1767603600000);
    {
      cvplatform::WallClockScope inner(cvplatform::FromUnixMs(0));
      EXPECT_EQ(cvplatform::WallClockUnixMs(), 0);
    }
    // The inner scope puts back the outer pin as it stood after the move, not the 1767603600123 it
    // was created with.
    EXPECT_EQ(cvplatform::WallClockUnixMs(), 1767603600000);
  }
  EXPECT_FALSE(cvplatform::WallClockPinned());
  auto real = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The two clocks are read one after the other, so the check allows a gap of up to a minute.
  EXPECT_LT(std::abs(cvplatform::WallClockUnixMs() - real), 60'000);
}

}  // namespace
