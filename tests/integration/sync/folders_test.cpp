// The folder-tree synchronisation and the folder sender against the
// simulated server: the server's folder tree is seeded, one cycle of the real
// worker runs on the test's thread, and the store is compared with what the
// server holds.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <regex>

#include "core/TRegs.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/inet/inet.h"
#include "platform/mapi/store_admin.h"
#include "server/groupware_server.h"
#include "support/debug_lines.h"
#include "support/item_props.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_folders_send.h"
#include "sync/thread_folder_element_retrieve.h"

using namespace std::chrono_literals;

namespace {

// The workers with their cycle callable from the test's thread.
class FoldersWorker : public ThreadFolders {
 public:
  using ThreadFolders::ThreadFolders;
  using ThreadFolders::Cycle;
  using ThreadFolders::WaitTime;
};
class FoldersSender : public Threadfolders_send {
 public:
  using Threadfolders_send::Threadfolders_send;
  using Threadfolders_send::Cycle;
};

// A folder tree on the server's side.
struct ServerFolder {
  int id = 0;
  int parent = 1;
  std::string type = "private";
  std::string module = "contact";
  std::string title;
  std::string owner = "user";
  bool is_default = false;
  std::string permissions_xml = "<cv:admin_user cv:folderpermission=\"128\" cv:objectreadpermission=\"128\" "
                                "cv:objectwritepermission=\"128\" cv:objectdeletepermission=\"128\">user"
                                "</cv:admin_user>";
  int64_t modified = 0;
  bool deleted = false;
};

class FolderServer {
 public:
  explicit FolderServer(cvtest::GroupwareServer& server) {
    server.Route("PROPFIND", cvtest::kFoldersServlet, [this](const cvtest::HttpRequest& r) { return Fetch(r); });
    server.Route("PROPPATCH", std::string(cvtest::kFoldersServlet) + "/foo.xml",
                 [this](const cvtest::HttpRequest& r) { return Change(r); });
  }
  void Put(ServerFolder f) {
    std::lock_guard lock(mu_);
    f.modified = now_;
    folders_[f.id] = std::move(f);
  }
  template <class Fn>
  void Edit(int id, Fn&& fn) {
    std::lock_guard lock(mu_);
    fn(folders_.at(id));
    folders_.at(id).modified = now_;
  }
  std::optional<ServerFolder> Get(int id) {
    std::lock_guard lock(mu_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<ServerFolder> All() {
    std::lock_guard lock(mu_);
    std::vector<ServerFolder> out;
    for (auto& [id, f] : folders_) out.push_back(f);
    return out;
  }
  void Advance(int64_t ms) {
    std::lock_guard lock(mu_);
    now_ += ms;
  }
  int64_t Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::vector<int> order;  // answer order; empty: by id

 private:
  cvtest::HttpResponse Fetch(const cvtest::HttpRequest& r) {
    std::smatch m;
    int64_t since = 0;
    if (std::regex_search(r.body, m, std::regex("<cv:lastsync>(-?[0-9]+)</cv:lastsync>"))) since = std::stoll(m[1]);
    std::lock_guard lock(mu_);
    std::string out;
    std::vector<int> ids = order;
    if (ids.empty())
      for (auto& [id, f] : folders_) ids.push_back(id);
    for (int id : ids) {
      const ServerFolder& f = folders_.at(id);
      if (f.modified < since) continue;
      out += "<D:response><D:href>" + std::to_string(f.id) + "</D:href><D:propstat><D:prop>";
      if (f.deleted) {
        out += "<cv:object_status>DELETE</cv:object_status><cv:object_id>" + std::to_string(f.id) + "</cv:object_id>";
      } else {
        out += "<cv:object_status>CHANGED</cv:object_status><cv:type>" + f.type + "</cv:type><cv:last_modified>" +
               std::to_string(f.modified) + "</cv:last_modified><cv:owner>" + f.owner +
               "</cv:owner><cv:defaultfolder>" + (f.is_default ? "true" : "false") +
               "</cv:defaultfolder><cv:title>" + f.title + "</cv:title><cv:folder_id>" + std::to_string(f.parent) +
               "</cv:folder_id><cv:module>" + f.module + "</cv:module><cv:permissions>" + f.permissions_xml +
               "</cv:permissions>";
      }
      out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
    }
    return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(out));
  }

  cvtest::HttpResponse Change(const cvtest::HttpRequest& r) {
    TxmlParserMS parser;
    auto root = parser.Parse(r.body);
    if (!root) return cvtest::HttpResponse::Text(400, "bad body");
    TxmlNode* update = root->Find("D:propertyupdate");
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& set : update->Children) {
      TxmlNode* prop = set->Find("D:prop");
      auto text = [&](const char* name) {
        TxmlNode* n = prop->FindChild(name);
        return n ? n->Text : std::string();
      };
      int id = 0;
      std::string status = "200";
      if (!text("cv:object_id").empty()) id = std::stoi(text("cv:object_id"));
      if (text("cv:method") == "DELETE") {
        if (folders_.count(id)) {
          folders_[id].deleted = true;
          folders_[id].modified = now_;
        }
      } else if (text("cv:title") == "refuse me") {
        status = "403";
      } else {
        if (id == 0) id = next_id_++;
        ServerFolder& f = folders_[id];
        f.id = id;
        f.parent = std::stoi(text("cv:folder_id"));
        f.type = text("cv:type");
        f.module = text("cv:module");
        f.title = text("cv:title");
        TxmlNode* permissions = prop->FindChild("cv:permissions");
        f.permissions_xml.clear();
        if (permissions)
          for (const auto& e : permissions->Children) f.permissions_xml += "<" + e->Name + ">" + e->Text + "</" + e->Name + ">";
        f.modified = now_;
      }
      out += "<D:response><D:href>" + std::to_string(id) + "</D:href><D:propstat><D:status>" + status +
             "</D:status><D:responsedescription>" + (status == "200" ? "" : "not allowed") +
             "</D:responsedescription></D:propstat></D:response>";
    }
    return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(out));
  }

