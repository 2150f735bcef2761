// Modified and deleted occurrences of a series: counting and reading the
// hidden exception attachments, selecting the occurrence an exception-mode
// wrapper stands for, listing the deleted occurrences, and writing one
// modified occurrence into the series (the recurrence pattern through
// TAppointmentRecurrencePattern, the exception attachment and its message).
#include <algorithm>
#include <cmath>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"

namespace {

using namespace NamedProps;

using P = TItemProp;

const P kSubject = P::Std(PR_SUBJECT);
const P kBody = P::Std(PR_BODY);
const P kStartDate = P::Std(PR_START_DATE);
const P kEndDate = P::Std(PR_END_DATE);
const P kLastModified = P::Std(PR_LAST_MODIFICATION_TIME);

constexpr LONG kAttachEmbeddedMessage = 5;  // PR_ATTACH_METHOD
constexpr char kExceptionMessageClass[] = "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}";

// A FILETIME property as a date-time; 0 when absent or out of range.
TDateTime DateTimeProp(IMAPIProp* object, const P& prop) {
  const auto ft = ReadItemFileTime(object, prop);
  if (!ft) return 0;
  return FileTimeToDateTime(*ft).value_or(0);
}

void WriteDateTime(IMAPIProp* object, const P& prop, TDateTime dt) {
  if (auto ft = DateTimeToFileTime(dt)) WriteItemFileTime(object, prop, *ft);
}

// Time of day of a date-time as a fraction of a day.
TDateTime TimeOfDay(TDateTime dt) { return dt - CalendarDateOf(dt); }

// Minutes since 1601 with the seconds dropped.
uint32_t WholeMinutesDroppingSeconds(TDateTime dt) {
  const double seconds = std::nearbyint((dt - k1601DateTime) * 86400.0);
  return DateTimeToPatternMinutes(k1601DateTime + std::floor(seconds / 60.0) / 1440.0);
}

// The two occurrence keys are the same local calendar date. A key is a date,
// so its time of day never tells two occurrences apart.
bool SameOccurrence(TDateTime a, TDateTime b) { return CalendarDateOf(a) == CalendarDateOf(b); }

bool HasLists(const RAttachment& r) {
  return !r.ToUsers.empty() || !r.BccUsers.empty() || !r.ToLists.empty() || !r.BccLists.empty();
}

// PR_ATTACHMENT_FLAGS of an exception attachment (afException).
constexpr LONG kAttachmentFlagException = 2;

// The attachment numbers of the master's exception attachments, in the
// attachment table's order; empty when the table cannot be read. An
// exception attachment embeds a message and carries the exception flag: an
// e-mail the user attached is no occurrence.
std::vector<LONG> ExceptionAttachNums(IMessage* master) {
  std::vector<LONG> nums;
  if (!master) return nums;
  ComPtr<IMAPITable> table;
  if (FAILED(master->GetAttachmentTable(0, table.put())) || !table) return nums;
  SizedSPropTagArray(3, columns) = {3, {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACHMENT_FLAGS}};
  auto* cols = reinterpret_cast<LPSPropTagArray>(&columns);
  RowSetPtr rows;
  if (FAILED(table->SetColumns(cols, 0)) || FAILED(restrict_attach_method(table.get(), kAttachEmbeddedMessage)) ||
      FAILED(HrQueryAllRows(table.get(), cols, nullptr, nullptr, 0, rows.put())))
    return nums;
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SRow& row = rows[i];
    const auto* flags = PpropFindProp(row.lpProps, row.cValues, PR_ATTACHMENT_FLAGS);
    if (!flags || !(flags->Value.l & kAttachmentFlagException)) continue;
    if (const auto* num = PpropFindProp(row.lpProps, row.cValues, PR_ATTACH_NUM)) nums.push_back(num->Value.l);
  }
  return nums;
}

}  // namespace

// --- Reading ----------------------------------------------------------------------

int TLibOlAppointment::GetExceptionCount() { return static_cast<int>(ExceptionAttachNums(message_.get()).size()); }

