// The hook-in into the watched store and the control of the workers, driven
// through the extension object as the host drives it: start-up, explorer
// windows, and the last release.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "extension/TOutlookExt.h"
#include "extension/Unit_HookIn.h"
#include "fake_application.h"
#include "platform/host/callback.h"
#include "platform/host/object_model.h"
#include "platform/mapi/store_admin.h"
#include "platform/registry/registry.h"
#include "server/groupware_server.h"
#include "support/debug_lines.h"
#include "support/refusing_store.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"
#include "sync/TFolderAdviseSink.h"

extern "C" IExchExt* ExchEntryPoint();

using namespace std::chrono_literals;
using cvplatform::host::Application;
using cvplatform::host::Callback;
using cvplatform::host::CommandBarsModel;
using cvplatform::host::Explorer;
using cvtest::WaitUntil;

namespace {

// Time a loaded machine may add to a bounded wait before the bound is judged
// broken; far below the unbounded waits the bounds rule out.
constexpr auto kLoadedMachineSlack = 15000ms;

// The host's callback for an explorer window that also hands out the host's
// MAPI session (or none).
class ExplorerCallback final : public IExchExtCallback, public IOutlookExtCallback {
 public:
  ExplorerCallback(ComPtr<Callback> inner, ComPtr<IMAPISession> session)
      : inner_(std::move(inner)), session_(std::move(session)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    return QueryInterfaceFromTable(riid, ppv,
                                   {{IID_IExchExtCallback, static_cast<IExchExtCallback*>(this)},
                                    {IID_IOutlookExtCallback, static_cast<IOutlookExtCallback*>(this)}});
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetVersion(ULONG* v, ULONG f) override { return inner_->GetVersion(v, f); }
  HRESULT GetWindow(HWND* w) override { return inner_->GetWindow(w); }
  HRESULT GetMenu(HMENU* m) override { return inner_->GetMenu(m); }
  HRESULT GetToolbar(ULONG id, HWND* w) override { return inner_->GetToolbar(id, w); }
  HRESULT GetSession(IMAPISession** s, IAddrBook** ab) override {
    if (ab) *ab = nullptr;
    if (!s) return E_POINTER;
    *s = ComPtr<IMAPISession>(session_).detach();
    return *s ? S_OK : E_FAIL;
  }
  HRESULT GetObject(IMsgStore** store, IMAPIProp** object) override { return inner_->GetObject(store, object); }
  HRESULT GetSelectionCount(ULONG* n) override { return inner_->GetSelectionCount(n); }
  HRESULT GetSelectionItem(ULONG i, ULONG* cb, void** eid, ULONG* flags, char* cls, ULONG ccls, char* subj, ULONG csubj,
                           ULONG f) override {
    return inner_->GetSelectionItem(i, cb, eid, flags, cls, ccls, subj, csubj, f);
  }
  HRESULT GetMenuPos(ULONG id, HMENU* m, ULONG* lo, ULONG* hi, ULONG f) override {
    return inner_->GetMenuPos(id, m, lo, hi, f);
  }
  HRESULT GetObject(IUnknown** app) override { return inner_->GetObject(app); }
  HRESULT GetOfficeCharacter(void** p) override { return inner_->GetOfficeCharacter(p); }

 private:
  ~ExplorerCallback() = default;
  std::atomic<ULONG> refs_{1};
  ComPtr<Callback> inner_;
  ComPtr<IMAPISession> session_;
};

// A splash window that keeps the directory load inside its pass, and with it
// every periodic worker at its gate, until the test lets it go.
class HeldSplash final : public ISplashScreen {
 public:
  static void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  static void LetGo() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void Show(const std::string&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [] { return !held_; });
  }
  void Hide() override {}

