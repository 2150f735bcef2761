// TAppointmentRecurrencePattern: the byte layout of a recurring appointment's
// PidLidAppointmentRecur value, parsed into fields and written back from them.
//
// Every read and write of the recurrence data goes through Parse and
// Serialize; nobody scans the bytes. Parse checks every length against the
// value it was given and answers nullopt for a truncated or inconsistent
// value; a value that parses is written back byte for byte by Serialize.
//
// Layout (all numbers little-endian, dates in minutes since 1601-01-01):
// the recurrence part (versions, frequency, pattern type, first date, period,
// sliding flag, pattern-specific bytes, end type, occurrence count, first day
// of week, deleted and modified instance dates, start and end date), then the
// appointment part (second versions, start and end time offsets, the
// exception count, one ExceptionInfo per modified occurrence) and, optional,
// the extended part (ReservedBlock1, one ExtendedException per ExceptionInfo,
// ReservedBlock2). Writers of the older shape stop after the ExceptionInfo
// list; the extended part carries the wide (UTF-16) subjects and locations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Unit_TimeZone.h"

// Override flags of an ExceptionInfo: which optional fields it carries.
enum : uint16_t {
  ARO_SUBJECT = 0x0001,
  ARO_MEETINGTYPE = 0x0002,
  ARO_REMINDERDELTA = 0x0004,
  ARO_REMINDER = 0x0008,
  ARO_LOCATION = 0x0010,
  ARO_BUSYSTATUS = 0x0020,
  ARO_ATTACHMENT = 0x0040,
  ARO_SUBTYPE = 0x0080,
  ARO_APPTCOLOR = 0x0100,
  ARO_EXCEPTIONAL_BODY = 0x0200,
};

// The end types of a series.
inline constexpr uint32_t kEndAfterDate = 0x2021;
inline constexpr uint32_t kEndAfterCount = 0x2022;
inline constexpr uint32_t kEndNever = 0x2023;
inline constexpr uint32_t kEndNeverOld = 0xFFFFFFFF;
// The end date of a series without end: 4500-12-31 23:59.
inline constexpr uint32_t kNoEndDate = 0x5AE980DF;

// The most a subject or location may hold: its 16-bit length field counts the
// text plus one.
inline constexpr size_t kMaxExceptionTextBytes = 0xFFFE;

// One modified occurrence in the appointment part.
struct TExceptionInfo {
  uint32_t StartDateTime = 0;      // the occurrence's new local start
  uint32_t EndDateTime = 0;        // its new local end
  uint32_t OriginalStartDate = 0;  // its scheduled local start
  uint16_t OverrideFlags = 0;
  std::string Subject;             // ARO_SUBJECT (8-bit text)
  uint32_t MeetingType = 0;        // ARO_MEETINGTYPE
  uint32_t ReminderDelta = 0;      // ARO_REMINDERDELTA
  uint32_t ReminderSet = 0;        // ARO_REMINDER
  std::string Location;            // ARO_LOCATION (8-bit text)
  uint32_t BusyStatus = 0;         // ARO_BUSYSTATUS
  uint32_t Attachment = 0;         // ARO_ATTACHMENT
  uint32_t SubType = 0;            // ARO_SUBTYPE
  uint32_t AppointmentColor = 0;   // ARO_APPTCOLOR
  bool operator==(const TExceptionInfo&) const = default;
};

// The extended data of one modified occurrence, in the same order as the
// ExceptionInfo list. The dates and the wide texts are present when the
// matching ExceptionInfo has ARO_SUBJECT or ARO_LOCATION.
struct TExtendedException {
  bool HasChangeHighlight = false;
  std::vector<uint8_t> ChangeHighlight;  // the bytes after its size field
  std::vector<uint8_t> ReservedBlockEE1;
  uint32_t StartDateTime = 0;
  uint32_t EndDateTime = 0;
  uint32_t OriginalStartDate = 0;
  std::u16string WideCharSubject;   // when ARO_SUBJECT
  std::u16string WideCharLocation;  // when ARO_LOCATION
  std::vector<uint8_t> ReservedBlockEE2;
  bool operator==(const TExtendedException&) const = default;
};

// The seven kinds of pattern the system recognises.
enum class TRecurrenceKind { None, Daily, Daily2, Weekly, Monthly, Monthly2, Yearly, Yearly2 };

class TAppointmentRecurrencePattern {
 public:
  // Recurrence part.
  uint16_t ReaderVersion = 0x3004;
  uint16_t WriterVersion = 0x3004;
  uint16_t RecurFrequency = 0;
  uint16_t PatternType = 0;
  uint16_t CalendarType = 0;
  uint32_t FirstDateTime = 0;
  uint32_t Period = 0;
  uint32_t SlidingFlag = 0;
  // Week-day mask (bit 0 Sunday ... bit 6 Saturday) or day of month in [0];
  // the week of the month (1 to 5, 5 = last) in [1]. How many of them the
  // layout holds follows from PatternType (PatternSpecificSize).
  uint32_t PatternTypeSpecific[2] = {0, 0};
  uint32_t EndType = kEndAfterDate;
  uint32_t OccurrenceCount = 0;
  uint32_t FirstDOW = 0;
  std::vector<uint32_t> DeletedInstanceDates;
  std::vector<uint32_t> ModifiedInstanceDates;
  uint32_t StartDate = 0;
  uint32_t EndDate = 0;

