// The recurrence pattern of a series (PidLidAppointmentRecur): recognising
// its kind, reading and writing its fields for the server, creating a new
// pattern with its companion properties, and keeping the pattern's start in
// step with the series' start. Every access parses the whole value with
// TAppointmentRecurrencePattern and writes the whole value back.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/tz/tz.h"

namespace {

using namespace NamedProps;

using P = TItemProp;
using Pattern = TAppointmentRecurrencePattern;


constexpr LONG kSideEffectsOfSeries = 369;
constexpr LONG kIconRecurringAppointment = 1025;
constexpr LONG kIconAppointment = 1024;
constexpr char kPatternCreator[] = "CVlink (Halden)";

// February counts 28 days here, so the offsets that MinutesBeforeMonth and MonthStartOffset add up
// from this table are those of a year without a leap day, whatever year the series starts in.
constexpr int kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Two kinds of "nothing" come back: nullopt when the property is absent or not binary, an empty
// vector when it is there without bytes. The bytes are copied out, so the result does not depend
// on the property buffer, which is local to this call.
std::optional<std::vector<uint8_t>> ReadBinary(IMAPIProp* object, LONG lid) {
  MapiBuffer<SPropValue> value;
  if (!object || !get_named_prop_id(object, PSETID_Appointment, lid, PT_BINARY, value) ||
      PROP_TYPE(value->ulPropTag) != PT_BINARY)
    return std::nullopt;
  const SBinary& bin = value->Value.bin;
  if (bin.cb == 0 || bin.lpb == nullptr) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(bin.lpb, bin.lpb + bin.cb);
}

void WriteBinary(IMAPIProp* object, LONG lid, const std::vector<uint8_t>& bytes) {
  if (!object) return;
  PV v{};
  v.bin.cb = static_cast<ULONG>(bytes.size());
  v.bin.lpb = const_cast<BYTE*>(bytes.data());
  set_named_prop_id(object, PSETID_Appointment, lid, PT_BINARY, v);
}

// The pattern of a message; `present` tells whether it holds the property.
std::optional<Pattern> PatternOf(IMessage* message, bool* present = nullptr) {
  const auto bytes = ReadBinary(message, kLidAppointmentRecur);
  const bool there = bytes && !bytes->empty();
  // Set before the parse, so a value that does not parse still counts as present. Callers can thus
  // tell "no recurrence property" from "one that cannot be read", although both give nullopt.
  if (present) *present = there;
  if (!there) return std::nullopt;
  return Pattern::Parse(*bytes);
}

// Hours x 60 + minutes of a date-time (its seconds dropped).
uint32_t MinutesOfDay(TDateTime dt) {
  const double day = std::floor(dt);
  // Rounding to whole seconds first keeps a binary fraction just below a minute from losing that
  // minute: 09:30 is 34200 seconds and gives 570. A time that rounds up to 86400 seconds gives
  // 1440, which the remainder below turns into 0.
  const auto seconds = static_cast<int64_t>(std::nearbyint((dt - day) * 86400.0));
  return static_cast<uint32_t>(seconds / 60 % 1440);
}

// Year and month (1 to 12) of a date-time's calendar date.
void YearMonthOf(TDateTime dt, int64_t& year, int& month) {
  namespace chr = std::chrono;
  const auto days = static_cast<int64_t>(CalendarDateOf(dt) - kUnixEpochDateTime);
  const chr::year_month_day date{chr::sys_days{chr::days{days}}};
  year = static_cast<int>(date.year());
  month = static_cast<int>(static_cast<unsigned>(date.month()));
}

// Shifting writes the low byte first whatever the byte order of the machine: 0x0102 becomes 02 01.
void PutLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Writes eight 16-bit values, 16 bytes, in the field order of the Windows SYSTEMTIME, where the
// day of the week stands before the day.
void PutSystemTime(std::vector<uint8_t>& out, const cvplatform::tz::SystemTime& t) {
  for (uint16_t v : {t.Year, t.Month, t.DayOfWeek, t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds})
    PutLe16(out, v);
}

}  // namespace

