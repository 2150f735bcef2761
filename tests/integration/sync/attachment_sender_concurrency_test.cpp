// The attachment sender on its own thread with its real cycle, beside the
// change dispatcher (with its task sender) and the store's advise sink: the
// user makes tasks with attachments and then changes and removes some of
// them; every attachment reaches the server and every removal too, the
// echoes of the sender's writes are dropped, and the locks keep their order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/mapi/store_admin.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "support/test_worker.h"
#include "sync/TFolderAdviseSink.h"
#include "sync/ThreadsendingAttachments.h"
#include "sync/Unit_messages.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kTasks = 22;

void Seed(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  s.AddFolder({.id = kTasks, .parent = 1, .module = "task", .title = "Tasks", .owner = "anna",
               .default_folder = true, .permissions = {{"admin_user", "anna", 128, 128, 128, 128}}});
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Saves a change made on a fresh instance of the item, again when another
// writer saved it meanwhile.
template <class Fn>
void Edit(IMsgStore* store, const TEntryId& entry, Fn&& change) {
  HRESULT hr;
  do {
    ComPtr<IMessage> item = open_store_message(store, entry);
    ASSERT_TRUE(item);
    change(item.get());
    hr = item->SaveChanges(KEEP_OPEN_READWRITE);
  } while (hr == MAPI_E_OBJECT_CHANGED);
  ASSERT_EQ(hr, S_OK);
}

void AddFile(IMessage* item, const std::string& name, const std::string& data) {
  ASSERT_EQ(cvtest::AddFileAttachment(item, name, Bytes(data)), S_OK);
}

TEST(AttachmentSenderConcurrency, AttachmentsFollowTheDispatcherAndItsEchoesAreDropped) {
  cvtest::Scenario sc(cvtest::Scenario::Options{.seed = Seed});
  ASSERT_TRUE(sc.ok());
  TLockOrder::ResetViolations();
  ComPtr<IMAPIFolder> tasks = sc.env().Special(PR_IPM_TASK_ENTRYID);
  ASSERT_EQ(set_named_string(tasks.get(), NamedProps::kObjectId, std::to_string(kTasks)), S_OK);
  TrashEntryId.Set(get_entryid_hex(sc.env().Special(PR_IPM_WASTEBASKET_ENTRYID).get()));
  MapiSession = ComPtr<IMAPISession>::Share(sc.session());
  ComPtr<IMAPIAdviseSink> sink(new TFolderAdviseSink());
  ULONG connection = 0;
  ASSERT_EQ(sc.store()->Advise(0, nullptr, TFolderAdviseSink::kEventMask, sink.get(), &connection), S_OK);

  std::shared_ptr<TWorkerThread> dispatcher = TThread::Create<Threadmessages>(5, sc.Info(), sc.Profile());
  std::shared_ptr<TWorkerThread> sender = TThread::Create<ThreadsendingAttachments>(5, sc.Info(), sc.Profile());

  constexpr int kCount = 12;
  std::vector<TEntryId> made;
  for (int i = 0; i < kCount; ++i) {
    ComPtr<IMessage> item;
    ASSERT_EQ(tasks->CreateMessage(nullptr, 0, item.put()), S_OK);
    ASSERT_EQ(cvtest::PutStr(item.get(), PR_MESSAGE_CLASS, "IPM.Task"), S_OK);
    ASSERT_EQ(cvtest::PutStr(item.get(), PR_SUBJECT, "Task " + std::to_string(i)), S_OK);
    AddFile(item.get(), "first " + std::to_string(i) + ".txt", "first of " + std::to_string(i));
    AddFile(item.get(), "second " + std::to_string(i) + ".txt", "second of " + std::to_string(i));
    ASSERT_EQ(item->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    auto eid = cvtest::EntryIdOf(item.get());
    made.emplace_back(eid.begin(), eid.end());
  }

  // Store and server agree on every item's attachments, and nothing waits.
  std::vector<std::string> diffs;
  auto in_step = [&] {
    diffs.clear();
    for (const TEntryId& entry : made) {
      ComPtr<IMessage> item = open_store_message(sc.store(), entry);
      std::string id;
      if (!item || !get_named_string(item.get(), NamedProps::kObjectId, id) || id.empty()) {
        diffs.push_back("an item without its server id");
        continue;
      }
      auto more = cvtest::CompareAttachments(item.get(), sc.state(), std::stoll(id));
      diffs.insert(diffs.end(), more.begin(), more.end());
    }
    return diffs.empty() && MessageChangeQueue.Empty() && AttachmentSendQueue.Count() == 0 &&
           bypass_messages.Empty();
  };
  EXPECT_TRUE(cvtest::WaitUntil(in_step, 60s)) << testing::PrintToString(diffs);

  // The user changes one attachment of some tasks and removes one of others;
  // each change goes through the dispatcher and then the sender.
  for (int i = 0; i < kCount; i += 3) {
    Edit(sc.store(), made[static_cast<size_t>(i)], [&](IMessage* item) {
      ComPtr<IMAPITable> table;
      ASSERT_EQ(item->GetAttachmentTable(0, table.put()), S_OK);
      RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ATTACH_NUM});
      ASSERT_TRUE(rows && rows->cRows == 2);
      const ULONG first = rows->aRow[0].lpProps[0].Value.ul;
      if (i % 2 == 0) {
        ComPtr<IAttach> attach;
        ASSERT_EQ(item->OpenAttach(first, nullptr, MAPI_MODIFY, attach.put()), S_OK);
        ASSERT_EQ(cvtest::PutBinary(attach.get(), PR_ATTACH_DATA_BIN, Bytes("changed " + std::to_string(i))), S_OK);
        ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
      } else {
        ASSERT_EQ(item->DeleteAttach(first, 0, nullptr, 0), S_OK);
      }
      ASSERT_EQ(cvtest::PutStr(item, PR_SUBJECT, "Task " + std::to_string(i) + " edited"), S_OK);
    });
  }
  EXPECT_TRUE(cvtest::WaitUntil(
      [&] {
        for (int i = 0; i < kCount; i += 3) {
          std::string id;
          ComPtr<IMessage> item = open_store_message(sc.store(), made[static_cast<size_t>(i)]);
          get_named_string(item.get(), NamedProps::kObjectId, id);
          const auto attachments = sc.state().AttachmentsOf(std::stoll(id));
          if (i % 2 == 0) {
            if (std::none_of(attachments.begin(), attachments.end(),
                             [&](const auto& a) { return a.data == "changed " + std::to_string(i); }))
              return false;
          } else if (attachments.size() != 1) {
            return false;
          }
        }
        return in_step();
      },
      60s))
      << testing::PrintToString(diffs);

  // Signalling one stop event ends both loops.
  sender->SignalStop();
  std::array<TThread*, 2> both{dispatcher.get(), sender.get()};
  EXPECT_TRUE(TThread::WaitForAll(both, 10s));
  dispatcher.reset();
  sender.reset();
  sc.store()->Unadvise(connection);
  cvplatform::mapi::WaitForNotifications();
  MapiSession.reset();
  TrashEntryId.Set("");
  EXPECT_EQ(TLockOrder::Violations(), 0u) << TLockOrder::FirstViolation();
}

}  // namespace
