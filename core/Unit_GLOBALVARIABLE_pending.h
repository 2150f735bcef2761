// Temporary: process-wide names that the shared state unit will declare.
// Removed when that unit lands.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <memory>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/com/hostmodel.h"

struct IMsgStore;

extern std::recursive_mutex DebugLock;
extern std::recursive_mutex FolderSyncLock;
extern std::recursive_mutex ItemSyncLock;
extern std::recursive_mutex AlertLock;
extern std::recursive_mutex StatusLock;

extern std::atomic<bool> ExtensionStopped;
extern std::atomic<bool> SubmitPending;
extern std::atomic<bool> ToolbarCreated;
extern std::atomic<bool> SettingsDialogOpen;

extern ComPtr<IOlApplication> OutlookApp;
extern std::string OutlookVersion;
extern std::string OutlookMajorVersion;
extern TURLInfo ServerInfo;
extern std::string UserName;
extern std::string TimeZoneName;
extern IMsgStore* DefaultStore;
extern std::unique_ptr<std::vector<std::string>> AlertList;
extern ComPtr<IOlCommandBarComboBox> StatusCombo;

// The settings store (temporary shim over the settings hive).
class TRegs {
 public:
  void CreateKey(const std::string& subkey);
  std::string ReadString(const std::string& subkey, const std::string& name);
  void WriteString(const std::string& subkey, const std::string& name, const std::string& value);
};

// The local time zone's name (temporary).
std::string get_current_zone_name();
