// The task wrapper on the message store: conversions of every field, the
// reminder, participants through the directory cache, the clear pass, the
// assignment fix and saving.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_groupuser.h"
#include "core/items/TLibOlTask.h"
#include "support/item_props.h"
#include "support/memory_message.h"
#include "support/store_fixture.h"

namespace {

using cvtest::FileTimeOfMs;
using cvtest::IdTag;
using T = TTaskFieldId;

// One hour east of UTC in winter, two in summer.
const std::string kBerlin = "W. Europe Standard Time";
// Exactly 19737 days of 86400000 ms after 1970. The tests hand it in as a wall-clock midnight of
// the zone, so its true UTC moment is one hour earlier, 23:00 on the 14th.
constexpr int64_t kWinterMidnight = 1705276800000;  // 2024-01-15 00:00 UTC
constexpr int64_t kSummerMidnight = 1721001600000;  // 2024-07-15 00:00 UTC
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kMinuteMs = 60000;

// Gives a test an unsaved task in the Tasks folder and switches the shared zone setting to Berlin,
// so the expected offsets do not depend on the machine. Tests write through task_ and check the
// raw properties through msg_, which is the same message.
class TaskTest : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Read before the overwrite below, because TearDown has to put the old zone back for tests
    // that run later in the same process.
    saved_zone_ = TimeZoneName.Get();
    TimeZoneName.Set(kBerlin);
    folder_ = env().Special(PR_IPM_TASK_ENTRYID);
    ASSERT_TRUE(folder_);
    task_ = std::make_unique<TLibOlTask>(session());
    ASSERT_EQ(task_->CreateInFolder(folder_.get(), msg_), S_OK);
  }
  void TearDown() override {
    // The wrapper goes first: the destructor of a created task saves once more, so its message,
    // folder and session must still be alive. The base TearDown comes last for the same reason.
    task_.reset();
    msg_.reset();
    folder_.reset();
    TimeZoneName.Set(saved_zone_);
    StoreFixture::TearDown();
  }

  // Named properties have no fixed tag. The id is looked up from the property set and the number
  // on the message at hand, then joined with the type.
  ULONG Task(LONG lid, ULONG type) { return IdTag(msg_.get(), PSETID_Task, lid, type); }
  ULONG Common(LONG lid, ULONG type) { return IdTag(msg_.get(), PSETID_Common, lid, type); }
  std::string Get(T id) {
    std::string text;
    task_->GetField(id, text);
    return text;
  }
  // A wrapper of the same message as a later receive pass would make it.
  std::unique_ptr<TLibOlTask> Reattach() {
    // The new wrapper shares the message, so it sees unsaved values, but it starts with no field
    // marked as set. Tests of IsFieldSet and of the clear pass depend on that fresh start.
    auto w = std::make_unique<TLibOlTask>(session());
    w->Attach(msg_.get());
    return w;
  }

  ComPtr<IMAPIFolder> folder_;
  ComPtr<IMessage> msg_;
  std::unique_ptr<TLibOlTask> task_;

 private:
  std::string saved_zone_;
};

TEST_F(TaskTest, NewTaskIsAReadTask) {
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_MESSAGE_CLASS), "IPM.Task");
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), PR_MESSAGE_FLAGS), MSGFLAG_READ);
  // Compares addresses, so the lookup must return a pointer into the table itself, and moving the
  // entry away from index 7 breaks this line.
  EXPECT_EQ(FindTaskField("percent_complete"), &TaskFields[7]);
  EXPECT_EQ(FindTaskField("participants")->kind, TTaskFieldKind::Participants);
  EXPECT_EQ(FindTaskField("recurrence_type"), nullptr);
}

