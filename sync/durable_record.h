// The engine's durable record: per profile one SQLite file in the profile's
// folder that keeps what waits to be sent (so that quit and crash lose no
// change) and, per synchronised item and folder, the last state both sides
// agreed on (so that an item deleted outright can still be named to the
// server). The in-memory queues are the working view of the pending table;
// the hook-in puts what was left back on them.
//
// A pending change is recorded before the notification handling returns and
// removed only when the server confirmed or refused it, or the item is gone.
// Every method is safe to call from any thread; each write is one
// transaction (WAL, synchronous=FULL), or part of the group open on its
// thread. A write that changes nothing (a change recorded again while still
// pending, an agreed state agreed again) writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"

namespace cvplatform::sql {
class Db;
class Stmt;
}  // namespace cvplatform::sql

// Which queue a pending change belongs to.
enum class TPendingKind : uint8_t { Message = 0, Folder = 1, Attachment = 2 };

// One change waiting to be sent. Its key is (Kind, Entry, Part).
struct TPending {
  TPendingKind Kind = TPendingKind::Message;
  TEntryId Entry;
  // Below the item: "" for the item itself; an attachment sender's own name
  // for one of its uploads.
  std::string Part;
  // The entry-id text of the folder the object lay in when recorded.
  std::string Folder;
  // Failed attempts so far, and when the next is due (ms since 1970 on the
  // wall clock; 0: at once).
  int Attempts = 0;
  int64_t NextTime = 0;
  // A creation sent whose outcome is unknown: when it was sent (ms since
  // 1970; 0: none) and the fields it was sent with.
  int64_t SentAt = 0;
  std::string Sent;
  // An upload the server took whose id could not be saved into the item.
  std::string UploadId;
};

// The last state of a synchronised item both sides agreed on.
struct TAgreedItem {
  TEntryId Entry;
  std::string ObjectId;
  std::string Kind;      // the item's message class
  std::string FolderId;  // the `objectid` of its folder
};

// The last state of a synchronised folder both sides agreed on.
struct TAgreedFolder {
  TEntryId Entry;
  std::string ObjectId;
  std::string Module;       // the folder's module ("contacts", "calendar", ...)
  std::string Title;
  std::string Parent;       // the parent's `objectid`
  std::string Permissions;  // the permission text last sent or received
};

class TDurableRecord {
 public:
  // The record's file for a profile: in the folder of the profile's default
  // store; nullopt when the profile is unknown.
  static std::optional<std::filesystem::path> FileOf(const std::string& profile);
  // Opens (creating) the record at `file`; null when it cannot be opened.
  static std::shared_ptr<TDurableRecord> Open(const std::filesystem::path& file);
  ~TDurableRecord();

  // While a group lives, every write through the record (from its thread;
  // other threads wait) goes into one transaction, committed at its end:
  // one sync to disk for a notification batch or an answered block. Keep
  // it short and do no store or network work inside it.
  // A null record groups nothing.
  class TGroup {
   public:
    explicit TGroup(TDurableRecord* record);
    ~TGroup();
    TGroup(const TGroup&) = delete;
    TGroup& operator=(const TGroup&) = delete;

   private:
    TDurableRecord* record_;
  };

