/*
 * Tests conversion between UTC and local time in milliseconds under Windows-style yearly rules,
 * and the lookups that supply those rules. The first tests feed hand-built rules to UtcToLocal and
 * LocalToUtc; later ones let DeriveRule build a rule from the IANA database and compare it with
 * known values and with the date library. On top of that come the list of Windows zones, the
 * mapping between Windows and IANA ids, and the host's zone as read from TZ, system files or the
 * machine hive. Tests that use the current year or fixed facts about a zone depend on how recent
 * the time zone database is.
 */
#include "platform/tz/tz.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "platform/registry/registry.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace tz = cvplatform::tz;
namespace chr = std::chrono;
using cvtest::ScopedEnv;

namespace {

// Milliseconds, held in 64 bits so that products with int hour counts are computed in 64 bits too.
constexpr int64_t kHour = 3'600'000;

// Counts milliseconds from 1970-01-01 00:00 to the given date and time, so Ms(1970, 1, 2, 1) is
// 86,400,000 + 3,600,000 = 90,000,000. The day count is widened to 64 bits before the
// multiplication, which would overflow 32 bits. The result carries no zone: the tests use it for
// UTC instants and for local clock readings alike.
int64_t Ms(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  return int64_t{chr::sys_days(chr::year{y} / m / d).time_since_epoch().count()} * 86'400'000 + h * kHour +
         mi * 60'000LL;
}

// The year of the present UTC date; around New Year it can differ from the year on a local clock.
int CurrentYear() { return int(chr::year_month_day(chr::floor<chr::days>(chr::system_clock::now())).year()); }

// Builds a yearly recurring date as Windows writes it: Day holds the week of the month, with 5 for
// the last one, and DayOfWeek counts from Sunday as 0. Rule(3, 5, 0, 2) is thus the last Sunday in
// March at 02:00, which is 29 March in 2026.
tz::SystemTime Rule(uint16_t month, uint16_t week, uint16_t dow, uint16_t hour, uint16_t minute = 0) {
  tz::SystemTime r;
  r.Month = month;
  r.Day = week;
  r.DayOfWeek = dow;
  r.Hour = hour;
  r.Minute = minute;
  return r;
}

// Biases are minutes to add to local time to reach UTC, so zones east of Greenwich are negative.
// The daylight bias comes on top: -60 and -60 make -120 in summer, which is UTC+2. The zone names
// keep their defaults.
tz::TimeZoneInformation Tzi(int32_t bias, tz::SystemTime daylight, tz::SystemTime standard, int32_t dbias = -60) {
  tz::TimeZoneInformation t;
  t.Bias = bias;
  t.DaylightDate = daylight;
  t.StandardDate = standard;
  t.DaylightBias = dbias;
  return t;
}

// Every hour under the normal build; under the sanitizers every third one,
// which still meets each transition day.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSweepStepHours = 3;
#else
constexpr int kSweepStepHours = 1;
#endif

// Tests both sides of each change to the millisecond, since an error of one comparison there would
// not show at midday.
TEST(TimeZoneRule, ConvertsByTheWindowsArithmetic) {
  // Each change is given in the local time in force just before it. Summer therefore ends at 03:00
  // by the UTC+2 clock, which is 01:00 UTC.
  const auto berlin = Tzi(-60, Rule(3, 5, 0, 2), Rule(10, 5, 0, 3));
  // Daylight time starts in October and ends in April, so its span wraps around the new year and
  // cannot be tested as start <= t < end within one year.
  const auto sydney = Tzi(-600, Rule(10, 1, 0, 2), Rule(4, 1, 0, 3));
  // Daylight time adds only 30 minutes here: -630 - 30 = -660, or UTC+11 in January.
  const auto lord_howe = Tzi(-630, Rule(10, 1, 0, 2), Rule(4, 1, 0, 2), -30);
  // Blank dates mean no daylight saving. The helper's daylight bias of -60 must then go unused, so
  // July stays at 540 minutes, or 9 hours.
  const auto tokyo = Tzi(-540, {}, {});
  // The zone is held by reference, so the rules above must outlive the table.
  struct Case {
    const char* what;
    const tz::TimeZoneInformation& tzi;
    int64_t utc, local;
  } cases[] = {
      {"winter", berlin, Ms(2026, 1, 15, 12), Ms(2026, 1, 15, 13)},
      {"summer", berlin, Ms(2026, 7, 1, 12), Ms(2026, 7, 1, 14)},
      {"last moment of winter", berlin, Ms(2026, 3, 29, 1) - 1, Ms(2026, 3, 29, 2) - 1},
      {"first moment of summer", berlin, Ms(2026, 3, 29, 1), Ms(2026, 3, 29, 3)},
      {"before the repeated hour", berlin, Ms(2026, 10, 25, 0) - 1, Ms(2026, 10, 25, 2) - 1},
      {"first moment of winter", berlin, Ms(2026, 10, 25, 1), Ms(2026, 10, 25, 2)},
      {"last Sunday on the 31st", berlin, Ms(2030, 3, 31, 1), Ms(2030, 3, 31, 3)},
      {"south, january", sydney, Ms(2026, 1, 15, 0), Ms(2026, 1, 15, 11)},
      {"south, july", sydney, Ms(2026, 7, 15, 0), Ms(2026, 7, 15, 10)},
      {"south, across new year", sydney, Ms(2026, 12, 31, 13, 30), Ms(2027, 1, 1, 0, 30)},
      {"half-hour daylight saving", lord_howe, Ms(2026, 1, 15, 0), Ms(2026, 1, 15, 11)},
      {"no daylight saving", tokyo, Ms(2026, 7, 1, 0), Ms(2026, 7, 1, 9)},
  };
  // Each row has to hold in both directions. A local time inside the repeated hour can therefore
  // appear only with its standard-time reading, as in "first moment of winter".
  for (const Case& c : cases) {
    EXPECT_EQ(tz::UtcToLocal(c.tzi, c.utc), c.local) << c.what;
    EXPECT_EQ(tz::LocalToUtc(c.tzi, c.local), c.utc) << c.what;
  }
}

// Pins down the local times that have two UTC readings or none, where LocalToUtc has to choose.
TEST(TimeZoneRule, RepeatedHourReadsAsStandardAndSkippedHourAsBeforeTheChange) {
  const auto berlin = Tzi(-60, Rule(3, 5, 0, 2), Rule(10, 5, 0, 3));
  // 02:30 on 2026-10-25 happens twice (00:30 and 01:30 UTC): standard time wins.
  EXPECT_EQ(tz::LocalToUtc(berlin, Ms(2026, 10, 25, 2, 30)), Ms(2026, 10, 25, 1, 30));
  // The earlier pass through 02:30 shows the same local time, so converting it back gives 01:30
  // UTC and not the 00:30 it came from.
  EXPECT_EQ(tz::UtcToLocal(berlin, Ms(2026, 10, 25, 0, 30)), Ms(2026, 10, 25, 2, 30));
  // 02:30 on 2026-03-29 never happens: read with winter's offset, it is 03:30.
  EXPECT_EQ(tz::LocalToUtc(berlin, Ms(2026, 3, 29, 2, 30)), Ms(2026, 3, 29, 1, 30));
  // A southern zone whose clocks skip midnight keeps the date of that midnight.
  const auto santiago = Tzi(240, Rule(9, 1, 0, 0), Rule(4, 1, 0, 0));
  // Midnight on 6 September is skipped. Read with the standard bias of 240 it is 04:00 UTC, which
  // the daylight bias of 180 shows as 01:00 on the same date; the daylight offset would have given
  // 23:00 on the day before.
  const int64_t utc = tz::LocalToUtc(santiago, Ms(2026, 9, 6));
  EXPECT_EQ(tz::UtcToLocal(santiago, utc), Ms(2026, 9, 6, 1));
}

// DeriveRule returns a rule in Info and tells in Exact whether that rule fits the requested year
// itself. An unknown id gives no result.
TEST(TimeZoneRule, DerivedFromTheIanaRulesOfTheYear) {
  const int year = CurrentYear();
  auto berlin = tz::DeriveRule("Europe/Berlin", year);
  ASSERT_TRUE(berlin);
  EXPECT_TRUE(berlin->Exact);
  EXPECT_EQ(berlin->Info, Tzi(-60, Rule(3, 5, 0, 2), Rule(10, 5, 0, 3)));
  auto new_york = tz::DeriveRule("America/New_York", year);
  ASSERT_TRUE(new_york);
  EXPECT_EQ(new_york->Info, Tzi(300, Rule(3, 2, 0, 2), Rule(11, 1, 0, 2)));
  auto sydney = tz::DeriveRule("Australia/Sydney", year);
  ASSERT_TRUE(sydney);
  EXPECT_EQ(sydney->Info, Tzi(-600, Rule(10, 1, 0, 2), Rule(4, 1, 0, 3)));
  auto tokyo = tz::DeriveRule("Asia/Tokyo", year);
  ASSERT_TRUE(tokyo);
  EXPECT_TRUE(tokyo->Exact);
  // A derived rule without daylight saving has a daylight bias of 0, so the helper's default of
  // -60 is overridden here.
  EXPECT_EQ(tokyo->Info, Tzi(-540, {}, {}, 0));
  EXPECT_FALSE(tz::DeriveRule("Nowhere/Atlantis", year));
  // Moscow left +04 for +03 in October 2014: no one rule fits that year, so
  // the rule of the next year stands in.
  auto moscow = tz::DeriveRule("Europe/Moscow", 2014);
  ASSERT_TRUE(moscow);
  EXPECT_FALSE(moscow->Exact);
  EXPECT_EQ(moscow->Info.Bias, -180);
  EXPECT_FALSE(moscow->Info.HasDaylightRule());
}

// Facts of the current database that the years-old rules got wrong.
TEST(TimeZoneRule, FollowsTheCurrentDatabase) {
  struct Case {
    const char* id;
    int64_t utc;
    int64_t offset_hours;
  } cases[] = {
      {"America/Mexico_City", Ms(2026, 7, 1, 12), -6},  // no daylight saving time since 2022
      {"America/Mexico_City", Ms(2026, 1, 15, 12), -6},
      {"Africa/Cairo", Ms(2026, 7, 1, 12), 3},  // daylight saving time again since 2023
      {"Africa/Cairo", Ms(2026, 1, 15, 12), 2},
      {"Asia/Almaty", Ms(2026, 7, 1, 12), 5},  // UTC+5 since 2024
      {"Asia/Almaty", Ms(2026, 1, 15, 12), 5},
      {"America/Asuncion", Ms(2026, 7, 1, 12), -3},  // UTC-3 all year since 2024
      {"America/Chihuahua", Ms(2026, 7, 1, 12), -6},
  };
  for (const Case& c : cases) {
    // The rule is derived for 2026, the year of the instants in the table, and not for the current
    // year.
    auto rule = tz::DeriveRule(c.id, 2026);
    ASSERT_TRUE(rule) << c.id;
    EXPECT_EQ(tz::UtcToLocal(rule->Info, c.utc), c.utc + c.offset_hours * kHour) << c.id;
  }
  // Standard and daylight bias are checked apart: -120 - 60 = -180 minutes gives the 3 hours
  // expected for July above.
  const auto cairo = tz::DeriveRule("Africa/Cairo", 2026);
  EXPECT_EQ(cairo->Info.Bias, -120);
  EXPECT_EQ(cairo->Info.DaylightBias, -60);
  EXPECT_FALSE(tz::DeriveRule("America/Mexico_City", 2026)->Info.HasDaylightRule());
}

// For every zone of the system's IANA database whose year is one annual rule
// (or no change at all), our rule gives what the database gives for every
// hour of the year, both ways. A repeated local hour is compared with the
// database's later reading of it (standard time), a skipped one with the
// offset in force before it.
TEST(TimeZoneRule, AgreesWithTheDatabaseForEveryHourOfTheYearInEveryZone) {
  const int year = CurrentYear();
  const int64_t from = Ms(year, 1, 1);
  // The distance between two New Years gives 8760 hours, or 8784 in a leap year.
  const int64_t hours = (Ms(year + 1, 1, 1) - from) / kHour;
  const auto ids = tz::IanaZoneIds();
  // Without a minimum count, an empty or cut-down database would let the loop pass with nothing
  // compared.
  ASSERT_GT(ids.size(), 300u);
  std::vector<std::string> swept, failures;
  for (const std::string& id : ids) {
    auto rule = tz::DeriveRule(id, year);
    ASSERT_TRUE(rule) << id;
    if (!rule->Exact) continue;
    swept.push_back(id);
    const date::time_zone* zone = date::locate_zone(id);
    // Once 20 failures are held, the hour loop ends for this and all later zones, which keeps the
    // failure message readable.
    for (int64_t h = 0; h < hours && failures.size() < 20; h += kSweepStepHours) {
      const int64_t t = from + h * kHour;
      // The same number serves first as a UTC instant and then as a local clock reading. It is a
      // whole number of hours, so the division loses nothing.
      const chr::seconds s(t / 1000);
      const auto utc_offset = zone->get_info(date::sys_seconds(s)).offset;
      if (tz::UtcToLocal(rule->Info, t) != t + utc_offset.count() * 1000)
        failures.push_back(id + " utc hour " + std::to_string(h));
      // In a repeated hour the library gives the earlier offset as first and the later one as
      // second. In a skipped hour first is the offset before the gap, and for an ordinary time it
      // is the only one.
      const date::local_info local = zone->get_info(date::local_seconds(s));
      const auto local_offset = local.result == date::local_info::ambiguous ? local.second.offset : local.first.offset;
      if (tz::LocalToUtc(rule->Info, t) != t - local_offset.count() * 1000)
        failures.push_back(id + " local hour " + std::to_string(h));
    }
  }
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // The sweep covers the zones that matter: north and south, with and without
  // daylight saving time, half-hour and 45-minute offsets, and a zone whose
  // database calls its winter time the daylight one.
  for (const char* id : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Pacific/Auckland",
                         "America/Santiago", "Asia/Jerusalem", "Australia/Lord_Howe", "Pacific/Chatham",
                         "Asia/Kolkata", "Asia/Tokyo", "Etc/UTC", "Europe/Dublin", "Africa/Cairo",
                         "America/Mexico_City"}) {
    EXPECT_NE(std::find(swept.begin(), swept.end(), id), swept.end()) << id;
  }
}

