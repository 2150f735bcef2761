// The folder-tree synchronisation and the folder sender against the
// simulated server's state: a state is seeded, one cycle of the real worker
// runs on the test's thread, and the store is compared with what the server
// holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <set>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/alert_lines.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/clock.h"
#include "platform/inet/inet.h"
#include "platform/mapi/store_admin.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_folders_send.h"
#include "sync/change_request.h"
#include "sync/durable_record.h"
#include "sync/folder_state.h"
#include "sync/thread_folder_element_retrieve.h"

using namespace std::chrono_literals;
using testing::IsEmpty;

namespace {

// Ids of the demo seed.
constexpr int64_t kCalendar = 20;
constexpr int64_t kContacts = 21;
constexpr int64_t kSuppliers = 23;
constexpr int64_t kProjects = 24;
constexpr int64_t kTeamContacts = 33;  // ben's, shared with anna
constexpr int64_t kCompanyEvents = 40;  // public

const std::vector<cvtest::Permission> kAnnaAdmin = {{"admin_user", "anna", 128, 128, 128, 128}};

class FolderTree : public ::testing::Test {
 protected:
  FolderTree() : FolderTree(cvtest::Scenario::Options{}) {}
  explicit FolderTree(cvtest::Scenario::Options options) : sc_(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(sc_.ok());
    MapiSession = ComPtr<IMAPISession>::Share(sc_.session());
    DefaultStore = ComPtr<IMsgStore>::Share(sc_.store());
    ForgetAllFolderStates();
    // The profile's durable record, as the hook-in opens it.
    if (auto file = TDurableRecord::FileOf(sc_.Profile())) SetCurrentRecord(TDurableRecord::Open(*file));
    ASSERT_TRUE(CurrentRecord());
    sink_ = ComPtr<IMAPIAdviseSink>(new TFolderAdviseSink());
    ASSERT_EQ(sc_.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink_.get(), &connection_), S_OK);
    folders_ = sc_.Worker<ThreadFolders>(60000, sc_.Info(), sc_.Profile());
    // The sender's own interval: its waits between attempts are let pass in wakes.
    sender_ = sc_.Worker<Threadfolders_send>(2000, sc_.Info(), sc_.Profile());
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : sc_.Lines()) std::cout << "  | " << line << "\n";
    folders_.reset();
    sender_.reset();
    sc_.store()->Unadvise(connection_);
    cvplatform::mapi::WaitForNotifications();
    DefaultStore.reset();
    SetCurrentRecord(nullptr);
    MapiSession.reset();
  }

  // One cycle of each worker, the notifications of their writes delivered.
  bool Fetch() {
    cvplatform::mapi::WaitForNotifications();
    bool ok = folders_->RunOneCycle();
    cvplatform::mapi::WaitForNotifications();
    return ok;
  }
  void Send() {
    cvplatform::mapi::WaitForNotifications();
    EXPECT_TRUE(sender_->RunOneCycle());
    cvplatform::mapi::WaitForNotifications();
  }
  // A fetch, then the sender takes the echoes of its writes (as it would
  // within two seconds), so that the next fetch is not held back by them.
  bool Round() {
    bool ok = Fetch();
    Send();
    return ok;
  }
  // The tree mirrored and the echoes of the worker's writes taken.
  void Mirror() {
    ASSERT_TRUE(Fetch());
    Send();
    ASSERT_THAT(sc_.CompareTree(), IsEmpty());
    sc_.server().ClearLog();
    seen_requests_ = 0;
    sc_.Advance(60000);
  }

  ComPtr<IMAPIFolder> Top() { return sc_.env().Special(PR_IPM_SUBTREE_ENTRYID); }
  ComPtr<IMAPIFolder> Find(int64_t objectid) { return find_folder_by_objectid(Top().get(), std::to_string(objectid)); }
  static std::string Named(IMAPIFolder* f, std::string_view name) {
    std::string v;
    get_named_string(f, name, v);
    return v;
  }
  static std::string Name(IMAPIFolder* f) { return cvtest::ReadStr(f, PR_DISPLAY_NAME).value_or(""); }
  std::string ParentKey(IMAPIFolder* f) {
    return get_entryid_hex(sc_.env().OpenFolder(*cvtest::ReadBinary(f, PR_PARENT_ENTRYID)).get());
  }
  std::string TrashKey() { return get_entryid_hex(sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()); }
  static int64_t Stamp() { return std::stoll("0" + TRegs().ReadString("", kRegLastSyncFolder)); }
  // The newest change of the folders anna sees.
  int64_t NewestFolder() {
    int64_t newest = 0;
    for (const auto& f : sc_.state().FoldersAs("anna")) newest = std::max(newest, f.last_modified);
    return newest;
  }
  std::string ServerTitle(int64_t id) { return sc_.state().Folder(id) ? sc_.state().Folder(id)->title : "<gone>"; }
  // The sender's attempts to deliver since the last call: the server
  // accepted the credentials in the mirror, so each is one request that
  // carries them at once (answered by a fault or carried out).
  size_t Attempts() {
    auto log = sc_.server().Requests();
    size_t n = 0;
    for (size_t i = seen_requests_; i < log.size(); ++i)
      if (log[i].method == "PROPPATCH" && log[i].HasHeader("Authorization")) ++n;
    seen_requests_ = log.size();
    return n;
  }
  // The change requests the server carried out.
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& r : sc_.server().Requests())
      if (r.method == "PROPPATCH" && !r.user.empty()) out.push_back(r.body);
    return out;
  }

  cvtest::Scenario sc_;
  ComPtr<IMAPIAdviseSink> sink_;
  ULONG connection_ = 0;
  std::unique_ptr<cvtest::CycleRunner<ThreadFolders>> folders_;
  std::unique_ptr<cvtest::CycleRunner<Threadfolders_send>> sender_;
  size_t seen_requests_ = 0;
};

TEST_F(FolderTree, FirstRunMirrorsTheRealisticTree) {
  // The directory load's folders.
  auto system = cvtest::CreateSubfolder(Top().get(), "CV System Folders");
  auto addressbook = cvtest::CreateSubfolder(system.get(), "Shared Addressbook");
  EXPECT_EQ(folders_->WaitTime, 1000);
  ASSERT_TRUE(Fetch());

  // Roots translated, defaults taken over, shared and public folders placed,
  // names, owners and permissions as the server has them.
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_EQ(Named(Top().get(), "objectid"), "1");
  EXPECT_EQ(Named(sc_.env().Special(PR_IPM_APPOINTMENT_ENTRYID).get(), "objectid"), std::to_string(kCalendar));
  EXPECT_EQ(Named(sc_.env().Special(PR_IPM_CONTACT_ENTRYID).get(), "objectid"), std::to_string(kContacts));
  auto shared = Find(kTeamContacts);
  ASSERT_TRUE(shared);
  EXPECT_EQ(Name(shared.get()), cvtest::DirectoryDisplayName(sc_.state(), "ben") + " - Team Contacts");
  EXPECT_EQ(Named(shared.get(), "type"), "shared");
  EXPECT_EQ(Named(shared.get(), "owner"), "ben");
  EXPECT_EQ(Name(Find(3).get()), "CV Shared Folders");
  EXPECT_EQ(Name(Find(2).get()), "CV Public Folders");
  EXPECT_EQ(Named(Find(kCompanyEvents).get(), "permissions"),
            "admin_user:128:128:128:128:carla#group:4:4:2:2:staff");
  EXPECT_EQ(Named(addressbook.get(), "objectid"), std::to_string(cvtest::kGlobalAddressBook));
  EXPECT_EQ(Stamp(), NewestFolder());
  EXPECT_EQ(folders_->WaitTime, 60000);

  // The echoes of the worker's writes are dropped; nothing goes back.
  size_t requests = sc_.server().RequestCount();
  Send();
  EXPECT_EQ(sc_.server().RequestCount(), requests);
  EXPECT_TRUE(FolderChangeQueue.Empty());
}

