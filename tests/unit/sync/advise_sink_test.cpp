// The store advise sink: the user's changes, made through another session,
// reach MessageChangeQueue and FolderChangeQueue; deletions, folder creation
// and moves and the add-in's own folders do not.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/mapi/store_admin.h"
#include "support/debug_lines.h"
#include "support/store_fixture.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/durable_record.h"

using cvtest::EntryIdOf;

namespace {

// The queues hold TEntryId while the fixtures return byte vectors, so ids are converted before
// comparing.
TEntryId Key(const std::vector<uint8_t>& entry_id) { return TEntryId(entry_id.begin(), entry_id.end()); }

bool Holds(const std::vector<TEntryId>& entries, const std::vector<uint8_t>& entry_id) {
  return std::find(entries.begin(), entries.end(), Key(entry_id)) != entries.end();
}

// Works with two sessions on the same store: the sink listens on the fixture's store, and changes
// are made through user_store_. The queues and MapiSession are globals shared by the tests, so
// each test has to start and end with the queues drained.
class AdviseSink : public cvtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The sink queues nothing while this global is empty, so it is set before the sink is
    // registered.
    MapiSession = ComPtr<IMAPISession>::Share(session());
    sink_ = ComPtr<IMAPIAdviseSink>(new TFolderAdviseSink());
    ASSERT_EQ(store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink_.get(), &connection_), S_OK);
    // The user works in a session of the host's own.
    user_session_ = env().Logon();
    user_store_ = cvtest::StoreEnv::OpenDefaultStore(user_session_.get());
    ASSERT_TRUE(user_store_);
    top_ = env().Special(PR_IPM_SUBTREE_ENTRYID, user_store_.get());
    folder_ = cvtest::CreateSubfolder(top_.get(), "Contacts of the team");
    ASSERT_TRUE(folder_);
    // Drops whatever the setup itself caused, so that tests can compare a queue with an exact
    // list.
    Settle();
  }
  void TearDown() override {
    // Unregistering comes first so that no new notifications start; Settle then drains those
    // already under way before the base class takes the store down.
    store()->Unadvise(connection_);
    MapiSession.reset();
    Settle();
    StoreFixture::TearDown();
  }
  // Lets every notification arrive, and empties both queues.
  void Settle() {
    // Waiting has to come before emptying, or a late notification would land in a queue that was
    // just cleared.
    cvplatform::mapi::WaitForNotifications();
    MessageChangeQueue.TakeAll();
    FolderChangeQueue.TakeAll();
  }
  // Waits for delivery and then takes the whole queue, so a second call returns only what arrived
  // since the first.
  static std::vector<TEntryId> Messages() {
    cvplatform::mapi::WaitForNotifications();
    return MessageChangeQueue.TakeAll();
  }
  static std::vector<TEntryId> Folders() {
    cvplatform::mapi::WaitForNotifications();
    return FolderChangeQueue.TakeAll();
  }

  ComPtr<IMAPIAdviseSink> sink_;
  // Filled in by Advise and needed again to unregister the sink.
  ULONG connection_ = 0;
  ComPtr<IMAPISession> user_session_;
  ComPtr<IMsgStore> user_store_;
  ComPtr<IMAPIFolder> top_;
  ComPtr<IMAPIFolder> folder_;
};

// Creation is checked only for containing the message; after Settle, one further save must queue
// exactly one entry.
TEST_F(AdviseSink, AUsersChangesThroughAnotherSessionReachTheQueues) {
  cvtest::DebugLines lines;
  auto message = cvtest::CreateSavedMessage(folder_.get(), "Weekly meeting");
  auto created = Messages();
  EXPECT_TRUE(Holds(created, EntryIdOf(message.get())));
  Settle();

  ASSERT_EQ(cvtest::PutStr(message.get(), PR_BODY, "moved to Friday"), S_OK);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(Messages(), std::vector<TEntryId>{Key(EntryIdOf(message.get()))});
  auto sent = lines.Take();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "fnevObjectModified,5 - Weekly meeting GOT 1"), sent.end());

  // Folder properties take effect at once in MAPI, so unlike the message above no SaveChanges is
  // needed.
  ASSERT_EQ(cvtest::PutStr(folder_.get(), PR_DISPLAY_NAME, "Contacts of the whole team"), S_OK);
  EXPECT_EQ(Folders(), std::vector<TEntryId>{Key(EntryIdOf(folder_.get()))});
}

