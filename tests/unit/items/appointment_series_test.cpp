// Series of the appointment wrapper on a real message store: the pattern's
// readers over every kind, new patterns with their companion properties,
// the setters, and modified occurrences written through exception mode and
// read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/items/ItemProperties.h"
#include "core/items/TAppointmentRecurrencePattern.h"
#include "support/calendar_dates.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "support/scoped_env.h"
#include "support/store_fixture.h"

namespace {

using cvtest::Minutes1601;
using cvtest::UtcMs;

using Pattern = TAppointmentRecurrencePattern;
using P = TItemProp;

const std::string kBerlin = "W. Europe Standard Time";
constexpr LONG kLidRecur = 0x8216;
const P kClipEnd = P::Named(PSETID_Appointment, 0x8236, PT_SYSTIME);

std::string Text(int64_t ms) { return std::to_string(ms); }

std::vector<uint8_t> RawPattern(IMessage* msg) {
  MapiBuffer<SPropValue> v;
  if (!get_named_prop_id(msg, PSETID_Appointment, kLidRecur, PT_BINARY, v)) return {};
  return {v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb};
}
std::optional<Pattern> PatternOf(IMessage* msg) { return Pattern::Parse(RawPattern(msg)); }
void SetRawPattern(IMessage* msg, const std::vector<uint8_t>& bytes) {
  PV v{};
  v.bin.cb = static_cast<ULONG>(bytes.size());
  v.bin.lpb = const_cast<BYTE*>(bytes.data());
  ASSERT_EQ(set_named_prop_id(msg, PSETID_Appointment, kLidRecur, PT_BINARY, v), S_OK);
}
std::vector<uint8_t> NamedBinary(IMessage* msg, LONG lid) {
  MapiBuffer<SPropValue> v;
  if (!get_named_prop_id(msg, PSETID_Appointment, lid, PT_BINARY, v)) return {};
  return {v->Value.bin.lpb, v->Value.bin.lpb + v->Value.bin.cb};
}

class AppointmentSeries : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    saved_zone_ = TimeZoneName.Get();
    saved_version_ = OutlookMajorVersion.Get();
    TimeZoneName.Set(kBerlin);
    OutlookMajorVersion.Set("11");
  }
  void TearDown() override {
    TimeZoneName.Set(saved_zone_);
    OutlookMajorVersion.Set(saved_version_);
    StoreFixture::TearDown();
  }

  ComPtr<IMAPIFolder> Calendar() { return env().Special(PR_IPM_APPOINTMENT_ENTRYID); }

  // A new saved appointment; its entry id in `id`.
  ComPtr<IMessage> NewItem() {
    TLibOlAppointment a;
    ComPtr<IMessage> msg;
    EXPECT_EQ(a.CreateInFolder(Calendar().get(), msg), S_OK);
    a.SetTitle("Standup");
    a.Save();
    return msg;
  }
  ComPtr<IMessage> Reopen(IMessage* msg) { return env().OpenMessage(cvtest::EntryIdOf(msg)); }

  // A daily series, 09:00 to 09:30 local from 2026-03-02, every day until
  // 2026-03-31, reminder 15 minutes, in room "A".
  ComPtr<IMessage> NewDailySeries() {
    auto msg = NewItem();
    TLibOlAppointment a;
    a.Attach(msg.get());
    a.CreateRecurrence("daily");
    a.SetStartDate(Text(UtcMs(2026, 3, 2, 8)));
    a.SetEndDate(Text(UtcMs(2026, 3, 2, 8, 30)));
    a.SetAlarm("15");
    a.SetLocation("A");
    a.SetInterval("1");
    a.SetUntil(Text(UtcMs(2026, 3, 31)));
    a.UpdateRecurrenceOffsets();
    a.Save();
    return msg;
  }

  // The server's date position of a local date: 00:00 UTC of that date.
  static int64_t OccurrenceMs(int y, int m, int d) { return UtcMs(y, m, d); }

  // The pattern's own consistency after a write: it parses, its lists are
  // sorted, and counts agree with each other and with the attachments.
  void ExpectConsistent(IMessage* master) {
    const auto p = PatternOf(master);
    ASSERT_TRUE(p) << "the pattern no longer parses";
    EXPECT_TRUE(std::is_sorted(p->DeletedInstanceDates.begin(), p->DeletedInstanceDates.end()));
    EXPECT_TRUE(std::is_sorted(p->ModifiedInstanceDates.begin(), p->ModifiedInstanceDates.end()));
    EXPECT_EQ(p->ExceptionInfo.size(), p->ModifiedInstanceDates.size());
    TLibOlAppointment a;
    a.Attach(master);
    EXPECT_EQ(static_cast<size_t>(a.GetExceptionCount()), p->ExceptionInfo.size());
    if (p->HasExtendedPart) {
      EXPECT_EQ(p->ExtendedException.size(), p->ExceptionInfo.size());
    }
  }

 private:
  cvtest::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  std::string saved_zone_;
  std::string saved_version_;
};

