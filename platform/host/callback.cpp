#include "platform/host/callback.h"

namespace cvplatform::host {

HRESULT Callback::QueryInterface(REFIID riid, void** ppv) {
  return QueryInterfaceFromTable(riid, ppv,
                                 {{IID_IExchExtCallback, static_cast<IExchExtCallback*>(this)},
                                  {IID_IOutlookExtCallback, static_cast<IOutlookExtCallback*>(this)}});
}

ULONG Callback::Release() {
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

// The message store is not part of this host yet: no session.
HRESULT Callback::GetSession(IMAPISession** lppses, IAddrBook** lppab) {
  if (lppses) *lppses = nullptr;
  if (lppab) *lppab = nullptr;
  return E_FAIL;
}

HRESULT Callback::GetObject(IMsgStore** lppmdb, IMAPIProp** lppmp) {
  if (lppmdb) *lppmdb = nullptr;
  if (lppmp) *lppmp = nullptr;
  if (!store_) return E_FAIL;
  if (lppmdb) *lppmdb = ComPtr<IMsgStore>(store_).detach();
  if (lppmp && object_) *lppmp = ComPtr<IMAPIProp>(object_).detach();
  return S_OK;
}

HRESULT Callback::GetSelectionCount(ULONG* lpceid) {
  if (!lpceid) return E_POINTER;
  *lpceid = 0;
  return S_OK;
}

HRESULT Callback::GetSelectionItem(ULONG, ULONG*, void**, ULONG*, char*, ULONG, char*, ULONG, ULONG) {
  return E_FAIL;
}

HRESULT Callback::GetMenuPos(ULONG, HMENU* lphmenu, ULONG*, ULONG*, ULONG) {
  if (lphmenu) *lphmenu = nullptr;
  return E_FAIL;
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
