#include "sync/ApplyAppointmentXml.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/typed_props.h"
#include "core/number_text.h"
#include "core/items/TAppointmentRecurrencePattern.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/common/text.h"
#include "sync/FetchAnswer.h"

namespace {

using A = TLibOlAppointment;

void Log(const std::string& text) { debug_write(std::string(TagAppointment) + " " + text); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// "Changed <field>. B="<old>" N="<new>"".
void LogChange(const char* field, const std::string& old_value, const std::string& new_value) {
  Log(std::string("Changed ") + field + ". B=" + Quoted(old_value) + " N=" + Quoted(new_value));
}

// The D:prop of response index; nullptr when it has none.
const TxmlNode* PropAt(const TxmlNode& root, int index) {
  try {
    return &FetchResponseProp(root, index);
  } catch (const EResponseError&) {
    return nullptr;
  }
}

std::string TextOf(const TxmlNode* node) { return node ? node->Text : std::string(); }

bool IsKnownKind(const std::string& kind) {
  return kind == "daily" || kind == "weekly" || kind == "monthly" || kind == "yearly";
}

// The server's busy status as the item keeps it.
std::string BusyStatusOf(const std::string& server) {
  if (server == "1") return "2";  // busy
  if (server == "2") return "1";  // tentative
  if (server == "3") return "3";  // out of office
  if (server == "4") return "0";  // free
  return server;
}

// A participant's answer as the item can keep it.
std::string ConfirmOf(const std::string& confirm) {
  const std::string lower = cvplatform::AsciiLowerCase(confirm);
  return lower == "accept" || lower == "decline" ? lower : "none";
}

bool HasRecipients(IMessage* message) {
  ComPtr<IMAPITable> table;
  ULONG count = 0;
  return message && SUCCEEDED(message->GetRecipientTable(MAPI_DEFERRED_ERRORS, table.put())) && table &&
         SUCCEEDED(table->GetRowCount(0, &count)) && count > 0;
}

// The pairs for SetParticipants and the entries GetParticipants will give for
// them, from the children of `cv:participants`.
struct TParticipants {
  std::vector<std::string> pairs;
  std::vector<std::string> entries;
};

TParticipants ParticipantsOf(const TxmlNode& element, const std::string& created_by) {
  TParticipants out;
  TGroupUser cache;
  for (const auto& child : element.Children) {
    const std::string& text = child->Text;
    if (cvplatform::SameTextIgnoringCase(child->Name, "cv:user")) {
      const std::string confirm = child->GetAttribute("cv:confirm");
      const std::string address = A::ParticipantAddress(cache, text);
      const bool organizer = text == created_by;
      out.pairs.push_back((organizer ? A::kCodeOrganizer : A::kCodeUser) + text);
      out.pairs.push_back(confirm);
      // Somebody who cannot be written as a recipient is not expected back.
      if (address.empty()) continue;
      out.entries.push_back(organizer ? A::kCodeOrganizer + address + ":accept"
                                      : A::kCodeUser + address + ":" + ConfirmOf(confirm));
    } else if (cvplatform::SameTextIgnoringCase(child->Name, "cv:resource")) {
      out.pairs.push_back(A::kCodeResourceIn + text);
      out.pairs.push_back("none");
      out.entries.push_back(A::kCodeResource + A::ResourceAddress(cache, text));
    } else if (cvplatform::SameTextIgnoringCase(child->Name, "cv:group")) {
      out.pairs.push_back(A::kCodeGroupIn + text);
      out.pairs.push_back("none");
      out.entries.push_back(A::kCodeList + text);
    }
  }
  return out;
}

bool SameParticipants(const std::vector<std::string>& current, std::vector<std::string> expected) {
  if (current.size() != expected.size()) return false;
  for (const std::string& entry : current) {
    const auto it = std::find(expected.begin(), expected.end(), entry);
    if (it == expected.end()) return false;
    expected.erase(it);
  }
  return true;
}

// The deleted occurrences the series holds, as pattern minutes.
std::set<uint32_t> HeldDeletedOccurrences(A& a) {
  std::vector<std::string> held;
  a.GetDeletedExceptions(held);
  std::set<uint32_t> keys;
  for (const std::string& minutes : held)
    if (auto m = ParseServerTime(minutes)) keys.insert(static_cast<uint32_t>(*m));
  return keys;
}

// The occurrences `cv:deleteexceptions` names that the series does not hold
// as deleted yet, as server times.
std::vector<int64_t> NewDeletedOccurrences(A& a, const std::string& text) {
  std::set<uint32_t> keys = HeldDeletedOccurrences(a);
  std::vector<int64_t> added;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = std::min(text.find(',', begin), text.size());
    const std::string piece = text.substr(begin, end - begin);
    begin = end + 1;
    const auto ms = ParseServerTime(piece);
    if (!ms) {
      if (!piece.empty()) Log("Skipped deleteexceptions entry " + Quoted(piece));
      continue;
    }
    // Compared by calendar date: the server writes 00:00 UTC of the date.
    if (keys.insert(DateTimeToPatternMinutes(A::OccurrenceKeyOf(*ms))).second) added.push_back(*ms);
  }
  return added;
}

// The dates `cv:deleteexceptions` names, as pattern minutes.
std::set<uint32_t> ServerDeletedOccurrences(const std::string& text) {
  std::set<uint32_t> keys;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = std::min(text.find(',', begin), text.size());
    if (const auto ms = ParseServerTime(text.substr(begin, end - begin)))
      keys.insert(DateTimeToPatternMinutes(A::OccurrenceKeyOf(*ms)));
    begin = end + 1;
  }
  return keys;
}