int TLibOlAppointment::ReadException(int n, RAttachment& record) {
  const std::vector<LONG> nums = ExceptionAttachNums(message_.get());
  if (n < 0 || static_cast<size_t>(n) >= nums.size()) return 1;
  ClearException(record);
  exception_attach_num_ = nums[static_cast<size_t>(n)];
  exception_attach_.reset();
  ComPtr<IMessage> occurrence;
  if (FAILED(message_->OpenAttach(static_cast<ULONG>(exception_attach_num_), nullptr, MAPI_BEST_ACCESS,
                                  exception_attach_.put())) ||
      !exception_attach_ ||
      FAILED(exception_attach_->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0,
                                             reinterpret_cast<LPUNKNOWN*>(occurrence.put()))) ||
      !occurrence)
    return 0;

  IMessage* master = message_.get();
  IMessage* m = occurrence.get();
  record.Subject = ReadItemText(m, kSubject).value_or(ReadItemText(master, kSubject).value_or(""));
  record.Categories = get_keywords(m);
  record.BusyStatus = ReadItemLong(m, kBusyStatus).value_or(2);
  const auto reminder_set = ReadItemBool(m, kReminderSet);
  record.ReminderMinutes = reminder_set && !*reminder_set ? 0 : ReadItemLong(m, kReminderDelta).value_or(0);
  record.Location = ReadItemText(m, kLocation).value_or(ReadItemText(master, kLocation).value_or(""));
  record.AllDay = ReadItemBool(m, kAllDay).value_or(false);
  record.StartTime = DateTimeProp(m, kReminderTime);
  record.EndTime = DateTimeProp(m, kCommonEnd);
  record.LastModified = DateTimeProp(m, kLastModified);
  record.Body = ReadItemText(m, kBody).value_or("");
  if (const auto ft = ReadItemFileTime(m, kStartDate))
    if (const auto utc = FileTimeToDateTime(*ft))
      record.OccurrenceDate = CalendarDateOf(utc_to_local_in_zone(TimeZoneName.Get(), *utc));
  if (ReadItemLong(m, kResponseStatus) == 1)
    get_recipients(m, record.ToUsers, record.ToLists, record.BccUsers, record.BccLists);
  return 0;
}

void TLibOlAppointment::SelectOccurrence() {
  exception_attach_.reset();
  // The occurrence's key: the calendar date of the server's date position.
  // The server writes it as 00:00 UTC of the occurrence's local date, so it is
  // taken as it stands; converting it would move it to the day before east
  // of UTC.
  const TDateTime key = OccurrenceKeyOf(OccurrenceDateMs);
  RAttachment record;
  for (int n = 0; ReadException(n, record) == 0; ++n) {
    if (SameOccurrence(record.OccurrenceDate, key)) {
      Exception = std::move(record);
      return;
    }
  }
  // An occurrence without an exception attachment starts from the record as
  // it was, under that key.
  Exception.OccurrenceDate = key;
}

void TLibOlAppointment::GetDeletedExceptions(std::vector<std::string>& list) {
  list.clear();
  const auto pattern = ReadPattern();
  if (!pattern) return;
  for (uint32_t date : pattern->DeletedInstanceDates) list.push_back(std::to_string(date));
  // What has an exception attachment was modified, not deleted.
  RAttachment record;
  for (int n = 0; ReadException(n, record) == 0; ++n) {
    const std::string key = std::to_string(DateTimeToPatternMinutes(CalendarDateOf(record.OccurrenceDate)));
    list.erase(std::remove(list.begin(), list.end(), key), list.end());
  }
}

TDateTime TLibOlAppointment::OccurrenceKeyOf(int64_t server_ms) {
  return CalendarDateOf(UnixSecondsToDateTime(server_ms / 1000));
}

bool TLibOlAppointment::DeleteOccurrence(int64_t server_ms) {
  IMessage* master = message_.get();
  auto pattern = ReadPattern();
  if (!master || !pattern) return false;
  const TDateTime key = OccurrenceKeyOf(server_ms);
  if (!pattern->DeleteOccurrence(DateTimeToPatternMinutes(key))) return false;
  // A modification of that occurrence goes with it: its attachment too.
  RAttachment record;
  for (int n = 0; ReadException(n, record) == 0;) {
    if (!SameOccurrence(record.OccurrenceDate, key)) {
      ++n;
      continue;
    }
    const ULONG num = static_cast<ULONG>(exception_attach_num_);
    exception_attach_.reset();
    master->DeleteAttach(num, 0, nullptr, 0);
  }
  WritePattern(*pattern);
  return true;
}

