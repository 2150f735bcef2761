/*
 * Connects the add-in to the mail host's extension callbacks. Install runs StartUp until an
 * application object is found, then ExplorerSteps sets the window, the toolbar and the store
 * hook-in. It also records the callback and context that the command and property page methods
 * consult later. ExtensionStopped is the shared switch that makes the main handlers step aside. A
 * submitted message passes from OnSubmit through OnWriteComplete to OnSubmitComplete by way of
 * SubmitPending and FAbortEntry, while folder clicks are queued as entry ids in
 * SelectedFolderQueue.
 */
#include "extension/TOutlookExt.h"

#include <QGuiApplication>
#include <QScreen>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/number_text.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "core/alert_lines.h"
#include "core/mapi/Unit_Mapi.h"
#include "extension/Unit_Translate.h"
#include "extension/Unit_ZEDA_Menu.h"
#include "extension/Unit_folderTab.h"
#include "platform/host/menu.h"
#include "platform/com/hostmodel.h"
#include "platform/registry/registry.h"
#include "platform/ui/application.h"

// FolderPageDlgProc is a free function and reaches the extension through this pointer. The
// destructor clears it only if it still names the object being destroyed.
TOutlookExt* OutlookExtInstance = nullptr;
// The destructor exchanges this for true, so the stop and release hooks run once in the process
// even if several instances are destroyed.
std::atomic<bool> HookInEnded{false};

namespace {

constexpr char kSettingsCaption[] = "CVlink";

void Message(const std::string& text) {
  cvplatform::ui::Application().MessageBox(text, kSettingsCaption, cvplatform::ui::MessageKind::Information);
}

// The host's application object, reached through the callback:
// IOutlookExtCallback, its object, IDispatch and the application interface.
ComPtr<IOlApplication> ApplicationFrom(IExchExtCallback* callback) {
  if (!callback) return nullptr;
  ComPtr<IOutlookExtCallback> outlook;
  // A success code without a pointer counts as a failure here and in the steps below, so the
  // caller has just one null result to test.
  if (FAILED(callback->QueryInterface(IID_IOutlookExtCallback, outlook.put_void())) || !outlook) return nullptr;
  ComPtr<IUnknown> object;
  if (FAILED(outlook->GetObject(object.put())) || !object) return nullptr;
  ComPtr<IDispatch> dispatch;
  if (FAILED(object->QueryInterface(IID_IDispatch, dispatch.put_void())) || !dispatch) return nullptr;
  ComPtr<IOlApplication> app;
  if (FAILED(dispatch->QueryInterface(IID_OlApplication, app.put_void())) || !app) return nullptr;
  return app;
}

// Writes the host's free/busy address below the version's options key.
void WriteFreeBusyAddress(const std::string& cvip) {
  // With version "9.0" the path contains Office\9.0\Outlook. The slash in the last part belongs to
  // the key's name, since only backslashes separate registry keys.
  std::string path = "Software\\Microsoft\\Office\\" + OutlookVersion.Get() + "\\Outlook\\Options\\Calendar\\Internet Free/Busy";
  if (auto key = cvplatform::registry::Key::Open(cvplatform::registry::Hive::CurrentUser, path, true)) {
    // %NAME% and %SERVER% are written literally; they are placeholders for the host to fill in
    // when it asks for a user's free/busy times.
    key->WriteString("Read URL", cvip + "/" + kFreeBusyServlet + "?username=%NAME%&server=%SERVER%");
  }
}

// Fills the request record from the settings.
void FillServerInfo(TRegs& regs) {
  std::string username = regs.ReadString("", kRegUserName);
  std::string password = regs.ReadString("", kRegPassword);
  std::string cvip = regs.ReadString("", kRegServer);
  // Only when all three are empty does the current record stay untouched; a partly filled set is
  // still published.
  if (username.empty() && password.empty() && cvip.empty()) return;
  // The edits go to a local copy and are published with one Set at the end, so a half-filled
  // record is never stored. Fields not assigned here keep their earlier values.
  TURLInfo info = ServerInfo.Get();
  info.UserName = username;
  info.Password = password;
  info.Server = cvip;
  // Both flags are cleared first, so a proxy that was switched off in the settings does not
  // survive from the previous record.
  info.UseProxy = false;
  info.ProxyAuth = false;
  std::string proxyurl = regs.ReadString("", kRegProxyUrl);
  if (regs.ReadString("", kRegUseProxy) == "y" && !proxyurl.empty()) {
    info.UseProxy = true;
    info.ProxyUrl = proxyurl;
    std::string proxyuser = regs.ReadString("", kRegProxyUserName);
    std::string proxypassword = regs.ReadString("", kRegProxyPassword);
    // Proxy authentication needs both parts; a user name without a password leaves the proxy in
    // use but unauthenticated.
    if (!proxyuser.empty() && !proxypassword.empty()) {
      info.ProxyAuth = true;
      info.ProxyUser = proxyuser;
      info.ProxyPassword = proxypassword;
    }
  }
  ServerInfo.Set(std::move(info));
  UserName.Set(username);
  // Without a server address there is no free/busy address to give, and
  // without a version text there is no options key to put it under.
  if (!cvip.empty() && !OutlookVersion.Get().empty()) WriteFreeBusyAddress(cvip);
}

}  // namespace

