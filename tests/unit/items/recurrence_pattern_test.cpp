// The recurrence pattern codec: skeletons byte for byte, the published
// example values, truncated and corrupt values, and the writing of modified
// occurrences into the structure.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/Unit_TimeZone.h"
#include "core/items/TAppointmentRecurrencePattern.h"
#include "support/calendar_dates.h"

namespace {

using cvtest::Minutes1601;
using cvtest::UtcMs;

using P = TAppointmentRecurrencePattern;

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}


// Where ExceptionCount lies: after both instance lists, the start and end
// date, the second versions and the time offsets.
size_t ExceptionCountOffset(const P& p) {
  return p.DeletedCountOffset() + 8 + 4 * (p.DeletedInstanceDates.size() + p.ModifiedInstanceDates.size()) + 24;
}

// --- Skeletons ------------------------------------------------------------

// The recurrence part of each kind's skeleton, written out field by field:
// versions, frequency, pattern and calendar type, first date, period, sliding
// flag, pattern-specific bytes, end type, occurrence count, first day of
// week, both instance counts, start and end date.
struct KindSkeleton {
  const char* kind;
  bool nth;
  const char* hex;
};
const KindSkeleton kKindSkeletons[] = {
    {"daily", false,
     "0430 0430 0A20 0000 0000 00000000 00000000 00000000 21200000 01000000 00000000 00000000 00000000 "
     "00000000 00000000"},
    {"weekly", false,
     "0430 0430 0B20 0100 0000 C0210000 00000000 00000000 3E000000 21200000 01000000 00000000 00000000 "
     "00000000 00000000 00000000"},
    {"monthly", false,
     "0430 0430 0C20 0200 0000 00000000 00000000 00000000 00000000 21200000 08000000 00000000 00000000 "
     "00000000 00000000 00000000"},
    {"monthly", true,
     "0430 0430 0C20 0300 0000 00000000 00000000 00000000 00000000 00000000 21200000 08000000 00000000 "
     "00000000 00000000 00000000 00000000"},
    {"yearly", false,
     "0430 0430 0D20 0200 0000 00000000 0C000000 00000000 00000000 21200000 01000000 00000000 00000000 "
     "00000000 00000000 00000000"},
    {"yearly", true,
     "0430 0430 0D20 0300 0000 00000000 0C000000 00000000 00000000 00000000 21200000 01000000 00000000 "
     "00000000 00000000 00000000 00000000"},
};
// The appointment part by the host's major version: second versions, both
// time offsets, the exception count, and for 11 the two reserved-block sizes.
struct VersionTail {
  const char* version;
  const char* hex;
};
const VersionTail kVersionTails[] = {
    {"9", "06300000 06300000 00000000 00000000 0000"},
    {"10", "06300000 07300000 00000000 00000000 0000"},
    {"11", "06300000 08300000 00000000 00000000 0000 00000000 00000000"},
    {"12", "06300000 08300000 00000000 00000000 0000"},
};

TEST(RecurrencePattern, SkeletonsAreWrittenByteForByte) {
  for (const auto& k : kKindSkeletons) {
    for (const auto& v : kVersionTails) {
      SCOPED_TRACE(std::string(k.kind) + (k.nth ? " nth " : " ") + v.version);
      const auto p = P::NewPattern(k.kind, k.nth, v.version);
      ASSERT_TRUE(p);
      const auto bytes = p->Serialize();
      EXPECT_EQ(bytes, Hex(std::string(k.hex) + v.hex));
      // 68, 72 or 76 bytes, and 8 more for 11.
      const size_t base = std::string_view(k.kind) == "daily" ? 68 : k.nth ? 76 : 72;
      EXPECT_EQ(bytes.size(), base + (std::string_view(v.version) == "11" ? 8 : 0));
      const auto back = P::Parse(bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->Serialize(), bytes);
    }
  }
  EXPECT_FALSE(P::NewPattern("hourly", false, "11"));
  EXPECT_FALSE(P::NewPattern("", false, "11"));
}

// --- Kinds ------------------------------------------------------------------

