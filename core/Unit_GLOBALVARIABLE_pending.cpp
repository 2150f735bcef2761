/*
 * Defines plain process-wide variables and a thin settings store over the current user's registry
 * hive. TRegs keeps no state: each call opens its key anew through SettingsKey. The strings and
 * pointers here carry no lock of their own, unlike the atomic flags.
 */
#include "core/Unit_GLOBALVARIABLE_pending.h"

std::recursive_mutex DebugLock;
std::recursive_mutex FolderSyncLock;
std::recursive_mutex ItemSyncLock;
std::recursive_mutex AlertLock;
std::recursive_mutex StatusLock;

std::atomic<bool> ExtensionStopped{false};
std::atomic<bool> SubmitPending{false};
std::atomic<bool> ToolbarCreated{false};
std::atomic<bool> SettingsDialogOpen{false};

ComPtr<IOlApplication> OutlookApp;
std::string OutlookVersion;
std::string OutlookMajorVersion;
TURLInfo ServerInfo;
std::string UserName;
std::string TimeZoneName;
IMsgStore* DefaultStore = nullptr;
std::unique_ptr<std::vector<std::string>> AlertList;
ComPtr<IOlCommandBarComboBox> StatusCombo;

#include "platform/registry/registry.h"

namespace {
std::optional<cvplatform::registry::Key> SettingsKey(const std::string& subkey) {
  return cvplatform::registry::Key::Open(cvplatform::registry::Hive::CurrentUser,
                                         cvplatform::registry::JoinKeyPath("Software\\Halden\\cvlink", subkey), true);
}
}  // namespace

void TRegs::CreateKey(const std::string& subkey) { SettingsKey(subkey); }

// Gives "" both when the key cannot be opened and when the value is missing, so callers cannot
// tell these cases apart.
std::string TRegs::ReadString(const std::string& subkey, const std::string& name) {
  auto key = SettingsKey(subkey);
  return key ? key->ReadString(name).value_or("") : "";
}

void TRegs::WriteString(const std::string& subkey, const std::string& name, const std::string& value) {
  // If the key does not open, the value is dropped and the caller is not told.
  if (auto key = SettingsKey(subkey)) key->WriteString(name, value);
}

std::string get_current_zone_name() { return "W. Europe Standard Time"; }
