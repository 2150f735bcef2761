/*
 * Reads and writes the fields of one calendar item in two modes: in master mode straight on the
 * MAPI message, otherwise in the occurrence record Exception, which reaches the store only when
 * Save hands it to WriteException. A table gives each field its kind and property, and ReadField
 * and WriteField switch on that kind after choosing the mode. SetField and SetParticipants also
 * note which fields were given, and ClearUnsetFields blanks some of the others, so it has to run
 * after the setters and before Save. Field values travel as text, with times as server
 * milliseconds, while the message holds FILETIMEs and the record holds date-times.
 */
#include "core/items/TLibOlAppointment.h"

#include <chrono>
#include <utility>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/clock.h"
#include "platform/common/text.h"

namespace {

using namespace NamedProps;

using P = TItemProp;
using K = TAppointmentFieldKind;
using F = TAppointmentFieldId;

// Meeting properties.
// Version stamps.
constexpr P kNone{};

constexpr char kAppointmentMessageClass[] = "IPM.Appointment";
constexpr int64_t kDefaultDurationMs = 1'800'000;  // an item without an end lasts 30 minutes

int64_t SystemUtcNowMs() { return cvplatform::WallClockUnixMs(); }

// Server time text -> UTC FILETIME, or the conversion error.
uint64_t InstantOf(const std::string& text) {
  // A text that does not parse throws here, so callers convert before they write and a bad date
  // leaves the item's properties as they were.
  auto ft = ServerTimeToFileTime(text);
  if (!ft) throw EConvertError("'" + text + "' is not a valid date");
  return *ft;
}

// A date-time of the occurrence record as server time, and back.
std::string RecordInstantText(TDateTime dt) { return std::to_string(DateTimeToUnixSeconds(dt) * 1000); }

TDateTime RecordInstantOf(const std::string& text) {
  auto ms = ParseServerTime(text);
  if (!ms) throw EConvertError("'" + text + "' is not a valid date");
  // The record works in whole seconds: "1700000000999" is stored as second 1700000000 and read
  // back as "1700000000000".
  return UnixSecondsToDateTime(*ms / 1000);
}

}  // namespace

// Rows stand in the order of the field ids. A row with kNone has its own code path in ReadField
// and WriteField and must not be read through its property. The text member may be null only for
// kinds whose occurrence branch uses a dedicated record field, since the text kinds dereference it
// unchecked. Start and end carry no set flag, because the clear pass never removes an item's
// times.
constexpr std::array<TAppointmentField, kAppointmentFieldCount> AppointmentFields = {{
    {F::Title, "title", K::Subject, P::Std(PR_SUBJECT), &RAttachment::Subject, true},
    {F::Location, "location", K::Text, kLocation, &RAttachment::Location, true},
    {F::Note, "note", K::Text, P::Std(PR_BODY), &RAttachment::Body, true},
    {F::Categories, "categories", K::Categories, kNone, &RAttachment::Categories, true},
    {F::FullTime, "full_time", K::FullTime, kAllDay, nullptr, true},
    {F::ShownAs, "shown_as", K::ShownAs, kBusyStatus, nullptr, true},
    {F::StartDate, "start_date", K::StartDate, kStartWhole, nullptr, false},
    {F::EndDate, "end_date", K::EndDate, kEndWhole, nullptr, false},
    {F::Alarm, "alarm", K::Alarm, kNone, nullptr, true},
    {F::Participants, "participants", K::Participants, kNone, nullptr, true},
}};

// The rows follow the field list of the header.
#define CV_FIELD_LIST_ROW(id, name) {TAppointmentFieldId::id, name},
constexpr std::pair<TAppointmentFieldId, std::string_view> kFieldList[] = {
    CV_APPOINTMENT_FIELDS(CV_FIELD_LIST_ROW, CV_FIELD_LIST_ROW)};
#undef CV_FIELD_LIST_ROW
// FieldOf uses the id as an index without searching, so a row out of place would make one field
// read and write another one's property.
static_assert(FieldTableFollowsList(AppointmentFields, kFieldList));

const TAppointmentField* FindAppointmentField(std::string_view name) {
  return FindItemField(AppointmentFields, name);
}

