#include "core/Unit_GLOBALVARIABLE.h"

#include <algorithm>

#include "platform/mapi/mapix.h"

TSharedText OutlookVersion;
TSharedText OutlookMajorVersion;
TSharedValue<TURLInfo> ServerInfo;
TSharedText UserName;
TSharedText ProfileName;
TSharedText TimeZoneName;
TSharedText TrashEntryId;

std::atomic<bool> ExtensionStopped{false};
std::atomic<bool> SubmitPending{false};
std::atomic<bool> ToolbarCreated{false};
std::atomic<bool> SettingsDialogOpen{false};
std::atomic<bool> SyncReady{false};

TCriticalSection DebugLock;
TCriticalSection FolderSyncLock;
TCriticalSection ItemSyncLock;
TCriticalSection AlertLock;
TCriticalSection StatusLock;

TEntryIdQueue MessageChangeQueue;
TEntryIdQueue FolderChangeQueue;
TEntryIdQueue AttachmentSendQueue;
TEntryIdQueue SelectedFolderQueue;

TAlertList AlertList;
TBypassList bypass_folders;
TBypassList bypass_messages;

ComPtr<IOlApplication> OutlookApp;
ComPtr<IOlCommandBarComboBox> StatusCombo;
ComPtr<IMsgStore> DefaultStore;

// --- TEntryIdQueue -------------------------------------------------------------

void TEntryIdQueue::Add(TEntryId entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<TEntryId> TEntryIdQueue::TakeAll() {
  std::deque<TEntryId> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

bool TEntryIdQueue::Empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

size_t TEntryIdQueue::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// --- TBypassList ----------------------------------------------------------------

namespace {

// Keys are kept in upper case, so that comparing ignores case.
std::string KeyOf(std::string_view key) {
  std::string out(key);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

}  // namespace

void TBypassList::Add(std::string_view key) {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  keys_.insert(std::move(k));
}

bool TBypassList::Contains(std::string_view key) const {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  return keys_.contains(k);
}

bool TBypassList::Remove(std::string_view key) {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  return keys_.erase(k) > 0;
}

bool TBypassList::Empty() const {
  std::lock_guard lock(mu_);
  return keys_.empty();
}

size_t TBypassList::Count() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void TBypassList::Clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

// --- TAlertList -----------------------------------------------------------------

void TAlertList::Create() {
  TLockGuard lock(AlertLock);
  exists_ = true;
  lines_.clear();
}

void TAlertList::Free() {
  TLockGuard lock(AlertLock);
  exists_ = false;
  lines_.clear();
}

bool TAlertList::Add(std::string line) {
  TLockGuard lock(AlertLock);
  if (!exists_) return false;
  lines_.push_back(std::move(line));
  return true;
}

std::vector<std::string> TAlertList::Lines() const {
  TLockGuard lock(AlertLock);
  return lines_;
}
