// The mail client's extension interface: the interfaces an extension object
// implements (called by the host on its user-interface thread) and the
// callbacks the host hands to it. Methods are declared in slot order after
// the three of IUnknown.
#pragma once

#include <cstdint>

#include "platform/com/com.h"

// Store-side interfaces, declared by the message store layer.
struct IMAPISession;
struct IAddrBook;
struct IMsgStore;
struct IMAPIProp;

using UINT = uint32_t;
// A window of the host: the id a window system gives it (0 = none).
using HWND = uintptr_t;
// A menu of the host (opaque to the extension).
using HMENU = void*;

// Contexts in which the host calls IExchExt::Install.
constexpr ULONG EECONTEXT_SESSION = 0x00000001;
constexpr ULONG EECONTEXT_VIEWER = 0x00000002;
constexpr ULONG EECONTEXT_REMOTEVIEWER = 0x00000003;
constexpr ULONG EECONTEXT_SEARCHVIEWER = 0x00000004;
constexpr ULONG EECONTEXT_ADDRBOOK = 0x00000005;
constexpr ULONG EECONTEXT_SENDNOTEMESSAGE = 0x00000006;
constexpr ULONG EECONTEXT_READNOTEMESSAGE = 0x00000007;
constexpr ULONG EECONTEXT_PROPERTYSHEETS = 0x0000000C;

constexpr ULONG EE_MODAL = 0x00000001;

// The host's "Options..." command of its Tools menu; GetMenuPos of it yields
// the Tools menu.
constexpr ULONG EECMDID_ToolsOptions = 136;

// Flags of the message events' completion calls: the step failed (on
// OnSubmitComplete: the submission), or the write could not complete.
constexpr ULONG EEME_FAILED = 0x00000001;
constexpr ULONG EEME_COMPLETE_FAILED = 0x00000002;

// Kinds of property sheet offered to IExchExtPropertySheets.
constexpr ULONG EEPS_MESSAGE = 0x00000001;
constexpr ULONG EEPS_FOLDER = 0x00000002;
constexpr ULONG EEPS_STORE = 0x00000003;
constexpr ULONG EEPS_TOOLSOPTIONS = 0x00000004;