// --- Readers over every kind --------------------------------------------------------

TEST_F(AppointmentSeries, ReadersOverEveryKindAndUnrecognisedPatterns) {
  struct Row {
    const char* label;
    uint16_t frequency, pattern_type, calendar;
    uint32_t period, spec0, spec1, first, end_type;
    const char *type, *interval, *days, *day_in_month, *month;
    bool nth;
    int deleted_offset;
  };
  const uint32_t march = TLibOlAppointment::MinutesBeforeMonth(2);
  const Row rows[] = {
      {"daily", 0x200A, 0, 0, 2880, 0, 0, 0, kEndAfterDate, "daily", "2", "", "", "", false, 34},
      {"every week day", 0x200A, 1, 0, 0, 0x3E, 0, 0, kEndAfterDate, "daily", "0", "", "", "", true, 38},
      {"weekly", 0x200B, 1, 0, 2, 0x22, 0, 8640, kEndAfterDate, "weekly", "2", "34", "", "", false, 38},
      {"monthly", 0x200C, 2, 0, 3, 15, 0, 0, kEndAfterDate, "monthly", "3", "", "15", "", false, 38},
      {"monthly nth", 0x200C, 3, 0, 1, 0x04, 5, 0, kEndAfterDate, "monthly", "1", "4", "5", "", true, 42},
      {"yearly", 0x200D, 2, 0, 12, 10, 0, march, kEndAfterDate, "yearly", "1", "", "10", "2", false, 38},
      {"yearly nth", 0x200D, 3, 0, 12, 0x02, 2, 0, kEndNever, "yearly", "1", "2", "2", "0", true, 42},
      {"month end", 0x200C, 4, 0, 1, 31, 0, 0, kEndAfterDate, "", "", "", "", "", false, -1},
      {"other calendar", 0x200C, 2, 6, 1, 3, 0, 0, kEndAfterDate, "", "", "", "", "", false, -1},
      {"yearly, no month", 0x200D, 2, 0, 12, 3, 0, 77, kEndAfterDate, "yearly", "1", "", "3", "", false, 38},
  };
  auto msg = NewItem();
  // Clip end 2026-06-30 22:00 UTC, local midnight of 2026-07-01.
  WriteItemFileTime(msg.get(), kClipEnd, *UnixMsToFileTime(UtcMs(2026, 6, 30, 22)));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Pattern p;
    p.RecurFrequency = r.frequency;
    p.PatternType = r.pattern_type;
    p.CalendarType = r.calendar;
    p.Period = r.period;
    p.PatternTypeSpecific[0] = r.spec0;
    p.PatternTypeSpecific[1] = r.spec1;
    p.FirstDateTime = r.first;
    p.EndType = r.end_type;
    SetRawPattern(msg.get(), p.Serialize());
    TLibOlAppointment a;
    a.Attach(msg.get());
    EXPECT_EQ(a.GetRecurrenceType(), r.type);
    EXPECT_EQ(a.WeekdayOrNth(), r.nth);
    EXPECT_EQ(a.GetInterval(), r.interval);
    EXPECT_EQ(a.GetDays(), r.days);
    EXPECT_EQ(a.GetDayInMonth(), r.day_in_month);
    EXPECT_EQ(a.GetMonth(), r.month);
    const bool recognised = *r.type != '\0';
    EXPECT_EQ(a.GetUntil(), recognised && r.end_type == kEndAfterDate ? Text(UtcMs(2026, 7, 1)) : "");
    EXPECT_EQ(TLibOlAppointment::DeletedCountOffset(msg.get()), r.deleted_offset);
    EXPECT_EQ(TLibOlAppointment::HasNoEnd(msg.get()), recognised && r.end_type == kEndNever);
  }

  // Missing, truncated and corrupt values answer empty texts.
  const auto good = Pattern::NewPattern("weekly", false, "11")->Serialize();
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> corrupt = good;
  corrupt[38] = 0xFF;  // a deleted count far beyond the value
  corrupt[41] = 0x7F;
  for (const auto& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x04, 0x30, 0x04}, truncated, corrupt}) {
    if (bytes.empty()) {
      DeleteItemProp(msg.get(), P::Named(PSETID_Appointment, kLidRecur, PT_BINARY));
    } else {
      SetRawPattern(msg.get(), bytes);
    }
    TLibOlAppointment a;
    a.Attach(msg.get());
    bool missing = false;
    EXPECT_EQ(TLibOlAppointment::ReadRecurrenceKind(msg.get(), &missing), "");
    EXPECT_EQ(missing, bytes.empty());
    EXPECT_EQ(a.GetRecurrenceType(), "");
    EXPECT_EQ(a.GetInterval() + a.GetDays() + a.GetDayInMonth() + a.GetMonth() + a.GetUntil(), "");
    EXPECT_EQ(TLibOlAppointment::DeletedCountOffset(msg.get()), -1);
    // Setters leave such a value alone.
    a.SetInterval("3");
    a.SetUntil(Text(UtcMs(2026, 8, 1)));
    a.SetStartDate(Text(UtcMs(2026, 3, 2, 8)));
    a.UpdateRecurrenceOffsets();
    EXPECT_EQ(RawPattern(msg.get()), bytes);
  }
}

