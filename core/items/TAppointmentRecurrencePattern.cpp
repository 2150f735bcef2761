/*
 * Turns the binary recurrence value of an appointment into a structure and back, and edits its
 * exceptions. Parse reads with a bounds-checked reader and Serialize writes the same fields in the
 * same order, so a change to one needs the same change in the other. PutException,
 * DeleteOccurrence and RestoreOccurrence keep four lists in step: the deleted dates, the modified
 * dates, the exceptions and, where present, the extended exceptions, which match the exceptions by
 * index. Dates and times are held as minutes since 1601, and a day is identified by the minute of
 * its midnight. The free functions at the end convert between those minutes and TDateTime.
 */
#include "core/items/TAppointmentRecurrencePattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/common/unicode.h"

namespace {

// A reader over one value: every read checks the bytes left first.
class TByteReader {
 public:
  // The bytes are not copied, so they must outlive the reader. Copying a reader copies only its
  // position, which ReadExtendedPart uses to try the same bytes twice.
  TByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Cannot wrap below zero, because pos_ moves only after a read has checked that enough bytes are
  // left.
  size_t Left() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ == size_; }

  bool U16(uint16_t& v) {
    if (Left() < 2) return false;
    // Low byte first, whatever the host's byte order: the bytes 0A 20 give 0x200A.
    v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    v = static_cast<uint32_t>(data_[pos_]) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
        (static_cast<uint32_t>(data_[pos_ + 2]) << 16) | (static_cast<uint32_t>(data_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  bool Bytes(size_t n, std::vector<uint8_t>& out) {
    if (Left() < n) return false;
    out.assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
  }
  bool Text(size_t n, std::string& out) {
    if (Left() < n) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  bool Wide(size_t units, std::u16string& out) {
    // Halving the bytes left, rather than doubling units, avoids an overflow; an odd last byte
    // does not count as a unit.
    if (Left() / 2 < units) return false;
    out.resize(units);
    for (size_t i = 0; i < units; ++i)
      out[i] = static_cast<char16_t>(data_[pos_ + 2 * i] | (data_[pos_ + 2 * i + 1] << 8));
    pos_ += 2 * units;
    return true;
  }
  // A 32-bit count of 32-bit values; the count is checked against the bytes
  // left before anything is allocated.
  bool U32List(std::vector<uint32_t>& out) {
    uint32_t n = 0;
    // A count of 1000 with only 40 bytes left fails here, since 40 / 4 is 10.
    if (!U32(n) || Left() / 4 < n) return false;
    out.resize(n);
    // The results need no check, as the comparison above has already shown that n values are
    // there.
    for (auto& v : out) U32(v);
    return true;
  }
  // A 32-bit size followed by that many bytes.
  bool SizedBlock(std::vector<uint8_t>& out) {
    uint32_t n = 0;
    return U32(n) && Bytes(n, out);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Builds the value in a growing buffer, low byte first, as the counterpart of TByteReader. The
// methods that write a length shorten the content first, so the length matches the bytes that
// follow.
class TByteWriter {
 public:
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Bytes(const std::vector<uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void SizedBlock(const std::vector<uint8_t>& b) {
    U32(static_cast<uint32_t>(b.size()));
    Bytes(b);
  }
  void U32List(const std::vector<uint32_t>& list) {
    U32(static_cast<uint32_t>(list.size()));
    for (uint32_t v : list) U32(v);
  }
  // A text with its two 16-bit lengths (length + 1, length).
  void Text(std::string_view text) {
    // Both lengths are taken from the shortened text; using the original size would make a reader
    // run past the text into the next field.
    const std::string_view t = cvplatform::Utf8Prefix(text, kMaxExceptionTextBytes);
    U16(static_cast<uint16_t>(t.size() + 1));
    U16(static_cast<uint16_t>(t.size()));
    out_.insert(out_.end(), t.begin(), t.end());
  }
  // A wide text with its one 16-bit length in units.
  void Wide(const std::u16string& text) {
    // The count field has 16 bits, so units beyond 65,535 are dropped instead of letting the count
    // wrap.
    const size_t n = text.size() > 0xFFFF ? 0xFFFF : text.size();
    U16(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) U16(static_cast<uint16_t>(text[i]));
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// A text field of an ExceptionInfo: length + 1, length, the bytes.
bool ReadText(TByteReader& in, std::string& text) {
  uint16_t length = 0;
  uint16_t length2 = 0;
  if (!in.U16(length) || !in.U16(length2)) return false;
  // The second length alone decides how much is read. "Team" is stored as 5, 4 and four bytes,
  // without a terminator.
  return in.Text(length2, text);
}

// Reads the fixed 14 bytes and then only the fields whose bit is set in OverrideFlags. The value
// has no markers between fields, so the order of the tests is the format: swapping two of them
// would misread everything after. On false, e may be half filled, and Parse then gives up the
// whole pattern.
bool ReadExceptionInfo(TByteReader& in, TExceptionInfo& e) {
  if (!in.U32(e.StartDateTime) || !in.U32(e.EndDateTime) || !in.U32(e.OriginalStartDate) ||
      !in.U16(e.OverrideFlags))
    return false;
  const uint16_t f = e.OverrideFlags;
  if ((f & ARO_SUBJECT) && !ReadText(in, e.Subject)) return false;
  if ((f & ARO_MEETINGTYPE) && !in.U32(e.MeetingType)) return false;
  if ((f & ARO_REMINDERDELTA) && !in.U32(e.ReminderDelta)) return false;
  if ((f & ARO_REMINDER) && !in.U32(e.ReminderSet)) return false;
  if ((f & ARO_LOCATION) && !ReadText(in, e.Location)) return false;
  if ((f & ARO_BUSYSTATUS) && !in.U32(e.BusyStatus)) return false;
  if ((f & ARO_ATTACHMENT) && !in.U32(e.Attachment)) return false;
  if ((f & ARO_SUBTYPE) && !in.U32(e.SubType)) return false;
  if ((f & ARO_APPTCOLOR) && !in.U32(e.AppointmentColor)) return false;
  return true;
}

// Must keep the flags and the order of ReadExceptionInfo. A field filled in without its bit in
// OverrideFlags is not written.
void WriteExceptionInfo(TByteWriter& out, const TExceptionInfo& e) {
  out.U32(e.StartDateTime);
  out.U32(e.EndDateTime);
  out.U32(e.OriginalStartDate);
  const uint16_t f = e.OverrideFlags;
  out.U16(f);
  if (f & ARO_SUBJECT) out.Text(e.Subject);
  if (f & ARO_MEETINGTYPE) out.U32(e.MeetingType);
  if (f & ARO_REMINDERDELTA) out.U32(e.ReminderDelta);
  if (f & ARO_REMINDER) out.U32(e.ReminderSet);
  if (f & ARO_LOCATION) out.Text(e.Location);
  if (f & ARO_BUSYSTATUS) out.U32(e.BusyStatus);
  if (f & ARO_ATTACHMENT) out.U32(e.Attachment);
  if (f & ARO_SUBTYPE) out.U32(e.SubType);
  if (f & ARO_APPTCOLOR) out.U32(e.AppointmentColor);
}

// Dates and wide texts are present in an extended exception only when the subject or the location
// is overridden; otherwise it ends after its first reserved block. Reader and writer both ask
// here, so that they agree.
bool ExtendedHasDates(uint16_t flags) { return (flags & (ARO_SUBJECT | ARO_LOCATION)) != 0; }

bool ReadExtendedException(TByteReader& in, uint16_t flags, bool change_highlight, TExtendedException& x) {
  // Remembered for each exception, so that Serialize writes back the shape that was read.
  x.HasChangeHighlight = change_highlight;
  if (change_highlight && !in.SizedBlock(x.ChangeHighlight)) return false;
  if (!in.SizedBlock(x.ReservedBlockEE1)) return false;
  if (!ExtendedHasDates(flags)) return true;
  if (!in.U32(x.StartDateTime) || !in.U32(x.EndDateTime) || !in.U32(x.OriginalStartDate)) return false;
  // Each wide text brings its own count, in 16-bit units and not bytes; n is overwritten by the
  // second.
  uint16_t n = 0;
  if ((flags & ARO_SUBJECT) && !(in.U16(n) && in.Wide(n, x.WideCharSubject))) return false;
  if ((flags & ARO_LOCATION) && !(in.U16(n) && in.Wide(n, x.WideCharLocation))) return false;
  return in.SizedBlock(x.ReservedBlockEE2);
}

// Leaves out the same parts that ReadExtendedException does not expect. The shape comes from x
// itself and not from the writer version, so a value that departs from its version is still
// written as it was read.
void WriteExtendedException(TByteWriter& out, uint16_t flags, const TExtendedException& x) {
  if (x.HasChangeHighlight) out.SizedBlock(x.ChangeHighlight);
  out.SizedBlock(x.ReservedBlockEE1);
  if (!ExtendedHasDates(flags)) return;
  out.U32(x.StartDateTime);
  out.U32(x.EndDateTime);
  out.U32(x.OriginalStartDate);
  if (flags & ARO_SUBJECT) out.Wide(x.WideCharSubject);
  if (flags & ARO_LOCATION) out.Wide(x.WideCharLocation);
  out.SizedBlock(x.ReservedBlockEE2);
}

// The extended part from the reader's position to the end of the value, in
// one of its two shapes: with or without the change-highlight block in front
// of every extended exception.
bool ReadExtendedPart(TByteReader in, TAppointmentRecurrencePattern& p, bool change_highlight) {
  // A failed attempt with the other shape may have left data behind, so both start empty. The
  // reader is passed by value, so the caller's position stays put for a second attempt.
  p.ReservedBlock1.clear();
  p.ExtendedException.assign(p.ExceptionInfo.size(), {});
  if (!in.SizedBlock(p.ReservedBlock1)) return false;
  for (size_t i = 0; i < p.ExceptionInfo.size(); ++i)
    if (!ReadExtendedException(in, p.ExceptionInfo[i].OverrideFlags, change_highlight, p.ExtendedException[i]))
      return false;
  // Ending exactly at the last byte is part of the test: the wrong shape may happen to read
  // without error but leave bytes over.
  return in.SizedBlock(p.ReservedBlock2) && in.AtEnd();
}

}  // namespace

// The size is in bytes; divided by 4 it gives the number of PatternTypeSpecific values, 0, 1 or 2.
// The -1 marks an unknown type, where the position of all later fields would be unknown as well.
int TAppointmentRecurrencePattern::PatternSpecificSize(uint16_t pattern_type) {
  switch (pattern_type) {
    case 0x0000:  // day
      return 0;
    case 0x0001:  // week
    case 0x0002:  // month
    case 0x0004:  // month end
    case 0x000A:  // Hijri month
    case 0x000C:  // Hijri month end
      return 4;
    case 0x0003:  // n-th week day of the month
    case 0x000B:  // the same, Hijri
      return 8;
    default:
      return -1;
  }
}

// Reads the whole value or nothing: null data, a short value, an unknown pattern type or bytes
// left over give nullopt, never a partly filled pattern. Counts are checked against the bytes left
// before memory is taken for them.
std::optional<TAppointmentRecurrencePattern> TAppointmentRecurrencePattern::Parse(const uint8_t* data, size_t size) {
  if (data == nullptr) return std::nullopt;
  TByteReader in(data, size);
  TAppointmentRecurrencePattern p;
  if (!in.U16(p.ReaderVersion) || !in.U16(p.WriterVersion) || !in.U16(p.RecurFrequency) ||
      !in.U16(p.PatternType) || !in.U16(p.CalendarType) || !in.U32(p.FirstDateTime) || !in.U32(p.Period) ||
      !in.U32(p.SlidingFlag))
    return std::nullopt;
  const int specific = PatternSpecificSize(p.PatternType);
  if (specific < 0) return std::nullopt;
  for (int i = 0; i < specific / 4; ++i)
    if (!in.U32(p.PatternTypeSpecific[i])) return std::nullopt;
  if (!in.U32(p.EndType) || !in.U32(p.OccurrenceCount) || !in.U32(p.FirstDOW) ||
      !in.U32List(p.DeletedInstanceDates) || !in.U32List(p.ModifiedInstanceDates) || !in.U32(p.StartDate) ||
      !in.U32(p.EndDate))
    return std::nullopt;
  uint16_t exception_count = 0;
  if (!in.U32(p.ReaderVersion2) || !in.U32(p.WriterVersion2) || !in.U32(p.StartTimeOffset) ||
      !in.U32(p.EndTimeOffset) || !in.U16(exception_count))
    return std::nullopt;
  // The smallest ExceptionInfo is 14 bytes: no allocation beyond the value.
  if (in.Left() / 14 < exception_count) return std::nullopt;
  p.ExceptionInfo.resize(exception_count);
  for (auto& e : p.ExceptionInfo)
    if (!ReadExceptionInfo(in, e)) return std::nullopt;
  // A value may end right after its exceptions; it is returned without setting HasExtendedPart, so
  // Serialize adds no such part either.
  if (in.AtEnd()) return p;
  // The published description puts the change-highlight block in front of
  // each extended exception from writer version 0x3009 on; values in the wild
  // have it either way, so the other shape is tried as well.
  p.HasExtendedPart = true;
  const bool by_version = p.WriterVersion2 >= 0x3009;
  // The shape expected from the version is tried first, because a value could fit both; the second
  // attempt runs only when the first fails.
  if (ReadExtendedPart(in, p, by_version) || ReadExtendedPart(in, p, !by_version)) return p;
  return std::nullopt;
}

std::vector<uint8_t> TAppointmentRecurrencePattern::Serialize() const {
  TByteWriter out;
  out.U16(ReaderVersion);
  out.U16(WriterVersion);
  out.U16(RecurFrequency);
  out.U16(PatternType);
  out.U16(CalendarType);
  out.U32(FirstDateTime);
  out.U32(Period);
  out.U32(SlidingFlag);
  // An unknown type gives -1, and -1 / 4 is 0 in integer division, so no specific values are
  // written.
  const int specific = PatternSpecificSize(PatternType);
  for (int i = 0; i < specific / 4; ++i) out.U32(PatternTypeSpecific[i]);
  out.U32(EndType);
  out.U32(OccurrenceCount);
  out.U32(FirstDOW);
  out.U32List(DeletedInstanceDates);
  out.U32List(ModifiedInstanceDates);
  out.U32(StartDate);
  out.U32(EndDate);
  out.U32(ReaderVersion2);
  out.U32(WriterVersion2);
  out.U32(StartTimeOffset);
  out.U32(EndTimeOffset);
  // The same capped count drives both loops below, so the extended part has as many entries as the
  // count promises.
  const size_t count = ExceptionInfo.size() > 0xFFFF ? 0xFFFF : ExceptionInfo.size();
  out.U16(static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) WriteExceptionInfo(out, ExceptionInfo[i]);
  if (HasExtendedPart) {
    out.SizedBlock(ReservedBlock1);
    for (size_t i = 0; i < count; ++i) {
      // Stands in where ExtendedException is shorter than ExceptionInfo, as the reader expects one
      // entry for each exception.
      const TExtendedException none;
      WriteExtendedException(out, ExceptionInfo[i].OverrideFlags,
                             i < ExtendedException.size() ? ExtendedException[i] : none);
    }
    out.SizedBlock(ReservedBlock2);
  }
  return out.Take();
}

// Only the low byte of RecurFrequency is compared, together with the pattern type: 0x200B with
// type 1 is Weekly. Combinations outside the table, such as the month-end types or a calendar type
// other than 0, give None even though Parse accepts them.
TRecurrenceKind TAppointmentRecurrencePattern::Kind() const {
  if (CalendarType != 0) return TRecurrenceKind::None;
  switch (RecurFrequency & 0xFF) {
    case 0x0A:
      if (PatternType == 0) return TRecurrenceKind::Daily;
      if (PatternType == 1) return TRecurrenceKind::Daily2;
      break;
    case 0x0B:
      if (PatternType == 1) return TRecurrenceKind::Weekly;
      break;
    case 0x0C:
      if (PatternType == 2) return TRecurrenceKind::Monthly;
      if (PatternType == 3) return TRecurrenceKind::Monthly2;
      break;
    case 0x0D:
      if (PatternType == 2) return TRecurrenceKind::Yearly;
      if (PatternType == 3) return TRecurrenceKind::Yearly2;
      break;
    default:
      break;
  }
  return TRecurrenceKind::None;
}

size_t TAppointmentRecurrencePattern::DeletedCountOffset() const {
  const int specific = PatternSpecificSize(PatternType);
  // The byte offset of the deleted-dates count in the serialized value. The 22 bytes are five
  // 16-bit and three 32-bit fields, the 12 are EndType, OccurrenceCount and FirstDOW. A weekly
  // pattern gives 22 + 4 + 12 = 38, a daily one 34. It must change with any field that Serialize
  // writes before the count.
  return 22 + static_cast<size_t>(specific < 0 ? 0 : specific) + 12;
}

// The "2" kinds have texts of their own here, while NewPattern takes only the four plain names and
// chooses the variant by its nth argument.
std::string_view RecurrenceKindText(TRecurrenceKind kind) {
  switch (kind) {
    case TRecurrenceKind::Daily: return "daily";
    case TRecurrenceKind::Daily2: return "daily2";
    case TRecurrenceKind::Weekly: return "weekly";
    case TRecurrenceKind::Monthly: return "monthly";
    case TRecurrenceKind::Monthly2: return "monthly2";
    case TRecurrenceKind::Yearly: return "yearly";
    case TRecurrenceKind::Yearly2: return "yearly2";
    case TRecurrenceKind::None: break;
  }
  return "";
}

// An exact text comparison: "11" and anything unrecognised get 0x3008. All three results lie below
// 0x3009, so new patterns are written without change-highlight blocks.
uint32_t TAppointmentRecurrencePattern::WriterVersionFor(std::string_view major_version) {
  if (major_version == "9") return 0x3006;
  if (major_version == "10") return 0x3007;
  return 0x3008;
}

// Prepares the defaults of a new series; an unknown kind gives nullopt. The start and end dates
// and the time offsets are not set here. nth matters for monthly and yearly only, where it selects
// pattern type 3, with two specific values instead of one.
std::optional<TAppointmentRecurrencePattern> TAppointmentRecurrencePattern::NewPattern(
    std::string_view kind, bool nth, std::string_view major_version) {
  TAppointmentRecurrencePattern p;
  p.EndType = kEndAfterDate;
  p.OccurrenceCount = 1;
  if (kind == "daily") {
    p.RecurFrequency = 0x200A;
    p.PatternType = 0;
  } else if (kind == "weekly") {
    p.RecurFrequency = 0x200B;
    p.PatternType = 1;
    p.FirstDateTime = 8640;
    p.PatternTypeSpecific[0] = 0x3E;  // Monday to Friday
  } else if (kind == "monthly") {
    p.RecurFrequency = 0x200C;
    p.PatternType = nth ? 3 : 2;
    p.OccurrenceCount = 8;
  } else if (kind == "yearly") {
    p.RecurFrequency = 0x200D;
    p.PatternType = nth ? 3 : 2;
    p.Period = 12;
  } else {
    return std::nullopt;
  }
  p.ReaderVersion2 = 0x3006;
  p.WriterVersion2 = WriterVersionFor(major_version);
  // Other versions start without the extended part; PutException can still add it later.
  p.HasExtendedPart = major_version == "11";
  return p;
}

// Gives the index of the first exception whose original date is key, or -1. Integer division drops
// the time of day: 4920 / 1440 * 1440 is 4320, the midnight of that day. The key must itself be a
// midnight, or nothing matches.
int TAppointmentRecurrencePattern::FindException(uint32_t key) const {
  for (size_t i = 0; i < ExceptionInfo.size(); ++i)
    if (ExceptionInfo[i].OriginalStartDate / 1440 * 1440 == key) return static_cast<int>(i);
  return -1;
}

// Derives the extended counterpart of an exception, with the texts as UTF-16. PutException relies
// on it both for new entries and for filling gaps.
TExtendedException TAppointmentRecurrencePattern::ExtendedFor(const TExceptionInfo& info) const {
  TExtendedException x;
  // Keep the shape of the extended exceptions already there; a new value
  // follows its writer version.
  x.HasChangeHighlight =
      ExtendedException.empty() ? WriterVersion2 >= 0x3009 : ExtendedException.front().HasChangeHighlight;
  // Four zero bytes of content; the writer puts their size in front.
  if (x.HasChangeHighlight) x.ChangeHighlight.assign(4, 0);
  // Set regardless of the flags; WriteExtendedException leaves the dates out when neither text is
  // overridden.
  x.StartDateTime = info.StartDateTime;
  x.EndDateTime = info.EndDateTime;
  x.OriginalStartDate = info.OriginalStartDate;
  if (info.OverrideFlags & ARO_SUBJECT) x.WideCharSubject = cvplatform::Utf8ToUtf16(info.Subject);
  if (info.OverrideFlags & ARO_LOCATION) x.WideCharLocation = cvplatform::Utf8ToUtf16(info.Location);
  return x;
}

// Adds or replaces the exception of one occurrence. deleted_key is the midnight of its original
// date, under which FindException finds it again; modified_key is the day recorded in
// ModifiedInstanceDates. An occurrence that was deleted before becomes a modified one.
void TAppointmentRecurrencePattern::PutException(uint32_t deleted_key, uint32_t modified_key, TExceptionInfo info,
                                                 bool extended) {
  // Shortened before ExtendedFor sees them, so the wide texts are made from the same shortened
  // texts.
  info.Subject = std::string(cvplatform::Utf8Prefix(info.Subject, kMaxExceptionTextBytes));
  info.Location = std::string(cvplatform::Utf8Prefix(info.Location, kMaxExceptionTextBytes));
  // Keeps ascending order, provided the list is already sorted. Equal keys are kept, since two
  // occurrences may be moved to the same day.
  const auto insert_sorted = [](std::vector<uint32_t>& list, uint32_t key) {
    list.insert(std::upper_bound(list.begin(), list.end(), key), key);
  };
  // Entries left from a pattern without the part are dropped, and the block below rebuilds them
  // from ExceptionInfo.
  if (extended && !HasExtendedPart) {
    HasExtendedPart = true;
    ExtendedException.clear();
  }
  if (HasExtendedPart) {
    // One extended exception per ExceptionInfo, whatever wrote the value.
    ExtendedException.resize(std::min(ExtendedException.size(), ExceptionInfo.size()));
    // Surplus entries are gone by now; missing ones are derived here, so the index of an exception
    // is valid in both lists from this point on.
    for (size_t i = ExtendedException.size(); i < ExceptionInfo.size(); ++i)
      ExtendedException.push_back(ExtendedFor(ExceptionInfo[i]));
  }
  // An exception counts as existing only when its original date is in the deleted list too: a
  // modified occurrence is listed there as well as in ModifiedInstanceDates.
  const bool listed =
      std::find(DeletedInstanceDates.begin(), DeletedInstanceDates.end(), deleted_key) != DeletedInstanceDates.end();
  const int existing = listed ? FindException(deleted_key) : -1;
  if (existing >= 0) {
    // A second write of the same occurrence: only its entry changes.
    if (HasExtendedPart) ExtendedException[static_cast<size_t>(existing)] = ExtendedFor(info);
    // Moved last, because ExtendedFor above still reads info.
    ExceptionInfo[static_cast<size_t>(existing)] = std::move(info);
    return;
  }
  if (ExceptionInfo.size() >= 0xFFFF) return;  // ExceptionCount is 16 bits
  // The date of an occurrence deleted earlier is already there and must not appear twice.
  if (!listed) insert_sorted(DeletedInstanceDates, deleted_key);
  insert_sorted(ModifiedInstanceDates, modified_key);
  // Appended before info is moved from, and at the same index the exception is about to get.
  if (HasExtendedPart) ExtendedException.push_back(ExtendedFor(info));
  ExceptionInfo.push_back(std::move(info));
}

// Returns false only when the occurrence is already deleted, which shows as a listed date without
// an exception. A modified occurrence loses its exception and its modified date but keeps its
// deleted date; an untouched one just gains a deleted date. Whether key belongs to the series is
// not checked.
bool TAppointmentRecurrencePattern::DeleteOccurrence(uint32_t key) {
  const int existing = FindException(key);
  const bool listed =
      std::find(DeletedInstanceDates.begin(), DeletedInstanceDates.end(), key) != DeletedInstanceDates.end();
  if (listed && existing < 0) return false;
  if (!listed) DeletedInstanceDates.insert(std::upper_bound(DeletedInstanceDates.begin(), DeletedInstanceDates.end(), key), key);
  if (existing >= 0) {
    const auto i = static_cast<size_t>(existing);
    // The modified date of this occurrence is the date of its new start.
    const uint32_t modified = ExceptionInfo[i].StartDateTime / 1440 * 1440;
    if (auto it = std::find(ModifiedInstanceDates.begin(), ModifiedInstanceDates.end(), modified);
        it != ModifiedInstanceDates.end())
      ModifiedInstanceDates.erase(it);
    // The same index goes from both lists; removing it from one alone would pair later exceptions
    // with the wrong extended data.
    ExceptionInfo.erase(ExceptionInfo.begin() + existing);
    if (i < ExtendedException.size()) ExtendedException.erase(ExtendedException.begin() + existing);
  }
  return true;
}

// The reverse of DeleteOccurrence for a plain deletion. The date of a modified occurrence has to
// stay in the list beside its exception, so that case is refused, as is a date that is not listed.
bool TAppointmentRecurrencePattern::RestoreOccurrence(uint32_t key) {
  if (FindException(key) >= 0) return false;  // modified, not deleted
  const auto it = std::find(DeletedInstanceDates.begin(), DeletedInstanceDates.end(), key);
  if (it == DeletedInstanceDates.end()) return false;
  DeletedInstanceDates.erase(it);
  return true;
}

uint32_t DateTimeToPatternMinutes(TDateTime dt) {
  // Rounding absorbs the small error of a day fraction held as a double: 1.5 days after the base
  // give 2160, where plain truncation could yield 2159.
  const double minutes = std::nearbyint((dt - k1601DateTime) * 1440.0);
  if (!(minutes > 0)) return 0;  // also for a value that is not a number
  // Clamped first, as converting a double beyond the range of uint32_t is undefined.
  if (minutes >= 4294967295.0) return 0xFFFFFFFF;
  return static_cast<uint32_t>(minutes);
}

// Dividing by a double keeps the time of day: 2160 becomes the base plus 1.5 days.
TDateTime PatternMinutesToDateTime(uint32_t minutes) { return k1601DateTime + minutes / 1440.0; }

TDateTime CalendarDateOf(TDateTime dt) {
  if (!std::isfinite(dt)) return 0;
  // Rounds to whole minutes before cutting off the time, so a midnight stored a hair too low stays
  // on its day: 9.9999999 becomes 14400 minutes and thus day 10, where floor alone would give 9.
  return std::floor(std::nearbyint(dt * 1440.0) / 1440.0);
}
