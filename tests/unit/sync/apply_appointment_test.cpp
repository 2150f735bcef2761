// Appointment objects of an item fetch applied to the store: fields and the
// busy status table, series patterns and their changes from the server,
// deleted and modified occurrences in several zones, participants, faulty
// objects. Each case applies an answer and reads the store back; applying
// the same answer again must report no change.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_groupuser.h"
#include "core/items/TAppointmentRecurrencePattern.h"
#include "core/items/TLibOlAppointment.h"
#include "core/mapi/Unit_Mapi.h"
#include "server/groupware_server.h"
#include "support/calendar_dates.h"
#include "support/item_props.h"
#include "support/store_fixture.h"
#include "sync/ApplyAppointmentXml.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

using cvtest::Minutes1601;
using cvtest::UtcMs;
using Pattern = TAppointmentRecurrencePattern;

// A Windows zone name, used by SetUp as the default for the tests. In 2026 Berlin is one hour
// ahead of UTC until 29 March, so 09:00 local in early March is 08:00 UTC.
const std::string kBerlin = "W. Europe Standard Time";
// Id of the named property, in the PSETID_Appointment set, that holds the serialized recurrence
// pattern as a binary value.
constexpr LONG kLidRecur = 0x8216;

// Neither name nor value is escaped, so callers may pass only text that is already valid XML
// content.
std::string E(const std::string& name, const std::string& value) {
  return "<cv:" + name + ">" + value + "</cv:" + name + ">";
}
std::string E(const std::string& name, int64_t value) { return E(name, std::to_string(value)); }

// Wraps the properties into an answer with exactly one response, which is why ApplyRaw addresses
// the object with index 1. The href stands for the object's id.
std::string Answer(const std::string& href, const std::string& props) {
  return cvtest::Multistatus("<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
                             "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>");
}

// An empty result means that the message has no binary pattern property. The tests use that as the
// sign of a single appointment.
std::optional<Pattern> PatternOf(IMessage* msg) {
  MapiBuffer<SPropValue> v;
  // MAPI can report a missing property as a value whose tag has type PT_ERROR, so the type is
  // checked before the bin member of the union is read.
  if (!get_named_prop_id(msg, PSETID_Appointment, kLidRecur, PT_BINARY, v) || PROP_TYPE(v->ulPropTag) != PT_BINARY)
    return std::nullopt;
  return Pattern::Parse(v->Value.bin.lpb, v->Value.bin.cb);
}

// UTC milliseconds of a local wall-clock time in the zone.
int64_t LocalMs(const std::string& zone, int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  // The wall-clock time is first encoded as if it were UTC, then moved by the zone's offset.
  // 2026-03-03 09:00 in Berlin enters as 09:00 and leaves as 08:00 UTC. Both conversions work in
  // seconds, hence the division and the later multiplication by 1000.
  const TDateTime local = UnixSecondsToDateTime(UtcMs(y, m, d, h, min) / 1000);
  return DateTimeToUnixSeconds(local_to_utc_in_zone(zone, local)) * 1000;
}

