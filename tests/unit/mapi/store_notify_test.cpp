// Notifications: what is raised, in which order, on which thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mapi/store_admin.h"
#include "support/store_fixture.h"

namespace {

using namespace cvtest;
using cvplatform::mapi::WaitForNotifications;

// One event with its ids copied out, since the memory of a notification is valid only during the
// OnNotify call.
struct Seen {
  ULONG event;
  ULONG type;
  std::vector<uint8_t> eid, parent, old_parent;
};

// A null id becomes an empty vector, for events that carry no parent or old parent.
std::vector<uint8_t> Bytes(const ENTRYID* e, ULONG cb) {
  const auto* b = reinterpret_cast<const uint8_t*>(e);
  return b ? std::vector<uint8_t>(b, b + cb) : std::vector<uint8_t>{};
}

// Records what arrives and, with hold_first_ set, blocks the first delivery until the writer calls
// WriterDone. That serves two ends: it shows that delivery does not run inside the writer's call,
// and it lets further events queue up for batching.
class RecordingSink : public AdviseSinkBase {
 public:
  ULONG OnNotify(ULONG n, LPNOTIFICATION notes) override {
    if (hold_first_ && calls_ == 0) {
      // Delivery must not happen inside the writer's call: wait until the
      // writer says its call has returned.
      std::unique_lock lock(mu_);
      // The wait gives up the mutex, so WriterDone can take it. It returns false after 5 seconds
      // without the signal, as would happen if the writer itself were stuck in this call. The
      // block ends before the next lock because the mutex is not recursive.
      writer_returned_at_first_call_ = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return writer_done_; });
    }
    std::lock_guard lock(mu_);
    ++calls_;
    max_batch_ = std::max(max_batch_, n);
    threads_.push_back(std::this_thread::get_id());
    for (ULONG i = 0; i < n; ++i) {
      const OBJECT_NOTIFICATION& o = notes[i].info.obj;
      seen_.push_back({notes[i].ulEventType, o.ulObjType, Bytes(o.lpEntryID, o.cbEntryID),
                       Bytes(o.lpParentID, o.cbParentID), Bytes(o.lpOldParentID, o.cbOldParentID)});
    }
    return 0;
  }
  void WriterDone() {
    std::lock_guard lock(mu_);
    writer_done_ = true;
    cv_.notify_all();
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu_);
    // Leaves the list empty, so a later Take shows just what came after this one.
    return std::exchange(seen_, {});
  }

  // To be set before the first event is raised, as it affects the first call alone.
  bool hold_first_ = false;
  bool writer_returned_at_first_call_ = false;
  ULONG max_batch_ = 0;
  int calls_ = 0;
  std::vector<std::thread::id> threads_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool writer_done_ = false;
  std::vector<Seen> seen_;
};

// The watcher has its own session and store object, while the tests write through the session of
// env(), so the events cross from one session to another.
class StoreNotify : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    watcher_ = env().Logon();
    watch_store_ = StoreEnv::OpenDefaultStore(watcher_.get());
    ASSERT_TRUE(watch_store_);
    sink_ = ComPtr<RecordingSink>(new RecordingSink);
  }
  void TearDown() override {
    // A connection of 0 means none is open. A test that unadvises by itself must set it back to 0,
    // or this would do so a second time.
    if (connection_) watch_store_->Unadvise(connection_);
    StoreFixture::TearDown();
  }
  void Advise(ULONG mask = fnevObjectCreated | fnevObjectDeleted | fnevObjectModified | fnevObjectMoved) {
    ASSERT_EQ(watch_store_->Advise(0, nullptr, mask, sink_.get(), &connection_), S_OK);
  }
  ComPtr<IMAPISession> watcher_;
  ComPtr<IMsgStore> watch_store_;
  ComPtr<RecordingSink> sink_;
  ULONG connection_ = 0;
};