namespace {
const TAppointmentField& FieldOf(F id) { return AppointmentFields[static_cast<size_t>(id)]; }
}  // namespace

// --- Life cycle ---------------------------------------------------------------

TLibOlAppointment::TLibOlAppointment(IMAPISession* address_book_session)
    : TLibOlItem(kAppointmentMessageClass),
      session_(ComPtr<IMAPISession>::Share(address_book_session)),
      clock_(SystemUtcNowMs) {}

// Save settles the message, so the base destructor only releases it, after
// the exception attachment.
TLibOlAppointment::~TLibOlAppointment() {
  // Save resets created_here_, so an item its caller has saved already is not written a second
  // time here. The result of this late save is dropped; a caller that needs it must call Save
  // itself.
  if (created_here_ && message_) Save();
  exception_attach_.reset();
}

void TLibOlAppointment::Attach(IMessage* message) {
  TLibOlItem::Attach(message);
  if (!IsMasterMode()) SelectOccurrence();
}

// Without a message there is nothing to save and the answer is S_OK. The created mark is cleared
// even when the save fails, so the destructor does not try again and the caller has to act on the
// result.
HRESULT TLibOlAppointment::Save() {
  if (!message_) return S_OK;
  HRESULT hr;
  if (IsMasterMode()) {
    // The stamps are properties of the same message, so they must be written before the save that
    // makes them durable.
    WriteVersionStamps();
    hr = SaveItemMessage(message_.get(), KEEP_OPEN_READWRITE);
  } else {
    hr = WriteException(Exception);
  }
  created_here_ = false;
  return hr;
}

void TLibOlAppointment::WriteVersionStamps() {
  IMessage* msg = message_.get();
  if (!msg) return;
  WriteItemBool(msg, kAgingDontAgeMe, false);
  // Only an item without any pattern is a single appointment. A pattern this
  // wrapper does not recognise (another calendar, the month-end kind) still
  // makes the item a series.
  bool missing = false;
  // Only the missing flag matters here; the kind returned is ignored, because it cannot tell an
  // unrecognised pattern from none.
  ReadRecurrenceKind(msg, &missing);
  if (missing) WriteItemBool(msg, kRecurring, false);
  WriteItemLong(msg, kRemoteStatus, 0);
  WriteItemLong(msg, kTaskMode, 0);
  const std::string major = OutlookMajorVersion.Get();
  // The digits are joined as text, not added: major version "16" gives the number 16666 and the
  // name "16.0". When the joined text is not a 32-bit number, the number is skipped and the name
  // is still written.
  if (auto version = ParseItemInt32(major + "666")) WriteItemLong(msg, kCurrentVersion, *version);
  WriteItemText(msg, kCurrentVersionName, major + ".0");
}

// --- Fields -------------------------------------------------------------------

void TLibOlAppointment::GetField(F id, std::string& text) { ReadField(FieldOf(id), text); }

void TLibOlAppointment::SetField(F id, const std::string& text) {
  const TAppointmentField& f = FieldOf(id);
  // Participants are a list and go through SetParticipants, which sets their flag itself;
  // returning before the flag keeps a stray text from marking them as given. For the other flagged
  // fields an empty text counts as given too.
  if (f.kind == K::Participants) return;
  WriteField(f, text);
  // The all-day flag of an occurrence is not remembered as set.
  if (f.has_set_flag && !(f.kind == K::FullTime && !IsMasterMode())) set_flags_[static_cast<size_t>(id)] = true;
}

int64_t TLibOlAppointment::LocalNowAsUtcMs() const {
  const int64_t now = clock_();
  // The UTC clock is turned into days, moved to the local zone, and its local digits are then read
  // as if they were UTC. In a zone one hour ahead, 12:00 UTC comes out as the milliseconds of
  // 13:00 UTC. The result is therefore no true instant, and WriteMasterAlarm has to convert it
  // back.
  const TDateTime utc = double(now) / 86'400'000.0 + kUnixEpochDateTime;
  return DateTimeToUnixSeconds(utc_to_local_in_zone(TimeZoneName.Get(), utc)) * 1000;
}

