#include "sync/Unit_messages_appointment.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/TWininet.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/Unit_groupuser.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/text.h"

namespace {

void Log(const std::string& text) { debug_write(std::string(TagAppointment) + " " + text); }

std::string ServerCategories(std::string text) {
  // Outlook separates categories by ";", the server by ",".
  std::replace(text.begin(), text.end(), ';', ',');
  return text;
}

// A date-time of an occurrence record in server time; '' when it is no date.
std::string ServerTimeOf(TDateTime dt) {
  try {
    return std::to_string(DateTimeToUnixSeconds(dt) * 1000);
  } catch (const std::exception&) {
    return {};
  }
}

// The series id names a series the server knows.
bool IsSeriesId(const std::string& recid) { return !recid.empty() && recid != "0"; }

std::string RecIdOf(IMAPIProp* item) {
  std::string recid;
  get_named_string(item, NamedProps::kRecId, recid);
  return recid;
}

// The participants as the server names them. The item keeps addresses; a
// user the directory knows goes by the server's user id and a resource of
// the mail domain by its id, so that the organizer is still recognised and
// an unchanged list comes back as it was.
// A stored all-day date as the server keeps it: 00:00 UTC of its local date.
std::string UtcAllDayText(const std::string& stored) {
  const auto ms = ParseServerTime(stored);
  return ms ? std::to_string(TLibOlAppointment::UtcMidnightOfLocalDate(*ms)) : stored;
}

// The address ends in "@" and the mail domain (letter case ignored).
bool InMailDomain(const std::string& address, const std::string& domain) {
  const std::string suffix = "@" + domain;
  return !domain.empty() && address.size() > suffix.size() &&
         cvplatform::SameTextIgnoringCase(std::string_view(address).substr(address.size() - suffix.size()), suffix);
}

std::vector<TParticipantElement> ParticipantsOf(TLibOlAppointment& a) {
  using K = TParticipantElement::TKind;
  std::vector<TParticipantElement> out;
  const std::vector<std::string> entries = a.GetParticipants();
  if (entries.empty()) return out;
  TGroupUser cache;
  const std::string domain = cache.GetDomain();
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    const std::string r = entry.substr(1);
    switch (entry.front()) {
      case TLibOlAppointment::kCodeUser:
      case TLibOlAppointment::kCodeOrganizer: {
        // "address:answer", split at the first colon.
        const size_t colon = r.find(':');
        std::string address = r.substr(0, colon);
        std::string confirm = colon == std::string::npos ? std::string() : r.substr(colon + 1);
        std::string id = cache.FindUserByMail(address);
        // An address in the mail domain that the cache does not know stands
        // for a server user added since the cache was loaded: its id.
        if (id.empty() && InMailDomain(address, domain)) id = address.substr(0, address.size() - domain.size() - 1);
        out.push_back({K::User, id.empty() ? std::move(address) : std::move(id), std::move(confirm)});
        break;
      }
      case TLibOlAppointment::kCodeList:
        out.push_back({K::Group, r, {}});
        break;
      case TLibOlAppointment::kCodeResource: {
        const bool in_domain = InMailDomain(r, domain);
        out.push_back({K::Resource, in_domain ? r.substr(0, r.size() - domain.size() - 1) : r, {}});
        break;
      }
      default:
        // A distribution list among the resources has no server form.
        break;
    }
  }
  return out;
}

// The deleted occurrences, the pattern and the end of a recognised series.
void WritePattern(TLibOlAppointment& a, const std::string& type, TChangeBody& body) {
  std::vector<std::string> deleted;
  a.GetDeletedExceptions(deleted);
  std::string dates;
  for (const std::string& minutes : deleted) {
    try {
      const std::string ms = std::to_string(count1601_to_unix_ms(std::stoll(minutes)));
      dates += (dates.empty() ? "" : ",") + ms;
    } catch (const std::exception&) {
      Log("Left out deleted occurrence \"" + minutes + "\".");
    }
  }
  body.FieldIfSet("deleteexceptions", dates);
  if (type == "daily" && a.WeekdayOrNth()) {
    // Every week day: weekly, Monday to Friday.
    body.Fixed("days", "62");
    body.Fixed("interval", "1");
    body.Fixed("recurrence_type", "weekly");
  } else if (type == "daily") {
    body.FieldIfSet("interval", a.GetInterval());
    body.Fixed("recurrence_type", "daily");
  } else if (type == "weekly") {
    body.FieldIfSet("days", a.GetDays());
    body.FieldIfSet("interval", a.GetInterval());
    body.Fixed("recurrence_type", "weekly");
  } else if (type == "monthly") {
    body.FieldIfSet("days", a.GetDays());
    body.FieldIfSet("day_in_month", a.GetDayInMonth());
    body.FieldIfSet("interval", a.GetInterval());
    body.Fixed("recurrence_type", "monthly");
  } else if (type == "yearly") {
    body.FieldIfSet("days", a.GetDays());
    body.FieldIfSet("day_in_month", a.GetDayInMonth());
    body.FieldIfSet("month", a.GetMonth());
    body.FieldIfSet("interval", a.GetInterval());
    body.Fixed("recurrence_type", "yearly");
  }
  body.FieldIfSet("until", a.GetUntil());
}

}  // namespace