bool TLibOlAppointment::RestoreOccurrence(uint32_t key) {
  auto pattern = ReadPattern();
  if (!message_ || !pattern || !pattern->RestoreOccurrence(key)) return false;
  WritePattern(*pattern);
  return true;
}

void TLibOlAppointment::DeleteExceptionAttachments() {
  IMessage* master = message_.get();
  if (!master) return;
  exception_attach_.reset();
  for (LONG num : ExceptionAttachNums(master)) master->DeleteAttach(static_cast<ULONG>(num), 0, nullptr, 0);
}

// --- Writing one occurrence --------------------------------------------------------------

HRESULT TLibOlAppointment::WriteException(const RAttachment& record) {
  IMessage* master = message_.get();
  if (!master) return MAPI_E_NOT_FOUND;
  MapiBuffer<SPropValue> old_value;
  if (!get_named_prop_id(master, PSETID_Appointment, kLidAppointmentRecur, PT_BINARY, old_value) ||
      PROP_TYPE(old_value->ulPropTag) != PT_BINARY || old_value->Value.bin.cb == 0)
    return MAPI_E_NOT_FOUND;  // not a series: nothing is written
  auto pattern = TAppointmentRecurrencePattern::Parse(old_value->Value.bin.lpb, old_value->Value.bin.cb);
  if (!pattern) return MAPI_E_CORRUPT_DATA;  // a value that does not parse is left as it is

  const std::string zone = TimeZoneName.Get();
  const std::string major = OutlookMajorVersion.Get();
  // The master's local start and end; a missing one counts as midnight.
  const auto master_local = [&](const P& prop) {
    const auto ft = ReadItemFileTime(master, prop);
    const auto utc = ft ? FileTimeToDateTime(*ft) : std::nullopt;
    return utc ? utc_to_local_in_zone(zone, *utc) : TDateTime{0};
  };
  const TDateTime master_start = master_local(kStartWhole);
  const TDateTime master_end = master_local(kCommonEnd);
  const TDateTime local_start = utc_to_local_in_zone(zone, record.StartTime);
  const TDateTime local_end = utc_to_local_in_zone(zone, record.EndTime);
  const TDateTime occurrence_date = CalendarDateOf(record.OccurrenceDate);
  const TDateTime scheduled_start = occurrence_date + TimeOfDay(master_start);
  // The scheduled end keeps the series' duration, also when the series runs
  // past midnight; without a usable series end it is the end's time of day.
  const TDateTime duration = master_end - master_start;
  const TDateTime scheduled_end = duration >= 0 ? scheduled_start + duration
                                                : occurrence_date + TimeOfDay(master_end);

  // The ExceptionInfo: what differs from the series.
  std::string master_alarm, master_location, master_full_time;
  InMasterMode([&] {
    GetAlarm(master_alarm);
    GetLocation(master_location);
    GetFullTime(master_full_time);
  });
  TExceptionInfo info;
  info.StartDateTime = DateTimeToPatternMinutes(local_start);
  info.EndDateTime = WholeMinutesDroppingSeconds(local_end);
  info.OriginalStartDate = DateTimeToPatternMinutes(scheduled_start);
  info.OverrideFlags = ARO_SUBJECT | ARO_BUSYSTATUS;
  info.Subject = record.Subject;
  info.BusyStatus = static_cast<uint32_t>(record.BusyStatus);
  if (HasLists(record)) {
    info.OverrideFlags |= ARO_MEETINGTYPE;
    info.MeetingType = 1;
  }
  const bool master_reminder_off = master_alarm == "0";
  if (!master_reminder_off && record.ReminderMinutes != 0) {
    info.OverrideFlags |= ARO_REMINDERDELTA;
    info.ReminderDelta = static_cast<uint32_t>(record.ReminderMinutes);
  }
  if (master_reminder_off != (record.ReminderMinutes == 0)) {
    info.OverrideFlags |= ARO_REMINDER;
    info.ReminderSet = record.ReminderMinutes != 0 ? 1 : 0;
  }
  if (record.Location != master_location) {
    info.OverrideFlags |= ARO_LOCATION;
    info.Location = record.Location;
  }
  if (record.AllDay || master_full_time == "true") {
    info.OverrideFlags |= ARO_SUBTYPE;
    info.SubType = record.AllDay ? 1 : 0;
  }
  pattern->PutException(DateTimeToPatternMinutes(occurrence_date), DateTimeToPatternMinutes(CalendarDateOf(local_start)),
                        info, major == "11");

  // The exception attachment: the one already there for this occurrence, or
  // a new hidden one.
  ComPtr<IAttach> attach;
  RAttachment existing;
  for (int n = 0; ReadException(n, existing) == 0; ++n) {
    if (SameOccurrence(existing.OccurrenceDate, record.OccurrenceDate)) {
      attach = exception_attach_;
      break;
    }
  }
  if (!attach) {
    ULONG num = 0;
    if (FAILED(master->CreateAttach(nullptr, 0, &num, attach.put())) || !attach) return MAPI_E_CALL_FAILED;
    WriteItemLong(attach.get(), P::Std(PR_ATTACH_METHOD), kAttachEmbeddedMessage);
    WriteItemLong(attach.get(), P::Std(PR_RENDERING_POSITION), static_cast<LONG>(0xFFFFFFFF));
    WriteItemBool(attach.get(), P::Std(PR_ATTACHMENT_HIDDEN), true);
    WriteItemLong(attach.get(), P::Std(PR_ATTACHMENT_FLAGS), 2);
    WriteItemLong(attach.get(), P::Std(PR_ATTACHMENT_LINKID), 0);
    WriteItemLong(attach.get(), P::Std(PR_ATTACH_FLAGS), 0);
  }
  ComPtr<IMessage> occurrence;
  const HRESULT opened = attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                              reinterpret_cast<LPUNKNOWN*>(occurrence.put()));
  WriteDateTime(attach.get(), P::Std(PR_EXCEPTION_STARTTIME), local_start);
  WriteDateTime(attach.get(), P::Std(PR_EXCEPTION_ENDTIME), local_end);
  if (FAILED(opened) || !occurrence) return FAILED(opened) ? opened : MAPI_E_CALL_FAILED;

  // The occurrence's own message.
  IMessage* m = occurrence.get();
  const LONG meeting = HasLists(record) ? 1 : 0;
  WriteItemBool(m, kExceptionalBody, true);
  WriteDateTime(m, kStartDate, local_to_utc_in_zone(zone, scheduled_start));
  WriteDateTime(m, kEndDate, local_to_utc_in_zone(zone, scheduled_end));
  WriteItemText(m, P::Std(PR_MESSAGE_CLASS), kExceptionMessageClass);
  WriteItemLong(m, kBusyStatus, record.BusyStatus);
  WriteDateTime(m, kReminderSignalTime, record.StartTime - record.ReminderMinutes / 1440.0);
  WriteItemBool(m, kReminderSet, record.ReminderMinutes > 0);
  WriteItemCategories(m, record.Categories);
  // A meeting occurrence carries the meeting flags; its attendees stay on
  // the series.
  if (meeting) remove_all_recipients(m);
  WriteItemLong(m, kResponseStatus, meeting);
  WriteItemLong(m, kStateFlags, meeting);
  WriteItemLong(m, kReminderDelta, record.ReminderMinutes);
  WriteItemText(m, kBody, record.Body);
  WriteItemText(m, kLocation, record.Location);
  for (const P& p : {kClipEnd, kEndWhole, kCommonEnd}) WriteDateTime(m, p, record.EndTime);
  for (const P& p : {kClipStart, kStartWhole, kCommonStart, kReminderTime}) WriteDateTime(m, p, record.StartTime);
  WriteDateTime(m, kExceptionReplaceTime, local_to_utc_in_zone(zone, scheduled_start));
  WriteItemText(m, kSubject, record.Subject);
  WriteItemBool(m, kAllDay, record.AllDay);

  const std::vector<uint8_t> bytes = pattern->Serialize();
  PV value{};
  value.bin.cb = static_cast<ULONG>(bytes.size());
  value.bin.lpb = const_cast<BYTE*>(bytes.data());
  set_named_prop_id(master, PSETID_Appointment, kLidAppointmentRecur, PT_BINARY, value);
  // The occurrence goes into its attachment, the attachment into the series;
  // the first save that fails is the result.
  HRESULT hr = m->SaveChanges(KEEP_OPEN_READWRITE);
  if (SUCCEEDED(hr)) hr = attach->SaveChanges(KEEP_OPEN_READWRITE);
  if (SUCCEEDED(hr)) hr = SaveItemMessage(master, KEEP_OPEN_READWRITE);
  return hr;
}