// The object is all-day and the server keeps its dates at 00:00 UTC rather
// than at local midnight.
bool UtcAllDayForm(const TxmlNode& prop) {
  if (!cvplatform::SameTextIgnoringCase(FetchElementText(prop, "cv:full_time"), "true")) return false;
  const auto start = ParseServerTime(FetchElementText(prop, "cv:start_date"));
  const auto end = ParseServerTime(FetchElementText(prop, "cv:end_date"));
  return start && end && A::IsUtcAllDaySpan(*start, *end);
}

// One object's apply: the state its elements share while they are walked.
class TAppointmentApply {
 public:
  TAppointmentApply(A& a, const TxmlNode& prop, std::string href, int position, const TAttachmentDownload& download)
      : a_(a),
        prop_(prop),
        created_by_(FetchElementText(prop, "cv:created_by")),
        href_(std::move(href)),
        // The series' own fields belong to the object that stands for the
        // series (or the single appointment). An occurrence, written into its
        // master or kept as an appointment of its own, never changes a pattern.
        own_pattern_(a.IsMasterMode() && position == 0),
        utc_all_day_(UtcAllDayForm(prop)),
        download_(download) {}

  // Applies every element and saves; whether anything was written.
  bool Run();

 private:
  void ApplyRecurrenceType();
  void ApplyElement(const TxmlNode& child);
  void ApplyPatternField(const std::string& name, const std::string& v);
  void ApplyRecurrenceId(const std::string& v);
  void ApplyDate(const std::string& name, const std::string& v);
  // After the walk, from the start the item ends with.
  void ApplyAlarm(const std::string& text);
  // Master mode: the item remembers whether the server keeps its all-day
  // dates in UTC form, so that they go back in that form.
  void RememberAllDayForm();
  void ApplyParticipants(const TxmlNode& element);
  void SettleSeries();
  bool Download(const TxmlNode& attachments, bool complete);

  A& a_;
  const TxmlNode& prop_;
  const std::string created_by_;
  const std::string href_;
  const bool own_pattern_;
  // An all-day object whose dates the server keeps at 00:00 UTC: stored at
  // local midnight of the same dates.
  const bool utc_all_day_;
  const TAttachmentDownload& download_;

  bool changed_ = false;
  bool new_pattern_ = false;
  bool keep_weekday_ = false;
  bool offsets_stale_ = false;  // start, end or interval changed
  bool has_until_ = false;
  bool attachments_listed_ = false;
  const TxmlNode* alarm_ = nullptr;  // the first cv:alarm
  std::string current_;
};