  std::mutex mu_;
  std::map<int, ServerFolder> folders_;
  int64_t now_ = 1700000000000;
  int next_id_ = 500;
};

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    regs_.WriteString("", kRegUserName, "user");
    regs_.WriteString("", kRegPassword, "secret");
    regs_.WriteString("", kRegServer, server_.BaseUrl());
    UserName.Set("user");
    SyncReady = false;  // the workers' own loops stay idle; the test runs cycles
    AlertList.Create();
    bypass_folders.Clear();
    FolderChangeQueue.TakeAll();
    TrashEntryId.Set(get_entryid_hex(env_.Special(PR_IPM_WASTEBASKET_ENTRYID).get()));
    MapiSession = ComPtr<IMAPISession>::Share(env_.session());
    sink_ = ComPtr<IMAPIAdviseSink>(new TFolderAdviseSink());
    ASSERT_EQ(env_.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink_.get(), &connection_), S_OK);
    folders_ = TThread::Create<FoldersWorker>(600000, TURLInfo{}, cvtest::StoreEnv::kProfile);
    // The sender's own interval: its waits between attempts are let pass in wakes.
    sender_ = TThread::Create<FoldersSender>(2000, TURLInfo{}, cvtest::StoreEnv::kProfile);
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& line : lines_.Take(std::chrono::milliseconds(50))) std::cout << "  | " << line << "\n";
    folders_->SignalStop();
    sender_->SignalStop();
    folders_.reset();
    sender_.reset();
    env_.store()->Unadvise(connection_);
    cvplatform::mapi::WaitForNotifications();
    MapiSession.reset();
    FolderChangeQueue.TakeAll();
    bypass_folders.Clear();
    AlertList.Free();
  }

  // One cycle of each worker, the notifications of their writes delivered.
  void FetchTree() {
    cvplatform::mapi::WaitForNotifications();
    folders_->Cycle();
    cvplatform::mapi::WaitForNotifications();
  }
  void SendChanges() {
    cvplatform::mapi::WaitForNotifications();
    sender_->Cycle();
    cvplatform::mapi::WaitForNotifications();
  }

  ComPtr<IMAPIFolder> Top() { return env_.Special(PR_IPM_SUBTREE_ENTRYID); }
  ComPtr<IMAPIFolder> Find(const std::string& objectid) { return find_folder_by_objectid(Top().get(), objectid); }
  static std::string Named(IMAPIFolder* f, const char* name) {
    std::string v;
    get_named_string(f, name, v);
    return v;
  }
  static std::string Name(IMAPIFolder* f) { return cvtest::ReadStr(f, PR_DISPLAY_NAME).value_or(""); }
  std::string ParentOf(IMAPIFolder* f) {
    auto parent = env_.OpenFolder(*cvtest::ReadBinary(f, PR_PARENT_ENTRYID));
    return parent ? Named(parent.get(), "objectid") : "?";
  }
  int64_t Stamp() { return std::stoll("0" + regs_.ReadString("", kRegLastSyncFolder)); }

  cvtest::DebugLines lines_;
  cvtest::StoreEnv env_;
  TRegs regs_;
  cvtest::GroupwareServer server_;
  FolderServer tree_{server_};
  ComPtr<IMAPIAdviseSink> sink_;
  ULONG connection_ = 0;
  std::shared_ptr<FoldersWorker> folders_;
  std::shared_ptr<FoldersSender> sender_;
};

