#include "core/Unit_TimeZone.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/Unit_debugging.h"

#include "platform/common/clock.h"
#include "platform/common/text.h"
#include "platform/i18n/regional.h"
#include "platform/registry/registry_error.h"
#include "platform/tz/tz.h"

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
constexpr double kSecondsPerDay = 86400.0;
// 10000-01-01 00:00, the first date-time past the platform's SYSTEMTIME range
// as date-times are decoded.
constexpr TDateTime kEndOfYear9999 = 2958466.0;
// Zone conversions only date values within about 27000 years of 1970.
constexpr double kMaxZoneDays = 1e7;

double RoundHalfEven(double x) {
  if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
  return std::round(x);
}

bool FitsInt64(double x) { return x >= -9.2e18 && x <= 9.2e18; }

// A zone name that is not listed converts nothing: it is logged the first
// time, so that a mistyped machine setting does not pass for UTC unnoticed.
void LogUnknownZone(const std::string& zone_name) {
  struct Logged {
    std::mutex mu;
    std::set<std::string> names;
  };
  static Logged& logged = *new Logged;  // never destroyed: workers convert until the process ends
  {
    std::lock_guard lock(logged.mu);
    if (!logged.names.insert(zone_name).second) return;
  }
  debug_write("Unknown time zone \"" + zone_name + "\": times are not converted.");
}

// Applies a zone conversion of milliseconds to a date-time, keeping any part
// of it below a millisecond.
template <typename Convert>
TDateTime ShiftInZone(const std::string& zone_name, TDateTime dt, Convert convert) {
  const cvplatform::tz::Zone* zone = cvplatform::tz::FindZone(zone_name);
  if (!zone) LogUnknownZone(zone_name);
  if (!zone || !std::isfinite(dt) || std::fabs(dt - kUnixEpochDateTime) > kMaxZoneDays) return dt;
  const auto ms = int64_t(RoundHalfEven((dt - kUnixEpochDateTime) * double(kMsPerDay)));
  const int64_t shift = convert(zone->Info, ms) - ms;
  return shift == 0 ? dt : dt + double(shift) / double(kMsPerDay);
}

TDateTime Convert(TDateTime dt, TZoneConversion conversion, const std::string& zone) {
  switch (conversion) {
    case TZoneConversion::LocalToUtc:
      return local_to_utc_in_zone(zone, dt);
    case TZoneConversion::UtcToLocal:
      return utc_to_local_in_zone(zone, dt);
    case TZoneConversion::None:
      break;
  }
  return dt;
}

}  // namespace

std::string get_current_zone_name() {
  const auto& zones = cvplatform::tz::Zones();
  // The zone whose whole record equals the system's.
  if (const auto system = cvplatform::tz::GetTimeZoneInformation())
    for (const auto& zone : zones)
      if (zone.Info == *system) return zone.Name;
  // Else the zone whose standard name is the one the machine keeps.
  if (const auto standard_name = cvplatform::tz::ReadTimeZoneKeyValue("StandardName")) {
    const std::string wanted = cvplatform::AsciiLowerCase(*standard_name);
    for (const auto& zone : zones)
      if (cvplatform::AsciiLowerCase(zone.Info.StandardName.substr(0, 32)) == wanted) return zone.Name;
  }
  return {};
}

TDateTime local_to_utc_in_zone(const std::string& zone, TDateTime local) {
  return ShiftInZone(zone, local, cvplatform::tz::LocalToUtc);
}

TDateTime utc_to_local_in_zone(const std::string& zone, TDateTime utc) {
  return ShiftInZone(zone, utc, cvplatform::tz::UtcToLocal);
}

int32_t get_tz_bias() {
  const auto text = cvplatform::tz::ReadTimeZoneKeyValue("Bias");
  if (!text) throw cvplatform::registry::RegistryError("Invalid data type for 'Bias'");
  int32_t bias = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, bias);
  if (ec != std::errc() || end != last || first == last)
    throw cvplatform::registry::RegistryError("Invalid data type for 'Bias'");
  return bias;
}

