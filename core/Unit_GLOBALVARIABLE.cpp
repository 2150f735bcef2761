/*
 * Defines the state that the threads of the process share, and the small lockable containers it is
 * built from. Work travels as entry ids: one thread adds them to a queue, another empties it with
 * TakeAll and reports through HoldBack what it must retry. The bypass lists remember registered
 * writes until a key is taken, removed or too old. TCriticalSection keeps a list of held locks per
 * thread, checks each blocking request against it and hands findings to TLockOrder. Queues and
 * bypass lists use plain mutexes of their own, outside those checks; the alert list uses
 * AlertLock.
 */
#include "core/Unit_GLOBALVARIABLE.h"

#include <algorithm>

#include "platform/common/clock.h"
#include "platform/common/text.h"
#include "platform/mapi/mapix.h"

namespace {

// A process-wide object that is never destroyed.
template <class T, class... Args>
T& Immortal(Args&&... args) {
  return *new T(std::forward<Args>(args)...);
}

}  // namespace

TSharedText& OutlookVersion = Immortal<TSharedText>();
TSharedText& OutlookMajorVersion = Immortal<TSharedText>();
TSharedValue<TURLInfo>& ServerInfo = Immortal<TSharedValue<TURLInfo>>();
TSharedText& UserName = Immortal<TSharedText>();
TSharedText& ProfileName = Immortal<TSharedText>();
TSharedText& TimeZoneName = Immortal<TSharedText>();
TSharedText& TrashEntryId = Immortal<TSharedText>();

std::atomic<bool> ExtensionStopped{false};
std::atomic<bool> SubmitPending{false};
std::atomic<bool> ToolbarCreated{false};
std::atomic<bool> SettingsDialogOpen{false};
std::atomic<bool> SyncReady{false};

// The rank decides what may already be held when the lock is requested, and the name appears in
// the violation text.
TCriticalSection& DebugLock = Immortal<TCriticalSection>(TLockRank::Innermost, "DebugLock");
TCriticalSection& FolderSyncLock = Immortal<TCriticalSection>(TLockRank::FolderSync, "FolderSyncLock");
TCriticalSection& ItemSyncLock = Immortal<TCriticalSection>(TLockRank::ItemSync, "ItemSyncLock");
TCriticalSection& AlertLock = Immortal<TCriticalSection>(TLockRank::Innermost, "AlertLock");
TCriticalSection& StatusLock = Immortal<TCriticalSection>(TLockRank::Innermost, "StatusLock");

TEntryIdQueue& MessageChangeQueue = Immortal<TEntryIdQueue>();
TEntryIdQueue& FolderChangeQueue = Immortal<TEntryIdQueue>();
TEntryIdQueue& AttachmentSendQueue = Immortal<TEntryIdQueue>();
TEntryIdQueue& SelectedFolderQueue = Immortal<TEntryIdQueue>();

TAlertList& AlertList = Immortal<TAlertList>();
TBypassList& bypass_folders = Immortal<TBypassList>();
TBypassList& bypass_messages = Immortal<TBypassList>();

ComPtr<IOlApplication>& OutlookApp = Immortal<ComPtr<IOlApplication>>();
ComPtr<IOlCommandBarComboBox>& StatusCombo = Immortal<ComPtr<IOlCommandBarComboBox>>();
ComPtr<IMsgStore>& DefaultStore = Immortal<ComPtr<IMsgStore>>();
ComPtr<IMAPISession>& MapiSession = Immortal<ComPtr<IMAPISession>>();
ComPtr<IMAPIFolder>& OutboxFolder = Immortal<ComPtr<IMAPIFolder>>();
ComPtr<IMAPIFolder>& TrashFolder = Immortal<ComPtr<IMAPIFolder>>();