// --- New patterns -------------------------------------------------------------------

TEST_F(AppointmentSeries, NewPatternWithItsCompanionProperties) {
  struct Case {
    const char* kind;
    bool nth;
    const char* version;
    LONG type;
  };
  for (const Case& c : {Case{"daily", false, "9", 1}, Case{"weekly", false, "11", 2},
                        Case{"monthly", true, "10", 3}, Case{"yearly", false, "12", 4}}) {
    SCOPED_TRACE(c.kind);
    OutlookMajorVersion.Set(c.version);
    auto msg = NewItem();
    TLibOlAppointment a;
    a.Attach(msg.get());
    if (c.nth) a.SetNthPattern();
    a.CreateRecurrence(c.kind);
    a.Save();
    auto back = Reopen(msg.get());
    EXPECT_EQ(RawPattern(back.get()), Pattern::NewPattern(c.kind, c.nth, c.version)->Serialize());
    EXPECT_EQ(ReadItemLong(back.get(), P::Named(PSETID_Appointment, 0x8231, PT_LONG)), c.type);
    EXPECT_EQ(ReadItemLong(back.get(), P::Named(PSETID_Common, 0x8510, PT_LONG)), 369);
    EXPECT_EQ(ReadItemBool(back.get(), P::Named(PSETID_Appointment, 0x8223, PT_BOOLEAN)), true);
    EXPECT_EQ(ReadItemBool(back.get(), P::Named(PSETID_Appointment, 0x822B, PT_BOOLEAN)), false);
    EXPECT_EQ(ReadItemLong(back.get(), P::Named(PSETID_Appointment, 0x8224, PT_LONG)), -1);
    EXPECT_EQ(ReadItemText(back.get(), P::Named(PSETID_Appointment, 0x8234, PT_STRING8)), kBerlin);
    EXPECT_EQ(ReadItemText(back.get(), P::Named(PSETID_Appointment, 0x8232, PT_STRING8)), "CVlink (Halden)");
    EXPECT_EQ(ReadItemLong(back.get(), P::Std(PR_ICON_INDEX)), 1025);
    EXPECT_EQ(NamedBinary(back.get(), 0x8233), TLibOlAppointment::TimeZoneStruct(-60, kBerlin));
  }
  // Another kind text writes nothing.
  auto msg = NewItem();
  TLibOlAppointment a;
  a.Attach(msg.get());
  a.CreateRecurrence("hourly");
  EXPECT_TRUE(RawPattern(msg.get()).empty());
  EXPECT_FALSE(ReadItemLong(msg.get(), P::Std(PR_ICON_INDEX)));
}