 private:
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool held_ = false;
};

// The six worker references (taken at run time: they are set up dynamically).
std::array<std::shared_ptr<TWorkerThread>*, 6> Workers() {
  return {&GroupUserThread, &FoldersThread, &FoldersSendThread, &ElementThread, &MessagesThread, &AttachmentsThread};
}

class HookIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    TRegs regs;
    regs.WriteString("", kRegUserName, "alice");
    regs.WriteString("", kRegPassword, "pw");
    regs.WriteString("", kRegServer, "http://127.0.0.1:1");
    StartupSeams().RunCredentialsDialog = [] { return true; };
    StartupSeams().CurrentZoneName = [] { return std::string("W. Europe Standard Time"); };
    OutlookExtHooks() = {};
    ext_ = ComPtr<IExchExt>(ExchEntryPoint());  // production hooks: the worker control
    ASSERT_TRUE(ext_);
    ext_->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
    ASSERT_TRUE(OutlookApp);
  }
  void TearDown() override {
    HeldSplash::LetGo();
    ext_.reset();
    JoinAllWorkers();
    for (auto* w : Workers()) EXPECT_FALSE(*w);
    OutlookApp.reset();
    DefaultStore.reset();
    MapiSession.reset();
    OutboxFolder.reset();
    TrashFolder.reset();
    StatusCombo.reset();
    TrashEntryId.Set("");
    ProfileName.Set("");
    SyncReady = false;
    ExtensionStopped = false;
    HookInEnded = false;
    ToolbarCreated = false;
    AlertList.Free();
    for (TEntryIdQueue* q : {&MessageChangeQueue, &FolderChangeQueue, &AttachmentSendQueue, &SelectedFolderQueue})
      q->TakeAll();
    OutlookExtHooks() = {};
    StartupSeams() = {};
  }

  ComPtr<Callback> SessionCallback() {
    return ComPtr<Callback>(new Callback(ComPtr<IOlApplication>::Share(app_.get()), 0));
  }
  // An explorer window's callback; it yields store and session when given.
  ComPtr<IExchExtCallback> Explorer(HWND window, ComPtr<IMsgStore> store, ComPtr<IMAPISession> session) {
    auto explorer =
        ComPtr<cvplatform::host::Explorer>(new cvplatform::host::Explorer(std::make_shared<CommandBarsModel>()));
    app_->SetActiveExplorer(explorer.get());
    explorers_.push_back(explorer);
    ComPtr<Callback> inner(new Callback(ComPtr<IOlApplication>::Share(app_.get()), window));
    if (store) inner->SetObject(std::move(store), nullptr);
    return ComPtr<IExchExtCallback>(new ExplorerCallback(std::move(inner), std::move(session)));
  }
  ComPtr<IExchExtCallback> StoreExplorer(HWND window) {
    return Explorer(window, ComPtr<IMsgStore>::Share(env_.store()), ComPtr<IMAPISession>::Share(env_.session()));
  }
  // Puts in the dispatcher's place a worker that hangs in its request to a
  // server that never answers it (while the server lives). Only that
  // worker's requests stall: the other workers, whose cycles run by now, get
  // their answers (a refused login) at once. Returns when the blocked
  // worker's request has reached the server.
  std::unique_ptr<cvtest::GroupwareServer> BlockTheDispatcher() {
    auto server = std::make_unique<cvtest::GroupwareServer>();
    server->AddFault({.kind = cvtest::FaultKind::Stall, .path = cvtest::kContactsServlet});
    TRegs().WriteString("", kRegServer, server->BaseUrl());
    MessagesThread->SignalStop();
    MessagesThread.reset();
    MessagesThread = TThread::Create<cvtest::TestWorker>(
        TWorkerSetup{.Interval = 10, .StopEventName = "blocked dispatcher", .StopFlag = true},
        [](cvtest::TestWorker& w) {
          w.Info.Method = "PROPFIND";
          w.Info.Path = kContactsServlet;
          TMemoryStream body("<a/>"), answer;
          w.SendRequest(body, answer);
        },
        cvtest::StoreEnv::kProfile);
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const auto& request : server->Requests())
            if (request.path == cvtest::kContactsServlet) return true;
          return false;
        },
        5000ms));
    return server;
  }
  // The lines from "Hook in." on.
  static std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& first) {
    auto it = std::find(lines.begin(), lines.end(), first);
    return {it, lines.end()};
  }

  // The lines without those of the directory load, whose thread runs
  // beside the hook-in.
  static std::vector<std::string> WithoutDirectoryLoad(std::vector<std::string> lines) {
    std::erase_if(lines, [](const std::string& line) {
      return line.starts_with("Sending request for groupuser") || line.starts_with("Response gu:");
    });
    return lines;
  }

  cvtest::StoreEnv env_;
  cvtest::DebugLines lines_;
  cvtest::FakeApplication fake_app_;
  ComPtr<Application> app_{new Application("11.0.5608")};
  std::vector<ComPtr<cvplatform::host::Explorer>> explorers_;
  ComPtr<IExchExt> ext_;
};