void TLibOlAppointment::ReadField(const TAppointmentField& f, std::string& text) {
  // Cleared first, so a property that is absent reads as empty text in the branches that assign
  // only when they find a value.
  text.clear();
  if (!IsMasterMode()) {
    const RAttachment& r = Exception;
    switch (f.kind) {
      case K::Subject:
      case K::Text:
      case K::Categories:
        text = r.*f.text_member;
        return;
      case K::FullTime:
        text = r.AllDay ? "true" : "false";
        return;
      case K::ShownAs:
        text = std::to_string(r.BusyStatus);
        return;
      case K::StartDate:
        text = RecordInstantText(r.StartTime);
        return;
      case K::EndDate:
        text = RecordInstantText(r.EndTime);
        return;
      case K::Alarm:
        text = std::to_string(r.ReminderMinutes);
        return;
      case K::Participants:
        return;
    }
    return;
  }

  IMessage* msg = message_.get();
  switch (f.kind) {
    case K::Subject:
    case K::Text:
      text = ReadItemText(msg, f.prop).value_or("");
      return;
    case K::Categories:
      text = msg ? get_keywords(msg) : "";
      return;
    case K::FullTime:
      text = ReadItemBool(msg, f.prop).value_or(false) ? "true" : "false";
      return;
    case K::ShownAs:
      if (auto v = ReadItemLong(msg, f.prop)) text = std::to_string(*v);
      return;
    case K::StartDate:
    case K::EndDate: {
      // Start and end are read by separate calls, and each takes its own look at the clock when
      // nothing is stored. The two defaults can thus lie slightly more than 30 minutes apart.
      std::optional<std::string> stored;
      if (auto ft = ReadItemFileTime(msg, f.prop)) stored = FileTimeToServerTime(*ft);
      // An item without them starts now and lasts 30 minutes.
      text = stored ? *stored : std::to_string(LocalNowAsUtcMs() + (f.kind == K::EndDate ? kDefaultDurationMs : 0));
      return;
    }
    case K::Alarm: {
      // Only a flag that is present and false means off. With 15 stored minutes, a false flag
      // reads as "0", while a true or absent flag reads as "15"; with neither flag nor minutes the
      // text stays empty.
      auto set = ReadItemBool(msg, kReminderSet);
      if (set && !*set)
        text = "0";
      else if (auto delta = ReadItemLong(msg, kReminderDelta))
        text = std::to_string(*delta);
      return;
    }
    case K::Participants:
      return;
  }
}

void TLibOlAppointment::WriteField(const TAppointmentField& f, const std::string& text) {
  // Kinds for which an empty text is no value are settled by WriteNoValue. For the rest it answers
  // false and the empty text goes on as a value: an empty title is written, and an empty all-day
  // text means false.
  if (text.empty() && WriteNoValue(f)) return;
  if (!IsMasterMode()) {
    RAttachment& r = Exception;
    switch (f.kind) {
      case K::Subject:
      case K::Text:
        r.*f.text_member = text;
        return;
      case K::Categories:
        r.Categories = text;
        return;
      case K::FullTime:
        r.AllDay = cvplatform::SameTextIgnoringCase(text, "true");
        return;
      case K::ShownAs:
        r.BusyStatus = ConvertItemInt32(text);
        return;
      case K::StartDate:
        r.StartTime = RecordInstantOf(text);
        return;
      case K::EndDate:
        r.EndTime = RecordInstantOf(text);
        return;
      case K::Alarm:
        r.ReminderMinutes = ConvertItemInt32(text);
        return;
      case K::Participants:
        return;
    }
    return;
  }

  IMessage* msg = message_.get();
  switch (f.kind) {
    case K::Subject:
      WriteItemSubject(msg, text);
      return;
    case K::Text:
      WriteItemText(msg, f.prop, text);
      return;
    case K::Categories:
      // No categories left: the property goes.
      if (text.empty())
        DeleteItemCategories(msg);
      else
        WriteItemCategories(msg, text);
      return;
    case K::FullTime:
      WriteItemBool(msg, f.prop, cvplatform::SameTextIgnoringCase(text, "true"));
      return;
    case K::ShownAs:
      WriteItemLong(msg, f.prop, ConvertItemInt32(text));
      return;
    case K::StartDate: {
      // Converted once, ahead of the loop, so the three start properties get the same instant or,
      // on a bad text, none of them changes.
      const uint64_t start = InstantOf(text);
      for (const P& p : {kStartWhole, kClipStart, kCommonStart}) WriteItemFileTime(msg, p, start);
      WriteRecurrenceStart(start);
      return;
    }
    case K::EndDate: {
      const uint64_t end = InstantOf(text);
      // A series keeps the end of its range in its clip end.
      if (GetRecurrenceType().empty()) WriteItemFileTime(msg, kClipEnd, end);
      WriteItemFileTime(msg, kEndWhole, end);
      WriteItemFileTime(msg, kCommonEnd, end);
      return;
    }
    case K::Alarm:
      WriteMasterAlarm(text);
      return;
    case K::Participants:
      return;
  }
}