inline constexpr IID IID_IExchExt = {0x00020D11, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtCommands = {0x00020D12, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtUserEvents = {0x00020D13, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtMessageEvents = {0x00020D15, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtPropertySheets = {0x00020D17, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IExchExtCallback = {0x00020D10, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOutlookExtCallback = {0x0006720D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// One toolbar button slot offered to InstallCommands.
struct TBENTRY {
  HWND hwnd = 0;
  ULONG tbid = 0;
  ULONG ulFlags = 0;
  UINT itbbBase = 0;
};

// Window messages a property page's dialog procedure receives from the
// host: WM_INITDIALOG when the page's window exists (lParam: the page's
// PROPSHEETPAGE), WM_NOTIFY for the sheet's notifications (lParam: a
// PSHNOTIFY), WM_DESTROY before the page's window goes.
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_INITDIALOG = 0x0110;

// The sheet's OK or Apply: each page writes what it changed.
constexpr int PSN_APPLY = -202;
// Answers of PSN_APPLY: the page's changes are valid.
constexpr LPARAM PSNRET_NOERROR = 0;

struct NMHDR {
  HWND hwndFrom = 0;
  uintptr_t idFrom = 0;
  int code = 0;
};

// A notification of the property sheet to one page. The page answers in
// lResult (the dialog's message result on the platform).
struct PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam = 0;
  LPARAM lResult = PSNRET_NOERROR;
};

// A page's dialog procedure: true when it handled the message.
using DLGPROC = intptr_t (*)(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// A property page offered by the extension for the host's property sheet.
// The host makes a page window for it in the sheet and drives the page
// through its dialog procedure. The page's dialog template is a resource of
// the extension's module; as the host cannot read the module's resources
// here, the page carries its template's caption, the tab's title.
struct PROPSHEETPAGE {
  uint32_t dwSize = sizeof(PROPSHEETPAGE);
  uint32_t dwFlags = 0;
  void* hInstance = nullptr;        // the module holding the template
  uintptr_t pszTemplate = 0;        // the template's resource id
  const char* pszTitle = nullptr;   // the template's caption
  DLGPROC pfnDlgProc = nullptr;
  LPARAM lParam = 0;                // handed back with WM_INITDIALOG's page
};

// The host's callback, passed to every extension method.
struct IExchExtCallback : IUnknown {
  virtual HRESULT GetVersion(ULONG* lpulVersion, ULONG ulFlags) = 0;
  virtual HRESULT GetWindow(HWND* lphwnd) = 0;
  virtual HRESULT GetMenu(HMENU* lphmenu) = 0;
  virtual HRESULT GetToolbar(ULONG tbid, HWND* lphwndTb) = 0;
  virtual HRESULT GetSession(IMAPISession** lppses, IAddrBook** lppab) = 0;
  // The object of the context: the store and the folder or message shown.
  virtual HRESULT GetObject(IMsgStore** lppmdb, IMAPIProp** lppmp) = 0;
  virtual HRESULT GetSelectionCount(ULONG* lpceid) = 0;
  virtual HRESULT GetSelectionItem(ULONG ieid, ULONG* lpcbEid, void** lppeid, ULONG* lpulMsgFlags,
                                   char* lpszMsgClass, ULONG cchMsgClass, char* lpszSubject,
                                   ULONG cchSubject, ULONG ulFlags) = 0;
  // The menu holding command cmdid and its position in that menu.
  virtual HRESULT GetMenuPos(ULONG cmdid, HMENU* lphmenu, ULONG* lpmposMin, ULONG* lpmposMax,
                             ULONG ulFlags) = 0;
};

// The host's own callback: hands out the host's application object.
struct IOutlookExtCallback : IUnknown {
  virtual HRESULT GetObject(IUnknown** ppunk) = 0;
  virtual HRESULT GetOfficeCharacter(void** ppmsotfc) = 0;
};

struct IExchExt : IUnknown {
  virtual HRESULT Install(IExchExtCallback* lpeecb, ULONG mecontext, ULONG ulFlags) = 0;
};

struct IExchExtCommands : IUnknown {
  virtual HRESULT InstallCommands(IExchExtCallback* lpeecb, HWND hwnd, HMENU hmenu, UINT* lpcmdidBase,
                                  TBENTRY* lptbeArray, UINT ctbe, ULONG ulFlags) = 0;
  virtual void InitMenu(IExchExtCallback* lpeecb) = 0;
  virtual HRESULT DoCommand(IExchExtCallback* lpeecb, UINT cmdid) = 0;
  virtual HRESULT Help(IExchExtCallback* lpeecb, UINT cmdid) = 0;
  virtual HRESULT QueryHelpText(UINT cmdid, ULONG ulFlags, char* lpsz, UINT cch) = 0;
  virtual HRESULT QueryButtonInfo(ULONG tbid, UINT itbb, void* ptbb, char* lpsz, UINT cch, ULONG ulFlags) = 0;
  virtual HRESULT ResetToolbar(ULONG tbid, ULONG ulFlags) = 0;
};

struct IExchExtUserEvents : IUnknown {
  virtual void OnSelectionChange(IExchExtCallback* lpeecb) = 0;
  virtual void OnObjectChange(IExchExtCallback* lpeecb) = 0;
};

struct IExchExtMessageEvents : IUnknown {
  virtual HRESULT OnRead(IExchExtCallback* lpeecb) = 0;
  virtual HRESULT OnReadComplete(IExchExtCallback* lpeecb, ULONG ulFlags) = 0;
  virtual HRESULT OnWrite(IExchExtCallback* lpeecb) = 0;
  virtual HRESULT OnWriteComplete(IExchExtCallback* lpeecb, ULONG ulFlags) = 0;
  virtual HRESULT OnCheckNames(IExchExtCallback* lpeecb) = 0;
  virtual HRESULT OnCheckNamesComplete(IExchExtCallback* lpeecb, ULONG ulFlags) = 0;
  virtual HRESULT OnSubmit(IExchExtCallback* lpeecb) = 0;
  virtual void OnSubmitComplete(IExchExtCallback* lpeecb, ULONG ulFlags) = 0;
};

struct IExchExtPropertySheets : IUnknown {
  virtual ULONG GetMaxPageCount(ULONG ulFlags) = 0;
  virtual HRESULT GetPages(IExchExtCallback* lpeecb, ULONG ulFlags, PROPSHEETPAGE* lppsp, ULONG* lpcpsp) = 0;
  virtual void FreePages(PROPSHEETPAGE* lppsp, ULONG ulFlags, ULONG cpsp) = 0;
};

// The extension's entry point, exported by name from the extension library.
using LPFNEXCHEXTENTRY = IExchExt* (*)();