ThreadAppoinment::ThreadAppoinment(const std::vector<TEntryId>& list, TURLInfo info, std::string profile,
                                   int32_t start, int32_t end)
    : TBlockSender(list, std::move(info), std::move(profile), start, end, "MAPILogonEx failed!") {}

std::string_view ThreadAppoinment::Tag() const { return TagAppointment; }

std::string ThreadAppoinment::ShownAsToServer(const std::string& outlook) {
  if (outlook == "2") return "1";  // busy
  if (outlook == "1") return "2";  // tentative
  if (outlook == "3") return "3";  // out of office
  if (outlook == "0") return "4";  // free
  return outlook;
}

void ThreadAppoinment::WriteFields(TLibOlAppointment& a, IMessage* item, TChangeBody& body) {
  std::string value;
  a.GetTitle(value);
  if (!value.empty()) Log("Sending item with title=\"" + value + "\"");
  body.Field("title", value);
  a.GetNote(value);
  body.Field("note", value);
  a.GetFullTime(value);
  body.FieldOr("full_time", value, "false");
  // All-day dates the server keeps at 00:00 UTC go back in that form.
  const bool utc_all_day = value == "true" && TLibOlAppointment::KeepsUtcAllDay(item);
  a.GetStartDate(value);
  body.Field("start_date", utc_all_day ? UtcAllDayText(value) : value);
  a.GetEndDate(value);
  body.Field("end_date", utc_all_day ? UtcAllDayText(value) : value);
  a.GetLocation(value);
  body.Field("location", value);
  a.GetAlarm(value);
  body.Field("alarm", value);
  a.GetCategories(value);
  body.Field("categories", ServerCategories(value));
  a.GetShownAs(value);
  body.Field("shown_as", ShownAsToServer(value));
  body.Participants(ParticipantsOf(a));

  const std::string type = a.GetRecurrenceType();
  if (!type.empty()) {
    WritePattern(a, type, body);
    return;
  }
  bool missing = true;
  TLibOlAppointment::ReadRecurrenceKind(item, &missing);
  if (!missing) {
    // A pattern this add-in does not understand: sent without pattern
    // elements, so that the server keeps the series as it has it.
    Log("The pattern of this series is not understood; the server keeps its own.");
  } else if (IsSeriesId(RecIdOf(item))) {
    // No longer a series here: the server's series becomes a single
    // appointment too.
    body.Field("recurrence_type", "");
  }
}

int ThreadAppoinment::WriteOccurrenceSets(TLibOlAppointment& a, const std::string& object_id,
                                          const std::string& folder_id, const std::string& recid,
                                          const TEntryId& entry_id, size_t entry, TChangeBody& body,
                                          bool follow_up) {
  if (!IsSeriesId(recid) || a.GetRecurrenceType().empty()) return 0;
  if (!IsDecimalId(recid)) {
    Log("The series id \"" + recid + "\" is not a number; its occurrences are not sent.");
    return 0;
  }
  const int count = a.GetExceptionCount();
  if (count <= 0) return 0;
  Log("The new uploaded recurring appointment has got change exps.");
  std::string master_title;
  a.GetTitle(master_title);
  int written = 0;
  RAttachment r;
  for (int k = 0; k < count && a.ReadException(k, r) == 0; ++k) {
    const std::string start = ServerTimeOf(r.StartTime), end = ServerTimeOf(r.EndTime),
                      date = ServerTimeOf(r.OccurrenceDate);
    // An exception whose message did not read has no dates: nothing to send.
    if (r.OccurrenceDate == 0 || r.StartTime == 0 || start.empty() || end.empty() || date.empty()) {
      Log("Left out occurrence " + std::to_string(k) + ": it does not read.");
      continue;
    }
    TChangeSet set;
    set.EntryId = entry_id;
    set.Entry = entry;
    set.Answered = false;
    // The response names the occurrence, not the series: no id to check.
    set.AlertSubject = r.Subject.empty() ? master_title : r.Subject;
    body.BeginSet(std::move(set));
    if (follow_up) {
      body.Field("object_id", object_id);
      body.Field("folder_id", folder_id);
      body.Field("recurrence_id", recid);
    } else {
      body.Field("recurrence_id", recid);
      body.Field("folder_id", folder_id);
      body.Field("object_id", object_id);
    }
    body.Field("title", r.Subject);
    body.Field("note", r.Body);
    const bool utc_all_day = r.AllDay && TLibOlAppointment::KeepsUtcAllDay(a.GetMessage().get());
    body.Field("start_date", utc_all_day ? UtcAllDayText(start) : start);
    body.Field("end_date", utc_all_day ? UtcAllDayText(end) : end);
    body.Fixed("full_time", r.AllDay ? "true" : "false");
    body.Field("location", r.Location);
    body.Field("alarm", r.ReminderMinutes < 1 ? "0" : std::to_string(r.ReminderMinutes));
    body.Field("recurrence_date_position", date);
    body.Field("categories", ServerCategories(r.Categories));
    // The occurrence's own busy status.
    body.Field("shown_as", ShownAsToServer(std::to_string(r.BusyStatus)));
    body.EndSet();
    ++written;
  }
  return written;
}

