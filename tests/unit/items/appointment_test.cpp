// The appointment wrapper: every field in master mode and in exception mode,
// default start and end, the reminder, participants through the directory
// cache, the clear pass, version stamps, pattern recognition and saving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_groupuser.h"
#include "core/items/TLibOlAppointment.h"
#include "support/item_props.h"
#include "support/memory_message.h"
#include "support/store_fixture.h"

namespace {

using A = TAppointmentFieldId;
using cvtest::FileTimeOfMs;
using cvtest::IdTag;

// One hour east of UTC in winter.
const std::string kBerlin = "W. Europe Standard Time";
constexpr int64_t kWinterMidnight = 1705276800000;  // 2024-01-15 00:00 UTC
// Noon is 1705320000000 ms. The clock, the start dates and the expected results below are offsets
// from this value, so moving it out of winter would break the one-hour zone difference that the
// default start relies on.
constexpr int64_t kWinterNoon = kWinterMidnight + 12 * 3600000LL;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kMinuteMs = 60000;

// A well-formed pattern of the given frequency, pattern type and calendar
// type, without deleted or modified occurrences, in the shape without the
// extended part.
std::vector<uint8_t> Pattern(uint16_t frequency, uint16_t pattern_type, uint16_t calendar_type = 0) {
  std::vector<uint8_t> p;
  // Appends size bytes, lowest byte first: put(0x200B, 2) adds 0B 20. A size of 0 adds nothing,
  // which the pattern-specific block below uses.
  auto put = [&p](uint64_t value, int size) {
    for (int i = 0; i < size; ++i) p.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(0x3004, 2);  // reader and writer version
  put(0x3004, 2);
  put(frequency, 2);
  put(pattern_type, 2);
  put(calendar_type, 2);
  put(0, 4);  // first date-time, period, sliding flag
  put(0, 4);
  put(0, 4);
  // The length of the type-specific block depends on the pattern type: no bytes for 0, eight for 3
  // and 0xB, four for the others. The fields behind it shift accordingly, so the result is 68, 72
  // or 76 bytes long.
  const int specific = pattern_type == 0 ? 0 : (pattern_type == 3 || pattern_type == 0xB) ? 8 : 4;
  put(0, specific);
  put(0x2021, 4);  // end type, occurrence count, first day of week
  put(1, 4);
  put(0, 4);
  put(0, 4);  // no deleted, no modified occurrences
  put(0, 4);
  put(0, 4);  // start and end date
  put(0, 4);
  put(0x3006, 4);  // second versions, start and end time offsets
  put(0x3008, 4);
  put(0, 4);
  put(0, 4);
  put(0, 2);  // no exceptions
  return p;
}

// The text starts empty, so a field that GetField leaves alone reads as "". A comparison with ""
// therefore cannot tell an absent property from an empty one; tests that care read the property
// itself.
std::string Get(TLibOlAppointment& w, A id) {
  std::string text;
  w.GetField(id, text);
  return text;
}

// Keeps the process-wide zone and major version of a test.
class AppointmentEnv {
 public:
  // The old values are copied in the initializer list, before the body overwrites the globals. The
  // destructor puts these copies back, so a test may change the major version in between without
  // affecting the next one.
  AppointmentEnv() : zone_(TimeZoneName.Get()), major_(OutlookMajorVersion.Get()) {
    TimeZoneName.Set(kBerlin);
    OutlookMajorVersion.Set("11");
  }
  ~AppointmentEnv() {
    TimeZoneName.Set(zone_);
    OutlookMajorVersion.Set(major_);
  }

 private:
  std::string zone_, major_;
};

// Gives each test a new appointment in the calendar folder, with the zone set to Berlin and the
// major version to 11. The wrapper appt_ is the one that created msg_; further wrappers from
// Reattach share that message but keep their own marks of which fields were set.
class AppointmentTest : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Set before the wrapper exists, because the default start depends on the zone and the stamps
    // written by a save depend on the major version.
    env_ = std::make_unique<AppointmentEnv>();
    calendar_ = env().Special(PR_IPM_APPOINTMENT_ENTRYID);
    ASSERT_TRUE(calendar_);
    appt_ = Wrapper();
    ASSERT_EQ(appt_->CreateInFolder(calendar_.get(), msg_), S_OK);
  }
  void TearDown() override {
    // The wrapper goes first: its destructor may still save an item that was created but never
    // saved, and that needs the message, the store and the test's major version. Only then are the
    // globals restored and the store taken down.
    appt_.reset();
    msg_.reset();
    calendar_.reset();
    env_.reset();
    StoreFixture::TearDown();
  }