TEST(AppointmentTimeZoneStruct, GoldenBytes) {
  const auto hex = [](const std::vector<uint8_t>& b) {
    std::string s;
    for (uint8_t v : b) s += "0123456789ABCDEF"[v >> 4], s += "0123456789ABCDEF"[v & 15];
    return s;
  };
  // Bias -60, standard bias 0, daylight bias -60; standard from the last
  // Sunday of October 03:00, daylight from the last Sunday of March 02:00.
  const std::string berlin =
      "C4FFFFFF" "00000000" "C4FFFFFF"
      "0000" "0000" "0A00" "0000" "0500" "0300" "0000" "0000" "0000"
      "0000" "0000" "0300" "0000" "0500" "0200" "0000" "0000" "0000";
  EXPECT_EQ(hex(TLibOlAppointment::TimeZoneStruct(-60, kBerlin)), berlin);
  // A zone that is not listed keeps that rule.
  EXPECT_EQ(hex(TLibOlAppointment::TimeZoneStruct(-60, "Nowhere")), berlin);
  // A zone without daylight saving time has no transition dates.
  EXPECT_EQ(hex(TLibOlAppointment::TimeZoneStruct(-540, "Tokyo Standard Time")),
            "E4FDFFFF" "00000000" "00000000" + std::string(2 * 36, '0'));
  // A zone with other dates: second Sunday of March 02:00 to first Sunday of
  // November 02:00, bias 300.
  EXPECT_EQ(hex(TLibOlAppointment::TimeZoneStruct(300, "Eastern Standard Time")),
            "2C010000" "00000000" "C4FFFFFF"
            "0000" "0000" "0B00" "0000" "0100" "0200" "0000" "0000" "0000"
            "0000" "0000" "0300" "0000" "0200" "0200" "0000" "0000" "0000");
  EXPECT_EQ(TLibOlAppointment::TimeZoneStruct(0, kBerlin).size(), 48u);
}

// --- Setters ----------------------------------------------------------------------------

TEST_F(AppointmentSeries, SettersWriteTheirFieldsAndGettersReadThemBack) {
  auto msg = NewItem();
  TLibOlAppointment a;
  a.Attach(msg.get());
  a.CreateRecurrence("weekly");
  a.SetStartDate(Text(UtcMs(2026, 3, 2, 8, 30)));  // 09:30 local
  a.SetEndDate(Text(UtcMs(2026, 3, 2, 9, 15)));
  a.SetInterval("2");
  a.SetDays("34");
  a.SetUntil(Text(UtcMs(2026, 6, 30)));
  a.UpdateRecurrenceOffsets();
  auto p = PatternOf(msg.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->StartDate, Minutes1601(2026, 3, 2));
  EXPECT_EQ(p->StartTimeOffset, 570u);
  EXPECT_EQ(p->EndTimeOffset, 615u);
  EXPECT_EQ(p->Period, 2u);
  EXPECT_EQ(p->PatternTypeSpecific[0], 34u);
  EXPECT_EQ(p->EndDate, Minutes1601(2026, 6, 30));
  EXPECT_EQ(p->FirstDateTime, 8640u);  // weekly keeps its skeleton's
  EXPECT_EQ(ReadItemFileTime(msg.get(), kClipEnd), UnixMsToFileTime(UtcMs(2026, 6, 29, 22)));  // local midnight
  EXPECT_EQ(a.GetInterval(), "2");
  EXPECT_EQ(a.GetDays(), "34");
  EXPECT_EQ(a.GetUntil(), Text(UtcMs(2026, 6, 30)));

  // Daily: the interval in minutes, FirstDateTime from the start day.
  a.CreateRecurrence("daily");
  a.SetStartDate(Text(UtcMs(2011, 4, 7, 6)));  // 08:00 local, as in the published example
  a.SetEndDate(Text(UtcMs(2011, 4, 7, 6, 30)));
  a.SetInterval("3");
  a.UpdateRecurrenceOffsets();
  p = PatternOf(msg.get());
  EXPECT_EQ(p->Period, 4320u);
  EXPECT_EQ(p->FirstDateTime, 1440u);
  EXPECT_EQ(p->StartTimeOffset, 480u);
  EXPECT_EQ(p->EndTimeOffset, 510u);
  EXPECT_EQ(a.GetInterval(), "3");

  // Monthly, n-th form: week of the month in the second slot.
  a.SetNthPattern();
  a.CreateRecurrence("monthly");
  a.SetInterval("2");
  a.SetDays("8");
  a.SetDayInMonth("5");
  a.SetStartDate(Text(UtcMs(2026, 5, 27, 10)));
  a.UpdateRecurrenceOffsets();
  p = PatternOf(msg.get());
  EXPECT_EQ(p->Kind(), TRecurrenceKind::Monthly2);
  EXPECT_EQ(p->PatternTypeSpecific[0], 8u);
  EXPECT_EQ(p->PatternTypeSpecific[1], 5u);
  EXPECT_EQ(p->FirstDateTime, TLibOlAppointment::MonthStartOffset(2, UnixSecondsToDateTime(UtcMs(2026, 5, 27) / 1000)));
  EXPECT_EQ(a.GetDayInMonth(), "5");

  // Yearly: the month; an interval of n years is 12 x n months.
  a.CreateRecurrence("yearly");
  a.SetMonth("0");
  EXPECT_EQ(a.GetInterval(), "1");
  a.SetInterval("5");
  EXPECT_EQ(a.GetMonth(), "0");
  EXPECT_EQ(PatternOf(msg.get())->FirstDateTime, 0u);
  EXPECT_EQ(PatternOf(msg.get())->Period, 60u);
  EXPECT_EQ(a.GetInterval(), "5");
  a.SetMonth("11");
  EXPECT_EQ(a.GetMonth(), "11");
  EXPECT_THROW(a.SetInterval("two"), EConvertError);
}

