// The durable record on its own: what it keeps survives closing and opening
// it again, a removal leaves a change recorded after its mark, and the
// re-queue puts each kind back on its own queue.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_home.h"
#include "sync/durable_record.h"

namespace {

class DurableRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TEntryIdQueue* q : {&MessageChangeQueue, &FolderChangeQueue, &AttachmentSendQueue}) q->TakeAll();
    record_ = TDurableRecord::Open(file_);
    ASSERT_TRUE(record_);
  }
  void TearDown() override {
    for (TEntryIdQueue* q : {&MessageChangeQueue, &FolderChangeQueue, &AttachmentSendQueue}) q->TakeAll();
  }
  void Reopen() {
    record_.reset();
    record_ = TDurableRecord::Open(file_);
    ASSERT_TRUE(record_);
  }

  cvtest::TempHome home_;
  std::filesystem::path file_ = home_.dir() / "pending.db";
  std::shared_ptr<TDurableRecord> record_;
};

TEST_F(DurableRecord, EverythingKeptSurvivesReopeningAndTheFileIsPrivate) {
  const TEntryId a("\x01\x00\x02", 3), b("b"), f("folder");
  record_->Record(TPendingKind::Message, a, "F1");
  record_->Record(TPendingKind::Message, b);
  record_->Retry(TPendingKind::Message, a, 2, 12345);
  record_->MarkSent(TPendingKind::Message, b, 777, "<cv:last_name>Lund</cv:last_name>");
  record_->Record(TPendingKind::Folder, f);
  record_->KeepUploadId(a, "1", "4711");
  record_->AgreeItem({a, "1001", "IPM.Contact", "21"});
  record_->AgreeFolder({f, "30", "contact", "Suppliers", "21", "anna:128"});
  Reopen();

  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto messages = record_->Pending(TPendingKind::Message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Entry, a);  // in the order first recorded
  EXPECT_EQ(messages[0].Folder, "F1");
  EXPECT_EQ(messages[0].Attempts, 2);
  EXPECT_EQ(messages[0].NextTime, 12345);
  EXPECT_EQ(messages[1].SentAt, 777);
  EXPECT_EQ(messages[1].Sent, "<cv:last_name>Lund</cv:last_name>");
  EXPECT_EQ(record_->Find(TPendingKind::Attachment, a, "1")->UploadId, "4711");
  EXPECT_EQ(record_->FindItem(a)->ObjectId, "1001");
  EXPECT_EQ(record_->FindFolder(f)->Permissions, "anna:128");
  EXPECT_FALSE(record_->FindItem(b));

  // A new notification keeps the attempts and the sent state; clearing the
  // sent state keeps the change.
  record_->Record(TPendingKind::Message, b);
  EXPECT_EQ(record_->Find(TPendingKind::Message, b)->SentAt, 777);
  record_->ClearSent(TPendingKind::Message, b);
  EXPECT_EQ(record_->Find(TPendingKind::Message, b)->SentAt, 0);
  record_->ForgetItem(a);
  record_->ForgetFolder(f);
  EXPECT_FALSE(record_->FindItem(a));
  EXPECT_TRUE(record_->Folders().empty());
}

TEST_F(DurableRecord, ARemovalLeavesAChangeRecordedAfterItsMark) {
  const TEntryId a("a"), b("b");
  record_->Record(TPendingKind::Message, a);
  record_->Record(TPendingKind::Message, b);
  const uint64_t mark = record_->Mark();
  // The user saves b again while the pass that read the mark sends it.
  record_->Record(TPendingKind::Message, b);
  record_->Remove(TPendingKind::Message, {a, b}, mark);
  EXPECT_FALSE(record_->Find(TPendingKind::Message, a));
  EXPECT_TRUE(record_->Find(TPendingKind::Message, b));
  // The mark goes on after reopening: an older mark removes nothing newer.
  Reopen();
  record_->Record(TPendingKind::Message, a);
  record_->Remove(TPendingKind::Message, {a}, mark);
  EXPECT_TRUE(record_->Find(TPendingKind::Message, a));
  // Removing an item removes its parts; removing a part only that part.
  record_->Record(TPendingKind::Attachment, a, {}, "1");
  record_->Record(TPendingKind::Attachment, a, {}, "2");
  record_->RemovePart(TPendingKind::Attachment, a, "1");
  EXPECT_TRUE(record_->Find(TPendingKind::Attachment, a, "2"));
  record_->Remove(TPendingKind::Attachment, {a});
  EXPECT_TRUE(record_->Pending(TPendingKind::Attachment).empty());
}

TEST_F(DurableRecord, TheRequeuePutsEachKindOnItsQueueOnce) {
  record_->Record(TPendingKind::Message, "m1");
  record_->Record(TPendingKind::Message, "m2");
  record_->Record(TPendingKind::Folder, "f1");
  record_->Record(TPendingKind::Attachment, "i1", {}, "1");
  record_->Record(TPendingKind::Attachment, "i1", {}, "2");
  EXPECT_EQ(RequeuePending(*record_), 4u);
  EXPECT_EQ(MessageChangeQueue.TakeAll(), (std::vector<TEntryId>{"m1", "m2"}));
  EXPECT_EQ(FolderChangeQueue.TakeAll(), std::vector<TEntryId>{"f1"});
  EXPECT_EQ(AttachmentSendQueue.TakeAll(), std::vector<TEntryId>{"i1"});
}

}  // namespace
