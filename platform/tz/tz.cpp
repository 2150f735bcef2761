#include "platform/tz/tz.h"

#include <unicode/basictz.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/tztrans.h>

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

// One change of a zone's offsets.
struct Change {
  int64_t at;  // UTC
  int32_t raw_before, dst_before, raw_after, dst_after;
};

std::vector<Change> ChangesIn(const icu::BasicTimeZone& zone, int64_t from, int64_t to) {
  std::vector<Change> out;
  icu::TimeZoneTransition tr;
  UDate base = UDate(from);
  UBool inclusive = true;
  while (zone.getNextTransition(base, inclusive, tr) && tr.getTime() < UDate(to)) {
    const icu::TimeZoneRule* f = tr.getFrom();
    const icu::TimeZoneRule* t = tr.getTo();
    if (f && t && (f->getRawOffset() != t->getRawOffset() || f->getDSTSavings() != t->getDSTSavings()))
      out.push_back({int64_t(tr.getTime()), f->getRawOffset(), f->getDSTSavings(), t->getRawOffset(),
                     t->getDSTSavings()});
    base = tr.getTime();
    inclusive = false;
  }
  return out;
}

bool WholeMinutes(int32_t ms) { return ms % kMsPerMinute == 0; }

// The rule that reproduces the zone through the whole year, when one does.
std::optional<TimeZoneInformation> ExactRule(const icu::BasicTimeZone& zone, int year) {
  const int64_t from = MsOf(chr::sys_days(chr::year{year} / 1 / 1));
  const int64_t to = MsOf(chr::sys_days(chr::year{year + 1} / 1 / 1));
  const auto changes = ChangesIn(zone, from, to);
  TimeZoneInformation tzi;
  if (changes.empty()) {
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    zone.getOffset(UDate(from), false, raw, dst, status);
    if (U_FAILURE(status) || !WholeMinutes(raw + dst)) return std::nullopt;
    tzi.Bias = -(raw + dst) / int32_t(kMsPerMinute);
    return tzi;
  }
  if (changes.size() != 2) return std::nullopt;
  const Change* start = nullptr;
  const Change* end = nullptr;
  for (const Change& c : changes) {
    if (c.dst_before == 0 && c.dst_after != 0) start = &c;
    if (c.dst_before != 0 && c.dst_after == 0) end = &c;
  }
  if (!start || !end) return std::nullopt;
  const int32_t raw = start->raw_before;
  if (start->raw_after != raw || end->raw_before != raw || end->raw_after != raw ||
      start->dst_after != end->dst_before || !WholeMinutes(raw) || !WholeMinutes(start->dst_after))
    return std::nullopt;
  tzi.Bias = -raw / int32_t(kMsPerMinute);
  tzi.StandardBias = 0;
  tzi.DaylightBias = -start->dst_after / int32_t(kMsPerMinute);
  // Each date is the wall-clock time that the clocks show just before the change.
  tzi.DaylightDate = RuleOf(start->at + start->raw_before + start->dst_before);
  tzi.StandardDate = RuleOf(end->at + end->raw_before + end->dst_before);
  return tzi;
}

std::unique_ptr<icu::BasicTimeZone> OpenZone(std::string_view iana_id) {
  const icu::UnicodeString id = U(iana_id);
  icu::UnicodeString canonical;
  UBool is_system = false;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(id, canonical, is_system, status);
  if (U_FAILURE(status) || !is_system) return nullptr;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  if (auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get())) {
    zone.release();
    return std::unique_ptr<icu::BasicTimeZone>(basic);
  }
  return nullptr;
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
  auto zone = OpenZone(iana_id);
  if (!zone) return std::nullopt;
  if (auto exact = ExactRule(*zone, year)) return DerivedRule{*exact, true};
  if (auto next = ExactRule(*zone, year + 1)) return DerivedRule{*next, false};
  int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone->getOffset(UDate(MsOf(chr::sys_days(chr::year{year + 1} / 1 / 1))), false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  DerivedRule r;
  r.Info.Bias = -int32_t(FloorDiv(raw + dst, kMsPerMinute));
  return r;
}

std::vector<std::string> IanaZoneIds() {
  std::vector<std::string> out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::StringEnumeration> ids(
      icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL, nullptr, nullptr, status));
  if (U_FAILURE(status) || !ids) return out;
  while (const icu::UnicodeString* id = ids->snext(status)) {
    if (U_FAILURE(status)) break;
    out.push_back(Utf8(*id));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string WindowsIdOf(std::string_view iana_id) {
  icu::UnicodeString win;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getWindowsID(U(iana_id), win, status);
  return U_SUCCESS(status) ? Utf8(win) : std::string();
}

std::vector<Zone> BuildZoneList(int year) {
  std::set<std::string> windows_ids;
  for (const std::string& id : IanaZoneIds())
    if (std::string win = WindowsIdOf(id); !win.empty()) windows_ids.insert(std::move(win));
  std::vector<Zone> zones;
  for (const std::string& win : windows_ids) {
    icu::UnicodeString main_id;
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone::getIDForWindowsID(U(win), nullptr, main_id, status);
    if (U_FAILURE(status) || main_id.isEmpty()) continue;
    Zone zone{win, Utf8(main_id), {}};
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
  static const ZoneTable table;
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
