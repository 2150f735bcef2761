// The scenario harness: one worker cycle on the test's thread against the
// seeded server, and the comparison of store and server.
#include "support/scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/mapi/Unit_Mapi.h"
#include "core/Unit_debugging.h"
#include "platform/common/clock.h"
#include "support/test_worker.h"
#include "vocabulary/vocabulary.h"

namespace {

using cvtest::Scenario;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// A state with one private contacts folder holding one contact.
void SmallSeed(cvtest::ServerState& s) {
  // The folder's owner and permission row and the contact's creator below name this user by uid,
  // so a changed uid has to change in all of them.
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  s.AddFolder({.id = 20, .parent = 1, .module = "contact", .title = "People", .owner = "anna",
               .permissions = {{"admin_user", "anna", 128, 128, 128, 128}}});
  // The last part of the comparison test rests on these values: a local message is matched by
  // objectid 100, and Lopez differs by one letter from the text its hook passes in.
  s.AddObject({.id = 100, .folder = 20, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
               .fields = {{"last_name", "Lopez"}}});
}

// The cycle writes what it saw into locals captured by reference. They can be read without a lock
// afterwards because the cycle runs on this same thread and has returned by then.
TEST(Scenario, OneCycleRunsOnTheTestsThreadAgainstTheSeededServer) {
  Scenario sc;
  ASSERT_TRUE(sc.ok());
  std::thread::id ran_on;
  int status = 0;
  std::string answer;
  auto worker = sc.Worker<cvtest::TestWorker>(
      TWorkerSetup{.Interval = 60000, .StopEventName = "scenario test worker"},
      [&](cvtest::TestWorker& self) {
        ran_on = std::this_thread::get_id();
        debug_write("cycle ran");
        self.Info.Method = "PROPFIND";
        self.Info.Path = "servlet/webdav.folders";
        TMemoryStream body(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\" "
                                       "xmlns:cv=\"") +
                           CvNamespaceUri + "\"><D:prop><cv:lastsync>0</cv:lastsync></D:prop></D:propfind>"),
            response;
        status = self.SendRequest(body, response);
        answer = response.Data();
      },
      sc.Profile(), sc.Info());
  ASSERT_TRUE(worker->Store);
  EXPECT_TRUE(worker->RunOneCycle());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(worker->cycles, 1);
  EXPECT_EQ(status, 207);  // the settings point at the server, the login is the seed's
  EXPECT_NE(answer.find("<D:href>20</D:href>"), std::string::npos);
  EXPECT_TRUE(sc.HasLine("cycle ran"));
  // The server fills in user only for a login it accepted, so the name shows more than that
  // credentials were sent.
  EXPECT_EQ(sc.server().Requests().back().user, "anna");
}

TEST(Scenario, ACycleThatThrowsEndsAndReleasesItsLocks) {
  // The cycle throws before it would send anything, so no server data is needed.
  Scenario sc(Scenario::Options{.no_seed = true});
  auto worker = sc.Worker<cvtest::TestWorker>(
      TWorkerSetup{.Interval = 2000, .StopEventName = "scenario throwing worker"},
      [](cvtest::TestWorker&) {
        // Taken before the throw, so that unwinding has a lock to give back. Without the guard the
        // check for a free lock below would prove nothing.
        TLockGuard lock(ItemSyncLock);
        throw std::runtime_error("bad answer");
      },
      sc.Profile(), sc.Info());
  // False tells that the cycle ended by an exception; the exception itself does not reach the
  // test.
  EXPECT_FALSE(worker->RunOneCycle());
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
  EXPECT_TRUE(sc.HasLine("Cycle ended by an error: bad answer"));
}