// Fixture whose helpers turn property text into an answer, apply it to a message and read the
// result back. It changes process-wide settings (zone name, Outlook version), so they are saved in
// SetUp and put back in TearDown.
class ApplyAppointment : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Both globals must be read before UseZone and Set overwrite them, otherwise TearDown would
    // restore the test values.
    saved_zone_ = TimeZoneName.Get();
    saved_version_ = OutlookMajorVersion.Get();
    UseZone(kBerlin);
    OutlookMajorVersion.Set("11");
    TGroupUser cache;
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u1", "Ann Lee"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersMail, "u1", "ann@example.org"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u2", "Bo Berg"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersMail, "u2", "bo@example.org"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, "example.org"));
  }
  void TearDown() override {
    TimeZoneName.Set(saved_zone_);
    OutlookMajorVersion.Set(saved_version_);
    StoreFixture::TearDown();
  }
  // Keeps zone_ and the global in step. The tests compute their times with zone_ while the applied
  // code reads the global, so setting just one of them would shift every expected time.
  void UseZone(const std::string& zone) {
    zone_ = zone;
    TimeZoneName.Set(zone);
  }

  // Applies an answer of one object with these properties (the object's
  // creator u1 added) to msg, or to a new appointment when msg is null (then
  // msg becomes it). Exception mode when recurrence_id is not "0".
  bool Apply(ComPtr<IMessage>& msg, const std::string& props, const std::string& recurrence_id = "0",
             int64_t occurrence_ms = 0) {
    // An object without created_by counts as faulty and is not applied, so the creator is added
    // here. Tests of faulty objects call ApplyRaw to avoid that.
    return ApplyRaw(msg, E("created_by", "u1") + props, recurrence_id, occurrence_ms);
  }
  bool ApplyRaw(ComPtr<IMessage>& msg, const std::string& props, const std::string& recurrence_id = "0",
                int64_t occurrence_ms = 0) {
    // A new wrapper for each call means that nothing is carried over in it from one answer to the
    // next. "No change" on a second apply therefore has to come from comparing with the message
    // itself.
    TLibOlAppointment a(session());
    // Both values are set before Attach, because in exception mode the occurrence is already
    // loaded once Attach returns; the zone test reads occ.Exception directly after it.
    a.RecurrenceId = recurrence_id;
    a.OccurrenceDateMs = occurrence_ms;
    if (msg) {
      a.Attach(msg.get());
    } else {
      EXPECT_EQ(a.CreateInFolder(env().Special(PR_IPM_APPOINTMENT_ENTRYID).get(), msg), S_OK);
    }
    TxmlParserMS parser;
    const auto root = parser.Parse(Answer("500", props));
    EXPECT_TRUE(root);
    // EXPECT_TRUE lets the function run on, and the fatal ASSERT macros need a function returning
    // void, so a failed parse has to leave here before root is dereferenced.
    if (!root) return false;
    // The download of the test: an element that lists attachments counts as
    // one missing; an answer without the element holds nothing to remove.
    return ApplyAppointmentXml(a, *root, 1,
                               [this](IMessage*, const TxmlNode& element, const std::string& href, bool) {
                                 if (element.ChildCount() == 0) return false;
                                 // Records the object's href and its number of attachments, so
                                 // that a test can check which object a download was asked for.
                                 downloads_.emplace_back(href, element.ChildCount());
                                 return true;
                               });
  }
  // Opens the message again by its entry id, so a test reads what was saved and not just what is
  // pending on the object it already holds.
  ComPtr<IMessage> Reopen(IMessage* msg) { return env().OpenMessage(cvtest::EntryIdOf(msg)); }

  // The text starts empty, so a field without a value reads as "". The tests compare with that to
  // show that a field was cleared.
  std::string Field(IMessage* msg, TAppointmentFieldId id) {
    TLibOlAppointment a(session());
    a.Attach(msg);
    std::string text;
    a.GetField(id, text);
    return text;
  }

  // A weekly series on Tuesdays, 09:00 to 09:30 local from 2026-03-03, until
  // 2026-03-31, reminder 15 minutes.
  std::string WeeklySeries(const std::string& extra = "") {
    // The days value is a bit mask starting with Sunday as 1, so 4 is Tuesday. Start and end
    // follow the fixture's zone, while cv:until is 00:00 UTC of the last day. Position 0 marks the
    // series itself. cv:until must stay the last element before extra, since one test cuts the
    // text from there to its end.
    return E("title", "Jour fixe") + E("recurrence_id", "500") + E("recurrence_position", "0") +
           E("start_date", LocalMs(zone_, 2026, 3, 3, 9)) + E("end_date", LocalMs(zone_, 2026, 3, 3, 9, 30)) +
           E("alarm", "15") + E("shown_as", "1") + E("full_time", "false") + E("days", "4") + E("interval", "1") +
           E("recurrence_type", "weekly") + E("until", UtcMs(2026, 3, 31)) + extra;
  }

  std::string zone_;
  std::string saved_zone_, saved_version_;
  std::vector<std::pair<std::string, int>> downloads_;
};