TEST(RecurrencePattern, KindsAndTheirOffsets) {
  struct Case {
    uint16_t frequency, pattern_type, calendar;
    TRecurrenceKind kind;
    size_t deleted_offset;
  };
  const Case cases[] = {
      {0x200A, 0, 0, TRecurrenceKind::Daily, 34},     {0x200A, 1, 0, TRecurrenceKind::Daily2, 38},
      {0x200B, 1, 0, TRecurrenceKind::Weekly, 38},    {0x200C, 2, 0, TRecurrenceKind::Monthly, 38},
      {0x200C, 3, 0, TRecurrenceKind::Monthly2, 42},  {0x200D, 2, 0, TRecurrenceKind::Yearly, 38},
      {0x200D, 3, 0, TRecurrenceKind::Yearly2, 42},
      // Not recognised: month end, another calendar, a mismatch of
      // frequency and pattern type, the Hijri forms.
      {0x200C, 4, 0, TRecurrenceKind::None, 38},      {0x200C, 2, 1, TRecurrenceKind::None, 38},
      {0x200B, 0, 0, TRecurrenceKind::None, 34},      {0x200D, 0xA, 0, TRecurrenceKind::None, 38},
      {0x200A, 2, 0, TRecurrenceKind::None, 38},
  };
  for (const auto& c : cases) {
    P p;
    p.RecurFrequency = c.frequency;
    p.PatternType = c.pattern_type;
    p.CalendarType = c.calendar;
    SCOPED_TRACE(std::to_string(c.frequency) + "/" + std::to_string(c.pattern_type));
    const auto back = P::Parse(p.Serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Kind(), c.kind);
    EXPECT_EQ(back->DeletedCountOffset(), c.deleted_offset);
  }
  P unknown;
  unknown.PatternType = 0x0005;  // no layout is known for it
  EXPECT_FALSE(P::Parse(unknown.Serialize()));
}

// --- The published examples ---------------------------------------------------

// Every Monday, Thursday and Friday from 10:00 to 10:30, ending after 12
// occurrences; the one on Monday 2007-04-16 moved to 11:00-11:30 with a new
// subject and location.
const char* kWeeklyMeeting =
    "043004300B2001000000C0210000010000000000000032000000222000000C0000000000000001000000A096BC0C01000000A096"
    "BC0C8020BC0C20ADBC0C0630000009300000580200007602000001003499BC0C5299BC0CF898BC0C11002200210053696D706C"
    "6520526563757272656E6365207769746820657863657074696F6E730800070033342F343134310000000004000000000000000"
    "00000003499BC0C5299BC0CF898BC0C2100530069006D0070006C006500200052006500630075007200720065006E00630065"
    "0020007700690074006800200065007800630065007000740069006F006E0073000700330034002F0034003100340031000000"
    "000000000000";

// Every three days from 2011-04-07 until 2011-05-04, 08:00 to 08:30; the
// occurrences of 2011-04-19 and 2011-04-22 deleted.
const char* kDailyDeleted =
    "043004300A2000000000A0050000E010000000000000212000000A0000000000000002000000A0C1DC0C80D2DC0C00000000207E"
    "DC0C0016DD0C0630000009300000E0010000FE01000000000000000000000000";