bool TAppointmentApply::Run() {
  if (own_pattern_) ApplyRecurrenceType();
  Log("--");
  for (const auto& child : prop_.Children) {
    // The setters refuse text that is no number of their kind; such a value
    // is logged and left out, the rest of the object still applies.
    try {
      ApplyElement(*child);
    } catch (const EConvertError& e) {
      Log("Value of " + child->Name + " left out: " + e.what());
    }
  }
  if (a_.IsMasterMode()) RememberAllDayForm();
  if (alarm_) ApplyAlarm(alarm_->Text);
  if (own_pattern_ && !a_.GetRecurrenceType().empty()) SettleSeries();
  // Without the element the server holds no attachment of the appointment.
  // A new item holds none that could go.
  if (!attachments_listed_ && a_.IsMasterMode() && !a_.IsNew() && Download(NoAttachments(), true)) changed_ = true;
  if (a_.ClearUnsetFields()) changed_ = true;
  if (!changed_) return false;
  // A save that failed is no write: it leaves no echo key behind, and the
  // object counts as not applied, so the folder's stamp stays and the next
  // fetch brings it again.
  if (HRESULT hr = a_.Save(); FAILED(hr)) {
    debug_write("[ipm.appointment] Error on saving: " + std::to_string(hr));
    throw EResponseError("the appointment " + href_ + " could not be saved");
  }
  return true;
}

void TAppointmentApply::ApplyRecurrenceType() {
  const TxmlNode* days = prop_.FindChild("cv:days");
  if (days) a_.SetNthPattern();
  const TxmlNode* type = prop_.FindChild("cv:recurrence_type");
  if (!type) {
    if (a_.RemoveRecurrence()) {
      // The server's series lost its recurrence: a single appointment.
      changed_ = true;
      Log("Changed recurrence_type. B=\"series\" N=\"\"");
    }
    return;
  }
  const std::string& v = type->Text;
  const std::string kind = a_.GetRecurrenceType();
  const bool weekday_or_nth = a_.WeekdayOrNth();
  const bool nth = days != nullptr;
  if (!IsKnownKind(v)) {
    Log("Unknown recurrence_type " + Quoted(v) + ", the pattern stays as it is.");
  } else if (kind == "daily" && weekday_or_nth && v == "weekly" && TextOf(days) == "62" &&
             FetchElementText(prop_, "cv:interval") == "1") {
    // Every week day, which goes to the server as weekly Monday to Friday.
    keep_weekday_ = true;
  } else if (kind != v || (v == "daily" && weekday_or_nth) ||
             ((v == "monthly" || v == "yearly") && weekday_or_nth != nth)) {
    // Another kind or another form of it: a new pattern.
    changed_ = true;
    a_.CreateRecurrence(v);
    new_pattern_ = true;
  }
  Log("recurrence_type=" + Quoted(v));
}