TEST_F(AdviseSink, ADeletedMessageQueuesNothingAndAMoveToDeletedItemsQueuesIt) {
  auto gone = cvtest::CreateSavedMessage(folder_.get(), "gone");
  auto moved = cvtest::CreateSavedMessage(folder_.get(), "moved");
  auto gone_id = EntryIdOf(gone.get());
  auto moved_id = EntryIdOf(moved.get());
  // The ids were copied out above, so the messages can be released before they are deleted or
  // moved.
  gone.reset();
  moved.reset();
  Settle();

  SBinary bin{static_cast<ULONG>(gone_id.size()), gone_id.data()};
  ENTRYLIST list{1, &bin};
  ASSERT_EQ(folder_->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  EXPECT_TRUE(Messages().empty());

  auto trash = env().Special(PR_IPM_WASTEBASKET_ENTRYID, user_store_.get());
  // The list still points at bin, so assigning new contents here makes the same list name the
  // second message.
  bin = {static_cast<ULONG>(moved_id.size()), moved_id.data()};
  ASSERT_EQ(folder_->CopyMessages(&list, nullptr, trash.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  // The message is looked up under its old id, so the test relies on the move keeping the entry
  // id.
  EXPECT_TRUE(Holds(Messages(), moved_id));
}

TEST_F(AdviseSink, ModifiedAndMovedUserFoldersAreQueued) {
  // A created folder waits for its first modification; a moved one is
  // queued (the folder sender decides what the move means); a folder
  // deleted for good no longer opens.
  auto made = cvtest::CreateSubfolder(top_.get(), "Projects");
  ASSERT_TRUE(made);
  auto made_id = EntryIdOf(made.get());
  EXPECT_FALSE(Holds(Folders(), made_id));
  ASSERT_EQ(top_->CopyFolder(static_cast<ULONG>(made_id.size()), reinterpret_cast<LPENTRYID>(made_id.data()), nullptr,
                             folder_.get(), nullptr, 0, nullptr, FOLDER_MOVE | COPY_SUBFOLDERS),
            S_OK);
  // The moved folder is expected under the id it had before the move, and the same id is then used
  // to delete it.
  EXPECT_TRUE(Holds(Folders(), made_id));
  ASSERT_EQ(folder_->DeleteFolder(static_cast<ULONG>(made_id.size()), reinterpret_cast<LPENTRYID>(made_id.data()), 0,
                                  nullptr, DEL_FOLDERS | DEL_MESSAGES),
            S_OK);
  EXPECT_FALSE(Holds(Folders(), made_id));

  // The add-in's own folders are never queued, a user folder is.
  auto special = cvtest::CreateSubfolder(top_.get(), "CV Public Folders");
  ASSERT_TRUE(special);
  // Clears the events of the creation, so that only the comment written next can reach the queue.
  // The same change on an ordinary folder below shows that the folder, not the kind of change,
  // makes the difference.
  Settle();
  ASSERT_EQ(cvtest::PutStr(special.get(), PR_COMMENT, "stamp"), S_OK);
  EXPECT_TRUE(Folders().empty());
  ASSERT_EQ(cvtest::PutStr(folder_.get(), PR_COMMENT, "stamp"), S_OK);
  EXPECT_EQ(Folders(), std::vector<TEntryId>{Key(EntryIdOf(folder_.get()))});
}

TEST_F(AdviseSink, EveryRecordOfABatchIsHandled) {
  std::vector<ComPtr<IMessage>> messages;
  std::vector<std::vector<uint8_t>> ids;
  for (const char* subject : {"one", "two", "three"}) {
    messages.push_back(cvtest::CreateSavedMessage(folder_.get(), subject));
    ids.push_back(EntryIdOf(messages.back().get()));
  }
  Settle();
  // The records start zeroed and hold bare pointers into ids, which must not change until OnNotify
  // returns.
  std::vector<NOTIFICATION> batch(3);
  for (size_t i = 0; i < 3; ++i) {
    batch[i].ulEventType = fnevObjectModified;
    batch[i].info.obj.ulObjType = MAPI_MESSAGE;
    batch[i].info.obj.cbEntryID = static_cast<ULONG>(ids[i].size());
    batch[i].info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(ids[i].data());
  }
  // A direct call handles the batch before it returns, so the queue is read without waiting and
  // keeps the order of the records.
  EXPECT_EQ(sink_->OnNotify(3, batch.data()), 0u);
  EXPECT_EQ(MessageChangeQueue.TakeAll(), (std::vector<TEntryId>{Key(ids[0]), Key(ids[1]), Key(ids[2])}));

  // Through the store as well, when it delivers several records per call.
  cvplatform::mapi::SetNotificationBatchLimit(16);
  for (auto& m : messages) ASSERT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  auto queued = Messages();
  // The limit is reset only after Messages has waited, so the deliveries above run with the higher
  // one. It applies beyond this fixture, hence the return to 1.
  cvplatform::mapi::SetNotificationBatchLimit(1);
  for (const auto& id : ids) EXPECT_TRUE(Holds(queued, id));
}

// The middle record names an entry that cannot be opened. The records around it must still be
// queued and written to the durable record by the time OnNotify returns.
TEST_F(AdviseSink, ABatchIsRecordedBeforeItsHandlingReturnsPastARecordThatFails) {
  const std::filesystem::path file = env().home().dir() / "pending.db";
  // The current record is global, so the test clears it again at its end.
  SetCurrentRecord(TDurableRecord::Open(file));
  ASSERT_TRUE(CurrentRecord());
  std::vector<std::vector<uint8_t>> ids;
  for (const char* subject : {"one", "two"})
    ids.push_back(EntryIdOf(cvtest::CreateSavedMessage(folder_.get(), subject).get()));
  Settle();
  // Has the length of a real id, so it differs from one in its contents only.
  std::vector<uint8_t> nowhere(ids[0].size(), 0x5a);  // opens nothing
  std::vector<NOTIFICATION> batch(3);
  for (size_t i = 0; i < 3; ++i) {
    // This has to be a reference: the notification keeps a pointer to the bytes, and a copy would
    // be gone after this pass of the loop.
    std::vector<uint8_t>& id = i == 0 ? ids[0] : i == 1 ? nowhere : ids[1];
    batch[i].ulEventType = fnevObjectModified;
    batch[i].info.obj.ulObjType = MAPI_MESSAGE;
    batch[i].info.obj.cbEntryID = static_cast<ULONG>(id.size());
    batch[i].info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(id.data());
  }
  EXPECT_EQ(sink_->OnNotify(3, batch.data()), 0u);
  // Committed: another opening of the file sees both changes.
  std::vector<TEntryId> recorded;
  for (const TPending& p : TDurableRecord::Open(file)->Pending(TPendingKind::Message)) recorded.push_back(p.Entry);
  EXPECT_EQ(recorded, (std::vector<TEntryId>{Key(ids[0]), Key(ids[1])}));
  EXPECT_EQ(MessageChangeQueue.TakeAll(), (std::vector<TEntryId>{Key(ids[0]), Key(ids[1])}));
  SetCurrentRecord(nullptr);
}

TEST_F(AdviseSink, AMessageWithoutSubjectIsQueuedAndLoggedWithAnEmptySubject) {
  cvtest::DebugLines lines;
  ComPtr<IMessage> message;
  ASSERT_EQ(folder_->CreateMessage(nullptr, 0, message.put()), S_OK);
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(Messages(), std::vector<TEntryId>{Key(EntryIdOf(message.get()))});
  auto sent = lines.Take();
  // The two spaces after the dash enclose the empty subject.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "fnevObjectCreated,5 -  GOT 1"), sent.end());
}

// Covers the reasons to ignore a notification: no host session, an event type the sink does not
// handle, and a call without records.
TEST_F(AdviseSink, NothingIsQueuedWithoutTheHostsSessionOrForUnlistedEvents) {
  MapiSession.reset();
  cvtest::CreateSavedMessage(folder_.get(), "unseen");
  EXPECT_TRUE(Messages().empty());

  MapiSession = ComPtr<IMAPISession>::Share(session());
  auto message = cvtest::CreateSavedMessage(folder_.get(), "seen");
  Settle();
  auto id = EntryIdOf(message.get());
  // Carries the id of a message that exists, so only the event type can keep it out of the queue.
  NOTIFICATION other{};
  other.ulEventType = fnevNewMail;
  other.info.obj.ulObjType = MAPI_MESSAGE;
  other.info.obj.cbEntryID = static_cast<ULONG>(id.size());
  other.info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(id.data());
  EXPECT_EQ(sink_->OnNotify(1, &other), 0u);
  EXPECT_EQ(sink_->OnNotify(0, nullptr), 0u);
  EXPECT_TRUE(MessageChangeQueue.TakeAll().empty());
}

}  // namespace