TEST(Scenario, TheClocksOfBothSidesMoveTogether) {
  Scenario sc;
  EXPECT_EQ(cvplatform::WallClockUnixMs(), cvtest::kDefaultStart);
  // The step is in milliseconds, so both clocks move on by 90 seconds.
  sc.Advance(90'000);
  EXPECT_EQ(cvplatform::WallClockUnixMs(), cvtest::kDefaultStart + 90'000);
  EXPECT_EQ(sc.state().Now(), cvtest::kDefaultStart + 90'000);
  // The change has to follow the step: its time stamp is then the start plus 90000, which shows
  // that the server's data uses the moved clock too.
  sc.state().SetField(1020, "title", "Dentist (moved)");
  EXPECT_EQ(sc.state().Object(1020)->last_modified, cvtest::kDefaultStart + 90'000);
}

// Works through the differences one by one, so each step relies on the store as the step before
// left it. The lists are compared whole and in order, which also catches a difference too many.
TEST(Scenario, TheComparisonListsWhatStoreAndServerDoNotShare) {
  Scenario sc(Scenario::Options{.seed = SmallSeed});
  ASSERT_TRUE(sc.ok());
  // An empty store: the IPM subtree, both roots and the folder are missing.
  EXPECT_THAT(sc.CompareTree(), ElementsAre("IPM subtree: objectid local \"\" server \"1\"",
                                            "folder 20 \"People\": missing in the store",
                                            "root 2: missing in the store", "root 3: missing in the store"));

  // The tree as the folder-tree synchronisation leaves it.
  ComPtr<IMAPIFolder> ipm = open_ipm_subtree(sc.store());
  // Removes the first line of the list above, where the local id was empty and the server's was 1.
  ASSERT_EQ(set_named_string(ipm.get(), "objectid", "1"), S_OK);
  ComPtr<IMAPIFolder> pub, shared, people;
  ASSERT_EQ(create_server_folder(ipm.get(), "CV Public Folders", "IPF.Note", "2", "-1", "", "", "public", pub), S_OK);
  ASSERT_EQ(create_server_folder(ipm.get(), "CV Shared Folders", "IPF.Note", "3", "-1", "", "", "shared", shared),
            S_OK);
  // All but the last part of the permissions agrees with the seed, so exactly one difference is
  // left. The seeded row for anna reads as type, four rights and then the name.
  ASSERT_EQ(create_server_folder(ipm.get(), "People", "IPF.Contact", "20", "1", "admin_user:128:128:128:128:wrong",
                                 "anna", "private", people),
            S_OK);
  EXPECT_THAT(sc.CompareTree(),
              ElementsAre("folder 20 \"People\": permissions local \"admin_user:128:128:128:128:wrong\" server "
                          "\"admin_user:128:128:128:128:anna\""));
  ASSERT_EQ(set_named_string(people.get(), "permissions", "admin_user:128:128:128:128:anna"), S_OK);
  EXPECT_THAT(sc.CompareTree(), IsEmpty());

  // The items: the contact is missing, a local one without objectid is not sent yet.
  EXPECT_THAT(sc.CompareFolder(20), ElementsAre("folder 20: contact 100 missing in the store"));
  ComPtr<IMessage> local = cvtest::CreateSavedMessage(people.get(), "Lopez");
  // Contains is used because contact 100 still has no counterpart in the store and may be listed
  // beside this item.
  EXPECT_THAT(sc.CompareFolder(20), Contains("folder 20: item \"Lopez\" has no objectid"));
  ASSERT_EQ(set_named_string(local.get(), "objectid", "100"), S_OK);
  // Property changes on a MAPI message stay with the open object until they are saved, unlike
  // those on the folder above.
  ASSERT_EQ(local->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_THAT(sc.CompareFolder(20), IsEmpty());

  // A hook per kind compares fields.
  cvtest::ComparerScope hook(cvtest::ObjectKind::Contact,
                             [](IMessage*, const cvtest::ServerObject& o, const cvtest::ServerState&,
                                const std::string& what, std::vector<std::string>& diffs) {
                               // The local value is a constant instead of one read from the
                               // message, so the hook is sure to yield a difference although the
                               // items match.
                               cvtest::CompareText(what, "last_name", "Lopes", o.Field("last_name"), diffs);
                             });
  EXPECT_THAT(sc.CompareFolder(20), ElementsAre("contact 100: last_name local \"Lopes\" server \"Lopez\""));

  // A folder the server deleted is reported as not on the server.
  sc.state().DeleteFolder(20);
  EXPECT_THAT(sc.CompareTree(), ElementsAre("folder 20 \"People\": not on the server"));
}

}  // namespace