TEST(RecurrencePattern, PublishedExamplesParseToTheirStatedValues) {
  const auto weekly_bytes = Hex(kWeeklyMeeting);
  ASSERT_EQ(weekly_bytes.size(), 0x0106u);
  const auto w = P::Parse(weekly_bytes);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Kind(), TRecurrenceKind::Weekly);
  EXPECT_EQ(w->Period, 1u);
  EXPECT_EQ(w->PatternTypeSpecific[0], 0x02u | 0x10u | 0x20u);  // Monday, Thursday, Friday
  EXPECT_EQ(w->EndType, kEndAfterCount);
  EXPECT_EQ(w->OccurrenceCount, 12u);
  EXPECT_EQ(w->StartTimeOffset, 600u);
  EXPECT_EQ(w->EndTimeOffset, 630u);
  EXPECT_EQ(w->WriterVersion2, 0x3009u);
  ASSERT_EQ(w->DeletedInstanceDates, std::vector<uint32_t>{Minutes1601(2007, 4, 16)});
  ASSERT_EQ(w->ModifiedInstanceDates, std::vector<uint32_t>{Minutes1601(2007, 4, 16)});
  ASSERT_EQ(w->ExceptionInfo.size(), 1u);
  const auto& e = w->ExceptionInfo[0];
  EXPECT_EQ(e.OverrideFlags, ARO_SUBJECT | ARO_LOCATION);
  EXPECT_EQ(e.Subject, "Simple Recurrence with exceptions");
  EXPECT_EQ(e.Location, "34/4141");
  EXPECT_EQ(count1601_to_unix_ms(e.OriginalStartDate), UtcMs(2007, 4, 16, 10));
  EXPECT_EQ(count1601_to_unix_ms(e.StartDateTime), UtcMs(2007, 4, 16, 11));
  EXPECT_EQ(count1601_to_unix_ms(e.EndDateTime), UtcMs(2007, 4, 16, 11, 30));
  ASSERT_TRUE(w->HasExtendedPart);
  ASSERT_EQ(w->ExtendedException.size(), 1u);
  EXPECT_TRUE(w->ExtendedException[0].HasChangeHighlight);
  EXPECT_EQ(w->ExtendedException[0].WideCharSubject, u"Simple Recurrence with exceptions");
  EXPECT_EQ(w->ExtendedException[0].WideCharLocation, u"34/4141");
  EXPECT_EQ(w->Serialize(), weekly_bytes);

  const auto daily_bytes = Hex(kDailyDeleted);
  ASSERT_EQ(daily_bytes.size(), 0x0054u);
  const auto d = P::Parse(daily_bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Kind(), TRecurrenceKind::Daily);
  EXPECT_EQ(d->Period, 3u * 1440);
  EXPECT_EQ(d->FirstDateTime, 1440u);
  EXPECT_EQ(d->EndType, kEndAfterDate);
  EXPECT_EQ(d->OccurrenceCount, 10u);
  EXPECT_EQ(d->DeletedInstanceDates, (std::vector<uint32_t>{Minutes1601(2011, 4, 19), Minutes1601(2011, 4, 22)}));
  EXPECT_TRUE(d->ModifiedInstanceDates.empty());
  EXPECT_EQ(d->StartDate, Minutes1601(2011, 4, 7));
  EXPECT_EQ(d->EndDate, Minutes1601(2011, 5, 4));
  EXPECT_EQ(d->StartTimeOffset, 480u);
  EXPECT_EQ(d->EndTimeOffset, 510u);
  EXPECT_TRUE(d->ExceptionInfo.empty());
  EXPECT_EQ(d->Serialize(), daily_bytes);
}

// The same meeting with the extended exceptions in the shape without the
// change-highlight block, which the reader takes as well.
TEST(RecurrencePattern, ExtendedExceptionsAreReadInEitherShape) {
  auto w = P::Parse(Hex(kWeeklyMeeting));
  ASSERT_TRUE(w);
  w->ExtendedException[0].HasChangeHighlight = false;
  w->ExtendedException[0].ChangeHighlight.clear();
  const auto bytes = w->Serialize();
  const auto back = P::Parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->ExtendedException[0].HasChangeHighlight);
  EXPECT_EQ(back->ExtendedException[0].WideCharLocation, u"34/4141");
  EXPECT_EQ(back->Serialize(), bytes);
}

// --- Truncated and corrupt values -------------------------------------------------

