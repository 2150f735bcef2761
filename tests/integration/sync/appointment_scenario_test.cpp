// Appointments fetched by the item retrieval from the simulated server's
// state: one cycle at a time through the scenario harness, then the store
// compared with the server's calendar, series with their modified and
// deleted occurrences included, in several zones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_groupuser.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "support/calendar_dates.h"
#include "support/compare_appointment.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

using cvtest::ObjectKind;
using cvtest::Scenario;
using cvtest::ServerObject;
using cvtest::ServerState;
using cvtest::LocalMs;
using cvtest::UtcMs;
using testing::IsEmpty;

// Serves both as the folder id on the simulated server and as the objectid property of the local
// calendar folder. The two must agree for the fetch and the comparison to meet.
constexpr int64_t kCalendar = 20;

// Pairs one retrieval worker with a simulated server whose state the tests edit directly. A test
// calls Start, changes the state, runs Fetch and expects Compare to return no differences.
class AppointmentRetrieval : public ::testing::TestWithParam<const char*> {
 protected:
  // Without a seed the scenario supplies its standard calendar, whose objects 1020 to 1022 the
  // tests address by id. A test that passes a seed has to create its own users, folder and
  // objects.
  void Start(std::function<void(ServerState&)> seed = {}) {
    sc_ = std::make_unique<Scenario>(Scenario::Options{.seed = std::move(seed), .time_zone = GetParam()});
    ASSERT_TRUE(sc_->ok());
    MapiSession = ComPtr<IMAPISession>::Share(sc_->session());
    // The directory cache as the directory load leaves it.
    TGroupUser cache;
    for (const auto& u : sc_->state().Users()) {
      cache.WriteValue(TGroupUser::kUsersName, u.uid, u.forename + " " + u.surename);
      cache.WriteValue(TGroupUser::kUsersMail, u.uid, u.mail);
    }
    cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, "example.org");
    calendar_ = sc_->env().Special(PR_IPM_APPOINTMENT_ENTRYID);
    ASSERT_EQ(set_named_string(calendar_.get(), "objectid", std::to_string(kCalendar)), S_OK);
    worker_ = sc_->Worker<thread_folder_element_retrieve>(sc_->Info(), 3000, sc_->Profile());
    // Makes Compare judge appointments with CompareAppointment. The scope object is held by the
    // fixture, so the comparison applies until TearDown.
    hook_ = std::make_unique<cvtest::ComparerScope>(ObjectKind::Appointment, cvtest::CompareAppointment);
  }
  // The worker goes before the scenario that gave it its connection data and profile, and the
  // global session reference is dropped before the scenario closes.
  void TearDown() override {
    hook_.reset();
    worker_.reset();
    MapiSession.reset();
    sc_.reset();
  }
  // Leaves the lastsync stamp alone, so a cycle continues from where the last one ended. A test
  // that wants the whole calendar again sets the stamp to 0 first.
  void Fetch() {
    const auto id = cvtest::EntryIdOf(calendar_.get());
    SelectedFolderQueue.Add(TEntryId(id.begin(), id.end()));
    ASSERT_TRUE(worker_->RunOneCycle());
  }
  // Returns one text per difference between store and server; an empty list means that they agree.
  std::vector<std::string> Compare() { return sc_->CompareFolder(kCalendar); }

  std::unique_ptr<Scenario> sc_;
  ComPtr<IMAPIFolder> calendar_;
  std::unique_ptr<cvtest::CycleRunner<thread_folder_element_retrieve>> worker_;
  std::unique_ptr<cvtest::ComparerScope> hook_;
};

