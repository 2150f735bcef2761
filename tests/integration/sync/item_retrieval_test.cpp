// The item retrieval's cycle against a scripted server: one cycle run
// synchronously on the test's thread, the store checked afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "server/groupware_server.h"
#include "support/item_props.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

class RetrieveProbe : public thread_folder_element_retrieve {
 public:
  RetrieveProbe(TURLInfo info, std::string profile)
      : thread_folder_element_retrieve(std::move(info), 3'600'000, std::move(profile)) {}
  void RunCycle() { Cycle(); }
};

std::string ContactResponse(const std::string& id, const std::string& modified, const std::string& fields) {
  return "<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status>" +
         "<cv:last_modified>" + modified + "</cv:last_modified><cv:distributionlist_flag>false" +
         "</cv:distributionlist_flag>" + fields + "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>" +
         "</D:response>";
}

std::string DeletedResponse(const std::string& id) {
  return "<D:response><D:href>" + id + "</D:href><D:propstat><D:prop><cv:object_status>DELETE</cv:object_status>" +
         "</D:prop></D:propstat></D:response>";
}

class ItemRetrievalScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    regs_.WriteString("", kRegUserName, "user");
    regs_.WriteString("", kRegPassword, "secret");
    regs_.WriteString("", kRegServer, server_.BaseUrl());
    MapiSession = ComPtr<IMAPISession>::Share(env_.session());
    (void)MessageChangeQueue.TakeAll();
    (void)SelectedFolderQueue.TakeAll();
    bypass_messages.Clear();
    bypass_folders.Clear();
    contacts_ = env_.Special(PR_IPM_CONTACT_ENTRYID);
    ASSERT_TRUE(contacts_);
    ASSERT_TRUE(SUCCEEDED(set_named_string(contacts_.get(), "objectid", "100")));
    server_.Route("PROPFIND", cvtest::kContactsServlet, [this](const cvtest::HttpRequest& r) {
      bodies_.push_back(r.body);
      return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(answer_));
    });
    worker_ = TThread::Create<RetrieveProbe>(TURLInfo{}, cvtest::StoreEnv::kProfile);
  }
  void TearDown() override {
    worker_->SignalStop();
    worker_.reset();
    MapiSession.reset();
    (void)MessageChangeQueue.TakeAll();
  }

  void Fetch(IMAPIFolder* folder) {
    auto entry_id = cvtest::EntryIdOf(folder);
    SelectedFolderQueue.Add(TEntryId(entry_id.begin(), entry_id.end()));
    worker_->RunCycle();
  }
  // The folder's messages by subject.
  std::vector<ComPtr<IMessage>> Messages(IMAPIFolder* folder) {
    std::vector<ComPtr<IMessage>> out;
    ComPtr<IMAPITable> table;
    folder->GetContentsTable(0, table.put());
    RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SBinary& bin = rows[i].lpProps[0].Value.bin;
      out.push_back(env_.OpenMessage(std::vector<uint8_t>(bin.lpb, bin.lpb + bin.cb)));
    }
    return out;
  }
  std::string Named(IMAPIProp* obj, const char* name) {
    std::string text;
    get_named_string(obj, name, text);
    return text;
  }

  cvtest::StoreEnv env_;
  TRegs regs_;
  cvtest::GroupwareServer server_;
  ComPtr<IMAPIFolder> contacts_;
  std::string answer_;
  std::vector<std::string> bodies_;
  std::shared_ptr<RetrieveProbe> worker_;
};

TEST_F(ItemRetrievalScripted, FirstFetchCreatesContactsAndAdvancesTheStamp) {
  answer_ = ContactResponse("11", "5000", "<cv:first_name>Ann</cv:first_name><cv:last_name>Lee</cv:last_name>") +
            ContactResponse("12", "7000", "<cv:last_name>Roe</cv:last_name><cv:email1>r@example.org</cv:email1>");
  Fetch(contacts_.get());
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_NE(bodies_[0].find("<cv:lastsync>0</cv:lastsync><cv:folder_id>100</cv:folder_id>"), std::string::npos);
  auto items = Messages(contacts_.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Named(items[0].get(), "objectid"), "11");
  EXPECT_EQ(cvtest::ReadStr(items[0].get(), PR_SURNAME), "Lee");
  EXPECT_EQ(Named(items[1].get(), "objectid"), "12");
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "7000");
  EXPECT_EQ(bypass_messages.Count(), 2u);
  EXPECT_TRUE(bypass_folders.Contains(get_entryid_hex(contacts_.get())));

  // The next fetch sends the stamp; a changed field, a removed one and a
  // deletion arrive.
  answer_ = ContactResponse("11", "9000", "<cv:first_name>Ann</cv:first_name><cv:last_name>Lea</cv:last_name>") +
            DeletedResponse("12");
  bypass_messages.Clear();
  Fetch(contacts_.get());
  ASSERT_EQ(bodies_.size(), 2u);
  EXPECT_NE(bodies_[1].find("<cv:lastsync>7000</cv:lastsync>"), std::string::npos);
  items = Messages(contacts_.get());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(cvtest::ReadStr(items[0].get(), PR_SURNAME), "Lea");
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "9000");
  EXPECT_EQ(bypass_messages.Count(), 1u);

  // The same answer again changes nothing and registers no key.
  bypass_messages.Clear();
  answer_ = ContactResponse("11", "9000", "<cv:first_name>Ann</cv:first_name><cv:last_name>Lea</cv:last_name>");
  Fetch(contacts_.get());
  EXPECT_EQ(bypass_messages.Count(), 0u);
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "9000");
}

TEST_F(ItemRetrievalScripted, OneBadObjectIsSkippedAndTheStampStays) {
  answer_ = ContactResponse("11", "5000", "<cv:last_name>Lee</cv:last_name>") +
            ContactResponse("x", "6000", "<cv:last_name>Bad</cv:last_name>") +
            ContactResponse("13", "not a number", "<cv:last_name>Bad</cv:last_name>") +
            ContactResponse("14", "7000", "<cv:last_name>Poe</cv:last_name>");
  Fetch(contacts_.get());
  auto items = Messages(contacts_.get());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(cvtest::ReadStr(items[1].get(), PR_SURNAME), "Poe");
  EXPECT_EQ(Named(contacts_.get(), "lastsync"), "");
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
}

TEST_F(ItemRetrievalScripted, ALocalContactWithoutObjectidGoesToTheChangeQueue) {
  cvtest::CreateSavedMessage(contacts_.get(), "Local only");
  answer_ = ContactResponse("11", "5000", "<cv:last_name>Lee</cv:last_name>");
  Fetch(contacts_.get());
  EXPECT_EQ(MessageChangeQueue.Count(), 1u);
  // While changes wait for the dispatcher, no folder is fetched.
  Fetch(contacts_.get());
  EXPECT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(SelectedFolderQueue.Count(), 1u);
}

}  // namespace