TOutlookExtHooks& OutlookExtHooks() {
  // Built on the first call and shared from then on. Callers get a reference, so hooks assigned
  // through it are seen by the destructor and ExplorerSteps.
  static TOutlookExtHooks hooks;
  return hooks;
}

TStartupSeams& StartupSeams() {
  static TStartupSeams seams;
  return seams;
}

// Keeps the text up to one character after the first dot: "10.0.0.6515" has its dot at 2, so four
// characters remain, "10.0". Text without a dot is returned whole.
std::string CutOutlookVersion(const std::string& version) {
  auto dot = version.find('.');
  if (dot == std::string::npos) return version;
  return version.substr(0, dot + 2);
}

// Without a dot find returns npos, and substr then takes the whole text.
std::string MajorOfVersion(const std::string& version) { return version.substr(0, version.find('.')); }

bool MajorVersionSufficient(const std::string& major) {
  if (!IsDecimalId(major)) return false;
  auto first = major.find_first_not_of('0');
  if (first == std::string::npos) return false;  // zero
  // Leading zeros are not counted, so "009" has one digit left and "100" has three. Settling long
  // numbers here also keeps from_chars from overflowing, which would leave value at 0 and refuse
  // them.
  if (major.size() - first > 2) return true;     // 100 and above
  int value = 0;
  std::from_chars(major.data() + first, major.data() + major.size(), value);
  return value >= 9;
}

TOutlookExt::TOutlookExt() = default;

TOutlookExt::~TOutlookExt() {
  try {
    // Raised before anything is torn down, so that handlers called while the hooks run return
    // early.
    ExtensionStopped = true;
    // The exchange is evaluated only when a store was hooked in; an instance without one leaves
    // HookInEnded false. The stop hook runs while the alert list still exists, and the release
    // hook comes after the list is freed.
    if (DefaultStore && !HookInEnded.exchange(true)) {
      if (auto& stop = OutlookExtHooks().Stop) stop(*this);
      AlertList.Free();
      debug_write("Good bye!");
      if (auto& release = OutlookExtHooks().Release) release(*this);
    }
    // Nothing calls into the host after its last release.
    {
      // StatusCombo is reset under StatusLock, and the inner block gives the lock up before the
      // callbacks are released.
      std::lock_guard lock(StatusLock);
      StatusCombo.reset();
    }
    FCallback.reset();
    pending_explorer_.reset();
  } catch (...) {
  }
  if (OutlookExtInstance == this) OutlookExtInstance = nullptr;
}

