// Placeholder until the store lands: every entry point reports "no support".
#include "platform/mapi/mapix.h"
#include "platform/mapi/store_admin.h"
#include "platform/common/paths.h"

// Succeeds and counts nothing, so callers first meet MAPI_E_NO_SUPPORT at logon or in
// MAPIAdminProfiles.
HRESULT MAPIInitialize(LPVOID) { return S_OK; }
void MAPIUninitialize() {}
HRESULT MAPILogonEx(ULONG_PTR, LPSTR, LPSTR, ULONG, LPMAPISESSION* s) {
  // Cleared before failing, so the caller's pointer is null, not left unset.
  if (s) *s = nullptr;
  return MAPI_E_NO_SUPPORT;
}
HRESULT MAPIAdminProfiles(ULONG, LPPROFADMIN* a) {
  if (a) *a = nullptr;
  return MAPI_E_NO_SUPPORT;
}

namespace cvplatform::mapi {
std::filesystem::path ProfilesRoot() { return DataHome() / "mapi"; }
std::optional<std::filesystem::path> DefaultStoreFile(const std::string&) { return std::nullopt; }
// Returns at once: no notifications are raised here.
void WaitForNotifications() {}
void SetNotificationBatchLimit(ULONG) {}
}  // namespace cvplatform::mapi