  std::unique_ptr<TLibOlAppointment> Wrapper() {
    auto w = std::make_unique<TLibOlAppointment>(session());
    // A fixed clock makes the default start and the reminder time predictable. The extra 250 ms
    // show that fractions of a second are dropped.
    w->SetClock([] { return kWinterNoon + 250; });
    return w;
  }
  // A wrapper of the same message as a later pass would make it; in exception
  // mode for the given series id.
  std::unique_ptr<TLibOlAppointment> Reattach(const std::string& recurrence_id = "0", int64_t occurrence_ms = 0) {
    // The series id and the occurrence date are in place before Attach runs. The id "0" means
    // master mode, another id such as "4711" exception mode. The new wrapper has no field marked
    // as set, which is what makes a following clear pass act on the fields that the test does not
    // set again.
    auto w = Wrapper();
    w->RecurrenceId = recurrence_id;
    w->OccurrenceDateMs = occurrence_ms;
    w->Attach(msg_.get());
    return w;
  }
  // Named properties have no fixed ids, so the tag is looked up on the message for the given
  // property set. The type is part of the tag and has to match the type under which the value is
  // stored.
  ULONG Appt(LONG lid, ULONG type) { return IdTag(msg_.get(), PSETID_Appointment, lid, type); }
  ULONG Common(LONG lid, ULONG type) { return IdTag(msg_.get(), PSETID_Common, lid, type); }

  // Every field of a series master, saved.
  void FillMaster() {
    appt_->SetTitle("Series");
    appt_->SetLocation("Room 1");
    appt_->SetNote("Agenda");
    appt_->SetCategories("Work");
    appt_->SetFullTime("false");
    appt_->SetShownAs("2");
    appt_->SetStartDate(std::to_string(kWinterNoon));
    appt_->SetEndDate(std::to_string(kWinterNoon + kHourMs));
    // The alarm comes after the start date, since the reminder time is worked out from the start
    // held at that moment and does not follow later changes.
    appt_->SetAlarm("15");
    ASSERT_EQ(appt_->Save(), S_OK);
  }
  // What a master-mode reading gives after FillMaster.
  static void ExpectMasterValues(TLibOlAppointment& w) {
    // Participants are left out, as FillMaster does not set them. The wrapper is passed in so that
    // the same values can be checked through a fresh reader and through a wrapper switched back
    // from exception mode.
    const std::pair<A, std::string> expected[] = {
        {A::Title, "Series"},
        {A::Location, "Room 1"},
        {A::Note, "Agenda"},
        {A::Categories, "Work"},
        {A::FullTime, "false"},
        {A::ShownAs, "2"},
        {A::StartDate, std::to_string(kWinterNoon)},
        {A::EndDate, std::to_string(kWinterNoon + kHourMs)},
        {A::Alarm, "15"},
    };
    // The field table is indexed by the numeric value of the id, so its rows have to stay in the
    // order of the enum; here that supplies the field name for a failure message.
    for (const auto& [id, text] : expected) EXPECT_EQ(Get(w, id), text) << AppointmentFields[size_t(id)].name;
  }

  std::unique_ptr<AppointmentEnv> env_;
  ComPtr<IMAPIFolder> calendar_;
  ComPtr<IMessage> msg_;
  std::unique_ptr<TLibOlAppointment> appt_;
};

TEST_F(AppointmentTest, MasterFieldsLandInTheirProperties) {
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_MESSAGE_CLASS), "IPM.Appointment");
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), PR_MESSAGE_FLAGS), MSGFLAG_READ);
  FillMaster();
  // One title feeds three properties. A change to SetTitle has to keep them equal, because the
  // subject, its normalized form and the conversation topic are separate values in the store.
  for (ULONG tag : {PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_CONVERSATION_TOPIC})
    EXPECT_EQ(cvtest::ReadStr(msg_.get(), tag), "Series");
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), Appt(0x8208, PT_STRING8)), "Room 1");
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_BODY), "Agenda");
  EXPECT_EQ(cvtest::ReadMvStr(msg_.get(), cvtest::KeywordsTag(msg_.get())), std::vector<std::string>{"Work"});
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Appt(0x8215, PT_BOOLEAN)), false);
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Appt(0x8205, PT_LONG)), 2);
  // Start and end are UTC instants, stored without zone conversion.
  for (LONG lid : {0x820D, 0x8235})
    EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Appt(lid, PT_SYSTIME)), FileTimeOfMs(kWinterNoon));
  // The start is held a third time among the common properties, and so is the end below. All
  // copies carry the same instant, here 12:00 UTC for the start and 13:00 UTC for the end.
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Common(0x8516, PT_SYSTIME)), FileTimeOfMs(kWinterNoon));
  for (LONG lid : {0x820E, 0x8236})
    EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Appt(lid, PT_SYSTIME)), FileTimeOfMs(kWinterNoon + kHourMs));
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Common(0x8517, PT_SYSTIME)), FileTimeOfMs(kWinterNoon + kHourMs));

  // Reading through a second wrapper proves that the values come from the message and not from
  // something the writing wrapper remembers.
  auto reader = Reattach();
  ExpectMasterValues(*reader);
  // The lookup by name returns a pointer into the table itself, so the addresses can be compared;
  // an unknown name gives a null pointer that callers have to check.
  EXPECT_EQ(FindAppointmentField("shown_as"), &AppointmentFields[size_t(A::ShownAs)]);
  EXPECT_EQ(FindAppointmentField("until"), nullptr);
}