TEST_F(TaskTest, PriorityStatusAndPercentConvertBetweenServerAndOutlook) {
  struct Case {
    T field;
    std::string text;
    // A double holds the small whole numbers of priority and status exactly, so one column serves
    // them and the fractions of the percentage.
    double stored;  // the stored number
    std::string read;
  } cases[] = {
      {T::Priority, "1", -1, "1"},
      {T::Priority, "2", 0, "2"},
      {T::Priority, "3", 1, "3"},
      {T::Status, "1", 0, "1"},
      {T::Status, "3", 2, "3"},
      {T::Status, "5", 4, "5"},
      {T::PercentComplete, "100", 1.0, "100"},
      {T::PercentComplete, "50", 0.5, "50"},
      // Read back as written, although 0.29 is stored slightly below itself.
      {T::PercentComplete, "29", 0.29, "29"},
      {T::PercentComplete, "57", 0.57, "57"},
      {T::PercentComplete, "12.5", 0.125, "12"},
      {T::PercentComplete, "0", 0.0, "0"},
  };
  // The server's priority is stored less 2 ("1" becomes -1), its status less 1 ("3" becomes 2),
  // and its percentage divided by 100 ("50" becomes 0.5).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    task_->SetField(c.field, c.text);
    EXPECT_TRUE(task_->IsFieldSet(c.field));
    // Reading cannot simply multiply and truncate: 0.29 * 100 gives 28.999999999999996 in doubles,
    // which would read as 28. A real fraction is still dropped, so 0.125 reads as 12.
    EXPECT_EQ(Get(c.field), c.read);
    switch (c.field) {
      case T::Priority:
        EXPECT_EQ(cvtest::ReadLong(msg_.get(), PR_PRIORITY), c.stored);
        break;
      case T::Status:
        EXPECT_EQ(cvtest::ReadLong(msg_.get(), Task(0x8101, PT_LONG)), c.stored);
        break;
      default:
        EXPECT_EQ(cvtest::ReadDouble(msg_.get(), Task(0x8102, PT_DOUBLE)), c.stored);
        // The completion flag is written together with the percentage and must be true at 100 and
        // false for the other values of the table.
        EXPECT_EQ(cvtest::ReadBool(msg_.get(), Task(0x811C, PT_BOOLEAN)), c.text == "100");
    }
  }
  // Every whole percentage survives the round trip.
  for (int p = 0; p <= 100; ++p) {
    task_->SetPercentComplete(std::to_string(p));
    EXPECT_EQ(Get(T::PercentComplete), std::to_string(p));
  }
}

// The server's empty element stands for "no value": the value goes, the
// field counts as set, and the getter reads what the server would send back.
TEST_F(TaskTest, EmptyDatesAndNumbersRemoveTheValue) {
  // Fills the fields through the first wrapper, so that the empty texts written through the second
  // one have real values to remove.
  task_->SetPriority("3");
  task_->SetStatus("2");
  task_->SetPercentComplete("100");
  task_->SetStartDate(std::to_string(kWinterMidnight));
  task_->SetEndDate(std::to_string(kWinterMidnight));
  task_->SetAlarm("15");
  auto fresh = Reattach();
  for (T field : {T::Priority, T::Status, T::PercentComplete, T::StartDate, T::EndDate, T::Alarm}) {
    SCOPED_TRACE(static_cast<int>(field));
    EXPECT_NO_THROW(fresh->SetField(field, ""));
    EXPECT_TRUE(fresh->IsFieldSet(field));
    std::string text;
    fresh->GetField(field, text);
    // A missing reminder reads as zero minutes, while the other fields read as empty text.
    EXPECT_EQ(text, field == T::Alarm ? "0" : "");
  }
}