TEST_F(FolderTree, ServerSideRenameMovePermissionsAndDeletion) {
  const int64_t phase = sc_.state().AddFolder(
      {.parent = kProjects, .module = "calendar", .title = "Phase 1", .owner = "anna", .permissions = kAnnaAdmin});
  const int64_t tasks = sc_.state().AddFolder(
      {.parent = phase, .module = "task", .title = "Phase tasks", .owner = "anna", .permissions = kAnnaAdmin});
  Mirror();

  sc_.state().RenameFolder(kProjects, "Projects 2026");
  sc_.state().MoveFolder(kSuppliers, 1);
  sc_.state().UpdateFolder(kCompanyEvents, [](cvtest::ServerFolder& f) {
    f.permissions.push_back({"group", "sales", 2, 2, 0, 0});
  });
  sc_.state().DeleteFolder(phase);
  ASSERT_TRUE(Fetch());

  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_EQ(Named(Find(kProjects).get(), "name"), "Projects 2026");
  EXPECT_EQ(Named(Find(kSuppliers).get(), "parentid"), "1");
  // The deleted folder went into Deleted Items with its subfolder, both
  // without their server ids (nothing of them is sent again).
  EXPECT_FALSE(Find(phase));
  EXPECT_FALSE(Find(tasks));
  ComPtr<IMAPIFolder> trashed;
  ASSERT_TRUE(find_subfolder_by_name(sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get(), trashed, "Phase 1"));
  EXPECT_EQ(Named(trashed.get(), NamedProps::kObjectId), "");
  ComPtr<IMAPIFolder> trashed_tasks;
  ASSERT_TRUE(find_subfolder_by_name(trashed.get(), trashed_tasks, "Phase tasks") ||
              find_subfolder_by_name(sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get(), trashed_tasks, "Phase tasks"));
  EXPECT_EQ(Named(trashed_tasks.get(), NamedProps::kObjectId), "");
  EXPECT_EQ(Stamp(), NewestFolder());

  // Every write was the worker's own: nothing is sent back.
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
}

TEST_F(FolderTree, AParentLaterInTheAnswerOrMissingFromItIsPlacedAllTheSame) {
  // The answer lists folders by id: the child comes before its parent.
  Mirror();
  const int64_t parent = 900, child = 800;
  sc_.state().AddFolder({.id = parent, .parent = 1, .module = "contact", .title = "Late parent", .owner = "anna",
                         .permissions = kAnnaAdmin});
  sc_.state().AddFolder({.id = child, .parent = parent, .module = "task", .title = "Early child", .owner = "anna",
                         .permissions = kAnnaAdmin});
  ASSERT_TRUE(Round());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  const int64_t stamp = Stamp();

  // The parent's response is lost from the answer: the child cannot be
  // placed, the stamp stays, and the next fetch brings both.
  sc_.Advance(60000);
  const int64_t parent2 = 950, child2 = 850;
  sc_.state().AddFolder({.id = parent2, .parent = 1, .module = "contact", .title = "Lost parent", .owner = "anna",
                         .permissions = kAnnaAdmin});
  sc_.state().AddFolder({.id = child2, .parent = parent2, .module = "contact", .title = "Orphan", .owner = "anna",
                         .permissions = kAnnaAdmin});
  sc_.server().AddFault({.kind = cvtest::FaultKind::DropResponse, .method = "PROPFIND",
                         .path = cvtest::kFoldersServlet, .times = 1, .index = -1});
  ASSERT_TRUE(Round());
  EXPECT_FALSE(Find(child2));
  EXPECT_EQ(Stamp(), stamp);
  ASSERT_TRUE(Round());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_EQ(Stamp(), NewestFolder());
}

TEST_F(FolderTree, AFolderWhoseNameIsTakenIsCreatedOnceTheNameIsFree) {
  Mirror();
  // A local folder that is not sent takes the name; a folder of a kind that
  // is not synchronised loses an object id it should not carry.
  auto clash = cvtest::CreateSubfolder(Top().get(), "Clash");
  ASSERT_TRUE(clash);
  auto journal = cvtest::CreateSubfolder(Top().get(), "Journal");
  cvtest::PutStr(journal.get(), PR_CONTAINER_CLASS, "IPF.Journal");
  set_named_string(journal.get(), NamedProps::kObjectId, "77");
  const int64_t stamp = Stamp();
  const int64_t theirs = sc_.state().AddFolder(
      {.parent = 1, .module = "contact", .title = "Clash", .owner = "anna", .permissions = kAnnaAdmin});
  const int64_t fine = sc_.state().AddFolder(
      {.parent = 1, .module = "contact", .title = "Fine", .owner = "anna", .permissions = kAnnaAdmin});
  Send();
  ASSERT_TRUE(Fetch());
  EXPECT_TRUE(Find(fine));
  EXPECT_FALSE(Find(theirs));
  EXPECT_EQ(Named(journal.get(), NamedProps::kObjectId), "");
  EXPECT_EQ(Stamp(), stamp);  // held back: the next fetch brings the folder again

  ASSERT_TRUE(Fetch());
  EXPECT_FALSE(Find(theirs));
  cvtest::PutStr(clash.get(), PR_DISPLAY_NAME, "Mine");
  Send();  // the user's rename goes first (nothing to send for it)
  ASSERT_TRUE(Fetch());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_EQ(Stamp(), NewestFolder());
}

TEST_F(FolderTree, TheStampIsTheNewestChangeItselfSoTheSameSecondIsAskedForAgain) {
  Mirror();
  sc_.state().RenameFolder(kProjects, "First");
  ASSERT_TRUE(Round());
  const int64_t newest = sc_.state().Folder(kProjects)->last_modified;
  EXPECT_EQ(Stamp(), newest);  // not one second later
  // Another change the server records in that same second reaches the
  // store; asking again changes nothing else.
  sc_.state().SetSameSecondChanges(true);
  sc_.state().RenameFolder(kSuppliers, "Second");
  ASSERT_EQ(sc_.state().Folder(kSuppliers)->last_modified, newest);
  ASSERT_TRUE(Round());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  ASSERT_TRUE(Round());
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
}