int64_t count1601_to_unix_ms(int64_t minutes) {
  int64_t seconds = 0;
  if (__builtin_mul_overflow(minutes, int64_t{60}, &seconds))
    throw std::out_of_range("count1601_to_unix_ms: minutes out of range");
  const double days = double(seconds) / kSecondsPerDay + k1601DateTime;
  const double ms = RoundHalfEven((days - kUnixEpochDateTime) * kSecondsPerDay * 1000.0);
  if (!FitsInt64(ms)) throw std::out_of_range("count1601_to_unix_ms: result out of range");
  return int64_t(ms);
}

TDateTime UnixSecondsToDateTime(int64_t seconds) {
  return double(seconds) / kSecondsPerDay + kUnixEpochDateTime;
}

int64_t DateTimeToUnixSeconds(TDateTime dt) {
  const double x = (dt - kUnixEpochDateTime) * kSecondsPerDay;
  if (!std::isfinite(x) || !FitsInt64(x)) throw std::out_of_range("DateTimeToUnixSeconds: not a date");
  // A date-time holds a time only to its own precision: a value within that
  // precision of half a second is a tie and goes to the even second.
  const double ulp = std::nextafter(std::fabs(dt), std::numeric_limits<double>::infinity()) - std::fabs(dt);
  const double tolerance = 2.0 * ulp * kSecondsPerDay;
  const double floor = std::floor(x);
  if (tolerance < 0.25 && std::fabs(x - floor - 0.5) <= tolerance) {
    const auto f = int64_t(floor);
    return f % 2 == 0 ? f : f + 1;
  }
  return int64_t(std::round(x));
}

std::optional<int64_t> ParseServerTime(std::string_view text) {
  // from_chars reads a minus sign itself; a plus sign is taken off first.
  const bool plus = text.starts_with('+');
  const std::string_view body = plus ? text.substr(1) : text;
  const std::string_view digits = !plus && body.starts_with('-') ? body.substr(1) : body;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t value = 0;
  const char* last = body.data() + body.size();
  auto [end, ec] = std::from_chars(body.data(), last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<uint64_t> DateTimeToFileTime(TDateTime dt) {
  if (!std::isfinite(dt) || dt < k1601DateTime - 1.0 || dt >= kEndOfYear9999 + 1.0) return std::nullopt;
  // The platform's SYSTEMTIME holds whole milliseconds; the date-time is
  // rounded to them.
  const auto ms = int64_t(RoundHalfEven((dt - k1601DateTime) * double(kMsPerDay)));
  if (ms < 0 || ms >= int64_t(kEndOfYear9999 - k1601DateTime) * kMsPerDay) return std::nullopt;
  return uint64_t(ms) * 10'000;
}

std::optional<TDateTime> FileTimeToDateTime(uint64_t filetime) {
  const uint64_t ms = filetime / 10'000;  // the SYSTEMTIME drops what is below a millisecond
  if (ms >= uint64_t(kEndOfYear9999 - k1601DateTime) * kMsPerDay) return std::nullopt;
  const auto days = int64_t(ms / kMsPerDay);
  const auto in_day = int64_t(ms % kMsPerDay);
  return double(days) + k1601DateTime + double(in_day) / double(kMsPerDay);
}

std::optional<uint64_t> ServerTimeToFileTime(std::string_view text, TZoneConversion conversion,
                                             const std::string& zone) {
  const auto ms = ParseServerTime(text);
  if (!ms) return std::nullopt;
  const TDateTime dt = UnixSecondsToDateTime(*ms / 1000);  // drops the milliseconds, toward zero
  return DateTimeToFileTime(Convert(dt, conversion, zone));
}

std::optional<std::string> FileTimeToServerTime(uint64_t filetime, TZoneConversion conversion,
                                                const std::string& zone) {
  const auto dt = FileTimeToDateTime(filetime);
  if (!dt) return std::nullopt;
  return std::to_string(DateTimeToUnixSeconds(Convert(*dt, conversion, zone)) * 1000);
}

std::string LocalDateTimeText() {
  std::time_t now = static_cast<std::time_t>(cvplatform::WallClockUnixSeconds());
  std::tm tm{};
  localtime_r(&now, &tm);
  return cvplatform::i18n::FormatShortDateLongTime(tm);
}