TEST_F(HookIn, TheFirstExplorerWithAStoreHooksInOnceAndTheLastReleaseStopsEverything) {
  // The directory load is held before it opens the gate, so that the lines
  // read below are the hook-in's and no periodic worker's.
  HeldSplash::Hold();
  SetSplashFactory([] { return std::make_unique<HeldSplash>(); });
  lines_.Take();
  // An explorer that yields no store: no hook-in yet.
  ext_->Install(Explorer(7, nullptr, nullptr).get(), EECONTEXT_VIEWER, 0);
  EXPECT_FALSE(DefaultStore);
  EXPECT_FALSE(GroupUserThread);

  ext_->Install(StoreExplorer(7).get(), EECONTEXT_VIEWER, 0);
  ASSERT_EQ(DefaultStore.get(), env_.store());
  EXPECT_EQ(MapiSession.get(), env_.session());
  EXPECT_EQ(ProfileName.Get(), cvtest::StoreEnv::kProfile);
  auto trash = env_.Special(PR_IPM_WASTEBASKET_ENTRYID);
  EXPECT_EQ(TrashEntryId.Get(), get_entryid_hex(trash.get()));
  EXPECT_FALSE(TrashEntryId.Get().empty());
  EXPECT_TRUE(OutboxFolder);
  EXPECT_TRUE(TrashFolder);
  EXPECT_TRUE(cvplatform::registry::Key::Open(cvplatform::registry::Hive::CurrentUser,
                                              std::string(kSettingsKey) + "\\" + cvtest::StoreEnv::kProfile, false));
  for (auto* w : Workers()) EXPECT_TRUE(*w);
  EXPECT_FALSE(SyncReady.load());
  EXPECT_EQ(WithoutDirectoryLoad(From(lines_.Take(), "Hook in.")),
            (std::vector<std::string>{
                "Hook in.", "Refreshing Free/Busy.", "Working with profile \"cvtest\". Preparing registry.",
                "Open Registry, create folder.", "Get Outbox folder.", "Get Trash folder.",
                "Trash ID is: " + TrashEntryId.Get(), "Retrieve groupuser items.", "Creating Thread 1.",
                "Init MAPI Session", "MapiLOGONEx", "Getting msgstore",
                "Contact default folder:" + get_entryid_hex(env_.Special(PR_IPM_CONTACT_ENTRYID).get()),
                "dfTask default folder:" + get_entryid_hex(env_.Special(PR_IPM_TASK_ENTRYID).get()),
                "dfCalendar default folder:" + get_entryid_hex(env_.Special(PR_IPM_APPOINTMENT_ENTRYID).get()),
                "Creating Thread 2.", "Creating Thread 3.",
                "Creating Thread 4.", "Creating Thread 5.", "Done with all init configurations."}));

  // The directory load opens the gate for the others, then ends (shut-down
  // does not wait for it).
  HeldSplash::LetGo();
  EXPECT_TRUE(WaitUntil([] { return SyncReady.load(); }, 5000ms));
  EXPECT_TRUE(WaitUntil([] { return GroupUserThread->Finished(); }, 5000ms));

  // A second explorer window hooks in nothing.
  TWorkerThread* first[6];
  for (size_t i = 0; i < 6; ++i) first[i] = Workers()[i]->get();
  ext_->Install(StoreExplorer(8).get(), EECONTEXT_VIEWER, 0);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Workers()[i]->get(), first[i]);
  for (const auto& line : lines_.Take()) EXPECT_NE(line, "Hook in.");

  // The user's change in another session reaches the dispatcher's queue.
  auto user = env_.Logon();
  auto contacts = env_.Special(PR_IPM_CONTACT_ENTRYID, cvtest::StoreEnv::OpenDefaultStore(user.get()).get());
  auto contact = cvtest::CreateSavedMessage(contacts.get(), "Ada");
  cvplatform::mapi::WaitForNotifications();
  auto queued = MessageChangeQueue.TakeAll();
  auto id = cvtest::EntryIdOf(contact.get());
  EXPECT_NE(std::find(queued.begin(), queued.end(), TEntryId(id.begin(), id.end())), queued.end());

  // The last release: stamp, stop, "Good bye!", the sink removed.
  ext_.reset();
  for (auto* w : Workers()) EXPECT_FALSE(*w);  // all ended and freed
  std::string stamp;
  EXPECT_TRUE(get_named_string(env_.Special(PR_IPM_SUBTREE_ENTRYID).get(), "CVlinkEnded", stamp));
  EXPECT_FALSE(stamp.empty());
  auto last = lines_.Take();
  EXPECT_EQ(From(last, "Quitting outlook. Waiting for the termination of all threads."),
            (std::vector<std::string>{"Quitting outlook. Waiting for the termination of all threads.", "Good bye!"}));
  cvtest::CreateSavedMessage(contacts.get(), "Bea");
  cvplatform::mapi::WaitForNotifications();
  EXPECT_TRUE(MessageChangeQueue.Empty());
}