// --- Kind ---------------------------------------------------------------------

std::string TLibOlAppointment::ReadRecurrenceKind(IMessage* message, bool* missing) {
  bool present = false;
  const auto pattern = PatternOf(message, &present);
  // An empty kind alone does not say that there is no recurrence, since an unparsable value gives
  // the same text; `missing` separates the two.
  if (missing) *missing = !present;
  return pattern ? std::string(RecurrenceKindText(pattern->Kind())) : std::string();
}

// Gives -1 when there is no usable pattern, so that 0 is not mistaken for "none".
int TLibOlAppointment::DeletedCountOffset(IMessage* message) {
  const auto pattern = PatternOf(message);
  if (!pattern || pattern->Kind() == TRecurrenceKind::None) return -1;
  return static_cast<int>(pattern->DeletedCountOffset());
}

// False also when there is no usable pattern, so false alone does not prove that the series has an
// end date.
bool TLibOlAppointment::HasNoEnd(IMessage* message) {
  const auto pattern = PatternOf(message);
  return pattern && pattern->Kind() != TRecurrenceKind::None && pattern->HasNoEnd();
}

// Besides returning the kind, this refreshes weekday_or_nth_, which the readers and setters below
// test; they must call it first or they would act on the state of an earlier pattern. "monthly2"
// becomes "monthly" with the flag set, "monthly" stays as it is with the flag cleared.
std::string TLibOlAppointment::GetRecurrenceType() {
  const std::string kind = ReadRecurrenceKind(message_.get());
  weekday_or_nth_ = kind == "daily2" || kind == "monthly2" || kind == "yearly2";
  if (weekday_or_nth_) return kind.substr(0, kind.size() - 1);
  return kind;
}

// An absent value, one that does not parse and one of kind None all give nullopt. The setters
// return on that, so they do not write over a value they could not interpret.
std::optional<TAppointmentRecurrencePattern> TLibOlAppointment::ReadPattern() const {
  auto pattern = PatternOf(message_.get());
  if (pattern && pattern->Kind() == TRecurrenceKind::None) return std::nullopt;
  return pattern;
}

// Replaces the whole value, so the pattern passed in must be complete: one read by ReadPattern and
// then changed, or a new one. The message is not saved here.
void TLibOlAppointment::WritePattern(const TAppointmentRecurrencePattern& pattern) {
  WriteBinary(message_.get(), kLidAppointmentRecur, pattern.Serialize());
}

TDateTime TLibOlAppointment::MasterInstant(TAppointmentFieldId id) {
  // The series' own start and end, also while the wrapper edits an occurrence.
  std::string text;
  InMasterMode([&] { GetField(id, text); });
  // Server times are in milliseconds and the division drops the fraction of a second. Text that
  // does not parse counts as 0, which is the start of 1970.
  return UnixSecondsToDateTime(ParseServerTime(text).value_or(0) / 1000);
}

// --- Readers ------------------------------------------------------------------------

std::string TLibOlAppointment::GetInterval() {
  const std::string kind = GetRecurrenceType();
  const auto pattern = ReadPattern();
  if (!pattern) return {};
  // A daily period is stored in minutes, so 4320 is every 3 days; weekly and monthly periods are
  // stored in their own unit.
  if (kind == "daily") return std::to_string(pattern->Period / 1440);
  if (kind == "weekly" || kind == "monthly") return std::to_string(pattern->Period);
  // A yearly period counts months: every n years is 12 x n.
  if (kind == "yearly") return std::to_string(std::max<uint32_t>(pattern->Period / 12, 1));
  return {};
}

std::string TLibOlAppointment::GetDays() {
  const std::string kind = GetRecurrenceType();
  const auto pattern = ReadPattern();
  if (!pattern) return {};
  // The first slot holds the days only for weekly series and the n-th weekday forms. In a plain
  // monthly or yearly series it holds the day of the month, which GetDayInMonth returns.
  if (kind == "weekly" || ((kind == "monthly" || kind == "yearly") && weekday_or_nth_))
    return std::to_string(pattern->PatternTypeSpecific[0]);
  return {};
}