// The synchronised tree goes from the store while the add-in does not run (a
// new store for the profile, or the profile cleaner's work): the next start
// fetches the whole tree, not what changed since the stamp of the old one.
TEST_F(FolderTree, AStoreWithoutTheSynchronisedTreeFetchesItWhole) {
  Mirror();
  sc_.state().RenameFolder(kProjects, "Later");
  ASSERT_TRUE(Round());  // the stamp now lies past every other folder
  ASSERT_GT(Stamp(), 0);

  auto projects = Find(kProjects);
  ASSERT_TRUE(projects);
  const auto eid = cvtest::EntryIdOf(projects.get());
  projects.reset();
  ASSERT_EQ(Top()->DeleteFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<uint8_t*>(eid.data())),
                                0, nullptr, DEL_FOLDERS | DEL_MESSAGES),
            S_OK);
  ASSERT_EQ(delete_named_string_prop(Top().get(), NamedProps::kObjectId), S_OK);
  cvplatform::mapi::WaitForNotifications();
  FolderChangeQueue.TakeAll();  // no add-in saw it
  bypass_folders.Clear();
  sc_.server().ClearLog();

  folders_ = sc_.Worker<ThreadFolders>(60000, sc_.Info(), sc_.Profile());
  ASSERT_TRUE(Fetch());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  auto requests = sc_.server().Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().body, testing::HasSubstr("<cv:lastsync>0</cv:lastsync>"));
  EXPECT_TRUE(sc_.HasLine("No synchronised folders in the store: fetching all."));
}

TEST_F(FolderTree, PermissionEntriesThatWouldBreakTheTextAreLeftOut) {
  const int64_t id = sc_.state().AddFolder(
      {.parent = 1, .module = "contact", .title = "Shared", .owner = "anna",
       .permissions = {{"admin_user", "anna", 128, 128, 128, 128},
                       {"user", "u:7", 2, 4, 0, 0},
                       {"group", "g#3", 0, 2, 2, 0},
                       {"group", "staff", 0, 2, 2, 0}}});
  ASSERT_TRUE(Round());
  ASSERT_TRUE(Find(id));
  EXPECT_EQ(Named(Find(id).get(), "permissions"), "admin_user:128:128:128:128:anna#group:0:2:2:0:staff");
  EXPECT_TRUE(sc_.HasLine("Permission entry left out: kind=\"user\" entity=\"u:7\" rights=2,4,0,0"));

  // Rights that are not decimal: the entry goes, the folder is applied.
  sc_.Advance(60000);
  sc_.state().RenameFolder(id, "Shared 2");
  std::string answer = cvtest::FolderResponseXml(*sc_.state().Folder(id));
  const std::string staff = "cv:folderpermission=\"0\"";
  answer.replace(answer.rfind(staff), staff.size(), "cv:folderpermission=\"2x\"");
  sc_.server().Script(cvtest::kFoldersServlet, cvtest::HttpResponse::Xml(207, cvtest::Multistatus(answer)));
  ASSERT_TRUE(Round());
  EXPECT_EQ(Name(Find(id).get()), "Shared 2");
  EXPECT_EQ(Named(Find(id).get(), "permissions"), "admin_user:128:128:128:128:anna");
}

TEST_F(FolderTree, AFailingCycleReleasesTheLockAndKeepsTheStamp) {
  Mirror();
  const int64_t stamp = Stamp();
  sc_.state().RenameFolder(kProjects, "Renamed");
  // An answer the worker cannot read at all.
  sc_.server().AddFault(
      {.kind = cvtest::FaultKind::Malformed, .method = "PROPFIND", .path = cvtest::kFoldersServlet, .times = 1});
  EXPECT_FALSE(Fetch());
  EXPECT_TRUE(cvtest::LockIsFree(FolderSyncLock));
  EXPECT_EQ(Stamp(), stamp);
  ASSERT_TRUE(Fetch());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
}

// One entry of the answer the worker cannot read (a folder without its
// owner) does not hold the tree: it is skipped with one line, the rest is
// mirrored and the stamp moves past it.
TEST_F(FolderTree, AnUnreadableEntryIsSkippedAndTheRestOfTheTreeMirrored) {
  Mirror();
  // The stamp moves past the seed's second, so that the answer holds only
  // the two folders changed next (by id: the first is Suppliers).
  sc_.state().RenameFolder(kSuppliers, "Vendors");
  ASSERT_TRUE(Round());
  sc_.Advance(1000);
  sc_.state().RenameFolder(kSuppliers, "Suppliers");
  sc_.state().RenameFolder(kProjects, "Renamed");
  sc_.server().AddFault({.kind = cvtest::FaultKind::OmitElement, .method = "PROPFIND",
                         .path = cvtest::kFoldersServlet, .times = 1, .element = "cv:owner", .index = 1});
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(Name(Find(kProjects).get()), "Renamed");
  EXPECT_EQ(Name(Find(kSuppliers).get()), "Vendors");
  EXPECT_EQ(Stamp(), NewestFolder());
  size_t lines = 0;
  for (const auto& line : sc_.Lines()) lines += line.find("cannot be read and is skipped") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
}

TEST_F(FolderTree, TheFetchWaitsWhileFolderChangesAreQueued) {
  FolderChangeQueue.Add(TEntryId("\x01\x02", 2));
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(sc_.server().RequestCount(), 0u);
  EXPECT_EQ(folders_->WaitTime, 1000);
  FolderChangeQueue.TakeAll();
  ASSERT_TRUE(Fetch());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_EQ(folders_->WaitTime, 60000);
}

TEST_F(FolderTree, AUserFolderBelowASynchronisedOneIsCreatedAndItsEchoDroppedOnce) {
  Mirror();
  auto beta = cvtest::CreateSubfolder(Find(kContacts).get(), "Beta");
  ASSERT_TRUE(beta);
  cvtest::PutStr(beta.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  Send();

  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("<cv:folder_id>21</cv:folder_id><cv:module>contact</cv:module><cv:type>private"
                           "</cv:type><cv:title>Beta</cv:title><cv:permissions><cv:admin_user "
                           "cv:folderpermission=\"128\" cv:objectwritepermission=\"128\""),
            std::string::npos);
  // A folder's set names it by position only, as the server expects it.
  EXPECT_EQ(bodies[0].find("client_id"), std::string::npos);
  const std::string id = Named(beta.get(), NamedProps::kObjectId);
  ASSERT_FALSE(id.empty());
  auto on_server = sc_.state().Folder(std::stoll(id));
  ASSERT_TRUE(on_server);
  EXPECT_EQ(on_server->title, "Beta");
  EXPECT_EQ(on_server->parent, kContacts);
  EXPECT_EQ(Named(beta.get(), "parentid"), "21");
  EXPECT_EQ(Named(beta.get(), "type"), "private");
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());

  // The echo of the write-back is dropped once; a fetch changes nothing.
  sc_.server().ClearLog();
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
  EXPECT_TRUE(bypass_folders.Empty());
  ASSERT_TRUE(Fetch());
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());

  // A later real change is sent.
  cvtest::PutStr(beta.get(), PR_DISPLAY_NAME, "Beta 2");
  Send();
  EXPECT_EQ(ServerTitle(std::stoll(id)), "Beta 2");
}