TEST_F(AppointmentTest, FullTimeBusyStatusAndCategoriesConversions) {
  for (const char* yes : {"true", "TRUE", "True"}) {
    appt_->SetFullTime(yes);
    EXPECT_EQ(Get(*appt_, A::FullTime), "true") << yes;
  }
  // Only the word "true", in whatever case, switches the flag on. Other texts, "1" and "yes" among
  // them, mean false and raise no error.
  for (const char* no : {"false", "1", "yes", ""}) {
    appt_->SetFullTime(no);
    EXPECT_EQ(Get(*appt_, A::FullTime), "false") << no;
  }
  // A busy status that was never written reads as an empty text, which keeps it apart from the
  // valid value "0" set next.
  EXPECT_EQ(Get(*Reattach(), A::ShownAs), "");
  appt_->SetShownAs("0");
  EXPECT_EQ(Get(*appt_, A::ShownAs), "0");
  // The text is converted before anything is written, so a bad number throws and the status "0"
  // from before stays.
  EXPECT_THROW(appt_->SetShownAs("busy"), EConvertError);
  EXPECT_EQ(Get(*appt_, A::ShownAs), "0");

  appt_->SetCategories("Work;Home");
  // A new wrapper starts without set marks, so the mark checked below can only come from the call
  // with the empty text.
  auto next = Reattach();
  next->SetCategories("");  // no categories left: they go, and the field counts as set
  EXPECT_TRUE(next->IsFieldSet(A::Categories));
  EXPECT_EQ(Get(*next, A::Categories), "");
  next->ClearUnsetFields();
  EXPECT_EQ(Get(*next, A::Categories), "");
}

TEST_F(AppointmentTest, WithoutStartAndEndItStartsNowInLocalTimeTakenAsUtcAndLastsHalfAnHour) {
  // The clock says 12:00:00.250 UTC: 13:00 in Berlin, read as if it were UTC.
  EXPECT_EQ(Get(*appt_, A::StartDate), std::to_string(kWinterNoon + kHourMs));
  // The default end is the default start plus thirty minutes: 13:00 becomes 13:30, or
  // 1705323600000 becomes 1705325400000.
  EXPECT_EQ(Get(*appt_, A::EndDate), std::to_string(kWinterNoon + kHourMs + 30 * kMinuteMs));
  // Milliseconds of a start never reach the store.
  appt_->SetStartDate(std::to_string(kWinterNoon + 999));
  // The time is cut down to the whole second, not rounded: 1705320000999 is read back as
  // 1705320000000.
  EXPECT_EQ(Get(*appt_, A::StartDate), std::to_string(kWinterNoon));
  EXPECT_THROW(appt_->SetEndDate("tomorrow"), EConvertError);
  // The end property is still absent. The refused text wrote nothing, and reading the default end
  // earlier did not store it either.
  EXPECT_FALSE(cvtest::ReadFileTime(msg_.get(), Appt(0x820E, PT_SYSTIME)));
}

TEST_F(AppointmentTest, EndOfASeriesLeavesItsClipEndToThePattern) {
  const ULONG clip_end = Appt(0x8236, PT_SYSTIME);
  // Frequency 0x200B with pattern type 1 is recognised as weekly, so the end date below moves
  // 0x820E and leaves the clip end at midnight.
  cvtest::PutBinary(msg_.get(), Appt(0x8216, PT_BINARY), Pattern(0x200B, 1));
  cvtest::PutFileTime(msg_.get(), clip_end, FileTimeOfMs(kWinterMidnight));
  appt_->SetEndDate(std::to_string(kWinterNoon));
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), clip_end), FileTimeOfMs(kWinterMidnight));
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Appt(0x820E, PT_SYSTIME)), FileTimeOfMs(kWinterNoon));
  // A pattern that is not recognised does not count as one here.
  cvtest::PutBinary(msg_.get(), Appt(0x8216, PT_BINARY), Pattern(0x200C, 4));
  appt_->SetEndDate(std::to_string(kWinterNoon));
  // Without a recognised pattern the clip end follows the end date, from midnight to noon. Save
  // judges differently: for the recurring flag, the same pattern still makes the item a series.
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), clip_end), FileTimeOfMs(kWinterNoon));
}