  // Appointment part.
  uint32_t ReaderVersion2 = 0x3006;
  uint32_t WriterVersion2 = 0x3008;
  uint32_t StartTimeOffset = 0;
  uint32_t EndTimeOffset = 0;
  std::vector<TExceptionInfo> ExceptionInfo;  // its size is ExceptionCount

  // Extended part: absent in the older shape.
  bool HasExtendedPart = false;
  std::vector<uint8_t> ReservedBlock1;
  std::vector<TExtendedException> ExtendedException;
  std::vector<uint8_t> ReservedBlock2;

  // The structure of a value, or nullopt when the value is truncated, holds
  // an unknown pattern type or has bytes after its end.
  static std::optional<TAppointmentRecurrencePattern> Parse(const uint8_t* data, size_t size);
  static std::optional<TAppointmentRecurrencePattern> Parse(const std::vector<uint8_t>& value) {
    return Parse(value.data(), value.size());
  }
  // The value. With HasExtendedPart there is one ExtendedException per
  // ExceptionInfo (the writer keeps them in step); without it none is written.
  std::vector<uint8_t> Serialize() const;

  // Bytes of PatternTypeSpecific for a pattern type: 0, 4 or 8; -1 for a type
  // the layout does not know.
  static int PatternSpecificSize(uint16_t pattern_type);
  // The kind, decided by the low byte of RecurFrequency and PatternType with
  // CalendarType (any calendar other than 0 is not recognised).
  TRecurrenceKind Kind() const;
  // Where DeletedInstanceCount lies in the value: 34, 38 or 42.
  size_t DeletedCountOffset() const;
  // EndType says the series has no end.
  bool HasNoEnd() const { return (EndType & 0xFF) == 0x23 || (EndType & 0xFF) == 0xFF; }

  // The skeleton of a new series of the kind the server names ("daily",
  // "weekly", "monthly", "yearly"; the n-th weekday form of the last two
  // with nth), written as the host of major version major_version writes it.
  // nullopt for another kind text.
  static std::optional<TAppointmentRecurrencePattern> NewPattern(std::string_view kind, bool nth,
                                                                 std::string_view major_version);
  // WriterVersion2 by the host's major version: "9" 0x3006, "10" 0x3007,
  // any other 0x3008.
  static uint32_t WriterVersionFor(std::string_view major_version);

  // Writes one modified occurrence. deleted_key is its scheduled local date,
  // modified_key the local date of its new start (both minutes since 1601 at
  // midnight). A new occurrence enters both date lists in ascending order
  // and appends its ExceptionInfo; an occurrence already written (an
  // ExceptionInfo whose OriginalStartDate falls on deleted_key) has its entry
  // replaced and the lists and counts stay. An occurrence deleted earlier
  // gains an entry and a modified date. Subject and location are cut to what
  // the format holds. With extended, or when the value has the extended part
  // already, every ExceptionInfo gets its ExtendedException.
  void PutException(uint32_t deleted_key, uint32_t modified_key, TExceptionInfo info, bool extended);
  // The index of the ExceptionInfo whose OriginalStartDate falls on the local
  // date `key`; -1 when none.
  int FindException(uint32_t key) const;
  // Marks the occurrence scheduled on the local date `key` (minutes since
  // 1601 at midnight) as deleted: its date enters the deleted list in
  // ascending order when missing, and a modification written for it
  // (ExceptionInfo, ExtendedException and modified date) is removed. False
  // when the occurrence was deleted already.
  bool DeleteOccurrence(uint32_t key);
  // Takes the deleted occurrence at key (a date in pattern minutes) out of
  // DeletedInstanceDates; false when it is not a deleted one (a modified
  // occurrence stays as it is).
  bool RestoreOccurrence(uint32_t key);
  // The extended data that goes with an ExceptionInfo: its dates and its
  // texts in UTF-16.
  TExtendedException ExtendedFor(const TExceptionInfo& info) const;
};

// The kind text ("daily", "daily2", "weekly", "monthly", "monthly2",
// "yearly", "yearly2"), "" for None.
std::string_view RecurrenceKindText(TRecurrenceKind kind);

// Minutes since 1601-01-01 00:00 of a date-time, rounded to the nearest
// minute and held to the 32 bits of the pattern (0 before 1601).
uint32_t DateTimeToPatternMinutes(TDateTime dt);
TDateTime PatternMinutesToDateTime(uint32_t minutes);
// The calendar date (midnight) of a date-time, taken after rounding it to the
// whole minute, so that a zone conversion's last bit never moves a midnight
// to the day before.
TDateTime CalendarDateOf(TDateTime dt);
