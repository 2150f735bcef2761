#include "platform/tz/tz.h"

#include <date/tz.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <unordered_map>

#include "platform/common/clock.h"
#include "platform/common/text.h"
#include "platform/registry/registry.h"

namespace cvplatform::tz {

namespace {

namespace chr = std::chrono;

constexpr int64_t kMsPerMinute = 60'000;
constexpr int64_t kMsPerDay = 86'400'000;
// Times further than this from 1970 (about 27000 years) are not dated; the
// calendar types below cover years -32767 to 32767.
constexpr int64_t kMaxMs = 10'000'000 * kMsPerDay;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

chr::sys_days DayOf(int64_t ms) { return chr::sys_days(chr::days(FloorDiv(ms, kMsPerDay))); }

int64_t MsOf(chr::sys_days day) { return int64_t{day.time_since_epoch().count()} * kMsPerDay; }

int YearOf(int64_t ms) { return int(chr::year_month_day(DayOf(ms)).year()); }

// Local wall-clock time of a rule's transition in the given year.
int64_t TransitionTime(const SystemTime& rule, int year) {
  const chr::year_month ym{chr::year{year}, chr::month{rule.Month}};
  const chr::weekday wd{rule.DayOfWeek};
  const unsigned week = std::clamp<unsigned>(rule.Day, 1, 5);
  const chr::sys_days day = week == 5 ? chr::sys_days(ym / wd[chr::last]) : chr::sys_days(ym / wd[week]);
  return MsOf(day) + rule.Hour * 3'600'000LL + rule.Minute * kMsPerMinute + rule.Second * 1000LL +
         rule.Milliseconds;
}

// The annual rule of a wall-clock moment: its month, weekday, week of the
// month (5 when it is the weekday's last in the month) and time of day.
SystemTime RuleOf(int64_t wall_ms) {
  const chr::sys_days day = DayOf(wall_ms);
  const chr::year_month_day ymd(day);
  const unsigned dom = unsigned(ymd.day());
  const unsigned month_len = unsigned((ymd.year() / ymd.month() / chr::last).day());
  int64_t in_day = wall_ms - MsOf(day);
  SystemTime r;
  r.Month = uint16_t(unsigned(ymd.month()));
  r.DayOfWeek = uint16_t(chr::weekday(day).c_encoding());
  r.Day = uint16_t(dom + 7 > month_len ? 5 : (dom - 1) / 7 + 1);
  r.Hour = uint16_t(in_day / 3'600'000);
  r.Minute = uint16_t(in_day / kMsPerMinute % 60);
  r.Second = uint16_t(in_day / 1000 % 60);
  r.Milliseconds = uint16_t(in_day % 1000);
  return r;
}

icu::UnicodeString U(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
}

std::string Utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// One change of a zone's offset from UTC (standard plus daylight), in seconds.
struct Change {
  int64_t at;  // UTC, ms
  int32_t before, after;
};

int64_t MsOf(date::sys_seconds t) { return int64_t{t.time_since_epoch().count()} * 1000; }

std::vector<Change> ChangesIn(const date::time_zone& zone, int64_t from, int64_t to) {
  std::vector<Change> out;
  date::sys_info info = zone.get_info(date::sys_seconds(chr::seconds(FloorDiv(from, 1000))));
  // The database also splits periods where only the abbreviation changes.
  while (MsOf(info.end) < to) {
    date::sys_info next = zone.get_info(info.end);
    if (next.begin <= info.begin) break;
    if (next.offset != info.offset)
      out.push_back({MsOf(next.begin), int32_t(info.offset.count()), int32_t(next.offset.count())});
    info = next;
  }
  return out;
}

bool WholeMinutes(int32_t seconds) { return seconds % 60 == 0; }

int32_t Minutes(int32_t seconds) { return seconds / 60; }

int32_t OffsetAt(const date::time_zone& zone, int64_t utc_ms) {
  return int32_t(zone.get_info(date::sys_seconds(chr::seconds(FloorDiv(utc_ms, 1000)))).offset.count());
}

// The rule that reproduces the zone through the whole year, when one does.
// Daylight time is the higher of the year's two offsets, whatever the
// database calls it (some zones keep "daylight" time in winter).
std::optional<TimeZoneInformation> ExactRule(const date::time_zone& zone, int year) {
  const int64_t from = MsOf(chr::sys_days(chr::year{year} / 1 / 1));
  const int64_t to = MsOf(chr::sys_days(chr::year{year + 1} / 1 / 1));
  const auto changes = ChangesIn(zone, from, to);
  TimeZoneInformation tzi;
  if (changes.empty()) {
    const int32_t offset = OffsetAt(zone, from);
    if (!WholeMinutes(offset)) return std::nullopt;
    tzi.Bias = -Minutes(offset);
    return tzi;
  }
  if (changes.size() != 2) return std::nullopt;
  const Change& first = changes[0];
  const Change& second = changes[1];
  if (first.after != second.before || first.before != second.after || first.before == first.after)
    return std::nullopt;
  const bool summer_first = first.after > first.before;
  const Change& start = summer_first ? first : second;  // into daylight time
  const Change& end = summer_first ? second : first;    // back to standard time
  const int32_t standard = start.before, daylight = start.after;
  if (!WholeMinutes(standard) || !WholeMinutes(daylight)) return std::nullopt;
  tzi.Bias = -Minutes(standard);
  tzi.StandardBias = 0;
  tzi.DaylightBias = -Minutes(daylight - standard);
  // Each date is the wall-clock time that the clocks show just before the change.
  tzi.DaylightDate = RuleOf(start.at + standard * 1000LL);
  tzi.StandardDate = RuleOf(end.at + daylight * 1000LL);
  return tzi;
}

// The zone of the system database with this name (links included); nullptr
// when there is none or the database cannot be read.
const date::time_zone* OpenZone(std::string_view iana_id) {
  if (iana_id.empty()) return nullptr;
  try {
    return date::locate_zone(iana_id);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string Truncated(std::string s) {
  if (s.size() > 31) s.resize(31);  // the record's names are 31 characters (all ids are ASCII)
  return s;
}

int CurrentYear() {
  return int(chr::year_month_day(chr::floor<chr::days>(cvplatform::WallClockNow())).year());
}

// "Area/City" from a path into a zoneinfo folder, or the text itself when it
// is no path.
std::optional<std::string> ZoneIdFromPath(std::string_view v) {
  constexpr std::string_view kDir = "zoneinfo/";
  if (auto pos = v.rfind(kDir); pos != std::string_view::npos) {
    v.remove_prefix(pos + kDir.size());
    for (std::string_view sub : {"posix/", "right/"})
      if (v.starts_with(sub)) v.remove_prefix(sub.size());
  } else if (v.starts_with('/') || v.starts_with('.')) {
    return std::nullopt;
  }
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

const Zone* HostZone() {
  const auto host = HostZoneId();
  return host ? FindZone(WindowsIdOf(*host)) : nullptr;
}

}  // namespace

bool IsDaylightAt(const TimeZoneInformation& tzi, int64_t utc_ms) {
  if (!tzi.HasDaylightRule() || utc_ms > kMaxMs || utc_ms < -kMaxMs) return false;
  const int year = YearOf(utc_ms - tzi.Bias * kMsPerMinute);
  const int64_t start = TransitionTime(tzi.DaylightDate, year) + (tzi.Bias + tzi.StandardBias) * kMsPerMinute;
  const int64_t end = TransitionTime(tzi.StandardDate, year) + (tzi.Bias + tzi.DaylightBias) * kMsPerMinute;
  if (start < end) return utc_ms >= start && utc_ms < end;
  if (start > end) return utc_ms >= start || utc_ms < end;  // daylight across the new year
  return false;
}

int64_t UtcToLocal(const TimeZoneInformation& tzi, int64_t utc_ms) {
  if (!tzi.HasDaylightRule()) return utc_ms - tzi.Bias * kMsPerMinute;
  const int32_t bias = tzi.Bias + (IsDaylightAt(tzi, utc_ms) ? tzi.DaylightBias : tzi.StandardBias);
  return utc_ms - bias * kMsPerMinute;
}

int64_t LocalToUtc(const TimeZoneInformation& tzi, int64_t local_ms) {
  if (!tzi.HasDaylightRule()) return local_ms + tzi.Bias * kMsPerMinute;
  // The two readings of the wall-clock time; each is right when the instant
  // it gives lies in its own period.
  const int64_t as_standard = local_ms + (tzi.Bias + tzi.StandardBias) * kMsPerMinute;
  const int64_t as_daylight = local_ms + (tzi.Bias + tzi.DaylightBias) * kMsPerMinute;
  if (!IsDaylightAt(tzi, as_standard)) return as_standard;  // also the repeated hour
  if (IsDaylightAt(tzi, as_daylight)) return as_daylight;
  // Neither: the skipped hour. Read it with the offset in force before the change.
  return IsDaylightAt(tzi, std::min(as_standard, as_daylight)) ? as_daylight : as_standard;
}

std::optional<DerivedRule> DeriveRule(std::string_view iana_id, int year) {
  const date::time_zone* zone = OpenZone(iana_id);
  if (!zone) return std::nullopt;
  try {
    if (auto exact = ExactRule(*zone, year)) return DerivedRule{*exact, true};
    if (auto next = ExactRule(*zone, year + 1)) return DerivedRule{*next, false};
    DerivedRule r;
    r.Info.Bias = -int32_t(FloorDiv(OffsetAt(*zone, MsOf(chr::sys_days(chr::year{year + 1} / 1 / 1))), 60));
    return r;
  } catch (const std::exception&) {
    return std::nullopt;  // a zone file that cannot be read
  }
}

std::vector<std::string> IanaZoneIds() {
  std::vector<std::string> out;
  try {
    for (const date::time_zone& zone : date::get_tzdb().zones) out.emplace_back(zone.name());
  } catch (const std::exception&) {
    return {};
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Where ICU's Windows zone table (of 2022) is stale against the current CLDR
// table: Mexico's northern zones and Kazakhstan changed their offsets since.
struct IdPair {
  std::string_view windows, iana;
};
// The main IANA zone of a Windows zone, which decides its rule.
constexpr IdPair kMainZoneOverrides[] = {
    {"Central Asia Standard Time", "Asia/Bishkek"},
    {"Mountain Standard Time (Mexico)", "America/Mazatlan"},
};
// The Windows zone of an IANA zone.
constexpr IdPair kWindowsIdOverrides[] = {
    {"Central Standard Time", "America/Ojinaga"},
    {"Central Standard Time (Mexico)", "America/Chihuahua"},
    {"Mountain Standard Time", "America/Ciudad_Juarez"},
    {"West Asia Standard Time", "Asia/Almaty"},
    {"West Asia Standard Time", "Asia/Qostanay"},
};

std::optional<std::string> WindowsIdOverride(std::string_view iana_id) {
  for (const IdPair& p : kWindowsIdOverrides)
    if (p.iana == iana_id) return std::string(p.windows);
  return std::nullopt;
}

}  // namespace

std::string WindowsIdOf(std::string_view iana_id) {
  if (auto win = WindowsIdOverride(iana_id)) return *win;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  icu::TimeZone::getCanonicalID(U(iana_id), canonical, status);
  if (U_SUCCESS(status))
    if (auto win = WindowsIdOverride(Utf8(canonical))) return *win;  // an alias of an overridden zone
  icu::UnicodeString win;
  status = U_ZERO_ERROR;
  icu::TimeZone::getWindowsID(U(iana_id), win, status);
  return U_SUCCESS(status) ? Utf8(win) : std::string();
}

std::string MainIanaIdOf(std::string_view windows_id) {
  for (const IdPair& p : kMainZoneOverrides)
    if (p.windows == windows_id) return std::string(p.iana);
  icu::UnicodeString main_id;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getIDForWindowsID(U(windows_id), nullptr, main_id, status);
  return U_SUCCESS(status) ? Utf8(main_id) : std::string();
}

std::vector<Zone> BuildZoneList(int year) {
  std::set<std::string> windows_ids;
  for (const std::string& id : IanaZoneIds())
    if (std::string win = WindowsIdOf(id); !win.empty()) windows_ids.insert(std::move(win));
  std::vector<Zone> zones;
  for (const std::string& win : windows_ids) {
    std::string main_id = MainIanaIdOf(win);
    if (main_id.empty()) continue;
    Zone zone{win, std::move(main_id), {}};
    auto rule = DeriveRule(zone.IanaId, year);
    if (!rule) continue;
    zone.Info = rule->Info;
    zone.Info.StandardName = Truncated(win);
    std::string daylight = win;
    if (auto pos = daylight.find("Standard"); pos != std::string::npos) daylight.replace(pos, 8, "Daylight");
    zone.Info.DaylightName = Truncated(daylight);
    zones.push_back(std::move(zone));
  }
  return zones;
}

namespace {

// The process-wide list with an index by name (the first zone of each name).
struct ZoneTable {
  std::vector<Zone> zones = BuildZoneList(CurrentYear());
  std::unordered_map<std::string_view, const Zone*> by_name;
  ZoneTable() {
    for (const Zone& zone : zones) by_name.emplace(zone.Name, &zone);
  }
};

const ZoneTable& Table() {
  static const ZoneTable& table = *new ZoneTable;  // never destroyed: workers convert until the process ends
  return table;
}

}  // namespace

const std::vector<Zone>& Zones() { return Table().zones; }

const Zone* FindZone(std::string_view name) {
  const auto& index = Table().by_name;
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::optional<std::string> HostZoneIdFrom(const char* tz_env, const std::filesystem::path& localtime,
                                          const std::filesystem::path& timezone_file) {
  std::optional<std::string> id;
  if (tz_env) {
    std::string_view v(tz_env);
    if (v.starts_with(':')) v.remove_prefix(1);
    id = v.empty() ? std::optional<std::string>("UTC") : ZoneIdFromPath(v);
  } else {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(localtime, ec);
    if (!ec) {
      id = ZoneIdFromPath(target.string());
    } else if (std::ifstream in(timezone_file); in) {
      std::string line;
      std::getline(in, line);
      if (!line.empty()) id = ZoneIdFromPath(line);
    }
  }
  if (!id || !OpenZone(*id)) return std::nullopt;
  return id;
}

std::optional<std::string> HostZoneId() {
  return HostZoneIdFrom(std::getenv("TZ"), "/etc/localtime", "/etc/timezone");
}

std::optional<TimeZoneInformation> GetTimeZoneInformation() {
  const Zone* zone = HostZone();
  if (!zone) return std::nullopt;
  return zone->Info;
}

std::optional<std::string> ReadTimeZoneKeyValue(std::string_view name) {
  if (auto key = registry::Key::Open(registry::Hive::LocalMachine, kTimeZoneKey, false))
    if (auto value = key->ReadString(name)) return value;
  const Zone* zone = HostZone();
  if (!zone) return std::nullopt;
  const TimeZoneInformation& tzi = zone->Info;
  if (SameTextIgnoringCase(name, "Bias")) return std::to_string(tzi.Bias);
  if (SameTextIgnoringCase(name, "StandardBias")) return std::to_string(tzi.StandardBias);
  if (SameTextIgnoringCase(name, "DaylightBias")) return std::to_string(tzi.DaylightBias);
  if (SameTextIgnoringCase(name, "StandardName")) return tzi.StandardName;
  if (SameTextIgnoringCase(name, "DaylightName")) return tzi.DaylightName;
  if (SameTextIgnoringCase(name, "TimeZoneKeyName")) return zone->Name;
  return std::nullopt;
}

}  // namespace cvplatform::tz