TEST_F(TaskTest, TextThatIsNoNumberRaisesAndWritesNothing) {
  task_->SetPriority("3");
  task_->SetStatus("2");
  task_->SetPercentComplete("40");
  task_->SetStartDate(std::to_string(kWinterMidnight));
  // With a fresh wrapper no field is marked yet, so a mark found after a failed call could come
  // only from that call.
  auto fresh = Reattach();
  struct Case {
    T field;
    std::string text;
  } cases[] = {{T::Priority, "high"},        {T::Priority, "-2147483647"},
               {T::Status, "2.5"},           {T::Status, " 2"},           {T::PercentComplete, "abc"},
               {T::PercentComplete, "nan"},  {T::PercentComplete, "inf"}, {T::PercentComplete, "50,5"},
               {T::PercentComplete, "0x10"}, {T::StartDate, "soon"},      {T::EndDate, "1e3"},
               {T::Alarm, "15 minutes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The number must fill the whole text: a leading blank, a decimal comma, hex or an exponent in
    // a date all raise. "-2147483647" does parse, but less 2 it is -2147483649, one below what a
    // LONG holds.
    EXPECT_THROW(fresh->SetField(c.field, c.text), EConvertError);
    EXPECT_FALSE(fresh->IsFieldSet(c.field));
  }
  std::string text;
  fresh->GetPriority(text);
  EXPECT_EQ(text, "3");
  fresh->GetStatus(text);
  EXPECT_EQ(text, "2");
  fresh->GetPercentComplete(text);
  EXPECT_EQ(text, "40");
  fresh->GetStartDate(text);
  EXPECT_EQ(text, std::to_string(kWinterMidnight));
  // The end date and the reminder had no value before the failed calls. Both must still be absent,
  // which shows that nothing was written before the exception.
  EXPECT_FALSE(cvtest::ReadFileTime(msg_.get(), Task(0x8105, PT_SYSTIME)));
  EXPECT_FALSE(cvtest::ReadBool(msg_.get(), Common(0x8503, PT_BOOLEAN)));
}

TEST_F(TaskTest, TaskDatesAreStoredAsReceivedAndCommonDatesAsUtcOfTheLocalZone) {
  struct Case {
    T field;
    LONG task_lid, common_lid;
    int64_t ms;
    std::string text;
  } cases[] = {
      {T::StartDate, 0x8104, 0x8516, kWinterMidnight, std::to_string(kWinterMidnight + 999)},
      {T::EndDate, 0x8105, 0x8517, kSummerMidnight, std::to_string(kSummerMidnight)},
  };
  // The pair in the task set keeps the received midnight as it is, and the pair in the common set
  // holds the real UTC moment: 23:00 the day before in winter, 22:00 in summer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    task_->SetField(c.field, c.text);
    EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Task(c.task_lid, PT_SYSTIME)), FileTimeOfMs(c.ms));
    // The offset follows the date being stored and not today's date, so both rows hold whenever
    // the test runs.
    const int64_t offset = c.ms == kWinterMidnight ? kHourMs : 2 * kHourMs;
    EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Common(c.common_lid, PT_SYSTIME)), FileTimeOfMs(c.ms - offset));
    // The milliseconds never reach the store.
    EXPECT_EQ(Get(c.field), std::to_string(c.ms));
  }
  // Whole seconds, truncated toward zero on both sides of 1970.
  task_->SetStartDate("1500");
  EXPECT_EQ(Get(T::StartDate), "1000");
  task_->SetStartDate("-1500");
  // Rounding down would give -2000 here. Integer division toward zero gives -1000.
  EXPECT_EQ(Get(T::StartDate), "-1000");
}

TEST_F(TaskTest, TextFieldsCategoriesAndCompanies) {
  task_->SetTitle("Report");
  // One title goes into three properties, and all of them have to agree after the call.
  for (ULONG tag : {PR_SUBJECT, PR_NORMALIZED_SUBJECT, PR_CONVERSATION_TOPIC})
    EXPECT_EQ(cvtest::ReadStr(msg_.get(), tag), "Report");
  task_->SetNote("Line 1\r\nLine 2");
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_BODY), "Line 1\r\nLine 2");
  task_->SetBillingInformation("");
  // Empty text is stored as an empty string here and does not remove the property, unlike an empty
  // date or number.
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), Common(0x8535, PT_STRING8)), "");
  task_->SetTripMeter("12 km");
  EXPECT_EQ(Get(T::TripMeter), "12 km");

  task_->SetCategories("Work;Home");
  // The text is not split at the semicolon: the keywords hold one element, "Work;Home".
  EXPECT_EQ(cvtest::ReadMvStr(msg_.get(), cvtest::KeywordsTag(msg_.get())), std::vector<std::string>{"Work;Home"});
  auto next = Reattach();
  next->SetCategories("");  // writes nothing, but counts as set
  EXPECT_TRUE(next->IsFieldSet(T::Categories));
  EXPECT_EQ(Get(T::Categories), "Work;Home");

  task_->SetCompanies("");
  // Unlike empty categories, empty companies are written, as a list with one empty element.
  EXPECT_EQ(cvtest::ReadMvStr(msg_.get(), Common(0x8539, PT_MV_STRING8)), std::vector<std::string>{""});
  EXPECT_EQ(Get(T::Companies), "");
  // Stored past the wrapper to get two elements, which the getter joins with a semicolon and a
  // blank.
  cvtest::PutMvStr(msg_.get(), Common(0x8539, PT_MV_STRING8), {"Acme", "Initech"});
  EXPECT_EQ(Get(T::Companies), "Acme; Initech");
}

