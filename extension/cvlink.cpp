// The exports of the add-in library: the extension's entry point and the four
// functions every in-process server exports. No class is registered or served.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/TLiveThreads.h"
#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "extension/Unit_Credentials.h"
#include "extension/Unit_HookIn.h"
#include "extension/Unit_Splash.h"
#include "extension/Unit_Translate.h"
#include "platform/ui/application.h"
#include "extension/TOutlookExt.h"

#define CVLINK_EXPORT extern "C" __attribute__((visibility("default")))

CVLINK_EXPORT IExchExt* ExchEntryPoint() {
  try {
    if (!OutlookExtInstance) {
      // Only the first object of the process starts the add-in: one made
      // after the shut-down stays stopped until the host restarts.
      static bool first_object = true;
      InstallProductionSeams();
      OutlookExtInstance = new TOutlookExt();  // one reference, dropped below
      if (first_object) ExtensionStopped = false;
      first_object = false;
      IExchExt* ext = nullptr;
      OutlookExtInstance->QueryInterface(IID_IExchExt, reinterpret_cast<void**>(&ext));
      static_cast<IExchExt*>(OutlookExtInstance)->Release();  // the add-in keeps no reference
      return ext;
    }
    IExchExt* ext = nullptr;
    OutlookExtInstance->QueryInterface(IID_IExchExt, reinterpret_cast<void**>(&ext));
    return ext;
  } catch (...) {
    return nullptr;
  }
}

CVLINK_EXPORT HRESULT DllGetClassObject(const CLSID*, const IID*, void** ppv) {
  if (ppv) *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The library may go only when the extension object is gone and no thread of
// the add-in runs any more.
CVLINK_EXPORT HRESULT DllCanUnloadNow() {
  return OutlookExtInstance == nullptr && TLiveThreads::Count() == 0 ? S_OK : S_FALSE;
}

CVLINK_EXPORT HRESULT DllRegisterServer() { return S_OK; }
CVLINK_EXPORT HRESULT DllUnregisterServer() { return S_OK; }

void InstallProductionSeams() {
  EnsureCatalogues();
  auto& seams = StartupSeams();
  if (!seams.RunCredentialsDialog) {
    seams.RunCredentialsDialog = [] {
      TForm_Cred form(cvplatform::ui::WidgetFromHandle(cvplatform::ui::Application().Handle()));
      return form.exec() != QDialog::Rejected;
    };
  }
  SetSplashFactory(MakeSplashScreen);
  if (!OutlookExtHooks().HookIn) InstallWorkerControl();
  TRegs::SetFailureHandler(SettingsFailure);
}

void SettingsFailure(std::string_view message) {
  // A settings key that cannot be opened ends the host after telling the
  // user: the message box, the terminate request and the exit, all on the
  // user-interface thread, where a dialog may live.
  auto tell_and_end = [text = std::string(message)] {
    cvplatform::ui::Application().MessageBox(text, "CVlink", cvplatform::ui::MessageKind::Error);
    cvplatform::ui::Application().Terminate();
    std::_Exit(1);
  };
  if (cvplatform::ui::OnGuiThread()) tell_and_end();  // does not return
  // A worker (they read the settings before every request) posts it once and
  // ends its cycle; the process ends as soon as the user has seen the box.
  static std::atomic<bool> posted{false};
  if (!posted.exchange(true) && !cvplatform::ui::RunOnGuiThread(tell_and_end)) {
    std::fprintf(stderr, "%s\n", std::string(message).c_str());
    std::_Exit(1);  // no user-interface thread to tell it on
  }
  throw std::runtime_error(std::string(message));
}
