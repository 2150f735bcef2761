#include "core/Unit_TimeZone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_error.h"
#include "platform/tz/tz.h"
#include "support/debug_lines.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

using cvtest::ScopedEnv;

namespace {

constexpr int64_t kMinutes1601To1970 = 11'644'473'600'000 / 60'000;
constexpr uint64_t kTicks1601To1970 = 11'644'473'600ULL * 10'000'000;

TDateTime DT(int y, unsigned m, unsigned d, int h = 0, int mi = 0, double s = 0) {
  namespace chr = std::chrono;
  const auto days = chr::sys_days(chr::year{y} / m / d).time_since_epoch().count();
  return double(days) + kUnixEpochDateTime + (h * 3600 + mi * 60 + s) / 86400.0;
}

// Date-times compared to the millisecond.
void ExpectSameTime(TDateTime actual, TDateTime expected, const char* what = "") {
  EXPECT_NEAR(actual, expected, 0.5 / 86'400'000) << what;
}

const std::string kBerlin = "W. Europe Standard Time";
const std::string kSydney = "AUS Eastern Standard Time";

TEST(TimeConversion, MinutesSince1601) {
  EXPECT_EQ(count1601_to_unix_ms(kMinutes1601To1970), 0);
  EXPECT_EQ(count1601_to_unix_ms(kMinutes1601To1970 + 1), 60'000);
  // Whole minutes give m * 60000 - 11644473600000 exactly, from 1601 to far
  // past 9999 and before 1601.
  for (int64_t m : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{0x5AE980DF}, int64_t{218'000'000},
                    int64_t{4'294'967'295}, int64_t{-5'000'000'000}, int64_t{100'000'000'000}})
    EXPECT_EQ(count1601_to_unix_ms(m), m * 60'000 - 11'644'473'600'000) << m;
  EXPECT_THROW(count1601_to_unix_ms(std::numeric_limits<int64_t>::max()), std::out_of_range);
  EXPECT_THROW(count1601_to_unix_ms(int64_t{1} << 50), std::out_of_range);
}

TEST(TimeConversion, UnixSecondsAndDateTime) {
  EXPECT_EQ(UnixSecondsToDateTime(0), 25569.0);
  EXPECT_EQ(UnixSecondsToDateTime(43200), 25569.5);
  EXPECT_EQ(UnixSecondsToDateTime(-86400), 25568.0);
  EXPECT_EQ(DateTimeToUnixSeconds(25569.5), 43200);
  struct Case {
    double seconds;
    int64_t rounded;
  } cases[] = {
      {1000.5, 1000}, {1001.5, 1002}, {0.5, 0},   {-0.5, 0},   {-1.5, -2},  {2.4999, 2},
      {2.5001, 3},    {-2.5001, -3},  {1e9 + 0.5, 1'000'000'000}, {1e9 + 1.5, 1'000'000'002},
      // Near 9999-12-31 a date-time is coarser, yet an exact half still ties.
      {253'402'300'000.5, 253'402'300'000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DateTimeToUnixSeconds(kUnixEpochDateTime + c.seconds / 86400.0), c.rounded) << c.seconds;
  EXPECT_THROW(DateTimeToUnixSeconds(std::nan("")), std::out_of_range);
  EXPECT_THROW(DateTimeToUnixSeconds(std::numeric_limits<double>::infinity()), std::out_of_range);
  EXPECT_THROW(DateTimeToUnixSeconds(1e15), std::out_of_range);
}

TEST(TimeConversion, ServerTimeTextsAreReadStrictly) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"1000999", 1000999},
      {"-1000999", -1000999},
      {"+42", 42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseServerTime(c.text), c.value) << '"' << c.text << '"';
  EXPECT_FALSE(ParseServerTime(std::string_view("5\0", 2)));
}

TEST(TimeConversion, ReceiveDropsMillisecondsAndSendSendsWholeSeconds) {
  // 1000 s and 999 ms: the 999 ms are dropped, and back it is 1000 s * 1000.
  const auto ft = ServerTimeToFileTime("1000999");
  ASSERT_TRUE(ft);
  EXPECT_EQ(*ft, kTicks1601To1970 + 1000 * 10'000'000ULL);
  EXPECT_EQ(FileTimeToServerTime(*ft), "1000000");
  // Before 1970 the division truncates toward zero: -1.5 s becomes -1 s.
  const auto before = ServerTimeToFileTime("-1500");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, kTicks1601To1970 - 10'000'000ULL);
  EXPECT_EQ(FileTimeToServerTime(*before), "-1000");
  // A FILETIME between seconds is rounded to the nearest one, ties to even;
  // what is below a millisecond is dropped first.
  EXPECT_EQ(FileTimeToServerTime(kTicks1601To1970 + 10'005'000'000ULL), "1000000");
  EXPECT_EQ(FileTimeToServerTime(kTicks1601To1970 + 10'015'000'000ULL), "1002000");
  EXPECT_EQ(FileTimeToServerTime(kTicks1601To1970 + 10'014'999'999ULL), "1001000");
  EXPECT_EQ(FileTimeToServerTime(kTicks1601To1970 + 10'006'000'000ULL), "1001000");
}

TEST(TimeConversion, OutOfRangeValuesAreConversionErrors) {
  // The FILETIME range as the platform's SYSTEMTIME holds it: 1601 to 9999.
  EXPECT_EQ(ServerTimeToFileTime("-11644473600000"), 0u);
  EXPECT_FALSE(ServerTimeToFileTime("-11644473601000"));
  EXPECT_TRUE(ServerTimeToFileTime("253402300799000"));   // 9999-12-31 23:59:59
  EXPECT_FALSE(ServerTimeToFileTime("253402300800000"));  // 10000-01-01
  EXPECT_FALSE(ServerTimeToFileTime("9223372036854775807"));
  EXPECT_FALSE(ServerTimeToFileTime("-9223372036854775808"));
  EXPECT_FALSE(ServerTimeToFileTime("12 34"));
  // A zone shift that leaves the range is an error too.
  EXPECT_FALSE(ServerTimeToFileTime("-11644473600000", TZoneConversion::LocalToUtc, kBerlin));

  EXPECT_FALSE(FileTimeToServerTime(uint64_t{1} << 63));
  EXPECT_FALSE(FileTimeToServerTime(std::numeric_limits<uint64_t>::max()));
  const uint64_t end_of_9999 = *DateTimeToFileTime(DT(9999, 12, 31, 23, 59, 59.999));
  EXPECT_EQ(FileTimeToServerTime(end_of_9999), "253402300800000");
  EXPECT_FALSE(FileTimeToServerTime(end_of_9999 + 10'000));
  EXPECT_FALSE(DateTimeToFileTime(std::nan("")));
  EXPECT_FALSE(DateTimeToFileTime(DT(1600, 12, 31, 23, 59, 59)));
  EXPECT_FALSE(FileTimeToDateTime(uint64_t{1} << 63));
}

TEST(TimeConversion, ZoneConversionsOnTheWay) {
  // 2026-07-01 12:00 local in Berlin is 10:00 UTC.
  const int64_t noon_local_ms = (DateTimeToUnixSeconds(DT(2026, 7, 1, 12))) * 1000;
  const auto ft = ServerTimeToFileTime(std::to_string(noon_local_ms), TZoneConversion::LocalToUtc, kBerlin);
  ASSERT_TRUE(ft);
  EXPECT_EQ(*ft, *DateTimeToFileTime(DT(2026, 7, 1, 10)));
  EXPECT_EQ(FileTimeToServerTime(*ft, TZoneConversion::UtcToLocal, kBerlin), std::to_string(noon_local_ms));
  EXPECT_EQ(FileTimeToServerTime(*ft), std::to_string(noon_local_ms - 7'200'000));
}

TEST(TimeZoneConversion, ByTheNamedZone) {
  struct Case {
    const char* what;
    std::string zone;
    TDateTime local, utc;
  } cases[] = {
      {"north, winter", kBerlin, DT(2026, 1, 15, 12), DT(2026, 1, 15, 11)},
      {"north, summer", kBerlin, DT(2026, 7, 15, 12), DT(2026, 7, 15, 10)},
      {"west of UTC", "Eastern Standard Time", DT(2026, 7, 4, 9), DT(2026, 7, 4, 13)},
      {"south, summer", kSydney, DT(2026, 1, 15, 11), DT(2026, 1, 15, 0)},
      {"south, winter", kSydney, DT(2026, 7, 15, 10), DT(2026, 7, 15, 0)},
      {"south, across new year", kSydney, DT(2027, 1, 1, 0, 30), DT(2026, 12, 31, 13, 30)},
      {"no daylight saving", "Tokyo Standard Time", DT(2026, 7, 1, 9), DT(2026, 7, 1, 0)},
      {"half-hour offset", "India Standard Time", DT(2026, 7, 1, 5, 30), DT(2026, 7, 1, 0)},
      {"before 1899", kBerlin, DT(1850, 7, 1, 12), DT(1850, 7, 1, 10)},
      {"repeated hour reads as standard", kBerlin, DT(2026, 10, 25, 2, 30), DT(2026, 10, 25, 1, 30)},
  };
  for (const Case& c : cases) {
    ExpectSameTime(local_to_utc_in_zone(c.zone, c.local), c.utc, c.what);
    if (std::string(c.what).starts_with("repeated")) continue;
    ExpectSameTime(utc_to_local_in_zone(c.zone, c.utc), c.local, c.what);
  }
  // The skipped hour is read with winter's offset: 02:30 is 01:30 UTC.
  ExpectSameTime(local_to_utc_in_zone(kBerlin, DT(2026, 3, 29, 2, 30)), DT(2026, 3, 29, 1, 30));
}

TEST(TimeZoneConversion, OnlyTheExactZoneNameIsFoundAndAnUnknownOneIsLoggedOnce) {
  const TDateTime t = DT(2026, 7, 1, 12, 0, 0.25);
  EXPECT_NE(local_to_utc_in_zone(kBerlin, t), t);  // the zone list is built before the lines are collected
  cvtest::DebugLines log;
  for (const std::string& name : {std::string("w. europe standard time"), std::string("W. EUROPE STANDARD TIME"),
                                   std::string("Nowhere/Mistyped"), std::string("Nowhere/Mistyped")}) {
    EXPECT_EQ(local_to_utc_in_zone(name, t), t) << name;
    EXPECT_EQ(utc_to_local_in_zone(name, t), t) << name;
  }
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "Unknown time zone \"w. europe standard time\": times are not converted.",
                            "Unknown time zone \"W. EUROPE STANDARD TIME\": times are not converted.",
                            "Unknown time zone \"Nowhere/Mistyped\": times are not converted.",
                        }));
  // What is not a date stays as it is.
  EXPECT_TRUE(std::isnan(local_to_utc_in_zone(kBerlin, std::nan(""))));
  EXPECT_EQ(utc_to_local_in_zone(kBerlin, 1e300), 1e300);
}

TEST(CurrentZone, NamedAfterTheHostZone) {
  cvtest::TempHome home;
  struct Case {
    const char* tz;
    const char* name;
  } cases[] = {
      {"Europe/Berlin", "W. Europe Standard Time"},
      {"Europe/Amsterdam", "W. Europe Standard Time"},
      {"America/New_York", "Eastern Standard Time"},
      {"Australia/Sydney", "AUS Eastern Standard Time"},
      {"America/Santiago", "Pacific SA Standard Time"},
      {"Asia/Tokyo", "Tokyo Standard Time"},
      {"Etc/UTC", "UTC"},
      {"Nowhere/Atlantis", ""},
      {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(get_current_zone_name(), c.name) << c.tz;
  }
}

TEST(CurrentZone, FallsBackToTheMachinesStandardName) {
  cvtest::TempHome home;
  ScopedEnv env("TZ", "Nowhere/Atlantis");
  auto key = cvplatform::registry::Key::OpenFile(home.machine_hive(), cvplatform::tz::kTimeZoneKey, true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteString("StandardName", "tokyo STANDARD time"));
  EXPECT_EQ(get_current_zone_name(), "Tokyo Standard Time");
  ASSERT_TRUE(key->WriteString("StandardName", "Atlantis Standard Time"));
  EXPECT_EQ(get_current_zone_name(), "");
}

TEST(CurrentZone, BiasIsTheStandardBiasWhateverTheSeason) {
  cvtest::TempHome home;
  // Sydney is on daylight saving time from October to April and New York
  // from March to November; the bias is the standard one all year.
  for (auto [tz, bias] : {std::pair{"Australia/Sydney", -600}, std::pair{"America/New_York", 300},
                          std::pair{"Europe/Berlin", -60}, std::pair{"Asia/Kolkata", -330}}) {
    ScopedEnv env("TZ", tz);
    EXPECT_EQ(get_tz_bias(), bias) << tz;
  }
  ScopedEnv unknown("TZ", "Nowhere/Atlantis");
  EXPECT_THROW(get_tz_bias(), cvplatform::registry::RegistryError);
  auto key = cvplatform::registry::Key::OpenFile(home.machine_hive(), cvplatform::tz::kTimeZoneKey, true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteString("Bias", "-570"));
  EXPECT_EQ(get_tz_bias(), -570);
  for (const char* bad : {"", "sixty", "-60 ", "99999999999"}) {
    ASSERT_TRUE(key->WriteString("Bias", bad));
    EXPECT_THROW(get_tz_bias(), cvplatform::registry::RegistryError) << bad;
  }
}

TEST(TimeZoneConcurrency, WorkersConvertAtTheSameTime) {
  // The first conversions of the process race to load the zone list.
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &wrong] {
      for (int day = 0; day < 365; ++day) {
        const TDateTime utc = DT(2026, 1, 1, i) + day;
        if (std::fabs(local_to_utc_in_zone(kSydney, utc_to_local_in_zone(kSydney, utc)) - utc) > 1e-9) ++wrong[i];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