TEST(TimeZoneList, NamesWindowsZonesWithTheRulesOfTheirMainIanaZone) {
  const auto& zones = tz::Zones();
  ASSERT_FALSE(zones.empty());
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end(),
                             [](const tz::Zone& a, const tz::Zone& b) { return a.Name < b.Name; }));
  for (const tz::Zone& zone : zones) {
    auto rule = tz::DeriveRule(zone.IanaId, CurrentYear());
    ASSERT_TRUE(rule) << zone.Name;
    tz::TimeZoneInformation expected = rule->Info;
    // The names are copied first so that the comparison rests on the biases and dates.
    expected.StandardName = zone.Info.StandardName;
    expected.DaylightName = zone.Info.DaylightName;
    EXPECT_EQ(zone.Info, expected) << zone.Name;
    // The mapping has to lead back: the main IANA zone of a Windows zone maps to that same Windows
    // name.
    EXPECT_EQ(tz::WindowsIdOf(zone.IanaId), zone.Name);
    // The Windows time zone structure stores a name in 32 characters with its terminating null,
    // which leaves 31.
    EXPECT_LE(zone.Info.StandardName.size(), 31u);
  }
  const tz::Zone* berlin = tz::FindZone("W. Europe Standard Time");
  ASSERT_NE(berlin, nullptr);
  EXPECT_EQ(berlin->IanaId, "Europe/Berlin");
  EXPECT_EQ(berlin->Info.StandardName, "W. Europe Standard Time");
  EXPECT_EQ(berlin->Info.DaylightName, "W. Europe Daylight Time");
  // The lookup is case-sensitive, unlike the value names in ReadTimeZoneKeyValue.
  EXPECT_EQ(tz::FindZone("w. europe standard time"), nullptr);
  // The zones the current database changed since the years-old rules.
  const tz::Zone* mexico = tz::FindZone("Central Standard Time (Mexico)");
  ASSERT_NE(mexico, nullptr);
  EXPECT_EQ(mexico->Info.Bias, 360);
  EXPECT_FALSE(mexico->Info.HasDaylightRule());
  const tz::Zone* egypt = tz::FindZone("Egypt Standard Time");
  ASSERT_NE(egypt, nullptr);
  EXPECT_TRUE(egypt->Info.HasDaylightRule());
  EXPECT_NE(tz::FindZone("UTC"), nullptr);
}