// Two identical new folders sent at once whose outcome stayed unknown (the
// host died after sending) and that the server made both: before they go
// again the server's list is looked up, and each takes a server folder of
// its own; one another user made is no creation of this user's.
TEST_F(FolderTree, IdenticalFoldersOfUnknownOutcomeTakeOneServerFolderEach) {
  Mirror();
  std::vector<TEntryId> entries;
  std::vector<ComPtr<IMAPIFolder>> made;
  for (const char* name : {"Beta", "Beta 2"}) {
    auto f = cvtest::CreateSubfolder(Find(kContacts).get(), name);
    ASSERT_TRUE(f);
    cvtest::PutStr(f.get(), PR_CONTAINER_CLASS, "IPF.Contact");
    // The store takes a second folder of one name only by a rename.
    cvtest::PutStr(f.get(), PR_DISPLAY_NAME, "Beta");
    auto eid = cvtest::EntryIdOf(f.get());
    entries.emplace_back(eid.begin(), eid.end());
    made.push_back(f);
  }
  cvplatform::mapi::WaitForNotifications();
  // The sets as they were sent, recorded before the request left.
  TChangeBody sent;
  TChangeSet set;
  set.ClientId = "0";
  sent.BeginSet(std::move(set));
  sent.Field("folder_id", std::to_string(kContacts));
  sent.Field("module", "contact");
  sent.Field("type", "private");
  sent.Field("title", "Beta");
  sent.EndSet();
  CurrentRecord()->MarkSent(TPendingKind::Folder, {{entries[0], sent.Sets()[0].Sent}, {entries[1], sent.Sets()[0].Sent}},
                            cvplatform::WallClockUnixMs());
  sc_.Advance(1000);
  sc_.state().AddFolder({.parent = kContacts, .module = "contact", .title = "Beta", .owner = "ben"});
  std::set<std::string> made_there;
  for (int i = 0; i < 2; ++i)
    made_there.insert(std::to_string(sc_.state().AddFolder(
        {.parent = kContacts, .module = "contact", .title = "Beta", .owner = "anna", .permissions = kAnnaAdmin})));

  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
  std::set<std::string> taken;
  for (size_t i = 0; i < made.size(); ++i) {
    taken.insert(Named(made[i].get(), NamedProps::kObjectId));
    auto pending = CurrentRecord()->Find(TPendingKind::Folder, entries[i]);
    EXPECT_TRUE(!pending || pending->SentAt == 0);
  }
  EXPECT_EQ(taken, made_there);
  EXPECT_THAT(AlertList.Lines(), testing::Not(testing::Contains(testing::HasSubstr("Failed to send"))));
  Send();  // the echoes of the write-backs
  EXPECT_THAT(Bodies(), IsEmpty());
  EXPECT_TRUE(FolderChangeQueue.Empty());
}

TEST_F(FolderTree, UserChangesReachTheServer) {
  Mirror();
  // A rename, a mail folder, a folder below a shared one and a folder moved
  // into Deleted Items, all in one request; a default folder touched
  // otherwise is not a change of its own.
  cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, "Renamed");
  cvtest::PutStr(sc_.env().Special(PR_IPM_APPOINTMENT_ENTRYID).get(), PR_COMMENT, "touched");
  auto mail = cvtest::CreateSubfolder(Top().get(), "Letters");
  cvtest::PutStr(mail.get(), PR_CONTAINER_CLASS, "IPF.Note");
  auto below_shared = cvtest::CreateSubfolder(Find(kTeamContacts).get(), "Mine too");
  cvtest::PutStr(below_shared.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  auto suppliers_eid = cvtest::EntryIdOf(Find(kSuppliers).get());
  auto trash = sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID);
  ASSERT_EQ(Find(kContacts)->CopyFolder(static_cast<ULONG>(suppliers_eid.size()),
                                        reinterpret_cast<LPENTRYID>(suppliers_eid.data()), nullptr, trash.get(),
                                        nullptr, 0, nullptr, FOLDER_MOVE | COPY_SUBFOLDERS),
            S_OK);
  Send();

  auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  EXPECT_NE(body.find("<cv:folder_id>1</cv:folder_id><cv:object_id>24</cv:object_id><cv:module>calendar"
                      "</cv:module><cv:type>private</cv:type><cv:title>Renamed</cv:title>"),
            std::string::npos);
  EXPECT_EQ(body.find("<cv:object_id>20</cv:object_id>"), std::string::npos);
  EXPECT_NE(body.find("<cv:module>unbound</cv:module>"), std::string::npos);
  EXPECT_EQ(body.find("Mine too"), std::string::npos);
  EXPECT_NE(body.find("<cv:folder_id>21</cv:folder_id><cv:object_id>23</cv:object_id><cv:method>DELETE"
                      "</cv:method>"),
            std::string::npos);
  EXPECT_EQ(ServerTitle(kProjects), "Renamed");
  EXPECT_FALSE(sc_.state().Folder(kSuppliers));
  EXPECT_FALSE(Named(mail.get(), NamedProps::kObjectId).empty());
  EXPECT_EQ(Named(Find(kProjects).get(), "name"), "Renamed");
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_TRUE(AlertList.Lines().empty());
}

