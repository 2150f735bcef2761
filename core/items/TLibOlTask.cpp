/*
 * Translates task fields between the server's text values and MAPI properties, using a table that
 * gives each field its kind, up to two properties and a numeric offset. Getters and setters branch
 * on the kind, while participants go through list methods of their own. Setting a field, or even
 * listing the participants, raises a flag, and the clear pass then goes over the fields whose flag
 * is down. The alarm is computed from the start date held in the message, so the start date has to
 * be written before it.
 */
#include "core/items/TLibOlTask.h"

#include <cmath>
#include <utility>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/text.h"

namespace {

using namespace NamedProps;

using P = TItemProp;
using K = TTaskFieldKind;

// Properties beyond the field table.
constexpr P kDisplayTo = P::Std(PR_DISPLAY_TO);
// Marks a column the field's kind does not use. Only the Date and Percent code uses the second
// property, and Categories, Participants and Alarm use neither column.
constexpr P kNone{};

constexpr char kTaskMessageClass[] = "IPM.Task";

}  // namespace

// The last column is added when a value is written and subtracted when it is read. Server priority
// 3 is stored as 3 - 2 = 1 and reads back as 1 + 2 = 3; status 1 is stored as 0.
constexpr std::array<TTaskField, kTaskFieldCount> TaskFields = {{
    {TTaskFieldId::Title, "title", K::Subject, P::Std(PR_SUBJECT), kNone, 0},
    {TTaskFieldId::Note, "note", K::Text, P::Std(PR_BODY), kNone, 0},
    {TTaskFieldId::StartDate, "start_date", K::Date, kTaskStartDate, kCommonStart, 0},
    {TTaskFieldId::EndDate, "end_date", K::Date, kTaskDueDate, kCommonEnd, 0},
    // The server's 1, 2, 3 (low, normal, high) are Outlook's -1, 0, 1.
    {TTaskFieldId::Priority, "priority", K::Integer, P::Std(PR_PRIORITY), kNone, -2},
    {TTaskFieldId::BillingInformation, "billing_information", K::Text, kBilling, kNone, 0},
    {TTaskFieldId::Categories, "categories", K::Categories, kNone, kNone, 0},
    {TTaskFieldId::PercentComplete, "percent_complete", K::Percent, kPercentComplete, kTaskComplete, 0},
    // The server's 1 to 5 are Outlook's task states 0 to 4 (not started, in
    // progress, complete, waiting on someone else, deferred).
    {TTaskFieldId::Status, "status", K::Integer, kTaskStatus, kNone, -1},
    {TTaskFieldId::TripMeter, "trip_meter", K::Text, kMileage, kNone, 0},
    {TTaskFieldId::Companies, "companies", K::MultiText, kCompanies, kNone, 0},
    {TTaskFieldId::Participants, "participants", K::Participants, kNone, kNone, 0},
    {TTaskFieldId::Alarm, "alarm", K::Alarm, kNone, kNone, 0},
}};

// The rows follow the field list of the header.
#define CV_FIELD_LIST_ROW(id, name) {TTaskFieldId::id, name},
constexpr std::pair<TTaskFieldId, std::string_view> kFieldList[] = {
    CV_TASK_FIELDS(CV_FIELD_LIST_ROW, CV_FIELD_LIST_ROW)};
#undef CV_FIELD_LIST_ROW
static_assert(FieldTableFollowsList(TaskFields, kFieldList));

const TTaskField* FindTaskField(std::string_view name) { return FindItemField(TaskFields, name); }

namespace {

const TTaskField& FieldOf(TTaskFieldId id) { return TaskFields[static_cast<size_t>(id)]; }

// A percentage from the stored fraction: the value times 100, truncated
// toward zero. The product is first taken to the nearest whole number when
// it lies within rounding noise of it, so that a value written as "29"
// (stored as the double nearest to 0.29, slightly below it) reads "29".
std::optional<int64_t> PercentOf(double fraction) {
  double percent = fraction * 100.0;
  // 9.0e18 lies below the int64 limit of about 9.22e18, which keeps the final cast defined. A
  // stored NaN, infinity or larger value has no percentage.
  if (!std::isfinite(percent) || std::fabs(percent) >= 9.0e18) return std::nullopt;
  const double whole = std::nearbyint(percent);
  // 0.29 times 100 gives 28.999999999999996, within the tolerance of 2.9e-8 around 29, so it
  // becomes 29. A product of 29.5 is too far from a whole number and is truncated to 29.
  if (std::fabs(percent - whole) <= 1e-9 * std::max(1.0, std::fabs(whole))) percent = whole;
  return static_cast<int64_t>(std::trunc(percent));
}

}  // namespace