  // --- pending changes ---
  // Records a change of the object (a new change of one already pending
  // keeps its attempts and sent state). Returns false when it could not be
  // written (inside a group: when it could not join the group's
  // transaction).
  bool Record(TPendingKind kind, const TEntryId& entry, std::string_view folder = {}, std::string_view part = {});
  // A mark of everything recorded so far: a removal with this mark leaves a
  // change recorded after it.
  uint64_t Mark();
  // Removes the changes (of the item itself and every part below it when
  // `part` is empty) recorded up to `mark`.
  void Remove(TPendingKind kind, const std::vector<TEntryId>& entries, uint64_t mark = UINT64_MAX);
  void RemovePart(TPendingKind kind, const TEntryId& entry, std::string_view part);
  // A failed attempt: the attempts so far and when the next is due.
  void Retry(TPendingKind kind, const TEntryId& entry, int attempts, int64_t next_time, std::string_view part = {});
  // A creation about to be sent: when, and what it carries.
  void MarkSent(TPendingKind kind, const TEntryId& entry, int64_t at, std::string_view sent,
                std::string_view part = {});
  // Many creations about to be sent in one request, in one transaction:
  // (entry, what it carries). False when they could not be written.
  bool MarkSent(TPendingKind kind, const std::vector<std::pair<TEntryId, std::string>>& sent, int64_t at);
  // The creation's outcome is known (confirmed, refused, or matched).
  void ClearSent(TPendingKind kind, const TEntryId& entry, std::string_view part = {});
  // An upload's server id kept until the item holds it ("" clears it).
  void KeepUploadId(const TEntryId& entry, std::string_view part, std::string_view upload_id);
  std::optional<TPending> Find(TPendingKind kind, const TEntryId& entry, std::string_view part = {});
  // Every pending change of a kind, in the order first recorded.
  std::vector<TPending> Pending(TPendingKind kind);

  // --- last agreed states ---
  void AgreeItem(const TAgreedItem& item);
  // Many in one transaction (a fetched folder).
  void AgreeItems(const std::vector<TAgreedItem>& items);
  std::optional<TAgreedItem> FindItem(const TEntryId& entry);
  void ForgetItem(const TEntryId& entry);
  void AgreeFolder(const TAgreedFolder& folder);
  // Many in one transaction (a folder-tree pass).
  void AgreeFolders(const std::vector<TAgreedFolder>& folders);
  std::optional<TAgreedFolder> FindFolder(const TEntryId& entry);
  std::vector<TAgreedFolder> Folders();
  void ForgetFolder(const TEntryId& entry);

 private:
  class TWrite;
  using TKey = std::tuple<TPendingKind, TEntryId, std::string>;
  struct TKept {
    uint64_t Seq = 0;
    std::string Folder;
  };

  explicit TDurableRecord(std::unique_ptr<cvplatform::sql::Db> db);
  // The prepared statement of `sql` (one of the record's constants).
  cvplatform::sql::Stmt& Prepared(const char* sql);
  // The open transaction, begun by the first write that needs it.
  bool Touch();
  // Ends one level of writing; at the outermost, commits. False when what
  // was written is lost.
  bool End();
  // A pending row written (or about to be): kept_ knows it at once; a
  // transaction that does not commit forgets it again.
  void Keep(const TKey& key, TKept kept);
  bool RunPending(cvplatform::sql::Stmt& st, const char* what);
  // Deletes the agreed row of `entry` (`forget`) when `find` finds one.
  void Forget(const char* find, const char* forget, const TEntryId& entry, const char* what);

  std::recursive_mutex mu_;
  std::unique_ptr<cvplatform::sql::Db> db_;
  std::map<const char*, std::unique_ptr<cvplatform::sql::Stmt>> stmts_;
  // The pending rows as written, with the sequence number of their latest
  // change: a change recorded again while pending moves only this number.
  std::map<TKey, TKept> kept_;
  // The writing's nesting, whether its transaction is open, whether a
  // statement in it failed, and the pending rows it wrote.
  int depth_ = 0;
  bool open_ = false;
  bool failed_ = false;
  std::vector<TKey> written_;
};

// The record of the hooked-in profile; null before hook-in, after release,
// and where none could be opened (the engine then works from memory only).
std::shared_ptr<TDurableRecord> CurrentRecord();
void SetCurrentRecord(std::shared_ptr<TDurableRecord> record);

// Puts the pending changes of the record back on their queues: messages on
// MessageChangeQueue, folders on FolderChangeQueue, items with attachment
// work on AttachmentSendQueue (each entry once). Returns how many it queued.
size_t RequeuePending(TDurableRecord& record);
