// Appointments changed in the store reach the simulated server through the
// change dispatcher and its appointment sender: single and all-day
// appointments, series with their pattern, modified and deleted occurrences,
// participants and deletions; the store's calendar and the server's are
// compared after each step, and what the item retrieval brought in goes back
// unchanged but for the user's change, in zones east and west of UTC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_groupuser.h"
#include "core/items/TAppointmentRecurrencePattern.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/mapi/store_admin.h"
#include "support/calendar_dates.h"
#include "support/compare_appointment.h"
#include "support/hooked_store.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/Unit_messages.h"
#include "sync/thread_folder_element_retrieve.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

using cvtest::LocalMs;
using cvtest::ObjectKind;
using cvtest::ServerObject;
using cvtest::UtcMs;

// This number ties the two sides together: it is the folder id on the simulated server, the object
// id SetUp stores on the local calendar folder, and the folder Compare looks at.
constexpr int64_t kCalendar = 20;
// Faults and scripted answers are placed on this path, so it has to be the one the appointment
// sender requests.
const std::string kCalendarPath = std::string(cvtest::kCalendarServlet) + "/foo.xml";

// Appointment fields carry dates as decimal text of milliseconds, in the setters here as well as
// in the server's fields.
std::string Ms(int64_t ms) { return std::to_string(ms); }

// The server's starting state. Only these users reach the directory cache in SetUp, so a
// participant added to the server under another uid, such as "dora" further down, is one the
// add-in cannot look up.
void Seed(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg",
             .mail = "anna.berg@example.org"});
  s.AddUser({.uid = "ben", .password = "secret", .forename = "Ben", .surename = "Ott", .mail = "ben@example.org"});
  s.AddUser({.uid = "carla", .password = "secret", .forename = "Carla", .surename = "Jansen",
             .mail = "carla@example.org"});
  s.AddGroup({.uid = "staff", .members = {"ben", "carla"}});
  s.AddResource({.uid = "room-101"});
  s.AddFolder({.id = kCalendar, .parent = 1, .module = "calendar", .title = "Calendar", .owner = "anna",
               .default_folder = true, .permissions = {{"admin_user", "anna", 128, 128, 128, 128}}});
}

// Fixture for both directions. A local save raises a notification, which lands in
// MessageChangeQueue and is sent by the dispatcher; Fetch runs the item retrieval the other way.
// The worker and the two hooks are built on sc_, which is therefore declared first and destroyed
// last.
class AppointmentSend : public ::testing::Test {
 protected:
  // With the default zone local time equals UTC, so the tests on this fixture may write start
  // times with UtcMs. Tests that run in other zones must use Local or LocalMs for times of day.
  explicit AppointmentSend(std::string zone = "UTC")
      : sc_(cvtest::Scenario::Options{.seed = Seed, .time_zone = std::move(zone)}) {}