TEST_F(AppointmentTest, ReminderIsTheStartHeldWhenItIsSetLessTheMinutes) {
  const ULONG delta = Common(0x8501, PT_LONG);
  const ULONG reminder_set = Common(0x8503, PT_BOOLEAN);
  const ULONG signal = Common(0x8560, PT_SYSTIME);
  // Nothing has been stored yet, so the alarm reads as empty. After a reminder was switched off it
  // reads "0" instead.
  EXPECT_EQ(Get(*appt_, A::Alarm), "");  // neither delta nor flag

  // Without a start: the current time (12:00 UTC) less the minutes.
  appt_->SetAlarm("15");
  // The fallback is the real UTC time, not the default start that GetField reports: 12:00 less 15
  // minutes gives 11:45, whereas the default start would read 13:00. The 250 ms of the clock are
  // dropped here too.
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), signal), FileTimeOfMs(kWinterNoon - 15 * kMinuteMs));
  // A start set afterwards does not move it.
  appt_->SetStartDate(std::to_string(kWinterNoon + kHourMs));
  // The signal time stays at 11:45 although the start is now 13:00. Code that moves an appointment
  // has to set the alarm again after the start.
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), signal), FileTimeOfMs(kWinterNoon - 15 * kMinuteMs));

  // The stored start is UTC already: the signal time is that instant less
  // the minutes, in a zone east of UTC too.
  struct Case {
    std::string minutes;
    // The distance needs 64 bits: 50000 minutes are 3000000000 ms, more than a signed 32-bit value
    // can hold. A negative count puts the reminder after the start, so "-5" with a start at 13:00
    // gives 13:05.
    int64_t before_start_ms;
  } cases[] = {{"15", 15 * kMinuteMs}, {"50000", 50000 * kMinuteMs}, {"-5", -5 * kMinuteMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    appt_->SetAlarm(c.minutes);
    EXPECT_TRUE(appt_->IsFieldSet(A::Alarm));
    EXPECT_EQ(cvtest::ReadLong(msg_.get(), delta), std::stol(c.minutes));
    EXPECT_EQ(cvtest::ReadBool(msg_.get(), reminder_set), true);
    EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), signal), FileTimeOfMs(kWinterNoon + kHourMs - c.before_start_ms));
    EXPECT_EQ(Get(*appt_, A::Alarm), c.minutes);
  }
  // Outside the calendar, or no number: refused, nothing written.
  for (const char* bad : {"2147483647", "a while"}) {
    // 2147483647 minutes reach back more than 4000 years from the start, which no FILETIME can
    // express as it begins in 1601. The last good value "-5" survives both refusals.
    EXPECT_THROW(appt_->SetAlarm(bad), EConvertError) << bad;
    EXPECT_EQ(Get(*appt_, A::Alarm), "-5");
  }
  // Zero means no reminder, not a reminder at the start: the delta is written as 0 and the flag
  // goes off.
  appt_->SetAlarm("0");
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), delta), 0);
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), reminder_set), false);
  EXPECT_EQ(Get(*appt_, A::Alarm), "0");
}

// --- Participants -------------------------------------------------------------

class AppointmentParticipantsTest : public AppointmentTest {
 protected:
  void SetUp() override {
    AppointmentTest::SetUp();
    TGroupUser cache;
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u1", "Ann Lee"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersMail, "u1", "ann@example.org"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u2", "Bo Berg"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersMail, "u2", "bo@example.org"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kInfo, TGroupUser::kDomain, "example.org"));
  }
};

TEST_F(AppointmentParticipantsTest, PairsBecomeRecipientsWithTypeFlagsAndTrackStatus) {
  // The list alternates between a user and a status, and the first byte of the user tells the
  // kind. Some literals below are split after that byte because a hex escape takes in all hex
  // digits that follow: "\x01carl" in one piece would swallow the c and the a.
  appt_->SetParticipants({"\x04u1", "Accept",   // organizer, known
                          "\x01u2", "DECLINE",  // participant, known
                          "\x01"
                          "carl@ext.example",
                          "accept",               // participant by address
                          "\x01ghost", "accept",  // an id the cache lacks: in the mail domain
                          "\x02room1", "none",    // resource by id
                          "\x02"
                          "beamer@res.example",
                          "none"});  // resource by address
  EXPECT_TRUE(appt_->IsFieldSet(A::Participants));
  // What the input turns into: the organizer has flags 3 and the others 1; accept gives track
  // status 3, decline 4 and none 0, whatever the case of the word. Resources become BCC
  // recipients. An address without a cache entry is named by the part before the @, as "carl"
  // shows.
  struct Row {
    std::string name, address;
    LONG type, flags, track;
  } expected[] = {
      {"Ann Lee", "ann@example.org", MAPI_TO, 3, 3},    {"Bo Berg", "bo@example.org", MAPI_TO, 1, 4},
      {"carl", "carl@ext.example", MAPI_TO, 1, 3},      {"ghost", "ghost@example.org", MAPI_TO, 1, 3},
      {"room1", "room1@example.org", MAPI_BCC, 1, 0},
      {"beamer", "beamer@res.example", MAPI_BCC, 1, 0},
  };
  auto rows = cvtest::Recipients(msg_.get());
  // Stops here on a wrong count, because the loop indexes both lists in step. The rows are
  // expected in the order of the input.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].address, expected[i].address);
    EXPECT_EQ(rows[i].type, expected[i].type);
    EXPECT_EQ(rows[i].flags, expected[i].flags);
    EXPECT_EQ(rows[i].track, expected[i].track);
    EXPECT_EQ(rows[i].object_type, MAPI_MAILUSER);
  }
  // The organizer and the resources are part of this text as well, in list order, and the same
  // string goes into two properties.
  const std::string display =
      "Ann Lee (ann@example.org); Bo Berg (bo@example.org); carl (carl@ext.example); ghost (ghost@example.org); "
      "room1 (room1@example.org); beamer (beamer@res.example)";
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), Appt(0x823B, PT_STRING8)), display);
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_DISPLAY_TO), display);
  // These two values are 1 for a meeting and 0 for a plain appointment; the organizer alone and an
  // empty list give 0.
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Appt(0x8218, PT_LONG)), 1);
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Appt(0x8217, PT_LONG)), 1);
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), PR_DELETE_AFTER_SUBMIT), true);
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Appt(0x8229, PT_BOOLEAN)), true);

  // Reading is not the mirror image of writing. Ids come back as mail addresses, the status is
  // joined on in lower case, and a resource written with \x02 returns with \x03 and no status. The
  // result must not be passed to SetParticipants unchanged.
  EXPECT_EQ(Reattach()->GetParticipants(), (std::vector<std::string>{"\x04"
                                                                     "ann@example.org:accept",
                                                                     "\x01"
                                                                     "bo@example.org:decline",
                                                                     "\x01"
                                                                     "carl@ext.example:accept",
                                                                     "\x01"
                                                                     "ghost@example.org:accept",
                                                                     "\x03"
                                                                     "room1@example.org",
                                                                     "\x03"
                                                                     "beamer@res.example"}));
}