TEST_F(FoldersTest, FirstRunMirrorsTheTree) {
  TGroupUser().WriteValue(TGroupUser::kUsersName, "anna", "Anna Berg");
  tree_.Put({.id = 10, .parent = 1, .module = "calendar", .title = "Calendar", .is_default = true});
  tree_.Put({.id = 11, .parent = 1, .module = "contact", .title = "Contacts", .is_default = true});
  tree_.Put({.id = 12, .parent = 1, .module = "task", .title = "Tasks", .is_default = true});
  tree_.Put({.id = 21, .parent = 20, .module = "contact", .title = "Alpha"});
  tree_.Put({.id = 20, .parent = 1, .module = "contact", .title = "Projects"});
  tree_.Put({.id = 30, .parent = 2, .type = "public", .module = "calendar", .title = "Team"});
  tree_.Put({.id = 40, .parent = 3, .type = "shared", .module = "task", .title = "Todo", .owner = "anna"});
  tree_.Put({.id = 6, .parent = 4, .type = "globaladdressbook", .module = "contact", .title = "Global"});
  tree_.order = {10, 11, 12, 21, 20, 30, 40, 6};
  // The directory load's folders.
  auto system = cvtest::CreateSubfolder(Top().get(), "CV System Folders");
  auto addressbook = cvtest::CreateSubfolder(system.get(), "Shared Addressbook");
  FetchTree();

  EXPECT_EQ(Named(Top().get(), "objectid"), "1");
  auto calendar = env_.Special(PR_IPM_APPOINTMENT_ENTRYID);
  EXPECT_EQ(Named(calendar.get(), "objectid"), "10");
  auto alpha = Find("21");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(Name(alpha.get()), "Alpha");
  EXPECT_EQ(Named(alpha.get(), "permissions"), "admin_user:128:128:128:128:user");
  auto shared = Find("40");
  ASSERT_TRUE(shared);
  EXPECT_EQ(Name(shared.get()), "Anna Berg - Todo");
  EXPECT_EQ(Named(shared.get(), "type"), "shared");
  EXPECT_EQ(ParentOf(shared.get()), "3");
  EXPECT_EQ(Name(Find("3").get()), "CV Shared Folders");
  EXPECT_EQ(Name(Find("2").get()), "CV Public Folders");
  EXPECT_EQ(ParentOf(Find("30").get()), "2");
  EXPECT_EQ(Named(addressbook.get(), "objectid"), "6");
  EXPECT_EQ(Stamp(), tree_.Now());
  EXPECT_EQ(folders_->WaitTime, 600000);

  // The echoes of the worker's writes are dropped; nothing goes back.
  size_t requests = server_.RequestCount();
  SendChanges();
  EXPECT_EQ(server_.RequestCount(), requests);
}


// A tree mirrored once, for the tests of later changes.
class FoldersChangeTest : public FoldersTest {
 protected:
  void SetUp() override {
    FoldersTest::SetUp();
    tree_.Put({.id = 10, .parent = 1, .module = "calendar", .title = "Calendar", .is_default = true});
    tree_.Put({.id = 20, .parent = 1, .module = "contact", .title = "Projects"});
    tree_.Put({.id = 21, .parent = 20, .module = "contact", .title = "Alpha"});
    tree_.Put({.id = 22, .parent = 21, .module = "task", .title = "Alpha tasks"});
    tree_.Put({.id = 30, .parent = 2, .type = "public", .module = "calendar", .title = "Team"});
    tree_.Put({.id = 40, .parent = 3, .type = "shared", .module = "task", .title = "Todo", .owner = "anna"});
    FetchTree();
    SendChanges();
    ASSERT_TRUE(Find("22"));
    server_.ClearLog();
    tree_.Advance(60000);
  }
  std::string TrashKey() { return get_entryid_hex(env_.Special(PR_IPM_WASTEBASKET_ENTRYID).get()); }
  // The sender's attempts to deliver since the last call: each begins with
  // one request without credentials (answered by a fault or the challenge).
  size_t Attempts() {
    auto log = server_.Requests();
    size_t n = 0;
    for (size_t i = seen_requests_; i < log.size(); ++i)
      if (log[i].method == "PROPPATCH" && log[i].user.empty()) ++n;
    seen_requests_ = log.size();
    return n;
  }
  size_t seen_requests_ = 0;
  // The request bodies the server received with that verb.
  std::vector<std::string> Bodies(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests())
      if (r.method == method && !r.user.empty()) out.push_back(r.body);
    return out;
  }
};