// The add-in's own writes to a folder, notified before one cycle of the
// folder sender: alone they send nothing; together with a change of the
// user's (new permissions, as the permissions page writes them) the folder
// is sent, and the server holds the user's change.
TEST_F(FolderTree, AUserChangeQueuedWithTheEchoesOfTheAddInsWritesIsSent) {
  const int64_t phase = sc_.state().AddFolder(
      {.parent = kProjects, .module = "task", .title = "Phase", .owner = "anna", .permissions = kAnnaAdmin});
  Mirror();
  auto retrieval = sc_.Worker<thread_folder_element_retrieve>(sc_.Info(), 3000, sc_.Profile());
  int round = 0;
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"the folder pass's update",
       [&] {
         sc_.state().RenameFolder(phase, "Phase " + std::to_string(round));
         ASSERT_TRUE(Fetch());
       }},
      {"the folder pass's update and move (two writes)",
       [&] {
         sc_.state().RenameFolder(phase, "Phase " + std::to_string(round));
         sc_.state().MoveFolder(phase, sc_.state().Folder(phase)->parent == kProjects ? 1 : kProjects);
         ASSERT_TRUE(Fetch());
       }},
      {"the item retrieval's stamp and new tasks (three writes)",
       [&] {
         for (int i = 0; i < 2; ++i)
           sc_.state().AddObject({.folder = phase, .kind = cvtest::ObjectKind::Task, .created_by = "anna",
                                  .fields = {{"title", "Task " + std::to_string(round) + "." + std::to_string(i)}}});
         MessageChangeQueue.TakeAll();  // the sink's notes of items: not the retrieval's business here
         auto eid = cvtest::EntryIdOf(Find(phase).get());
         SelectedFolderQueue.Add(TEntryId(eid.begin(), eid.end()));
         ASSERT_TRUE(retrieval->RunOneCycle());
         cvplatform::mapi::WaitForNotifications();
         ASSERT_EQ(FolderChangeQueue.Count(), 3u);
       }},
      {"the folder sender's write-back",
       [&] {
         cvtest::PutStr(Find(phase).get(), PR_DISPLAY_NAME, "Mine " + std::to_string(round));
         cvplatform::mapi::WaitForNotifications();
         // The write-back's notification is queued after the cycle, so that
         // the cycle's own repetition cannot take it.
         ASSERT_EQ(sc_.store()->Unadvise(connection_), S_OK);
         EXPECT_TRUE(sender_->RunOneCycle());
         ASSERT_EQ(ServerTitle(phase), "Mine " + std::to_string(round));
         ASSERT_EQ(sc_.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink_.get(), &connection_), S_OK);
         auto eid = cvtest::EntryIdOf(Find(phase).get());
         FolderChangeQueue.Add(TEntryId(eid.begin(), eid.end()));
       }},
  };
  for (const Case& c : cases) {
    for (bool user_change : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (user_change ? ", with the user's change" : ", alone"));
      ++round;
      sc_.Advance(1000);
      c.write();
      const std::string key = get_entryid_hex(Find(phase).get());
      ASSERT_TRUE(bypass_folders.Contains(key));
      const std::string ben = "share_user:2:" + std::to_string(round) + ":0:0:ben";
      if (user_change) {
        ASSERT_EQ(set_named_string(Find(phase).get(), NamedProps::kPermissions,
                                   "admin_user:128:128:128:128:anna#" + ben),
                  S_OK);
      }
      sc_.server().ClearLog();
      Send();
      EXPECT_TRUE(FolderChangeQueue.Empty());
      EXPECT_FALSE(bypass_folders.Contains(key));
      if (!user_change) {
        EXPECT_THAT(Bodies(), IsEmpty());
        continue;
      }
      ASSERT_EQ(Bodies().size(), 1u);
      const auto folder = sc_.state().Folder(phase);
      ASSERT_TRUE(folder);
      std::string on_server;
      for (const auto& p : folder->permissions)
        on_server += p.kind + ":" + std::to_string(p.folder) + ":" + std::to_string(p.read) + ":" +
                     std::to_string(p.write) + ":" + std::to_string(p.del) + ":" + p.entity + "#";
      EXPECT_EQ(on_server, "admin_user:128:128:128:128:anna#" + ben + "#");
    }
  }
  ASSERT_TRUE(Fetch());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
}

// Deleted Items and the Outbox change whenever a message moves into or out
// of them; they are the store's own folders and never go to the server.
TEST_F(FolderTree, TheStoresDeletedItemsAndOutboxAreNeverSent) {
  Mirror();
  for (ULONG tag : {PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_OUTBOX_ENTRYID}) {
    auto folder = sc_.env().Special(tag);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(cvtest::CreateSavedMessage(folder.get(), "passing through"));
  }
  Send();
  EXPECT_TRUE(Bodies().empty());
  EXPECT_TRUE(FolderChangeQueue.Empty());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
}

TEST_F(FolderTree, AUserRenameNotYetSentSurvivesAFetchOfTheUnchangedFolder) {
  Mirror();
  cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, "Mine now");
  cvplatform::mapi::WaitForNotifications();
  // The fetch runs before the rename's notification is queued, and the
  // server answers the whole (unchanged) tree.
  auto pending = FolderChangeQueue.TakeAll();
  TRegs().WriteString("", kRegLastSyncFolder, "0");
  ASSERT_TRUE(Fetch());
  EXPECT_EQ(Name(Find(kProjects).get()), "Mine now");
  for (auto& entry : pending) FolderChangeQueue.Add(std::move(entry));
  Send();
  EXPECT_EQ(ServerTitle(kProjects), "Mine now");
}

TEST_F(FolderTree, ARefusedFolderGivesOneAlertLine) {
  Mirror();
  // Anna may add items to the public calendar, not subfolders.
  auto refused = cvtest::CreateSubfolder(Find(kCompanyEvents).get(), "Refused");
  cvtest::PutStr(refused.get(), PR_CONTAINER_CLASS, "IPF.Appointment");
  auto fine = cvtest::CreateSubfolder(Find(kContacts).get(), "Fine");
  cvtest::PutStr(fine.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  Send();
  auto lines = AlertList.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": Failed to send folder \"Refused\". HTTP=\"403\",Permission denied"),
            std::string::npos);
  EXPECT_EQ(Named(refused.get(), NamedProps::kObjectId), "");
  EXPECT_EQ(Named(refused.get(), NamedProps::kPermissions), "");
  EXPECT_FALSE(Named(fine.get(), NamedProps::kObjectId).empty());
  Send();  // no retry of a refused folder
  EXPECT_EQ(AlertList.Lines().size(), 1u);
}

// Items the user adds to, changes in or deletes from a public folder they
// may not change notify the folder too: the folder is not sent for them, so
// the server has nothing to refuse. A rename of it is the user's own change:
// it goes, and its refusal is told.
TEST_F(FolderTree, ItemChangesInAFolderTheUserMayNotChangeSendNoFolder) {
  const int64_t company = sc_.state().AddFolder(
      {.parent = 2, .module = "contact", .title = "Company Contacts", .owner = "carla",
       .permissions = {{"admin_user", "carla", 128, 128, 128, 128}, {"group", "staff", 4, 4, 2, 2}}});
  Mirror();
  auto folder = Find(company);
  ASSERT_TRUE(folder);
  auto item = cvtest::CreateSavedMessage(folder.get(), "Maria Lopez");
  ASSERT_TRUE(item);
  auto second = cvtest::CreateSavedMessage(folder.get(), "Tom Schulz");
  ASSERT_TRUE(second);
  cvtest::PutStr(item.get(), PR_SUBJECT, "Maria Lopez-Berg");
  ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto eid = cvtest::EntryIdOf(second.get());
  SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
  ENTRYLIST list{1, &bin};
  ASSERT_EQ(folder->CopyMessages(&list, nullptr, sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get(), 0, nullptr,
                                 MESSAGE_MOVE),
            S_OK);
  cvplatform::mapi::WaitForNotifications();
  ASSERT_FALSE(FolderChangeQueue.Empty()) << "the folder was notified";
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
  EXPECT_THAT(AlertList.Lines(), IsEmpty());
  EXPECT_TRUE(FolderChangeQueue.Empty());

  cvtest::PutStr(Find(company).get(), PR_DISPLAY_NAME, "Our Contacts");
  Send();
  EXPECT_EQ(Bodies().size(), 1u);
  auto lines = AlertList.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"Our Contacts\". HTTP=\"403\",Permission denied"), std::string::npos);
  EXPECT_EQ(ServerTitle(company), "Company Contacts");
  MessageChangeQueue.TakeAll();
}