std::string TLibOlAppointment::GetDayInMonth() {
  const std::string kind = GetRecurrenceType();
  const auto pattern = ReadPattern();
  if (!pattern || (kind != "monthly" && kind != "yearly")) return {};
  // In the n-th weekday form the week of the month is in slot 1, because slot 0 is taken by the
  // days.
  return std::to_string(pattern->PatternTypeSpecific[weekday_or_nth_ ? 1 : 0]);
}

std::string TLibOlAppointment::GetMonth() {
  const std::string kind = GetRecurrenceType();
  const auto pattern = ReadPattern();
  if (!pattern || kind != "yearly") return {};
  // Finds the month by reversing MinutesBeforeMonth. Months count from 0, so 84960 minutes (59
  // days) is "2", March. An offset that is not exactly a month's start gives an empty text.
  for (int m = 0; m < 12; ++m)
    if (MinutesBeforeMonth(m) == pattern->FirstDateTime) return std::to_string(m);
  return {};
}

std::string TLibOlAppointment::GetUntil() {
  const auto pattern = ReadPattern();
  if (!pattern || pattern->HasNoEnd()) return {};
  // The end date is read from the clip end property, not from the pattern's EndDate, so whoever
  // changes one must change the other, as SetUntil and SetNoEnd do.
  const auto clip_end = ReadItemFileTime(message_.get(), kClipEnd);
  if (!clip_end) return {};
  const auto utc = FileTimeToDateTime(*clip_end);
  if (!utc) return {};
  const TDateTime local_date = CalendarDateOf(utc_to_local_in_zone(TimeZoneName.Get(), *utc));
  // The local date goes out as midnight UTC of that same date. In a zone two hours ahead of UTC, a
  // clip end of 9 May 2024 22:00 UTC is local 10 May and gives 1715299200000.
  return std::to_string(DateTimeToUnixSeconds(local_date) * 1000);
}

// --- A new pattern --------------------------------------------------------------------

void TLibOlAppointment::CreateRecurrence(const std::string& kind) {
  IMessage* msg = message_.get();
  if (!msg) return;
  // Built before anything is touched: if no pattern results for this kind, the message keeps its
  // old recurrence and attachments.
  const auto pattern = Pattern::NewPattern(kind, nth_pattern_, OutlookMajorVersion.Get());
  if (!pattern) return;
  // The new pattern has no modified occurrences; the attachments of the old
  // ones would only stand for occurrences the series no longer has.
  bool missing = true;
  // This has to look at the property before WritePattern below fills it. An old value that does
  // not parse also counts as present, so its attachments go as well.
  ReadRecurrenceKind(msg, &missing);
  if (!missing) DeleteExceptionAttachments();
  LONG type = 0;
  if (kind == "daily") type = 1;
  if (kind == "weekly") type = 2;
  if (kind == "monthly") type = 3;
  if (kind == "yearly") type = 4;
  WritePattern(*pattern);
  WriteItemLong(msg, kRecurrenceType, type);
  WriteItemLong(msg, kSideEffects, kSideEffectsOfSeries);
  WriteItemBool(msg, kRecurring, true);
  WriteItemBool(msg, kExceptionalAttendees, false);
  WriteItemLong(msg, kIntendedBusyStatus, -1);
  const std::string zone = TimeZoneName.Get();
  WriteItemText(msg, kTimeZoneDescription, zone);
  WriteBinary(msg, kLidTimeZoneStruct, TimeZoneStruct(get_tz_bias(), zone));
  WriteItemText(msg, kRecurrencePatternText, kPatternCreator);
  WriteItemLong(msg, P::Std(PR_ICON_INDEX), kIconRecurringAppointment);
}