void TAppointmentApply::ApplyElement(const TxmlNode& child) {
  const std::string& name = child.Name;
  const std::string& v = child.Text;
  if (name == "cv:title") {
    a_.GetTitle(current_);
    if (current_ != v) {
      changed_ = true;
      Log("Changed subject");
    }
    a_.SetTitle(v);
    Log("Subject=" + Quoted(v));
  } else if (name == "cv:interval" || name == "cv:days" || name == "cv:month" || name == "cv:day_in_month") {
    ApplyPatternField(name, v);
  } else if (name == "cv:recurrence_id") {
    ApplyRecurrenceId(v);
  } else if (name == "cv:until") {
    // No end date: the series never ends, as without the element.
    if (!own_pattern_ || v.empty()) return;
    has_until_ = true;
    current_ = a_.GetUntil();
    // The series ends on the server time's calendar date, which is what the
    // item holds: a later time of that date is the same end.
    if (current_ == v) return;
    if (const auto ms = ParseServerTime(v);
        ms && current_ == std::to_string(DateTimeToUnixSeconds(A::OccurrenceKeyOf(*ms)) * 1000))
      return;
    changed_ = true;
    LogChange("until", current_, v);
    a_.SetUntil(v);
  } else if (name == "cv:start_date" || name == "cv:end_date") {
    ApplyDate(name, v);
  } else if (name == "cv:categories") {
    const std::string value = CategoriesFromServer(v);
    a_.GetCategories(current_);
    if (current_ != value) {
      changed_ = true;
      Log("Changed categories");
    }
    a_.SetCategories(value);
  } else if (name == "cv:shown_as") {
    if (v.empty()) return;  // no value: the item keeps its own
    const std::string value = BusyStatusOf(v);
    a_.GetShownAs(current_);
    if (current_ != value) {
      changed_ = true;
      LogChange("shown_as", current_, v);
    }
    a_.SetShownAs(value);
  } else if (name == "cv:alarm") {
    // The reminder is computed from the start: it waits for the walk's end,
    // wherever the answer puts it.
    if (!alarm_) alarm_ = &child;
  } else if (name == "cv:location" || name == "cv:note" || name == "cv:full_time") {
    const TAppointmentField* field = FindAppointmentField(std::string_view(name).substr(3));
    a_.GetField(field->id, current_);
    if (current_ != v) {
      changed_ = true;
      LogChange(field->name, current_, v);
    }
    a_.SetField(field->id, v);
  } else if (name == "cv:deleteexceptions") {
    if (!own_pattern_) return;
    const std::vector<int64_t> added = NewDeletedOccurrences(a_, v);
    if (added.empty()) return;
    changed_ = true;
    Log("Changed deleteexceptions");
    // Written into the pattern, so that the next change of the series
    // sends them back rather than bringing them back on the server.
    for (int64_t ms : added) a_.DeleteOccurrence(ms);
  } else if (name == "cv:attachments") {
    attachments_listed_ = true;
    // An occurrence written into its master lists only its own, which the
    // master holds marked with the occurrence's id.
    if (Download(child, true)) changed_ = true;
  } else if (name == "cv:participants") {
    ApplyParticipants(child);
  }
}

void TAppointmentApply::RememberAllDayForm() {
  ComPtr<IMessage> message = a_.GetMessage();
  if (!message || A::KeepsUtcAllDay(message.get()) == utc_all_day_) return;
  if (utc_all_day_) {
    set_named_string(message.get(), NamedProps::kAllDayUtc, "1");
  } else {
    const ULONG tag = get_named_string_tag(message.get(), NamedProps::kAllDayUtc, PT_STRING8);
    if (tag != PR_NULL) delete_tag(message.get(), tag);
  }
  changed_ = true;
}

void TAppointmentApply::ApplyAlarm(const std::string& text) {
  // No reminder reads back as "0".
  const std::string v = text.empty() ? "0" : text;
  a_.GetAlarm(current_);
  if (current_ != v) {
    changed_ = true;
    LogChange("alarm", current_, v);
  }
  try {
    a_.SetAlarm(v);
  } catch (const EConvertError& e) {
    Log("Value of cv:alarm left out: " + std::string(e.what()));
  }
}

void TAppointmentApply::ApplyPatternField(const std::string& name, const std::string& v) {
  if (!own_pattern_ || v.empty() || (keep_weekday_ && (name == "cv:interval" || name == "cv:days"))) return;
  std::string old_value;
  if (name == "cv:interval") old_value = a_.GetInterval();
  if (name == "cv:days") old_value = a_.GetDays();
  if (name == "cv:month") old_value = a_.GetMonth();
  if (name == "cv:day_in_month") old_value = a_.GetDayInMonth();
  if (old_value == v) return;
  changed_ = true;
  LogChange(name.c_str() + 3, old_value, v);
  if (name == "cv:interval") {
    a_.SetInterval(v);
    offsets_stale_ = true;
  }
  if (name == "cv:days") a_.SetDays(v);
  if (name == "cv:month") a_.SetMonth(v);
  if (name == "cv:day_in_month") a_.SetDayInMonth(v);
}

void TAppointmentApply::ApplyRecurrenceId(const std::string& v) {
  if (!a_.IsMasterMode() || v == "0") return;
  ComPtr<IMessage> message = a_.GetMessage();
  if (!message) return;
  std::string recid;
  get_named_string(message.get(), NamedProps::kRecId, recid);
  if (recid == v) return;
  set_named_string(message.get(), NamedProps::kRecId, v);
  changed_ = true;
  LogChange("recurrence_id", recid, v);
}