TEST_F(FoldersChangeTest, ServerSideRenameMovePermissionsAndDeletion) {
  tree_.Edit(20, [](ServerFolder& f) { f.title = "Projects 2026"; });
  tree_.Edit(21, [](ServerFolder& f) { f.parent = 1; });
  tree_.Edit(30, [](ServerFolder& f) {
    f.permissions_xml += "<cv:group cv:folderpermission=\"0\" cv:objectreadpermission=\"2\" "
                         "cv:objectwritepermission=\"2\" cv:objectdeletepermission=\"0\">g3</cv:group>";
  });
  tree_.Edit(40, [](ServerFolder& f) { f.deleted = true; });
  FetchTree();

  auto projects = Find("20");
  ASSERT_TRUE(projects);
  EXPECT_EQ(Name(projects.get()), "Projects 2026");
  EXPECT_EQ(Named(projects.get(), "name"), "Projects 2026");
  auto alpha = Find("21");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(ParentOf(alpha.get()), "1");
  EXPECT_EQ(Named(alpha.get(), "parentid"), "1");
  ASSERT_TRUE(Find("22"));
  EXPECT_EQ(ParentOf(Find("22").get()), "21");
  EXPECT_EQ(Named(Find("30").get(), "permissions"),
            "admin_user:128:128:128:128:user#group:0:2:2:0:g3");
  auto trashed = Find("40");
  ASSERT_TRUE(trashed);
  EXPECT_EQ(get_entryid_hex(env_.OpenFolder(*cvtest::ReadBinary(trashed.get(), PR_PARENT_ENTRYID)).get()), TrashKey());

  // Every write was the worker's own: nothing is sent back.
  SendChanges();
  EXPECT_TRUE(Bodies("PROPPATCH").empty());
}

TEST_F(FoldersTest, AFolderThatCannotBePlacedComesAgain) {
  auto clash = cvtest::CreateSubfolder(Top().get(), "Clash");
  ASSERT_TRUE(clash);
  auto journal = cvtest::CreateSubfolder(Top().get(), "Journal");
  cvtest::PutStr(journal.get(), PR_CONTAINER_CLASS, "IPF.Journal");
  set_named_string(journal.get(), "objectid", "77");
  tree_.Put({.id = 50, .parent = 99, .title = "Orphan"});
  tree_.Put({.id = 60, .parent = 1, .title = "Clash"});
  tree_.Put({.id = 70, .parent = 1, .title = "Fine"});
  SendChanges();  // the user's folders go first; neither is of a kind that is sent
  FetchTree();
  EXPECT_TRUE(Find("70"));
  EXPECT_FALSE(Find("50"));
  EXPECT_FALSE(Find("60"));
  EXPECT_EQ(Named(journal.get(), "objectid"), "");  // not a synchronised kind of folder
  EXPECT_EQ(Stamp(), 0);  // held back: the next fetch brings both again

  tree_.Advance(1000);
  tree_.Put({.id = 99, .parent = 1, .title = "Parent"});
  cvtest::PutStr(clash.get(), PR_DISPLAY_NAME, "Mine");
  SendChanges();  // the user's rename goes first (nothing to send for it)
  FetchTree();
  EXPECT_TRUE(Find("50"));
  EXPECT_EQ(ParentOf(Find("50").get()), "99");
  EXPECT_TRUE(Find("60"));
  EXPECT_EQ(Stamp(), tree_.Now());
}

TEST_F(FoldersTest, AChangeInTheSameSecondAsTheNewestIsFetched) {
  tree_.Put({.id = 20, .parent = 1, .title = "First"});
  FetchTree();
  ASSERT_EQ(Stamp(), tree_.Now());
  SendChanges();
  // The server records another change within that second.
  tree_.Put({.id = 21, .parent = 1, .title = "Second"});
  FetchTree();
  EXPECT_TRUE(Find("21"));
  EXPECT_EQ(Stamp(), tree_.Now());
}