TEST(TimeZoneList, WindowsIdsFollowTheCurrentCldrTableWhereIcusIsStale) {
  // Windows zone, its main IANA zone, its offset in hours in January and July 2026.
  struct Main {
    const char* windows;
    const char* iana;
    int offset_h;
  };
  for (const Main& m : {Main{"Mountain Standard Time (Mexico)", "America/Mazatlan", -7},
                        Main{"Central Asia Standard Time", "Asia/Bishkek", 6},
                        Main{"Central Standard Time (Mexico)", "America/Mexico_City", -6},
                        Main{"West Asia Standard Time", "Asia/Tashkent", 5}}) {
    EXPECT_EQ(tz::MainIanaIdOf(m.windows), m.iana) << m.windows;
    const tz::Zone* zone = tz::FindZone(m.windows);
    ASSERT_NE(zone, nullptr) << m.windows;
    EXPECT_EQ(zone->IanaId, m.iana);
    // The offsets in the table are for 2026, so the rule is derived for that year instead of using
    // zone->Info, which follows the current year.
    auto rule = tz::DeriveRule(zone->IanaId, 2026);
    ASSERT_TRUE(rule);
    for (int64_t at : {Ms(2026, 1, 15, 12), Ms(2026, 7, 1, 12)})
      EXPECT_EQ(tz::UtcToLocal(rule->Info, at), at + m.offset_h * kHour) << m.windows;
  }
  // IANA zones whose Windows zone moved.
  for (auto [iana, windows] : std::initializer_list<std::pair<const char*, const char*>>{
           {"America/Chihuahua", "Central Standard Time (Mexico)"},
           {"America/Ojinaga", "Central Standard Time"},
           {"America/Ciudad_Juarez", "Mountain Standard Time"},
           {"Asia/Almaty", "West Asia Standard Time"},
           {"Asia/Qostanay", "West Asia Standard Time"},
           {"America/Mazatlan", "Mountain Standard Time (Mexico)"},
           {"Europe/Berlin", "W. Europe Standard Time"}})
    EXPECT_EQ(tz::WindowsIdOf(iana), windows) << iana;
  // The host in Mazatlan reads the zone at UTC-7.
  ScopedEnv tz_env("TZ", "America/Mazatlan");
  // 420 minutes are the 7 hours west of UTC, and the standard name is the Windows id of the zone.
  auto info = tz::GetTimeZoneInformation();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Bias, 420);
  EXPECT_EQ(info->StandardName, "Mountain Standard Time (Mexico)");
}