// Never destroyed either: a worker that outlives the shut-down is joined when
// the process ends (see the hook-in), never freed by static destruction.
std::shared_ptr<TWorkerThread>& GroupUserThread = Immortal<std::shared_ptr<TWorkerThread>>();
std::shared_ptr<TWorkerThread>& FoldersThread = Immortal<std::shared_ptr<TWorkerThread>>();
std::shared_ptr<TWorkerThread>& FoldersSendThread = Immortal<std::shared_ptr<TWorkerThread>>();
std::shared_ptr<TWorkerThread>& ElementThread = Immortal<std::shared_ptr<TWorkerThread>>();
std::shared_ptr<TWorkerThread>& MessagesThread = Immortal<std::shared_ptr<TWorkerThread>>();
std::shared_ptr<TWorkerThread>& AttachmentsThread = Immortal<std::shared_ptr<TWorkerThread>>();

// --- TCriticalSection ------------------------------------------------------------

namespace {

// The critical sections the calling thread holds, in the order taken (a
// re-entry appears again).
thread_local std::vector<const TCriticalSection*> held_locks;

std::atomic<size_t> lock_violations{0};

// The first violation's description; never destroyed, like the locks.
struct FirstViolationText {
  std::mutex mu;
  std::string text;
};
FirstViolationText& FirstViolationRecord() {
  // Built on first use; C++ lets only one thread run the initialisation while others wait for it.
  static auto* record = new FirstViolationText;
  return *record;
}

// Checks a request of cs against what the thread holds.
void CheckOrder(const TCriticalSection& cs) {
  bool reentry = false;
  const TCriticalSection* worst = nullptr;
  for (const TCriticalSection* h : held_locks) {
    if (h == &cs) reentry = true;
    // With FolderSyncLock (2) held, a request of ItemSyncLock (1) is out of order because 2 >= 1.
    // The other way round, 1 >= 2 is false and nothing is noted. If several held locks conflict,
    // the one taken last is named.
    if (h->Rank() >= cs.Rank() && h != &cs) worst = h;
  }
  // Taking a lock the thread already holds never blocks.
  if (reentry || !worst) return;
  // Innermost locks may nest among themselves (a line logged under AlertLock).
  if (cs.Rank() == TLockRank::Innermost && worst->Rank() == TLockRank::Innermost) return;
  TLockOrder::Report(std::string(cs.Name()) + " requested while holding " + worst->Name());
}

// Drops only the latest entry for the lock, since a re-entered lock is listed once per entry: A,
// B, A becomes A, B, and the thread still counts as holding A.
void Forget(const TCriticalSection* cs) {
  for (auto it = held_locks.rbegin(); it != held_locks.rend(); ++it) {
    if (*it == cs) {
      // A reverse iterator's base() points one element further on, so stepping once before
      // converting makes erase hit the element that was found.
      held_locks.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace

void TCriticalSection::lock() {
  // Checked before waiting, so that a request which then deadlocks has already been recorded.
  CheckOrder(*this);
  mu_.lock();
  held_locks.push_back(this);
}

bool TCriticalSection::try_lock() {
  // A try does not wait, so its order is not checked. The lock is still listed once taken, and
  // later calls of lock() are checked against it.
  if (!mu_.try_lock()) return false;
  held_locks.push_back(this);
  return true;
}

void TCriticalSection::unlock() {
  Forget(this);
  mu_.unlock();
}

size_t TLockOrder::Violations() { return lock_violations.load(); }

std::string TLockOrder::FirstViolation() {
  auto& record = FirstViolationRecord();
  std::lock_guard lock(record.mu);
  return record.text;
}

// Text and counter are cleared under one mutex, the same one Report holds, so the next report
// counts as the first again and stores its text.
void TLockOrder::ResetViolations() {
  auto& record = FirstViolationRecord();
  std::lock_guard lock(record.mu);
  record.text.clear();
  lock_violations = 0;
}

size_t TLockOrder::HeldByThisThread() { return held_locks.size(); }

// Uses a plain std::mutex, not a TCriticalSection, so reporting does not itself start another
// order check. Later reports raise the count but leave the first text in place.
void TLockOrder::Report(std::string what) {
  auto& record = FirstViolationRecord();
  std::lock_guard lock(record.mu);
  if (lock_violations++ == 0) record.text = std::move(what);
}

// --- TEntryIdQueue -------------------------------------------------------------

size_t TEntryIdQueue::Add(TEntryId entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  return entries_.size();
}

std::vector<TEntryId> TEntryIdQueue::TakeAll() {
  std::deque<TEntryId> taken;
  {
    std::lock_guard lock(mu_);
    // Only the swap happens under the lock; the entries are moved into the vector afterwards, so
    // threads that add are barely delayed. A second taker finds the queue empty.
    taken.swap(entries_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

bool TEntryIdQueue::Empty() const {
  std::lock_guard lock(mu_);
  // Example: after TakeAll and HoldBack(1, ...), Count is 0 but Empty is false; HoldBack(0, {})
  // makes it true again if nothing was added meanwhile.
  return entries_.empty() && held_back_ == 0;
}

size_t TEntryIdQueue::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Replaces the earlier number and folders instead of adding to them, so the taker must pass its
// full current state each time.
void TEntryIdQueue::HoldBack(size_t count, std::vector<std::string> folders) {
  std::lock_guard lock(mu_);
  held_back_ = count;
  held_folders_ = std::move(folders);
}

bool TEntryIdQueue::HoldsFolder(std::string_view folder) const {
  std::lock_guard lock(mu_);
  return std::any_of(held_folders_.begin(), held_folders_.end(),
                     [&](const std::string& f) { return cvplatform::SameTextIgnoringCase(f, folder); });
}

size_t TEntryIdQueue::HeldBack() const {
  std::lock_guard lock(mu_);
  return held_back_;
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

// A new key starts at count 0 and so reaches 1 here. Add("ab", "s1") followed by Add("AB", "s2")
// leaves one key with count 2 and stamp "s2".
void TBypassList::Add(std::string_view key, std::string_view stamp) {
  std::string k = KeyOf(key);
  const auto now = cvplatform::WallClockNow();
  std::lock_guard lock(mu_);
  TWrites& writes = keys_[std::move(k)];
  ++writes.count;
  writes.stamp = stamp;
  writes.at = now;
}

size_t TBypassList::ForgetOlderThan(std::chrono::milliseconds lifetime) {
  const auto now = cvplatform::WallClockNow();
  std::lock_guard lock(mu_);
  return std::erase_if(keys_, [&](const auto& key) {
    const auto at = key.second.at;
    // With a lifetime of 5 minutes and a write at 10:00, the key stays at 10:05 and goes at 10:06.
    // The second test covers a clock set back: at 09:54 the write lies 6 minutes ahead and the key
    // goes too, instead of staying until the clock catches up.
    return now - at > lifetime || at - now > lifetime;
  });
}

bool TBypassList::Contains(std::string_view key) const {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  return keys_.contains(k);
}

bool TBypassList::Holds(std::string_view key, std::string_view stamp) const {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  auto it = keys_.find(k);
  // An empty stamp matches nothing, so a key registered without one is found by Contains but not
  // by Holds.
  return it != keys_.end() && !stamp.empty() && it->second.stamp == stamp;
}

size_t TBypassList::Writes(std::string_view key) const {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  auto it = keys_.find(k);
  return it == keys_.end() ? 0 : it->second.count;
}

bool TBypassList::Remove(std::string_view key) {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  return keys_.erase(k) > 0;
}

// Lookup and removal share one lock, so of two threads taking the same key only one gets the
// stamp. A key kept without a stamp yields an empty string, which differs from nullopt for a
// missing key.
std::optional<std::string> TBypassList::Take(std::string_view key) {
  std::string k = KeyOf(key);
  std::lock_guard lock(mu_);
  auto it = keys_.find(k);
  if (it == keys_.end()) return std::nullopt;
  // Moved out first, because erase destroys the record that holds it.
  std::string stamp = std::move(it->second.stamp);
  keys_.erase(it);
  return stamp;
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
  // Lines left from an earlier life of the list are discarded here as well as in Free.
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
  // Tested under the same lock that Free takes, so no line can slip in after the list has been
  // freed.
  if (!exists_) return false;
  lines_.push_back(std::move(line));
  return true;
}

std::vector<std::string> TAlertList::Lines() const {
  TLockGuard lock(AlertLock);
  // The copy is made before the guard releases AlertLock, so the caller can walk the lines without
  // holding it.
  return lines_;
}