TEST_F(FoldersTest, PermissionEntriesThatWouldBreakTheTextAreLeftOut) {
  tree_.Put({.id = 20,
             .parent = 1,
             .title = "Shared",
             .permissions_xml =
                 "<cv:user cv:folderpermission=\"2\" cv:objectreadpermission=\"4\" cv:objectwritepermission=\"0\" "
                 "cv:objectdeletepermission=\"0\">u:7</cv:user>"
                 "<cv:user cv:folderpermission=\"2x\" cv:objectreadpermission=\"4\" cv:objectwritepermission=\"0\" "
                 "cv:objectdeletepermission=\"0\">u8</cv:user>"
                 "<cv:group cv:folderpermission=\"0\" cv:objectreadpermission=\"2\" cv:objectwritepermission=\"2\" "
                 "cv:objectdeletepermission=\"0\">g#3</cv:group>"
                 "<cv:group cv:folderpermission=\"0\" cv:objectreadpermission=\"2\" cv:objectwritepermission=\"2\" "
                 "cv:objectdeletepermission=\"0\">g4</cv:group>"});
  FetchTree();
  auto folder = Find("20");
  ASSERT_TRUE(folder);
  EXPECT_EQ(Named(folder.get(), "permissions"), "group:0:2:2:0:g4");
}

TEST_F(FoldersTest, AFailingCycleReleasesTheLockAndKeepsTheStamp) {
  regs_.WriteString("", kRegLastSyncFolder, "1000");
  server_.Script(cvtest::kFoldersServlet,
                 cvtest::HttpResponse::Xml(207, cvtest::Multistatus(
                                                    "<D:response><D:href>5</D:href><D:propstat><D:prop>"
                                                    "<cv:object_status>CHANGED</cv:object_status><cv:type>private"
                                                    "</cv:type><cv:last_modified>5000</cv:last_modified>"
                                                    "</D:prop></D:propstat></D:response>")));
  EXPECT_ANY_THROW(folders_->Cycle());
  EXPECT_TRUE(cvtest::LockIsFree(FolderSyncLock));
  EXPECT_EQ(Stamp(), 1000);
}

TEST_F(FoldersTest, TheFetchWaitsWhileFolderChangesAreQueued) {
  tree_.Put({.id = 20, .parent = 1, .title = "Projects"});
  FolderChangeQueue.Add(TEntryId("\x01\x02", 2));
  FetchTree();
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(folders_->WaitTime, 1000);
  FolderChangeQueue.TakeAll();
  FetchTree();
  EXPECT_TRUE(Find("20"));
}

TEST_F(FoldersChangeTest, UserCreatesAFolderBelowASynchronisedFolder) {
  auto beta = cvtest::CreateSubfolder(Find("20").get(), "Beta");
  ASSERT_TRUE(beta);
  cvtest::PutStr(beta.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  cvplatform::mapi::WaitForNotifications();
  SendChanges();

  auto bodies = Bodies("PROPPATCH");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("<cv:folder_id>20</cv:folder_id><cv:module>contact</cv:module><cv:type>private"
                           "</cv:type><cv:title>Beta</cv:title><cv:permissions><cv:admin_user "
                           "cv:folderpermission=\"128\" cv:objectwritepermission=\"128\""),
            std::string::npos);
  std::string id = Named(beta.get(), "objectid");
  ASSERT_FALSE(id.empty());
  auto on_server = tree_.Get(std::stoi(id));
  ASSERT_TRUE(on_server);
  EXPECT_EQ(on_server->title, "Beta");
  EXPECT_EQ(on_server->parent, 20);
  EXPECT_EQ(Named(beta.get(), "owner"), "user");
  EXPECT_EQ(Named(beta.get(), "permissions"), "admin_user:128:128:128:128:user");
  EXPECT_EQ(Named(beta.get(), "parentid"), "20");
  EXPECT_EQ(Named(beta.get(), "type"), "private");

  // The echo of the write-back is dropped once; the fetch changes nothing.
  server_.ClearLog();
  SendChanges();
  EXPECT_TRUE(Bodies("PROPPATCH").empty());
  EXPECT_TRUE(bypass_folders.Empty());
  tree_.Advance(1000);
  FetchTree();
  EXPECT_EQ(Find(id).get() != nullptr, true);
  EXPECT_EQ(Name(Find(id).get()), "Beta");
}