TEST_F(TaskTest, ReminderIsTakenFromTheStartHeldWhenItIsSet) {
  const ULONG reminder_set = Common(0x8503, PT_BOOLEAN);
  const ULONG reminder_time = Common(0x8502, PT_SYSTIME);
  const ULONG signal_time = Common(0x8560, PT_SYSTIME);

  // Without a start the reminder goes off.
  task_->SetAlarm("15");
  // The field counts as set although no reminder could be made, so a later clear pass treats it as
  // handled.
  EXPECT_TRUE(task_->IsFieldSet(T::Alarm));
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), reminder_set), false);
  EXPECT_EQ(Get(T::Alarm), "0");

  // The task date is local time of the zone: one hour ahead of UTC in winter.
  task_->SetStartDate(std::to_string(kWinterMidnight));
  struct Case {
    std::string minutes;
    int64_t before_start_ms;
  } cases[] = {{"15", 15 * kMinuteMs},
               {"1440", 1440 * kMinuteMs},
               // Beyond what a 32-bit product of minutes and 60000 holds.
               {"50000", 50000 * kMinuteMs},
               {"-30", -30 * kMinuteMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    task_->SetAlarm(c.minutes);
    // The start is 23:00 UTC on the 14th, so "15" gives 22:45. For "50000" the product is
    // 3000000000 ms, above the 32-bit limit of 2147483647. "-30" puts the reminder at 23:30, after
    // the start.
    const uint64_t expected = FileTimeOfMs(kWinterMidnight - kHourMs - c.before_start_ms);
    EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), reminder_time), expected);
    EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), signal_time), expected);
    EXPECT_EQ(cvtest::ReadBool(msg_.get(), reminder_set), true);
    // The reading is the distance from the start, without a sign.
    EXPECT_EQ(Get(T::Alarm), c.minutes == "-30" ? "30" : c.minutes);
  }

  // A later start does not move a reminder already set.
  task_->SetAlarm("15");
  task_->SetStartDate(std::to_string(kWinterMidnight + 60 * kMinuteMs));
  // The reminder stayed 15 minutes before the old start and the start moved 60 minutes on, so the
  // distance now reads 75.
  EXPECT_EQ(Get(T::Alarm), "75");

  // A reminder that would fall before 1601 is refused and changes nothing.
  EXPECT_THROW(task_->SetAlarm("2147483647"), EConvertError);
  EXPECT_EQ(Get(T::Alarm), "75");

  // Zero switches the reminder off. It does not mean a reminder at the moment of the start.
  task_->SetAlarm("0");
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), reminder_set), false);
  EXPECT_EQ(Get(T::Alarm), "0");
}

TEST_F(TaskTest, ReminderInSummerTime) {
  task_->SetStartDate(std::to_string(kSummerMidnight));
  task_->SetAlarm("15");
  EXPECT_EQ(cvtest::ReadFileTime(msg_.get(), Common(0x8560, PT_SYSTIME)),
            FileTimeOfMs(kSummerMidnight - 2 * kHourMs - 15 * kMinuteMs));
  // Setting and reading must apply the same summer offset. With the winter hour on the reading
  // side the result would be 75.
  EXPECT_EQ(Get(T::Alarm), "15");
}

// Adds one directory entry, user u1 with a name and an address, for tests in which a participant
// is given by id.
class TaskParticipantsTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    // This object is gone when SetUp returns. The tests rely on the values it wrote being found
    // later by the task's own lookup.
    TGroupUser cache;
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersName, "u1", "Ann Lee"));
    ASSERT_TRUE(cache.WriteValue(TGroupUser::kUsersMail, "u1", "ann@example.org"));
  }
};