  void SetUp() override {
    ASSERT_TRUE(sc_.ok());
    calendar_ = sc_.env().Special(PR_IPM_APPOINTMENT_ENTRYID);
    trash_ = sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID);
    // The folder is linked to its server counterpart only by this named property. LocalOf and
    // ServerOf rely on the same property on the messages.
    ASSERT_EQ(set_named_string(calendar_.get(), NamedProps::kObjectId, std::to_string(kCalendar)), S_OK);
    // The directory cache as the directory load leaves it.
    TGroupUser cache;
    for (const auto& u : sc_.state().Users()) {
      cache.WriteValue(TGroupUser::kUsersName, u.uid, u.forename + " " + u.surename);
      cache.WriteValue(TGroupUser::kUsersMail, u.uid, u.mail);
    }
    cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, "example.org");
    hooked_ = std::make_unique<cvtest::HookedStore>(sc_);
    ASSERT_TRUE(hooked_->ok());
    dispatcher_ = sc_.Worker<Threadmessages>(2000, sc_.Info(), sc_.Profile());
    // The appointment comparison is registered for as long as this object lives, so Compare is
    // meaningful only between here and TearDown.
    hook_ = std::make_unique<cvtest::ComparerScope>(ObjectKind::Appointment, cvtest::CompareAppointment);
  }
  void TearDown() override {
    // The scenario's log is printed only for a failed test, and before the workers are torn down,
    // so it ends with what the test itself caused.
    if (HasFailure())
      for (const auto& line : sc_.Lines()) std::printf("  | %s\n", line.c_str());
    // Released in the reverse of the order in SetUp: the dispatcher goes before the hooked store
    // whose notifications it works on.
    hook_.reset();
    dispatcher_.reset();
    hooked_.reset();
  }

  static void Settle() { cvtest::HookedStore::Settle(); }
  // "Response <status>" after the block's request, "Response="<status>""
  // after a follow-up; status 0: no request was made.
  static bool Answered(const std::string& line) {
    // regex_match needs the whole line to fit. "Response 207" and "Response="503"" count, as does
    // a negative status, while "Response for 1: no recurrence_id; ..." does not, because a number
    // has to follow directly.
    static const std::regex answered(R"re(\[ipm\.appointment\] Response(?: |=")(-?\d+)"?)re");
    std::smatch m;
    return std::regex_match(line, m, answered) && m[1] != "0";
  }
  // Notifications in, then one dispatcher cycle; the calendar requests made.
  size_t Dispatch1() { return cvtest::DispatchOnce(sc_, *dispatcher_, Answered); }
  void DispatchAll() { cvtest::DispatchUntilSettled(sc_, *dispatcher_, Answered); }
  // One fetch of the calendar by the item retrieval, from the start; its
  // writes' echoes consumed.
  void Fetch() {
    // Without this reset the retrieval would continue from the stored sync time; "0" makes
    // repeated calls in one test read the calendar from the beginning.
    set_named_string(calendar_.get(), NamedProps::kLastSync, "0");
    auto retrieval = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
    auto eid = cvtest::EntryIdOf(calendar_.get());
    // The retrieval takes its folder from this queue, so the entry id has to be in it before the
    // cycle runs.
    SelectedFolderQueue.Add(TEntryId(eid.begin(), eid.end()));
    Settle();
    // No local change may be waiting when the fetch starts, or the dispatch below would send it
    // and the count of 0 would fail. A failed ASSERT here leaves only Fetch; the calling test goes
    // on.
    ASSERT_TRUE(MessageChangeQueue.Empty());
    ASSERT_TRUE(retrieval->RunOneCycle());
    Settle();
    // The retrieval's own writes raise notifications like a user's edit does. This cycle must
    // recognise them and send nothing, and the check after it shows that no bypass entry is left
    // over to swallow a later, real change.
    EXPECT_EQ(Dispatch1(), 0u);
    EXPECT_TRUE(bypass_messages.Empty());
  }

  // A new appointment with the fields given (server field names), saved.
  ComPtr<IMessage> NewAppointment(const std::map<std::string, std::string>& fields) {
    TLibOlAppointment a(sc_.session());
    ComPtr<IMessage> message;
    // EXPECT is used because ASSERT macros return without a value and cannot stand in a function
    // that returns the message.
    EXPECT_EQ(a.CreateInFolder(calendar_.get(), message), S_OK);
    // A std::map is walked in key order, so the fields are set alphabetically and not as the test
    // lists them: "end_date" comes before "start_date", and "title" after both.
    for (const auto& [name, value] : fields) a.SetField(FindAppointmentField(name)->id, value);
    EXPECT_EQ(a.Save(), S_OK);
    return message;
  }
  // A weekly series on Mondays and Wednesdays, 09:00 to 10:00 local, from
  // Monday 2026-03-02 until 2026-03-31.
  ComPtr<IMessage> NewWeeklySeries(const std::string& title) {
    TLibOlAppointment a(sc_.session());
    ComPtr<IMessage> message;
    EXPECT_EQ(a.CreateInFolder(calendar_.get(), message), S_OK);
    a.SetTitle(title);
    // The recurrence is created before the interval, days and end that belong to it are set.
    a.CreateRecurrence("weekly");
    a.SetStartDate(Ms(Local(2026, 3, 2, 9)));
    a.SetEndDate(Ms(Local(2026, 3, 2, 10)));
    a.SetAlarm("15");
    a.SetShownAs("2");
    a.SetInterval("1");
    // The days are a bit sum with Monday as 2 and Wednesday as 8, hence 10. By the same count
    // Monday to Friday is 2+4+8+16+32 = 62.
    a.SetDays("10");  // Monday and Wednesday
    // The end is a date, given as 00:00 UTC of that day, unlike the start and end times, which are
    // local moments. 31 March 2026 is a Tuesday, so the last occurrence falls on Monday the 30th.
    a.SetUntil(Ms(UtcMs(2026, 3, 31)));
    // Called after the times and the pattern are in place, since the offsets are derived from
    // them, and before Save so that they are stored with the rest.
    a.UpdateRecurrenceOffsets();
    EXPECT_EQ(a.Save(), S_OK);
    return message;
  }
  // Modifies the occurrence of the local date y-m-d: title, a new start
  // hour, busy status, all-day state.
  void ModifyOccurrence(IMessage* series, unsigned m, unsigned d, const std::string& title, int hour,
                        const std::string& shown_as = "2", bool all_day = false) {
    TLibOlAppointment w(sc_.session());
    // The recurrence id and the date are set before Attach, so that the setters below write to
    // that one occurrence and leave the series' own title and times alone.
    w.RecurrenceId = "1";
    // An occurrence is identified by 00:00 UTC of its original date, whatever the zone and
    // whatever start it is moved to.
    w.OccurrenceDateMs = UtcMs(2026, m, d);
    w.Attach(Fresh(series).get());
    w.SetTitle(title);
    w.SetStartDate(Ms(Local(2026, m, d, hour)));
    // One hour is added even for an all-day occurrence: hour 0 gives 00:00 to 01:00, and it is the
    // full-time flag set below that makes it all-day.
    w.SetEndDate(Ms(Local(2026, m, d, hour + 1)));
    w.SetShownAs(shown_as);
    w.SetFullTime(all_day ? "true" : "false");
    // The series has an alarm of 15, so an alarm of 0 shows on the server whether an occurrence
    // carries its own value or the inherited one.
    w.SetAlarm("0");
    EXPECT_EQ(w.Save(), S_OK);
  }
  void DeleteOccurrence(IMessage* series, unsigned m, unsigned d) {
    TLibOlAppointment a(sc_.session());
    a.Attach(Fresh(series).get());
    // The key is again 00:00 UTC of the original date. The call has to succeed for an occurrence
    // that was modified before as well as for a plain one.
    EXPECT_TRUE(a.DeleteOccurrence(UtcMs(2026, m, d)));
    EXPECT_EQ(a.Save(), S_OK);
  }
  void Change(IMessage* message, const std::map<std::string, std::string>& fields) {
    TLibOlAppointment a(sc_.session());
    // The message is reopened first, so the edit builds on what the dispatcher or the retrieval
    // has written since the caller got its pointer. Saving through the older object could work on
    // outdated properties.
    a.Attach(Fresh(message).get());
    for (const auto& [name, value] : fields) a.SetField(FindAppointmentField(name)->id, value);
    EXPECT_EQ(a.Save(), S_OK);
  }
  // Uses the zone the add-in has configured, not the test's parameter. Tests that compare the
  // result with LocalMs of the parameter therefore also check that the two agree.
  int64_t Local(int y, unsigned m, unsigned d, int h) { return LocalMs(TimeZoneName.Get(), y, m, d, h); }

  ComPtr<IMessage> Fresh(IMessage* message) { return hooked_->Fresh(message); }
  // An empty result can mean that the message could not be reopened or that the property is not
  // stored. Callers use it as "no value", which is different from the stored text "0".
  std::string Named(IMessage* message, const char* name) {
    std::string value;
    if (auto fresh = Fresh(message)) get_named_string(fresh.get(), name, value);
    return value;
  }
  // Empty in two cases: the message was never given an object id, or the server no longer has the
  // object. Tests therefore assert the result before they read fields from it.
  std::optional<ServerObject> ServerOf(IMessage* message) {
    const std::string id = Named(message, NamedProps::kObjectId);
    if (id.empty()) return std::nullopt;
    return sc_.state().Object(std::stoll(id));
  }
  ComPtr<IMessage> LocalOf(int64_t id) {
    return find_message_by_named_string(calendar_.get(), NamedProps::kObjectId, std::to_string(id));
  }
  void MoveTo(IMessage* message, IMAPIFolder* from, IMAPIFolder* to) {
    ASSERT_EQ(cvtest::HookedStore::Move(message, from, to), S_OK);
  }
  // Returns one line per difference between the local calendar and the server's, so an empty list
  // means that both sides agree.
  std::vector<std::string> Compare() { return sc_.CompareFolder(kCalendar); }
  std::vector<std::string> Alerts() { return AlertList.Lines(); }

  cvtest::Scenario sc_;
  ComPtr<IMAPIFolder> calendar_, trash_;
  std::unique_ptr<cvtest::HookedStore> hooked_;
  std::unique_ptr<cvtest::CycleRunner<Threadmessages>> dispatcher_;
  std::unique_ptr<cvtest::ComparerScope> hook_;
};