TEST_F(AppointmentParticipantsTest, TheOrganizerAloneIsNoMeetingAndAnOddLastEntryHasNoStatus) {
  appt_->SetParticipants({"\x04u1", "accept"});
  EXPECT_EQ(cvtest::Recipients(msg_.get()).size(), 1u);  // the organizer is added all the same
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Appt(0x8218, PT_LONG)), 0);
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Appt(0x8217, PT_LONG)), 0);
  // The display text stays empty because there is no one to meet, although the organizer has a
  // recipient row and is read back from it.
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_DISPLAY_TO), "");
  EXPECT_EQ(appt_->GetParticipants(), std::vector<std::string>{"\x04"
                                                               "ann@example.org:accept"});

  appt_->SetParticipants({"\x04u1", "accept", "\x01u2"});
  auto rows = cvtest::Recipients(msg_.get());
  // Two rows, not three: a new list replaces the recipients of the call before instead of adding
  // to them.
  ASSERT_EQ(rows.size(), 2u);
  // The last entry has no partner in the list, so it is treated as "none": track status 0, which a
  // participant shows as ":none" when read.
  EXPECT_EQ(rows[1].track, 0);
  EXPECT_EQ(appt_->GetParticipants(), (std::vector<std::string>{"\x04"
                                                                "ann@example.org:accept",
                                                                "\x01"
                                                                "bo@example.org:none"}));

  // One participant alone is a meeting all the same, so that it is read
  // back (and sent) as a participant; so is a group alone, as a list row.
  appt_->SetParticipants({"\x01u2", "accept"});
  // No organizer is needed for a meeting. Since no sender address is set here, none is made up
  // when the list is read below.
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Appt(0x8218, PT_LONG)), 1);
  EXPECT_EQ(appt_->GetParticipants(), std::vector<std::string>{"\x01"
                                                               "bo@example.org:accept"});
  appt_->SetParticipants({"\x06Team", "none"});
  rows = cvtest::Recipients(msg_.get());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].object_type, MAPI_DISTLIST);
  EXPECT_EQ(rows[0].type, MAPI_TO);
  // A group is written with \x06 and read back with \x02, by name alone, without address or
  // status. On the writing side \x02 stands for a resource, so the two codes must not be mixed up.
  EXPECT_EQ(appt_->GetParticipants(), std::vector<std::string>{"\x02Team"});

  // An empty list removes every recipient and is no meeting.
  appt_->SetParticipants({});
  EXPECT_TRUE(cvtest::Recipients(msg_.get()).empty());
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Appt(0x8218, PT_LONG)), 0);
  EXPECT_TRUE(appt_->GetParticipants().empty());
}

TEST_F(AppointmentParticipantsTest, WithoutAnOrganizerRecipientTheSenderIsTheOrganizer) {
  // The message has no recipients at all. The sender address alone yields the organizer entry, and
  // its status is given as accept.
  cvtest::PutStr(msg_.get(), PR_SENDER_EMAIL_ADDRESS, "owner@example.org");
  EXPECT_EQ(appt_->GetParticipants(), std::vector<std::string>{"\x04"
                                                               "owner@example.org:accept"});
}

// --- Exception mode -----------------------------------------------------------