TEST_F(FolderTree, AnUndeliveredChangeWaitsWithAGrowingWaitAndIsNotLost) {
  Mirror();
  struct Case {
    const char* what;
    cvtest::Fault fault;
    const char* told;  // the alert line's cause
  };
  const Case cases[] = {
      {"server error", {.kind = cvtest::FaultKind::Status, .status = 503, .method = "PROPPATCH", .times = 3},
       "failed on a request (HTTP 503)."},
      {"stall", {.kind = cvtest::FaultKind::Stall, .method = "PROPPATCH", .times = 1}, "could not be reached (result -4)"},
      {"dropped connection", {.kind = cvtest::FaultKind::Drop, .method = "PROPPATCH", .times = 3},
       "could not be reached (result -4)"},
  };
  auto stall = cvplatform::inet::StallTimeout();
  cvplatform::inet::SetStallTimeout(std::chrono::seconds(1));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attempts();
    sc_.server().AddFault(c.fault);
    std::string title = "Renamed " + std::to_string(++round);
    cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, title);

    // Attempts after 0, 2, 4 s (the wakes in between let pass); each failed
    // one leaves the change queued, so the fetch waits for it.
    const bool attempted[] = {true, true, false, true, false, false, false, true};
    size_t expected = 0, made = 0;
    for (bool attempt : attempted) {
      Send();
      expected += attempt ? 1 : 0;
      made += Attempts();
      EXPECT_EQ(made, expected);
      if (ServerTitle(kProjects) == title) break;
      EXPECT_EQ(FolderChangeQueue.Count(), 1u);
      const size_t requests = sc_.server().RequestCount();
      ASSERT_TRUE(Fetch());
      EXPECT_EQ(sc_.server().RequestCount(), requests);  // the user's change goes first
    }
    EXPECT_EQ(ServerTitle(kProjects), title);
    Send();  // the echo of the write-back is dropped
    EXPECT_EQ(Attempts(), 0u);
    EXPECT_TRUE(FolderChangeQueue.Empty());
    // No refusal: the failure is told once, by its cause.
    EXPECT_EQ(AlertList.Lines().size(), 1u);
    EXPECT_THAT(AlertList.Lines(), testing::Each(testing::HasSubstr(c.told)));
    AlertList.Create();
    ResetRequestFailures();
  }
  cvplatform::inet::SetStallTimeout(stall);
  ASSERT_TRUE(Fetch());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
}

TEST_F(FolderTree, AChangeMadeWithoutCredentialsIsSentOnceTheyAreThere) {
  Mirror();
  TRegs().WriteString("", kRegPassword, "");
  cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, "Offline");
  Send();
  EXPECT_EQ(sc_.server().RequestCount(), 0u);
  EXPECT_EQ(FolderChangeQueue.Count(), 1u);
  ASSERT_TRUE(Fetch());  // the change goes first
  EXPECT_EQ(sc_.server().RequestCount(), 0u);
  TRegs().WriteString("", kRegPassword, "secret");
  Send();
  EXPECT_EQ(ServerTitle(kProjects), "Offline");
  Send();  // the echo of the write-back
  EXPECT_TRUE(FolderChangeQueue.Empty());
}

// Any answer but 207 that is not a passing failure is the request rejected:
// a 4xx, and also a proxy's 200 or redirect.
TEST_F(FolderTree, ARejectedRequestIsDroppedAfterThreeAttemptsWithAnAlertLine) {
  Mirror();
  for (int status : {400, 200, 302}) {
    SCOPED_TRACE(status);
    const size_t before = AlertList.Lines().size();
    sc_.server().AddFault({.kind = cvtest::FaultKind::Status, .status = status, .method = "PROPPATCH"});
    cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, "Rejected");
    Attempts();
    for (int wake = 0; wake < 4; ++wake) Send();  // attempts at 0, 2 and 6 s
    EXPECT_EQ(Attempts(), 3u);
    auto lines = AlertList.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("Failed to send folder \"Rejected\". HTTP=\"" + std::to_string(status) + "\""),
              std::string::npos);
    // The folder has the server's name again: nothing more to send.
    EXPECT_EQ(Name(Find(kProjects).get()), "Projects");
    Send();
    EXPECT_EQ(Attempts(), 0u);
    EXPECT_TRUE(FolderChangeQueue.Empty());
    sc_.server().ClearFaults();
  }

  // The folder's next change travels as usual.
  cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, "Accepted");
  Send();
  EXPECT_EQ(ServerTitle(kProjects), "Accepted");
  EXPECT_EQ(AlertList.Lines().size(), 3u);
}

// The folder's permission text as the server holds it.
std::string ServerPermissions(const cvtest::ServerState& state, int64_t id) {
  std::string text;
  const auto folder = state.Folder(id);
  for (const auto& p : folder->permissions)
    text += p.kind + ":" + std::to_string(p.folder) + ":" + std::to_string(p.read) + ":" + std::to_string(p.write) +
            ":" + std::to_string(p.del) + ":" + p.entity + "#";
  return text;
}

// Items created, changed, moved and deleted in a folder notify the folder
// too: that is no change of the folder's own, so another user's rename and
// permissions stay on the server, and the next fetch brings them.
TEST_F(FolderTree, AnotherUsersRenameAndPermissionsSurviveTheUsersItemChanges) {
  Mirror();
  sc_.state().RenameFolder(kSuppliers, "Vendors");
  sc_.state().UpdateFolder(kContacts, [](cvtest::ServerFolder& f) {
    f.permissions.push_back({"share_user", "ben", 4, 4, 2, 0});
  });
  const std::string permissions = ServerPermissions(sc_.state(), kContacts);
  for (int64_t id : {kSuppliers, kContacts}) {
    auto folder = Find(id);
    auto item = cvtest::CreateSavedMessage(folder.get(), "Erik Lund");
    ASSERT_TRUE(item);
    cvtest::PutStr(item.get(), PR_SUBJECT, "Erik Lund-Berg");
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto eid = cvtest::EntryIdOf(item.get());
    item.reset();
    SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  }
  cvplatform::mapi::WaitForNotifications();
  ASSERT_FALSE(FolderChangeQueue.Empty()) << "the folders were notified";
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
  EXPECT_EQ(ServerTitle(kSuppliers), "Vendors");
  EXPECT_EQ(ServerPermissions(sc_.state(), kContacts), permissions);
  ASSERT_TRUE(Round());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_EQ(Name(Find(kSuppliers).get()), "Vendors");
  MessageChangeQueue.TakeAll();
}

