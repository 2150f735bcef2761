// Six workers on the common frame, the advise sink on the store's
// notification thread and the host's thread, all at once: each worker takes
// the locks, queues and echo lists the way its kind does, the host changes
// items and stops everybody. The lock order is checked on every request.
#include <gtest/gtest.h>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/TFolderAdviseSink.h"

using namespace std::chrono_literals;
using cvtest::LockIsFree;
using cvtest::TestWorker;

namespace {

std::string Hex(const TEntryId& entry) {
  return binary_to_hex_text(static_cast<ULONG>(entry.size()), reinterpret_cast<const BYTE*>(entry.data()));
}

TEST(WorkersConcurrency, WorkersSinkAndHostRunTogetherInLockOrder) {
  cvtest::StoreEnv env;
  ASSERT_TRUE(env.ok());
  TLockOrder::ResetViolations();
  AlertList.Create();
  SyncReady = false;
  MapiSession = ComPtr<IMAPISession>::Share(env.session());
  ComPtr<IMAPIAdviseSink> sink(new TFolderAdviseSink());
  ULONG connection = 0;
  ASSERT_EQ(env.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink.get(), &connection), S_OK);
  auto folder = cvtest::CreateSubfolder(env.Special(PR_IPM_SUBTREE_ENTRYID).get(), "Shared tasks");
  ASSERT_TRUE(folder);
  auto folder_id = cvtest::EntryIdOf(folder.get());
  const std::string profile = cvtest::StoreEnv::kProfile;
  std::atomic<int> written{0}, dropped{0}, sent{0};

  // Directory load: writes the address book under ItemSyncLock, then opens the gate.
  auto directory = TThread::Create<TestWorker>(
      TWorkerSetup{},
      [](TestWorker&) {
        {
          TLockGuard item(ItemSyncLock);
          { TLockGuard fold(FolderSyncLock); }
        }
        SyncReady = true;
      },
      profile);
  // Folder-tree synchronisation: a whole cycle under FolderSyncLock, skipped
  // while folder changes wait.
  auto folders = TThread::Create<TestWorker>(
      TWorkerSetup{.Interval = 3, .StopEventName = "conc folders"},
      [](TestWorker&) {
        TLockGuard fold(FolderSyncLock);
        if (!FolderChangeQueue.Empty()) return;
        debug_write("[rfld] pass");
      },
      profile);
  // Folder sender: repeats under FolderSyncLock while echoes come back.
  auto folders_send = TThread::Create<TestWorker>(
      TWorkerSetup{.Interval = 3, .StopEventName = "conc folders send", .StopFlag = true},
      [](TestWorker& w) {
        TLockGuard fold(FolderSyncLock);
        bool took = true;
        while (took) {
          if (w.StopRequested()) return;
          auto entries = FolderChangeQueue.TakeAll();
          took = !entries.empty();
          for (const auto& e : entries) {
            if (!bypass_folders.Remove(Hex(e))) {
              TLockGuard alert(AlertLock);
              debug_write("[sfld] sent");
            }
          }
          if (bypass_folders.Empty()) break;
        }
      },
      profile);
  // Item retrieval: ItemSyncLock for the cycle, FolderSyncLock inside while it
  // writes items, registering each write as an echo.
  auto element = TThread::Create<TestWorker>(
      TWorkerSetup{.Interval = 3, .StopEventName = "conc element"},
      [&](TestWorker& w) {
        TLockGuard item(ItemSyncLock);
        if (!MessageChangeQueue.Empty()) {
          debug_write("[rmsg] dontupdate");
          return;
        }
        auto selected = SelectedFolderQueue.TakeAll();
        if (selected.empty() || !w.Store) return;
        TLockGuard fold(FolderSyncLock);
        auto mine = env.OpenFolder(folder_id, w.Store.get());
        if (!mine) return;
        auto message = cvtest::CreateSavedMessage(mine.get(), "from the server");
        bypass_messages.Add(get_entryid_hex(message.get()));
        bypass_folders.Add(get_entryid_hex(mine.get()));
        ++written;
      },
      profile);
  // Change dispatcher: ItemSyncLock for the cycle, drops echoes, alerts
  // under AlertLock, queues attachments.
  auto messages = TThread::Create<TestWorker>(
      TWorkerSetup{.Interval = 3, .StopEventName = "conc messages", .StopFlag = true},
      [&](TestWorker& w) {
        TLockGuard item(ItemSyncLock);
        bool took = true;
        while (took) {
          if (w.StopRequested()) return;
          auto entries = MessageChangeQueue.TakeAll();
          took = !entries.empty();
          for (auto& e : entries) {
            if (bypass_messages.Remove(Hex(e))) {
              ++dropped;
              continue;
            }
            ++sent;
            AlertList.Add("refused");
            AttachmentSendQueue.Add(std::move(e));
          }
          if (bypass_messages.Empty()) break;
        }
      },
      profile);
  // Attachment sender: looks at the echo list under ItemSyncLock, then writes
  // into each item under it.
  auto attachments = TThread::Create<TestWorker>(
      TWorkerSetup{.Interval = 3, .StopEventName = "conc attachments"},
      [](TestWorker&) {
        {
          TLockGuard item(ItemSyncLock);
          if (!bypass_messages.Empty()) return;
        }
        for (auto& e : AttachmentSendQueue.TakeAll()) {
          TLockGuard item(ItemSyncLock);
          debug_write("[satt] " + Hex(e));
        }
      },
      profile);