TEST_F(AppointmentSend, SingleAndAllDayAppointmentsReachTheServer) {
  // The title holds characters that XML reserves, so it arrives intact only if the request escapes
  // them. The categories are joined by semicolons locally and by commas on the server.
  auto lunch = NewAppointment({{"title", "Lunch & <talk>"},
                               {"note", "Bring the numbers."},
                               {"start_date", Ms(UtcMs(2026, 3, 4, 12))},
                               {"end_date", Ms(UtcMs(2026, 3, 4, 13))},
                               {"location", "Canteen"},
                               {"categories", "Team;Food"},
                               {"alarm", "15"},
                               {"shown_as", "0"}});
  // The end of an all-day appointment is the midnight after its last day: 6 March 00:00 to 7 March
  // 00:00 is one day.
  auto holiday = NewAppointment({{"title", "Holiday"},
                                 {"start_date", Ms(UtcMs(2026, 3, 6))},
                                 {"end_date", Ms(UtcMs(2026, 3, 7))},
                                 {"full_time", "true"},
                                 {"shown_as", "3"}});
  EXPECT_EQ(Dispatch1(), 1u);  // one block, no follow-up
  auto server = ServerOf(lunch.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Field("title"), "Lunch & <talk>");
  EXPECT_EQ(server->Field("note"), "Bring the numbers.");
  EXPECT_EQ(server->Field("location"), "Canteen");
  EXPECT_EQ(server->Field("categories"), "Team,Food");
  EXPECT_EQ(server->Field("alarm"), "15");
  // The two sides number the busy status differently: local 0 is 4 on the server and local 1 is 2,
  // while 3 is the same on both.
  EXPECT_EQ(server->Field("shown_as"), "4");  // free
  EXPECT_EQ(server->Field("full_time"), "false");
  EXPECT_EQ(server->recurrence_id, 0);
  EXPECT_TRUE(server->participants.empty());
  // A single appointment stores "0" as its series id. An empty property would mean that no series
  // id was received.
  EXPECT_EQ(Named(lunch.get(), NamedProps::kRecId), "0");
  EXPECT_EQ(ServerOf(holiday.get())->Field("full_time"), "true");
  EXPECT_EQ(ServerOf(holiday.get())->Field("shown_as"), "3");
  // The write-backs' notifications are the add-in's own.
  EXPECT_EQ(Dispatch1(), 0u);
  EXPECT_TRUE(bypass_messages.Empty());
  EXPECT_THAT(Compare(), IsEmpty());

  // Changed, then moved into Deleted Items.
  Change(lunch.get(), {{"location", "Roof"}, {"categories", ""}});
  DispatchAll();
  EXPECT_EQ(ServerOf(lunch.get())->Field("location"), "Roof");
  // Read before the move, because the check afterwards needs the number while the message is no
  // longer in the calendar.
  const int64_t id = std::stoll(Named(lunch.get(), NamedProps::kObjectId));
  MoveTo(lunch.get(), calendar_.get(), trash_.get());
  DispatchAll();
  EXPECT_FALSE(sc_.state().Object(id));
  EXPECT_THAT(Compare(), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());
}

// Modified occurrences are kept as embedded messages too, so an ordinary attached mail must not be
// counted or sent as one.
TEST_F(AppointmentSend, AnAttachedMessageOfASingleAppointmentIsNoOccurrence) {
  auto single = NewAppointment(
      {{"title", "With mail"}, {"start_date", Ms(UtcMs(2026, 3, 4, 12))}, {"end_date", Ms(UtcMs(2026, 3, 4, 13))}});
  {
    // An e-mail attached to it: an embedded message without the exception flag.
    auto message = Fresh(single.get());
    ComPtr<IAttach> attach;
    ULONG num = 0;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &num, attach.put()), S_OK);
    ASSERT_EQ(cvtest::PutLong(attach.get(), PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG), S_OK);
    ComPtr<IMessage> mail;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(mail.put())),
              S_OK);
    ASSERT_EQ(cvtest::PutStr(mail.get(), PR_SUBJECT, "Agenda"), S_OK);
    // Saved from the inside out: the embedded message into the attachment, the attachment into the
    // appointment, then the appointment itself. An outer save made earlier would not contain the
    // inner change.
    ASSERT_EQ(mail->SaveChanges(0), S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  DispatchAll();
  // The appointment is already on the server here, so this change goes through the path for known
  // items with the attachment present.
  Change(single.get(), {{"note", "Read the agenda."}});
  DispatchAll();
  auto server = ServerOf(single.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Field("note"), "Read the agenda.");
  // A second object would mean that the attached mail had been sent as an occurrence.
  EXPECT_EQ(sc_.state().Objects(kCalendar).size(), 1u);
  TLibOlAppointment a;
  a.Attach(Fresh(single.get()).get());
  EXPECT_EQ(a.GetExceptionCount(), 0);
  EXPECT_THAT(Alerts(), IsEmpty());
}