TEST_F(TaskParticipantsTest, KnownUserAndAddressBecomeToRecipientsAndUnknownIdsNothing) {
  // One entry of each sort: an id found in the directory cache, a plain mail address, and an id
  // that leads to no recipient.
  task_->SetParticipants({"u1", "bob@example.com", "ghost"});
  EXPECT_TRUE(task_->IsFieldSet(T::Participants));
  auto rows = cvtest::Recipients(msg_.get());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Ann Lee");
  EXPECT_EQ(rows[0].address, "ann@example.org");
  // An address has no directory name, so the part before the at sign serves as the name.
  EXPECT_EQ(rows[1].name, "bob");
  EXPECT_EQ(rows[1].address, "bob@example.com");
  for (const auto& row : rows) {
    EXPECT_EQ(row.type, MAPI_TO);
    EXPECT_EQ(row.flags, 1);  // not the organizer
    EXPECT_EQ(row.track, 0);  // none
    EXPECT_EQ(row.object_type, MAPI_MAILUSER);
    EXPECT_TRUE(row.has_entry_id);
  }
  // The separator follows every entry but the last, also one that added nothing.
  const std::string display = "Ann Lee (ann@example.org); bob (bob@example.com); ";
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), IdTag(msg_.get(), PSETID_Appointment, 0x823B, PT_STRING8)), display);
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_DISPLAY_TO), display);
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Task(0x811B, PT_BOOLEAN)), true);
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Task(0x8119, PT_BOOLEAN)), true);
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Common(0x8518, PT_LONG)), 1);

  auto reader = Reattach();
  EXPECT_EQ(reader->GetParticipants(), (std::vector<std::string>{"ann@example.org", "bob@example.com"}));
  // Reading the participants marks them as set too, which keeps a later clear pass from removing
  // the recipients.
  EXPECT_TRUE(reader->IsFieldSet(T::Participants));

  // A new list replaces the old recipients.
  task_->SetParticipants({"ghost"});
  EXPECT_TRUE(cvtest::Recipients(msg_.get()).empty());
  // The single entry is also the last, so it adds neither a name nor a separator and the text is
  // empty.
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_DISPLAY_TO), "");
  // The mode stays 1 although no recipient is left: assigning an unresolvable list still counts as
  // an assignment.
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Common(0x8518, PT_LONG)), 1);
}

TEST_F(TaskParticipantsTest, UnassignedTaskReportsNoParticipantsButMarksThemRead) {
  task_->SetParticipants({"u1"});
  // Turns the assignment flag off past the wrapper and leaves the recipient in place, a state
  // SetParticipants does not produce.
  cvtest::PutBool(msg_.get(), Task(0x811B, PT_BOOLEAN), false);
  auto reader = Reattach();
  EXPECT_TRUE(reader->GetParticipants().empty());
  EXPECT_TRUE(reader->IsFieldSet(T::Participants));
  // The recipients of an unassigned task survive the clear pass.
  EXPECT_FALSE(reader->ClearUnsetFields());
  EXPECT_EQ(cvtest::Recipients(msg_.get()).size(), 1u);
}

