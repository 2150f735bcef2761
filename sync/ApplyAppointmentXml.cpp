#include "sync/ApplyAppointmentXml.h"

#include <algorithm>
#include <set>
#include <string_view>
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

// The occurrences `cv:deleteexceptions` names that the series does not hold
// as deleted yet, as server times.
std::vector<int64_t> NewDeletedOccurrences(A& a, const std::string& text) {
  std::vector<std::string> held;
  a.GetDeletedExceptions(held);
  std::set<uint32_t> keys;
  for (const std::string& minutes : held)
    if (auto m = ParseServerTime(minutes)) keys.insert(static_cast<uint32_t>(*m));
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

std::vector<int> AppointmentApplyOrder(const TxmlNode& root) {
  std::vector<int> order, occurrences;
  for (int i = 1; i <= root.ChildCount(); ++i) {
    const TxmlNode* prop = PropAt(root, i);
    const TxmlNode* status = prop ? prop->FindChild("cv:object_status") : nullptr;
    const TxmlNode* series = prop ? prop->FindChild("cv:recurrence_id") : nullptr;
    const TxmlNode* position = prop ? prop->FindChild("cv:recurrence_position") : nullptr;
    const bool occurrence = !(status && cvplatform::SameTextIgnoringCase(status->Text, "delete")) && series &&
                            series->Text != "0" && position && position->Text != "0";
    (occurrence ? occurrences : order).push_back(i);
  }
  order.insert(order.end(), occurrences.begin(), occurrences.end());
  return order;
}

bool ApplyAppointmentXml(TLibOlAppointment& a, const TxmlNode& root, int index, const TAttachmentDownload& download) {
  if (const std::string fault = AppointmentObjectFault(root, index); !fault.empty()) {
    Log("Skipped object " + std::to_string(index) + ": " + fault + ".");
    return false;
  }
  const TxmlNode* prop = PropAt(root, index);
  const std::string created_by = FetchElementText(*prop, "cv:created_by");
  const std::string href = TextOf(FetchResponse(root, index).FindChild("D:href"));
  const int position = AppointmentPosition(root, index);
  // The series' own fields belong to the object that stands for the series
  // (or the single appointment). An occurrence, written into its master or
  // kept as an appointment of its own, never changes a pattern.
  const bool own_pattern = a.IsMasterMode() && position == 0;

  bool changed = false;
  bool new_pattern = false;
  bool keep_weekday = false;
  bool offsets_stale = false;  // start, end or interval changed
  bool has_until = false;
  bool attachments_listed = false;
  std::string current;

  if (own_pattern) {
    const TxmlNode* days = prop->FindChild("cv:days");
    if (days) a.SetNthPattern();
    if (const TxmlNode* type = prop->FindChild("cv:recurrence_type")) {
      const std::string& v = type->Text;
      const std::string kind = a.GetRecurrenceType();
      const bool weekday_or_nth = a.WeekdayOrNth();
      const bool nth = days != nullptr;
      if (!IsKnownKind(v)) {
        Log("Unknown recurrence_type " + Quoted(v) + ", the pattern stays as it is.");
      } else if (kind == "daily" && weekday_or_nth && v == "weekly" && TextOf(days) == "62" &&
                 FetchElementText(*prop, "cv:interval") == "1") {
        // Every week day, which goes to the server as weekly Monday to Friday.
        keep_weekday = true;
      } else if (kind != v || (v == "daily" && weekday_or_nth) ||
                 ((v == "monthly" || v == "yearly") && weekday_or_nth != nth)) {
        // Another kind or another form of it: a new pattern.
        changed = true;
        a.CreateRecurrence(v);
        new_pattern = true;
      }
      Log("recurrence_type=" + Quoted(v));
    } else if (a.RemoveRecurrence()) {
      // The server's series lost its recurrence: a single appointment.
      changed = true;
      Log("Changed recurrence_type. B=\"series\" N=\"\"");
    }
  }

  Log("--");
  for (const auto& child : prop->Children) {
    const std::string& name = child->Name;
    const std::string& v = child->Text;
    // The setters refuse text that is no number of their kind; such a value
    // is logged and left out, the rest of the object still applies.
    try {
      if (name == "cv:title") {
        a.GetTitle(current);
        if (current != v) {
          changed = true;
          Log("Changed subject");
        }
        a.SetTitle(v);
        Log("Subject=" + Quoted(v));
      } else if (name == "cv:interval" || name == "cv:days" || name == "cv:month" || name == "cv:day_in_month") {
        if (!own_pattern || (keep_weekday && (name == "cv:interval" || name == "cv:days"))) continue;
        std::string old_value;
        const char* field = name.c_str() + 3;
        if (name == "cv:interval") old_value = a.GetInterval();
        if (name == "cv:days") old_value = a.GetDays();
        if (name == "cv:month") old_value = a.GetMonth();
        if (name == "cv:day_in_month") old_value = a.GetDayInMonth();
        if (old_value == v) continue;
        changed = true;
        LogChange(field, old_value, v);
        if (name == "cv:interval") {
          a.SetInterval(v);
          offsets_stale = true;
        }
        if (name == "cv:days") a.SetDays(v);
        if (name == "cv:month") a.SetMonth(v);
        if (name == "cv:day_in_month") a.SetDayInMonth(v);
      } else if (name == "cv:recurrence_id") {
        if (!a.IsMasterMode() || v == "0") continue;
        ComPtr<IMessage> message = a.GetMessage();
        std::string recid;
        if (message) get_named_string(message.get(), NamedProps::kRecId, recid);
        if (!message || recid == v) continue;
        set_named_string(message.get(), NamedProps::kRecId, v);
        changed = true;
        LogChange("recurrence_id", recid, v);
      } else if (name == "cv:until") {
        if (!own_pattern) continue;
        has_until = true;
        current = a.GetUntil();
        if (current == v) continue;
        changed = true;
        LogChange("until", current, v);
        a.SetUntil(v);
      } else if (name == "cv:start_date" || name == "cv:end_date") {
        const bool start = name == "cv:start_date";
        start ? a.GetStartDate(current) : a.GetEndDate(current);
        if (current == v && !new_pattern) continue;
        changed = true;
        offsets_stale = true;
        LogChange(start ? "start_date" : "end_date", current, v);
        start ? a.SetStartDate(v) : a.SetEndDate(v);
      } else if (name == "cv:categories") {
        const std::string value = CategoriesFromServer(v);
        a.GetCategories(current);
        if (current != value) {
          changed = true;
          Log("Changed categories");
        }
        a.SetCategories(value);
      } else if (name == "cv:shown_as") {
        const std::string value = BusyStatusOf(v);
        a.GetShownAs(current);
        if (current != value) {
          changed = true;
          LogChange("shown_as", current, v);
        }
        a.SetShownAs(value);
      } else if (name == "cv:location" || name == "cv:note" || name == "cv:alarm" || name == "cv:full_time") {
        const TAppointmentField* field = FindAppointmentField(std::string_view(name).substr(3));
        a.GetField(field->id, current);
        if (current != v) {
          changed = true;
          LogChange(field->name, current, v);
        }
        a.SetField(field->id, v);
      } else if (name == "cv:deleteexceptions") {
        if (!own_pattern) continue;
        const std::vector<int64_t> added = NewDeletedOccurrences(a, v);
        if (added.empty()) continue;
        changed = true;
        Log("Changed deleteexceptions");
        // Written into the pattern, so that the next change of the series
        // sends them back rather than bringing them back on the server.
        for (int64_t ms : added) a.DeleteOccurrence(ms);
      } else if (name == "cv:attachments") {
        attachments_listed = true;
        ComPtr<IMessage> message = a.GetMessage();
        // An occurrence written into its master lists only its own.
        if (download && message && download(message.get(), *child, href, a.IsMasterMode())) changed = true;
      } else if (name == "cv:participants") {
        // An occurrence keeps the participants of its series.
        if (!a.IsMasterMode()) continue;
        const TParticipants server = ParticipantsOf(*child, created_by);
        ComPtr<IMessage> message = a.GetMessage();
        if (server.pairs.empty()) {
          // No participants on the server: none here either.
          if (!HasRecipients(message.get())) continue;
        } else if (SameParticipants(a.GetParticipants(), server.entries)) {
          continue;
        }
        Log("Changed recipiens table.");
        a.SetParticipants(server.pairs);
        changed = true;
      }
    } catch (const EConvertError& e) {
      Log("Value of " + name + " left out: " + e.what());
    }
  }

  if (own_pattern && !a.GetRecurrenceType().empty()) {
    ComPtr<IMessage> message = a.GetMessage();
    // A series the server gives no end never ends.
    if (!has_until && !A::HasNoEnd(message.get())) {
      changed = true;
      LogChange("until", a.GetUntil(), "");
      a.SetNoEnd();
    }
    // The pattern's offsets follow the series' final start, end and interval.
    if (new_pattern || offsets_stale) a.UpdateRecurrenceOffsets();
  }

  // Without the element the server holds no attachment of the appointment.
  if (!attachments_listed && a.IsMasterMode()) {
    ComPtr<IMessage> message = a.GetMessage();
    if (download && message && download(message.get(), NoAttachments(), href, true)) changed = true;
  }
  if (a.ClearUnsetFields()) changed = true;
  if (!changed) return false;
  // "Changed" tells the caller a write happened: a save that failed is none,
  // and must leave no echo key behind.
  if (HRESULT hr = a.Save(); FAILED(hr)) {
    debug_write("[ipm.appointment] Error on saving: " + std::to_string(hr));
    return false;
  }
  return true;
}