TEST_F(AppointmentSend, ASeriesGoesWithItsPatternThenItsOccurrences) {
  auto series = NewWeeklySeries("Standup");
  // The four dates all lie on the pattern: 9 and 16 March are Mondays, 11 and 18 March are
  // Wednesdays. The local busy status 1 is expected as 2 on the server.
  ModifyOccurrence(series.get(), 3, 9, "Standup (late)", 11, "1", false);
  ModifyOccurrence(series.get(), 3, 18, "Standup offsite", 0, "3", true);
  DeleteOccurrence(series.get(), 3, 11);
  DeleteOccurrence(series.get(), 3, 16);
  // The series, then the follow-up with its two occurrences.
  EXPECT_EQ(Dispatch1(), 2u);
  EXPECT_TRUE(sc_.HasLine("[ipm.appointment] Sending modified items from recid=\"" +
                          Named(series.get(), NamedProps::kObjectId) + "\"."));
  auto server = ServerOf(series.get());
  ASSERT_TRUE(server);
  // The head of a series carries its own object id as series id, which sets it apart from a single
  // appointment with 0.
  EXPECT_EQ(Named(series.get(), NamedProps::kRecId), std::to_string(server->id));
  EXPECT_EQ(server->Field("recurrence_type"), "weekly");
  EXPECT_EQ(server->Field("days"), "10");
  EXPECT_EQ(server->Field("interval"), "1");
  EXPECT_EQ(server->Field("until"), Ms(UtcMs(2026, 3, 31)));
  EXPECT_EQ(server->Field("alarm"), "15");
  // Deleted occurrences are only dates on the series, in ascending order, whereas modified ones
  // are objects of their own on the server.
  EXPECT_THAT(server->delete_exceptions, ElementsAre(UtcMs(2026, 3, 11), UtcMs(2026, 3, 16)));
  auto occurrences = sc_.state().Occurrences(server->id);
  ASSERT_EQ(occurrences.size(), 2u);
  EXPECT_EQ(occurrences[0].Field("title"), "Standup (late)");
  EXPECT_EQ(occurrences[0].Field("shown_as"), "2");  // its own: tentative
  EXPECT_EQ(occurrences[0].Field("alarm"), "0");
  EXPECT_EQ(occurrences[1].Field("full_time"), "true");
  EXPECT_EQ(occurrences[1].Field("shown_as"), "3");
  DispatchAll();
  EXPECT_THAT(Compare(), IsEmpty());

  // Changed again, in one block with two new appointments: the series with
  // one set per occurrence, in one request; the occurrences are changed, not
  // added, and each new appointment gets its own id after them.
  Change(series.get(), {{"location", "Room 4"}});
  auto first = NewAppointment(
      {{"title", "First"}, {"start_date", Ms(UtcMs(2026, 3, 3, 8))}, {"end_date", Ms(UtcMs(2026, 3, 3, 9))}});
  auto second = NewAppointment(
      {{"title", "Second"}, {"start_date", Ms(UtcMs(2026, 3, 3, 10))}, {"end_date", Ms(UtcMs(2026, 3, 3, 11))}});
  // The series id is known now, so no follow-up is needed: one set for the series, two for its
  // occurrences and two for the new appointments travel together. The titles checked below would
  // be swapped or missing if the answers were matched to the wrong items.
  EXPECT_EQ(Dispatch1(), 1u);
  EXPECT_EQ(ServerOf(series.get())->Field("location"), "Room 4");
  EXPECT_EQ(sc_.state().Occurrences(server->id).size(), 2u);
  ASSERT_TRUE(ServerOf(first.get()));
  EXPECT_EQ(ServerOf(first.get())->Field("title"), "First");
  ASSERT_TRUE(ServerOf(second.get()));
  EXPECT_EQ(ServerOf(second.get())->Field("title"), "Second");
  DispatchAll();
  // A modified occurrence deleted here takes its modification with it.
  DeleteOccurrence(series.get(), 3, 9);
  DispatchAll();
  // 9 March has moved from the modified occurrences to the deleted dates, which leaves only the
  // one of 18 March as an object.
  EXPECT_THAT(ServerOf(series.get())->delete_exceptions,
              ElementsAre(UtcMs(2026, 3, 9), UtcMs(2026, 3, 11), UtcMs(2026, 3, 16)));
  EXPECT_EQ(sc_.state().Occurrences(server->id).size(), 1u);
  EXPECT_THAT(Compare(), IsEmpty());

  // Into Deleted Items: the series and its occurrences are gone.
  MoveTo(series.get(), calendar_.get(), trash_.get());
  DispatchAll();
  EXPECT_FALSE(sc_.state().Object(server->id));
  EXPECT_TRUE(sc_.state().Occurrences(server->id).empty());
  EXPECT_THAT(Compare(), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());
}