// Just after local midnight the UTC date is the day before; the pattern's
// start date is the local one its start time offset counts from.
TEST_F(AppointmentSeries, StartDateIsTheLocalDateOfTheStart) {
  auto msg = NewItem();
  TLibOlAppointment a;
  a.Attach(msg.get());
  a.CreateRecurrence("daily");
  a.SetStartDate(Text(UtcMs(2026, 3, 2, 23, 30)));  // 00:30 on 2026-03-03 local
  const auto p = PatternOf(msg.get());
  EXPECT_EQ(p->StartDate, Minutes1601(2026, 3, 3));
  EXPECT_EQ(p->StartTimeOffset, 30u);
}

// The end date goes to its own field, also when a deleted occurrence carries
// the same date as the old end.
TEST_F(AppointmentSeries, SetUntilWritesTheEndDateInItsPlace) {
  auto msg = NewItem();
  auto p = *Pattern::NewPattern("daily", false, "11");
  p.EndType = kEndNever;
  p.EndDate = kNoEndDate;
  p.DeletedInstanceDates = {Minutes1601(2026, 4, 1)};
  SetRawPattern(msg.get(), p.Serialize());
  WriteItemFileTime(msg.get(), kClipEnd, *UnixMsToFileTime(UtcMs(2026, 3, 31, 22)));  // 2026-04-01 local
  TLibOlAppointment a;
  a.Attach(msg.get());
  a.SetUntil(Text(UtcMs(2026, 5, 10)));
  const auto back = PatternOf(msg.get());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->EndDate, Minutes1601(2026, 5, 10));
  EXPECT_EQ(back->DeletedInstanceDates, std::vector<uint32_t>{Minutes1601(2026, 4, 1)});
  EXPECT_EQ(back->EndType, kEndAfterDate);
}

TEST_F(AppointmentSeries, ZeroIntervalIsNoDivision) {
  for (const char* kind : {"daily", "monthly"}) {
    auto msg = NewItem();
    TLibOlAppointment a;
    a.Attach(msg.get());
    a.CreateRecurrence(kind);
    a.SetStartDate(Text(UtcMs(2026, 3, 2, 8)));
    a.SetEndDate(Text(UtcMs(2026, 3, 2, 9)));
    a.UpdateRecurrenceOffsets();  // Period is still 0
    const auto p = PatternOf(msg.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->FirstDateTime, 0u);
    EXPECT_EQ(p->EndTimeOffset, 600u);
  }
  EXPECT_EQ(TLibOlAppointment::DaysOffsetModPeriod(0, 46000.5), 0);
  EXPECT_EQ(TLibOlAppointment::MonthStartOffset(0, 46000.5), 0u);
}