// --- Life cycle ---------------------------------------------------------------

TLibOlTask::TLibOlTask(IMAPISession* address_book_session)
    : TLibOlItem(kTaskMessageClass), session_(ComPtr<IMAPISession>::Share(address_book_session)) {}

HRESULT TLibOlTask::Save(ULONG flags) { return SaveItemMessage(message_.get(), flags); }

// --- Fields -------------------------------------------------------------------

void TLibOlTask::GetField(TTaskFieldId id, std::string& text) { ReadField(FieldOf(id), text); }

// Participants are written by SetParticipants, which raises their flag itself. For the rest, a
// conversion error leaves the flag down.
void TLibOlTask::SetField(TTaskFieldId id, const std::string& text) {
  const TTaskField& f = FieldOf(id);
  if (f.kind == K::Participants) return;
  WriteField(f, text);
  set_flags_[static_cast<size_t>(id)] = true;
}

void TLibOlTask::ReadField(const TTaskField& f, std::string& text) {
  text.clear();
  IMessage* msg = message_.get();
  if (!msg) return;
  switch (f.kind) {
    case K::Subject:
    case K::Text:
      text = ReadItemText(msg, f.prop).value_or("");
      return;
    case K::Date:
      // The task date is kept as received: no zone conversion back either.
      if (auto ft = ReadItemFileTime(msg, f.prop)) text = FileTimeToServerTime(*ft).value_or("");
      return;
    case K::Integer:
      if (auto v = ReadItemLong(msg, f.prop)) text = std::to_string(int64_t{*v} - f.offset);
      return;
    case K::Categories:
      text = get_keywords(msg);
      return;
    case K::Percent:
      if (auto v = ReadItemDouble(msg, f.prop))
        if (auto percent = PercentOf(*v)) text = std::to_string(*percent);
      return;
    case K::MultiText:
      text = ReadItemJoinedText(msg, f.prop).value_or("");
      return;
    case K::Participants:
      return;
    case K::Alarm: {
      // Only a flag stored as false reads as "0". When it is absent, the times below still decide.
      auto set = ReadItemBool(msg, kReminderSet);
      if (set && !*set) {
        text = '0';
        return;
      }
      auto start = StartUtcMs();
      auto signal = ReadItemFileTime(msg, kReminderSignalTime);
      if (!start || !signal) return;
      // Both times are UTC milliseconds: a signal 900000 ms before the start gives 15, and so does
      // one as far behind it.
      const double minutes = std::fabs(double(*start - FileTimeToUnixMs(*signal)) / 60000.0);
      text = std::to_string(static_cast<int64_t>(std::nearbyint(minutes)));  // ties to even
      return;
    }
  }
}

void TLibOlTask::WriteField(const TTaskField& f, const std::string& text) {
  IMessage* msg = message_.get();
  // WriteNoValue deals with the kinds for which empty means no value; for the others the empty
  // text goes on to the switch.
  if (text.empty() && WriteNoValue(f)) return;
  switch (f.kind) {
    case K::Subject:
      WriteItemSubject(msg, text);
      return;
    case K::Text:
      WriteItemText(msg, f.prop, text);
      return;
    case K::Date: {
      // The task date takes the server's time as it is; the common date takes
      // it as local time of the user's zone and keeps UTC.
      auto task_date = ServerTimeToFileTime(text);
      auto common_date = ServerTimeToFileTime(text, TZoneConversion::LocalToUtc, TimeZoneName.Get());
      // Both conversions are checked before either write, so a bad date cannot leave the pair half
      // changed.
      if (!task_date || !common_date) throw EConvertError("'" + text + "' is not a valid date");
      WriteItemFileTime(msg, f.prop, *task_date);
      WriteItemFileTime(msg, f.second, *common_date);
      return;
    }
    case K::Integer: {
      auto n = ParseItemInt32(text);
      // The 64-bit sum lets the range test catch results such as -2147483648 - 2, which a LONG
      // cannot hold.
      const int64_t stored = n ? int64_t{*n} + f.offset : 0;
      if (!n || stored < INT32_MIN || stored > INT32_MAX)
        throw EConvertError("'" + text + "' is not a valid integer value");
      WriteItemLong(msg, f.prop, static_cast<LONG>(stored));
      return;
    }
    case K::Categories:
      WriteItemCategories(msg, text);
      return;
    case K::Percent: {
      auto percent = ParseItemDouble(text);
      if (!percent) throw EConvertError("'" + text + "' is not a valid floating point value");
      // Stored as a fraction: "29" becomes 0.29. The flag goes by the text itself, so only the
      // exact spelling "100" marks the task complete.
      WriteItemDouble(msg, f.prop, *percent / 100.0);
      WriteItemBool(msg, f.second, text == "100");
      return;
    }
    case K::MultiText:
      WriteItemSingleMvText(msg, f.prop, text);
      return;
    case K::Participants:
      return;
    case K::Alarm: {
      if (text == "0") {
        WriteItemBool(msg, kReminderSet, false);
        return;
      }
      // The reminder is counted from the start date in the message, so that date has to be set
      // first; without one the reminder is switched off.
      auto start = StartUtcMs();
      if (!start) {
        WriteItemBool(msg, kReminderSet, false);
        return;
      }
      // Worked out before the three writes, so text that fails to convert leaves the reminder
      // untouched. The flag is set last, once both times are in place.
      const uint64_t signal = ReminderSignalTime(*start, ConvertItemInt32(text), text);
      WriteItemFileTime(msg, kReminderTime, signal);
      WriteItemFileTime(msg, kReminderSignalTime, signal);
      WriteItemBool(msg, kReminderSet, true);
      return;
    }
  }
}

