// Time and time-zone conversion shared by the item wrappers and the
// synchronisation passes: the local zone's name, local <-> UTC by the rule of
// a named zone, the machine's standard bias, minutes since 1601, and the
// recipes that turn server times (milliseconds since 1970 UTC as decimal
// text) into FILETIME values and back.
//
// FILETIME values are passed as their 64-bit count of 100 ns intervals since
// 1601-01-01 00:00 UTC; the store's FILETIME struct wraps that count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry_error.h"

// The platform's date-time: days since 1899-12-30 00:00 as a double, the time
// of day as the fraction. The scale is linear on both sides of day 0, so
// -0.25 is 1899-12-29 18:00.
using TDateTime = double;

inline constexpr TDateTime kUnixEpochDateTime = 25569.0;   // 1970-01-01 00:00
inline constexpr TDateTime k1601DateTime = -109205.0;      // 1601-01-01 00:00

// Name of the zone the system runs in, or "" when no listed zone matches.
std::string get_current_zone_name();

// Converts by the rules of the listed zone whose name equals zone exactly
// (letter case counts). A local time in the hour repeated when daylight saving
// time ends is read as standard time; one in the hour skipped when it begins
// is read with the offset in force before the change. A name that is not
// listed leaves the time unchanged (the name is logged once on the debug
// channel), and so does a value that is not a date.
TDateTime local_to_utc_in_zone(const std::string& zone, TDateTime local);
TDateTime utc_to_local_in_zone(const std::string& zone, TDateTime utc);

// The local machine's standard bias in minutes (UTC = local time + bias),
// whatever the season. Throws cvplatform::registry::RegistryError when the
// value "Bias" is missing or not a 32-bit number.
int32_t get_tz_bias();

// Minutes since 1601-01-01 00:00 -> milliseconds since 1970-01-01 00:00.
// Throws std::out_of_range when the result does not fit in 64 bits.
int64_t count1601_to_unix_ms(int64_t minutes);

// seconds / 86400 + 25569.
TDateTime UnixSecondsToDateTime(int64_t seconds);
// (date-time - 25569) * 86400 rounded to the nearest second, ties to the even
// one. Throws std::out_of_range for a value that is not finite or does not
// fit in 64 bits.
int64_t DateTimeToUnixSeconds(TDateTime dt);

// The current local date and time in the user's short date and long time
// format (alert lines, the shut-down stamp).
std::string LocalDateTimeText();

// Strict reading of a server time text: an optional "+" or "-" followed by
// decimal digits, nothing else, within the signed 64-bit range.
std::optional<int64_t> ParseServerTime(std::string_view text);

// FILETIME count <-> date-time, through the platform's SYSTEMTIME (whole
// milliseconds, years 1601 to 9999). nullopt outside that range.
std::optional<uint64_t> DateTimeToFileTime(TDateTime dt);
std::optional<TDateTime> FileTimeToDateTime(uint64_t filetime);

// How a field's date-time is converted with the local zone on its way.
enum class TZoneConversion { None, LocalToUtc, UtcToLocal };

// Receive recipe: server time text -> whole seconds (the milliseconds below a
// second dropped, truncating toward zero) -> date-time -> optional zone
// conversion in zone -> FILETIME count. nullopt (a conversion error) when the
// text is not a decimal integer or the date lies outside 1601 to 9999.
std::optional<uint64_t> ServerTimeToFileTime(std::string_view text,
                                             TZoneConversion conversion = TZoneConversion::None,
                                             const std::string& zone = {});

// Send recipe: FILETIME count -> date-time (milliseconds kept) -> optional zone
// conversion -> DateTimeToUnixSeconds * 1000 as decimal text. nullopt when the
// FILETIME is not a valid date.
std::optional<std::string> FileTimeToServerTime(uint64_t filetime,
                                                TZoneConversion conversion = TZoneConversion::None,
                                                const std::string& zone = {});