TEST(AppointmentSeriesCalculations, MonthsAndDays) {
  EXPECT_EQ(TLibOlAppointment::MinutesBeforeMonth(0), 0u);
  EXPECT_EQ(TLibOlAppointment::MinutesBeforeMonth(1), 31u * 1440);
  EXPECT_EQ(TLibOlAppointment::MinutesBeforeMonth(11), 334u * 1440);
  // 2011-04-07 is day 149845 after 1601-01-01.
  const TDateTime april7 = UnixSecondsToDateTime(UtcMs(2011, 4, 7, 8) / 1000);
  EXPECT_EQ(TLibOlAppointment::DaysOffsetModPeriod(3, april7), 1);
  // 1601-01 is month 0; 1601-03 with a period of 2 is month 0 again, 1601-04
  // month 1 (January's 31 days before it).
  EXPECT_EQ(TLibOlAppointment::MonthStartOffset(2, k1601DateTime + 60), 0u);
  EXPECT_EQ(TLibOlAppointment::MonthStartOffset(2, k1601DateTime + 91), 31u * 1440);
  EXPECT_EQ(TLibOlAppointment::MonthStartOffset(12, k1601DateTime + 365 + 59), 59u * 1440);
}

// --- Modified and deleted occurrences -----------------------------------------------------

struct Change {
  int day;          // of March 2026
  int new_day;      // where the occurrence moves
  int hour;         // its new start, UTC
  const char* title;
  const char* location;
  const char* shown_as;
  const char* alarm;
};

TEST_F(AppointmentSeries, OccurrencesRoundTripThroughExceptionMode) {
  for (const char* version : {"10", "11"}) {
    SCOPED_TRACE(version);
    OutlookMajorVersion.Set(version);
    auto master = NewDailySeries();
    // Out of date order, twice on the 10th, one free and without reminder.
    const Change changes[] = {
        {10, 10, 10, "Late standup", "B", "2", "30"},
        {5, 6, 7, "Moved a day", "A", "1", "15"},
        {20, 20, 8, "Free one", "A", "0", "0"},
        {10, 10, 11, "Later still", "C", "3", "5"},
    };
    for (const Change& c : changes) {
      auto series = Reopen(master.get());
      TLibOlAppointment w;
      w.RecurrenceId = "4711";
      w.OccurrenceDateMs = OccurrenceMs(2026, 3, c.day);
      w.Attach(series.get());
      w.SetTitle(c.title);
      w.SetLocation(c.location);
      w.SetStartDate(Text(UtcMs(2026, 3, c.new_day, c.hour)));
      w.SetEndDate(Text(UtcMs(2026, 3, c.new_day, c.hour, 45)));
      w.SetShownAs(c.shown_as);
      w.SetAlarm(c.alarm);
      w.Save();
      ExpectConsistent(Reopen(master.get()).get());
    }

    auto series = Reopen(master.get());
    const auto p = PatternOf(series.get());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->DeletedInstanceDates,
              (std::vector<uint32_t>{Minutes1601(2026, 3, 5), Minutes1601(2026, 3, 10), Minutes1601(2026, 3, 20)}));
    // The second change of the 10th keeps the date of the first.
    EXPECT_EQ(p->ModifiedInstanceDates,
              (std::vector<uint32_t>{Minutes1601(2026, 3, 6), Minutes1601(2026, 3, 10), Minutes1601(2026, 3, 20)}));
    EXPECT_EQ(p->HasExtendedPart, version == std::string("11"));
    const auto& free_one = p->ExceptionInfo[p->FindException(Minutes1601(2026, 3, 20))];
    EXPECT_EQ(free_one.BusyStatus, 0u);
    EXPECT_TRUE(free_one.OverrideFlags & ARO_REMINDER);
    EXPECT_EQ(free_one.ReminderSet, 0u);
    EXPECT_FALSE(free_one.OverrideFlags & ARO_LOCATION);  // the series' own
    const auto& moved = p->ExceptionInfo[p->FindException(Minutes1601(2026, 3, 5))];
    EXPECT_EQ(moved.OriginalStartDate, Minutes1601(2026, 3, 5, 9));  // scheduled local start
    EXPECT_EQ(moved.StartDateTime, Minutes1601(2026, 3, 6, 8));      // new local start

    // Each occurrence reads back through exception mode as written last.
    for (const Change& c : {changes[1], changes[2], changes[3]}) {
      SCOPED_TRACE(c.title);
      TLibOlAppointment w;
      w.RecurrenceId = "4711";
      w.OccurrenceDateMs = OccurrenceMs(2026, 3, c.day);
      w.Attach(series.get());
      std::string text;
      w.GetTitle(text);
      EXPECT_EQ(text, c.title);
      w.GetLocation(text);
      EXPECT_EQ(text, c.location);
      w.GetShownAs(text);
      EXPECT_EQ(text, c.shown_as);
      w.GetAlarm(text);
      EXPECT_EQ(text, c.alarm);
      w.GetStartDate(text);
      EXPECT_EQ(text, Text(UtcMs(2026, 3, c.new_day, c.hour)));
      w.GetEndDate(text);
      EXPECT_EQ(text, Text(UtcMs(2026, 3, c.new_day, c.hour, 45)));
    }

    // A deleted occurrence (only in the deleted list) is reported; the
    // modified ones are not.
    auto q = *p;
    q.DeletedInstanceDates.insert(q.DeletedInstanceDates.begin() + 1, Minutes1601(2026, 3, 7));
    SetRawPattern(series.get(), q.Serialize());
    TLibOlAppointment a;
    a.Attach(series.get());
    std::vector<std::string> deleted = {"stale"};
    a.GetDeletedExceptions(deleted);
    EXPECT_EQ(deleted, std::vector<std::string>{std::to_string(Minutes1601(2026, 3, 7))});
  }
}