TEST_F(FoldersChangeTest, UserChangesReachTheServer) {
  // A rename, a default folder, a mail folder, a folder below a shared one
  // and a folder moved into Deleted Items, all in one request.
  auto projects = Find("20");
  cvtest::PutStr(projects.get(), PR_DISPLAY_NAME, "Renamed");
  auto calendar = env_.Special(PR_IPM_APPOINTMENT_ENTRYID);
  cvtest::PutStr(calendar.get(), PR_COMMENT, "touched");
  auto mail = cvtest::CreateSubfolder(Top().get(), "Letters");
  cvtest::PutStr(mail.get(), PR_CONTAINER_CLASS, "IPF.Note");
  auto below_shared = cvtest::CreateSubfolder(Find("40").get(), "Mine too");
  cvtest::PutStr(below_shared.get(), PR_CONTAINER_CLASS, "IPF.Task");
  auto alpha = Find("21");
  auto trash = env_.Special(PR_IPM_WASTEBASKET_ENTRYID);
  auto alpha_eid = cvtest::EntryIdOf(alpha.get());
  ASSERT_EQ(Find("20")->CopyFolder(static_cast<ULONG>(alpha_eid.size()), reinterpret_cast<LPENTRYID>(alpha_eid.data()),
                                   nullptr, trash.get(), nullptr, 0, nullptr, FOLDER_MOVE | COPY_SUBFOLDERS),
            S_OK);
  FolderChangeQueue.Add(TEntryId(alpha_eid.begin(), alpha_eid.end()));  // as the host's modification would
  cvplatform::mapi::WaitForNotifications();
  SendChanges();

  auto bodies = Bodies("PROPPATCH");
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  EXPECT_NE(body.find("<cv:folder_id>1</cv:folder_id><cv:object_id>20</cv:object_id><cv:module>contact"
                      "</cv:module><cv:type>private</cv:type><cv:title>Renamed</cv:title>"),
            std::string::npos);
  EXPECT_NE(body.find("<cv:folder_id>1</cv:folder_id><cv:object_id>10</cv:object_id><cv:module>calendar"
                      "</cv:module><cv:type>private</cv:type>"),
            std::string::npos);
  EXPECT_NE(body.find("<cv:module>unbound</cv:module>"), std::string::npos);
  EXPECT_EQ(body.find("Mine too"), std::string::npos);
  EXPECT_NE(body.find("<cv:folder_id>20</cv:folder_id><cv:object_id>21</cv:object_id><cv:method>DELETE"
                      "</cv:method>"),
            std::string::npos);
  EXPECT_EQ(tree_.Get(20)->title, "Renamed");
  EXPECT_TRUE(tree_.Get(21)->deleted);
  EXPECT_FALSE(Named(mail.get(), "objectid").empty());
  EXPECT_EQ(Named(projects.get(), "name"), "Renamed");
}

// Deleted Items and the Outbox change whenever a message moves into or out
// of them; they are the store's own folders and never go to the server.
TEST_F(FoldersChangeTest, TheStoresDeletedItemsAndOutboxAreNeverSent) {
  for (ULONG tag : {PR_IPM_WASTEBASKET_ENTRYID, PR_IPM_OUTBOX_ENTRYID}) {
    auto folder = env_.Special(tag);
    ASSERT_TRUE(folder);
    auto msg = cvtest::CreateSavedMessage(folder.get(), "passing through");
    ASSERT_TRUE(msg);
  }
  cvplatform::mapi::WaitForNotifications();
  SendChanges();
  EXPECT_TRUE(Bodies("PROPPATCH").empty());
  EXPECT_TRUE(FolderChangeQueue.Empty());
}

TEST_F(FoldersChangeTest, AUserRenameNotYetSentSurvivesAFetchOfTheUnchangedFolder) {
  auto projects = Find("20");
  cvtest::PutStr(projects.get(), PR_DISPLAY_NAME, "Mine now");
  cvplatform::mapi::WaitForNotifications();
  // The fetch runs before the rename's notification is queued, and the
  // server answers the whole (unchanged) tree.
  auto pending = FolderChangeQueue.TakeAll();
  regs_.WriteString("", kRegLastSyncFolder, "0");
  FetchTree();
  EXPECT_EQ(Name(Find("20").get()), "Mine now");
  for (auto& entry : pending) FolderChangeQueue.Add(std::move(entry));
  SendChanges();
  EXPECT_EQ(tree_.Get(20)->title, "Mine now");
}