// Builds 48 bytes: three 32-bit biases, then a 16-bit year and a 16-byte date for standard time
// and the same for daylight time. The main bias is the caller's; the zone supplies only the other
// two and the switch dates. A zone name that is not found keeps the defaults set here.
std::vector<uint8_t> TLibOlAppointment::TimeZoneStruct(int32_t bias, const std::string& zone) {
  using cvplatform::tz::SystemTime;
  int32_t standard_bias = 0;
  int32_t daylight_bias = -60;
  // Last Sunday of October 03:00, last Sunday of March 02:00.
  SystemTime standard{0, 10, 0, 5, 3, 0, 0, 0};
  // With a year of 0 the day field is not a date but the week of the month, where 5 means the last
  // one; day of week 0 is Sunday.
  SystemTime daylight{0, 3, 0, 5, 2, 0, 0, 0};
  // The zone's own rule, so that a series in a zone with other (or without)
  // daylight saving dates keeps its local times all year.
  if (const auto* z = cvplatform::tz::FindZone(zone)) {
    standard_bias = z->Info.StandardBias;
    if (z->Info.HasDaylightRule()) {
      daylight_bias = z->Info.DaylightBias;
      standard = z->Info.StandardDate;
      daylight = z->Info.DaylightDate;
    } else {
      daylight_bias = 0;
      // A month of 0 in the switch dates is how Windows marks a zone without daylight saving.
      standard = daylight = SystemTime{};
    }
  }
  std::vector<uint8_t> out;
  PutLe32(out, static_cast<uint32_t>(bias));
  PutLe32(out, static_cast<uint32_t>(standard_bias));
  PutLe32(out, static_cast<uint32_t>(daylight_bias));
  PutLe16(out, 0);  // wStandardYear
  // A year other than 0 would make this a single date instead of a rule that repeats each year.
  standard.Year = 0;
  PutSystemTime(out, standard);
  PutLe16(out, 0);  // wDaylightYear
  daylight.Year = 0;
  PutSystemTime(out, daylight);
  return out;
}

// --- Setters ------------------------------------------------------------------------------

void TLibOlAppointment::SetInterval(const std::string& text) {
  if (text.empty()) return;  // no value: the pattern stays
  const int32_t value = ConvertItemInt32(text);
  const std::string kind = GetRecurrenceType();
  auto pattern = ReadPattern();
  if (!pattern) return;
  if (kind == "daily") {
    // Days become minutes: 3 is stored as 4320. FirstDateTime of daily and monthly series derives
    // from the period and is not changed here; UpdateRecurrenceOffsets recalculates it.
    pattern->Period = static_cast<uint32_t>(value) * 1440;
  } else if (kind == "weekly" || kind == "monthly") {
    pattern->Period = static_cast<uint32_t>(value);
  } else if (kind == "yearly" && value > 0) {
    // Every 2 years is stored as 24 months. Zero or a negative number does not get here and leaves
    // the pattern unwritten.
    pattern->Period = static_cast<uint32_t>(value) * 12;
  } else {
    return;
  }
  WritePattern(*pattern);
}

void TLibOlAppointment::SetDays(const std::string& text) {
  if (text.empty()) return;  // no value: the pattern stays
  const int32_t value = ConvertItemInt32(text);
  const std::string kind = GetRecurrenceType();
  auto pattern = ReadPattern();
  if (!pattern || (kind != "weekly" && kind != "monthly" && kind != "yearly")) return;
  pattern->PatternTypeSpecific[0] = static_cast<uint32_t>(value);
  WritePattern(*pattern);
}

void TLibOlAppointment::SetDayInMonth(const std::string& text) {
  if (text.empty()) return;  // no value: the pattern stays
  const int32_t value = ConvertItemInt32(text);
  // Also refreshes weekday_or_nth_ for the test below.
  const std::string kind = GetRecurrenceType();
  auto pattern = ReadPattern();
  if (!pattern || (kind != "monthly" && kind != "yearly")) return;
  // nth_pattern_ is the form set on the wrapper, weekday_or_nth_ the form found in the stored
  // pattern. The week is written only when both are the n-th form.
  if (nth_pattern_) {
    // The week of the month has its place only in the n-th weekday form.
    if (!weekday_or_nth_) return;
    pattern->PatternTypeSpecific[1] = static_cast<uint32_t>(value);
  } else {
    pattern->PatternTypeSpecific[0] = static_cast<uint32_t>(value);
  }
  WritePattern(*pattern);
}