// True means the empty text has been dealt with and WriteField must stop; false sends it back to
// be written as it is.
bool TLibOlAppointment::WriteNoValue(const TAppointmentField& f) {
  switch (f.kind) {
    case K::StartDate:
    case K::EndDate:
      return true;  // the item keeps its times
    case K::ShownAs:
      // Only a property can be removed. The record's BusyStatus is a plain number without an empty
      // state, so an occurrence keeps the one it has.
      if (IsMasterMode()) DeleteItemProp(message_.get(), f.prop);
      return true;
    case K::Alarm:
      // The text is no longer empty on this second pass, so the call does not come back here. It
      // switches the reminder off in either mode.
      WriteField(f, "0");
      return true;
    default:
      return false;  // an empty text is a value of its own
  }
}

void TLibOlAppointment::WriteMasterAlarm(const std::string& text) {
  IMessage* msg = message_.get();
  // Zero stands for no reminder, not for one at the moment of the start, which matches what
  // ReadField reports for a reminder that is off.
  if (text == "0") {
    WriteItemLong(msg, kReminderDelta, 0);
    WriteItemBool(msg, kReminderSet, false);
    return;
  }
  const int32_t minutes = ConvertItemInt32(text);
  // The start as it is now: the stored one is UTC already; without one it is
  // the current time.
  std::string start_text;
  GetStartDate(start_text);
  int64_t start_ms = ParseServerTime(start_text).value_or(0);
  // Only the fallback start needs this shift. In a zone one hour ahead at 12:00 UTC the fallback
  // says 13:00, and the conversion brings it back to 12:00; shifting a stored start as well would
  // move the reminder by the zone's offset.
  if (!ReadItemFileTime(msg, kStartWhole)) start_ms = LocalMsToUtcMs(start_ms);
  // The signal time is ready before the first write, and the flag is written last, once the
  // minutes and signal time are in place.
  const uint64_t signal = ReminderSignalTime(start_ms, minutes, text);
  WriteItemLong(msg, kReminderDelta, minutes);
  WriteItemFileTime(msg, kReminderSignalTime, signal);
  WriteItemBool(msg, kReminderSet, true);
}

// --- Participants -------------------------------------------------------------

std::vector<std::string> TLibOlAppointment::GetParticipants() {
  // Each entry is a single string of code, name or address and, for organizer and users, a colon
  // and status. SetParticipants takes another shape, with the status as a separate element, so
  // this result cannot be passed to it unchanged.
  std::vector<std::string> entries;
  IMessage* msg = message_.get();
  if (!msg) return entries;
  const std::string organizer = get_organizer_address(msg);
  if (!organizer.empty()) entries.push_back(kCodeOrganizer + organizer + ":accept");
  // SetParticipants stores 1 here for a meeting and 0 otherwise. With 0, another value or no
  // property, the organizer is the only entry that can be returned.
  if (ReadItemLong(msg, kResponseStatus) != 1) return entries;
  std::vector<std::string> users, lists, resources, bcc_lists;
  get_recipients(msg, users, lists, resources, bcc_lists);
  // Users come as a flat list of address and status in turn; the bound leaves out a last element
  // that has no partner.
  for (size_t i = 0; i + 1 < users.size(); i += 2) entries.push_back(kCodeUser + users[i] + ":" + users[i + 1]);
  for (const std::string& name : lists) entries.push_back(kCodeList + name);
  for (const std::string& address : resources) entries.push_back(kCodeResource + address);
  for (const std::string& name : bcc_lists) entries.push_back(kCodeBccList + name);
  return entries;
}