TEST_F(FoldersChangeTest, ARefusedFolderGivesOneAlertLine) {
  auto refused = cvtest::CreateSubfolder(Find("20").get(), "refuse me");
  cvtest::PutStr(refused.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  auto fine = cvtest::CreateSubfolder(Find("20").get(), "fine");
  cvtest::PutStr(fine.get(), PR_CONTAINER_CLASS, "IPF.Contact");
  cvplatform::mapi::WaitForNotifications();
  SendChanges();
  auto lines = AlertList.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": Failed to send folder \"refuse me\". HTTP=\"403\",not allowed"), std::string::npos);
  EXPECT_EQ(Named(refused.get(), "objectid"), "");
  EXPECT_EQ(Named(refused.get(), "permissions"), "");
  EXPECT_FALSE(Named(fine.get(), "objectid").empty());
}


TEST_F(FoldersChangeTest, AnUndeliveredChangeWaitsWithAGrowingWaitAndIsNotLost) {
  struct Case {
    const char* what;
    cvtest::Fault fault;
  };
  const Case cases[] = {
      {"server error", {.kind = cvtest::FaultKind::Status, .status = 503, .method = "PROPPATCH", .path = "", .times = 3}},
      {"stall", {.kind = cvtest::FaultKind::Stall, .method = "PROPPATCH", .path = "", .times = 1}},
      {"dropped connection", {.kind = cvtest::FaultKind::Drop, .method = "PROPPATCH", .path = "", .times = 3}},
  };
  auto stall = cvplatform::inet::StallTimeout();
  cvplatform::inet::SetStallTimeout(std::chrono::seconds(1));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attempts();
    server_.AddFault(c.fault);
    std::string title = "Renamed " + std::to_string(++round);
    cvtest::PutStr(Find("20").get(), PR_DISPLAY_NAME, title);

    // Attempts after 0, 2, 4 s (the wakes in between let pass); each failed
    // one leaves the change queued, so the fetch waits for it.
    const bool attempted[] = {true, true, false, true, false, false, false, true};
    size_t expected = 0, made = 0;
    for (bool attempt : attempted) {
      SendChanges();
      expected += attempt ? 1 : 0;
      made += Attempts();
      EXPECT_EQ(made, expected);
      if (tree_.Get(20)->title == title) break;
      EXPECT_EQ(FolderChangeQueue.Count(), 1u);
    }
    EXPECT_EQ(tree_.Get(20)->title, title);
    SendChanges();  // the echo of the write-back is dropped
    EXPECT_EQ(Attempts(), 0u);
    EXPECT_TRUE(FolderChangeQueue.Empty());
    EXPECT_TRUE(AlertList.Lines().empty());
  }
  cvplatform::inet::SetStallTimeout(stall);
}

TEST_F(FoldersChangeTest, AChangeMadeWithoutCredentialsIsSentOnceTheyAreThere) {
  regs_.WriteString("", kRegPassword, "");
  cvtest::PutStr(Find("20").get(), PR_DISPLAY_NAME, "Offline");
  SendChanges();
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(FolderChangeQueue.Count(), 1u);
  FetchTree();  // the change goes first
  EXPECT_EQ(server_.RequestCount(), 0u);
  regs_.WriteString("", kRegPassword, "secret");
  SendChanges();
  EXPECT_EQ(tree_.Get(20)->title, "Offline");
  SendChanges();  // the echo of the write-back
  EXPECT_TRUE(FolderChangeQueue.Empty());
}

TEST_F(FoldersChangeTest, ARejectedRequestIsDroppedAfterThreeAttemptsWithAnAlertLine) {
  server_.AddFault({.kind = cvtest::FaultKind::Status, .status = 400, .method = "PROPPATCH", .path = ""});
  cvtest::PutStr(Find("20").get(), PR_DISPLAY_NAME, "Rejected");
  Attempts();
  for (int wake = 0; wake < 4; ++wake) SendChanges();  // attempts at 0, 2 and 6 s
  EXPECT_EQ(Attempts(), 3u);
  EXPECT_TRUE(FolderChangeQueue.Empty());
  auto lines = AlertList.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to send folder \"Rejected\". HTTP=\"400\""), std::string::npos);

  // The folder's next change travels as usual.
  server_.ClearFaults();
  cvtest::PutStr(Find("20").get(), PR_DISPLAY_NAME, "Accepted");
  SendChanges();
  EXPECT_EQ(tree_.Get(20)->title, "Accepted");
}


