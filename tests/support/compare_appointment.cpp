/*
 * Compares one appointment with its server object, from the plain fields through the series
 * pattern to the deleted and modified occurrences. An appointment without a recurrence type on the
 * server is finished after the first part. Series dates are reduced to whole days before they are
 * compared, because the time of day within them carries no meaning here.
 */
#include "support/compare_appointment.h"

#include <algorithm>
#include <set>

#include "core/Unit_TimeZone.h"
#include "core/items/TLibOlAppointment.h"
#include "support/calendar_dates.h"
#include "support/compare.h"

namespace cvtest {

namespace {

constexpr int64_t kDayMs = 86'400'000;

// Rounds down to midnight UTC. The second modulo keeps the remainder positive for times before
// 1970: -1 has the remainder 86,399,999 and gives -86,400,000, the start of the previous day.
int64_t DateOf(int64_t ms) { return ms - ((ms % kDayMs) + kDayMs) % kDayMs; }

// Turns the server's value into the store's: "1" and "2" change places, "4" becomes "0", and
// others such as "3" pass unchanged.
std::string Outlook(const std::string& shown_as) {
  if (shown_as == "1") return "2";
  if (shown_as == "2") return "1";
  if (shown_as == "4") return "0";
  return shown_as;
}

}  // namespace

// UtcMs first packs the wall-clock time as if it were UTC, and the zone conversion then shifts it.
// In a zone one hour ahead, 10:00 gives the milliseconds of 09:00 UTC.
int64_t LocalMs(const std::string& zone, int y, unsigned m, unsigned d, int h, int min) {
  const TDateTime local = UnixSecondsToDateTime(UtcMs(y, m, d, h, min) / 1000);
  return DateTimeToUnixSeconds(local_to_utc_in_zone(zone, local)) * 1000;
}

void CompareAppointment(IMessage* local, const ServerObject& o, const ServerState& state, const std::string& what,
                        std::vector<std::string>& diffs) {
  TLibOlAppointment a;
  a.Attach(local);
  std::string text;
  for (const char* field : {"title", "start_date", "end_date", "location", "note"}) {
    a.GetField(FindAppointmentField(field)->id, text);
    CompareText(what, field, text, o.Field(field), diffs);
  }
  if (!o.Field("shown_as").empty()) {
    a.GetShownAs(text);
    CompareText(what, "shown_as", text, Outlook(o.Field("shown_as")), diffs);
  }
  std::string categories = o.Field("categories");
  std::replace(categories.begin(), categories.end(), ',', ';');
  a.GetCategories(text);
  CompareText(what, "categories", text, categories, diffs);

  const std::string type = o.Field("recurrence_type");
  CompareText(what, "recurrence_type", a.GetRecurrenceType(), type, diffs);
  // The types are compared before this return, so a local series whose server object does not
  // recur is still reported.
  if (type.empty()) return;
  if (!o.Field("interval").empty()) CompareText(what, "interval", a.GetInterval(), o.Field("interval"), diffs);
  if (!o.Field("days").empty()) CompareText(what, "days", a.GetDays(), o.Field("days"), diffs);
  // The series ends on a calendar date.
  const auto until = ParseServerTime(o.Field("until"));
  // A server value that does not parse is compared as raw text instead of being dropped.
  CompareText(what, "until", a.GetUntil(), until ? std::to_string(DateOf(*until)) : o.Field("until"), diffs);

  // Deleted occurrences by calendar date.
  std::vector<std::string> held;
  a.GetDeletedExceptions(held);
  // Sets, so neither order nor repeated dates make a difference.
  std::set<int64_t> local_deleted, server_deleted;
  for (const std::string& minutes : held) local_deleted.insert(count1601_to_unix_ms(std::stoll(minutes)));
  for (int64_t d : o.delete_exceptions) server_deleted.insert(DateOf(d));
  if (local_deleted != server_deleted) diffs.push_back(what + ": deleted occurrences differ");

  // One exception attachment per modified occurrence, on its date.
  const std::vector<ServerObject> occurrences = state.Occurrences(o.id);
  if (a.GetExceptionCount() != static_cast<int>(occurrences.size()))
    diffs.push_back(what + ": " + std::to_string(a.GetExceptionCount()) + " exceptions, server " +
                    std::to_string(occurrences.size()));
  for (const ServerObject& occ : occurrences) {
    const std::string date = std::to_string(DateOf(occ.recurrence_date_position));
    bool found = false;
    RAttachment r;
    // ReadException ends the loop with a nonzero result. There is no break after a match, so if
    // two exceptions fall on one date both are compared.
    for (int n = 0; a.ReadException(n, r) == 0; ++n) {
      if (std::to_string(DateTimeToUnixSeconds(r.OccurrenceDate) * 1000) != date) continue;
      found = true;
      const std::string at = what + " occurrence " + date;
      CompareText(at, "title", r.Subject, occ.Field("title"), diffs);
      CompareText(at, "start_date", std::to_string(DateTimeToUnixSeconds(r.StartTime) * 1000),
                          occ.Field("start_date"), diffs);
      CompareText(at, "end_date", std::to_string(DateTimeToUnixSeconds(r.EndTime) * 1000),
                          occ.Field("end_date"), diffs);
      if (!occ.Field("shown_as").empty())
        CompareText(at, "shown_as", std::to_string(r.BusyStatus), Outlook(occ.Field("shown_as")), diffs);
      CompareText(at, "full_time", r.AllDay ? "true" : "false",
                  occ.Field("full_time") == "true" ? "true" : "false", diffs);
    }
    if (!found) diffs.push_back(what + ": no exception on " + date);
  }
}

}  // namespace cvtest