TEST_F(ApplyAppointment, FieldsOfASingleAppointmentAndTheBusyStatusTable) {
  ComPtr<IMessage> msg;
  const std::string start = std::to_string(UtcMs(2026, 4, 1, 12));
  const std::string end = std::to_string(UtcMs(2026, 4, 1, 13));
  const std::string fields = E("title", "Lunch") + E("recurrence_id", "0") + E("recurrence_position", "0") +
                             E("start_date", start) + E("end_date", end) + E("location", "Canteen") +
                             E("note", "Bring cards") + E("categories", "a,b") + E("alarm", "10") +
                             E("full_time", "false");
  // The server's 2 is stored as 1 here; the table further down covers the other values.
  EXPECT_TRUE(Apply(msg, fields + E("shown_as", "2")));
  msg = Reopen(msg.get());
  using F = TAppointmentFieldId;
  EXPECT_EQ(Field(msg.get(), F::Title), "Lunch");
  EXPECT_EQ(Field(msg.get(), F::StartDate), start);
  EXPECT_EQ(Field(msg.get(), F::EndDate), end);
  EXPECT_EQ(Field(msg.get(), F::Location), "Canteen");
  EXPECT_EQ(Field(msg.get(), F::Note), "Bring cards");
  // The server separates categories with commas, the store field with semicolons.
  EXPECT_EQ(Field(msg.get(), F::Categories), "a;b");
  EXPECT_EQ(Field(msg.get(), F::Alarm), "10");
  EXPECT_EQ(Field(msg.get(), F::ShownAs), "1");
  std::string recid;
  EXPECT_FALSE(get_named_string(msg.get(), "recid", recid));  // "0" never touches it
  EXPECT_TRUE(PatternOf(msg.get()) == std::nullopt);
  // The same answer again changes nothing.
  EXPECT_FALSE(Apply(msg, fields + E("shown_as", "2")));

  // Each row must store a value other than the one before it, or Apply would rightly report no
  // change. From the 1 stored above the field goes to 2, 1, 3, 0 and 7, so putting the row for "2"
  // first would fail. The last row shows a value outside the table passing through as it is.
  for (auto [server, local] : std::vector<std::pair<std::string, std::string>>{
           {"1", "2"}, {"2", "1"}, {"3", "3"}, {"4", "0"}, {"7", "7"}}) {
    SCOPED_TRACE(server);
    EXPECT_TRUE(Apply(msg, fields + E("shown_as", server)));
    EXPECT_EQ(Field(msg.get(), F::ShownAs), local);
  }

  // Empty categories remove them; a missing title is cleared.
  EXPECT_TRUE(Apply(msg, E("categories", "") + E("alarm", "10") + E("start_date", start) + E("end_date", end)));
  msg = Reopen(msg.get());
  EXPECT_EQ(Field(msg.get(), F::Categories), "");
  EXPECT_EQ(Field(msg.get(), F::Title), "");
  // The location was missing from the answer just like the title: an absent text element clears
  // the field instead of leaving the old value.
  EXPECT_EQ(Field(msg.get(), F::Location), "");

  // Without a reminder on the server it is switched off, once.
  const std::string no_alarm = E("start_date", start) + E("end_date", end);
  // Compared with the answer before, only the alarm and the already empty categories are gone, so
  // the reported change can come from nothing but the reminder.
  EXPECT_TRUE(Apply(msg, no_alarm));
  EXPECT_EQ(Field(msg.get(), F::Alarm), "0");
  EXPECT_FALSE(Apply(msg, no_alarm));
}

TEST_F(ApplyAppointment, FaultyObjectsAreLeftAlone) {
  ComPtr<IMessage> msg;
  ASSERT_TRUE(Apply(msg, E("title", "Kept") + E("recurrence_position", "0")));
  // The first object has no created_by, the second a recurrence_position that is not a number.
  // Either one must make the whole object be refused, so the title stays "Kept".
  for (const std::string& props : {E("title", "Other") + E("recurrence_position", "0"),
                                   E("created_by", "u1") + E("title", "Other") + E("recurrence_position", "x")}) {
    TxmlParserMS parser;
    const auto root = parser.Parse(Answer("500", props));
    ASSERT_TRUE(root);
    // The fault text is checked as well as the refusal, so that an object which merely brought no
    // change could not pass for a faulty one.
    EXPECT_NE(AppointmentObjectFault(*root, 1), "");
    EXPECT_FALSE(ApplyRaw(msg, props));
    EXPECT_EQ(Field(msg.get(), TAppointmentFieldId::Title), "Kept");
  }
  // Bad numbers are left out, the rest applies.
  EXPECT_TRUE(Apply(msg, E("title", "New") + E("shown_as", "busy") + E("start_date", "soon")));
  // Unlike a bad recurrence_position, an unreadable shown_as or start_date does not stop the
  // object: the title next to them is still written.
  EXPECT_EQ(Field(msg.get(), TAppointmentFieldId::Title), "New");
}