TEST_F(TaskParticipantsTest, ClearPassEmptiesEveryUnsetFieldButTheNumbers) {
  task_->SetTitle("Report");
  task_->SetNote("Note");
  task_->SetStartDate(std::to_string(kWinterMidnight));
  task_->SetEndDate(std::to_string(kSummerMidnight));
  task_->SetPriority("3");
  task_->SetBillingInformation("B");
  task_->SetCategories("Work");
  task_->SetPercentComplete("29");
  task_->SetStatus("2");
  task_->SetTripMeter("T");
  task_->SetCompanies("Acme");
  task_->SetParticipants({"u1"});
  task_->SetAlarm("15");
  EXPECT_FALSE(task_->ClearUnsetFields());  // everything was set in this pass

  // Starts a second pass in which the title is the one field sent. The fields set by the first
  // wrapper are unmarked here and open to clearing.
  auto next = Reattach();
  next->SetTitle("Report");
  EXPECT_TRUE(next->ClearUnsetFields());
  std::string text;
  for (const TTaskField& f : TaskFields) {
    // Participants are a list and not a text. Their removal is checked after the loop through the
    // recipients and the assignment properties.
    if (f.kind == TTaskFieldKind::Participants) continue;
    next->GetField(f.id, text);
    SCOPED_TRACE(f.name);
    // Title was set again in this pass. Priority, percentage and status keep their old values
    // although unset, the reminder reads zero, and the remaining fields become empty.
    if (f.id == T::Title)
      EXPECT_EQ(text, "Report");
    else if (f.id == T::Priority)
      EXPECT_EQ(text, "3");
    else if (f.id == T::PercentComplete)
      EXPECT_EQ(text, "29");
    else if (f.id == T::Status)
      EXPECT_EQ(text, "2");
    else if (f.id == T::Alarm)
      EXPECT_EQ(text, "0");
    else
      EXPECT_EQ(text, "");
  }
  // Both dates of each pair are gone; the categories are removed, not kept.
  for (ULONG tag : {Task(0x8104, PT_SYSTIME), Common(0x8516, PT_SYSTIME), Task(0x8105, PT_SYSTIME),
                    Common(0x8517, PT_SYSTIME), cvtest::KeywordsTag(msg_.get())})
    EXPECT_FALSE(cvtest::ReadFileTime(msg_.get(), tag) || cvtest::ReadMvStr(msg_.get(), tag));
  EXPECT_TRUE(cvtest::Recipients(msg_.get()).empty());
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Task(0x811B, PT_BOOLEAN)), false);
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Task(0x8119, PT_BOOLEAN)), false);
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), Common(0x8518, PT_LONG)), 0);
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), PR_DISPLAY_TO), "");

  // Nothing is left to clear; switching the reminder off is no change.
  auto last = Reattach();
  last->SetTitle("Report");
  EXPECT_FALSE(last->ClearUnsetFields());
}

TEST_F(TaskTest, ClearPassOnATaskWithoutAssignmentFlagRemovesRecipients) {
  // The new message has no assignment flag yet. The pass writes it as false and reports a change,
  // so a caller learns that a save is due.
  EXPECT_TRUE(task_->ClearUnsetFields());
  EXPECT_EQ(cvtest::ReadBool(msg_.get(), Task(0x811B, PT_BOOLEAN)), false);
  EXPECT_EQ(cvtest::ReadStr(msg_.get(), IdTag(msg_.get(), PSETID_Appointment, 0x823B, PT_STRING8)), "");
}

TEST_F(TaskTest, NormalizeAssignmentSetsModeAndStateThatArePresent) {
  const ULONG updates = Task(0x811B, PT_BOOLEAN);
  const ULONG mode = Common(0x8518, PT_LONG);
  const ULONG state = Task(0x8113, PT_LONG);
  EXPECT_FALSE(task_->NormalizeAssignment());  // not assigned

  cvtest::PutBool(msg_.get(), updates, true);
  // Only the state is present at first, which separates correcting a value from creating one.
  cvtest::PutLong(msg_.get(), state, 2);
  EXPECT_TRUE(task_->NormalizeAssignment());
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), state), 1);
  EXPECT_FALSE(cvtest::ReadLong(msg_.get(), mode));  // an absent mode is not created
  EXPECT_FALSE(task_->NormalizeAssignment());        // nothing left to change

  // The state is already 1 by now, so the reported change can come from the mode alone.
  cvtest::PutLong(msg_.get(), mode, 2);
  EXPECT_TRUE(task_->NormalizeAssignment());
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), mode), 1);

  // Mode 0 on an unassigned task is legitimate and must stay: the values are corrected only while
  // the assignment flag is true.
  cvtest::PutLong(msg_.get(), mode, 0);
  cvtest::PutBool(msg_.get(), updates, false);
  EXPECT_FALSE(task_->NormalizeAssignment());
  EXPECT_EQ(cvtest::ReadLong(msg_.get(), mode), 0);
}

