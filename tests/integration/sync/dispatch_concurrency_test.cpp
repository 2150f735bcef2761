// The change dispatcher and its block senders, the item retrieval and the
// advise sink on their own threads with their real cycles, while the user
// keeps changing contacts: every change reaches the server, every item gets
// the id the server gave it, and the locks are taken in their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlAppointment.h"
#include "core/items/TLibOlContact.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/mapi/store_admin.h"
#include "support/contacts_folder_seed.h"
#include "support/calendar_dates.h"
#include "support/compare_appointment.h"
#include "support/hooked_store.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "support/test_worker.h"
#include "sync/Unit_messages.h"
#include "sync/thread_folder_element_retrieve.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kContacts = cvtest::kSeedContactsFolder;

TEST(DispatchConcurrency, DispatcherSendersRetrievalAndSinkRunTogether) {
  cvtest::Scenario sc(cvtest::Scenario::Options{.seed = cvtest::SeedContactsFolder});
  ASSERT_TRUE(sc.ok());
  TLockOrder::ResetViolations();
  ComPtr<IMAPIFolder> contacts = cvtest::LinkContactsFolder(sc);
  ASSERT_TRUE(contacts);
  auto hooked = std::make_unique<cvtest::HookedStore>(sc);
  ASSERT_TRUE(hooked->ok());
  const auto folder_eid = cvtest::EntryIdOf(contacts.get());
  const TEntryId folder_entry(folder_eid.begin(), folder_eid.end());

  std::shared_ptr<TWorkerThread> dispatcher = TThread::Create<Threadmessages>(5, sc.Info(), sc.Profile());
  std::shared_ptr<TWorkerThread> retrieval =
      TThread::Create<thread_folder_element_retrieve>(sc.Info(), 5, sc.Profile());

  // The user creates contacts and opens the folder now and then (the item
  // retrieval fetches it) while the dispatcher sends; then changes some of
  // them, and opens the folder once more when all is sent. (An edit while
  // the folder is being fetched loses against the server's copy when its
  // notification comes after the fetch began: that is the retrieval's way.)
  constexpr int kCount = 40;
  std::vector<TEntryId> made;
  auto open = [&](const TEntryId& entry) { return open_store_message(sc.store(), entry); };
  auto objectid = [&](const TEntryId& entry) {
    std::string id;
    if (auto m = open(entry)) get_named_string(m.get(), NamedProps::kObjectId, id);
    return id;
  };
  auto all_sent = [&] {
    if (sc.state().Objects(kContacts).size() != kCount) return false;
    for (const auto& e : made)
      if (objectid(e).empty()) return false;
    return MessageChangeQueue.Empty() && SelectedFolderQueue.Empty();
  };
  for (int i = 0; i < kCount; ++i) {
    TLibOlContact contact(sc.session());
    ComPtr<IMessage> message;
    ASSERT_EQ(contact.CreateInFolder(contacts.get(), message), S_OK);
    contact.SetSurname("Person " + std::to_string(i));
    contact.SetCompanyName("Company " + std::to_string(i));
    contact.ComposeSubject();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto eid = cvtest::EntryIdOf(message.get());
    made.emplace_back(eid.begin(), eid.end());
    if (i % 10 == 0) SelectedFolderQueue.Add(folder_entry);
  }
  EXPECT_TRUE(cvtest::WaitUntil(all_sent, 60s));
  // The edits are made while no fetch runs: one that began before an edit's
  // notification came would write the server's copy over it.
  retrieval->SignalStop();
  EXPECT_TRUE(retrieval->WaitFor(10s));
  retrieval.reset();  // its stop event goes with it
  for (int i = 1; i < kCount; i += 4) {
    HRESULT hr;
    do {
      // Edited afresh when the add-in saved it meanwhile.
      ComPtr<IMessage> earlier = open(made[static_cast<size_t>(i)]);
      ASSERT_TRUE(earlier);
      ASSERT_EQ(cvtest::PutStr(earlier.get(), PR_NICKNAME, "changed " + std::to_string(i)), S_OK);
      hr = earlier->SaveChanges(KEEP_OPEN_READWRITE);
    } while (hr == MAPI_E_OBJECT_CHANGED);
    ASSERT_EQ(hr, S_OK);
  }
  auto edits_sent = [&] {
    for (int i = 1; i < kCount; i += 4) {
      const std::string id = objectid(made[static_cast<size_t>(i)]);
      auto object = id.empty() ? std::nullopt : sc.state().Object(std::stoll(id));
      if (!object || object->Field("nickname") != "changed " + std::to_string(i)) return false;
    }
    return MessageChangeQueue.Empty();
  };
  EXPECT_TRUE(cvtest::WaitUntil(edits_sent, 60s));

  // A fetch after them changes nothing.
  retrieval = TThread::Create<thread_folder_element_retrieve>(sc.Info(), 5, sc.Profile());
  SelectedFolderQueue.Add(folder_entry);
  EXPECT_TRUE(cvtest::WaitUntil([&] { return all_sent() && edits_sent(); }, 30s));
  cvplatform::mapi::WaitForNotifications();

  dispatcher->SignalStop();
  retrieval->SignalStop();
  std::array<TThread*, 2> both{dispatcher.get(), retrieval.get()};
  EXPECT_TRUE(TThread::WaitForAll(both, 10s));
  dispatcher.reset();
  retrieval.reset();
  hooked.reset();

  // Every item tied to its own server object, every change there.
  for (size_t i = 0; i < made.size(); ++i) {
    const std::string id = objectid(made[i]);
    ASSERT_FALSE(id.empty());
    auto object = sc.state().Object(std::stoll(id));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->Field("last_name"), "Person " + std::to_string(i));
  }
  for (int i = 1; i < kCount; i += 4) {
    auto local = open(made[static_cast<size_t>(i)]);
    EXPECT_EQ(cvtest::ReadStr(local.get(), PR_NICKNAME), "changed " + std::to_string(i));
  }
  EXPECT_THAT(sc.CompareFolder(kContacts), testing::IsEmpty());
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
}

}  // namespace