TEST_F(ApplyAppointment, SeriesPatternFromTheServerAndNoEndMeansNever) {
  ComPtr<IMessage> msg;
  ASSERT_TRUE(Apply(msg, WeeklySeries()));
  msg = Reopen(msg.get());
  auto p = PatternOf(msg.get());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Kind(), TRecurrenceKind::Weekly);
  // The Tuesday bit of the day mask, taken over unchanged from cv:days.
  EXPECT_EQ(p->PatternTypeSpecific[0], 4u);
  EXPECT_EQ(p->Period, 1u);
  // Pattern dates are whole days counted in minutes since 1601, and the time of day is kept apart
  // from them.
  EXPECT_EQ(p->StartDate, Minutes1601(2026, 3, 3));
  // Minutes after local midnight: 9 * 60 = 540 for the start and 9 * 60 + 30 = 570 for the end.
  // Taken from the UTC time, the start would be 480.
  EXPECT_EQ(p->StartTimeOffset, 540u);
  EXPECT_EQ(p->EndTimeOffset, 570u);
  EXPECT_EQ(p->EndDate, Minutes1601(2026, 3, 31));
  EXPECT_FALSE(p->HasNoEnd());
  std::string recid;
  // The server's id of the series is kept in the named property recid, which a single appointment
  // with recurrence_id "0" does not get.
  ASSERT_TRUE(get_named_string(msg.get(), "recid", recid));
  EXPECT_EQ(recid, "500");
  EXPECT_FALSE(Apply(msg, WeeklySeries()));
  // The same last day given as a later time of that day is no change.
  std::string later = WeeklySeries();
  // The digits of the last day occur once in the text, so only cv:until changes, from 00:00 to
  // 17:30 UTC. The pattern stores just the day, and the comparison must therefore ignore the time.
  later.replace(later.find(std::to_string(UtcMs(2026, 3, 31))), std::to_string(UtcMs(2026, 3, 31)).size(),
                std::to_string(UtcMs(2026, 3, 31, 17, 30)));
  EXPECT_FALSE(Apply(msg, later));

  // Without cv:until the series never ends; again that is no change.
  std::string never = WeeklySeries();
  // Erases from cv:until to the end of the text, which works because WeeklySeries puts nothing
  // after it when extra is empty.
  never.erase(never.find("<cv:until>"));
  EXPECT_TRUE(Apply(msg, never));
  p = PatternOf(Reopen(msg.get()).get());
  EXPECT_TRUE(p->HasNoEnd());
  // A series without an end still has an EndDate, and it must be this fixed marker.
  EXPECT_EQ(p->EndDate, kNoEndDate);
  EXPECT_FALSE(Apply(msg, never));
  // A new series without an end is not one that ended in 1601.
  ComPtr<IMessage> fresh;
  // The same answer on a new message, where no earlier end date exists that could hide a wrong
  // default.
  ASSERT_TRUE(Apply(fresh, never));
  EXPECT_TRUE(PatternOf(fresh.get())->HasNoEnd());

  // The series without its recurrence is a single appointment again.
  const std::string single = E("title", "Jour fixe") + E("recurrence_id", "500") + E("recurrence_position", "0") +
                             E("start_date", LocalMs(zone_, 2026, 3, 3, 9)) +
                             E("end_date", LocalMs(zone_, 2026, 3, 3, 9, 30)) + E("alarm", "15") +
                             E("shown_as", "1") + E("full_time", "false");
  // This answer still has recurrence_id 500 and position 0. What ends the series is that
  // recurrence_type and its companions are missing, not the id.
  EXPECT_TRUE(Apply(msg, single));
  msg = Reopen(msg.get());
  // The pattern property itself must be gone, and the recurrence kind read from the message must
  // be empty too; one without the other would leave the item half a series.
  EXPECT_FALSE(PatternOf(msg.get()));
  EXPECT_EQ(TLibOlAppointment::ReadRecurrenceKind(msg.get()), "");
  EXPECT_FALSE(Apply(msg, single));
}