TEST(RecurrencePattern, TruncatedOrCorruptValuesAreRefused) {
  const std::string daily11 = std::string(kKindSkeletons[0].hex) + kVersionTails[2].hex;
  const std::string monthly_nth10 = std::string(kKindSkeletons[3].hex) + kVersionTails[1].hex;
  for (const std::string& hex : {std::string(kWeeklyMeeting), std::string(kDailyDeleted), daily11, monthly_nth10}) {
    const auto full = Hex(hex);
    ASSERT_TRUE(P::Parse(full));
    for (size_t n = 0; n < full.size(); ++n) {
      // Copied, so that a read past the end shows under the address sanitizer.
      const std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      const auto p = P::Parse(cut.data(), cut.size());
      // A value cut right after the ExceptionInfo list is the older shape and
      // still whole; every other cut is refused.
      if (p) {
        EXPECT_FALSE(p->HasExtendedPart) << n;
      }
    }
    auto longer = full;
    longer.push_back(0);
    EXPECT_FALSE(P::Parse(longer)) << "a byte after the end";
  }
  EXPECT_FALSE(P::Parse(nullptr, 0));

  // Counts far beyond the value.
  auto daily = Hex(kDailyDeleted);
  daily[34] = 0xFF;
  daily[35] = 0xFF;
  daily[36] = 0xFF;
  daily[37] = 0x7F;
  EXPECT_FALSE(P::Parse(daily));
  auto weekly = Hex(kWeeklyMeeting);
  const size_t exception_count_at = ExceptionCountOffset(*P::Parse(weekly));
  ASSERT_EQ(weekly[exception_count_at], 1);
  weekly[exception_count_at] = 0xFF;
  weekly[exception_count_at + 1] = 0xFF;
  EXPECT_FALSE(P::Parse(weekly));
  // A subject longer than the rest of the value.
  weekly = Hex(kWeeklyMeeting);
  weekly[exception_count_at + 2 + 14 + 2] = 0xFF;
  EXPECT_FALSE(P::Parse(weekly));
}

// --- Modified occurrences ---------------------------------------------------------

// An occurrence scheduled at 10:00 on `day`, moved to `start` (minutes).
TExceptionInfo Info(uint32_t day, uint32_t start, std::string subject, uint16_t extra_flags = 0) {
  TExceptionInfo e;
  e.StartDateTime = start;
  e.EndDateTime = start + 30;
  e.OriginalStartDate = day + 600;
  e.OverrideFlags = ARO_SUBJECT | ARO_BUSYSTATUS | extra_flags;
  e.Subject = std::move(subject);
  e.BusyStatus = 2;
  return e;
}

TEST(RecurrencePattern, ExceptionsKeepListsSortedAndCountsInStep) {
  for (const char* version : {"10", "11"}) {
    SCOPED_TRACE(version);
    auto p = *P::NewPattern("daily", false, version);
    const uint32_t d1 = Minutes1601(2026, 3, 10), d2 = Minutes1601(2026, 3, 5), d3 = Minutes1601(2026, 3, 20);
    p.PutException(d1, d1, Info(d1, d1 + 660, "later"), version == std::string("11"));
    p.PutException(d2, d2 + 1440, Info(d2, d2 + 1440 + 540, "earlier, moved a day"), version == std::string("11"));
    p.PutException(d3, d3, Info(d3, d3 + 600, ""), version == std::string("11"));
    // The same occurrence once more: its entry changes, nothing else.
    auto again = Info(d1, d1 + 720, "later again");
    again.BusyStatus = 0;
    p.PutException(d1, d1 + 2880, again, version == std::string("11"));

    const auto back = P::Parse(p.Serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->DeletedInstanceDates, (std::vector<uint32_t>{d2, d1, d3}));
    EXPECT_EQ(back->ModifiedInstanceDates, (std::vector<uint32_t>{d2 + 1440, d1, d3}));
    ASSERT_EQ(back->ExceptionInfo.size(), 3u);
    EXPECT_EQ(back->ExceptionInfo[0].Subject, "later again");
    EXPECT_EQ(back->ExceptionInfo[0].StartDateTime, d1 + 720);
    EXPECT_EQ(back->ExceptionInfo[0].BusyStatus, 0u);
    EXPECT_EQ(back->ExceptionInfo[2].Subject, "");
    EXPECT_EQ(back->FindException(d2), 1);
    EXPECT_EQ(back->FindException(d2 + 1440), -1);
    EXPECT_EQ(back->HasExtendedPart, version == std::string("11"));
    if (back->HasExtendedPart) {
      ASSERT_EQ(back->ExtendedException.size(), 3u);
      EXPECT_EQ(back->ExtendedException[0].WideCharSubject, u"later again");
      EXPECT_EQ(back->ExtendedException[1].OriginalStartDate, d2 + 600);
    }
  }
}