// A leading colon and a path up to the zoneinfo folder, with or without posix, are stripped from
// TZ, and an empty value means UTC. A TZ that is set but names no known zone gives no id, even if
// it is a valid POSIX rule.
TEST(HostZone, ComesFromTzOrTheLocaltimeLink) {
  struct Case {
    const char* tz;
    std::optional<std::string> id;
  } cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":America/New_York", "America/New_York"},
      {":/usr/share/zoneinfo/Australia/Sydney", "Australia/Sydney"},
      {"/usr/share/zoneinfo/posix/Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"Nowhere/Atlantis", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"CET-1CEST,M3.5.0,M10.5.0/3", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(tz::HostZoneId(), c.id) << c.tz;
  }
  // Without TZ: the zoneinfo file /etc/localtime links to, else /etc/timezone.
  cvtest::TempHome home;
  const auto localtime = home.dir() / "localtime";
  const auto timezone = home.dir() / "timezone";
  EXPECT_EQ(tz::HostZoneIdFrom(nullptr, localtime, timezone), std::nullopt);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(timezone) << "Asia/Tokyo\n";
  EXPECT_EQ(tz::HostZoneIdFrom(nullptr, localtime, timezone), "Asia/Tokyo");
  // A regular file has no link target to take a name from, so the timezone file still decides.
  std::ofstream(localtime) << "a copied zone file";
  EXPECT_EQ(tz::HostZoneIdFrom(nullptr, localtime, timezone), "Asia/Tokyo");
  std::filesystem::remove(localtime);
  // The id comes from the text of the link target, which need not exist relative to this temporary
  // folder. The link now wins over the timezone file, which still says Asia/Tokyo.
  std::filesystem::create_symlink("../usr/share/zoneinfo/America/Santiago", localtime);
  EXPECT_EQ(tz::HostZoneIdFrom(nullptr, localtime, timezone), "America/Santiago");
  EXPECT_EQ(tz::HostZoneIdFrom("Europe/Paris", localtime, timezone), "Europe/Paris");
}

