// Process-wide state shared by the extension object, the worker threads and
// the dialogs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/TURLInfo.h"
#include "platform/com/hostmodel.h"

struct IMsgStore;
struct IMAPISession;
struct IMAPIFolder;
class TWorkerThread;

// A process-wide value that one thread may rewrite while others read it:
// every read is a copy taken under the value's own lock.
template <class T>
class TSharedValue {
 public:
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Changes the value in place under its lock (several fields in one step).
  template <class Fn>
  void Update(Fn&& change) {
    std::lock_guard lock(mu_);
    change(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

using TSharedText = TSharedValue<std::string>;

// Where a lock stands in the one order in which locks may be nested: a lock
// may be requested only while the thread holds locks of a lower rank (or the
// same lock already). ItemSyncLock comes first, FolderSyncLock may be taken
// inside it, and the innermost locks (AlertLock, StatusLock, DebugLock) may be
// taken inside either, but no synchronisation lock inside one of them.
enum class TLockRank : uint8_t { ItemSync = 1, FolderSync = 2, Innermost = 3 };

// A critical section: re-entrant for the thread that holds it. Take it with a
// guard (std::lock_guard / std::unique_lock), never by hand. Every request is
// checked against the lock order; a request out of order is counted (see
// TLockOrder) and still served.
class TCriticalSection {
 public:
  TCriticalSection(TLockRank rank, const char* name) : rank_(rank), name_(name) {}
  TCriticalSection(const TCriticalSection&) = delete;
  TCriticalSection& operator=(const TCriticalSection&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  TLockRank Rank() const { return rank_; }
  const char* Name() const { return name_; }

 private:
  std::recursive_mutex mu_;
  TLockRank rank_;
  const char* name_;
};
using TLockGuard = std::lock_guard<TCriticalSection>;

// What the lock-order checks of TCriticalSection found in this process.
class TLockOrder {
 public:
  // Requests made out of order so far.
  static size_t Violations();
  // A description of the first of them ("" when none).
  static std::string FirstViolation();
  static void ResetViolations();
  // How many critical sections the calling thread holds (re-entries counted).
  static size_t HeldByThisThread();
  // Records a violation found elsewhere (a lock still held after a cycle).
  static void Report(std::string what);
};

// The raw bytes of a PR_ENTRYID value.
using TEntryId = std::string;

// A queue of entry ids that carries work from one thread to another. Entries
// are owned values: the one thread that takes an entry off owns it.
class TEntryIdQueue {
 public:
  // Appends the entry; returns the number of entries on the queue after it.
  size_t Add(TEntryId entry);
  // Takes every entry off at once, in the order they were added.
  std::vector<TEntryId> TakeAll();
  // False while entries are on the queue or a taker holds entries back for a
  // later attempt (HoldBack): work that must wait for the queue waits for
  // those too.
  bool Empty() const;
  // The entries on the queue (held-back ones not counted).
  size_t Count() const;
  // The number of entries the taker keeps for a later attempt, and the
  // folders they lie in (entry-id texts); they count as queued for Empty
  // until the taker sets the number lower.
  void HoldBack(size_t count, std::vector<std::string> folders);
  size_t HeldBack() const;
  // Whether a held-back entry lies in the folder (entry-id text, compared
  // ignoring case): work on that folder waits for it.
  bool HoldsFolder(std::string_view folder) const;

 private:
  mutable std::mutex mu_;
  std::deque<TEntryId> entries_;
  size_t held_back_ = 0;
  std::vector<std::string> held_folders_;
};

// An echo list: sorted keys (entry-id texts), one per object, compared
// without regard to case. Each key counts the writes registered under it
// since it was added, and keeps the change stamp (get_change_stamp) the
// object had after the latest of them, so that a taker can tell the
// notifications of those writes from a further change of the same object.
class TBypassList {
 public:
  // How long a key waits for its notification before ForgetOlderThan may
  // drop it; notifications come within moments of the write.
  static constexpr std::chrono::minutes kLifetime{5};

  // Adds the key, or counts one more write under it; the stamp of this
  // write replaces the one kept ("" when the writer has none).
  void Add(std::string_view key, std::string_view stamp = {});
  bool Contains(std::string_view key) const;
  // Whether the key is there with that stamp (the object as the add-in's
  // latest write left it); the key stays.
  bool Holds(std::string_view key, std::string_view stamp) const;
  // The writes registered under the key; 0 when it is not there.
  size_t Writes(std::string_view key) const;
  // Removes the key; true when it was there.
  bool Remove(std::string_view key);
  // Removes the key in one step with reading it: the stamp kept under it,
  // or nothing when the key was not there.
  std::optional<std::string> Take(std::string_view key);
  bool Empty() const;
  size_t Count() const;
  void Clear();
  // Removes the keys whose latest write is older than `lifetime` (wall
  // clock; one set back further than that counts as passed): their
  // notification never came (the object was deleted before it was looked
  // at), and a key left for ever would hold back the workers that wait for
  // the list to empty. The number removed.
  size_t ForgetOlderThan(std::chrono::milliseconds lifetime);

 private:
  struct TWrites {
    size_t count = 0;
    std::string stamp;
    std::chrono::system_clock::time_point at{};
  };
  mutable std::mutex mu_;
  // A cycle may register tens of thousands of keys: hashed.
  std::unordered_map<std::string, TWrites> keys_;
};

// The alert list: one line per object the server refused, under AlertLock.
// It exists from Create (start-up) to Free (shut-down); a line added while it
// does not exist is dropped.
class TAlertList {
 public:
  void Create();
  void Free();
  // Appends a line; false (line dropped) when the list does not exist.
  bool Add(std::string line);
  std::vector<std::string> Lines() const;

 private:
  bool exists_ = false;
  std::vector<std::string> lines_;
};

// The variables below are created before main and never destroyed (flags
// aside, which need no destruction): threads that are never waited for may
// still use them while the process ends. Not for use during static
// initialisation.

// --- Host and connection -----------------------------------------------------

// The host application's version up to one character after the first "."
// (for example "11.0") and the part before the first "." (for example "11").
extern TSharedText& OutlookVersion;
extern TSharedText& OutlookMajorVersion;
// The request record every worker copies when it is constructed. The settings
// dialog may rewrite it while workers run.
extern TSharedValue<TURLInfo>& ServerInfo;
// The login user name (setting "username"); the settings dialog may rewrite it.
extern TSharedText& UserName;
// The MAPI profile's name.
extern TSharedText& ProfileName;
// The local time zone's name; empty stops the start-up.
extern TSharedText& TimeZoneName;
// The entry-id text of the watched store's Deleted Items.
extern TSharedText& TrashEntryId;

// --- Flags -------------------------------------------------------------------

extern std::atomic<bool> ExtensionStopped;
extern std::atomic<bool> SubmitPending;
extern std::atomic<bool> ToolbarCreated;
extern std::atomic<bool> SettingsDialogOpen;
extern std::atomic<bool> SyncReady;

// --- Locks (order: FolderSyncLock may be taken inside ItemSyncLock, never the
// reverse; AlertLock, StatusLock, DebugLock and the queues' own locks are
// innermost) ------------------------------------------------------------------

extern TCriticalSection& DebugLock;
extern TCriticalSection& FolderSyncLock;
extern TCriticalSection& ItemSyncLock;
extern TCriticalSection& AlertLock;
extern TCriticalSection& StatusLock;

// --- Queues ------------------------------------------------------------------

extern TEntryIdQueue& MessageChangeQueue;   // items changed in the store
extern TEntryIdQueue& FolderChangeQueue;    // user folders changed in the store
extern TEntryIdQueue& AttachmentSendQueue;  // items whose attachments must be sent
extern TEntryIdQueue& SelectedFolderQueue;  // folders the user switched to

// --- Lists -------------------------------------------------------------------

extern TAlertList& AlertList;
extern TBypassList& bypass_folders;
extern TBypassList& bypass_messages;

// --- Host objects ----------------------------------------------------------------
// The host's application object, kept by the start-up; every later call on
// the host's object model starts from it.
extern ComPtr<IOlApplication>& OutlookApp;
// The status box on the add-in's toolbar, guarded by StatusLock.
extern ComPtr<IOlCommandBarComboBox>& StatusCombo;
// The watched message store, kept by the hook-in; empty before it.
extern ComPtr<IMsgStore>& DefaultStore;
// The host's MAPI session, taken by the hook-in (empty when the host gave
// none); the address-book work of the workers and the advise sink use it.
extern ComPtr<IMAPISession>& MapiSession;
// The watched store's Outbox and Deleted Items, opened by the hook-in.
extern ComPtr<IMAPIFolder>& OutboxFolder;
extern ComPtr<IMAPIFolder>& TrashFolder;

// --- Workers -----------------------------------------------------------------------
// The six workers started by the hook-in, each owned by its reference (the
// last reference joins the thread before it frees the worker). Written and
// read on the host's thread only.
extern std::shared_ptr<TWorkerThread>& GroupUserThread;    // directory load
extern std::shared_ptr<TWorkerThread>& FoldersThread;      // folder-tree synchronisation
extern std::shared_ptr<TWorkerThread>& FoldersSendThread;  // folder sender
extern std::shared_ptr<TWorkerThread>& ElementThread;      // item retrieval
extern std::shared_ptr<TWorkerThread>& MessagesThread;     // change dispatcher
extern std::shared_ptr<TWorkerThread>& AttachmentsThread;  // attachment sender
