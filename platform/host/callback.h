// The callback the host hands to every extension call: the context's window,
// the host's session, the store and object shown, the selection, and the
// host's application object.
#pragma once

#include <string>
#include <vector>

#include "platform/com/exchext.h"
#include "platform/com/hostmodel.h"
#include "platform/host/menu.h"
#include "platform/mapi/mapix.h"

namespace cvplatform::host {

class Callback final : public IExchExtCallback, public IOutlookExtCallback {
 public:
  // app may be empty: the context then yields no application object.
  Callback(ComPtr<IOlApplication> app, HWND window) : app_(std::move(app)), window_(window) {}

  // The host's session; none by default (GetSession then fails).
  void SetSession(ComPtr<IMAPISession> session) { session_ = std::move(session); }
  // The Tools menu of the context's window (GetMenuPos of the host's
  // commands in it); none by default.
  void SetToolsMenu(std::shared_ptr<Menu> tools) { tools_ = std::move(tools); }
  // The store and object of the context; none by default.
  void SetObject(ComPtr<IMsgStore> store, ComPtr<IMAPIProp> object) {
    store_ = std::move(store);
    object_ = std::move(object);
  }
  // The selected items of the shown folder, in order.
  struct SelectedItem {
    std::string entry_id;
    ULONG flags = 0;
    std::string message_class;
    std::string subject;
  };
  void SetSelection(std::vector<SelectedItem> items) { selection_ = std::move(items); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;

  // IExchExtCallback
  HRESULT GetVersion(ULONG* lpulVersion, ULONG ulFlags) override;
  HRESULT GetWindow(HWND* lphwnd) override;
  HRESULT GetMenu(HMENU* lphmenu) override;
  HRESULT GetToolbar(ULONG tbid, HWND* lphwndTb) override;
  HRESULT GetSession(IMAPISession** lppses, IAddrBook** lppab) override;
  HRESULT GetObject(IMsgStore** lppmdb, IMAPIProp** lppmp) override;
  HRESULT GetSelectionCount(ULONG* lpceid) override;
  HRESULT GetSelectionItem(ULONG ieid, ULONG* lpcbEid, void** lppeid, ULONG* lpulMsgFlags, char* lpszMsgClass,
                           ULONG cchMsgClass, char* lpszSubject, ULONG cchSubject, ULONG ulFlags) override;
  HRESULT GetMenuPos(ULONG cmdid, HMENU* lphmenu, ULONG* lpmposMin, ULONG* lpmposMax, ULONG ulFlags) override;

  // IOutlookExtCallback
  HRESULT GetObject(IUnknown** ppunk) override;
  HRESULT GetOfficeCharacter(void** ppmsotfc) override;

 private:
  std::atomic<ULONG> refs_{1};
  ComPtr<IOlApplication> app_;
  HWND window_;
  ComPtr<IMAPISession> session_;
  std::vector<SelectedItem> selection_;
  ComPtr<IMsgStore> store_;
  ComPtr<IMAPIProp> object_;
  std::shared_ptr<Menu> tools_;
};

}  // namespace cvplatform::host