  // The host's thread: the user changes items, switches folders and reads
  // the alert list, while everything runs.
  ASSERT_TRUE(directory->WaitFor(5000ms));
  auto deadline = std::chrono::steady_clock::now() + 800ms;
  int round = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = cvtest::CreateSavedMessage(folder.get(), "user item " + std::to_string(round++));
    SelectedFolderQueue.Add(TEntryId(folder_id.begin(), folder_id.end()));
    AlertList.Lines();
    std::this_thread::sleep_for(5ms);
  }

  TThread* five[] = {folders.get(), folders_send.get(), element.get(), messages.get(), attachments.get()};
  for (TThread* t : five) static_cast<TestWorker*>(t)->SignalStop();
  EXPECT_TRUE(TThread::WaitForAll(five, 3000ms));
  env.store()->Unadvise(connection);
  directory.reset();
  folders.reset();
  folders_send.reset();
  element.reset();
  messages.reset();
  attachments.reset();
  MapiSession.reset();

  EXPECT_GT(written.load(), 0);
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
  for (TCriticalSection* lock : {&ItemSyncLock, &FolderSyncLock, &AlertLock, &DebugLock, &StatusLock})
    EXPECT_TRUE(LockIsFree(*lock)) << lock->Name();
  SyncReady = false;
  cvtest::ResetProcessState();
}

// Out of order on purpose: kept out of the race-checked suites, whose checker
// would report the inversion too.
TEST(LockOrder, RequestsOutOfOrderAreCounted) {
  TLockOrder::ResetViolations();
  std::thread([] {
    {
      TLockGuard fold(FolderSyncLock);
      TLockGuard item(ItemSyncLock);  // the reverse of the order
    }
    {
      TLockGuard alert(AlertLock);
      TLockGuard fold(FolderSyncLock);  // a sync lock inside an innermost one
    }
    {
      TLockGuard item(ItemSyncLock);
      TLockGuard fold(FolderSyncLock);
      TLockGuard item_again(ItemSyncLock);  // re-entry never blocks
      TLockGuard alert(AlertLock);
      TLockGuard debug(DebugLock);
    }
  }).join();
  EXPECT_EQ(TLockOrder::Violations(), 2u);
  EXPECT_EQ(TLockOrder::FirstViolation(), "ItemSyncLock requested while holding FolderSyncLock");
  TLockOrder::ResetViolations();
}

}  // namespace