TEST_F(ApplyAppointment, PatternChangesAreAppliedWhole) {
  ComPtr<IMessage> msg;
  // 10 March 2026 is itself the second Tuesday of its month, so both monthly forms below start on
  // the same date and differ in the pattern alone.
  const std::string head = E("title", "Review") + E("recurrence_id", "500") + E("recurrence_position", "0") +
                           E("start_date", UtcMs(2026, 3, 10, 8)) + E("end_date", UtcMs(2026, 3, 10, 9)) +
                           E("alarm", "0");
  // Monthly on day 10, then on the 2nd Tuesday, then on day 10 again.
  const std::string day_n = head + E("day_in_month", "10") + E("interval", "1") + E("recurrence_type", "monthly");
  const std::string nth =
      head + E("days", "4") + E("day_in_month", "2") + E("interval", "1") + E("recurrence_type", "monthly");
  // With day_in_month but no days, the number is a day of the month. As soon as days is present as
  // well, the same element counts the week, which gives Monthly2.
  ASSERT_TRUE(Apply(msg, day_n));
  EXPECT_EQ(PatternOf(msg.get())->Kind(), TRecurrenceKind::Monthly);
  EXPECT_TRUE(Apply(msg, nth));
  auto p = PatternOf(Reopen(msg.get()).get());
  EXPECT_EQ(p->Kind(), TRecurrenceKind::Monthly2);
  // For Monthly2 the first slot holds the day mask (4, Tuesday) and the second the week of the
  // month (2).
  EXPECT_EQ(p->PatternTypeSpecific[0], 4u);
  EXPECT_EQ(p->PatternTypeSpecific[1], 2u);
  EXPECT_FALSE(Apply(msg, nth));
  EXPECT_TRUE(Apply(msg, day_n));
  p = PatternOf(Reopen(msg.get()).get());
  EXPECT_EQ(p->Kind(), TRecurrenceKind::Monthly);
  // The first slot changes its meaning with the kind: it held the mask 4 a moment ago and must now
  // be day 10. A pattern updated only in part would fail here.
  EXPECT_EQ(p->PatternTypeSpecific[0], 10u);

  // Yearly every 2 years keeps its interval.
  const std::string yearly = head + E("day_in_month", "10") + E("month", "2") + E("interval", "2") +
                             E("recurrence_type", "yearly");
  EXPECT_TRUE(Apply(msg, yearly));
  p = PatternOf(msg.get());
  EXPECT_EQ(p->Kind(), TRecurrenceKind::Yearly);
  // The period of a yearly pattern is counted in months, so an interval of 2 years is stored as
  // 24.
  EXPECT_EQ(p->Period, 24u);
  EXPECT_FALSE(Apply(msg, yearly));

  // An unknown kind leaves the pattern as it is.
  std::string unknown = yearly;
  // The angle brackets tie the match to the element's content, and both texts are 8 characters
  // long.
  unknown.replace(unknown.find(">yearly<"), 8, ">hourly<");
  Apply(msg, unknown);
  EXPECT_EQ(PatternOf(msg.get())->Kind(), TRecurrenceKind::Yearly);

  // Every week day stays while the server sends Monday to Friday every week,
  // and becomes weekly when it sends other days.
  TLibOlAppointment w(session());
  w.Attach(msg.get());
  // Builds a state that no answer in this test produces: a plain daily pattern is created first
  // and then changed by hand into the every-week-day form.
  w.CreateRecurrence("daily");
  auto weekdays = *PatternOf(msg.get());
  weekdays.PatternType = 1;
  // 62 is 2 + 4 + 8 + 16 + 32, the bits of Monday to Friday.
  weekdays.PatternTypeSpecific[0] = 62;
  const auto bytes = weekdays.Serialize();
  PV pv{};
  // SBinary takes a non-const pointer, hence the cast. It points into bytes, which therefore has
  // to live until the property is set.
  pv.bin = SBinary{static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
  set_named_prop_id(msg.get(), PSETID_Appointment, kLidRecur, PT_BINARY, pv);
  w.Save();
  // Guards the setup: if the stored pattern were not Daily2 here, the check after the next answer
  // would prove nothing.
  ASSERT_EQ(PatternOf(msg.get())->Kind(), TRecurrenceKind::Daily2);
  const std::string weekly = head + E("days", "62") + E("interval", "1") + E("recurrence_type", "weekly");
  Apply(msg, weekly);
  EXPECT_EQ(PatternOf(msg.get())->Kind(), TRecurrenceKind::Daily2);
  // The mask 6 is Monday (2) plus Tuesday (4). It no longer matches every week day, so the local
  // form must give way.
  Apply(msg, head + E("days", "6") + E("interval", "1") + E("recurrence_type", "weekly"));
  EXPECT_EQ(PatternOf(msg.get())->Kind(), TRecurrenceKind::Weekly);
  EXPECT_EQ(PatternOf(msg.get())->PatternTypeSpecific[0], 6u);
}

TEST_F(ApplyAppointment, ADailySeriesMovedToAnotherTimeKeepsItsOffsetsInStep) {
  ComPtr<IMessage> msg;
  // The hour is in UTC. On 2 March Berlin is one hour ahead, so 8 gives 09:00 local (540 minutes)
  // to 09:15 (555), and 14 gives 15:00 (900) to 15:15 (915).
  const auto daily = [](int hour) {
    return E("title", "Standup") + E("recurrence_id", "500") + E("recurrence_position", "0") +
           E("start_date", UtcMs(2026, 3, 2, hour)) + E("end_date", UtcMs(2026, 3, 2, hour, 15)) +
           E("interval", "1") + E("recurrence_type", "daily");
  };
  ASSERT_TRUE(Apply(msg, daily(8)));
  EXPECT_EQ(PatternOf(msg.get())->StartTimeOffset, 540u);
  EXPECT_EQ(PatternOf(msg.get())->EndTimeOffset, 555u);
  // Only start and end differ from the first answer; the recurrence elements are identical. The
  // pattern must follow all the same, since its offsets repeat the time of day.
  EXPECT_TRUE(Apply(msg, daily(14)));
  const auto p = PatternOf(Reopen(msg.get()).get());
  EXPECT_EQ(p->StartTimeOffset, 900u);
  EXPECT_EQ(p->EndTimeOffset, 915u);
}

TEST_F(ApplyAppointment, DeletedOccurrencesAreWrittenIntoThePattern) {
  ComPtr<IMessage> msg;
  ASSERT_TRUE(Apply(msg, WeeklySeries()));
  // A modified occurrence on the 17th, then the server deletes the 10th and
  // the 17th.
  ASSERT_TRUE(Apply(msg,
                    E("title", "Moved") + E("recurrence_id", "500") + E("recurrence_position", "3") +
                        E("recurrence_date_position", UtcMs(2026, 3, 17)) +
                        E("start_date", LocalMs(zone_, 2026, 3, 18, 9)) + E("end_date", LocalMs(zone_, 2026, 3, 18, 10)),
                    "500", UtcMs(2026, 3, 17)));
  TLibOlAppointment check(session());
  check.Attach(msg.get());
  // The occurrence now starts on the 18th but belongs to the 17th. The deletion below names the
  // 17th, so it finds this exception only by its original date.
  ASSERT_EQ(check.GetExceptionCount(), 1);

  // The server lists deleted dates in one element, as comma-separated milliseconds of 00:00 UTC.
  const std::string deleted =
      WeeklySeries(E("deleteexceptions", std::to_string(UtcMs(2026, 3, 10)) + "," + std::to_string(UtcMs(2026, 3, 17))));
  EXPECT_TRUE(Apply(msg, deleted));
  msg = Reopen(msg.get());
  const auto p = PatternOf(msg.get());
  EXPECT_EQ(p->DeletedInstanceDates, (std::vector<uint32_t>{Minutes1601(2026, 3, 10), Minutes1601(2026, 3, 17)}));
  // Deleting a modified occurrence has to clear three places together: the list of modified dates,
  // the exception details in the pattern and the exception stored with the message, counted below.
  EXPECT_TRUE(p->ModifiedInstanceDates.empty());
  EXPECT_TRUE(p->ExceptionInfo.empty());
  TLibOlAppointment after(session());
  after.Attach(msg.get());
  EXPECT_EQ(after.GetExceptionCount(), 0);
  // What a later change of the series sends back: the same dates.
  std::vector<std::string> listed;
  // The dates come back as text in minutes since 1601 and are converted before they are compared
  // with the server's milliseconds.
  after.GetDeletedExceptions(listed);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(count1601_to_unix_ms(std::stoll(listed[0])), UtcMs(2026, 3, 10));
  EXPECT_EQ(count1601_to_unix_ms(std::stoll(listed[1])), UtcMs(2026, 3, 17));
  // A series edited on the server afterwards: they stay deleted.
  EXPECT_FALSE(Apply(msg, deleted));
  std::string edited = deleted;
  // Only the title changes, so the true result belongs to it, and the deleted dates must survive
  // an edit that does not concern them.
  edited.replace(edited.find("Jour fixe"), 9, "Jour fixe!");
  EXPECT_TRUE(Apply(msg, edited));
  EXPECT_EQ(PatternOf(msg.get())->DeletedInstanceDates.size(), 2u);

  // The server restores the 10th; then the 17th too (the element goes).
  std::string restored =
      WeeklySeries(E("deleteexceptions", std::to_string(UtcMs(2026, 3, 17))));
  // Keeps the edited title, so that the shorter list of deleted dates is the only difference from
  // the stored series.
  restored.replace(restored.find("Jour fixe"), 9, "Jour fixe!");
  EXPECT_TRUE(Apply(msg, restored));
  EXPECT_EQ(PatternOf(msg.get())->DeletedInstanceDates, (std::vector<uint32_t>{Minutes1601(2026, 3, 17)}));
  EXPECT_FALSE(Apply(msg, restored));
  std::string none = WeeklySeries();
  none.replace(none.find("Jour fixe"), 9, "Jour fixe!");
  // Without the element no occurrence counts as deleted, so the remaining date has to be removed
  // as well.
  EXPECT_TRUE(Apply(msg, none));
  EXPECT_TRUE(PatternOf(msg.get())->DeletedInstanceDates.empty());
}

// Works on the parsed answer alone and needs no store.
TEST(AppointmentApplyOrder, OccurrencesAreTheUndeletedObjectsOfASeriesBeyondItsMaster) {
  const auto response = [](const std::string& props) {
    return "<D:response><D:href>1</D:href><D:propstat><D:prop>" + props + "</D:prop></D:propstat></D:response>";
  };
  const std::string occurrence = E("recurrence_id", "7") + E("recurrence_position", "2");
  TxmlParserMS parser;
  const auto root = parser.Parse(cvtest::Multistatus(
      response(occurrence) + response(E("recurrence_id", "0") + E("recurrence_position", "0")) +
      response(occurrence + E("object_status", "DELETE")) + response(occurrence) +
      response(E("recurrence_id", "7") + E("recurrence_position", "0"))));
  ASSERT_TRUE(root);
  std::vector<bool> occurrences;
  // Responses are counted from 1. Of the five, the first and fourth are occurrences; the second
  // belongs to no series, the third is deleted, and the fifth has position 0 and is thus the
  // series itself.
  for (int i = 1; i <= root->ChildCount(); ++i) occurrences.push_back(AppointmentIsOccurrence(*root, i));
  EXPECT_EQ(occurrences, (std::vector<bool>{true, false, false, true, false}));
}

TEST_F(ApplyAppointment, AttachmentsGoToTheDownloadWithTheObjectsId) {
  ComPtr<IMessage> msg;
  ASSERT_TRUE(Apply(msg, E("title", "With file") +
                             "<cv:attachments><cv:attachment cv:id=\"9\">a.txt</cv:attachment></cv:attachments>"));
  ASSERT_EQ(downloads_.size(), 1u);
  // The id is the href of the response, not the cv:id of the attachment, and 1 is the number of
  // attachments listed.
  EXPECT_EQ(downloads_[0], std::make_pair(std::string("500"), 1));
}

TEST_F(ApplyAppointment, ParticipantsUsersResourcesGroupsAndConfirmations) {
  ComPtr<IMessage> msg;
  const std::string all = E("title", "Meeting") + E("alarm", "0") +
                          "<cv:participants><cv:user cv:confirm=\"none\">u1</cv:user>"
                          "<cv:user cv:confirm=\"accept\">u2</cv:user>"
                          "<cv:user cv:confirm=\"decline\">carl@ext.example</cv:user>"
                          "<cv:user>ghost</cv:user>"
                          "<cv:resource>room1</cv:resource><cv:group>Team</cv:group></cv:participants>";
  ASSERT_TRUE(Apply(msg, all));
  TLibOlAppointment a(session());
  a.Attach(msg.get());
  // The first byte gives the role: 4 for the creator, 1 for a user, 2 for a group, 3 for a
  // resource. The creator counts as accepted although the server says "none", and a missing
  // confirm reads as "none". Groups come before resources, whatever their order in the answer. The
  // literals are split because a hex escape would otherwise swallow a following a or b as a digit.
  EXPECT_EQ(a.GetParticipants(), (std::vector<std::string>{"\x04"
                                                           "ann@example.org:accept",
                                                           "\x01"
                                                           "bo@example.org:accept",
                                                           "\x01"
                                                           "carl@ext.example:decline",
                                                           "\x01"
                                                           "ghost@example.org:none",
                                                           "\x02"
                                                           "Team",
                                                           "\x03"
                                                           "room1@example.org"}));
  EXPECT_FALSE(Apply(msg, all));

  // One participant alone stays a participant.
  const std::string lone = E("title", "Meeting") + E("alarm", "0") + "<cv:participants><cv:user cv:confirm=\"accept\">u2</cv:user>"
                                                   "</cv:participants>";
  EXPECT_TRUE(Apply(msg, lone));
  // The creator u1 is not on this list, so no entry with role 4 may be added for him.
  EXPECT_EQ(a.GetParticipants(), std::vector<std::string>{"\x01"
                                                          "bo@example.org:accept"});
  EXPECT_FALSE(Apply(msg, lone));

  // No participants on the server: none left here.
  const std::string none = E("title", "Meeting") + E("alarm", "0") + "<cv:participants/>";
  EXPECT_TRUE(Apply(msg, none));
  EXPECT_TRUE(cvtest::Recipients(msg.get()).empty());
  EXPECT_FALSE(Apply(msg, none));
}

// The occurrence the server means, in every zone: the server's date position
// is 00:00 UTC of the occurrence's local date.
class ApplyOccurrenceInZone : public ApplyAppointment, public ::testing::WithParamInterface<const char*> {};

TEST_P(ApplyOccurrenceInZone, ModifiedAndDeletedOccurrencesLandOnTheirDate) {
  // Must come before WeeklySeries and the occurrence are built, because both take their local
  // times from zone_, which SetUp has set to Berlin.
  UseZone(GetParam());
  ComPtr<IMessage> msg;
  ASSERT_TRUE(Apply(msg, WeeklySeries(E("deleteexceptions", UtcMs(2026, 3, 24)))));
  const auto occurrence = [&](const std::string& title) {
    // The date position is not a moment to convert. Read as a time in the Eastern zone, 00:00 UTC
    // on 10 March would be 20:00 on the 9th and hit the wrong day.
    return E("title", title) + E("recurrence_id", "500") + E("recurrence_position", "2") +
           E("recurrence_date_position", UtcMs(2026, 3, 10)) + E("start_date", LocalMs(zone_, 2026, 3, 10, 11)) +
           E("end_date", LocalMs(zone_, 2026, 3, 10, 11, 30)) + E("alarm", "15");
  };
  ASSERT_TRUE(Apply(msg, occurrence("Moved"), "500", UtcMs(2026, 3, 10)));
  // A second fetch with another edit finds the occurrence where it was written.
  ASSERT_TRUE(Apply(msg, occurrence("Moved again"), "500", UtcMs(2026, 3, 10)));

  msg = Reopen(msg.get());
  const auto p = PatternOf(msg.get());
  ASSERT_TRUE(p);
  // The pattern lists a modified date among the deleted ones too: the 10th is there because its
  // original instance was replaced, the 24th because it is really gone.
  EXPECT_EQ(p->DeletedInstanceDates, (std::vector<uint32_t>{Minutes1601(2026, 3, 10), Minutes1601(2026, 3, 24)}));
  EXPECT_EQ(p->ModifiedInstanceDates, std::vector<uint32_t>{Minutes1601(2026, 3, 10)});
  ASSERT_EQ(p->ExceptionInfo.size(), 1u);
  // Times inside the pattern are local: the original start is the 09:00 of the series, the new one
  // 11:00. The same numbers are therefore expected in every zone.
  EXPECT_EQ(p->ExceptionInfo[0].OriginalStartDate, Minutes1601(2026, 3, 10, 9));
  EXPECT_EQ(p->ExceptionInfo[0].StartDateTime, Minutes1601(2026, 3, 10, 11));
  EXPECT_EQ(p->ExceptionInfo[0].Subject, "Moved again");

  TLibOlAppointment series(session());
  series.Attach(msg.get());
  ASSERT_EQ(series.GetExceptionCount(), 1);
  RAttachment r;
  ASSERT_EQ(series.ReadException(0, r), 0);
  // The occurrence date is the plain calendar date without an offset, while StartTime further down
  // is a UTC time and is compared with the converted local time.
  EXPECT_DOUBLE_EQ(r.OccurrenceDate, UnixSecondsToDateTime(UtcMs(2026, 3, 10) / 1000));
  EXPECT_EQ(r.Subject, "Moved again");
  EXPECT_EQ(DateTimeToUnixSeconds(r.StartTime) * 1000, LocalMs(zone_, 2026, 3, 10, 11));

  TLibOlAppointment occ(session());
  occ.RecurrenceId = "500";
  occ.OccurrenceDateMs = UtcMs(2026, 3, 10);
  occ.Attach(msg.get());
  // Attach alone has to find the exception by its date, with no answer applied.
  EXPECT_EQ(occ.Exception.Subject, "Moved again");
  std::vector<std::string> deleted;
  series.GetDeletedExceptions(deleted);
  // The 10th is left out, since it was modified and not deleted. Reporting it would amount to
  // calling the moved occurrence deleted.
  EXPECT_EQ(deleted, std::vector<std::string>{std::to_string(Minutes1601(2026, 3, 24))});
}

// The zones lie on both sides of UTC and on it, so an offset applied in either direction by
// mistake moves a date in at least one of them.
INSTANTIATE_TEST_SUITE_P(Zones, ApplyOccurrenceInZone,
                         ::testing::Values("W. Europe Standard Time", "Eastern Standard Time", "Tokyo Standard Time",
                                           "UTC"));

}  // namespace