void TLibOlAppointment::SetMonth(const std::string& text) {
  if (text.empty()) return;  // no value: the pattern stays
  const int32_t month = ConvertItemInt32(text);
  const std::string kind = GetRecurrenceType();
  auto pattern = ReadPattern();
  if (!pattern || kind != "yearly" || month < 0 || month > 11) return;
  // The month is stored as the minutes before it begins: 1, February, gives 31 x 1440 = 44640.
  // GetMonth recognises only these exact values.
  pattern->FirstDateTime = MinutesBeforeMonth(month);
  WritePattern(*pattern);
}

void TLibOlAppointment::SetUntil(const std::string& text) {
  if (text.empty()) {
    SetNoEnd();  // no end date: the series never ends
    return;
  }
  const auto until_ms = ParseServerTime(text);
  // Thrown before the pattern is read or written, so a bad date leaves the series unchanged.
  if (!until_ms) throw EConvertError("'" + text + "' is not a valid date");
  auto pattern = ReadPattern();
  if (!pattern) return;
  const bool had_no_end = pattern->HasNoEnd();
  // The date is taken from the value as it stands, without zone conversion, which mirrors what
  // GetUntil sends out.
  const TDateTime date = CalendarDateOf(UnixSecondsToDateTime(*until_ms / 1000));
  pattern->EndDate = DateTimeToPatternMinutes(date);
  // The clip end is the local midnight of that date converted to UTC; GetUntil converts it back,
  // so both must use the same zone.
  if (auto clip_end = DateTimeToFileTime(local_to_utc_in_zone(TimeZoneName.Get(), date)))
    WriteItemFileTime(message_.get(), kClipEnd, *clip_end);
  // A series that already had an end keeps its end type; only an endless one has to be switched,
  // or it would still count as endless.
  if (had_no_end) pattern->EndType = kEndAfterDate;
  WritePattern(*pattern);
}

bool TLibOlAppointment::RemoveRecurrence() {
  IMessage* msg = message_.get();
  bool missing = true;
  ReadRecurrenceKind(msg, &missing);
  // A value that is present but does not parse is removed too; false means there was nothing to
  // remove.
  if (!msg || missing) return false;
  DeleteExceptionAttachments();
  delete_named_prop_id(msg, PSETID_Appointment, kLidAppointmentRecur);
  WriteItemLong(msg, kRecurrenceType, 0);
  WriteItemBool(msg, kRecurring, false);
  // A single appointment's clip end is its end.
  if (auto end = ReadItemFileTime(msg, kEndWhole)) WriteItemFileTime(msg, kClipEnd, *end);
  WriteItemLong(msg, P::Std(PR_ICON_INDEX), kIconAppointment);
  return true;
}

// End type, end date and clip end change together, so that the pattern and the message's own
// property agree that the series is endless.
void TLibOlAppointment::SetNoEnd() {
  auto pattern = ReadPattern();
  if (!pattern) return;
  pattern->EndType = kEndNever;
  pattern->EndDate = kNoEndDate;
  // The marker date is converted as it stands, without the zone shift that SetUntil applies to a
  // real date.
  if (auto clip_end = DateTimeToFileTime(PatternMinutesToDateTime(kNoEndDate)))
    WriteItemFileTime(message_.get(), kClipEnd, *clip_end);
  WritePattern(*pattern);
}