TEST_F(AppointmentParticipantsTest, ExceptionModeEditsTheOccurrenceRecordAndLeavesTheMaster) {
  FillMaster();
  appt_->SetParticipants({"\x04u1", "accept", "\x01u2", "accept"});
  ASSERT_EQ(appt_->Save(), S_OK);
  // Taken before the occurrence is touched, as the reference for the later check that exception
  // mode reads the master's participants.
  const std::vector<std::string> master_participants = appt_->GetParticipants();

  auto occ = Reattach("4711", kWinterMidnight + 500);
  EXPECT_FALSE(occ->IsMasterMode());
  // The occurrence's key: the calendar date of its date position, unconverted.
  EXPECT_DOUBLE_EQ(occ->Exception.OccurrenceDate, UnixSecondsToDateTime(kWinterMidnight / 1000));

  // The text put in and the text read back differ in two places: "TRUE" is normalised to "true",
  // and the start loses its 999 ms. The dates lie one day (86400000 ms) after the master's, so a
  // value read from the master by mistake would show.
  struct Case {
    A id;
    std::string text;
    std::string read;
  } cases[] = {
      {A::Title, "Moved", "Moved"},
      {A::Location, "Hall", "Hall"},
      {A::Note, "Other agenda", "Other agenda"},
      {A::Categories, "Home", "Home"},
      {A::FullTime, "TRUE", "true"},
      {A::ShownAs, "3", "3"},
      {A::StartDate, std::to_string(kWinterNoon + 86400000 + 999), std::to_string(kWinterNoon + 86400000)},
      {A::EndDate, std::to_string(kWinterNoon + 86400000 + kHourMs), std::to_string(kWinterNoon + 86400000 + kHourMs)},
      {A::Alarm, "10", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(AppointmentFields[size_t(c.id)].name);
    occ->SetField(c.id, c.text);
    EXPECT_EQ(Get(*occ, c.id), c.read);
    // The all-day flag of an occurrence is not remembered as set.
    EXPECT_EQ(occ->IsFieldSet(c.id), AppointmentFields[size_t(c.id)].has_set_flag && c.id != A::FullTime);
  }
  // The setters have filled this record instead of the message. Times are held in it as date-time
  // numbers of whole seconds, the texts as they were given.
  const RAttachment& r = occ->Exception;
  EXPECT_EQ(r.Subject, "Moved");
  EXPECT_EQ(r.Location, "Hall");
  EXPECT_EQ(r.Body, "Other agenda");
  EXPECT_EQ(r.Categories, "Home");
  EXPECT_TRUE(r.AllDay);
  EXPECT_EQ(r.BusyStatus, 3);
  EXPECT_DOUBLE_EQ(r.StartTime, UnixSecondsToDateTime((kWinterNoon + 86400000) / 1000));
  EXPECT_DOUBLE_EQ(r.EndTime, UnixSecondsToDateTime((kWinterNoon + 86400000 + kHourMs) / 1000));
  EXPECT_EQ(r.ReminderMinutes, 10);
  // Numbers and dates are checked in exception mode too, so bad input throws here just as it does
  // for the master.
  EXPECT_THROW(occ->SetShownAs("busy"), EConvertError);
  EXPECT_THROW(occ->SetStartDate("noon"), EConvertError);

  // Participants: the setter only marks them; the getter reads the master.
  occ->SetParticipants({"\x04u2", "accept", "\x01u1", "accept"});
  EXPECT_TRUE(occ->IsFieldSet(A::Participants));
  // The list passed in, with the roles of u1 and u2 swapped, is not kept; the getter still returns
  // what the master had before.
  EXPECT_EQ(occ->GetParticipants(), master_participants);

  // The master is untouched, as a master-mode reading of the same wrapper shows.
  occ->RecurrenceId = "0";
  // The mode follows RecurrenceId at the time of each call, so changing the id switches this
  // wrapper over without a new Attach.
  ExpectMasterValues(*occ);
  EXPECT_EQ(cvtest::Recipients(msg_.get()).size(), 2u);
}

TEST_F(AppointmentTest, ExceptionModeClearPassEmptiesTheRecord) {
  FillMaster();
  auto occ = Reattach("4711", kWinterMidnight);
  // Writing to the record directly bypasses the setters and leaves no set marks. Only the title,
  // set through SetTitle below, counts as set and survives the clear pass on that ground.
  occ->Exception.Subject = "Moved";
  occ->Exception.Location = "Hall";
  occ->Exception.Body = "Other agenda";
  occ->Exception.Categories = "Home";
  occ->Exception.ReminderMinutes = 10;
  occ->Exception.BusyStatus = 3;
  occ->SetTitle("Moved");
  EXPECT_TRUE(occ->ClearUnsetFields());
  EXPECT_EQ(occ->Exception.Subject, "Moved");
  EXPECT_EQ(occ->Exception.Location, "");
  EXPECT_EQ(occ->Exception.Body, "");
  EXPECT_EQ(occ->Exception.Categories, "");
  EXPECT_EQ(occ->Exception.ReminderMinutes, 0);
  // The busy status is not part of the clear pass and keeps its 3 although no setter marked it,
  // while the unset reminder above falls to 0.
  EXPECT_EQ(occ->Exception.BusyStatus, 3);
  occ->RecurrenceId = "0";
  // Clearing an occurrence must not reach the series: the master still has its room, reminder and
  // category.
  EXPECT_EQ(Get(*occ, A::Location), "Room 1");
  EXPECT_EQ(Get(*occ, A::Alarm), "15");
  EXPECT_EQ(Get(*occ, A::Categories), "Work");
}

// --- Clear pass, stamps, patterns ------------------------------------------------

TEST_F(AppointmentParticipantsTest, MasterClearPassEmptiesTextsRemovesCategoriesAndSwitchesTheReminderOff) {
  FillMaster();
  appt_->SetParticipants({"\x04u1", "accept", "\x01u2", "accept"});
  // False means that nothing was changed. The marks from FillMaster still count, so the Save
  // inside it did not reset them.
  EXPECT_FALSE(appt_->ClearUnsetFields());  // everything was set in this pass
  ASSERT_EQ(appt_->Save(), S_OK);

  // A second pass in which only the title is supplied, so the other fields count as gone from the
  // source.
  auto next = Reattach();
  next->SetTitle("Series");
  EXPECT_TRUE(next->ClearUnsetFields());
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), Appt(0x8208, PT_STRING8)), "");
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_BODY), "");
  // The categories property is removed, while location and body stay in place as empty texts.
  EXPECT_FALSE(cvtest::ReadMvStr(msg_.get(), cvtest::KeywordsTag(msg_.get())));
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Common(0x8503, PT_BOOLEAN)), false);
  // All-day flag, busy status, start and end were not set in this pass either, yet they keep their
  // values. The alarm reads "0" because its flag was switched off.
  const std::pair<A, std::string> kept[] = {{A::Title, "Series"},
                                            {A::FullTime, "false"},
                                            {A::ShownAs, "2"},
                                            {A::StartDate, std::to_string(kWinterNoon)},
                                            {A::EndDate, std::to_string(kWinterNoon + kHourMs)},
                                            {A::Alarm, "0"}};
  for (const auto& [id, text] : kept) EXPECT_EQ(Get(*next, id), text) << AppointmentFields[size_t(id)].name;
  // Recipients are not cleared when the participants were left unset; removing them takes an
  // explicit empty list.
  EXPECT_EQ(cvtest::Recipients(msg_.get()).size(), 2u);

  // Only the reminder is left to switch off, and it is off already: no change.
  auto last = Reattach();
  last->SetTitle("Series");
  // The result reports real changes, not attempts: what is already empty or off does not count,
  // which can spare callers a needless save.
  EXPECT_FALSE(last->ClearUnsetFields());
}