// Every week day, as the mail client writes it (a daily pattern of the
// week-day form), with one modified and two deleted occurrences: the series
// goes as weekly on Monday to Friday with its deleted dates and no
// occurrence set; the follow-up names the new series first.
TEST_F(AppointmentSend, AnEveryWeekdaySeriesGoesAsWeeklyMondayToFriday) {
  auto series = NewWeeklySeries("Daily sync");
  {
    constexpr LONG kLidRecur = 0x8216;
    auto fresh = Fresh(series.get());
    MapiBuffer<SPropValue> raw;
    ASSERT_TRUE(get_named_prop_id(fresh.get(), PSETID_Appointment, kLidRecur, PT_BINARY, raw));
    // The bytes are copied into a vector, so the parsed pattern does not depend on the MAPI
    // buffer.
    auto pattern = TAppointmentRecurrencePattern::Parse({raw->Value.bin.lpb, raw->Value.bin.lpb + raw->Value.bin.cb});
    ASSERT_TRUE(pattern);
    pattern->RecurFrequency = 0x200A;  // daily
    // 0x3E is 62, the sum of the day bits for Monday (2) to Friday (32).
    pattern->PatternTypeSpecific[0] = 0x3E;  // Monday to Friday
    const std::vector<uint8_t> bytes = pattern->Serialize();
    PV v{};
    v.bin.cb = static_cast<ULONG>(bytes.size());
    // The property value only points into the vector, which must therefore live until the property
    // has been set. The cast is needed because the MAPI structure has no const pointer.
    v.bin.lpb = const_cast<BYTE*>(bytes.data());
    ASSERT_EQ(set_named_prop_id(fresh.get(), PSETID_Appointment, kLidRecur, PT_BINARY, v), S_OK);
    ASSERT_EQ(fresh->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    TLibOlAppointment check;
    check.Attach(fresh.get());
    // Makes sure the rewritten pattern is read as daily in its week-day form. Otherwise the test
    // could pass with the weekly series it started from.
    ASSERT_EQ(check.GetRecurrenceType(), "daily");
    ASSERT_TRUE(check.WeekdayOrNth());
  }
  ModifyOccurrence(series.get(), 3, 4, "Daily sync (late)", 11);
  // 5 and 6 March are a Thursday and a Friday, days that exist only in the rewritten pattern and
  // not in the original one of Mondays and Wednesdays.
  DeleteOccurrence(series.get(), 3, 5);
  DeleteOccurrence(series.get(), 3, 6);
  // Cleared so that the bodies collected below come from this one dispatch.
  sc_.server().ClearLog();
  EXPECT_EQ(Dispatch1(), 2u);
  std::vector<std::string> bodies;
  // Requests logged without a user are left out, so that exactly the series and its follow-up
  // remain.
  for (const auto& r : sc_.server().Requests())
    if (r.method == "PROPPATCH" && !r.user.empty()) bodies.push_back(r.body);
  ASSERT_EQ(bodies.size(), 2u);
  // One connected piece of text fixes the order of the elements as well as their values: the two
  // deleted dates, then 62 for the days, then the interval and the type.
  EXPECT_THAT(bodies[0], HasSubstr("<cv:deleteexceptions>" + Ms(UtcMs(2026, 3, 5)) + "," + Ms(UtcMs(2026, 3, 6)) +
                                   "</cv:deleteexceptions><cv:days>62</cv:days><cv:interval>1</cv:interval>"
                                   "<cv:recurrence_type>weekly</cv:recurrence_type>"));
  EXPECT_THAT(bodies[0], Not(HasSubstr("recurrence_date_position")));
  const std::string id = Named(series.get(), NamedProps::kObjectId);
  ASSERT_FALSE(id.empty());
  // An occurrence that is new to the server has no id of its own yet. It is sent with the series'
  // id both as object id and as series id.
  EXPECT_THAT(bodies[1], HasSubstr("<D:prop><cv:object_id>" + id + "</cv:object_id><cv:folder_id>" +
                                   std::to_string(kCalendar) + "</cv:folder_id><cv:recurrence_id>" + id +
                                   "</cv:recurrence_id><cv:title>Daily sync (late)</cv:title>"));
  auto server = ServerOf(series.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Field("recurrence_type"), "weekly");
  EXPECT_EQ(server->Field("days"), "62");
  EXPECT_EQ(sc_.state().Occurrences(server->id).size(), 1u);
  EXPECT_THAT(server->delete_exceptions, ElementsAre(UtcMs(2026, 3, 5), UtcMs(2026, 3, 6)));
  EXPECT_THAT(Alerts(), IsEmpty());
}

TEST_F(AppointmentSend, AFailedFollowUpGoesAgainWithTheSeriesAndRefusalsAreReported) {
  auto series = NewWeeklySeries("Review");
  ModifyOccurrence(series.get(), 3, 4, "Review (moved)", 14);
  // The series is created; the follow-up meets a server error.
  sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = 503, .method = "PROPPATCH",
                         .path = kCalendarPath, .times = 1, .after = 1});
  // The failed follow-up is part of the 2, since it was answered, if only with an error.
  EXPECT_EQ(Dispatch1(), 2u);
  auto server = ServerOf(series.get());
  ASSERT_TRUE(server);
  // The series exists with its id although its occurrence is missing, so the repeat must add the
  // occurrence without creating the series again.
  EXPECT_TRUE(sc_.state().Occurrences(server->id).empty());
  EXPECT_FALSE(MessageChangeQueue.Empty());  // the series waits
  sc_.Advance(2000);
  DispatchAll();
  ASSERT_EQ(sc_.state().Occurrences(server->id).size(), 1u);
  EXPECT_EQ(sc_.state().Occurrences(server->id)[0].Field("title"), "Review (moved)");
  EXPECT_TRUE(MessageChangeQueue.Empty());
  EXPECT_THAT(Compare(), IsEmpty());
  // The server error is told once.
  EXPECT_THAT(Alerts(), testing::ElementsAre(HasSubstr("failed on a request (HTTP 503).")));

  // A refused occurrence set is reported under the occurrence's title; the
  // series' own set went through.
  Change(series.get(), {{"note", "Agenda follows."}});
  const std::string id = std::to_string(server->id);
  // The scripted answer holds one response per set in the order sent: 200 for the series, 404 for
  // the occurrence. The second has no usable id (href 0), so the title in the alert has to come
  // from its position.
  sc_.server().Script(
      kCalendarPath,
      cvtest::HttpResponse::Xml(
          207, cvtest::Multistatus("<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:recurrence_id>" +
                                   id + "</cv:recurrence_id></D:prop><D:status>200</D:status></D:propstat></D:response>"
                                   "<D:response><D:href>0</D:href><D:propstat><D:prop/><D:status>404</D:status>"
                                   "<D:responsedescription>Series not found</D:responsedescription></D:propstat>"
                                   "</D:response>")));
  DispatchAll();
  const auto alerts = Alerts();
  // Alerts pile up over the test: the first is still the one about the 503, the second belongs to
  // the refused occurrence.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_THAT(alerts[1], HasSubstr("Failed to send appointment \"Review (moved)\". HTTP=\"404\",Series not found"));
}