void TLibOlAppointment::WriteRecurrenceStart(uint64_t start) {
  auto pattern = ReadPattern();
  const auto utc = FileTimeToDateTime(start);
  if (!pattern || !utc) return;
  // The start date is the local date whose midnight the start time offset
  // counts from.
  const TDateTime local = utc_to_local_in_zone(TimeZoneName.Get(), *utc);
  // Date and offset must come from the same local time. In a zone two hours ahead of UTC, a start
  // at 23:00 UTC is 01:00 the next day: that next day is stored, with an offset of 60.
  pattern->StartDate = DateTimeToPatternMinutes(CalendarDateOf(local));
  pattern->StartTimeOffset = MinutesOfDay(local);
  WritePattern(*pattern);
}

// Recalculates the values that depend on the period and on the series' start and end, so it has to
// run after those have been written. Weekly and yearly series keep their FirstDateTime; in a
// yearly one it encodes the month.
void TLibOlAppointment::UpdateRecurrenceOffsets() {
  const std::string kind = GetRecurrenceType();
  auto pattern = ReadPattern();
  if (!pattern) return;
  const TDateTime start = MasterInstant(TAppointmentFieldId::StartDate);
  const TDateTime end = MasterInstant(TAppointmentFieldId::EndDate);
  const TDateTime local_start = utc_to_local_in_zone(TimeZoneName.Get(), start);
  // FirstDateTime counts from the pattern's start date, the local one.
  if (kind == "daily" && !weekday_or_nth_) {
    // The period goes to days for the remainder and the result back to minutes: with a period of
    // 4320, a start 100 days after the base date leaves 1 day, stored as 1440.
    pattern->FirstDateTime = static_cast<uint32_t>(DaysOffsetModPeriod(pattern->Period / 1440, local_start) * 1440);
  } else if (kind == "monthly") {
    pattern->FirstDateTime = MonthStartOffset(pattern->Period, local_start);
  }
  // Each instant is rounded to whole minutes before subtracting, so that floating-point error
  // cannot shorten the duration by a minute.
  const int64_t duration =
      static_cast<int64_t>(std::nearbyint(end * 1440.0)) - static_cast<int64_t>(std::nearbyint(start * 1440.0));
  // Counted from midnight of the start date, so it may pass 1440: a start at 23:00 lasting two
  // hours gives 1380 + 120 = 1500.
  pattern->EndTimeOffset = static_cast<uint32_t>(duration + MinutesOfDay(local_start));
  WritePattern(*pattern);
}

// --- Calculations ------------------------------------------------------------------------------

uint32_t TLibOlAppointment::MinutesBeforeMonth(int month) {
  uint32_t days = 0;
  // Month 0 gives 0, and anything above 11 stops at the full 365 days instead of reading past the
  // table.
  for (int i = 0; i < month && i < 12; ++i) days += static_cast<uint32_t>(kMonthLength[i]);
  return days * 1440;
}

int64_t TLibOlAppointment::DaysOffsetModPeriod(int64_t period, TDateTime t) {
  if (period <= 0) return 0;
  const auto days = static_cast<int64_t>(CalendarDateOf(t) - k1601DateTime);
  // The remainder of a negative number is negative in C++, so the period is added once more: for a
  // date one day before the base and a period of 3, -1 becomes 2.
  return ((days % period) + period) % period;
}

uint32_t TLibOlAppointment::MonthStartOffset(int64_t period, TDateTime t) {
  if (period <= 0) return 0;
  int64_t year = 0;
  int month = 1;
  YearMonthOf(t, year, month);
  const int64_t months = 12 * (year - 1601) + month - 1;
  // May 2024 is 5080 months after January 1601; with a period of 12 the remainder is 4, so January
  // to April count: 120 days or 172800 minutes.
  const int64_t n = ((months % period) + period) % period;
  // Whole years of months first, so that a long period costs no loop.
  uint64_t days = static_cast<uint64_t>(n / 12) * 365;
  for (int64_t i = 0; i < n % 12; ++i) days += static_cast<uint64_t>(kMonthLength[i]);
  const uint64_t minutes = days * 1440;
  // The product is formed in 64 bits, so a result too large for the 32-bit field is capped at its
  // maximum instead of wrapping to a small offset.
  return minutes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(minutes);
}