void ThreadAppoinment::SendBlock() {
  Log("Traversing appointments.");
  SendItemSets(
      *this, kCalendarChangePath, {"Preparing to send.", "Response "},
      [](IMessage* item, TChangeBody& body) {
        TLibOlAppointment a;
        a.Attach(item);
        WriteFields(a, item, body);
      },
      [](IMessage* item, const TItemSet& ids, TChangeBody& body) {
        Log(ids.ObjectId.empty() ? "This one is a new one." : "This one is a modified one.");
        if (ids.Deletion() || ids.ObjectId.empty()) return;
        // A series the server knows: its modified occurrences as extra sets.
        TLibOlAppointment a;
        a.Attach(item);
        // Copied: the occurrence sets grow the list of sets.
        const TChangeSet series = body.Sets().back();
        WriteOccurrenceSets(a, ids.ObjectId, ids.FolderId, RecIdOf(item), series.EntryId, series.Entry, body);
      },
      TClientId::EntryIdText);
}

bool ThreadAppoinment::AmendAccepted(const TChangeResponse& response, IMAPIProp* object) {
  recid_missing_ = false;
  if (!RecIdOf(object).empty()) return false;
  const std::optional<std::string> recid = response.FindProp("recurrence_id");
  if (!recid || !IsDecimalId(*recid)) {
    // The object id is stored all the same; the series id comes with the
    // answer to the next change.
    Log("Response for " + std::to_string(response.Number) + ": " +
        (recid ? "the series id \"" + *recid + "\" is not a number" : std::string("no recurrence_id")) +
        "; the series id is not stored.");
    recid_missing_ = true;
    return false;
  }
  return SUCCEEDED(set_named_string(object, NamedProps::kRecId, *recid));
}

bool ThreadAppoinment::Adopted(const TxmlNode& prop, IMessage* item) {
  if (!RecIdOf(item).empty()) return false;
  const TxmlNode* recid = prop.FindChild("cv:recurrence_id");
  if (!recid || !IsSeriesId(recid->Text) || !IsDecimalId(recid->Text)) return false;
  if (FAILED(set_named_string(item, NamedProps::kRecId, recid->Text))) return false;
  TLibOlAppointment a;
  a.Attach(item);
  return !a.GetRecurrenceType().empty() && a.GetExceptionCount() > 0;
}

void ThreadAppoinment::CheckAccepted(const TChangeResponse& response, IMAPIProp* object) {
  if (QueueForAttachments(object, Tag())) QueueAttachmentWork(response.Set->EntryId);
}

void ThreadAppoinment::WriteBack(const TChangeResponse& response, IMAPIProp* object, bool created) {
  if (recid_missing_ || !created) return;
  const std::string recid = RecIdOf(object);
  if (!IsSeriesId(recid)) return;
  ComPtr<IMessage> series;
  if (FAILED(object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(series.put()))) || !series) return;
  SendOccurrencesOfNewSeries(series.get(), response.Href(), recid, *response.Set);
}

void ThreadAppoinment::SendOccurrencesOfNewSeries(IMessage* series, const std::string& object_id,
                                                  const std::string& recid, const TChangeSet& set) {
  TLibOlAppointment a;
  a.Attach(series);
  std::string folder_id;
  if (ComPtr<IMAPIFolder> parent = open_parent_folder(Store.get(), series, kOpenBestAccess))
    get_named_string(parent.get(), NamedProps::kObjectId, folder_id);
  TChangeBody body;
  if (!IsDecimalId(folder_id)) {
    if (a.GetExceptionCount() > 0) Log("The folder of the new series has no id; its occurrences wait.");
    return;
  }
  if (WriteOccurrenceSets(a, object_id, folder_id, recid, set.EntryId, set.Entry, body, true) == 0) return;
  Log("Sending modified items from recid=\"" + recid + "\".");
  std::string answer;
  const int status = SendChangeRequest(kCalendarChangePath, body.Text(), answer);
  Log("Response=\"" + std::to_string(status) + "\"");
  if (status == 207 && !WalkChangeAnswer(answer, body, Store.get(), *this).Unreadable) return;
  // The series goes again later, as a series the server knows, with its
  // occurrences.
  KeepForAnotherAttempt(static_cast<int32_t>(set.Entry), status == 207 ? TWininet::AnswerIncomplete : status);
}
