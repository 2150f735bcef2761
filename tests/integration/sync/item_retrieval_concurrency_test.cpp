// The item retrieval on its own thread with its real cycles, beside the
// advise sink, a dispatcher stand-in that drains MessageChangeQueue and drops
// echoes, and the host's thread that selects folders and edits a contact.
// Locks are taken in order, are free at the end, and the server's contacts
// arrive while the user's own edit still reaches the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "server/groupware_server.h"
#include "support/retrieve_probe.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/thread_folder_element_retrieve.h"

using namespace std::chrono_literals;

namespace {

std::string Hex(const TEntryId& entry) {
  return binary_to_hex_text(static_cast<ULONG>(entry.size()), reinterpret_cast<const BYTE*>(entry.data()));
}

std::string Contact(int id, const std::string& modified) {
  return "<D:response><D:href>" + std::to_string(id) +
         "</D:href><D:propstat><D:prop><cv:object_status>CHANGE</cv:object_status><cv:last_modified>" + modified +
         "</cv:last_modified><cv:distributionlist_flag>false</cv:distributionlist_flag><cv:last_name>Name" +
         std::to_string(id) + "</cv:last_name></D:prop></D:propstat></D:response>";
}

TEST(ItemRetrievalConcurrency, RealCyclesBesideSinkDispatcherAndHost) {
  cvtest::StoreEnv env;
  ASSERT_TRUE(env.ok());
  cvtest::GroupwareServer server;
  std::string answer;
  for (int i = 1; i <= 20; ++i) answer += Contact(i, std::to_string(i * 1000));
  server.Route("PROPFIND", cvtest::kContactsServlet, [&answer](const cvtest::HttpRequest&) {
    return cvtest::HttpResponse::Xml(207, cvtest::Multistatus(answer));
  });
  TRegs regs;
  cvtest::PrepareRetrieval(regs, server.BaseUrl(), env.session());
  TLockOrder::ResetViolations();
  ComPtr<IMAPIAdviseSink> sink(new TFolderAdviseSink());
  ULONG connection = 0;
  ASSERT_EQ(env.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink.get(), &connection), S_OK);
  ComPtr<IMAPIFolder> contacts = env.Special(PR_IPM_CONTACT_ENTRYID);
  set_named_string(contacts.get(), "objectid", "100");
  auto folder_id = cvtest::EntryIdOf(contacts.get());
  // The user's own contact, without objectid: it goes to the dispatcher.
  ComPtr<IMessage> mine = cvtest::CreateSavedMessage(contacts.get(), "Mine");
  const std::string mine_hex = get_entryid_hex(mine.get());
  std::atomic<int> mine_sent{0};

  auto dispatcher = TThread::Create<cvtest::TestWorker>(
      TWorkerSetup{.Interval = 2, .StopEventName = "retrieve conc dispatcher"},
      [&](cvtest::TestWorker&) {
        TLockGuard item(ItemSyncLock);
        for (auto& e : MessageChangeQueue.TakeAll()) {
          if (bypass_messages.Remove(Hex(e))) continue;
          if (Hex(e) == mine_hex) ++mine_sent;
        }
      },
      cvtest::StoreEnv::kProfile);
  SyncReady = true;
  auto retrieve = TThread::Create<thread_folder_element_retrieve>(TURLInfo{}, 3, cvtest::StoreEnv::kProfile);

  for (int round = 0; round < 30; ++round) {
    SelectedFolderQueue.Add(TEntryId(folder_id.begin(), folder_id.end()));
    if (round % 10 == 5) {
      cvtest::PutStr(mine.get(), PR_BODY, "edit " + std::to_string(round));
      mine->SaveChanges(KEEP_OPEN_READWRITE);
    }
    // The next round once the worker has taken this one's folder.
    EXPECT_TRUE(cvtest::WaitUntil([&] { return SelectedFolderQueue.Empty(); }, 10s));
  }
  EXPECT_TRUE(cvtest::WaitUntil([&] { return get_content_count(contacts.get()) == 21; }, 10s));
  EXPECT_TRUE(cvtest::WaitUntil([&] { return mine_sent.load() > 0; }, 10s));

  retrieve->SignalStop();
  dispatcher->SignalStop();
  retrieve.reset();
  dispatcher.reset();
  SyncReady = false;
  env.store()->Unadvise(connection);
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
  EXPECT_TRUE(cvtest::LockIsFree(ItemSyncLock));
  EXPECT_TRUE(cvtest::LockIsFree(FolderSyncLock));
  MapiSession.reset();
  (void)MessageChangeQueue.TakeAll();
  (void)SelectedFolderQueue.TakeAll();
  bypass_messages.Clear();
  bypass_folders.Clear();
}

}  // namespace
