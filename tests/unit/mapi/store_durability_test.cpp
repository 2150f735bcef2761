// A writer process killed in the middle of a stream of saves leaves a store
// that opens, with every completed save present and no half-saved message,
// also when its saves wait to reach the disk together; such saves make no
// disk sync of their own, and one sync puts them all on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/mapi/store_admin.h"
#include "support/store_fixture.h"
#include "support/sync_counter.h"

namespace {

using namespace cvtest;

constexpr int kProps = 20;
constexpr char kProfile[] = "durable";

ComPtr<IMAPIFolder> Contacts(IMsgStore* store) {
  MapiBuffer<SPropValue> eid;
  ComPtr<IMAPIFolder> root;
  ComPtr<IUnknown> unk;
  ULONG type = 0;
  if (FAILED(store->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, unk.put()))) return {};
  root = ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.detach()));
  if (FAILED(HrGetOneProp(root.get(), PR_IPM_CONTACT_ENTRYID, eid.put()))) return {};
  if (FAILED(store->OpenEntry(eid->Value.bin.cb, reinterpret_cast<LPENTRYID>(eid->Value.bin.lpb), nullptr,
                              MAPI_BEST_ACCESS, &type, unk.put())))
    return {};
  return ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.detach()));
}

// Every property of message i in generation g holds "i:g"; the attachment
// holds the same text as data.
HRESULT Fill(IMessage* msg, int i, int g, bool with_attachment) {
  const std::string mark = std::to_string(i) + ":" + std::to_string(g);
  for (int p = 0; p < kProps; ++p)
    if (HRESULT hr = PutStr(msg, PROP_TAG(PT_STRING8, 0x6700 + p), mark); FAILED(hr)) return hr;
  if (!with_attachment) return S_OK;
  ComPtr<IAttach> att;
  ULONG num = 0;
  if (HRESULT hr = msg->CreateAttach(nullptr, 0, &num, att.put()); FAILED(hr)) return hr;
  if (HRESULT hr = PutBinary(att.get(), PR_ATTACH_DATA_BIN, std::vector<uint8_t>(mark.begin(), mark.end()));
      FAILED(hr))
    return hr;
  return att->SaveChanges(KEEP_OPEN_READWRITE);
}

// The child: creates message i, then rewrites message i-1 as generation 1,
// reporting each completed save on the pipe as "c i" or "u i"; with
// `deferred`, every save waits to reach the disk with the others.
[[noreturn]] void Writer(int fd, bool deferred) {
  std::optional<cvplatform::mapi::DeferredSync> together;
  if (deferred) together.emplace();
  if (FAILED(MAPIInitialize(nullptr))) _exit(2);
  ComPtr<IMAPISession> session;
  if (FAILED(MAPILogonEx(0, const_cast<char*>(kProfile), nullptr, kWorkerLogonFlags, session.put()))) _exit(3);
  auto store = StoreEnv::OpenDefaultStore(session.get());
  auto folder = store ? Contacts(store.get()) : nullptr;
  if (!folder) _exit(4);
  ComPtr<IMessage> previous;
  for (int i = 0;; ++i) {
    ComPtr<IMessage> msg;
    if (FAILED(folder->CreateMessage(nullptr, 0, msg.put())) || FAILED(Fill(msg.get(), i, 0, true)) ||
        FAILED(msg->SaveChanges(KEEP_OPEN_READWRITE)))
      _exit(5);
    std::string line = "c " + std::to_string(i) + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(6);
    if (previous) {
      if (FAILED(Fill(previous.get(), i - 1, 1, false)) || FAILED(previous->SaveChanges(KEEP_OPEN_READWRITE)))
        _exit(7);
      line = "u " + std::to_string(i - 1) + "\n";
      if (write(fd, line.data(), line.size()) < 0) _exit(6);
    }
    previous = msg;
  }
}

class StoreDurability : public ::testing::TestWithParam<bool> {};