TEST_F(TaskTest, ValuesSurviveTheSaveAndAnotherSession) {
  task_->SetTitle("Report");
  task_->SetPercentComplete("29");
  task_->SetStartDate(std::to_string(kWinterMidnight));
  task_->SetAlarm("15");
  // Keeping the message open for writing lets the test go on to read its entry id from the same
  // object.
  EXPECT_EQ(task_->Save(KEEP_OPEN_READWRITE), S_OK);
  const auto eid = cvtest::EntryIdOf(msg_.get());
  // A second logon with its own store reads what was saved, not the state of the message object
  // still open in the first session.
  auto other_session = env().Logon();
  auto other_store = cvtest::StoreEnv::OpenDefaultStore(other_session.get());
  auto reopened = env().OpenMessage(eid, other_store.get());
  ASSERT_TRUE(reopened);
  TLibOlTask reader;
  reader.Attach(reopened.get());
  std::string text;
  reader.GetTitle(text);
  EXPECT_EQ(text, "Report");
  reader.GetPercentComplete(text);
  EXPECT_EQ(text, "29");
  // The minutes are not stored as such. They are worked out again from the saved start and
  // reminder time, so both must have been saved and the zone must be unchanged.
  reader.GetAlarm(text);
  EXPECT_EQ(text, "15");
}

// --- Life cycle on an in-memory message -------------------------------------------

TEST(TaskLifeCycle, CreatedTaskIsSavedByEverySaveAndOnceMoreByTheDestructor) {
  auto folder = cvtest::MemoryFolder::Create();
  {
    // The inner block ends the wrapper's life before the checks, so the destructor's save is
    // counted. The folder keeps the message for inspection.
    TLibOlTask task;
    ComPtr<IMessage> m;
    ASSERT_EQ(task.CreateInFolder(folder.get(), m), S_OK);
    EXPECT_EQ(task.GetMessage().get(), m.get());
    EXPECT_EQ(task.Save(KEEP_OPEN_READWRITE), S_OK);
  }
  ASSERT_EQ(folder->Created().size(), 1u);
  EXPECT_EQ(folder->Created()[0]->SaveFlags(), (std::vector<ULONG>{KEEP_OPEN_READWRITE, KEEP_OPEN_READWRITE}));
}

TEST(TaskLifeCycle, AttachedTaskIsSavedOnlyWhenAskedAndAConflictIsForcedThroughOnce) {
  auto m = cvtest::MemoryMessage::Create();
  {
    TLibOlTask task;
    task.Attach(m.get());
    // Makes the first save fail with a conflict. The wrapper repeats it with FORCE_SAVE added, and
    // the caller sees only the final S_OK.
    m->SetChangedElsewhere(true);
    EXPECT_EQ(task.Save(KEEP_OPEN_READWRITE), S_OK);
  }
  // Exactly two saves also show that the destructor of an attached task adds none, unlike that of
  // a created one.
  EXPECT_EQ(m->SaveFlags(), (std::vector<ULONG>{KEEP_OPEN_READWRITE, KEEP_OPEN_READWRITE | FORCE_SAVE}));
  EXPECT_EQ(m->SaveResults(), (std::vector<HRESULT>{MAPI_E_OBJECT_CHANGED, S_OK}));

  m->SetSaveFailure(MAPI_E_DISK_ERROR);
  TLibOlTask task;
  task.Attach(m.get());
  EXPECT_EQ(task.Save(KEEP_OPEN_READWRITE), MAPI_E_DISK_ERROR);
  // Two saves from the block above and one here: an error other than the conflict goes straight
  // back to the caller.
  EXPECT_EQ(m->SaveFlags().size(), 3u);  // no retry
}

TEST(TaskLifeCycle, FolderThatCannotCreateLeavesTheWrapperUnbound) {
  auto folder = cvtest::MemoryFolder::Create();
  folder->SetCreateResult(MAPI_E_NO_ACCESS);
  TLibOlTask task;
  ComPtr<IMessage> m;
  EXPECT_EQ(task.CreateInFolder(folder.get(), m), MAPI_E_NO_ACCESS);
  EXPECT_FALSE(m);
  EXPECT_FALSE(task.GetMessage());
  // Without a message the setters must do nothing and must not fail, because a caller may go on
  // after a refused creation.
  task.SetTitle("x");
  task.SetParticipants({"a@b.org"});
  // The old content shows that the getter empties the caller's string even when there is no
  // message to read.
  std::string text = "stale";
  task.GetTitle(text);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(task.ClearUnsetFields());
  EXPECT_FALSE(task.NormalizeAssignment());
}

}  // namespace
