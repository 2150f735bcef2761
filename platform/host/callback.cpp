/*
 * Answers an extension's questions about its context from what the setters stored beforehand:
 * window, session, store, object, selection and Tools menu. Interface pointers go out with a
 * reference of their own, which the caller must release, while menu and window handles go out
 * plain. Most getters clear their out-parameters before the first test that can fail, so a failed
 * call leaves no stale pointer behind. The stored state has no lock; only the reference count is
 * atomic.
 */
#include "platform/host/callback.h"

#include <algorithm>
#include <cstring>

namespace cvplatform::host {

HRESULT Callback::QueryInterface(REFIID riid, void** ppv) {
  return QueryInterfaceFromTable(riid, ppv,
                                 {{IID_IExchExtCallback, static_cast<IExchExtCallback*>(this)},
                                  {IID_IOutlookExtCallback, static_cast<IOutlookExtCallback*>(this)}});
}

ULONG Callback::Release() {
  // The result of the decrement itself is tested: reading refs_ again could let two threads both
  // see 0 and delete twice.
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT Callback::GetVersion(ULONG* lpulVersion, ULONG) {
  if (!lpulVersion) return E_POINTER;
  *lpulVersion = 0x01000000;
  return S_OK;
}

HRESULT Callback::GetWindow(HWND* lphwnd) {
  if (!lphwnd) return E_POINTER;
  *lphwnd = window_;
  // A context without a window still writes the zero handle, and E_FAIL tells the caller not to
  // use it.
  return window_ ? S_OK : E_FAIL;
}

HRESULT Callback::GetMenu(HMENU* lphmenu) {
  if (lphmenu) *lphmenu = nullptr;
  return E_FAIL;
}

HRESULT Callback::GetToolbar(ULONG, HWND* lphwndTb) {
  if (lphwndTb) *lphwndTb = 0;
  return E_FAIL;
}

// Each out-parameter gets its own reference.
HRESULT Callback::GetSession(IMAPISession** lppses, IAddrBook** lppab) {
  if (lppses) *lppses = nullptr;
  if (lppab) *lppab = nullptr;
  if (!session_) return E_FAIL;
  if (lppab) {
    // The address book comes first because opening it can fail; *lppses is still null then, so the
    // caller has no session to release.
    HRESULT hr = session_->OpenAddressBook(0, nullptr, 0, lppab);
    if (FAILED(hr)) return hr;
  }
  if (lppses) *lppses = ComPtr<IMAPISession>(session_).detach();
  return S_OK;
}

HRESULT Callback::GetObject(IMsgStore** lppmdb, IMAPIProp** lppmp) {
  if (lppmdb) *lppmdb = nullptr;
  if (lppmp) *lppmp = nullptr;
  if (!store_) return E_FAIL;
  if (lppmdb) *lppmdb = ComPtr<IMsgStore>(store_).detach();
  // A store without an object still succeeds, so callers must test *lppmp for null.
  if (lppmp && object_) *lppmp = ComPtr<IMAPIProp>(object_).detach();
  return S_OK;
}

HRESULT Callback::GetSelectionCount(ULONG* lpceid) {
  if (!lpceid) return E_POINTER;
  *lpceid = static_cast<ULONG>(selection_.size());
  return S_OK;
}

namespace {

// Copies text into a caller's buffer of cch bytes, cut to fit, zero-terminated.
void CopyText(const std::string& text, char* out, ULONG cch) {
  if (!out || cch == 0) return;
  // One byte is kept for the ending zero: "Meeting" with cch 5 is cut to "Meet".
  size_t n = std::min<size_t>(text.size(), cch - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

// The entry id is a MAPI buffer the caller frees with MAPIFreeBuffer.
HRESULT Callback::GetSelectionItem(ULONG ieid, ULONG* lpcbEid, void** lppeid, ULONG* lpulMsgFlags,
                                   char* lpszMsgClass, ULONG cchMsgClass, char* lpszSubject, ULONG cchSubject,
                                   ULONG) {
  if (lppeid) *lppeid = nullptr;
  if (lpcbEid) *lpcbEid = 0;
  if (ieid >= selection_.size()) return MAPI_E_NOT_FOUND;
  const SelectedItem& item = selection_[ieid];
  if (lppeid) {
    void* eid = nullptr;
    // An empty entry id still asks for one byte, so the caller gets a real buffer to free, with a
    // length of 0.
    if (MAPIAllocateBuffer(static_cast<ULONG>(std::max<size_t>(item.entry_id.size(), 1)), &eid) != S_OK)
      return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(eid, item.entry_id.data(), item.entry_id.size());
    *lppeid = eid;
  }
  // Set only after the allocation worked, so that a failure leaves the length at 0 beside the null
  // pointer.
  if (lpcbEid) *lpcbEid = static_cast<ULONG>(item.entry_id.size());
  if (lpulMsgFlags) *lpulMsgFlags = item.flags;
  CopyText(item.message_class, lpszMsgClass, cchMsgClass);
  CopyText(item.subject, lpszSubject, cchSubject);
  return S_OK;
}

HRESULT Callback::GetMenuPos(ULONG cmdid, HMENU* lphmenu, ULONG* lpmposMin, ULONG* lpmposMax, ULONG) {
  if (lphmenu) *lphmenu = nullptr;
  if (cmdid != EECMDID_ToolsOptions || !tools_) return MAPI_E_NOT_FOUND;
  // The handle is the menu's raw address and keeps nothing alive; it works with AppendMenu while
  // that menu exists.
  if (lphmenu) *lphmenu = tools_->Handle();
  // The command is the first item of its menu.
  if (lpmposMin) *lpmposMin = 0;
  if (lpmposMax) *lpmposMax = 0;
  return S_OK;
}

HRESULT Callback::GetObject(IUnknown** ppunk) {
  if (!ppunk) return E_POINTER;
  *ppunk = nullptr;
  if (!app_) return E_FAIL;
  app_->AddRef();
  *ppunk = static_cast<IOlApplication*>(app_.get());
  return S_OK;
}

HRESULT Callback::GetOfficeCharacter(void** ppmsotfc) {
  if (ppmsotfc) *ppmsotfc = nullptr;
  return E_NOTIMPL;
}

}  // namespace cvplatform::host