TEST_F(StoreNotify, ChangesOfAnotherSessionArriveInOrderOnTheNotificationThread) {
  Advise();
  sink_->hold_first_ = true;
  auto contacts = env().Special(PR_IPM_CONTACT_ENTRYID);
  auto trash = env().Special(PR_IPM_WASTEBASKET_ENTRYID);
  const auto cid = EntryIdOf(contacts.get()), tid = EntryIdOf(trash.get());

  ComPtr<IMessage> msg;
  ASSERT_EQ(contacts->CreateMessage(nullptr, 0, msg.put()), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // The first save has returned by now, so the held delivery may go on.
  sink_->WriterDone();
  const auto mid = EntryIdOf(msg.get());
  ASSERT_EQ(PutStr(msg.get(), PR_SUBJECT, "changed"), S_OK);
  ASSERT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  SBinary bin{static_cast<ULONG>(mid.size()), const_cast<uint8_t*>(mid.data())};
  ENTRYLIST list{1, &bin};
  // The same list serves for the delete below, because the message keeps its entry id when moved
  // within the store.
  ASSERT_EQ(contacts->CopyMessages(&list, nullptr, trash.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  ASSERT_EQ(trash->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  auto folder = CreateSubfolder(contacts.get(), "New");
  const auto fid = EntryIdOf(folder.get());
  ASSERT_EQ(PutStr(folder.get(), PR_COMMENT, "renamed"), S_OK);

  WaitForNotifications();
  auto seen = sink_->Take();
  // A create or delete is followed by a modification of the folder, a move by one of the source
  // and then one of the target. Changing a message touches no folder, and adding a subfolder does
  // not report its parent. The folder's comment raises its event without a SaveChanges. An empty
  // parent here means that it is not compared.
  const std::vector<std::tuple<ULONG, ULONG, std::vector<uint8_t>, std::vector<uint8_t>>> expected = {
      {fnevObjectCreated, MAPI_MESSAGE, mid, cid},
      {fnevObjectModified, MAPI_FOLDER, cid, {}},
      {fnevObjectModified, MAPI_MESSAGE, mid, cid},
      {fnevObjectMoved, MAPI_MESSAGE, mid, tid},
      {fnevObjectModified, MAPI_FOLDER, cid, {}},
      {fnevObjectModified, MAPI_FOLDER, tid, {}},
      {fnevObjectDeleted, MAPI_MESSAGE, mid, tid},
      {fnevObjectModified, MAPI_FOLDER, tid, {}},
      {fnevObjectCreated, MAPI_FOLDER, fid, cid},
      {fnevObjectModified, MAPI_FOLDER, fid, cid},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [event, type, eid, parent] = expected[i];
    EXPECT_EQ(seen[i].event, event) << i;
    EXPECT_EQ(seen[i].type, type) << i;
    EXPECT_EQ(seen[i].eid, eid) << i;
    if (!parent.empty()) {
      EXPECT_EQ(seen[i].parent, parent) << i;
    }
  }
  EXPECT_EQ(seen[3].old_parent, cid) << "a move names the old parent";
  EXPECT_TRUE(sink_->writer_returned_at_first_call_);
  for (auto id : sink_->threads_) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(sink_->max_batch_, 1u) << "one notification per call by default";
}

TEST_F(StoreNotify, MaskBatchingAndUnadvise) {
  Advise(fnevObjectCreated);
  auto tasks = env().Special(PR_IPM_TASK_ENTRYID);
  // The limit outlives this test's fixture, so it is put back to 1 once the events are in.
  cvplatform::mapi::SetNotificationBatchLimit(16);
  sink_->hold_first_ = true;  // the rest queue up behind the first call
  for (int i = 0; i < 5; ++i) CreateSavedMessage(tasks.get(), "t");
  sink_->WriterDone();
  WaitForNotifications();
  cvplatform::mapi::SetNotificationBatchLimit(1);
  auto seen = sink_->Take();
  ASSERT_EQ(seen.size(), 5u) << "only the created events are wanted";
  for (const auto& s : seen) EXPECT_EQ(s.event, fnevObjectCreated);
  // How the five events split up depends on timing: the first call may hold one, with the other
  // four queued behind it. Hence a lower bound rather than an exact number.
  EXPECT_GE(sink_->max_batch_, 2u) << "the queued ones come in one call";

  ASSERT_EQ(watch_store_->Unadvise(connection_), S_OK);
  connection_ = 0;
  CreateSavedMessage(tasks.get(), "after");
  WaitForNotifications();
  EXPECT_TRUE(sink_->Take().empty());
  // A number that was not handed out by Advise is reported as not found.
  EXPECT_EQ(watch_store_->Unadvise(12345), MAPI_E_NOT_FOUND);
}

// A sink that unadvises itself and drops the last reference to its store
// from inside OnNotify: the store winds down on its own notification thread
// without waiting for itself.
class SelfRemovingSink : public AdviseSinkBase {
 public:
  ULONG OnNotify(ULONG, LPNOTIFICATION) override {
    {
      std::unique_lock lock(mu);
      // Waits until the writer has released its store, as otherwise the reset below would not drop
      // the last reference. The lock is given up before the store is released.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return writer_gone; });
    }
    ++calls;
    if (store) {
      store->Unadvise(connection);
      store.reset();  // the last reference to anything of that store
    }
    return 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool writer_gone = false;
  ComPtr<IMsgStore> store;
  ULONG connection = 0;
  // Atomic because the test polls it from its own thread while the sink runs.
  std::atomic<int> calls{0};
};

TEST_F(StoreNotify, SinkMayUnadviseAndReleaseItsStoreFromInsideOnNotify) {
  ComPtr<IProfAdmin> admin;
  ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
  // A second profile is needed because the fixture keeps the store of its own profile open, so no
  // sink could hold the last reference to that one.
  ASSERT_EQ(admin->CreateProfile(const_cast<char*>("second"), nullptr, 0, 0), S_OK);
  auto logon = [] {
    ComPtr<IMAPISession> s;
    MAPILogonEx(0, const_cast<char*>("second"), nullptr, kWorkerLogonFlags, s.put());
    return s;
  };
  ComPtr<SelfRemovingSink> sink(new SelfRemovingSink);
  // The session is a temporary that is released at the end of the statement; the sink's store
  // pointer is what stays.
  sink->store = StoreEnv::OpenDefaultStore(logon().get());
  ASSERT_TRUE(sink->store);
  ASSERT_EQ(sink->store->Advise(0, nullptr, fnevObjectCreated, sink.get(), &sink->connection), S_OK);
  {
    auto writer = StoreEnv::OpenDefaultStore(logon().get());
    auto tasks = env().Special(PR_IPM_TASK_ENTRYID, writer.get());
    ASSERT_TRUE(CreateSavedMessage(tasks.get(), "one"));
    // A second event, so that there is something left to be wrongly delivered after the sink has
    // unadvised during the first.
    ASSERT_TRUE(CreateSavedMessage(tasks.get(), "two"));
  }
  {
    std::lock_guard lock(sink->mu);
    sink->writer_gone = true;
    sink->cv.notify_all();
  }
  // Waits at most 500 times 5 ms, about 2.5 seconds, so a lost event makes the test fail instead
  // of hang.
  for (int i = 0; i < 500 && sink->calls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cvplatform::mapi::WaitForNotifications();
  EXPECT_EQ(sink->calls.load(), 1) << "nothing after the unadvise";
  // An empty pointer shows that the sink got past its Unadvise and released the store.
  EXPECT_FALSE(sink->store);
  // The profile's store opens again afterwards.
  EXPECT_TRUE(StoreEnv::OpenDefaultStore(logon().get()));
}

}  // namespace