void TLibOlAppointment::SetParticipants(const std::vector<std::string>& participants) {
  // The flag is set in both modes, but an occurrence stops at the next line: its record takes no
  // participants and the message's recipients stay untouched.
  set_flags_[static_cast<size_t>(F::Participants)] = true;
  if (!IsMasterMode()) return;
  IMessage* msg = message_.get();
  // The new list replaces the old one, so an empty list leaves an item without recipients and with
  // meeting status 0.
  remove_all_recipients(msg);
  LONG meeting = 0;
  std::string display;
  // Rounded up so that a last entry without a status still counts: three strings make two pairs,
  // the second with an empty status.
  const size_t pairs = (participants.size() + 1) / 2;
  if (pairs > 0) {
    TGroupUser cache;
    IMAPISession* session = session_.get();
    for (size_t pair = 0; pair < pairs; ++pair) {
      const std::string& entry = participants[2 * pair];
      const std::string status = 2 * pair + 1 < participants.size() ? participants[2 * pair + 1] : "";
      const char code = entry.empty() ? '\0' : entry.front();
      const std::string id = entry.empty() ? "" : entry.substr(1);
      auto add = [&](const std::string& name, const std::string& address, ULONG type, const std::string& track,
                     bool organizer, bool bcc) {
        add_recipient(msg, session, name, address, type, track, organizer, bcc);
        display += name + " (" + address + ")";
      };
      if (code == kCodeOrganizer) {
        const std::string address = ParticipantAddress(cache, id);
        std::string name = cache.GetUserName(id);
        if (name.empty()) name = address.substr(0, address.find('@'));
        if (!address.empty()) add(name, address, MAPI_MAILUSER, cvplatform::AsciiLowerCase(status), true, false);
      } else if (code == kCodeResourceIn) {
        const std::string address = ResourceAddress(cache, id);
        add(address.substr(0, address.find('@')), address, MAPI_MAILUSER, "none", false, true);
      } else if (code == kCodeGroupIn) {
        // A group of participants is one distribution-list row, by its name.
        add(id, ResourceAddress(cache, id), MAPI_DISTLIST, "none", false, false);
      } else {
        // A user the cache does not know goes in by its address in the domain.
        const std::string known = cache.GetUserName(id).empty() ? ParticipantAddress(cache, id) : id;
        AddItemParticipant(msg, session, cache, known, cvplatform::AsciiLowerCase(status), display);
      }
      if (pair + 1 < pairs) display += "; ";
    }
    meeting = 1;
  }
  // The organizer alone is no meeting; one participant, resource or group
  // alone still is, so that it is read back and sent again.
  if (pairs == 1 && !participants.front().empty() && participants.front().front() == kCodeOrganizer) {
    // The organizer's recipient row stays. Only the meeting status and the attendee texts written
    // below are reset, so the item reads as a plain appointment.
    meeting = 0;
    display.clear();
  }
  WriteItemLong(msg, kResponseStatus, meeting);
  WriteItemLong(msg, kStateFlags, meeting);
  WriteItemBool(msg, P::Std(PR_DELETE_AFTER_SUBMIT), true);
  WriteItemText(msg, kToAttendees, display);
  WriteItemText(msg, P::Std(PR_DISPLAY_TO), display);
  WriteItemBool(msg, kInvited, true);
}

std::string TLibOlAppointment::ParticipantAddress(const TGroupUser& cache, const std::string& id) {
  // The order matters: a known user gets the cache's mail even when the id looks like an address.
  // An id without a domain to complete it gives an empty text, on which SetParticipants leaves the
  // organizer out.
  if (!cache.GetUserName(id).empty()) return cache.GetUserMail(id);
  if (id.find('@') != std::string::npos) return id;
  // A user the cache does not know (yet): an address in the mail domain.
  const std::string domain = cache.GetDomain();
  return id.empty() || domain.empty() ? std::string() : id + "@" + domain;
}