// True means the empty text is dealt with and WriteField stops. An alarm keeps its stored times
// and only has its flag set to false, which reads back as "0".
bool TLibOlTask::WriteNoValue(const TTaskField& f) {
  IMessage* msg = message_.get();
  switch (f.kind) {
    case K::Date:
      DeleteItemProp(msg, f.prop);
      DeleteItemProp(msg, f.second);
      return true;
    case K::Integer:
      DeleteItemProp(msg, f.prop);
      return true;
    case K::Percent:
      DeleteItemProp(msg, f.prop);
      WriteItemBool(msg, f.second, false);
      return true;
    case K::Alarm:
      WriteItemBool(msg, kReminderSet, false);
      return true;
    default:
      return false;  // an empty text is a value of its own
  }
}

// The start date is kept as the server's local time, so its text is parsed and then moved to UTC
// to be comparable with the reminder times. No start, or one that does not parse, gives nullopt.
std::optional<int64_t> TLibOlTask::StartUtcMs() {
  std::string start;
  GetStartDate(start);
  auto ms = ParseServerTime(start);
  if (!ms) return std::nullopt;
  return LocalMsToUtcMs(*ms);
}

// --- Participants -------------------------------------------------------------

std::vector<std::string> TLibOlTask::GetParticipants() {
  std::vector<std::string> addresses;
  for (TTaskParticipant& p : GetParticipantList())
    if (!p.group) addresses.push_back(std::move(p.id));
  return addresses;
}

void TLibOlTask::SetParticipants(const std::vector<std::string>& participants) {
  IMessage* msg = message_.get();
  // Old recipients go first, so the new list replaces them instead of adding to them. An empty
  // list still ends in WriteAssignment, with an empty display text.
  remove_all_recipients(msg);
  std::string display;
  if (!participants.empty()) {
    TGroupUser cache;
    for (size_t i = 0; i < participants.size(); ++i) {
      AddItemParticipant(msg, session_.get(), cache, participants[i], "none", display);
      if (i + 1 < participants.size()) display += "; ";
    }
  }
  WriteAssignment(display);
}

// A known user's own mail wins, even over an id that contains '@'. An unknown id with '@' is taken
// as it is, and one without gets the domain. An empty result makes the caller add no recipient.
std::string TLibOlTask::ParticipantAddress(const TGroupUser& cache, const std::string& domain, const std::string& id) {
  if (!cache.GetUserName(id).empty()) return cache.GetUserMail(id);
  if (id.find('@') != std::string::npos) return id;
  if (id.empty() || domain.empty()) return {};
  return id + "@" + domain;
}

