// The extension object: the one object of the process through which the mail
// client talks to the add-in. Its first Install that yields the host's
// application object starts the add-in; its destruction (the host's last
// release) shuts it down.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "platform/com/exchext.h"
#include "platform/mapi/mapix.h"
#include "platform/mapi/mapiutil.h"

class TOutlookExt;

// The one extension object (an uncounted reference), from the first
// ExchEntryPoint call to its destruction.
extern TOutlookExt* OutlookExtInstance;

// Set by the first shut-down after the hook-in: the stop, "Good bye!" and the
// release run once per process, whichever object is released later.
extern std::atomic<bool> HookInEnded;

// Where the worker control plugs in. HookIn runs once per process, in the
// first explorer context whose callback yields a store; it takes over the
// store reference and must make DefaultStore non-empty. Stop and Release run
// from the destructor, in this order around "Good bye!", only after a hook-in.
struct TOutlookExtHooks {
  std::function<void(TOutlookExt& ext, IExchExtCallback* callback, ComPtr<IMsgStore> store)> HookIn;
  std::function<void(TOutlookExt& ext)> Stop;
  std::function<void(TOutlookExt& ext)> Release;
};
TOutlookExtHooks& OutlookExtHooks();

// Start-up seams: the credentials dialog (true unless cancelled) and the
// local time zone's name. Production wiring is the default.
struct TStartupSeams {
  std::function<bool()> RunCredentialsDialog;
  std::function<std::string()> CurrentZoneName;
};
TStartupSeams& StartupSeams();

// Installs the production seams (credentials dialog, splash window,
// translation catalogues). Called by ExchEntryPoint; harmless to repeat.
void InstallProductionSeams();

// What the add-in does when the settings key cannot be opened: the message
// box, the terminate request and exit code 1 on the user-interface thread.
// Called on another thread (a worker), it posts them there once and throws,
// which ends the worker's cycle.
void SettingsFailure(std::string_view message);

class TOutlookExt final : public IExchExtMessageEvents,
                          public IExchExtPropertySheets,
                          public IExchExt,
                          public IExchExtUserEvents,
                          public IExchExtCommands {
 public:
  // Creates the object with one reference held by the caller.
  TOutlookExt();

  // IUnknown (shared by every interface).
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IExchExt
  HRESULT Install(IExchExtCallback* lpeecb, ULONG mecontext, ULONG ulFlags) override;

  // IExchExtCommands
  HRESULT InstallCommands(IExchExtCallback* lpeecb, HWND hwnd, HMENU hmenu, UINT* lpcmdidBase, TBENTRY* lptbeArray,
                          UINT ctbe, ULONG ulFlags) override;
  void InitMenu(IExchExtCallback* lpeecb) override;
  HRESULT DoCommand(IExchExtCallback* lpeecb, UINT cmdid) override;
  HRESULT Help(IExchExtCallback* lpeecb, UINT cmdid) override;
  HRESULT QueryHelpText(UINT cmdid, ULONG ulFlags, char* lpsz, UINT cch) override;
  HRESULT QueryButtonInfo(ULONG tbid, UINT itbb, void* ptbb, char* lpsz, UINT cch, ULONG ulFlags) override;
  HRESULT ResetToolbar(ULONG tbid, ULONG ulFlags) override;

  // IExchExtUserEvents
  void OnSelectionChange(IExchExtCallback* lpeecb) override;
  void OnObjectChange(IExchExtCallback* lpeecb) override;

  // IExchExtMessageEvents
  HRESULT OnRead(IExchExtCallback* lpeecb) override;
  HRESULT OnReadComplete(IExchExtCallback* lpeecb, ULONG ulFlags) override;
  HRESULT OnWrite(IExchExtCallback* lpeecb) override;
  HRESULT OnWriteComplete(IExchExtCallback* lpeecb, ULONG ulFlags) override;
  HRESULT OnCheckNames(IExchExtCallback* lpeecb) override;
  HRESULT OnCheckNamesComplete(IExchExtCallback* lpeecb, ULONG ulFlags) override;
  HRESULT OnSubmit(IExchExtCallback* lpeecb) override;
  void OnSubmitComplete(IExchExtCallback* lpeecb, ULONG ulFlags) override;

  // IExchExtPropertySheets
  ULONG GetMaxPageCount(ULONG ulFlags) override;
  HRESULT GetPages(IExchExtCallback* lpeecb, ULONG ulFlags, PROPSHEETPAGE* lppsp, ULONG* lpcpsp) override;
  void FreePages(PROPSHEETPAGE* lppsp, ULONG ulFlags, ULONG cpsp) override;

  // The callback and context of the last Install.
  ComPtr<IExchExtCallback> FCallback;
  ULONG FContext = 0;
  // The menu command id taken by InstallCommands.
  UINT FCommandId = 0;
  // PR_ENTRYID of the message whose submission is to be aborted (empty: none).
  MapiBuffer<SPropValue> FAbortEntry;
  // The advise registration made by the hook-in, and its sink.
  ULONG FAdviseConnection = 0;
  ComPtr<IMAPIAdviseSink> FSink;

 private:
  ~TOutlookExt();
  // The start-up; false when it ended with the add-in stopped.
  void StartUp(IExchExtCallback* callback);
  // Steps for an explorer window: main window, toolbar, hook-in.
  void ExplorerSteps(IExchExtCallback* callback, ULONG context, bool hook);

  std::atomic<ULONG> refs_{1};
  // Set while the start-up runs: a nested Install (from a modal dialog's
  // message loop) then only records its callback.
  bool starting_ = false;
  bool hooking_ = false;
  ComPtr<IExchExtCallback> pending_explorer_;
  // The tab title of the page GetPages described, valid until the next call.
  std::string page_title_;
};

// The dialog procedure of the folder permissions page: WM_INITDIALOG makes
// the page's form and loads the folder's permissions, PSN_APPLY writes a
// changed permission text onto the folder, WM_DESTROY frees the form.
intptr_t FolderPageDlgProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The version checks of the start-up, exposed for tests.
// "11.0.5608" -> "11.0"; a text without "." is taken whole.
std::string CutOutlookVersion(const std::string& version);
// The part before the first ".".
std::string MajorOfVersion(const std::string& version);
// A major part of at least 9; a part that is no decimal number is below 9.
bool MajorVersionSufficient(const std::string& major);