TEST(HostZone, TimeZoneKeyValuesFollowTheHostZoneUnlessTheMachineHiveHasThem) {
  cvtest::TempHome home;
  ScopedEnv env("TZ", "Australia/Sydney");
  EXPECT_EQ(tz::ReadTimeZoneKeyValue("Bias"), "-600");
  EXPECT_EQ(tz::ReadTimeZoneKeyValue("standardname"), "AUS Eastern Standard Time");
  EXPECT_EQ(tz::ReadTimeZoneKeyValue("TimeZoneKeyName"), "AUS Eastern Standard Time");
  EXPECT_FALSE(tz::ReadTimeZoneKeyValue("NoSuchValue"));
  auto key = cvplatform::registry::Key::OpenFile(home.machine_hive(), tz::kTimeZoneKey, true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->WriteString("Bias", "-570"));
  // The hive overrides value by value: Bias now comes from it, while StandardName still follows
  // the host's zone.
  EXPECT_EQ(tz::ReadTimeZoneKeyValue("Bias"), "-570");
  EXPECT_EQ(tz::ReadTimeZoneKeyValue("StandardName"), "AUS Eastern Standard Time");

  ScopedEnv unknown("TZ", "Nowhere/Atlantis");
  EXPECT_FALSE(tz::GetTimeZoneInformation());
  // Asks for StandardName because the hive now holds a Bias of its own, which would not show the
  // effect of the unknown zone.
  EXPECT_FALSE(tz::ReadTimeZoneKeyValue("StandardName"));
}

}  // namespace