// A series written by one version and edited by another keeps one extended
// exception per modified occurrence, whichever way round.
TEST_F(AppointmentSeries, SeriesStaysWellFormedAcrossVersions) {
  for (const auto& [first, second] : {std::pair{"11", "10"}, std::pair{"10", "11"}}) {
    SCOPED_TRACE(std::string(first) + " then " + second);
    OutlookMajorVersion.Set(first);
    auto master = NewDailySeries();
    int day = 3;
    for (const char* version : {first, second, first}) {
      OutlookMajorVersion.Set(version);
      auto series = Reopen(master.get());
      TLibOlAppointment w;
      w.RecurrenceId = "1";
      w.OccurrenceDateMs = OccurrenceMs(2026, 3, day);
      w.Attach(series.get());
      w.SetTitle(std::string("Grüße ") + version);
      w.SetStartDate(Text(UtcMs(2026, 3, day, 12)));
      w.SetEndDate(Text(UtcMs(2026, 3, day, 13)));
      w.Save();
      ExpectConsistent(Reopen(master.get()).get());
      day += 2;
    }
    const auto p = PatternOf(Reopen(master.get()).get());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->HasExtendedPart);
    ASSERT_EQ(p->ExtendedException.size(), 3u);
    EXPECT_EQ(p->ExtendedException[0].WideCharSubject, std::u16string(u"Grüße ") + (std::string(first) == "11" ? u"11" : u"10"));
  }
}

// Participants make the occurrence a meeting, but its own message keeps no
// recipients; a subject longer than the format holds is cut.
TEST_F(AppointmentSeries, MeetingOccurrenceAndLongSubject) {
  auto master = NewDailySeries();
  TLibOlAppointment w;
  w.RecurrenceId = "1";
  w.OccurrenceDateMs = OccurrenceMs(2026, 3, 4);
  w.Attach(master.get());
  w.Exception.ToUsers = {"anna@example.org", "accept"};
  w.SetTitle(std::string(70000, 'x'));
  w.Save();
  auto series = Reopen(master.get());
  ExpectConsistent(series.get());
  const auto p = PatternOf(series.get());
  ASSERT_EQ(p->ExceptionInfo.size(), 1u);
  EXPECT_EQ(p->ExceptionInfo[0].MeetingType, 1u);
  EXPECT_EQ(p->ExceptionInfo[0].Subject.size(), kMaxExceptionTextBytes);
  TLibOlAppointment a;
  a.Attach(series.get());
  RAttachment record;
  ASSERT_EQ(a.ReadException(0, record), 0);
  EXPECT_TRUE(record.ToUsers.empty());
  EXPECT_EQ(a.ReadException(1, record), 1);
}