TEST_F(AppointmentTest, VersionStampsFollowTheMajorVersionAndKeepEverySeries) {
  struct Case {
    std::string major;
    std::optional<std::vector<uint8_t>> pattern;
    // The number is the major version followed by 666: "9" gives 9666 and "11" gives 11666. The
    // matching text stamp is "9.0" or "11.0".
    LONG version;
    bool recurring;
  } cases[] = {
      {"9", std::nullopt, 9666, false},         {"11", std::nullopt, 11666, false},
      {"11", Pattern(0x200A, 0), 11666, true},   // daily
      {"11", Pattern(0x200C, 4), 11666, true},   // month-end kind: not recognised, still a series
      {"9", Pattern(0x200D, 2, 1), 9666, true},  // yearly in another calendar
  };
  const ULONG recur = Appt(0x8216, PT_BINARY);
  const ULONG recurring = Appt(0x8223, PT_BOOLEAN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.major + (c.pattern ? " with pattern" : ""));
    OutlookMajorVersion.Set(c.major);
    // Set to true beforehand so that the cases without a pattern prove that Save writes false,
    // rather than finding a flag that was never there.
    cvtest::PutBool(msg_.get(), recurring, true);
    if (c.pattern)
      cvtest::PutBinary(msg_.get(), recur, *c.pattern);
    else {
      // The same message serves all cases, so a pattern from an earlier round has to be deleted to
      // make this one a single appointment.
      SizedSPropTagArray(1, tags) = {1, {recur}};
      msg_->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr);
    }
    ASSERT_EQ(appt_->Save(), S_OK);
    EXPECT_EQ(cvtest::ReadBool(msg_.get(), Common(0x850E, PT_BOOLEAN)), false);
    // What counts is that a pattern is present, not that it is recognised: month-end and
    // other-calendar series stay recurring. Tying the flag to the recognised kinds would turn them
    // into single appointments.
    EXPECT_EQ(cvtest::ReadBool(msg_.get(), recurring), c.recurring);
    EXPECT_EQ(cvtest::ReadLong(msg_.get(), Common(0x8511, PT_LONG)), 0);
    EXPECT_EQ(cvtest::ReadLong(msg_.get(), Common(0x8518, PT_LONG)), 0);
    EXPECT_EQ(cvtest::ReadLong(msg_.get(), Common(0x8552, PT_LONG)), c.version);
    EXPECT_EQ(cvtest::ReadStr(msg_.get(), Common(0x8554, PT_STRING8)), c.major + ".0");
  }
}

TEST(AppointmentPattern, KindsAreRecognisedByFrequencyAndPatternType) {
  struct Case {
    std::optional<std::vector<uint8_t>> pattern;
    // The kind keeps variants of one frequency apart with a trailing 2; the type drops that, so
    // "monthly" and "monthly2" are both of type "monthly". The missing flag separates an absent
    // pattern from one that is present but not recognised, since both give an empty kind.
    std::string kind, type;
    bool missing;
  } cases[] = {
      {Pattern(0x200A, 0), "daily", "daily", false},
      {Pattern(0x200A, 1), "daily2", "daily", false},
      {Pattern(0x200B, 1), "weekly", "weekly", false},
      {Pattern(0x200C, 2), "monthly", "monthly", false},
      {Pattern(0x200C, 3), "monthly2", "monthly", false},
      {Pattern(0x200D, 2), "yearly", "yearly", false},
      {Pattern(0x200D, 3), "yearly2", "yearly", false},
      {Pattern(0x200B, 0), "", "", false},
      {Pattern(0x200C, 4), "", "", false},     // month-end
      {Pattern(0x200A, 0, 1), "", "", false},  // another calendar
      {std::vector<uint8_t>{0x04, 0x30, 0x04, 0x30, 0x0A}, "", "", false},
      {std::nullopt, "", "", true},
  };
  for (const Case& c : cases) {
    auto m = cvtest::MemoryMessage::Create();
    if (c.pattern) cvtest::PutBinary(m.get(), IdTag(m.get(), PSETID_Appointment, 0x8216, PT_BINARY), *c.pattern);
    // Starts as the opposite of the expected value, so the check passes only if the call really
    // writes the flag. One case is a pattern cut off in the middle of its frequency field, which
    // has to give an empty kind and not count as missing.
    bool missing = !c.missing;
    EXPECT_EQ(TLibOlAppointment::ReadRecurrenceKind(m.get(), &missing), c.kind);
    EXPECT_EQ(missing, c.missing);
    TLibOlAppointment w;
    w.Attach(m.get());
    EXPECT_EQ(w.GetRecurrenceType(), c.type);
  }
}