namespace {

constexpr int64_t kCalendar = 20;

void CalendarSeed(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  s.AddFolder({.id = kCalendar, .parent = 1, .module = "calendar", .title = "Calendar", .owner = "anna",
               .default_folder = true, .permissions = {{"admin_user", "anna", 128, 128, 128, 128}}});
}

// Series with a modified occurrence each, created while the dispatcher, its
// appointment senders (with their follow-up requests) and the item
// retrieval run on their own threads: every series and every occurrence
// reaches the server once.
TEST(DispatchConcurrency, SeriesAndTheirOccurrencesGoWhileTheRetrievalRuns) {
  cvtest::Scenario sc(cvtest::Scenario::Options{.seed = CalendarSeed});
  ASSERT_TRUE(sc.ok());
  TLockOrder::ResetViolations();
  ComPtr<IMAPIFolder> calendar = sc.env().Special(PR_IPM_APPOINTMENT_ENTRYID);
  ASSERT_EQ(set_named_string(calendar.get(), NamedProps::kObjectId, std::to_string(kCalendar)), S_OK);
  ASSERT_EQ(set_named_string(calendar.get(), NamedProps::kLastSync, "0"), S_OK);
  auto hooked = std::make_unique<cvtest::HookedStore>(sc);
  ASSERT_TRUE(hooked->ok());
  const auto folder_eid = cvtest::EntryIdOf(calendar.get());
  const TEntryId folder_entry(folder_eid.begin(), folder_eid.end());
  cvtest::ComparerScope hook(cvtest::ObjectKind::Appointment, cvtest::CompareAppointment);

  std::shared_ptr<TWorkerThread> dispatcher = TThread::Create<Threadmessages>(5, sc.Info(), sc.Profile());
  std::shared_ptr<TWorkerThread> retrieval =
      TThread::Create<thread_folder_element_retrieve>(sc.Info(), 5, sc.Profile());

  constexpr int kCount = 8;
  std::vector<TEntryId> made;
  for (int i = 0; i < kCount; ++i) {
    // The series and its modified occurrence in its first save, so that no
    // later save of the user's carries anything new.
    TLibOlAppointment a(sc.session());
    ComPtr<IMessage> message;
    ASSERT_EQ(a.CreateInFolder(calendar.get(), message), S_OK);
    a.SetTitle("Series " + std::to_string(i));
    a.CreateRecurrence("daily");
    a.SetStartDate(std::to_string(cvtest::UtcMs(2026, 3, 2, 8 + i)));
    a.SetEndDate(std::to_string(cvtest::UtcMs(2026, 3, 2, 9 + i)));
    a.SetInterval("1");
    a.SetUntil(std::to_string(cvtest::UtcMs(2026, 3, 20)));
    a.UpdateRecurrenceOffsets();
    TLibOlAppointment occurrence(sc.session());
    occurrence.RecurrenceId = "1";
    occurrence.OccurrenceDateMs = cvtest::UtcMs(2026, 3, 5);
    occurrence.Attach(message.get());
    occurrence.SetTitle("Moved " + std::to_string(i));
    occurrence.SetStartDate(std::to_string(cvtest::UtcMs(2026, 3, 5, 14)));
    occurrence.SetEndDate(std::to_string(cvtest::UtcMs(2026, 3, 5, 15)));
    ASSERT_EQ(occurrence.Save(), S_OK);
    auto eid = cvtest::EntryIdOf(message.get());
    made.emplace_back(eid.begin(), eid.end());
    if (i % 3 == 0) SelectedFolderQueue.Add(folder_entry);
  }
  auto all_sent = [&] {
    size_t series = 0, occurrences = 0;
    for (const auto& o : sc.state().Objects(kCalendar)) (o.recurrence_position == 0 ? series : occurrences)++;
    if (series != kCount || occurrences != kCount) return false;
    for (const auto& e : made) {
      auto m = open_store_message(sc.store(), e);
      std::string recid;
      if (!m || !get_named_string(m.get(), NamedProps::kRecId, recid) || recid.empty()) return false;
    }
    return MessageChangeQueue.Empty() && SelectedFolderQueue.Empty();
  };
  EXPECT_TRUE(cvtest::WaitUntil(all_sent, 60s));
  SelectedFolderQueue.Add(folder_entry);
  EXPECT_TRUE(cvtest::WaitUntil([&] { return all_sent(); }, 30s));
  cvplatform::mapi::WaitForNotifications();

  dispatcher->SignalStop();
  retrieval->SignalStop();
  std::array<TThread*, 2> both{dispatcher.get(), retrieval.get()};
  EXPECT_TRUE(TThread::WaitForAll(both, 10s));
  dispatcher.reset();
  retrieval.reset();
  hooked.reset();

  EXPECT_THAT(sc.CompareFolder(kCalendar), testing::IsEmpty());
  EXPECT_THAT(AlertList.Lines(), testing::IsEmpty());
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
}

}  // namespace
