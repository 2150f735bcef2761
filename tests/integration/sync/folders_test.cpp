// The folder-tree synchronisation and the folder sender against the
// simulated server: the server's folder tree is seeded, one cycle of the real
// worker runs on the test's thread, and the store is compared with what the
// server holds.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "core/TRegs.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_groupuser.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "server/groupware_server.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/Unit_Folders.h"
#include "sync/Unit_folders_send.h"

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
    sender_ = TThread::Create<FoldersSender>(600000, TURLInfo{}, cvtest::StoreEnv::kProfile);
  }
  void TearDown() override {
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
    folders_->Cycle();
    cvplatform::mapi::WaitForNotifications();
  }
  void SendChanges() {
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
  static std::string Name(IMAPIFolder* f) { return cvtest::GetString(f, PR_DISPLAY_NAME).value_or(""); }
  int64_t Stamp() { return std::stoll("0" + regs_.ReadString("", kRegLastSyncFolder)); }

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
  tree_.order = {10, 11, 12, 21, 20, 30, 40};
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
  EXPECT_EQ(Stamp(), tree_.Now());
  EXPECT_EQ(folders_->WaitTime, 600000);

  // The echoes of the worker's writes are dropped; nothing goes back.
  size_t requests = server_.RequestCount();
  SendChanges();
  EXPECT_EQ(server_.RequestCount(), requests);
}

}  // namespace