TEST_P(AppointmentRetrieval, TheSeedsCalendarAndTheServersLaterChanges) {
  Start();
  ServerState& s = sc_->state();
  // The all-day appointment as a client in this zone writes it: local midnights.
  s.UpdateObject(1021, [](ServerObject& o) {
    // The end is the midnight after the day, so the appointment fills 9 January exactly. In Tokyo
    // that start is 15:00 UTC on the 8th, so a conversion that dropped the zone would put it on
    // the wrong day.
    o.fields["start_date"] = std::to_string(LocalMs(GetParam(), 2026, 1, 9));
    o.fields["end_date"] = std::to_string(LocalMs(GetParam(), 2026, 1, 10));
    o.fields["alarm"] = "0";
  });
  // A monthly series on the 2nd Tuesday and a yearly one every 2 years.
  const int64_t monthly = s.AddObject({.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
                                       .fields = {{"title", "Board"},
                                                  {"start_date", std::to_string(UtcMs(2026, 1, 13, 8))},
                                                  {"end_date", std::to_string(UtcMs(2026, 1, 13, 9))},
                                                  {"alarm", "0"},
                                                  {"recurrence_type", "monthly"},
                                                  {"days", "4"},
                                                  {"day_in_month", "2"},
                                                  {"interval", "1"}}});
  // The month counts from 0, so 1 is February and agrees with the start on 1 February. As with the
  // single all-day appointment, start and end are local midnights.
  s.AddObject({.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
              .fields = {{"title", "Anniversary"},
                         {"start_date", std::to_string(LocalMs(GetParam(), 2026, 2, 1))},
                         {"end_date", std::to_string(LocalMs(GetParam(), 2026, 2, 2))},
                         {"full_time", "true"},
                         {"alarm", "0"},
                         {"recurrence_type", "yearly"},
                         {"day_in_month", "1"},
                         {"month", "1"},
                         {"interval", "2"}}});
  Fetch();
  EXPECT_THAT(Compare(), IsEmpty());
  {
    // The series' participants: the creator as organizer, users with their
    // answers, the resource in the mail domain.
    ComPtr<IMessage> series = find_message_by_named_string(calendar_.get(), "objectid", "1022");
    ASSERT_TRUE(series);
    TLibOlAppointment a;
    a.Attach(series.get());
    // Each entry is a type byte, the address and, for people, a colon and the answer: 4 for the
    // organizer, 1 for a user, 3 for a resource. The literals are split after the byte because a
    // hex escape takes in all hex digits that follow, and the a of anna would become part of it.
    EXPECT_EQ(a.GetParticipants(), (std::vector<std::string>{"\x04"
                                                             "anna.berg@example.org:accept",
                                                             "\x01"
                                                             "ben.okafor@example.org:accept",
                                                             "\x01"
                                                             "carla.jansen@example.org:none",
                                                             "\x03"
                                                             "room-101@example.org"}));
  }

  // The same occurrence changed twice, one moved to another day, one deleted,
  // the monthly series switched to day 13 and back, the single one deleted.
  sc_->Advance(60'000);
  s.ModifyOccurrence(1022, UtcMs(2026, 1, 26, 10), {{"title", "Team (1)"}});
  // An occurrence is named by its original start, 2 February 10:00 UTC, even when its new start
  // lies on the 3rd. The store has to keep the original day as well, or a later change could not
  // find it.
  s.ModifyOccurrence(1022, UtcMs(2026, 2, 2, 10),
                     {{"title", "Team moved"},
                      {"start_date", std::to_string(UtcMs(2026, 2, 3, 10))},
                      {"end_date", std::to_string(UtcMs(2026, 2, 3, 11))}});
  s.DeleteOccurrence(1022, UtcMs(2026, 2, 9, 10));
  // Without days, day_in_month is a day of the month; with days it is the ordinal of that weekday.
  // Removing days therefore turns the 2nd Tuesday into the 13th, which is also the date of the
  // first Board meeting.
  s.UpdateObject(monthly, [](ServerObject& o) {
    o.fields.erase("days");
    o.fields["day_in_month"] = "13";
  });
  s.DeleteObject(1020);
  Fetch();
  EXPECT_THAT(Compare(), IsEmpty());
  sc_->Advance(60'000);
  // Hits the occurrence that already has a modified entry in the store, so the entry must be
  // replaced and not added a second time.
  s.ModifyOccurrence(1022, UtcMs(2026, 1, 26, 10), {{"title", "Team (2)"}});
  // Restores the weekday rule, so the stored pattern has to change its kind again and not just its
  // numbers.
  s.UpdateObject(monthly, [](ServerObject& o) {
    o.fields["days"] = "4";
    o.fields["day_in_month"] = "2";
  });
  Fetch();
  EXPECT_THAT(Compare(), IsEmpty());
  // The whole calendar again, unchanged on the server: nothing is written.
  sc_->Advance(60'000);
  // The keys of the earlier cycles are cleared so that the count below covers the last fetch
  // alone.
  bypass_messages.Clear();
  ASSERT_EQ(set_named_string(calendar_.get(), "lastsync", "0"), S_OK);
  Fetch();
  EXPECT_EQ(bypass_messages.Count(), 0u);
}

TEST_P(AppointmentRetrieval, AnUnchangedCalendarIsNotWrittenAgainAndItsStampMoves) {
  // The seed's calendar (single, all-day, a weekly series with participants,
  // an attachment, a modified and a deleted occurrence) and series as a large
  // account holds them: without reminder, their day not the one of their start.
  Start();
  ServerState& s = sc_->state();
  // As in the test above, the all-day appointment gets the local midnights of the zone under test.
  s.UpdateObject(1021, [](ServerObject& o) {
    o.fields["start_date"] = std::to_string(LocalMs(GetParam(), 2026, 1, 9));
    o.fields["end_date"] = std::to_string(LocalMs(GetParam(), 2026, 1, 10));
  });
  for (int i = 0; i < 5; ++i) {
    // The starts run from Monday 5 January 08:00 UTC to Friday the 9th 12:00 UTC, one day and one
    // hour later each time.
    const int64_t begin = UtcMs(2026, 1, 5 + i, 8 + i);
    // The days mask picks another weekday than the start's: for i = 0 it is 1 << 3 = 8, Wednesday,
    // for a Monday start; for i = 3 it is 1 << 1 = 2, Monday, for a Thursday start. The LL suffix
    // matters because 180 days are 15,552,000,000 ms, too many for 32 bits.
    const int64_t series = s.AddObject(
        {.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
         .fields = {{"title", "Series " + std::to_string(i)},
                    {"start_date", std::to_string(begin)},
                    {"end_date", std::to_string(begin + 3'600'000)},
                    {"location", "Room " + std::to_string(i)},
                    {"recurrence_type", "weekly"},
                    {"days", std::to_string(1 << ((i + 2) % 5 + 1))},
                    {"interval", "1"},
                    {"until", std::to_string(begin + 180 * 86'400'000LL)}}});
    if (i == 0) s.DeleteOccurrence(series, UtcMs(2026, 1, 20));
  }
  s.AddObject({.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
               .fields = {{"title", "Plain"},
                          {"start_date", std::to_string(UtcMs(2026, 1, 8, 9))},
                          {"end_date", std::to_string(UtcMs(2026, 1, 8, 10))}}});
  // The stamp is expected to equal the latest last_modified among the server's objects, not the
  // time of the fetch.
  int64_t newest = 0;
  for (const ServerObject& o : s.Objects(kCalendar)) newest = std::max(newest, o.last_modified);
  const auto stamp = [&] {
    std::string lastsync;
    get_named_string(calendar_.get(), "lastsync", lastsync);
    return lastsync;
  };
  // Every item's last modification time, by objectid.
  const auto saved = [&] {
    std::map<std::string, std::pair<uint32_t, uint32_t>> out;
    ComPtr<IMAPITable> table;
    EXPECT_EQ(calendar_->GetContentsTable(0, table.put()), S_OK);
    // A named property has no fixed tag, so it is looked up in this folder first. The columns are
    // then requested in a set order, which is why lpProps[0] is the objectid and lpProps[1] the
    // time below.
    const ULONG objectid = get_named_string_tag(calendar_.get(), "objectid", PT_STRING8, nullptr);
    RowSetPtr rows = cvtest::AllRows(table.get(), {objectid, PR_LAST_MODIFICATION_TIME});
    for (ULONG i = 0; i < rows.size(); ++i)
      out[rows[i].lpProps[0].Value.lpszA] = {rows[i].lpProps[1].Value.ft.dwHighDateTime,
                                               rows[i].lpProps[1].Value.ft.dwLowDateTime};
    return out;
  };

  Fetch();
  ASSERT_THAT(Compare(), IsEmpty());
  EXPECT_EQ(stamp(), std::to_string(newest));
  // The reference for both rounds below: a save of an unchanged item would give it a new
  // modification time and show up as a difference.
  const auto written = saved();
  // Fetched again from the stamp, then as a whole: nothing saved, nothing
  // reported changed, the stamp where it was.
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole" : "from the stamp");
    sc_->Advance(60'000);
    bypass_messages.Clear();
    // Drops the log lines of the earlier fetch, which wrote the items and would otherwise be
    // searched along with this round's.
    sc_->TakeLines();
    if (whole) {
      ASSERT_EQ(set_named_string(calendar_.get(), "lastsync", "0"), S_OK);
    }
    Fetch();
    EXPECT_EQ(bypass_messages.Count(), 0u);
    std::vector<std::string> changes;
    for (const std::string& line : sc_->Lines())
      if (line.starts_with("[ipm.appointment]") &&
          (line.find("Changed") != std::string::npos || line.find("was changed") != std::string::npos))
        changes.push_back(line);
    EXPECT_THAT(changes, IsEmpty());
    EXPECT_EQ(saved(), written);
    // In the whole round the stamp was set to 0 above, so the cycle must bring it back up to
    // newest although it wrote no item.
    EXPECT_EQ(stamp(), std::to_string(newest));
  }
}

TEST_P(AppointmentRetrieval, AnOccurrenceListedBeforeItsMasterIsWrittenIntoIt) {
  // Ids decide the answer's order: the occurrence gets the lower one.
  Start([](ServerState& s) {
    s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg",
               .mail = "anna@example.org"});
    s.AddUser({.uid = "ben", .password = "secret", .forename = "Ben", .surename = "Okafor",
               .mail = "ben.okafor@example.org"});
    s.AddFolder({.id = kCalendar, .parent = 1, .module = "calendar", .title = "Calendar", .owner = "anna",
                 .default_folder = true, .permissions = {{"admin_user", "anna", 128, 128, 128, 128}}});
    // The second day of the daily series, moved from 08:00 to 15:00 UTC. In Tokyo the new start is
    // midnight of 14 January, a day after the one it replaces, so the occurrence must be matched
    // by recurrence_date_position and not by its start.
    s.AddObject({.id = 300, .folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
                 .fields = {{"title", "Moved"},
                            {"start_date", std::to_string(UtcMs(2026, 1, 13, 15))},
                            {"end_date", std::to_string(UtcMs(2026, 1, 13, 16))}},
                 .recurrence_id = 400,
                 .recurrence_position = 2,
                 .recurrence_date_position = UtcMs(2026, 1, 13)});
    // A master carries its own id as recurrence_id and leaves the position unset, whereas object
    // 300 points here with position 2. There is no until field, which makes the series endless.
    s.AddObject({.id = 400, .folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
                 .fields = {{"title", "Daily"},
                            {"start_date", std::to_string(UtcMs(2026, 1, 12, 8))},
                            {"end_date", std::to_string(UtcMs(2026, 1, 12, 9))},
                            {"recurrence_type", "daily"},
                            {"interval", "1"}},
                 .recurrence_id = 400,
                 .has_participants = true,
                 .participants = {{"user", "ben", "accept"}}});
  });
  Fetch();
  EXPECT_THAT(Compare(), IsEmpty());
  // One message for two server objects: the occurrence lives inside its master and leaves no
  // appointment of its own.
  EXPECT_EQ(get_content_count(calendar_.get()), 1u);
  // A daily series without an end never ends; its one participant stays.
  TLibOlAppointment a;
  ComPtr<IMessage> master = find_message_by_named_string(calendar_.get(), "objectid", "400");
  ASSERT_TRUE(master);
  a.Attach(master.get());
  EXPECT_TRUE(TLibOlAppointment::HasNoEnd(master.get()));
  // Just ben is expected, with no organizer entry for the creator anna, who is not among the
  // seeded participants.
  EXPECT_EQ(a.GetParticipants(), std::vector<std::string>{"\x01"
                                                          "ben.okafor@example.org:accept"});
}

// The zones lie on both sides of UTC, so a local midnight falls on the previous UTC day in W.
// Europe and Tokyo and on the same one in Eastern. An error in either direction shows in at least
// one of them.
INSTANTIATE_TEST_SUITE_P(Zones, AppointmentRetrieval,
                         ::testing::Values("W. Europe Standard Time", "Eastern Standard Time", "Tokyo Standard Time",
                                           "UTC"));

}  // namespace