TEST(RecurrencePattern, EmptySubjectIsWrittenWithLengthsOneAndZero) {
  auto p = *P::NewPattern("daily", false, "10");
  const uint32_t d = Minutes1601(2026, 1, 1);
  p.PutException(d, d, Info(d, d + 600, ""), false);
  const auto bytes = p.Serialize();
  // After the exception count come three dates and the flags.
  const size_t subject_at = ExceptionCountOffset(p) + 2 + 12 + 2;
  EXPECT_EQ(bytes[subject_at], 1);
  EXPECT_EQ(bytes[subject_at + 1], 0);
  EXPECT_EQ(bytes[subject_at + 2], 0);
  EXPECT_EQ(bytes[subject_at + 3], 0);
}

TEST(RecurrencePattern, OccurrenceDeletedEarlierGainsAnEntry) {
  auto p = *P::Parse(Hex(kDailyDeleted));
  const uint32_t d = Minutes1601(2011, 4, 19);
  p.PutException(d, d, Info(d, d + 480, "back again"), false);
  const auto back = P::Parse(p.Serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeletedInstanceDates.size(), 2u);
  EXPECT_EQ(back->ModifiedInstanceDates, std::vector<uint32_t>{d});
  ASSERT_EQ(back->ExceptionInfo.size(), 1u);
  EXPECT_EQ(back->ExceptionInfo[0].Subject, "back again");
}

// A value written with the extended part and edited by a host that writes
// the older shape keeps one extended exception per entry, and the other way
// round the older value gains extended exceptions for its old entries.
TEST(RecurrencePattern, ValuesStayWellFormedAcrossVersions) {
  auto p = *P::Parse(Hex(kWeeklyMeeting));
  const uint32_t d = Minutes1601(2007, 4, 19);
  p.PutException(d, d, Info(d, d + 660, "Thursday"), /*extended=*/false);
  auto back = P::Parse(p.Serialize());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->ExtendedException.size(), 2u);
  EXPECT_TRUE(back->ExtendedException[1].HasChangeHighlight);
  EXPECT_EQ(back->ExtendedException[1].WideCharSubject, u"Thursday");

  auto old = *P::NewPattern("weekly", false, "10");
  const uint32_t d1 = Minutes1601(2026, 2, 2), d2 = Minutes1601(2026, 2, 9);
  auto with_location = Info(d1, d1 + 600, "Grüße", ARO_LOCATION);
  with_location.Location = "Raum 1";
  old.PutException(d1, d1, with_location, false);
  old.PutException(d2, d2, Info(d2, d2 + 600, "second"), /*extended=*/true);
  back = P::Parse(old.Serialize());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->HasExtendedPart);
  ASSERT_EQ(back->ExtendedException.size(), 2u);
  EXPECT_EQ(back->ExtendedException[0].WideCharSubject, u"Grüße");  // UTF-16, not widened bytes
  EXPECT_EQ(back->ExtendedException[0].WideCharLocation, u"Raum 1");
  EXPECT_EQ(back->ExtendedException[1].WideCharSubject, u"second");
}

TEST(RecurrencePattern, LongTextsAreCutToWhatTheFormatHolds) {
  auto p = *P::NewPattern("daily", false, "11");
  const uint32_t d = Minutes1601(2026, 1, 1);
  // 'a' then two-byte characters, so the limit falls inside one.
  std::string subject = "a";
  while (subject.size() < 70000) subject += "\xC3\xA4";
  auto info = Info(d, d + 600, subject, ARO_LOCATION);
  info.Location = subject;
  p.PutException(d, d, info, true);
  const auto back = P::Parse(p.Serialize());
  ASSERT_TRUE(back);
  const auto& e = back->ExceptionInfo[0];
  EXPECT_EQ(e.Subject.size(), kMaxExceptionTextBytes - 1);  // the cut stays on a character boundary
  EXPECT_EQ(e.Location.size(), kMaxExceptionTextBytes - 1);
  EXPECT_EQ(back->ExtendedException[0].WideCharSubject.size(), 1 + (kMaxExceptionTextBytes - 2) / 2);
}

}  // namespace