// A modified occurrence whose series can no longer be saved (deleted from
// the store meanwhile) reports the failure: the apply must not count it as
// written.
TEST_F(AppointmentSeries, OccurrenceSaveReportsTheFailedSeriesSave) {
  auto master = NewDailySeries();
  TLibOlAppointment w;
  w.RecurrenceId = "1";
  w.OccurrenceDateMs = OccurrenceMs(2026, 3, 4);
  w.Attach(master.get());
  std::vector<uint8_t> eid = cvtest::EntryIdOf(master.get());
  SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
  ENTRYLIST list{1, &bin};
  ASSERT_EQ(Calendar()->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  w.SetTitle("Moved");
  EXPECT_TRUE(FAILED(w.Save()));
}

// The hidden attachment and its message for one occurrence of a series that
// runs past midnight (22:00 to 01:00 local).
TEST_F(AppointmentSeries, ExceptionAttachmentAndItsMessage) {
  auto master = NewItem();
  {
    TLibOlAppointment a;
    a.Attach(master.get());
    a.CreateRecurrence("daily");
    a.SetStartDate(Text(UtcMs(2026, 3, 2, 21)));
    a.SetEndDate(Text(UtcMs(2026, 3, 3, 0)));
    a.SetInterval("1");
    a.Save();
  }
  TLibOlAppointment w;
  w.RecurrenceId = "7";
  w.OccurrenceDateMs = OccurrenceMs(2026, 3, 4);
  w.Attach(master.get());
  w.SetTitle("Night shift");
  w.SetStartDate(Text(UtcMs(2026, 3, 4, 20)));
  w.SetEndDate(Text(UtcMs(2026, 3, 4, 23)));
  w.SetAlarm("10");
  w.SetCategories("Work");
  ASSERT_EQ(w.Save(), S_OK);

  auto series = Reopen(master.get());
  TLibOlAppointment a;
  a.Attach(series.get());
  RAttachment record;
  ASSERT_EQ(a.ReadException(0, record), 0);
  EXPECT_EQ(record.Categories, "Work");
  ComPtr<IAttach> attach;
  ASSERT_EQ(series->OpenAttach(static_cast<ULONG>(a.ExceptionAttachNum()), nullptr, 0, attach.put()), S_OK);
  EXPECT_EQ(ReadItemLong(attach.get(), P::Std(PR_ATTACH_METHOD)), 5);
  EXPECT_EQ(ReadItemBool(attach.get(), P::Std(PR_ATTACHMENT_HIDDEN)), true);
  EXPECT_EQ(ReadItemLong(attach.get(), P::Std(PR_RENDERING_POSITION)), -1);
  EXPECT_EQ(ReadItemLong(attach.get(), P::Std(PR_ATTACHMENT_FLAGS)), 2);
  // Local start and end.
  EXPECT_EQ(ReadItemFileTime(attach.get(), P::Std(PR_EXCEPTION_STARTTIME)), UnixMsToFileTime(UtcMs(2026, 3, 4, 21)));
  EXPECT_EQ(ReadItemFileTime(attach.get(), P::Std(PR_EXCEPTION_ENDTIME)), UnixMsToFileTime(UtcMs(2026, 3, 5, 0)));
  ComPtr<IMessage> occurrence;
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                 reinterpret_cast<LPUNKNOWN*>(occurrence.put())),
            S_OK);
  EXPECT_EQ(ReadItemText(occurrence.get(), P::Std(PR_MESSAGE_CLASS)),
            "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}");
  // Scheduled 22:00 local on the 4th; the end keeps the series' three hours.
  EXPECT_EQ(ReadItemFileTime(occurrence.get(), P::Std(PR_START_DATE)), UnixMsToFileTime(UtcMs(2026, 3, 4, 21)));
  EXPECT_EQ(ReadItemFileTime(occurrence.get(), P::Std(PR_END_DATE)), UnixMsToFileTime(UtcMs(2026, 3, 5, 0)));
  EXPECT_EQ(ReadItemFileTime(occurrence.get(), P::Named(PSETID_Common, 0x8560, PT_SYSTIME)),
            UnixMsToFileTime(UtcMs(2026, 3, 4, 19, 50)));  // reminder signal
  EXPECT_EQ(ReadItemBool(occurrence.get(), P::Named(PSETID_Appointment, 0x8206, PT_BOOLEAN)), true);
  EXPECT_EQ(ReadItemText(occurrence.get(), P::Std(PR_SUBJECT)), "Night shift");
}

}  // namespace