// The server's title of a default folder differs from the mail client's
// name of it: the folder keeps its name, and the server its title, also
// when the folder is sent for a change of its own.
TEST_F(FolderTree, ADefaultFolderNeverSendsItsNameAsARename) {
  sc_.state().RenameFolder(kCalendar, "Kalender");
  ASSERT_TRUE(Fetch());
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
  auto calendar = sc_.env().Special(PR_IPM_APPOINTMENT_ENTRYID);
  EXPECT_EQ(Name(calendar.get()), "Calendar");
  ASSERT_TRUE(cvtest::CreateSavedMessage(calendar.get(), "Lunch"));
  sc_.Advance(60000);
  ASSERT_TRUE(Round());
  EXPECT_THAT(Bodies(), IsEmpty());

  ASSERT_EQ(set_named_string(calendar.get(), NamedProps::kPermissions,
                             Named(calendar.get(), NamedProps::kPermissions) + "#share_user:4:4:0:0:ben"),
            S_OK);
  Send();
  ASSERT_EQ(Bodies().size(), 1u);
  EXPECT_NE(Bodies()[0].find("<cv:title>Kalender</cv:title>"), std::string::npos);
  EXPECT_EQ(ServerTitle(kCalendar), "Kalender");
  EXPECT_NE(ServerPermissions(sc_.state(), kCalendar).find("ben"), std::string::npos);
  EXPECT_EQ(Name(calendar.get()), "Calendar");
  MessageChangeQueue.TakeAll();
}

// A rename the server refuses: one alert line, the folder takes the
// server's title again, and its items' notifications send nothing more.
TEST_F(FolderTree, ARefusedRenameReturnsToTheServersTitleAndIsNotSentAgain) {
  Mirror();
  sc_.sim().RefuseNextSets(cvtest::kFoldersServlet, 1, "403", "Permission denied");
  cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, "Mine");
  Send();
  ASSERT_EQ(AlertList.Lines().size(), 1u);
  EXPECT_NE(AlertList.Lines()[0].find("Failed to send folder \"Mine\". HTTP=\"403\""), std::string::npos);
  EXPECT_EQ(Name(Find(kProjects).get()), "Projects");
  sc_.server().ClearLog();
  ASSERT_TRUE(cvtest::CreateSavedMessage(Find(kProjects).get(), "Review"));
  Send();
  ASSERT_TRUE(Round());
  EXPECT_THAT(Bodies(), IsEmpty());
  EXPECT_EQ(AlertList.Lines().size(), 1u);
  EXPECT_EQ(ServerTitle(kProjects), "Projects");
  // The user's next rename goes.
  cvtest::PutStr(Find(kProjects).get(), PR_DISPLAY_NAME, "Mine again");
  Send();
  EXPECT_EQ(ServerTitle(kProjects), "Mine again");
  MessageChangeQueue.TakeAll();
}

// What the mail client does to a synchronised folder, as the store notifies
// it: moved into Deleted Items, deleted for good, moved out of the
// synchronised tree (deletions on the server), moved below another
// synchronised folder (a move on the server). Nothing comes back.
TEST_F(FolderTree, MovesAndDeletionsOfTheUserReachTheServer) {
  const int64_t spare = sc_.state().AddFolder(
      {.parent = 1, .module = "task", .title = "Spare", .owner = "anna", .permissions = kAnnaAdmin});
  const int64_t old = sc_.state().AddFolder(
      {.parent = 1, .module = "task", .title = "Old", .owner = "anna", .permissions = kAnnaAdmin});
  auto system = cvtest::CreateSubfolder(Top().get(), "Archive");  // no server folder
  Mirror();
  auto move = [&](int64_t id, IMAPIFolder* target) {
    auto folder = Find(id);
    auto eid = cvtest::EntryIdOf(folder.get());
    auto parent = sc_.env().OpenFolder(*cvtest::ReadBinary(folder.get(), PR_PARENT_ENTRYID));
    folder.reset();
    return parent->CopyFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), nullptr,
                              target, nullptr, 0, nullptr, FOLDER_MOVE | COPY_SUBFOLDERS);
  };
  ASSERT_EQ(move(kSuppliers, sc_.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()), S_OK);
  ASSERT_EQ(move(kProjects, Find(kContacts).get()), S_OK);
  ASSERT_EQ(move(spare, system.get()), S_OK);
  {
    auto folder = Find(old);
    auto eid = cvtest::EntryIdOf(folder.get());
    folder.reset();
    ASSERT_EQ(Top()->DeleteFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()), 0, nullptr,
                                  DEL_FOLDERS | DEL_MESSAGES),
              S_OK);
  }
  Send();
  EXPECT_FALSE(sc_.state().Folder(kSuppliers));
  EXPECT_FALSE(sc_.state().Folder(spare));
  EXPECT_FALSE(sc_.state().Folder(old));
  ASSERT_TRUE(sc_.state().Folder(kProjects));
  EXPECT_EQ(sc_.state().Folder(kProjects)->parent, kContacts);
  EXPECT_THAT(AlertList.Lines(), IsEmpty());
  // Nothing more to send; the next fetch brings nothing back.
  sc_.server().ClearLog();
  sc_.Advance(60000);
  ASSERT_TRUE(Round());
  ASSERT_TRUE(Round());
  EXPECT_THAT(Bodies(), IsEmpty());
  EXPECT_THAT(sc_.CompareTree(), IsEmpty());
  EXPECT_EQ(Named(Find(kProjects).get(), NamedProps::kParentId), std::to_string(kContacts));
}

// A copy of a synchronised folder is a new folder: it and its items lose
// the original's server ids at once, it is created on the server, its items
// go to the dispatcher as new ones, and the original is never touched.
TEST_F(FolderTree, ACopiedFolderBecomesANewFolderAndTheOriginalIsUntouched) {
  Mirror();
  auto original = Find(kSuppliers);
  auto item = cvtest::CreateSavedMessage(original.get(), "Paper Supplies Ltd");
  ASSERT_EQ(set_named_string(item.get(), NamedProps::kObjectId, "1004"), S_OK);
  ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  ASSERT_EQ(set_named_string(original.get(), NamedProps::kLastSync, "1767603600000"), S_OK);
  Send();
  MessageChangeQueue.TakeAll();
  sc_.server().ClearLog();

  auto eid = cvtest::EntryIdOf(original.get());
  std::string name = "Suppliers 2";
  ASSERT_EQ(Find(kContacts)->CopyFolder(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(eid.data()),
                                        nullptr, Find(kContacts).get(), name.data(), 0, nullptr, COPY_SUBFOLDERS),
            S_OK);
  cvplatform::mapi::WaitForNotifications();
  ComPtr<IMAPIFolder> copy;
  ASSERT_TRUE(find_subfolder_by_name(Find(kContacts).get(), copy, name));
  EXPECT_EQ(Named(copy.get(), NamedProps::kObjectId), "");
  EXPECT_EQ(Named(copy.get(), NamedProps::kLastSync), "");
  auto copied_item = find_message_by_named_string(copy.get(), NamedProps::kObjectId, "1004");
  EXPECT_FALSE(copied_item);
  EXPECT_EQ(Named(Find(kSuppliers).get(), NamedProps::kLastSync), "1767603600000");

  Send();
  const std::string id = Named(copy.get(), NamedProps::kObjectId);
  ASSERT_FALSE(id.empty());
  ASSERT_NE(id, std::to_string(kSuppliers));
  EXPECT_EQ(ServerTitle(std::stoll(id)), name);
  EXPECT_EQ(sc_.state().Folder(std::stoll(id))->parent, kContacts);
  // The copied item goes to the dispatcher, to be created anew.
  ComPtr<IMAPITable> contents;
  ASSERT_EQ(copy->GetContentsTable(0, contents.put()), S_OK);
  RowSetPtr rows = query_all_rows(contents.get(), {PR_ENTRYID});
  ASSERT_EQ(rows.size(), 1u);
  const TEntryId copied(reinterpret_cast<const char*>(rows[0].lpProps[0].Value.bin.lpb), rows[0].lpProps[0].Value.bin.cb);
  const auto queued = MessageChangeQueue.TakeAll();
  EXPECT_NE(std::find(queued.begin(), queued.end(), copied), queued.end());

  cvtest::PutStr(copy.get(), PR_DISPLAY_NAME, "Suppliers copy");
  Send();
  EXPECT_EQ(ServerTitle(std::stoll(id)), "Suppliers copy");
  EXPECT_EQ(ServerTitle(kSuppliers), "Suppliers");
  EXPECT_EQ(sc_.state().Folder(kSuppliers)->parent, kContacts);
  EXPECT_EQ(Named(Find(kSuppliers).get(), NamedProps::kObjectId), std::to_string(kSuppliers));
  MessageChangeQueue.TakeAll();
}

