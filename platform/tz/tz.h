// Time zones: the stand-in for the platform's time-zone list and its
// conversion arithmetic. Every zone is named by its Windows zone id and carries
// one Windows-style annual rule (bias, standard and daylight bias, transition
// dates as "month, week of the month (5 = last), day of week, time"), derived
// for one year from the system's IANA database (/usr/share/zoneinfo, read
// through the date library's tz.h). ICU only maps Windows zone ids to IANA
// ids: its own built-in rules are years old and decide no offset.
//
// Times on this layer are milliseconds since 1970-01-01 00:00 on a plain
// proleptic Gregorian time line: UTC or local wall-clock time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvplatform::tz {

// A transition date in the shape of the platform's SYSTEMTIME. In an annual
// rule Year is 0, Day is the week of the month (1 to 4, 5 = the last) and
// DayOfWeek the weekday (0 = Sunday); the time of day is the wall-clock time
// just before the change. Month 0 means "no transition".
struct SystemTime {
  uint16_t Year = 0;
  uint16_t Month = 0;
  uint16_t DayOfWeek = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint16_t Milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

// The platform's TIME_ZONE_INFORMATION. UTC = local time + Bias + StandardBias,
// or + DaylightBias inside the daylight period (from DaylightDate to
// StandardDate). Names hold at most 31 characters, as in the platform's record.
struct TimeZoneInformation {
  int32_t Bias = 0;
  std::string StandardName;
  SystemTime StandardDate;
  int32_t StandardBias = 0;
  std::string DaylightName;
  SystemTime DaylightDate;
  int32_t DaylightBias = 0;

  bool HasDaylightRule() const { return StandardDate.Month != 0 && DaylightDate.Month != 0; }
  bool operator==(const TimeZoneInformation&) const = default;
};

struct Zone {
  std::string Name;     // the Windows zone id, also the zone's display name
  std::string IanaId;   // the IANA zone the rule was taken from
  TimeZoneInformation Info;
};

// --- Conversion by a rule ---------------------------------------------------

// Whether a UTC instant lies in the rule's daylight period. The year is the
// one of the instant in local time by Bias alone; the period runs from
// DaylightDate (standard wall time) to StandardDate (daylight wall time) of
// that year, across the new year when it starts after it ends.
bool IsDaylightAt(const TimeZoneInformation& tzi, int64_t utc_ms);
int64_t UtcToLocal(const TimeZoneInformation& tzi, int64_t utc_ms);
// A repeated local time (daylight saving time ends) is read as standard time;
// a skipped one (it begins) is read with the offset in force before the change.
int64_t LocalToUtc(const TimeZoneInformation& tzi, int64_t local_ms);

// --- Rules from the IANA database ---------------------------------------------

struct DerivedRule {
  TimeZoneInformation Info;  // names left empty
  // True when the rule reproduces the zone for the whole year: the zone has no
  // change that year, or exactly one change into daylight saving time and one
  // out of it with the same standard offset. Otherwise the rule is the zone's
  // rule of the next year when that one is exact, else the offset in force at
  // the end of the year without daylight saving time.
  bool Exact = false;
};

// The Windows-style rule of an IANA zone for a year; nullopt for an id the
// system database does not hold. Daylight time is the higher of the year's
// two offsets. The transition dates are the year's own: a rule such as "the
// first Sunday on or after the 2nd" is pinned to that year's week of the month.
std::optional<DerivedRule> DeriveRule(std::string_view iana_id, int year);

// Every zone id of the system database (links included), sorted.
std::vector<std::string> IanaZoneIds();
// The Windows zone id of an IANA zone id (aliases allowed); "" when none.
// By the current CLDR table: ICU's, corrected where it is stale.
std::string WindowsIdOf(std::string_view iana_id);
// The main IANA zone id of a Windows zone id (the one whose rule it follows);
// "" when none.
std::string MainIanaIdOf(std::string_view windows_id);

// --- The zone list ---------------------------------------------------------------

// Every Windows zone id of the IANA zones, sorted by id, with the rule of its
// main IANA zone for the year. Standard name: the id; daylight name: the id with
// "Standard" replaced by "Daylight".
std::vector<Zone> BuildZoneList(int year);
// The process-wide list, built once, on first use, for the current UTC year.
const std::vector<Zone>& Zones();
// The first listed zone whose name equals name exactly; nullptr when none.
const Zone* FindZone(std::string_view name);

// --- The host's zone -----------------------------------------------------------

// The host's IANA zone id: from TZ (":Area/City", "Area/City" or a path into a
// zoneinfo folder; an empty TZ means UTC), else from the target of the symlink
// /etc/localtime, else, when that is a plain copy, from the first line of
// /etc/timezone. nullopt when it names no zone of the system database.
std::optional<std::string> HostZoneId();
// The same from a given TZ value (nullptr: unset) and files.
std::optional<std::string> HostZoneIdFrom(const char* tz_env, const std::filesystem::path& localtime,
                                          const std::filesystem::path& timezone_file);
// The current TIME_ZONE_INFORMATION of the system: the listed zone of the
// host's zone. nullopt when the host's zone is unknown or has no Windows id.
std::optional<TimeZoneInformation> GetTimeZoneInformation();
// A value of the local machine's key
// "SYSTEM\CurrentControlSet\Control\TimeZoneInformation": what the machine
// hive holds there, else what the system keeps for its current zone ("Bias",
// "StandardBias", "DaylightBias" as decimal text, "StandardName",
// "DaylightName", "TimeZoneKeyName"). nullopt when neither has it.
std::optional<std::string> ReadTimeZoneKeyValue(std::string_view name);
inline constexpr std::string_view kTimeZoneKey = "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

}  // namespace cvplatform::tz