TEST_P(StoreDurability, KilledWriterLeavesEveryCompletedSaveAndNoHalfMessage) {
  TempHome home;
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  {
    ComPtr<IProfAdmin> admin;
    ASSERT_EQ(MAPIAdminProfiles(0, admin.put()), S_OK);
    ASSERT_EQ(admin->CreateProfile(const_cast<char*>(kProfile), nullptr, 0, 0), S_OK);
  }
  // No store is open in this process while the writer runs: the child must
  // not inherit an open database connection.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Writer(fds[1], GetParam());
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  ASSERT_TRUE(in);
  std::set<int> created;
  std::set<int> updated;
  char kind = 0;
  int index = 0;
  while (created.size() < 150 && std::fscanf(in, " %c %d", &kind, &index) == 2)
    (kind == 'c' ? created : updated).insert(index);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  fclose(in);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped early with " << WEXITSTATUS(status);
  ASSERT_EQ(created.size(), 150u);

  ComPtr<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, const_cast<char*>(kProfile), nullptr, kWorkerLogonFlags, session.put()), S_OK);
  auto store = StoreEnv::OpenDefaultStore(session.get());
  ASSERT_TRUE(store) << "the store opens after the kill";
  auto folder = Contacts(store.get());
  ASSERT_TRUE(folder);
  ComPtr<IMAPITable> table;
  ASSERT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
  auto rows = AllRows(table.get(), {PR_ENTRYID});
  std::set<int> found;
  for (ULONG r = 0; r < rows.size(); ++r) {
    const SBinary& bin = rows[r].lpProps[0].Value.bin;
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    ASSERT_EQ(store->OpenEntry(bin.cb, reinterpret_cast<LPENTRYID>(bin.lpb), nullptr, 0, &type, unk.put()), S_OK);
    ComPtr<IMessage> msg(static_cast<IMessage*>(unk.detach()));
    auto mark = ReadStr(msg.get(), PROP_TAG(PT_STRING8, 0x6700));
    ASSERT_TRUE(mark);
    for (int p = 1; p < kProps; ++p)
      EXPECT_EQ(ReadStr(msg.get(), PROP_TAG(PT_STRING8, 0x6700 + p)), mark) << "half-saved message " << *mark;
    const int i = std::stoi(*mark);
    const bool gen1 = mark->ends_with(":1");
    found.insert(i);
    if (updated.count(i)) {
      EXPECT_TRUE(gen1) << "completed update of " << i << " lost";
    }
    // The attachment came with the first save and stays.
    ComPtr<IAttach> att;
    ASSERT_EQ(msg->OpenAttach(0, nullptr, 0, att.put()), S_OK) << i;
    auto data = ReadBinary(att.get(), PR_ATTACH_DATA_BIN);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->end()), std::to_string(i) + ":0");
  }
  for (int i : created) EXPECT_TRUE(found.count(i)) << "completed save " << i << " lost";
  session.reset();
  store.reset();
  MAPIUninitialize();
}

INSTANTIATE_TEST_SUITE_P(Saves, StoreDurability, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deferred" : "EachOnItsOwn"; });

// Saves of a thread under a DeferredSync make no disk sync of the store's
// log; a save of another thread meanwhile makes its own; Sync makes one for
// all, and the end of the deferral another only when saves came since.
TEST(StoreDeferredSync, SavesReachTheDiskTogether) {
  SyncCounter syncs;
  StoreEnv env;
  ASSERT_TRUE(env.ok());
  ComPtr<IMAPIFolder> folder = env.Special(PR_IPM_CONTACT_ENTRYID);
  ASSERT_TRUE(folder);
  auto save = [&](int i) {
    ComPtr<IMessage> msg;
    ASSERT_EQ(folder->CreateMessage(nullptr, 0, msg.put()), S_OK);
    ASSERT_EQ(Fill(msg.get(), i, 0, i % 2 == 0), S_OK);
    ASSERT_EQ(msg->SaveChanges(0), S_OK);
  };
  auto log_syncs = [&] { return syncs.Count("-wal"); };
  save(0);  // the log's first frames after its start make a sync more
  syncs.Clear();
  save(1);
  EXPECT_EQ(log_syncs(), 1) << "a save on its own is on disk when it returns";
  {
    cvplatform::mapi::DeferredSync together;
    for (int i = 2; i <= 5; ++i) save(i);
    EXPECT_EQ(log_syncs(), 1) << "the deferred saves make none";
    std::thread other([&] { save(6); });
    other.join();
    EXPECT_EQ(log_syncs(), 2) << "another thread's save keeps its own sync";
    EXPECT_TRUE(together.Sync());
    EXPECT_EQ(log_syncs(), 3);
    EXPECT_TRUE(together.Sync());
    EXPECT_EQ(log_syncs(), 3) << "nothing deferred since";
    save(7);
  }
  EXPECT_EQ(log_syncs(), 4) << "the end of the deferral syncs what came since";
  ComPtr<IMAPITable> table;
  ASSERT_EQ(folder->GetContentsTable(0, table.put()), S_OK);
  EXPECT_EQ(AllRows(table.get(), {PR_ENTRYID}).size(), 8u);
}

}  // namespace