// --- Life cycle ---------------------------------------------------------------

TEST(AppointmentLifeCycle, CreatedItemNeverSavedIsSavedWithStampsByTheDestructorOnly) {
  // Declared first and so destroyed last: the major version is still 11 when the wrappers below
  // save from their destructors.
  AppointmentEnv env;
  auto folder = cvtest::MemoryFolder::Create();
  {
    // No Save call follows. The end of this block runs the destructor, which has to save the new
    // item itself.
    TLibOlAppointment appt;
    ComPtr<IMessage> m;
    ASSERT_EQ(appt.CreateInFolder(folder.get(), m), S_OK);
    EXPECT_EQ(appt.GetMessage().get(), m.get());
  }
  {
    TLibOlAppointment appt;
    ComPtr<IMessage> m;
    ASSERT_EQ(appt.CreateInFolder(folder.get(), m), S_OK);
    // Saved explicitly this time, so the destructor at the end of the block must not save again.
    EXPECT_EQ(appt.Save(), S_OK);
  }
  ASSERT_EQ(folder->Created().size(), 2u);
  for (const auto& m : folder->Created()) {
    // Exactly one save for either item, and the stamp below shows that the save from the
    // destructor writes the version stamps as well.
    EXPECT_EQ(m->SaveFlags(), std::vector<ULONG>{KEEP_OPEN_READWRITE});
    EXPECT_EQ(cvtest::ReadLong(m.get(), IdTag(m.get(), PSETID_Common, 0x8552, PT_LONG)), 11666);
  }
}

TEST(AppointmentLifeCycle, SaveAfterAnotherInstanceSavedIsForcedThroughOnce) {
  AppointmentEnv env;
  auto m = cvtest::MemoryMessage::Create();
  TLibOlAppointment appt;
  appt.Attach(m.get());
  // Makes the message behave as if another instance had saved it in the meantime, so that the
  // first, ordinary save is turned down.
  m->SetChangedElsewhere(true);
  EXPECT_EQ(appt.Save(), S_OK);
  // The plain attempt comes first and the forced one only after its failure, so that overwriting
  // foreign changes stays the exception. The forced save still keeps the message open for writing.
  EXPECT_EQ(m->SaveFlags(), (std::vector<ULONG>{KEEP_OPEN_READWRITE, KEEP_OPEN_READWRITE | FORCE_SAVE}));
}

TEST(AppointmentLifeCycle, ExceptionModeSaveWritesNothingOnTheMaster) {
  AppointmentEnv env;
  auto m = cvtest::MemoryMessage::Create();
  TLibOlAppointment occ;
  // An id other than "0" puts the wrapper into exception mode before it is bound.
  occ.RecurrenceId = "12";
  occ.Attach(m.get());
  occ.SetTitle("Moved");
  occ.Save();
  EXPECT_FALSE(cvtest::ReadLong(m.get(), IdTag(m.get(), PSETID_Common, 0x8552, PT_LONG)));
  EXPECT_FALSE(cvtest::ReadStr(m.get(), PR_SUBJECT));
  // The title lives in the exception record alone. Save neither stamps nor saves the master here,
  // so storing the record is up to the caller.
  EXPECT_TRUE(m->SaveFlags().empty());
}

TEST(AppointmentLifeCycle, FolderThatCannotCreateLeavesTheWrapperUnbound) {
  AppointmentEnv env;
  auto folder = cvtest::MemoryFolder::Create();
  folder->SetCreateResult(MAPI_E_NO_ACCESS);
  TLibOlAppointment appt;
  appt.SetClock([] { return kWinterNoon; });
  ComPtr<IMessage> m;
  // The folder's error is passed on unchanged and the output message stays null. This result is
  // how a caller learns that there is no item.
  EXPECT_EQ(appt.CreateInFolder(folder.get(), m), MAPI_E_NO_ACCESS);
  EXPECT_FALSE(m);
  // Without a message the setters do nothing and do not throw, so a caller can run through its
  // usual field loop.
  appt.SetTitle("x");
  appt.SetAlarm("15");
  appt.SetParticipants({"\x01u1", "accept", "\x01u2", "accept"});
  EXPECT_EQ(Get(appt, A::Title), "");
  // The default start needs only the clock and the zone, so it works without a message: 12:00 UTC
  // gives 13:00.
  EXPECT_EQ(Get(appt, A::StartDate), std::to_string(kWinterNoon + kHourMs));
  EXPECT_TRUE(appt.GetParticipants().empty());
  EXPECT_FALSE(appt.ClearUnsetFields());
  // With nothing bound there is nothing to save and the result is S_OK, so success here does not
  // prove that an item exists.
  EXPECT_EQ(appt.Save(), S_OK);
}

}  // namespace
