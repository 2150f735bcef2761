// Eight writers share two folders while another session watches: no call
// fails and no notification is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/mapi/store_admin.h"
#include "support/store_fixture.h"

namespace {

using namespace cvtest;

// Tallies events by kind. Folder modifications get their own counter because a create or delete of
// a message also raises one for its folder, which would blur the count of message saves. The lock
// covers the counters, since delivery runs on another thread than the test body.
class CountingSink : public AdviseSinkBase {
 public:
  ULONG OnNotify(ULONG n, LPNOTIFICATION notes) override {
    std::lock_guard lock(mu);
    for (ULONG i = 0; i < n; ++i) {
      const bool folder = notes[i].info.obj.ulObjType == MAPI_FOLDER;
      switch (notes[i].ulEventType) {
        case fnevObjectCreated: ++created; break;
        case fnevObjectDeleted: ++deleted; break;
        case fnevObjectModified: ++(folder ? folder_modified : modified); break;
        default: ++other; break;
      }
    }
    return 0;
  }
  std::mutex mu;
  int created = 0, deleted = 0, modified = 0, folder_modified = 0, other = 0;
};

TEST(StoreConcurrency, EightWritersAndAWatcher) {
  StoreEnv env;
  ASSERT_TRUE(env.ok());
  auto ipm = env.Special(PR_IPM_SUBTREE_ENTRYID);
  std::vector<std::vector<uint8_t>> folders = {EntryIdOf(CreateSubfolder(ipm.get(), "Shared 1").get()),
                                               EntryIdOf(CreateSubfolder(ipm.get(), "Shared 2").get())};
  ComPtr<CountingSink> sink(new CountingSink);
  ULONG connection = 0;
  ASSERT_EQ(env.store()->Advise(0, nullptr, fnevObjectCreated | fnevObjectDeleted | fnevObjectModified,
                                sink.get(), &connection),
            S_OK);

  // 8 threads times 25 rounds give n = 200 messages, each created, changed once and deleted.
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> failures{0};
  // Odd threads share one session and one store object; even ones have
  // their own.
  auto shared_session = env.Logon();
  auto shared_store = StoreEnv::OpenDefaultStore(shared_session.get());
  ASSERT_TRUE(shared_store);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Failures are counted rather than asserted, since an ASSERT in a worker would just leave
      // the lambda. The result is passed back so that a caller can stop before it uses a null
      // object.
      auto check = [&](bool ok) {
        if (!ok) ++failures;
        return ok;
      };
      auto session = t % 2 ? shared_session : env.Logon();
      auto store = t % 2 ? shared_store : StoreEnv::OpenDefaultStore(session.get());
      if (!check(static_cast<bool>(store))) return;
      const ULONG tag = NamedTag(store.get(), L"objectid");
      for (int r = 0; r < kRounds; ++r) {
        // Thread 0 takes folder 0, then 1, then 0; thread 1 starts with folder 1. Writers of both
        // session kinds thus meet in both folders.
        auto folder = env.OpenFolder(folders[(t + r) % 2], store.get());
        if (!check(static_cast<bool>(folder))) return;
        auto msg = CreateSavedMessage(folder.get(), "t" + std::to_string(t));
        if (!check(static_cast<bool>(msg))) return;
        check(PutStr(msg.get(), tag, std::to_string(r)) == S_OK);
        // This second save is what raises the message's one modified event.
        check(msg->SaveChanges(KEEP_OPEN_READWRITE) == S_OK);
        ComPtr<IMAPITable> table;
        check(folder->GetContentsTable(0, table.put()) == S_OK);
        // The exact number of rows is unknown while others add and delete, but this thread's own
        // message must still be there.
        check(AllRows(table.get(), {PR_ENTRYID, tag}).size() >= 1);
        auto eid = EntryIdOf(msg.get());
        SBinary bin{static_cast<ULONG>(eid.size()), eid.data()};
        ENTRYLIST list{1, &bin};
        check(folder->DeleteMessages(&list, 0, nullptr, 0) == S_OK);
      }
      // The shared session stays logged on, as other odd threads may still be using it.
      if (t % 2 == 0) session->Logoff(0, 0, 0);
    });
  }
  for (auto& th : threads) th.join();
  cvplatform::mapi::WaitForNotifications();
  EXPECT_EQ(failures.load(), 0);
  std::lock_guard lock(sink->mu);
  const int n = kThreads * kRounds;
  EXPECT_EQ(sink->created, n);
  EXPECT_EQ(sink->modified, n);
  EXPECT_EQ(sink->deleted, n);
  // Creating and deleting a message each modify the folder, while saving a changed message does
  // not: 2 * 200 = 400.
  EXPECT_EQ(sink->folder_modified, 2 * n);
  EXPECT_EQ(sink->other, 0);
  EXPECT_EQ(env.store()->Unadvise(connection), S_OK);
}

}  // namespace