void TAppointmentApply::ApplyDate(const std::string& name, const std::string& text) {
  if (text.empty()) return;  // no value: the item keeps its times
  std::string v = text;
  if (const auto ms = ParseServerTime(text); ms && utc_all_day_) v = std::to_string(A::LocalMidnightOfUtcDate(*ms));
  const bool start = name == "cv:start_date";
  start ? a_.GetStartDate(current_) : a_.GetEndDate(current_);
  if (current_ == v && !new_pattern_) return;
  changed_ = true;
  offsets_stale_ = true;
  LogChange(start ? "start_date" : "end_date", current_, v);
  start ? a_.SetStartDate(v) : a_.SetEndDate(v);
}

void TAppointmentApply::ApplyParticipants(const TxmlNode& element) {
  // An occurrence keeps the participants of its series.
  if (!a_.IsMasterMode()) return;
  const TParticipants server = ParticipantsOf(element, created_by_);
  if (server.pairs.empty()) {
    // No participants on the server: none here either.
    ComPtr<IMessage> message = a_.GetMessage();
    if (!HasRecipients(message.get())) return;
  } else if (SameParticipants(a_.GetParticipants(), server.entries)) {
    return;
  }
  Log("Changed recipiens table.");
  a_.SetParticipants(server.pairs);
  changed_ = true;
}

void TAppointmentApply::SettleSeries() {
  // Occurrences the server no longer lists as deleted were restored there.
  const std::set<uint32_t> deleted = ServerDeletedOccurrences(FetchElementText(prop_, "cv:deleteexceptions"));
  for (uint32_t key : HeldDeletedOccurrences(a_)) {
    if (deleted.count(key) || !a_.RestoreOccurrence(key)) continue;
    changed_ = true;
    Log("Restored occurrence " + std::to_string(key));
  }
  ComPtr<IMessage> message = a_.GetMessage();
  // A series the server gives no end never ends.
  if (!has_until_ && !A::HasNoEnd(message.get())) {
    changed_ = true;
    LogChange("until", a_.GetUntil(), "");
    a_.SetNoEnd();
  }
  // The pattern's offsets follow the series' final start, end and interval.
  if (new_pattern_ || offsets_stale_) a_.UpdateRecurrenceOffsets();
}

bool TAppointmentApply::Download(const TxmlNode& attachments, bool complete) {
  ComPtr<IMessage> message = a_.GetMessage();
  return download_ && message && download_(message.get(), attachments, href_, complete);
}

}  // namespace

std::string AppointmentObjectFault(const TxmlNode& root, int index) {
  const TxmlNode* prop = PropAt(root, index);
  if (!prop) return "no properties";
  if (!prop->FindChild("cv:created_by")) return "no created_by";
  if (const TxmlNode* position = prop->FindChild("cv:recurrence_position"); position && !ParseItemInt32(position->Text))
    return "recurrence_position " + Quoted(position->Text) + " is not a number";
  return {};
}

int AppointmentPosition(const TxmlNode& root, int index) {
  const TxmlNode* prop = PropAt(root, index);
  const TxmlNode* position = prop ? prop->FindChild("cv:recurrence_position") : nullptr;
  return position ? ParseItemInt32(position->Text).value_or(0) : 0;
}

bool AppointmentIsOccurrence(const TxmlNode& root, int index) {
  const TxmlNode* prop = PropAt(root, index);
  const TxmlNode* status = prop ? prop->FindChild("cv:object_status") : nullptr;
  const TxmlNode* series = prop ? prop->FindChild("cv:recurrence_id") : nullptr;
  const TxmlNode* position = prop ? prop->FindChild("cv:recurrence_position") : nullptr;
  return !(status && cvplatform::SameTextIgnoringCase(status->Text, "delete")) && series && series->Text != "0" &&
         position && position->Text != "0";
}

bool ApplyAppointmentXml(TLibOlAppointment& a, const TxmlNode& root, int index, const TAttachmentDownload& download) {
  if (const std::string fault = AppointmentObjectFault(root, index); !fault.empty()) {
    Log("Skipped object " + std::to_string(index) + ": " + fault + ".");
    return false;
  }
  const std::string href = TextOf(FetchResponse(root, index).FindChild("D:href"));
  return TAppointmentApply(a, *PropAt(root, index), href, AppointmentPosition(root, index), download).Run();
}
