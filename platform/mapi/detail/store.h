// One message store file as the process sees it: the SQLite connection
// (shared by every session of the process, guarded by one mutex), the
// named-property map, entry ids and the notification thread.
//
// Layout of the database:
//   meta(key, value)            store uid, schema version
//   objects(id, key, kind, parent, assoc, num, version)
//       id: creation order; key: 16 random bytes naming a folder or message
//       for ever (the entry id is made from it); kind: MAPI_STORE, MAPI_FOLDER,
//       MAPI_MESSAGE, MAPI_ATTACH or MAPI_MAILUSER (a recipient row); parent:
//       the containing object; num: attachment number or recipient row id
//   props(obj, id, type, value) one typed value per property id; an
//       attachment's PT_BINARY value of kOutOfLineSize bytes or more is the
//       INTEGER id of its row in blobs
//   blobs(id, size, data)       those large contents, read in pieces
//   names(id, guid, kind, lid, name) the named-property map (ids from 0x8000)
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/common/sqlite.h"
#include "platform/mapi/detail/notify.h"
#include "platform/mapi/detail/props.h"

namespace cvplatform::mapi::detail {

// The statement behind a contents or hierarchy table read with `stored`
// stored (not computed) columns; its parameters are those columns' ids, then
// parent, kind and assoc.
std::string ChildRowsSql(size_t stored);

// Benchmark option behind SetNameIdCache.
void SetNameIdCacheImpl(bool cached);
// Test option behind SetContentReadFault.
void SetContentReadFaultImpl(std::optional<uint64_t> bytes);
// The deferral of the calling thread's message saves (see DeferredSync).
void BeginDeferredSync();
bool SyncDeferredSaves();
void EndDeferredSync();

using Uid = std::array<uint8_t, 16>;
Uid RandomUid();
std::string UidBytes(const Uid& u);
// PR_INSTANCE_KEY: the number's 8 bytes, lowest first.
std::string InstanceKey(uint64_t n);

// Provider uid in store entry ids (bytes 4..19).
extern const Uid kStoreProviderUid;

// A value type that deep-copies what it holds (recursive message data).
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box& operator=(const Box& o) {
    p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

struct RecipData {
  ULONG rowid = 0;
  PropMap props;
};
struct MessageData;
struct AttachData {
  ULONG num = 0;
  PropMap props;
  Box<MessageData> embedded;
};
// The content of a message: what a save writes and an open reads.
struct MessageData {
  PropMap props;
  std::vector<RecipData> recips;
  ULONG next_rowid = 0;
  std::map<ULONG, AttachData> attachments;
  ULONG next_attach = 0;
};

// Large contents are kept out of line from this size on.
inline constexpr size_t kOutOfLineSize = 64 * 1024;

// Reads one out-of-line content in pieces, on a read-only connection of its
// own: what it reads is the content as it was when the first piece was read,
// whatever saves come after.
class StoreCore;
class BlobReader {
 public:
  BlobReader(std::shared_ptr<StoreCore> core, StoredBytes blob) : core_(std::move(core)), blob_(blob) {}
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  uint64_t size() const { return blob_.size; }
  // n bytes from offset (within size()); false when they cannot be read.
  bool Read(uint64_t offset, void* out, size_t n);
  // The whole content; false when it cannot be read.
  bool ReadAll(std::string* out);

 private:
  std::shared_ptr<StoreCore> core_;
  StoredBytes blob_;
  std::unique_ptr<sql::Db> db_;  // taken from the store's idle readers
  sqlite3_blob* handle_ = nullptr;
};

struct ObjRow {
  int64_t id = 0;
  std::string key;  // 16 bytes, empty for attachments, recipients, embedded messages
  ULONG kind = 0;
  int64_t parent = 0;
  bool assoc = false;
  int64_t version = 0;
};

// Rows of a contents or hierarchy table with the requested properties
// (stored and computed); row order is creation order.
struct TableRows {
  std::vector<PropMap> rows;
};

class StoreCore : public std::enable_shared_from_this<StoreCore> {
 public:
  // The process-wide instance for the file; nullptr when it does not open.
  static std::shared_ptr<StoreCore> Get(const std::filesystem::path& file);
  // Writes a new store file with its special folders.
  static HRESULT CreateNew(const std::filesystem::path& file, const Uid& uid, const std::string& display_name);
  ~StoreCore();

  const Uid& uid() const { return uid_; }
  const std::filesystem::path& file() const { return file_; }

  // Entry ids: 4 zero bytes, the store uid, the object key.
  std::string EntryIdOf(const std::string& key) const;
  std::string StoreEntryId() const;
  // PR_STORE_ENTRYID and PR_STORE_RECORD_KEY, which every object of the store
  // reports; false for any other tag.
  bool ComputeStoreProp(ULONG tag, Value* out) const;
  // The key named by an entry id of this store; MAPI_E_INVALID_ENTRYID for a
  // malformed or foreign one.
  HRESULT KeyOf(const void* eid, ULONG cb, std::string* key) const;
  static bool LooksLikeObjectEntryId(const void* eid, ULONG cb, Uid* store);
  static bool LooksLikeStoreEntryId(const void* eid, ULONG cb, Uid* store);

  // --- objects ---------------------------------------------------------
  std::optional<ObjRow> FindByKey(const std::string& key);
  std::optional<ObjRow> FindById(int64_t id);
  int64_t RootId();
  int64_t StoreObjectId();

  // Live computed properties of folders and messages (those that need the
  // database); false when the tag is not one of them.
  bool ComputeFolderProp(int64_t id, ULONG tag, Value* out);
  // Those of tags a folder computes, by property id, with one look-up of
  // the folder; MAPI_E_OBJECT_DELETED when it is gone.
  HRESULT ComputeFolderProps(int64_t id, const std::vector<ULONG>& tags, PropMap* out);
  bool ComputeMessageParent(int64_t id, std::string* parent_eid);

  // Folder properties are written at once.
  // only: the property ids wanted (the others are left out); null: all.
  HRESULT ReadProps(int64_t id, PropMap* props, const std::vector<ULONG>* only = nullptr);
  HRESULT WriteFolderProps(int64_t id, const PropMap& set, const std::vector<ULONG>& remove, bool notify);

  HRESULT LoadMessage(int64_t id, MessageData* out, int64_t* version);
  // A reader of an out-of-line content.
  std::unique_ptr<BlobReader> OpenBlob(const StoredBytes& blob) {
    return std::make_unique<BlobReader>(shared_from_this(), blob);
  }
  // Read-only connections for BlobReader, kept open between contents so
  // that each does not open and parse the database afresh.
  std::unique_ptr<sql::Db> TakeReader();
  void ReturnReader(std::unique_ptr<sql::Db> db);
  // Saves a top-level message. id 0: first save under parent (key given).
  HRESULT SaveMessage(int64_t* id, const std::string& key, int64_t parent, bool assoc, const MessageData& data,
                      int64_t expected_version, bool force, int64_t* new_version);
  // Puts every save committed so far on disk: one small write committed
  // with a sync (a sync covers the whole log before it). False on failure.
  bool SyncToDisk();
  HRESULT SetMessageFlagsDirect(int64_t id, ULONG clear_bits, ULONG set_bits);

  // --- folders -----------------------------------------------------------
  HRESULT CreateFolder(int64_t parent, const std::string& name, const std::string* comment, ULONG type,
                       bool open_if_exists, int64_t* id);
  HRESULT DeleteFolder(int64_t parent, const std::string& key, ULONG flags);
  HRESULT MoveOrCopyFolder(int64_t src_parent, const std::string& key, int64_t dest, const std::string* new_name,
                           ULONG flags);
  HRESULT DeleteMessages(int64_t folder, const std::vector<std::string>& keys);
  HRESULT MoveOrCopyMessages(int64_t folder, const std::vector<std::string>& keys, int64_t dest, bool move);

  TableRows ContentsRows(int64_t folder, bool assoc, const std::vector<ULONG>& tags);
  TableRows HierarchyRows(int64_t folder, const std::vector<ULONG>& tags);
  int64_t CountChildren(int64_t folder, ULONG kind, bool assoc);

  // --- named properties ----------------------------------------------------
  // 0 when unknown and create is false (or the map is full).
  ULONG IdOfName(const GUID& guid, ULONG kind, LONG lid, const std::string& name, bool create);
  struct Name {
    GUID guid;
    ULONG kind;
    LONG lid;
    std::string name;
  };
  std::optional<Name> NameOfId(ULONG id);
  std::vector<std::pair<ULONG, Name>> AllNames();

  // --- notifications -------------------------------------------------------
  HRESULT Advise(const std::string& filter, ULONG mask, ComPtr<IMAPIAdviseSink> sink, ULONG* connection);
  HRESULT Unadvise(ULONG connection);

  // Whether the id is a special folder that must not be deleted or moved.
  bool IsProtectedFolder(int64_t id);

 private:
  StoreCore(std::filesystem::path file, std::unique_ptr<sql::Db> db, Uid uid);
  void Post(Event e);  // with mu_ held
  std::string EidOfId(int64_t id);
  std::optional<ObjRow> FindByKeyLocked(const std::string& key);
  std::optional<ObjRow> FindByIdLocked(int64_t id);
  // any: whether the object has property rows at all.
  HRESULT ReadPropsLocked(int64_t id, PropMap* props, const std::vector<ULONG>* only = nullptr, bool* any = nullptr);
  // Out-of-line contents in a save: those of the message's rows that change
  // or go (owned; each reused once, the rest removed after the save), and
  // whether the object being written moves its large contents out of line.
  struct BlobPlan {
    std::set<int64_t> owned;
    bool out_of_line = false;
  };
  // fresh: the object has no property rows yet. Without a plan, every
  // out-of-line content written is a copy.
  HRESULT WritePropsLocked(int64_t id, const PropMap& props, bool fresh = false, BlobPlan* plan = nullptr);
  // One row through st (an insert or replace of props rows), as above.
  HRESULT WriteValueLocked(sql::Stmt& st, int64_t id, ULONG pid, const Value& v, BlobPlan* plan);
  // A new `blobs` row with the bytes, or a copy of one; 0 on failure.
  int64_t StoreBlobLocked(const std::string& bytes);
  int64_t CopyBlobLocked(int64_t blob);
  HRESULT LoadMessageLocked(int64_t id, MessageData* out);
  // The objects directly below id, in creation order.
  struct ChildRow {
    int64_t id;
    ULONG kind;
    ULONG num;  // a recipient's row id, an attachment's number
  };
  HRESULT ChildRowsLocked(int64_t id, std::vector<ChildRow>* out);
  // Runs act(key, row) for each key that names a message in `folder`, in
  // order, and counts the other keys in `missing`; stops at act's first
  // failure and answers it.
  template <class Act>
  HRESULT EachMessageInLocked(int64_t folder, const std::vector<std::string>& keys, size_t* missing, Act act);
  HRESULT InsertMessageChildren(int64_t id, const MessageData& data, BlobPlan& plan);
  HRESULT InsertRecipLocked(int64_t parent, const RecipData& r);
  HRESULT InsertAttachLocked(int64_t parent, const AttachData& a, BlobPlan& plan);
  HRESULT InsertEmbeddedLocked(int64_t attach, const MessageData& m, BlobPlan& plan);
  // What a save of an existing message changes, found from the stored rows
  // before anything is written: objects whose rows differ (rows to write,
  // rows to remove), objects gone with everything below them, new objects
  // (a recipient or attachment under a message, an embedded message under
  // an attachment).
  struct SaveDiff {
    struct Props {
      int64_t obj;
      const PropMap* props;
      bool attach;
      std::vector<ULONG> write, drop;
    };
    struct Added {
      int64_t parent;
      const RecipData* recip;
      const AttachData* attach;
      const MessageData* embedded;
    };
    std::vector<Props> props;
    std::vector<int64_t> removed;
    std::vector<Added> added;
  };
  // Compare the stored object with its new state; contents of rows that
  // change or go are added to plan->owned.
  HRESULT DiffPropsLocked(int64_t obj, const PropMap& props, bool attach, SaveDiff* diff, BlobPlan* plan);
  // Whether the `blobs` row holds the value's bytes (a large PT_BINARY).
  bool SameContentLocked(int64_t blob, const Value& v);
  HRESULT DiffMessageLocked(int64_t id, const MessageData& data, SaveDiff* diff, BlobPlan* plan);
  HRESULT DiffAttachLocked(int64_t aid, const AttachData& a, SaveDiff* diff, BlobPlan* plan);
  HRESULT ApplyDiffLocked(const SaveDiff& diff, BlobPlan& plan);
  HRESULT CopyObjectTree(int64_t src, int64_t new_parent, bool with_subfolders, int64_t* new_id);
  bool SiblingNamed(int64_t parent, const std::string& name, int64_t except);
  bool IsInSubtree(int64_t root, int64_t id);
  // The object and every object below it, the object first; false when the
  // store cannot be read.
  bool TreeLocked(int64_t id, std::vector<int64_t>* tree);
  // Adds the out-of-line contents the objects' properties hold to blobs.
  bool TreeBlobsLocked(const std::vector<int64_t>& objects, std::set<int64_t>* blobs);
  // Removes the objects' property rows and rows (not their out-of-line
  // contents).
  bool DeleteObjectsLocked(const std::vector<int64_t>& objects);
  // Removes the object, everything below it and their out-of-line contents.
  bool DeleteTree(int64_t id);
  int64_t InsertObject(const std::string& key, ULONG kind, int64_t parent, bool assoc, int64_t num);
  // Children counted at once for the rows of a table: by the children's
  // kind and assoc flag, then by row id (a row without children is absent).
  using ChildCounts = std::map<std::pair<ULONG, bool>, std::map<int64_t, int64_t>>;
  // The object's row and, when tags ask for one kind of children counted,
  // that count in counts, read with the row in one statement.
  std::optional<ObjRow> FindWithCountLocked(int64_t id, const std::vector<ULONG>& tags, ChildCounts* counts);
  // Counts taken from counts where it has them, else asked one by one.
  void FillComputed(const ObjRow& row, const std::vector<ULONG>& tags, PropMap* out,
                    const ChildCounts* counts = nullptr);

  // Prepared statements of the hot paths, kept for the connection's life;
  // keyed by the address of their (literal) text. Used with mu_ held.
  class Cached {
   public:
    Cached(StoreCore& core, const char* sql);
    ~Cached() { stmt_->Reset(); }
    sql::Stmt* operator->() { return stmt_; }
    sql::Stmt& operator*() { return *stmt_; }

   private:
    sql::Stmt* stmt_;
  };
  std::map<const char*, std::unique_ptr<sql::Stmt>> stmts_;
  // The rows of a folder's children of one kind with the columns of tags.
  TableRows ChildTableLocked(int64_t folder, ULONG kind, bool assoc, const std::vector<ULONG>& tags);
  // The statements of ChildRowsSql, by their number of stored columns.
  // Used with mu_ held.
  std::map<size_t, std::unique_ptr<sql::Stmt>> child_rows_stmts_;
  // Named-property ids resolved so far, by guid, kind, number and name.
  // Used with mu_ held.
  std::map<std::string, ULONG> name_ids_;

  std::filesystem::path file_;
  std::mutex mu_;
  std::unique_ptr<sql::Db> db_;
  Uid uid_;
  int64_t root_id_ = 0, store_obj_id_ = 0;
  std::shared_ptr<Notifier> notifier_;  // created with the first Advise
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<sql::Db>> readers_;  // idle, at most kIdleReaders
  static constexpr size_t kIdleReaders = 2;
  std::mutex notifier_mu_;
};

}  // namespace cvplatform::mapi::detail