TEST_F(HookIn, FailuresOfSessionAdviseAndFoldersAreReportedAndTheHookInGoesOn) {
  lines_.Take();
  cvtest::RefusingStore store;
  ext_->Install(Explorer(7, ComPtr<IMsgStore>::Share(&store), nullptr).get(), EECONTEXT_VIEWER, 0);
  ASSERT_EQ(DefaultStore.get(), &store);
  EXPECT_EQ(fake_app_.boxes, (std::vector<std::string>{"Error getting session!", "Error on advise!"}));
  EXPECT_EQ(fake_app_.terminated, 1);
  EXPECT_FALSE(MapiSession);
  EXPECT_TRUE(TrashEntryId.Get().empty());
  for (auto* w : Workers()) EXPECT_TRUE(*w);
  auto lines = From(lines_.Take(), "Hook in.");
  for (const char* expected : {"Error retrieving default calendar", "Error on retrieving Trash folder!",
                               "Trash ID is: ", "Done with all init configurations."})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  // The directory load ends by itself (shut-down does not wait for it).
  EXPECT_TRUE(WaitUntil([] { return GroupUserThread->Finished(); }, 5000ms));

  // The top folder does not open at shut-down: no stamp, but the workers
  // are stopped and the registration is let go all the same.
  ext_.reset();
  for (auto* w : Workers()) EXPECT_FALSE(*w);
  EXPECT_EQ(store.unadvised, 0);  // nothing was registered
  auto last = lines_.Take();
  EXPECT_NE(std::find(last.begin(), last.end(), "Good bye!"), last.end());
  DefaultStore.reset();  // before the store goes
}

TEST_F(HookIn, AWorkerBlockedInALongRequestDoesNotHoldUpTheShutDown) {
  ext_->Install(StoreExplorer(7).get(), EECONTEXT_VIEWER, 0);
  ASSERT_TRUE(MessagesThread);
  ASSERT_TRUE(WaitUntil([] { return SyncReady.load(); }, 5000ms));

  // The dispatcher's place is taken by a worker that hangs in its request.
  auto server = BlockTheDispatcher();

  auto before = std::chrono::steady_clock::now();
  ext_.reset();
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, kWorkerStopWait);
  // Waiting for the blocked worker would never end (its server answers only
  // when released below): any bound well past the stop wait shows it was not
  // waited for, with room for a loaded machine.
  EXPECT_LT(took, kWorkerStopWait + kReleasePause + kLoadedMachineSlack);
  // The blocked worker is kept, not freed under its thread; the others are gone.
  ASSERT_TRUE(MessagesThread);
  EXPECT_FALSE(MessagesThread->Finished());
  EXPECT_FALSE(FoldersThread);
  server.reset();  // its request ends; the worker leaves its loop
  EXPECT_TRUE(MessagesThread->WaitFor(10000ms));
}

// At the end of the process a worker stuck in a request (a server that never
// answers) holds the exit for kExitWait at most: it is abandoned, not joined.
TEST_F(HookIn, AtTheEndOfTheProcessAStuckWorkerHoldsTheExitForABoundedTime) {
  ext_->Install(StoreExplorer(7).get(), EECONTEXT_VIEWER, 0);
  ASSERT_TRUE(WaitUntil([] { return SyncReady.load(); }, 5000ms));
  auto server = BlockTheDispatcher();
  std::weak_ptr<TWorkerThread> stuck = MessagesThread;

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(JoinAllWorkers());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, kExitWait);
  EXPECT_LT(took, kExitWait + kLoadedMachineSlack);
  for (auto* w : Workers()) EXPECT_FALSE(*w);  // the ended ones freed, the stuck one let go
  // Let go, not freed under its thread.
  auto abandoned = stuck.lock();
  ASSERT_TRUE(abandoned);
  EXPECT_FALSE(abandoned->Finished());
  server.reset();  // the abandoned worker's request ends, and so does its thread
  EXPECT_TRUE(abandoned->WaitFor(10000ms));
  ext_.reset();
}

// A second extension object, made after the first was released, runs no
// second shut-down: the stamp, the wait and "Good bye!" happen once.
TEST_F(HookIn, TheShutDownRunsOncePerProcess) {
  ext_->Install(StoreExplorer(7).get(), EECONTEXT_VIEWER, 0);
  ASSERT_TRUE(DefaultStore);
  ext_.reset();
  auto first = lines_.Take();
  EXPECT_EQ(std::count(first.begin(), first.end(), "Good bye!"), 1);

  ext_ = ComPtr<IExchExt>(ExchEntryPoint());
  ASSERT_TRUE(ext_);
  ext_->Install(StoreExplorer(8).get(), EECONTEXT_VIEWER, 0);
  const auto before = std::chrono::steady_clock::now();
  ext_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, kReleasePause);  // no wait, no pause
  for (const auto& line : lines_.Take()) {
    EXPECT_NE(line, "Good bye!");
    EXPECT_NE(line, "Quitting outlook. Waiting for the termination of all threads.");
  }
}

}  // namespace