// Both folder workers with their real cycles, the advise sink, the item
// retrieval's lock pattern and the user at once: every user change reaches
// the server, every server change the store, in the one lock order.
TEST(FoldersConcurrency, BothWorkersTheSinkTheItemPatternAndTheUserTogether) {
  cvtest::StoreEnv env;
  ASSERT_TRUE(env.ok());
  cvtest::GroupwareServer server;
  FolderServer tree(server);
  TRegs regs;
  regs.WriteString("", kRegUserName, "user");
  regs.WriteString("", kRegPassword, "secret");
  regs.WriteString("", kRegServer, server.BaseUrl());
  UserName.Set("user");
  TLockOrder::ResetViolations();
  AlertList.Create();
  for (int i = 0; i < 12; ++i) tree.Put({.id = 20 + i, .parent = i < 4 ? 1 : 20 + i % 4, .title = "F" + std::to_string(i)});
  MapiSession = ComPtr<IMAPISession>::Share(env.session());
  ComPtr<IMAPIAdviseSink> sink(new TFolderAdviseSink());
  ULONG connection = 0;
  ASSERT_EQ(env.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink.get(), &connection), S_OK);
  SyncReady = true;

  auto folders = TThread::Create<ThreadFolders>(20, TURLInfo{}, cvtest::StoreEnv::kProfile);
  auto sender = TThread::Create<Threadfolders_send>(5, TURLInfo{}, cvtest::StoreEnv::kProfile);
  // The item retrieval fetches the folders the user opens: ItemSyncLock for
  // its cycle, FolderSyncLock inside it while it applies an answer.
  std::atomic<int> fetched{0};
  server.Route("PROPFIND", cvtest::kContactsServlet, [&](const cvtest::HttpRequest&) {
    ++fetched;
    return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(""));
  });
  auto element = TThread::Create<thread_folder_element_retrieve>(TURLInfo{}, 7, cvtest::StoreEnv::kProfile);
  auto top = env.Special(PR_IPM_SUBTREE_ENTRYID);
  ASSERT_TRUE(cvtest::WaitUntil([&] { return static_cast<bool>(find_folder_by_objectid(top.get(), "31")); }, 10000ms));
  // The user renames folders while the server renames others.
  for (int i = 0; i < 6; ++i) {
    auto mine = find_folder_by_objectid(top.get(), std::to_string(20 + i));
    ASSERT_TRUE(mine);
    cvtest::PutStr(mine.get(), PR_DISPLAY_NAME, "user " + std::to_string(i));
    tree.Advance(1000);
    tree.Edit(26 + i, [&](ServerFolder& f) { f.title = "server " + std::to_string(i); });
    SelectedFolderQueue.Add(TEntryId(reinterpret_cast<const char*>(cvtest::EntryIdOf(mine.get()).data()),
                                     cvtest::EntryIdOf(mine.get()).size()));
  }
  auto converged = [&] {
    for (int i = 0; i < 6; ++i) {
      if (tree.Get(20 + i)->title != "user " + std::to_string(i)) return false;
      auto theirs = find_folder_by_objectid(top.get(), std::to_string(26 + i));
      if (!theirs || cvtest::ReadStr(theirs.get(), PR_DISPLAY_NAME) != "server " + std::to_string(i)) return false;
    }
    return true;
  };
  EXPECT_TRUE(cvtest::WaitUntil(converged, 20000ms));
  for (int i = 0; i < 12 && HasFailure(); ++i) {
    auto local = find_folder_by_objectid(top.get(), std::to_string(20 + i));
    std::cout << 20 + i << ": server \"" << tree.Get(20 + i)->title << "\" store \""
              << (local ? cvtest::ReadStr(local.get(), PR_DISPLAY_NAME).value_or("") : "-") << "\"\n";
  }

  TThread* three[] = {folders.get(), sender.get(), element.get()};
  folders->SignalStop();
  sender->SignalStop();
  element->SignalStop();
  EXPECT_TRUE(TThread::WaitForAll(three, 3000ms));
  env.store()->Unadvise(connection);
  folders.reset();
  sender.reset();
  element.reset();
  cvplatform::mapi::WaitForNotifications();
  MapiSession.reset();
  SyncReady = false;

  EXPECT_GT(fetched.load(), 0);
  EXPECT_TRUE(AlertList.Lines().empty());
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
  for (TCriticalSection* lock : {&ItemSyncLock, &FolderSyncLock, &AlertLock})
    EXPECT_TRUE(cvtest::LockIsFree(*lock)) << lock->Name();
  AlertList.Free();
  FolderChangeQueue.TakeAll();
  SelectedFolderQueue.TakeAll();
  MessageChangeQueue.TakeAll();
  bypass_folders.Clear();
  bypass_messages.Clear();
}

}  // namespace