TEST_F(AppointmentSend, AnAcceptedNewSeriesWithoutSeriesIdKeepsItsObjectIdAndGetsTheIdLater) {
  auto series = NewWeeklySeries("Planning");
  ModifyOccurrence(series.get(), 3, 4, "Planning (moved)", 14);
  // The first answer lacks only the series id. The object id is still there, so the item counts as
  // sent, but the occurrence has nothing to refer to yet.
  sc_.server().AddFault({.kind = cvtest::FaultKind::OmitElement, .method = "PROPPATCH", .path = kCalendarPath,
                         .times = 1, .element = "cv:recurrence_id"});
  DispatchAll();
  EXPECT_FALSE(Named(series.get(), NamedProps::kObjectId).empty());
  // Left empty rather than "0", which would mark the series as a single appointment.
  EXPECT_EQ(Named(series.get(), NamedProps::kRecId), "");
  EXPECT_TRUE(sc_.HasLine("[ipm.appointment] Response for 1: no recurrence_id; the series id is not stored."));
  // The next change brings the series id and, as a known series, the occurrence.
  Change(series.get(), {{"note", "Bring plans."}});
  DispatchAll();
  auto server = ServerOf(series.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(Named(series.get(), NamedProps::kRecId), std::to_string(server->id));
  DispatchAll();  // now with its occurrence
  Change(series.get(), {{"note", "Bring plans!"}});
  DispatchAll();
  EXPECT_EQ(sc_.state().Occurrences(server->id).size(), 1u);
  EXPECT_THAT(Compare(), IsEmpty());
  // A third object would mean that one of the repeated sends had added the series or its
  // occurrence a second time.
  EXPECT_EQ(sc_.state().Objects(kCalendar).size(), 2u);  // the series and its occurrence, once each
}

TEST_F(AppointmentSend, ParticipantsGoWithTheirAnswersGroupsAndResources) {
  TLibOlAppointment a(sc_.session());
  ComPtr<IMessage> message;
  ASSERT_EQ(a.CreateInFolder(calendar_.get(), message), S_OK);
  a.SetTitle("Kick-off");
  a.SetStartDate(Ms(UtcMs(2026, 3, 5, 9)));
  a.SetEndDate(Ms(UtcMs(2026, 3, 5, 10)));
  // The list is flat and read in pairs: a code letter joined to the name, then that participant's
  // answer. The guest has no directory entry and is given by mail address.
  a.SetParticipants({std::string(1, TLibOlAppointment::kCodeOrganizer) + "anna", "accept",
                     std::string(1, TLibOlAppointment::kCodeUser) + "ben", "accept",
                     std::string(1, TLibOlAppointment::kCodeUser) + "guest@partner.example", "decline",
                     std::string(1, TLibOlAppointment::kCodeGroupIn) + "staff", "none",
                     std::string(1, TLibOlAppointment::kCodeResourceIn) + "room-101", "none"});
  ASSERT_EQ(a.Save(), S_OK);
  DispatchAll();
  auto server = ServerOf(message.get());
  ASSERT_TRUE(server);
  std::vector<std::string> got;
  for (const auto& p : server->participants) got.push_back(p.tag + ":" + p.text + ":" + p.confirm);
  // Groups and resources have no answer of their own, so their "none" arrives as an empty confirm.
  // The order of the participants is not part of the check.
  EXPECT_THAT(got, testing::UnorderedElementsAre("user:anna:accept", "user:ben:accept",
                                                 "user:guest@partner.example:decline", "group:staff:",
                                                 "resource:room-101:"));
  EXPECT_THAT(Alerts(), IsEmpty());
}

TEST_F(AppointmentSend, AServerDeletionOfAnOccurrenceSurvivesALaterChangeOfTheSeries) {
  auto series = NewWeeklySeries("Sync");
  DispatchAll();
  auto server = ServerOf(series.get());
  ASSERT_TRUE(server);
  sc_.Advance(60'000);
  // Done on the server only. The local series learns of it through the fetch, which has to write
  // the date into its pattern.
  sc_.state().DeleteOccurrence(server->id, UtcMs(2026, 3, 23));
  Fetch();
  EXPECT_THAT(Compare(), IsEmpty());
  Change(series.get(), {{"title", "Sync (new)"}});
  DispatchAll();
  EXPECT_EQ(ServerOf(series.get())->Field("title"), "Sync (new)");
  // A series is sent with its list of deleted dates, so an occurrence that was deleted remotely
  // but not recorded locally would come back with this change of title.
  EXPECT_THAT(ServerOf(series.get())->delete_exceptions, ElementsAre(UtcMs(2026, 3, 23)));
  EXPECT_THAT(Compare(), IsEmpty());
}

TEST_F(AppointmentSend, ASeriesWhosePatternDoesNotParseStaysASeries) {
  auto series = NewWeeklySeries("Odd");
  DispatchAll();
  auto server = ServerOf(series.get());
  ASSERT_TRUE(server);
  // Establishes what the server holds before the damage, so that the same values at the end show
  // that nothing was overwritten.
  ASSERT_EQ(server->Field("recurrence_type"), "weekly");
  {
    // The pattern's kind is readable, its body is cut short.
    auto message = Fresh(series.get());
    const ULONG recur = cvtest::IdTag(message.get(), PSETID_Appointment, 0x8216, PT_BINARY);
    auto bytes = cvtest::ReadBinary(message.get(), recur);
    ASSERT_TRUE(bytes);
    // Thirty bytes keep the start of the pattern, enough to tell its kind, but not enough for a
    // full parse.
    bytes->resize(30);
    ASSERT_EQ(cvtest::PutBinary(message.get(), recur, *bytes), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  }
  Change(series.get(), {{"title", "Odd (renamed)"}});
  DispatchAll();
  server = ServerOf(series.get());
  EXPECT_EQ(server->Field("title"), "Odd (renamed)");
  EXPECT_EQ(server->Field("recurrence_type"), "weekly");
  // Days can only be right here if the unreadable pattern was left out of the request or kept as
  // it was; the series must not turn into a single appointment either, which the last check
  // covers.
  EXPECT_EQ(server->Field("days"), "10");
  EXPECT_EQ(server->recurrence_id, server->id);
}

// Round trips: a calendar fetched from the server goes back unchanged but
// for the user's change, and a second client fetching it afresh gets the
// same series, occurrences and exceptions.
class AppointmentRoundTrip : public AppointmentSend, public testing::WithParamInterface<const char*> {
 protected:
  // GetParam is static and filled before the fixture is created, so it can be used here although
  // the parameter base is constructed after AppointmentSend.
  AppointmentRoundTrip() : AppointmentSend(GetParam()) {}

  // Starts from the server object as it was, applies the expected changes and demands that the
  // rest is equal. Both objects must be copies taken at their own time.
  static void ExpectSameBut(const ServerObject& before, const ServerObject& after,
                            const std::map<std::string, std::string>& changed) {
    auto expected = before.fields;
    for (const auto& [name, value] : changed) expected[name] = value;
    // A field that is missing and one that is empty count as the same, so a send that adds an
    // empty element for an unset field is no difference. The map is taken by value, which leaves
    // the originals untouched.
    auto drop_empty = [](std::map<std::string, std::string> m) {
      std::erase_if(m, [](const auto& kv) { return kv.second.empty(); });
      return m;
    };
    EXPECT_EQ(drop_empty(after.fields), drop_empty(expected)) << "object " << before.id;
    EXPECT_EQ(after.recurrence_id, before.recurrence_id);
    EXPECT_EQ(after.delete_exceptions, before.delete_exceptions);
    EXPECT_TRUE(after.participants == before.participants) << "object " << before.id;
  }
};

TEST_P(AppointmentRoundTrip, OnlyTheTitleOfTheSeriesChanges) {
  auto& s = sc_.state();
  const std::string zone = GetParam();
  // 5 January 2026 is a Monday, matching days 2. The series runs to 30 March, past the change to
  // summer time in the European and the American zone, while Tokyo has none, so a fixed offset
  // would not keep 10:00 local.
  const int64_t weekly =
      s.AddObject({.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
                   .fields = {{"title", "Team"},
                              {"note", "Weekly round."},
                              {"location", "Room 1"},
                              {"start_date", Ms(LocalMs(zone, 2026, 1, 5, 10))},
                              {"end_date", Ms(LocalMs(zone, 2026, 1, 5, 11))},
                              {"full_time", "false"},
                              {"alarm", "15"},
                              {"shown_as", "1"},
                              {"categories", "Team,Weekly"},
                              {"recurrence_type", "weekly"},
                              {"days", "2"},
                              {"interval", "1"},
                              {"until", Ms(UtcMs(2026, 3, 30))}},
                   .has_participants = true,
                   .participants = {{"user", "anna", "accept"},
                                    {"user", "ben", "accept"},
                                    {"user", "carla", "decline"},
                                    {"group", "staff", ""},
                                    {"resource", "room-101", ""}}});
  // The id is known only once the object is added, so the reference of the series to itself is
  // entered afterwards.
  s.UpdateObject(weekly, [&](ServerObject& o) { o.recurrence_id = weekly; });
  // Months count from 0: month 1 with day 1 is 1 February, the day of the start. Interval 2 means
  // every second year.
  const int64_t yearly = s.AddObject({.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
                                      .fields = {{"title", "Anniversary"},
                                                 {"start_date", Ms(LocalMs(zone, 2026, 2, 1, 0))},
                                                 {"end_date", Ms(LocalMs(zone, 2026, 2, 2, 0))},
                                                 {"full_time", "true"},
                                                 {"alarm", "0"},
                                                 {"shown_as", "4"},
                                                 {"recurrence_type", "yearly"},
                                                 {"day_in_month", "1"},
                                                 {"month", "1"},
                                                 {"interval", "2"}}});
  s.UpdateObject(yearly, [&](ServerObject& o) { o.recurrence_id = yearly; });
  // The occurrence of Monday the 12th is moved to Tuesday the 13th. It stays identified by the
  // 12th, so the test would notice a key derived from the new start.
  s.ModifyOccurrence(weekly, UtcMs(2026, 1, 12), {{"title", "Team (moved)"},
                                                  {"start_date", Ms(LocalMs(zone, 2026, 1, 13, 14))},
                                                  {"end_date", Ms(LocalMs(zone, 2026, 1, 13, 15))},
                                                  {"shown_as", "2"},
                                                  {"alarm", "0"}});
  s.DeleteOccurrence(weekly, UtcMs(2026, 1, 19));
  Fetch();
  EXPECT_THAT(Compare(), IsEmpty());
  // Copies taken after the fetch and before the edits, as ExpectSameBut needs the state before the
  // change.
  const ServerObject weekly_before = *s.Object(weekly), yearly_before = *s.Object(yearly);
  const ServerObject occurrence_before = s.Occurrences(weekly).at(0);

  auto local = LocalOf(weekly);
  ASSERT_TRUE(local);
  Change(local.get(), {{"title", "Team meeting"}});
  auto anniversary = LocalOf(yearly);
  ASSERT_TRUE(anniversary);
  Change(anniversary.get(), {{"title", "Anniversary!"}});
  DispatchAll();
  ExpectSameBut(weekly_before, *s.Object(weekly), {{"title", "Team meeting"}});
  ExpectSameBut(yearly_before, *s.Object(yearly), {{"title", "Anniversary!"}});
  ASSERT_EQ(s.Occurrences(weekly).size(), 1u);
  const ServerObject occurrence_after = s.Occurrences(weekly).at(0);
  // The same id and original date mean that the occurrence was changed in place, not deleted and
  // added again, although the edit touched only the series.
  EXPECT_EQ(occurrence_after.id, occurrence_before.id);
  EXPECT_EQ(occurrence_after.recurrence_date_position, occurrence_before.recurrence_date_position);
  for (const char* field : {"title", "start_date", "end_date", "shown_as", "alarm", "location", "note"})
    EXPECT_EQ(occurrence_after.Field(field), occurrence_before.Field(field)) << field;
  EXPECT_THAT(Compare(), IsEmpty());
  EXPECT_THAT(Alerts(), IsEmpty());

  // A second client: the calendar fetched into an empty folder.
  {
    ComPtr<IMAPITable> contents;
    ASSERT_EQ(calendar_->GetContentsTable(0, contents.put()), S_OK);
    RowSetPtr rows = query_all_rows(contents.get(), {PR_ENTRYID});
    std::vector<SBinary> entries;
    // The entry ids only point into the row set, so the rows have to stay alive until
    // DeleteMessages has returned.
    for (size_t i = 0; i < rows.size(); ++i) entries.push_back(rows[i].lpProps[0].Value.bin);
    ENTRYLIST list{static_cast<ULONG>(entries.size()), entries.data()};
    ASSERT_EQ(calendar_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  }
  Settle();
  // Emptying the folder queued a deletion for each message. They are thrown away after settling,
  // because the dispatcher would otherwise delete the appointments on the server as well, and
  // Fetch insists on an empty queue.
  MessageChangeQueue.TakeAll();
  Fetch();
  EXPECT_THAT(Compare(), IsEmpty());
}

TEST_P(AppointmentRoundTrip, AnAllDayAppointmentMadeHereKeepsItsLocalDay) {
  auto holiday = NewAppointment({{"title", "Holiday"},
                                 {"start_date", Ms(Local(2026, 3, 6, 0))},
                                 {"end_date", Ms(Local(2026, 3, 7, 0))},
                                 {"full_time", "true"},
                                 {"alarm", "0"}});
  DispatchAll();
  auto server = ServerOf(holiday.get());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Field("full_time"), "true");
  // Midnight of 6 March in Tokyo is 15:00 UTC on the 5th, and in New York 05:00 UTC on the 6th.
  // Taking the UTC date for the day would therefore shift the appointment in the eastern zones.
  EXPECT_EQ(server->Field("start_date"), Ms(LocalMs(GetParam(), 2026, 3, 6)));
  EXPECT_EQ(server->Field("end_date"), Ms(LocalMs(GetParam(), 2026, 3, 7)));
  EXPECT_THAT(Compare(), IsEmpty());
  const ServerObject before = *server;
  Change(holiday.get(), {{"location", "Home"}});
  DispatchAll();
  ExpectSameBut(before, *ServerOf(holiday.get()), {{"location", "Home"}});
}

// A participant added on the server after the directory was loaded: kept by
// its address in the mail domain, and still there after a local edit.
TEST_F(AppointmentSend, AParticipantTheDirectoryDoesNotKnowIsKept) {
  auto& s = sc_.state();
  // "dora" is in neither Seed nor the cache filled from it, unlike the two other participants.
  const int64_t id = s.AddObject({.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
                                  .fields = {{"title", "Review"},
                                             {"start_date", Ms(UtcMs(2026, 3, 6, 9))},
                                             {"end_date", Ms(UtcMs(2026, 3, 6, 10))},
                                             {"full_time", "false"},
                                             {"alarm", "0"}},
                                  .has_participants = true,
                                  .participants = {{"user", "anna", "accept"},
                                                   {"user", "ben", "accept"},
                                                   {"user", "dora", "none"}}});
  Fetch();
  auto local = LocalOf(id);
  ASSERT_TRUE(local);
  {
    TLibOlAppointment a;
    a.Attach(local.get());
    // Locally each participant reads as code letter, address and answer, here with the mail domain
    // appended to the bare uid.
    EXPECT_THAT(a.GetParticipants(), testing::Contains(std::string(1, TLibOlAppointment::kCodeUser) +
                                                       "dora@example.org:none"));
  }
  const auto before = s.Object(id)->participants;
  Change(local.get(), {{"title", "Review 2"}});
  DispatchAll();
  EXPECT_EQ(s.Object(id)->Field("title"), "Review 2");
  EXPECT_TRUE(s.Object(id)->participants == before);
}

// All-day appointments that the server keeps at 00:00 UTC of their dates.
class UtcAllDay : public AppointmentRoundTrip {};

// The two-day appointment is stored at 00:00 UTC, must appear at local midnight, and must return
// at 00:00 UTC. In the eastern American zone, for instance, the start reads as 05:00 UTC on 6
// March locally while the server keeps 00:00.
TEST_P(UtcAllDay, LandOnTheirCalendarDaysAndGoBackInTheServersForm) {
  auto& s = sc_.state();
  const int64_t id = s.AddObject({.folder = kCalendar, .kind = ObjectKind::Appointment, .created_by = "anna",
                                  .fields = {{"title", "Holiday"},
                                             {"start_date", Ms(UtcMs(2026, 3, 6))},
                                             {"end_date", Ms(UtcMs(2026, 3, 8))},
                                             {"full_time", "true"},
                                             {"alarm", "0"}}});
  Fetch();
  auto local = LocalOf(id);
  ASSERT_TRUE(local);
  {
    TLibOlAppointment a;
    a.Attach(local.get());
    std::string start, end, all_day;
    a.GetStartDate(start);
    a.GetEndDate(end);
    a.GetFullTime(all_day);
    EXPECT_EQ(start, Ms(Local(2026, 3, 6, 0)));
    EXPECT_EQ(end, Ms(Local(2026, 3, 8, 0)));
    EXPECT_EQ(all_day, "true");
  }
  // Fetched again: nothing to write.
  sc_.TakeLines();
  // A second fetch meets an item it has already converted. The dates must not shift again, and the
  // checks inside Fetch confirm that nothing is sent back.
  Fetch();
  const ServerObject before = *s.Object(id);
  Change(local.get(), {{"title", "Long weekend"}});
  DispatchAll();
  // The start and end are among the compared fields, so sending local midnight instead of the
  // server's 00:00 UTC would fail here.
  ExpectSameBut(before, *s.Object(id), {{"title", "Long weekend"}});
  EXPECT_THAT(Alerts(), IsEmpty());
}

// UTC is the case in which local midnight and the server's form coincide. The tests of the parent
// class are not repeated here, since a TEST_P belongs only to the suite it names.
INSTANTIATE_TEST_SUITE_P(Zones, UtcAllDay,
                         testing::Values("W. Europe Standard Time", "Eastern Standard Time", "Tokyo Standard Time",
                                         "UTC"));

// One zone behind UTC and two ahead of it, so an error in the sign of the offset cannot cancel
// out.
INSTANTIATE_TEST_SUITE_P(Zones, AppointmentRoundTrip,
                         testing::Values("W. Europe Standard Time", "Eastern Standard Time", "Tokyo Standard Time"));

}  // namespace