HRESULT TOutlookExt::QueryInterface(REFIID riid, void** ppv) {
  // Each interface is a separate base with its own address inside the object, so the casts must
  // name the exact base; a plain this would give the caller the wrong function table.
  return QueryInterfaceFromTable(riid, ppv,
                                 {{IID_IExchExtMessageEvents, static_cast<IExchExtMessageEvents*>(this)},
                                  {IID_IExchExtPropertySheets, static_cast<IExchExtPropertySheets*>(this)},
                                  {IID_IExchExt, static_cast<IExchExt*>(this)},
                                  {IID_IExchExtUserEvents, static_cast<IExchExtUserEvents*>(this)},
                                  {IID_IExchExtCommands, static_cast<IExchExtCommands*>(this)}});
}

ULONG TOutlookExt::AddRef() { return ++refs_; }

ULONG TOutlookExt::Release() {
  // The count is kept in a local because no member may be touched after delete this.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

void TOutlookExt::StartUp(IExchExtCallback* callback) {
  ComPtr<IOlApplication> app = ApplicationFrom(callback);
  if (!app) return;  // silent: the next Install tries again
  // Install tests OutlookApp to decide whether to start up, so from here on a start-up that ends
  // early is not repeated.
  OutlookApp = app;

  std::string full_version;
  if (SUCCEEDED(app->get_Version(&full_version))) {
    OutlookVersion.Set(CutOutlookVersion(full_version));
  } else {
    // On failure OutlookVersion keeps what it held. If that is empty, the major version is empty
    // too and the version test further down stops the add-in.
    Message("Copy error on outlook_version.");
  }
  OutlookMajorVersion.Set(MajorOfVersion(OutlookVersion.Get()));

  // The locks are process-wide objects that exist from the start.
  TRegs regs;
  regs.CreateKey("");
  if (regs.ReadString("", kRegUserName).empty() || regs.ReadString("", kRegPassword).empty() ||
      regs.ReadString("", kRegServer).empty()) {
    // Any one missing setting brings up the dialog. An unset seam skips it, and a false result
    // from it stops the add-in.
    auto& run = StartupSeams().RunCredentialsDialog;
    if (run && !run()) {
      ExtensionStopped = true;
      return;
    }
  }
  // Must follow both the dialog, whose saved settings it reads afresh, and the setting of
  // OutlookVersion, which is part of the free/busy key's path.
  FillServerInfo(regs);

  SettingsDialogOpen = false;
  AlertList.Create();
  ResetRequestFailures();
  SubmitPending = false;

  if (find_debug_viewer()) debug_write("Enable debug logging.");

  if (!MajorVersionSufficient(OutlookMajorVersion.Get())) {
    debug_write("You need atleast Outlook 2000 with SP3 installed!");
    Message("You need atleast Outlook 2000 with SP3 installed! CVlink will not work.");
    cvplatform::ui::Application().Terminate();
    ExtensionStopped = true;
    return;
  }

  debug_write("Here we go! Starting now.");
  auto& zone = StartupSeams().CurrentZoneName;
  // A zone seam, when set, takes the place of the system's lookup. An empty name from either one
  // ends the start-up.
  TimeZoneName.Set(zone ? zone() : get_current_zone_name());
  if (TimeZoneName.Get().empty()) {
    debug_write("Error retrieving Timezone!!!");
    cvplatform::ui::Application().Terminate();
    ExtensionStopped = true;
    return;
  }
  debug_write("Working with timezone: " + TimeZoneName.Get());
  debug_write("Working with outlook version: " + full_version);
  ToolbarCreated = false;
}

void TOutlookExt::ExplorerSteps(IExchExtCallback* callback, ULONG context, bool hook) {
  auto& app = cvplatform::ui::Application();
  HWND window = 0;
  if (context == EECONTEXT_VIEWER && callback && SUCCEEDED(callback->GetWindow(&window))) {
    // Only a viewer window becomes the application's handle. The toolbar is made once, for the
    // first viewer that has a window.
    app.SetHandle(window);
    if (!ToolbarCreated && OutlookApp) {
      create_status_toolbar(OutlookApp.get());
      ToolbarCreated = true;
    }
  }
  // Stored ahead of the early returns below, because InstallCommands, GetMaxPageCount and GetPages
  // depend on the context of the latest Install even when no hook-in follows.
  FCallback = ComPtr<IExchExtCallback>::Share(callback);
  FContext = context;

  // Handling messages here can run other code of the add-in, so ExtensionStopped is tested again
  // afterwards.
  if (app.Handle()) app.ProcessMessages();
  if (ExtensionStopped) return;

  // The hook-in needs a finished start-up: settings, request record and
  // time zone are in place before any worker exists.
  if (!hook || hooking_ || !OutlookApp || context != EECONTEXT_VIEWER || DefaultStore || !app.Handle() || !callback)
    return;
  IMsgStore* raw_store = nullptr;
  IMAPIProp* raw_object = nullptr;
  HRESULT hr = callback->GetObject(&raw_store, &raw_object);
  // Both raw pointers are wrapped before hr is looked at, so whatever the call handed out is
  // released on every path. The object is fetched only because the call returns it along with the
  // store.
  ComPtr<IMsgStore> store(raw_store);
  ComPtr<IMAPIProp> object(raw_object);
  if (FAILED(hr) || !store) return;
  auto& hook_in = OutlookExtHooks().HookIn;
  if (!hook_in) return;
  // A hook-in that processes messages can lead back into Install. The flag stops that nested call
  // from starting a second hook-in before DefaultStore is set.
  hooking_ = true;
  hook_in(*this, callback, std::move(store));
  hooking_ = false;
}

// Returns S_OK on every path, even after a failed start-up. While OutlookApp is empty a later call
// can then try again.
HRESULT TOutlookExt::Install(IExchExtCallback* lpeecb, ULONG mecontext, ULONG) {
  try {
    if (ExtensionStopped) return S_OK;
    if (starting_) {
      // Called from a message loop inside the start-up (the credentials
      // dialog): the state is half made, so only remember the explorer.
      FCallback = ComPtr<IExchExtCallback>::Share(lpeecb);
      FContext = mecontext;
      if (mecontext == EECONTEXT_VIEWER) pending_explorer_ = ComPtr<IExchExtCallback>::Share(lpeecb);
      return S_OK;
    }
    if (!OutlookApp) {
      starting_ = true;
      StartUp(lpeecb);
      starting_ = false;
      if (ExtensionStopped) return S_OK;
    }
    ExplorerSteps(lpeecb, mecontext, true);
    // An explorer that came up while the start-up ran gets its turn now.
    if (auto pending = std::move(pending_explorer_); pending && OutlookApp && !ExtensionStopped) {
      // The move has emptied pending_explorer_, so the remembered explorer gets one turn, and only
      // if the toolbar or the store is still lacking.
      if (!ToolbarCreated || !DefaultStore) ExplorerSteps(pending.get(), EECONTEXT_VIEWER, true);
    }
  } catch (...) {
    // Nothing is thrown back into the host.
    starting_ = false;
    // Both flags must fall after an exception. A starting_ left true would make later Installs
    // merely remember their explorer, and a hooking_ left true would block the hook-in for good.
    hooking_ = false;
  }
  return S_OK;
}

namespace {

// The classes whose mailing the add-in stops: the server sends invitations itself.
constexpr const char* kAbortedClasses[] = {"IPM.Appointment", "IPM.Task", "IPM.Schedule.Meeting.Request",
                                           "IPM.TaskRequest"};
// Folder classes whose selection changes queue the folder.
constexpr const char* kSelectionClasses[] = {"ipf.appointment", "ipf.task", "ipf.contact"};

constexpr char kMenuText[] = "Outlook Corvista";

// prefix + the session's error text for hr, or fallback when the session has
// none.
std::string FailureLine(HRESULT hr, const std::string& prefix, const std::string& fallback) {
  if (MapiSession) {
    MapiBuffer<MAPIERROR> error;
    // GetLastError can succeed without giving a record, so the pointer and the text are tested as
    // well; otherwise the line could end right after the prefix.
    if (SUCCEEDED(MapiSession->GetLastError(hr, 0, error.put())) && error && error->lpszError &&
        *error->lpszError)
      return prefix + error->lpszError;
  }
  return fallback;
}

std::string ToLower(std::string text) {
  // Bytes above 127 may be negative as char, and passing a negative value to tolower is undefined;
  // hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The folder shown in the callback's context with its display name, entry id
// and `objectid`; false when there is none.
struct ShownFolder {
  ComPtr<IMAPIProp> object;
  // entry_id holds raw bytes in a std::string, zeros included, so its length counts and it must
  // not be handled as C text.
  std::string name, entry_id, objectid;
};
bool GetShownFolder(IExchExtCallback* callback, ShownFolder& folder) {
  ComPtr<IMsgStore> store;
  // Only the object is required. A missing name, entry id or objectid leaves its string empty and
  // the result true, so callers test objectid themselves.
  if (FAILED(callback->GetObject(store.put(), folder.object.put())) || !folder.object) return false;
  get_string_prop(folder.object.get(), PR_DISPLAY_NAME, folder.name);
  MapiBuffer<SPropValue> eid;
  if (get_prop(folder.object.get(), PR_ENTRYID, eid))
    folder.entry_id.assign(reinterpret_cast<const char*>(eid->Value.bin.lpb), eid->Value.bin.cb);
  get_named_string(folder.object.get(), NamedProps::kObjectId, folder.objectid);
  return true;
}

}  // namespace

HRESULT TOutlookExt::InstallCommands(IExchExtCallback* lpeecb, HWND, HMENU, UINT* lpcmdidBase, TBENTRY*, UINT,
                                     ULONG) {
  // FContext comes from the latest Install, so the host has to call that first. S_FALSE tells it
  // that no command was added.
  if ((FContext != EECONTEXT_VIEWER && FContext != EECONTEXT_SEARCHVIEWER) || ExtensionStopped || !lpeecb ||
      !lpcmdidBase)
    return S_FALSE;
  debug_write("Installing commands.");
  HMENU menu = nullptr;
  // Failing to find or extend the menu is only logged; the command id below is reserved all the
  // same.
  HRESULT hr = lpeecb->GetMenuPos(EECMDID_ToolsOptions, &menu, nullptr, nullptr, 0);
  if (FAILED(hr)) {
    debug_write(FailureLine(hr, "GetMenuPos failed: ", "GetMenuPos failed."));
  } else {
    if (!AppendMenu(menu, MF_SEPARATOR, 0, nullptr)) debug_write("Failed on AppendMenu 1.");
    if (!AppendMenu(menu, MF_STRING, *lpcmdidBase, kMenuText)) debug_write("Failed on AppendMenu 2.");
  }
  // The base is the first free command id on entry and must be the next free one on return. With
  // 200 the menu item and FCommandId use 200 and the host continues at 201; without the increment
  // another extension would get the same id.
  FCommandId = *lpcmdidBase;
  ++*lpcmdidBase;
  debug_write("Installing commands successful.");
  return S_OK;
}

void TOutlookExt::InitMenu(IExchExtCallback*) {}

HRESULT TOutlookExt::DoCommand(IExchExtCallback* lpeecb, UINT cmdid) {
  if (!lpeecb) return E_INVALIDARG;
  HWND window = 0;
  if (HRESULT hr = lpeecb->GetWindow(&window); FAILED(hr)) return hr;
  // S_FALSE marks the command as not handled here, so the host can offer it elsewhere.
  if (cmdid != FCommandId || ExtensionStopped) return S_FALSE;
  debug_write("CV Menu activated!");
  // The session is not used further; being able to get one is the condition for opening the
  // dialog.
  ComPtr<IMAPISession> session;
  if (FAILED(lpeecb->GetSession(session.put(), nullptr))) return S_FALSE;
  cvplatform::ui::Application().SetHandle(window);
  if (!window) return S_FALSE;
  debug_write("Opening CV Menu.");
  {
    TForm_ZEDA_Menu dialog(cvplatform::ui::WidgetFromHandle(cvplatform::ui::Application().Handle()));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect area = screen->geometry();
      // Half the screen minus half the dialog centres it: on a width of 1920 a dialog 400 wide
      // starts at 760.
      dialog.move(area.width() / 2 - dialog.width() / 2, area.height() / 2 - dialog.height() / 2);
    }
    // exec runs its own event loop until the dialog closes, so other code can run meanwhile and
    // see this flag.
    SettingsDialogOpen = true;
    dialog.exec();
    SettingsDialogOpen = false;
  }
  debug_write("Opening CV Menu successful.");
  return S_OK;
}

// S_FALSE declines the event and leaves it to the host's default handling; the same holds for the
// other handlers that only return it.
HRESULT TOutlookExt::Help(IExchExtCallback*, UINT) { return S_FALSE; }
HRESULT TOutlookExt::QueryHelpText(UINT, ULONG, char*, UINT) { return S_FALSE; }
HRESULT TOutlookExt::QueryButtonInfo(ULONG, UINT, void*, char*, UINT, ULONG) { return S_FALSE; }
HRESULT TOutlookExt::ResetToolbar(ULONG, ULONG) { return S_OK; }

void TOutlookExt::OnObjectChange(IExchExtCallback* lpeecb) {
  HWND window = 0;
  // The window itself is not used; failing to get one means there is no view to report on.
  if (!lpeecb || FAILED(lpeecb->GetWindow(&window)) || ExtensionStopped) return;
  ShownFolder folder;
  if (!GetShownFolder(lpeecb, folder)) return;
  debug_write("[rfld] - Clicked on folder=\"" + folder.name + "\"");
  if (cvplatform::ui::Application().Handle()) cvplatform::ui::Application().ProcessMessages();
  // A folder without an objectid is logged but not queued.
  if (folder.objectid.empty()) return;
  debug_write("[rfld] - Folder has id=\"" + folder.objectid + "\".");
  SelectedFolderQueue.Add(std::move(folder.entry_id));
}

void TOutlookExt::OnSelectionChange(IExchExtCallback* lpeecb) {
  HWND window = 0;
  if (!lpeecb || FAILED(lpeecb->GetWindow(&window)) || ExtensionStopped) return;
  ShownFolder folder;
  if (!GetShownFolder(lpeecb, folder)) return;
  std::string container_class;
  get_string_prop(folder.object.get(), PR_CONTAINER_CLASS, container_class);
  // Lowered because the list is in lower case: "IPF.Task" matches "ipf.task". The comparison
  // covers the whole text, so a longer derived class does not match.
  container_class = ToLower(container_class);
  bool counts = false;
  for (const char* c : kSelectionClasses) counts = counts || container_class == c;
  if (!counts || folder.objectid.empty()) return;
  debug_write("[rfld] - Folder view has id=\"" + folder.objectid + "\".");
  SelectedFolderQueue.Add(std::move(folder.entry_id));
}

HRESULT TOutlookExt::OnRead(IExchExtCallback*) { return S_FALSE; }
HRESULT TOutlookExt::OnReadComplete(IExchExtCallback*, ULONG) { return S_FALSE; }
HRESULT TOutlookExt::OnWrite(IExchExtCallback*) { return S_FALSE; }

HRESULT TOutlookExt::OnWriteComplete(IExchExtCallback* lpeecb, ULONG) {
  // Dropped on every write, so an id kept from an earlier message cannot be applied to a later
  // submission.
  FAbortEntry.reset();
  if (SubmitPending && !ExtensionStopped) {
    HWND window = 0;
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIProp> message;
    if (lpeecb && SUCCEEDED(lpeecb->GetWindow(&window)) && SUCCEEDED(lpeecb->GetObject(store.put(), message.put())) &&
        message) {
      std::string message_class;
      get_string_prop(message.get(), PR_MESSAGE_CLASS, message_class);
      for (const char* c : kAbortedClasses) {
        // Exact and case-sensitive: "IPM.Task" matches, while "IPM.Task.Custom" is left to be
        // mailed normally.
        if (message_class != c) continue;
        MapiBuffer<SPropValue> eid;
        // The buffer itself is moved into FAbortEntry, so the id outlives the message object,
        // which is released when this method returns.
        if (get_prop(message.get(), PR_ENTRYID, eid)) FAbortEntry = std::move(eid);
        break;
      }
    }
    // One OnSubmit covers one write, whether or not an entry id was found; later plain saves are
    // not taken for submissions.
    SubmitPending = false;
  }
  return S_FALSE;
}

HRESULT TOutlookExt::OnCheckNames(IExchExtCallback*) { return S_FALSE; }
HRESULT TOutlookExt::OnCheckNamesComplete(IExchExtCallback*, ULONG) { return S_FALSE; }

HRESULT TOutlookExt::OnSubmit(IExchExtCallback*) {
  // Only a mark: OnWriteComplete reads the entry id once the message has been written.
  SubmitPending = true;
  return S_FALSE;
}

void TOutlookExt::OnSubmitComplete(IExchExtCallback* lpeecb, ULONG) {
  if (ExtensionStopped || !lpeecb) return;
  // Only the exact text "n" turns the abort off; a missing or different setting leaves it on.
  if (TRegs().ReadString("", kRegAbortSubmit) == "n") return;
  HWND window = 0;
  if (HRESULT hr = lpeecb->GetWindow(&window); FAILED(hr)) {
    debug_write(FailureLine(hr, "GetWindow OnSubmitComplete ailed: ", "GetWindow OnSubmitComplete failed."));
    return;
  }
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIProp> message;
  if (FAILED(lpeecb->GetObject(store.put(), message.put())) || !store) return;
  // An empty FAbortEntry means that the last write was no submission of a listed class, so the
  // mail goes out as usual.
  if (!FAbortEntry || !OutboxFolder) return;
  message.reset();
  debug_write("Abort submit!");
  // This refers into the buffer held by FAbortEntry, and the list below points to it too, so
  // FAbortEntry may be reset only after the deletion.
  SBinary& eid = FAbortEntry->Value.bin;
  if (HRESULT hr = store->AbortSubmit(eid.cb, reinterpret_cast<LPENTRYID>(eid.lpb), 0); FAILED(hr)) {
    debug_write("Abort error: " + std::to_string(static_cast<int32_t>(hr)));
    return;
  }
  ENTRYLIST list{1, &eid};
  // The message is deleted only after its submission was aborted. If either step fails,
  // FAbortEntry stays until the next OnWriteComplete clears it.
  if (HRESULT hr = OutboxFolder->DeleteMessages(&list, 0, nullptr, MESSAGE_DIALOG); FAILED(hr)) {
    debug_write("DeleteMessage, error: " + std::to_string(static_cast<int32_t>(hr)));
    return;
  }
  debug_write("Delete request message.");
  FAbortEntry.reset();
}

// --- The folder permissions page ---------------------------------------------

namespace {

// The page templates: public folders get "Permissions", private ones "Share".
constexpr uintptr_t kPublicPageTemplate = 100;
constexpr uintptr_t kPrivatePageTemplate = 101;
constexpr char kPublicPageCaption[] = "Permissions";
constexpr char kPrivatePageCaption[] = "Share";

// The object of the callback's context (the folder of a property sheet); its
// store is released at once. Empty when there is none.
ComPtr<IMAPIProp> ContextObject(IExchExtCallback* callback) {
  if (!callback) return nullptr;
  ComPtr<IMsgStore> store;
  ComPtr<IMAPIProp> object;
  if (FAILED(callback->GetObject(store.put(), object.put()))) return nullptr;
  return object;
}

}  // namespace

ULONG TOutlookExt::GetMaxPageCount(ULONG ulFlags) {
  // The one page promised here is the one that GetPages fills, so both test the same flag and
  // context.
  return FContext == EECONTEXT_PROPERTYSHEETS && ulFlags == EEPS_FOLDER ? 1 : 0;
}

HRESULT TOutlookExt::GetPages(IExchExtCallback* lpeecb, ULONG ulFlags, PROPSHEETPAGE* lppsp, ULONG* lpcpsp) {
  // Zeroed before any test, so each S_FALSE return also reports no pages.
  if (lpcpsp) *lpcpsp = 0;
  if (ulFlags != EEPS_FOLDER || FContext != EECONTEXT_PROPERTYSHEETS || !lppsp || !lpcpsp) return S_FALSE;
  ComPtr<IMAPIProp> folder = ContextObject(lpeecb);
  if (!folder) return S_FALSE;
  const std::string type = get_named_text(folder.get(), NamedProps::kType);
  const std::string name = get_string_text(folder.get(), PR_DISPLAY_NAME);
  // The root of the public folders has no permissions of its own.
  if ((type != "public" && type != "private") || name == TranslateText(kPublicFoldersName)) return S_FALSE;
  const bool is_public = type == "public";
  page_title_ = TranslateText(is_public ? kPublicPageCaption : kPrivatePageCaption);
  *lppsp = PROPSHEETPAGE{};
  lppsp->pszTemplate = is_public ? kPublicPageTemplate : kPrivatePageTemplate;
  // The sheet gets a borrowed pointer. The title therefore lives in a member, because a local
  // string would be gone when the host shows the page.
  lppsp->pszTitle = page_title_.c_str();
  lppsp->pfnDlgProc = FolderPageDlgProc;
  lppsp->lParam = reinterpret_cast<LPARAM>(this);
  *lpcpsp = 1;
  return S_OK;
}

intptr_t FolderPageDlgProc(HWND window, UINT message, WPARAM, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      if (!OutlookExtInstance) return 0;
      // One form exists at a time; deleting a null pointer is harmless when there was none before.
      delete FolderTabForm;
      auto* form = new TForm_FolderTab(cvplatform::ui::WidgetFromHandle(window));
      FolderTabForm = form;
      form->move(0, 0);
      // A folder that cannot be had shows an empty page that cannot be edited.
      if (ComPtr<IMAPIProp> folder = ContextObject(OutlookExtInstance->FCallback.get())) {
        form->LoadPermissions(get_named_text(folder.get(), NamedProps::kPermissions));
        form->FolderType = get_named_text(folder.get(), NamedProps::kType);
      } else {
        form->LoadPermissions("");
      }
      form->show();
      return 1;
    }
    case WM_NOTIFY: {
      auto* notify = reinterpret_cast<PSHNOTIFY*>(lParam);
      // The other notifications of the sheet are ignored; edits are stored only on OK or Apply.
      if (!OutlookExtInstance || !notify || notify->hdr.code != PSN_APPLY) return 0;
      ComPtr<IMAPIProp> folder = ContextObject(OutlookExtInstance->FCallback.get());
      // An unchanged form writes nothing, so just closing the sheet does not touch the folder.
      if (folder && FolderTabForm && FolderTabForm->IsChanged()) {
        set_named_string(folder.get(), NamedProps::kPermissions, FolderTabForm->BuildPermissions());
        // A MAPI property change lasts only once SaveChanges is called; the flag keeps the object
        // open for further writing.
        folder->SaveChanges(KEEP_OPEN_READWRITE);
      }
      notify->lResult = PSNRET_NOERROR;
      return 0;
    }
    case WM_DESTROY:
      if (!OutlookExtInstance) return 0;
      delete FolderTabForm;
      // Cleared so that the next WM_INITDIALOG does not delete the same form again and PSN_APPLY
      // does not use it.
      FolderTabForm = nullptr;
      return 1;
    default:
      return 0;
  }
}

// Nothing to free: GetPages allocates nothing for the page, and its title belongs to the extension
// object.
void TOutlookExt::FreePages(PROPSHEETPAGE*, ULONG, ULONG) {}