namespace {

// The check of new appointments in Berlin: each reason alone, the last
// failing test's reason when several fail, and the all-day forms it takes.
TEST_F(ApplyAppointment, TheCheckOfNewAppointmentsGivesTheLastFailingReason) {
  // The three reasons, in the order in which their tests take effect: a later one replaces an
  // earlier one.
  const std::string kStrange = "Fulltime but strange startdate + enddate";
  const std::string kOrder = "enddate < startdate";
  const std::string kYearly = "corrupted yearly2 appointment";
  // All-day objects may have both ends at local midnight or both at 00:00 UTC. The mixed case
  // below is refused, although each end taken alone would be allowed.
  const auto all_day = [](int64_t start, int64_t end) {
    return E("full_time", "true") + E("start_date", start) + E("end_date", end);
  };
  // A yearly rule by week day also needs a month and a week number from day_in_month. On its own
  // this text is incomplete and therefore corrupt.
  const std::string yearly = E("recurrence_type", "yearly") + E("days", "2");
  struct Case {
    const char* what;
    std::string props;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"all-day at local midnight", all_day(LocalMs(kBerlin, 2026, 3, 6), LocalMs(kBerlin, 2026, 3, 7)), ""},
      {"all-day at 00:00 UTC", all_day(UtcMs(2026, 3, 6), UtcMs(2026, 3, 7)), ""},
      {"all-day starting 00:30", all_day(LocalMs(kBerlin, 2026, 3, 6, 0, 30), LocalMs(kBerlin, 2026, 3, 7)), kStrange},
      {"all-day, UTC start, local end", all_day(UtcMs(2026, 3, 6), LocalMs(kBerlin, 2026, 3, 7)), kStrange},
      {"timed, not all-day", E("full_time", "false") + E("start_date", LocalMs(kBerlin, 2026, 3, 6, 9, 30)) +
                                 E("end_date", LocalMs(kBerlin, 2026, 3, 6, 10)), ""},
      {"end before start", E("start_date", UtcMs(2026, 3, 6, 10)) + E("end_date", UtcMs(2026, 3, 6, 9)), kOrder},
      {"strange and end before start",
       all_day(LocalMs(kBerlin, 2026, 3, 7, 0, 30), LocalMs(kBerlin, 2026, 3, 6)), kOrder},
      {"yearly without month", yearly + E("day_in_month", "2"), kYearly},
      {"yearly, week beyond 5", yearly + E("month", "1") + E("day_in_month", "6"), kYearly},
      {"yearly, second week", yearly + E("month", "1") + E("day_in_month", "2"), ""},
      {"all three", all_day(LocalMs(kBerlin, 2026, 3, 7, 0, 30), LocalMs(kBerlin, 2026, 3, 6)) + yearly, kYearly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TxmlParserMS parser;
    auto root = parser.Parse(Answer("7", c.props));
    ASSERT_TRUE(root);
    std::string reason;
    // The return value and the reason must agree: accepted means true and a reason that stays
    // empty.
    EXPECT_EQ(thread_folder_element_retrieve::ValidateNewAppointment(*root, 1, reason), c.reason.empty());
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
