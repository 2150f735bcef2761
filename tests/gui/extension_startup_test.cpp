/*
 * Runs the add-in's life cycle through its exported entry point and Install, from the first
 * session call to the release of the last reference. The fixture replaces the credentials dialog,
 * the time zone lookup and the hook-in, stop and release steps with lambdas that count calls or
 * record their order. A session call performs the startup, and a viewer call adds the toolbar and
 * the hook-in for an explorer window. Much of the state checked here lives in process-wide
 * globals, so it has to be reset around each test and between the rows of a table.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "core/TLiveThreads.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "extension/TOutlookExt.h"
#include "platform/mapi/mapix.h"
#include "fake_application.h"
#include "platform/host/callback.h"
#include "platform/host/object_model.h"
#include "platform/registry/registry.h"
#include "support/refusing_store.h"
#include "support/temp_home.h"
#include "support/temp_runtime_dir.h"

extern "C" IExchExt* ExchEntryPoint();
extern "C" HRESULT DllCanUnloadNow();

using namespace std::chrono_literals;
using cvplatform::host::Application;
using cvplatform::host::Callback;
using cvplatform::host::CommandBarsModel;
using cvplatform::host::Explorer;
using cvplatform::registry::Hive;
using cvplatform::registry::Key;

namespace {

constexpr char kSettings[] = "Software\\Halden\\cvlink";

class Startup : public ::testing::Test {
 protected:
  // The globals are reset before the seams are installed, so a test starts from a known state. The
  // lambdas hold this, which is why TearDown must clear them again.
  void SetUp() override {
    ResetProcessState();
    seams_.RunCredentialsDialog = [this] {
      ++dialogs_;
      // Runs before the values are written, so a nested Install made from here still finds the
      // settings incomplete.
      if (during_dialog_) during_dialog_();
      for (const auto& [name, value] : dialog_writes_) Settings().WriteString(name, value);
      return !cancel_dialog_;
    };
    seams_.CurrentZoneName = [this] { return zone_; };
    // This assigns a copy, but the lambdas read the fixture's fields when they are called. A test
    // can therefore still change zone_ or cancel_dialog_ after SetUp.
    StartupSeams() = seams_;
    OutlookExtHooks() = {};
    OutlookExtHooks().HookIn = [this](TOutlookExt&, IExchExtCallback*, ComPtr<IMsgStore> store) {
      ++hook_ins_;
      // Keeps the store that was passed in, so a test can compare it with store_.
      // ResetProcessState drops this reference while the fixture still exists.
      DefaultStore = std::move(store);
    };
    OutlookExtHooks().Stop = [this](TOutlookExt&) { calls_.push_back("stop"); };
    OutlookExtHooks().Release = [this](TOutlookExt&) { calls_.push_back("release"); };
  }

  void TearDown() override {
    // The object goes first, because its destruction can call the Stop and Release hooks, which
    // must still be in place. The hooks are cleared last, before the fixture they point to is
    // gone.
    ext_.reset();
    ResetProcessState();
    OutlookExtHooks() = {};
    StartupSeams() = {};
  }

  // Puts the globals back to their values before any startup. ExtensionStopped matters most: while
  // it is set, even a newly created object ignores Install.
  static void ResetProcessState() {
    OutlookApp.reset();
    OutlookVersion.Set("");
    OutlookMajorVersion.Set("");
    ServerInfo.Set(TURLInfo{});
    UserName.Set("");
    TimeZoneName.Set("");
    ExtensionStopped = false;
    HookInEnded = false;
    ToolbarCreated = false;
    DefaultStore.reset();
    StatusCombo.reset();
    AlertList.Free();
    forget_debug_viewer();
  }

  Key Settings() { return *Key::Open(Hive::CurrentUser, kSettings, true); }
  void SetSettings(std::initializer_list<std::pair<const char*, const char*>> values) {
    Key k = Settings();
    for (auto [n, v] : values) k.WriteString(n, v);
  }
  // These three values together let the startup run without asking for credentials; if one is
  // missing, the dialog seam is called.
  void CompleteSettings() { SetSettings({{"username", "alice"}, {"password", "pw"}, {"cvip", "http://127.0.0.1:1"}}); }

  IExchExt* Ext() {
    // The entry point returns a reference that the caller owns, and this ComPtr takes it over
    // without adding one. Resetting ext_ therefore destroys the object when nobody else holds it.
    if (!ext_) ext_ = ComPtr<IExchExt>(ExchEntryPoint());
    return ext_.get();
  }
  ComPtr<Callback> SessionCallback(bool with_app = true) {
    // Without the application the callback carries a null object, which stands for a host that is
    // not ready yet. The window is 0 and no store is set.
    return ComPtr<Callback>(new Callback(with_app ? ComPtr<IOlApplication>::Share(app_.get()) : nullptr, 0));
  }
  // An explorer window with its own command bars; yields the store when given.
  struct ExplorerCtx {
    std::shared_ptr<CommandBarsModel> bars;
    ComPtr<Explorer> explorer;
    ComPtr<Callback> callback;
  };
  // Makes the new explorer the active one before building its callback, so the explorer opened
  // last is the active one. Without with_store the callback has no store to offer.
  ExplorerCtx OpenExplorer(HWND window, bool with_store = true) {
    ExplorerCtx e;
    e.bars = std::make_shared<CommandBarsModel>();
    e.explorer = ComPtr<Explorer>(new Explorer(e.bars));
    app_->SetActiveExplorer(e.explorer.get());
    e.callback = ComPtr<Callback>(new Callback(ComPtr<IOlApplication>::Share(app_.get()), window));
    if (with_store) e.callback->SetObject(ComPtr<IMsgStore>::Share(&store_), nullptr);
    return e;
  }

  cvtest::TempHome home_;
  cvtest::TempRuntimeDir run_;
  cvtest::FakeApplication fake_app_;
  ComPtr<Application> app_{new Application("11.0.5608")};
  cvtest::RefusingStore store_;
  ComPtr<IExchExt> ext_;
  TStartupSeams seams_;
  std::string zone_ = "W. Europe Standard Time";
  int dialogs_ = 0;
  bool cancel_dialog_ = false;
  std::function<void()> during_dialog_;
  // Name and value pairs the replaced dialog writes to the user's settings, in place of what a
  // user would type.
  std::vector<std::pair<std::string, std::string>> dialog_writes_;
  int hook_ins_ = 0;
  std::vector<std::string> calls_;
};

TEST_F(Startup, WaitsSilentlyForTheApplicationObjectThenStartsOnce) {
  CompleteSettings();
  // A missing application object is no error: Install returns S_OK and leaves the add-in
  // unstopped, so the next call can still start it.
  EXPECT_EQ(Ext()->Install(SessionCallback(false).get(), EECONTEXT_SESSION, 0), S_OK);
  EXPECT_FALSE(OutlookApp);
  EXPECT_TRUE(fake_app_.boxes.empty());
  EXPECT_FALSE(ExtensionStopped);

  EXPECT_EQ(Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0), S_OK);
  EXPECT_TRUE(OutlookApp);
  EXPECT_EQ(TimeZoneName.Get(), "W. Europe Standard Time");
  EXPECT_EQ(ServerInfo.Get().UserName, "alice");
  EXPECT_EQ(UserName.Get(), "alice");
  EXPECT_EQ(ServerInfo.Get().Server, "http://127.0.0.1:1");
  // Add reports whether the list accepts entries; the shutdown test sees the same call refused
  // once the add-in is ending.
  EXPECT_TRUE(AlertList.Add("a refused item"));
  EXPECT_EQ(dialogs_, 0);
}

TEST_F(Startup, VersionTable) {
  // The cut form keeps the text up to the second dot, so "9.0.0.2711" becomes "9.0", and the major
  // part is the text before the first dot. Major 9 is accepted and 8 is refused, as are a
  // non-numeric and an empty version.
  struct Case {
    const char* version;
    const char* cut;
    const char* major;
    bool started;
  } cases[] = {
      {"11.0.5608", "11.0", "11", true},
      {"9.0.0.2711", "9.0", "9", true},
      {"12", "12", "12", true},  // no "." at all: taken whole, nothing raised
      {"10.", "10.", "10", true},
      {"8.5.1", "8.5", "8", false},
      {"abc.1", "abc.1", "abc", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Destroying the object sets the stop flag, so the globals must be reset after this and not
    // before. The next Ext() call then creates a fresh object.
    ext_.reset();
    ResetProcessState();
    fake_app_.boxes.clear();
    fake_app_.terminated = 0;
    CompleteSettings();
    app_->SetVersion(c.version);
    Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
    EXPECT_EQ(OutlookVersion.Get(), c.cut);
    EXPECT_EQ(OutlookMajorVersion.Get(), c.major);
    EXPECT_EQ(!ExtensionStopped, c.started);
    if (c.started) {
      EXPECT_TRUE(fake_app_.boxes.empty());
      // The cut version is part of the path, so each started row has a key of its own and cannot
      // pass on one left by an earlier row. For "10." the path contains "Office\10.\Outlook".
      auto key = Key::Open(Hive::CurrentUser,
                           std::string("Software\\Microsoft\\Office\\") + c.cut +
                               "\\Outlook\\Options\\Calendar\\Internet Free/Busy",
                           false);
      ASSERT_TRUE(key);
      // The address is the stored cvip followed by the servlet path; %NAME% and %SERVER% must stay
      // in it as literal placeholders.
      EXPECT_EQ(key->ReadString("Read URL"),
                "http://127.0.0.1:1/servlet/webdav.freebusy?username=%NAME%&server=%SERVER%");
    } else {
      EXPECT_EQ(fake_app_.boxes,
                std::vector<std::string>{"You need atleast Outlook 2000 with SP3 installed! CVlink will not work."});
      // An unsupported version shows one box and asks the host to quit once.
      EXPECT_EQ(fake_app_.terminated, 1);
      // Stopped: later calls do nothing.
      ExplorerCtx e = OpenExplorer(7);
      Ext()->Install(e.callback.get(), EECONTEXT_VIEWER, 0);
      EXPECT_TRUE(e.bars->Snapshot().empty());
      EXPECT_EQ(hook_ins_, 0);
    }
  }
}

TEST_F(Startup, ProxyTable) {
  // The proxy is used when useproxy is exactly "y", in lower case, and the address is not empty.
  // Authentication also needs a password: the fourth row has user "bob" and no password, so use is
  // true and auth is false.
  struct Case {
    const char* useproxy;
    const char* url;
    const char* user;
    const char* password;
    bool use;
    bool auth;
  } cases[] = {
      {"y", "proxy:3128", "bob", "secret", true, true},
      {"Y", "proxy:3128", "bob", "secret", false, false},
      {"y", "", "bob", "secret", false, false},
      {"y", "proxy:3128", "bob", "", true, false},
      {"n", "proxy:3128", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.useproxy) + " " + c.url + " " + c.user + " " + c.password);
    ext_.reset();
    ResetProcessState();
    CompleteSettings();
    // Empty strings are written too, because the settings outlive a row and would otherwise keep
    // the previous row's values.
    SetSettings({{"useproxy", c.useproxy}, {"proxyurl", c.url}, {"proxyusername", c.user}, {"proxypassword", c.password}});
    Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
    EXPECT_EQ(ServerInfo.Get().UseProxy, c.use);
    EXPECT_EQ(ServerInfo.Get().ProxyAuth, c.auth);
    // Stored values that do not apply are left blank in the record. In the fourth row ProxyUser is
    // empty although "bob" is in the settings.
    EXPECT_EQ(ServerInfo.Get().ProxyUrl, c.use ? c.url : "");
    EXPECT_EQ(ServerInfo.Get().ProxyUser, c.auth ? c.user : "");
    EXPECT_EQ(ServerInfo.Get().ProxyPassword, c.auth ? c.password : "");
  }
}

TEST_F(Startup, MissingValuesAskForCredentialsAndTheStoredOnesAreUsed) {
  SetSettings({{"username", "alice"}});
  // The user name was stored before and the other two arrive through the dialog, so the startup
  // has to read the settings again after the dialog returns.
  dialog_writes_ = {{"password", "pw"}, {"cvip", "http://server"}};
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  EXPECT_EQ(dialogs_, 1);
  EXPECT_FALSE(ExtensionStopped);
  EXPECT_EQ(ServerInfo.Get().UserName, "alice");
  EXPECT_EQ(ServerInfo.Get().Password, "pw");
  EXPECT_EQ(ServerInfo.Get().Server, "http://server");
}

TEST_F(Startup, FreeBusyAddressOnlyWithAServerAddress) {
  SetSettings({{"username", "alice"}, {"password", "pw"}});
  // The dialog is confirmed but writes nothing, so cvip is still missing when the startup goes on.
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(ServerInfo.Get().UserName, "alice");  // one value is enough for the record
  EXPECT_FALSE(Key::Open(Hive::CurrentUser, "Software\\Microsoft\\Office\\11.0\\Outlook\\Options\\Calendar\\Internet Free/Busy", false));
}

TEST_F(Startup, CancelledCredentialsStopTheAddInForGood) {
  cancel_dialog_ = true;
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  EXPECT_TRUE(ExtensionStopped);
  EXPECT_TRUE(fake_app_.boxes.empty());
  EXPECT_TRUE(ServerInfo.Get().UserName.empty());
  ExplorerCtx e = OpenExplorer(7);
  // The call still returns S_OK to the host, but it does no work and does not ask for credentials
  // a second time.
  EXPECT_EQ(Ext()->Install(e.callback.get(), EECONTEXT_VIEWER, 0), S_OK);
  EXPECT_TRUE(e.bars->Snapshot().empty());
  EXPECT_EQ(hook_ins_, 0);
  EXPECT_EQ(dialogs_, 1);
}

TEST_F(Startup, NoTimeZoneAsksTheHostToQuit) {
  CompleteSettings();
  zone_ = "";
  // The viewer window has to exist before Install, or the startup lines would have no receiver.
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  EXPECT_TRUE(ExtensionStopped);
  EXPECT_EQ(fake_app_.terminated, 1);
  EXPECT_TRUE(fake_app_.boxes.empty());
  // A message is nine characters of time, "hh:mm:ss ", then the text and one closing NUL. "Good
  // bye!" thus arrives as 19 bytes, and taking 19 - 10 = 9 characters from offset 9 gives the bare
  // text.
  std::vector<std::string> lines;
  while (auto m = viewer->Receive(100ms)) lines.push_back(m->data.substr(9, m->data.size() - 10));
  EXPECT_EQ(lines, (std::vector<std::string>{"Enable debug logging.", "Here we go! Starting now.",
                                             "Error retrieving Timezone!!!"}));
}

TEST_F(Startup, TheViewerReceivesTheStartupLines) {
  CompleteSettings();
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ASSERT_TRUE(viewer);
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  std::vector<std::string> lines;
  // The loop ends once no message has arrived for 100 ms.
  while (auto m = viewer->Receive(100ms)) {
    EXPECT_TRUE(std::regex_match(m->data.substr(0, 9), std::regex(R"(\d\d:\d\d:\d\d )")));
    lines.push_back(m->data.substr(9, m->data.size() - 10));
  }
  // The order counts: the time zone is reported before the version. Without a zone the startup
  // ends before the version line.
  EXPECT_EQ(lines, (std::vector<std::string>{"Enable debug logging.", "Here we go! Starting now.",
                                             "Working with timezone: W. Europe Standard Time",
                                             "Working with outlook version: 11.0.5608"}));
}

TEST_F(Startup, FirstExplorerGetsTheToolbarAndTheHookInTheSecondOnlyTheMainWindow) {
  CompleteSettings();
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  ExplorerCtx first = OpenExplorer(101);
  Ext()->Install(first.callback.get(), EECONTEXT_VIEWER, 0);
  // The main window handle follows the window of the latest viewer callback, here 101 and later
  // 102, while the toolbar and the hook-in happen once.
  EXPECT_EQ(fake_app_.handle, 101u);
  ASSERT_EQ(first.bars->Snapshot().size(), 1u);
  EXPECT_EQ(first.bars->Snapshot()[0].name, "CV");
  EXPECT_EQ(hook_ins_, 1);
  EXPECT_EQ(DefaultStore.get(), &store_);

  ExplorerCtx second = OpenExplorer(102);
  Ext()->Install(second.callback.get(), EECONTEXT_VIEWER, 0);
  EXPECT_EQ(fake_app_.handle, 102u);
  EXPECT_TRUE(second.bars->Snapshot().empty());
  EXPECT_EQ(first.bars->Snapshot().size(), 1u);
  EXPECT_EQ(hook_ins_, 1);
}

TEST_F(Startup, AnExplorerWithoutAStoreCreatesTheToolbarButNoHookIn) {
  CompleteSettings();
  ExplorerCtx e = OpenExplorer(55, false);
  // No session call came before, so a viewer call on its own is enough to start the add-in.
  Ext()->Install(e.callback.get(), EECONTEXT_VIEWER, 0);
  EXPECT_EQ(e.bars->Snapshot().size(), 1u);
  EXPECT_EQ(hook_ins_, 0);
  ExplorerCtx later = OpenExplorer(56);
  Ext()->Install(later.callback.get(), EECONTEXT_VIEWER, 0);
  // Toolbar and hook-in are tracked separately. The first explorer used up the toolbar, and the
  // hook-in waited for the first callback that offers a store.
  EXPECT_EQ(hook_ins_, 1);
  EXPECT_TRUE(later.bars->Snapshot().empty());
}

TEST_F(Startup, ANestedInstallDuringTheCredentialsDialogWaitsForTheStartup) {
  SetSettings({{"username", "alice"}});
  dialog_writes_ = {{"password", "pw"}, {"cvip", "http://server"}};
  ExplorerCtx e = OpenExplorer(77);
  // The lambda runs inside the outer Install, at the point where the dialog is open. The nested
  // call must return at once without starting a second dialog, a toolbar or a hook-in.
  during_dialog_ = [&] {
    // The host opens its explorer while the dialog's loop runs.
    EXPECT_EQ(Ext()->Install(e.callback.get(), EECONTEXT_VIEWER, 0), S_OK);
    EXPECT_TRUE(e.bars->Snapshot().empty());
    EXPECT_EQ(hook_ins_, 0);
    EXPECT_EQ(dialogs_, 1);
  };
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  EXPECT_EQ(dialogs_, 1);
  // The outer call finishes the startup and then does the work the nested one had put off. Its own
  // session callback has no store, so the explorer's callback has to be the source.
  EXPECT_EQ(e.bars->Snapshot().size(), 1u);
  EXPECT_EQ(hook_ins_, 1);
  EXPECT_EQ(ServerInfo.Get().Password, "pw");  // the hook-in found the record filled
}

TEST_F(Startup, DestroyedBeforeAnyExplorerNothingOfTheHookInRuns) {
  CompleteSettings();
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  Ext()->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // Drains the startup lines, so that a message received later can come from the shutdown alone.
  while (viewer->Receive(50ms)) {
  }
  ext_.reset();
  EXPECT_EQ(OutlookExtInstance, nullptr);
  // Stop and Release belong to the hook-in, so they are skipped when none took place.
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(viewer->Receive(100ms));  // no "Good bye!"
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(Startup, ShutdownAfterTheHookInStopsSaysGoodByeAndReleases) {
  CompleteSettings();
  auto viewer = cvplatform::ipc::Window::Create(kDebugViewerCaption);
  ExplorerCtx e = OpenExplorer(9);
  Ext()->Install(e.callback.get(), EECONTEXT_VIEWER, 0);
  ASSERT_EQ(hook_ins_, 1);
  while (viewer->Receive(50ms)) {
  }
  // These replacements check the state at the moment they are called. They capture locals by
  // reference, so the object must be destroyed inside this test.
  OutlookExtHooks().Stop = [&](TOutlookExt&) {
    calls_.push_back("stop");
    EXPECT_TRUE(ExtensionStopped);
    EXPECT_TRUE(AlertList.Add("a refused item"));
  };
  OutlookExtHooks().Release = [&](TOutlookExt&) {
    calls_.push_back("release");
    // The alert list closes between Stop and Release: Stop can still add an entry, Release cannot.
    // The farewell line has also been sent by then.
    EXPECT_FALSE(AlertList.Add("a line after the end"));
    auto m = viewer->Receive(1000ms);
    ASSERT_TRUE(m);
    // The closing NUL is appended as a character, because a string literal converted to
    // std::string would end at it.
    EXPECT_EQ(m->data.substr(9), std::string("Good bye!") + '\0');
  };
  {
    // The scope counts as a live thread, so DllCanUnloadNow answers S_FALSE although the object is
    // already gone. It turns to S_OK once the scope ends.
    TLiveThreads::Scope worker;  // a thread of the add-in still runs
    ext_.reset();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  }
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "release"}));
  EXPECT_FALSE(StatusCombo);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(Startup, EveryEntryPointCallReturnsTheOneObject) {
  IExchExt* a = ExchEntryPoint();
  IExchExt* b = ExchEntryPoint();
  EXPECT_EQ(a, b);
  // COM requires that a query for IUnknown gives the same pointer from any interface of one
  // object, so the two results are compared to prove identity.
  ComPtr<IUnknown> ua, ub;
  ComPtr<IExchExtCommands> commands;
  a->QueryInterface(IID_IUnknown, ua.put_void());
  a->QueryInterface(IID_IExchExtCommands, commands.put_void());
  ASSERT_TRUE(commands);
  commands->QueryInterface(IID_IUnknown, ub.put_void());
  EXPECT_EQ(ua.get(), ub.get());
  for (const IID& iid : {IID_IExchExtMessageEvents, IID_IExchExtPropertySheets, IID_IExchExt,
                         IID_IExchExtUserEvents, IID_IExchExtCommands}) {
    ComPtr<IUnknown> p;
    EXPECT_EQ(a->QueryInterface(iid, p.put_void()), S_OK);
  }
  ComPtr<IUnknown> none;
  EXPECT_EQ(a->QueryInterface(IID_IExchExtCallback, none.put_void()), E_NOINTERFACE);
  EXPECT_EQ(commands->ResetToolbar(0, 0), S_OK);
  EXPECT_EQ(commands->QueryHelpText(0, 0, nullptr, 0), S_FALSE);
  // The queried interfaces hold references too. With them gone, those of a and b are the last two,
  // and the object must survive the first Release and die with the second.
  commands.reset();
  ua.reset();
  ub.reset();
  b->Release();
  EXPECT_NE(OutlookExtInstance, nullptr);
  a->Release();
  EXPECT_EQ(OutlookExtInstance, nullptr);

  // After the shut-down a new object stays stopped.
  ext_ = ComPtr<IExchExt>(ExchEntryPoint());
  EXPECT_NE(ext_.get(), nullptr);
  CompleteSettings();
  // Settings and application are complete, so the stop flag left by the shutdown is what keeps
  // OutlookApp empty.
  ext_->Install(SessionCallback().get(), EECONTEXT_SESSION, 0);
  EXPECT_FALSE(OutlookApp);
}

}  // namespace