void TLibOlTask::SetParticipants(const std::vector<TTaskParticipant>& participants) {
  IMessage* msg = message_.get();
  remove_all_recipients(msg);
  std::string display;
  if (!participants.empty()) {
    TGroupUser cache;
    const std::string domain = cache.GetDomain();
    for (size_t i = 0; i < participants.size(); ++i) {
      const TTaskParticipant& p = participants[i];
      if (p.group) {
        add_recipient(msg, session_.get(), p.id, p.id, MAPI_DISTLIST, "none", false, false);
        display += p.id;
      } else if (std::string address = ParticipantAddress(cache, domain, p.id); !address.empty()) {
        std::string name = cache.GetUserName(p.id);
        if (name.empty()) name = p.id.substr(0, p.id.find('@'));
        add_recipient(msg, session_.get(), name, address, MAPI_MAILUSER, cvplatform::AsciiLowerCase(p.confirm),
                      false, false);
        display += name + " (" + address + ")";
      }
      if (i + 1 < participants.size()) display += "; ";
    }
  }
  WriteAssignment(display);
}

std::vector<TTaskParticipant> TLibOlTask::GetParticipantList() {
  // Raised by a read too, and before any check, so ClearUnsetFields leaves the assignment alone
  // once the list was looked at.
  set_flags_[static_cast<size_t>(TTaskFieldId::Participants)] = true;
  std::vector<TTaskParticipant> list;
  IMessage* msg = message_.get();
  if (!msg || !ReadItemBool(msg, kTaskUpdates).value_or(false)) return list;
  // Users and groups in recipient order, as the server's list was written.
  for (TRecipientEntry& r : get_recipients_in_order(msg)) {
    if (r.role == TRecipientEntry::TRole::User)
      list.push_back({std::move(r.text), std::move(r.status), false});
    else if (r.role == TRecipientEntry::TRole::List)
      list.push_back({std::move(r.text), "none", true});
  }
  return list;
}

// Common end of both SetParticipants forms. ClearUnsetFields sets the same five properties back,
// so a property added here belongs there too.
void TLibOlTask::WriteAssignment(const std::string& display) {
  IMessage* msg = message_.get();
  WriteItemText(msg, kToAttendees, display);
  WriteItemText(msg, kDisplayTo, display);
  WriteItemBool(msg, kTaskUpdates, true);
  WriteItemBool(msg, kTaskStatusOnComplete, true);
  WriteItemLong(msg, kTaskMode, 1);
  set_flags_[static_cast<size_t>(TTaskFieldId::Participants)] = true;
}

// --- Clear pass and assignment ---------------------------------------------------

bool TLibOlTask::ClearUnsetFields() {
  IMessage* msg = message_.get();
  if (!msg) return false;
  bool changed = false;
  std::string text;
  for (const TTaskField& f : TaskFields) {
    if (set_flags_[static_cast<size_t>(f.id)]) continue;
    switch (f.kind) {
      case K::Subject:
      case K::Text:
      case K::MultiText:
        ReadField(f, text);
        if (text.empty()) break;
        WriteField(f, std::string());
        changed = true;
        break;
      case K::Date:
        if (!ReadItemFileTime(msg, f.prop)) break;
        DeleteItemProp(msg, f.prop);
        DeleteItemProp(msg, f.second);
        changed = true;
        break;
      case K::Categories:
        // The empty text would write nothing; categories the server no longer
        // sends are removed.
        if (get_keywords(msg).empty()) break;
        DeleteItemCategories(msg);
        changed = true;
        break;
      case K::Participants: {
        // Only a stored false skips the cleanup. A task without the property is cleaned and
        // counted as changed once; the false written here makes the next pass skip it.
        auto assigned = ReadItemBool(msg, kTaskUpdates);
        if (assigned && !*assigned) break;
        remove_all_recipients(msg);
        WriteItemBool(msg, kTaskUpdates, false);
        WriteItemBool(msg, kTaskStatusOnComplete, false);
        WriteItemLong(msg, kTaskMode, 0);
        WriteItemText(msg, kToAttendees, "");
        WriteItemText(msg, kDisplayTo, "");
        changed = true;
        break;
      }
      case K::Alarm:
        WriteItemBool(msg, kReminderSet, false);  // not counted as a change
        break;
      case K::Integer:
      case K::Percent:
        break;  // never cleared
    }
  }
  return changed;
}

bool TLibOlTask::NormalizeAssignment() {
  IMessage* msg = message_.get();
  if (!msg || !ReadItemBool(msg, kTaskUpdates).value_or(false)) return false;
  bool wrote = false;
  for (const P& prop : {kTaskMode, kTaskState}) {
    auto value = ReadItemLong(msg, prop);
    // Absent values stay absent. Only a stored number other than 1 is rewritten, so the result
    // tells whether there is anything new to save.
    if (!value || *value == 1) continue;
    WriteItemLong(msg, prop, 1);
    wrote = true;
  }
  return wrote;
}