// A folder another user shares is not the user's to rename on the server:
// the rename is not sent, the user is told once, and the folder has the
// server's name again.
TEST_F(FolderTree, ARenameOfASharedFolderIsToldAndUndone) {
  Mirror();
  const std::string shared = Name(Find(kTeamContacts).get());
  cvtest::PutStr(Find(kTeamContacts).get(), PR_DISPLAY_NAME, "Our Team");
  Send();
  EXPECT_THAT(Bodies(), IsEmpty());
  ASSERT_EQ(AlertList.Lines().size(), 1u);
  EXPECT_NE(AlertList.Lines()[0].find("Failed to send folder \"Our Team\""), std::string::npos);
  EXPECT_EQ(Name(Find(kTeamContacts).get()), shared);
  Send();
  EXPECT_EQ(AlertList.Lines().size(), 1u);
  EXPECT_TRUE(FolderChangeQueue.Empty());
}

// A folder whose name a folder of the user's own holds, pass after pass:
// the stamp waits three passes, then the user is told once and the tree
// moves on.
TEST_F(FolderTree, ANameClashLastingThreePassesIsToldOnceAndNoLongerHoldsTheStamp) {
  Mirror();
  ASSERT_TRUE(cvtest::CreateSubfolder(Top().get(), "Clash"));
  const int64_t stamp = Stamp();
  const int64_t theirs = sc_.state().AddFolder(
      {.parent = 1, .module = "contact", .title = "Clash", .owner = "anna", .permissions = kAnnaAdmin});
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(Round());
    EXPECT_FALSE(Find(theirs));
    if (pass < 3) EXPECT_EQ(Stamp(), stamp);
    else EXPECT_EQ(Stamp(), NewestFolder());
    EXPECT_EQ(AlertList.Lines().size(), pass < 3 ? 0u : 1u);
  }
  EXPECT_NE(AlertList.Lines()[0].find("Failed to create folder \"Clash\""), std::string::npos);
}

// Twelve contact folders of anna's below the private root and each other.
void TwelveFolders(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  for (int i = 0; i < 12; ++i)
    s.AddFolder({.id = 20 + i, .parent = i < 4 ? 1 : 20 + i % 4, .module = "contact", .title = "F" + std::to_string(i),
                 .owner = "anna", .permissions = kAnnaAdmin});
}

// Both folder workers with their real cycles, the advise sink, the item
// retrieval and the user at once: every user change reaches the server,
// every server change the store, in the one lock order.
TEST(FoldersConcurrency, BothWorkersTheSinkTheItemRetrievalAndTheUserTogether) {
  cvtest::Scenario sc(cvtest::Scenario::Options{.seed = TwelveFolders});
  ASSERT_TRUE(sc.ok());
  TLockOrder::ResetViolations();
  MapiSession = ComPtr<IMAPISession>::Share(sc.session());
  ComPtr<IMAPIAdviseSink> sink(new TFolderAdviseSink());
  ULONG connection = 0;
  ASSERT_EQ(sc.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink.get(), &connection), S_OK);

  auto folders = TThread::Create<ThreadFolders>(20, sc.Info(), sc.Profile());
  auto sender = TThread::Create<Threadfolders_send>(5, sc.Info(), sc.Profile());
  // The item retrieval fetches the folders the user opens: ItemSyncLock for
  // its cycle, FolderSyncLock inside it while it applies an answer.
  auto element = TThread::Create<thread_folder_element_retrieve>(sc.Info(), 7, sc.Profile());
  auto top = sc.env().Special(PR_IPM_SUBTREE_ENTRYID);
  auto all_mirrored = [&] {
    for (int id = 20; id < 32; ++id)
      if (!find_folder_by_objectid(top.get(), std::to_string(id))) return false;
    return true;
  };
  ASSERT_TRUE(cvtest::WaitUntil(all_mirrored, 60000ms));
  // The user renames folders while the server renames others.
  for (int i = 0; i < 6; ++i) {
    auto mine = find_folder_by_objectid(top.get(), std::to_string(20 + i));
    ASSERT_TRUE(mine);
    cvtest::PutStr(mine.get(), PR_DISPLAY_NAME, "user " + std::to_string(i));
    sc.Advance(1000);
    sc.state().RenameFolder(26 + i, "server " + std::to_string(i));
    auto eid = cvtest::EntryIdOf(mine.get());
    SelectedFolderQueue.Add(TEntryId(eid.begin(), eid.end()));
  }
  auto converged = [&] {
    for (int i = 0; i < 6; ++i) {
      if (sc.state().Folder(20 + i)->title != "user " + std::to_string(i)) return false;
      auto theirs = find_folder_by_objectid(top.get(), std::to_string(26 + i));
      if (!theirs || cvtest::ReadStr(theirs.get(), PR_DISPLAY_NAME) != "server " + std::to_string(i)) return false;
    }
    return SelectedFolderQueue.Empty();
  };
  EXPECT_TRUE(cvtest::WaitUntil(converged, 60000ms));

  TThread* three[] = {folders.get(), sender.get(), element.get()};
  folders->SignalStop();
  sender->SignalStop();
  element->SignalStop();
  EXPECT_TRUE(TThread::WaitForAll(three, 3000ms));
  sc.store()->Unadvise(connection);
  folders.reset();
  sender.reset();
  element.reset();
  cvplatform::mapi::WaitForNotifications();
  MapiSession.reset();

  EXPECT_THAT(sc.CompareTree(), IsEmpty());
  size_t item_fetches = 0;
  for (const auto& r : sc.server().Requests())
    if (r.method == "PROPFIND" && r.path == cvtest::kContactsServlet && !r.user.empty()) ++item_fetches;
  EXPECT_GT(item_fetches, 0u);
  EXPECT_TRUE(AlertList.Lines().empty());
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
  for (TCriticalSection* lock : {&ItemSyncLock, &FolderSyncLock, &AlertLock})
    EXPECT_TRUE(cvtest::LockIsFree(*lock)) << lock->Name();
}

}  // namespace