std::string TLibOlAppointment::ResourceAddress(const TGroupUser& cache, const std::string& id) {
  // A resource named by its id lives in the mail domain; one given by its
  // address keeps it.
  return id.find('@') != std::string::npos ? id : id + "@" + cache.GetDomain();
}

// --- All-day dates in UTC form ------------------------------------------------------

namespace {
constexpr int64_t kDayMs = 86'400'000;

bool AtLocalMidnight(int64_t ms) {
  const TDateTime local = utc_to_local_in_zone(TimeZoneName.Get(), UnixSecondsToDateTime(ms / 1000));
  return DateTimeToUnixSeconds(local) % 86400 == 0;
}
}  // namespace

bool TLibOlAppointment::IsUtcAllDaySpan(int64_t start_ms, int64_t end_ms) {
  // Both ends must be whole UTC days and at least one must miss local midnight. From 0 to 86400000
  // in a zone one hour ahead, both ends fall at 01:00 local, so the span qualifies; at offset zero
  // they are local midnights as well, and it is an ordinary local all-day span.
  return start_ms % kDayMs == 0 && end_ms % kDayMs == 0 && !(AtLocalMidnight(start_ms) && AtLocalMidnight(end_ms));
}

int64_t TLibOlAppointment::LocalMidnightOfUtcDate(int64_t ms) {
  // The date is taken in UTC before the zone is applied. In a zone one hour ahead, 0 (midnight of
  // 1 January 1970) becomes -3600000, which is 23:00 UTC the evening before.
  const TDateTime date = CalendarDateOf(UnixSecondsToDateTime(ms / 1000));
  return DateTimeToUnixSeconds(local_to_utc_in_zone(TimeZoneName.Get(), date)) * 1000;
}

int64_t TLibOlAppointment::UtcMidnightOfLocalDate(int64_t ms) {
  // The reverse order of LocalMidnightOfUtcDate: the zone comes first, then the date. In a zone
  // one hour ahead, -3600000 is local midnight of 1 January, so the result is 0; taking the date
  // first would give 31 December.
  const TDateTime local = utc_to_local_in_zone(TimeZoneName.Get(), UnixSecondsToDateTime(ms / 1000));
  return DateTimeToUnixSeconds(CalendarDateOf(local)) * 1000;
}

bool TLibOlAppointment::KeepsUtcAllDay(IMessage* message) {
  std::string form;
  // A null message, a string that cannot be read and any text but "1" all count as no.
  return message && SUCCEEDED(get_named_string(message, kAllDayUtc, form)) && form == "1";
}

// --- Clear pass -----------------------------------------------------------------

bool TLibOlAppointment::ClearUnsetFields() {
  // An occurrence needs no message here, since its fields are cleared in the record. Nothing is
  // saved; true tells the caller that a save is needed.
  if (IsMasterMode() && !message_) return false;
  bool changed = false;
  std::string text;
  for (F id : {F::Title, F::Location, F::Note}) {
    const TAppointmentField& f = FieldOf(id);
    if (IsFieldSet(id)) continue;
    ReadField(f, text);
    // A field that is empty already is no change, so repeated passes over the same item do not
    // keep asking for a save.
    if (text.empty()) continue;
    WriteField(f, std::string());
    changed = true;
  }
  // A reminder that is off already is no change: an appointment without one
  // on the server is not written again on every fetch.
  if (!IsFieldSet(F::Alarm)) {
    if (IsMasterMode()) {
      // An absent flag differs from false as well, so it is written once as false and then counts
      // as off on later passes. The stored minutes stay, but ReadField ignores them while the flag
      // is false.
      if (ReadItemBool(message_.get(), kReminderSet) != false) {
        WriteItemBool(message_.get(), kReminderSet, false);
        changed = true;
      }
    } else if (Exception.ReminderMinutes != 0) {
      Exception.ReminderMinutes = 0;
      changed = true;
    }
  }
  if (!IsFieldSet(F::Categories)) {
    GetCategories(text);
    if (!text.empty()) {
      // The empty text would write nothing; categories the server no longer
      // sends are removed.
      if (IsMasterMode())
        DeleteItemCategories(message_.get());
      else
        Exception.Categories.clear();
      changed = true;
    }
  }
  return changed;
}
