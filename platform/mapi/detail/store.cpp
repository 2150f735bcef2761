/*
 * Keeps a message store in one SQLite file: a tree of objects (folders, messages, recipients,
 * attachments), their properties, large attachment contents and the ids of named properties.
 * StoreCore::Get shares one core per file in the process, and its mutex puts all work on the main
 * connection in line; methods named Locked, and helpers such as DeleteTree and Post, expect it to
 * be held. Writes run in a transaction, and events are posted only after the commit. Counts, entry
 * ids and the like are worked out from the object rows on reading, while contents are read through
 * separate connections.
 */
#include "platform/mapi/detail/store.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include "platform/common/clock.h"

namespace cvplatform::mapi::detail {

// Stands in a store's entry id where an object's entry id has the uid of its store, and so tells
// the two apart. With another value, store entry ids already kept elsewhere would no longer be
// recognised.
const Uid kStoreProviderUid = {0x43, 0x56, 0x4C, 0x53, 0x54, 0x4F, 0x52, 0x45,
                               0x9A, 0x41, 0x6B, 0x1D, 0x52, 0x0C, 0x7E, 0x31};

namespace {

constexpr int kSchemaVersion = 1;
// Four flag bytes, a uid and a second uid or object key: 36 bytes, the one length accepted for
// both kinds of entry id.
constexpr size_t kEidSize = 4 + 16 + 16;

// Recipients, attachments and embedded messages have a null key, which UNIQUE allows any number of
// times. The num column holds a recipient's row id or an attachment's number. The value column of
// props has no type of its own: a binary property holds either its bytes or, as an integer, the id
// of a row in blobs.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB);
CREATE TABLE IF NOT EXISTS objects(
  id INTEGER PRIMARY KEY,
  key BLOB UNIQUE,
  kind INTEGER NOT NULL,
  parent INTEGER REFERENCES objects(id) ON DELETE CASCADE,
  assoc INTEGER NOT NULL DEFAULT 0,
  num INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS objects_by_parent ON objects(parent, kind, assoc);
CREATE TABLE IF NOT EXISTS props(
  obj INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  id INTEGER NOT NULL,
  type INTEGER NOT NULL,
  value,
  PRIMARY KEY(obj, id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blobs(
  id INTEGER PRIMARY KEY,
  size INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS names(
  id INTEGER PRIMARY KEY,
  guid BLOB NOT NULL,
  kind INTEGER NOT NULL,
  lid INTEGER NOT NULL,
  name TEXT NOT NULL,
  UNIQUE(guid, kind, lid, name));
)sql";

// Replaces the row when the object has the property already. The plain insert below fails on such
// a row, so it is for objects that have none yet.
constexpr const char* kReplaceProp = "INSERT OR REPLACE INTO props(obj, id, type, value) VALUES(?, ?, ?, ?)";
constexpr const char* kInsertProp = "INSERT INTO props(obj, id, type, value) VALUES(?, ?, ?, ?)";

// FILETIME counts steps of 100 nanoseconds from 1601. The constant is the distance from there to
// 1970, so the Unix epoch itself gives exactly that number.
int64_t NowFileTime() {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(cvplatform::WallClockNow().time_since_epoch()).count() / 100;
  return since_epoch + 116444736000000000LL;
}

std::string GuidBytes(const GUID& g) {
  uint8_t b[16];
  GuidToBytes(g, b);
  return std::string(reinterpret_cast<const char*>(b), 16);
}

// Held by Get for its whole run. The map has weak pointers, so being listed here does not keep a
// store open.
std::mutex g_cores_mu;
std::map<std::filesystem::path, std::weak_ptr<StoreCore>>& Cores() {
  // Never destroyed: workers open stores until the process ends.
  static auto& m = *new std::map<std::filesystem::path, std::weak_ptr<StoreCore>>;
  return m;
}

// The properties that come from the object rows and not from props. A column listed here is left
// out of the table query and filled by FillComputed, so a new id needs a case there too, or its
// column stays empty.
bool IsComputedId(ULONG id) {
  switch (id) {
    case PROP_ID(PR_ENTRYID):
    case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_RECORD_KEY):
    case PROP_ID(PR_OBJECT_TYPE):
    case PROP_ID(PR_PARENT_ENTRYID):
    case PROP_ID(PR_STORE_ENTRYID):
    case PROP_ID(PR_STORE_RECORD_KEY):
    case PROP_ID(PR_CONTENT_COUNT):
    case PROP_ID(PR_ASSOC_CONTENT_COUNT):
    case PROP_ID(PR_SUBFOLDERS):
    case PROP_ID(PR_HASATTACH):
      return true;
    default:
      return false;
  }
}

}  // namespace

Uid RandomUid() {
  Uid u{};
  size_t got = 0;
  // The kernel may return fewer bytes than asked for, so the loop goes on until all 16 are there
  // or a call gives none.
  while (got < u.size()) {
    ssize_t n = ::getrandom(u.data() + got, u.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < u.size()) {  // no kernel randomness: still unique enough per process
    static std::mt19937_64 gen{std::random_device{}()};
    // All 16 bytes are drawn again, those already filled included.
    for (auto& b : u) b = static_cast<uint8_t>(gen());
  }
  return u;
}

std::string UidBytes(const Uid& u) { return std::string(reinterpret_cast<const char*>(u.data()), u.size()); }

// Eight bytes, the lowest first: 258 gives 02 01 and six zero bytes.
std::string InstanceKey(uint64_t n) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return k;
}

// Prepares a statement at its first use and hands out the same one from then on. It is shared by
// the whole core: the lock must be held, and the same text must not be run again while an outer
// loop is still stepping through it.
StoreCore::Cached::Cached(StoreCore& core, const char* sql) {
  auto& slot = core.stmts_[sql];
  if (!slot) slot = std::make_unique<sql::Stmt>(*core.db_, sql);
  stmt_ = slot.get();
}

StoreCore::StoreCore(std::filesystem::path file, std::unique_ptr<sql::Db> db, Uid uid)
    : file_(std::move(file)), db_(std::move(db)), uid_(uid) {}

StoreCore::~StoreCore() {
  // There is a notifier only if someone called Advise.
  if (notifier_) notifier_->Shutdown();
  stmts_.clear();  // before the connection closes
  child_rows_stmts_.clear();
}

// The lock is held from the search to the entry in the map, so two callers cannot end up with two
// cores for one file. Null means that the file could not be opened or has no complete meta table.
std::shared_ptr<StoreCore> StoreCore::Get(const std::filesystem::path& file) {
  std::lock_guard lock(g_cores_mu);
  auto& cores = Cores();
  // The entry may outlast its core. Its weak pointer then gives nothing and the file is opened
  // afresh.
  if (auto it = cores.find(file); it != cores.end())
    if (auto core = it->second.lock()) return core;
  auto db = sql::Db::Open(file, false);
  if (!db) return nullptr;
  // Every save is durable on its own. The links between objects and their
  // properties are kept by this class itself (every removal goes through
  // DeleteTree, every write checks its object under the lock): checking them
  // again on each row would cost a third of a save.
  db->Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF");
  // Stores made before large contents moved out of line get their table.
  if (!db->Exec(kSchema)) return nullptr;
  Uid uid{};
  int64_t root = 0, store_obj = 0;
  {
    sql::Stmt st(*db, "SELECT key, value FROM meta");
    if (!st.ok()) return nullptr;
    bool have_uid = false;
    while (st.Step()) {
      std::string k = st.Text(0);
      if (k == "uid") {
        auto b = st.Blob(1);
        // The length is checked before sixteen bytes are copied into the uid.
        if (b.size() != 16) return nullptr;
        std::memcpy(uid.data(), b.data(), 16);
        have_uid = true;
      } else if (k == "root") {
        root = st.Int(1);
      } else if (k == "store") {
        store_obj = st.Int(1);
      }
    }
    // SQLite numbers rows from 1 here, so zero means that the entry was missing.
    if (!have_uid || !root || !store_obj) return nullptr;
  }
  std::shared_ptr<StoreCore> core(new StoreCore(file, std::move(db), uid));
  core->root_id_ = root;
  core->store_obj_id_ = store_obj;
  // Drops the entries of cores that are gone, so the map does not grow with files once opened.
  std::erase_if(cores, [](const auto& kv) { return kv.second.expired(); });
  cores[file] = core;
  return core;
}

// Builds the store object, the folder tree and the meta entries in one transaction, so no
// half-built store is committed. The folders come first because their new keys are needed for the
// entry ids stored afterwards.
HRESULT StoreCore::CreateNew(const std::filesystem::path& file, const Uid& uid, const std::string& display_name) {
  auto db = sql::Db::Open(file, true);
  if (!db) return MAPI_E_DISK_ERROR;
  db->Exec("PRAGMA synchronous=FULL");
  if (!db->Exec(kSchema)) return MAPI_E_DISK_ERROR;
  sql::Transaction tx(*db);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  const int64_t now = NowFileTime();
  // Returns 0 on failure, which no inserted row has as its id. A parent of 0 is stored as null:
  // the store object and the root folder have none.
  auto insert_obj = [&](ULONG kind, int64_t parent, std::string* key_out) -> int64_t {
    Uid k = RandomUid();
    std::string key = UidBytes(k);
    sql::Stmt st(*db, "INSERT INTO objects(key, kind, parent) VALUES(?, ?, ?)");
    st.BindBlob(1, key.data(), key.size()).Bind(2, int64_t{kind});
    if (parent) st.Bind(3, parent); else st.BindNull(3);
    if (!st.Run()) return 0;
    if (key_out) *key_out = key;
    return sqlite3_last_insert_rowid(db->handle());
  };
  auto set = [&](int64_t obj, ULONG tag, const Value& v) {
    sql::Stmt st(*db, "INSERT OR REPLACE INTO props(obj, id, type, value) VALUES(?, ?, ?, ?)");
    st.Bind(1, obj).Bind(2, int64_t{PROP_ID(tag)}).Bind(3, int64_t{v.type});
    BindValue(st, 4, v);
    return st.Run();
  };
  // No StoreCore exists yet, so the id is put together here; it must match the layout of
  // EntryIdOf.
  auto eid = [&](const std::string& key) {
    std::string e(4, '\0');
    e += UidBytes(uid);
    e += key;
    return Value::Bytes(PT_BINARY, e);
  };
  auto folder = [&](int64_t parent, const std::string& name, const char* cls, ULONG type, std::string* key) {
    int64_t id = insert_obj(MAPI_FOLDER, parent, key);
    bool ok = id && set(id, PR_DISPLAY_NAME, Value::Bytes(PT_STRING8, name)) &&
              set(id, PR_FOLDER_TYPE, Value::Long(PT_LONG, type)) &&
              set(id, PR_CREATION_TIME, Value::Long(PT_SYSTIME, now)) &&
              set(id, PR_LAST_MODIFICATION_TIME, Value::Long(PT_SYSTIME, now));
    if (ok && cls) ok = set(id, PR_CONTAINER_CLASS, Value::Bytes(PT_STRING8, cls));
    return ok ? id : 0;
  };
  std::string store_key, root_key, ipm, outbox, trash, cal, con, task;
  int64_t store_obj = insert_obj(MAPI_STORE, 0, &store_key);
  int64_t root = folder(0, "Root", nullptr, FOLDER_ROOT, &root_key);
  int64_t sub = root ? folder(root, "Top of Information Store", nullptr, FOLDER_GENERIC, &ipm) : 0;
  // The chain stops at the first folder that fails, and `ok` then skips all the later writes.
  bool ok = store_obj && root && sub && folder(sub, "Outbox", "IPF.Note", FOLDER_GENERIC, &outbox) &&
            folder(sub, "Deleted Items", "IPF.Note", FOLDER_GENERIC, &trash) &&
            folder(sub, "Calendar", "IPF.Appointment", FOLDER_GENERIC, &cal) &&
            folder(sub, "Contacts", "IPF.Contact", FOLDER_GENERIC, &con) &&
            folder(sub, "Tasks", "IPF.Task", FOLDER_GENERIC, &task);
  // Subtree, outbox and wastebasket are recorded on the store object; calendar, contacts and tasks
  // on the root folder. IsProtectedFolder looks for them in these same two places.
  ok = ok && set(store_obj, PR_DISPLAY_NAME, Value::Bytes(PT_STRING8, display_name)) &&
       set(store_obj, PR_IPM_SUBTREE_ENTRYID, eid(ipm)) && set(store_obj, PR_IPM_OUTBOX_ENTRYID, eid(outbox)) &&
       set(store_obj, PR_IPM_WASTEBASKET_ENTRYID, eid(trash)) &&
       set(root, PR_IPM_APPOINTMENT_ENTRYID, eid(cal)) && set(root, PR_IPM_CONTACT_ENTRYID, eid(con)) &&
       set(root, PR_IPM_TASK_ENTRYID, eid(task));
  auto meta = [&](const char* k, const void* data, size_t n, int64_t i, bool blob) {
    sql::Stmt st(*db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    st.Bind(1, k);
    if (blob) st.BindBlob(2, data, n); else st.Bind(2, i);
    return st.Run();
  };
  // Get refuses a file that lacks one of the first three entries, so they are written in the same
  // transaction as the objects they name.
  ok = ok && meta("uid", uid.data(), uid.size(), 0, true) && meta("root", nullptr, 0, root, false) &&
       meta("store", nullptr, 0, store_obj, false) && meta("schema", nullptr, 0, kSchemaVersion, false);
  if (!ok || !tx.Commit()) return MAPI_E_DISK_ERROR;
  return S_OK;
}

// An object without a key (a recipient, an attachment, an embedded message) has no entry id, and
// gets an empty string instead of a malformed one.
std::string StoreCore::EntryIdOf(const std::string& key) const {
  if (key.empty()) return {};
  std::string e(4, '\0');
  e += UidBytes(uid_);
  e += key;
  return e;
}

std::string StoreCore::StoreEntryId() const {
  std::string e(4, '\0');
  e += UidBytes(kStoreProviderUid);
  e += UidBytes(uid_);
  return e;
}

namespace {

// The bytes of an entry id of this store's form (four zero flag bytes, two
// uids) whose first uid is the store provider's (a store's entry id) or not
// (an object's), as `of_store` asks; null for any other.
const uint8_t* EntryIdOfKind(const void* eid, ULONG cb, bool of_store) {
  if (!eid || cb != kEidSize) return nullptr;
  const auto* b = static_cast<const uint8_t*>(eid);
  if (b[0] || b[1] || b[2] || b[3]) return nullptr;
  // For an object's id `of_store` is false: a first uid other than the provider's makes the
  // comparison false as well, the two agree, and the id passes. The provider's uid there would
  // make them differ.
  if ((std::memcmp(b + 4, kStoreProviderUid.data(), 16) == 0) != of_store) return nullptr;
  return b;
}

}  // namespace

// The store's uid is the first of the two here, at byte 4; in a store's own entry id it is the
// second, at byte 20. On false `store` is left as it was.
bool StoreCore::LooksLikeObjectEntryId(const void* eid, ULONG cb, Uid* store) {
  const uint8_t* b = EntryIdOfKind(eid, cb, false);
  if (b) std::memcpy(store->data(), b + 4, 16);
  return b;
}

bool StoreCore::LooksLikeStoreEntryId(const void* eid, ULONG cb, Uid* store) {
  const uint8_t* b = EntryIdOfKind(eid, cb, true);
  if (b) std::memcpy(store->data(), b + 20, 16);
  return b;
}

// An id from another store is refused even when it is well formed. The key is the last 16 of the
// 36 bytes.
HRESULT StoreCore::KeyOf(const void* eid, ULONG cb, std::string* key) const {
  Uid u;
  if (!LooksLikeObjectEntryId(eid, cb, &u) || u != uid_) return MAPI_E_INVALID_ENTRYID;
  *key = std::string(static_cast<const char*>(eid) + 20, 16);
  return S_OK;
}

// --- objects ---------------------------------------------------------------

std::optional<ObjRow> StoreCore::FindByKeyLocked(const std::string& key) {
  Cached c(*this, "SELECT id, key, kind, parent, assoc, version FROM objects WHERE key = ?");
  sql::Stmt& st = *c;
  st.BindBlob(1, key.data(), key.size());
  if (!st.Step()) return std::nullopt;
  // A null parent comes out as 0 and a null key as an empty string; callers take these as "no
  // parent" and "no entry id".
  return ObjRow{st.Int(0), st.Text(1), static_cast<ULONG>(st.Int(2)), st.Int(3), st.Int(4) != 0, st.Int(5)};
}

std::optional<ObjRow> StoreCore::FindByIdLocked(int64_t id) {
  Cached c(*this, "SELECT id, key, kind, parent, assoc, version FROM objects WHERE id = ?");
  sql::Stmt& st = *c;
  st.Bind(1, id);
  if (!st.Step()) return std::nullopt;
  return ObjRow{st.Int(0), st.Text(1), static_cast<ULONG>(st.Int(2)), st.Int(3), st.Int(4) != 0, st.Int(5)};
}

namespace {

// The children counted for a computed tag, by their kind and assoc flag.
std::optional<std::pair<ULONG, bool>> CountedChildren(ULONG tag) {
  switch (PROP_ID(tag)) {
    case PROP_ID(PR_CONTENT_COUNT): return std::pair<ULONG, bool>{MAPI_MESSAGE, false};
    case PROP_ID(PR_ASSOC_CONTENT_COUNT): return std::pair<ULONG, bool>{MAPI_MESSAGE, true};
    case PROP_ID(PR_SUBFOLDERS): return std::pair<ULONG, bool>{MAPI_FOLDER, false};
    case PROP_ID(PR_HASATTACH): return std::pair<ULONG, bool>{MAPI_ATTACH, false};
    default: return std::nullopt;
  }
}

}  // namespace

// Gets the row and a count of its children in one statement when the tags need just one kind of
// count. With PR_CONTENT_COUNT and PR_SUBFOLDERS together there are two kinds: the plain row is
// returned, `counts` stays empty, and FillComputed asks for each number itself.
std::optional<ObjRow> StoreCore::FindWithCountLocked(int64_t id, const std::vector<ULONG>& tags, ChildCounts* counts) {
  std::optional<std::pair<ULONG, bool>> of;
  for (ULONG t : tags) {
    auto counted = CountedChildren(t);
    // A tag that needs no count, or the same count again, changes nothing.
    if (!counted || counted == of) continue;
    if (of) return FindByIdLocked(id);  // two kinds of count: each asked on its own
    of = counted;
  }
  if (!of) return FindByIdLocked(id);
  Cached c(*this,
           "SELECT o.id, o.key, o.kind, o.parent, o.assoc, o.version, "
           "(SELECT COUNT(*) FROM objects c WHERE c.parent = o.id AND c.kind = ? AND c.assoc = ?) "
           "FROM objects o WHERE o.id = ?");
  sql::Stmt& st = *c;
  st.Bind(1, int64_t{of->first}).Bind(2, int64_t{of->second ? 1 : 0}).Bind(3, id);
  if (!st.Step()) return std::nullopt;
  ObjRow row{st.Int(0), st.Text(1), static_cast<ULONG>(st.Int(2)), st.Int(3), st.Int(4) != 0, st.Int(5)};
  (*counts)[*of][row.id] = st.Int(6);
  return row;
}

std::optional<ObjRow> StoreCore::FindByKey(const std::string& key) {
  std::lock_guard lock(mu_);
  return FindByKeyLocked(key);
}

std::optional<ObjRow> StoreCore::FindById(int64_t id) {
  std::lock_guard lock(mu_);
  return FindByIdLocked(id);
}

// Both ids are set once in Get, before the core is shared, so they are read without the lock.
int64_t StoreCore::RootId() { return root_id_; }
int64_t StoreCore::StoreObjectId() { return store_obj_id_; }

// Takes no lock: the caller holds it. The result is empty when the object is gone or has no key.
std::string StoreCore::EidOfId(int64_t id) {
  auto row = FindByIdLocked(id);
  return row ? EntryIdOf(row->key) : std::string();
}

int64_t StoreCore::CountChildren(int64_t folder, ULONG kind, bool assoc) {
  Cached c(*this, "SELECT COUNT(*) FROM objects WHERE parent = ? AND kind = ? AND assoc = ?");
  sql::Stmt& st = *c;
  st.Bind(1, folder).Bind(2, int64_t{kind}).Bind(3, int64_t{assoc ? 1 : 0});
  return st.Step() ? st.Int(0) : 0;
}

// Adds the computed values among `tags` and leaves those already in the map. A property that does
// not fit the kind of object stays absent: a message gets no PR_CONTENT_COUNT, a folder no
// PR_HASATTACH.
void StoreCore::FillComputed(const ObjRow& row, const std::vector<ULONG>& tags, PropMap* out,
                             const ChildCounts* counts) {
  // A kind found in `counts` is complete, so a row missing from it has no such children: the
  // grouped query gives no line for a zero. A kind that is not there at all is asked from the
  // database.
  auto count = [&](ULONG kind, bool assoc) -> int64_t {
    if (counts)
      if (auto of_kind = counts->find({kind, assoc}); of_kind != counts->end()) {
        auto it = of_kind->second.find(row.id);
        return it == of_kind->second.end() ? 0 : it->second;
      }
    return CountChildren(row.id, kind, assoc);
  };
  for (ULONG tag : tags) {
    const ULONG id = PROP_ID(tag);
    if (!IsComputedId(id) || out->count(id)) continue;
    switch (id) {
      case PROP_ID(PR_ENTRYID):
      case PROP_ID(PR_RECORD_KEY):
        if (!row.key.empty()) (*out)[id] = Value::Bytes(PT_BINARY, EntryIdOf(row.key));
        break;
      case PROP_ID(PR_INSTANCE_KEY):
        (*out)[id] = Value::Bytes(PT_BINARY, InstanceKey(static_cast<uint64_t>(row.id)));
        break;
      case PROP_ID(PR_OBJECT_TYPE):
        (*out)[id] = Value::Long(PT_LONG, row.kind);
        break;
      case PROP_ID(PR_PARENT_ENTRYID): {
        // An object without a parent names itself as its parent, as the root folder does.
        std::string p = row.parent ? EidOfId(row.parent) : EntryIdOf(row.key);
        if (!p.empty()) (*out)[id] = Value::Bytes(PT_BINARY, p);
        break;
      }
      case PROP_ID(PR_STORE_ENTRYID):
      case PROP_ID(PR_STORE_RECORD_KEY):
        ComputeStoreProp(tag, &(*out)[id]);
        break;
      case PROP_ID(PR_CONTENT_COUNT):
        if (row.kind == MAPI_FOLDER) (*out)[id] = Value::Long(PT_LONG, count(MAPI_MESSAGE, false));
        break;
      case PROP_ID(PR_ASSOC_CONTENT_COUNT):
        if (row.kind == MAPI_FOLDER) (*out)[id] = Value::Long(PT_LONG, count(MAPI_MESSAGE, true));
        break;
      case PROP_ID(PR_SUBFOLDERS):
        if (row.kind == MAPI_FOLDER) (*out)[id] = Value::Bool(count(MAPI_FOLDER, false) > 0);
        break;
      case PROP_ID(PR_HASATTACH):
        if (row.kind == MAPI_MESSAGE) (*out)[id] = Value::Bool(count(MAPI_ATTACH, false) > 0);
        break;
    }
  }
}

// Needs nothing but the uid, which does not change, so it takes no lock.
bool StoreCore::ComputeStoreProp(ULONG tag, Value* out) const {
  switch (PROP_ID(tag)) {
    case PROP_ID(PR_STORE_ENTRYID):
      *out = Value::Bytes(PT_BINARY, StoreEntryId());
      return true;
    case PROP_ID(PR_STORE_RECORD_KEY):
      *out = Value::Bytes(PT_BINARY, UidBytes(uid_));
      return true;
    default:
      return false;
  }
}

// False means that the property is not computed, does not fit the object or that the object is
// gone; callers cannot tell which. The one tag needs at most one count, so a single statement
// answers.
bool StoreCore::ComputeFolderProp(int64_t id, ULONG tag, Value* out) {
  if (!IsComputedId(PROP_ID(tag)) || PROP_ID(tag) == PROP_ID(PR_HASATTACH)) return false;
  const std::vector<ULONG> tags{tag};
  std::lock_guard lock(mu_);
  ChildCounts counts;
  auto row = FindWithCountLocked(id, tags, &counts);
  if (!row) return false;
  PropMap m;
  FillComputed(*row, tags, &m, &counts);
  auto it = m.find(PROP_ID(tag));
  if (it == m.end()) return false;
  *out = it->second;
  return true;
}

// Unlike ComputeFolderProp, it reports a missing object as an error, even when none of the tags is
// a computed one. Values are added to `out`, which is not cleared first.
HRESULT StoreCore::ComputeFolderProps(int64_t id, const std::vector<ULONG>& tags, PropMap* out) {
  std::vector<ULONG> computed;
  for (ULONG tag : tags)
    if (IsComputedId(PROP_ID(tag)) && PROP_ID(tag) != PROP_ID(PR_HASATTACH)) computed.push_back(tag);
  std::lock_guard lock(mu_);
  ChildCounts counts;
  auto row = FindWithCountLocked(id, computed, &counts);
  if (!row) return MAPI_E_OBJECT_DELETED;
  FillComputed(*row, computed, out, &counts);
  return S_OK;
}

bool StoreCore::ComputeMessageParent(int64_t id, std::string* parent_eid) {
  std::lock_guard lock(mu_);
  // The parent's key in one step: read after every save of an item.
  Cached c(*this, "SELECT p.key FROM objects o JOIN objects p ON p.id = o.parent WHERE o.id = ?");
  sql::Stmt& st = *c;
  st.Bind(1, id);
  // No row comes back when the object is gone or has no parent. An embedded message does have one,
  // an attachment, but without a key, so the result is false there too.
  if (!st.Step()) return false;
  *parent_eid = EntryIdOf(st.Text(0));
  return !parent_eid->empty();
}

// `only` lists property ids without their types. `any` tells whether the object has rows at all,
// also when none of them was asked for; ReadProps uses it to tell an empty object from a deleted
// one.
HRESULT StoreCore::ReadPropsLocked(int64_t id, PropMap* props, const std::vector<ULONG>* only, bool* any) {
  props->clear();
  if (any) *any = false;
  Cached c(*this, "SELECT id, type, value FROM props WHERE obj = ?");
  sql::Stmt& st = *c;
  st.Bind(1, id);
  if (!st.ok()) return MAPI_E_CORRUPT_STORE;
  bool stored = false;
  while (st.Step()) {
    if (any) *any = true;
    // Only the values asked for are read out of their rows.
    if (only && std::find(only->begin(), only->end(), static_cast<ULONG>(st.Int(0))) == only->end()) continue;
    Value v;
    if (ReadValue(st, 2, static_cast<ULONG>(st.Int(1)), &v)) {
      stored = stored || v.stored();
      (*props)[static_cast<ULONG>(st.Int(0))] = std::move(v);
    }
  }
  // The loop also ends on an error, and the rows read so far must not pass for the whole set.
  if (st.ResultCode() != SQLITE_DONE) return MAPI_E_CORRUPT_STORE;
  if (!stored) return S_OK;
  // Out-of-line contents: only their length is read here.
  Cached sz(*this, "SELECT size FROM blobs WHERE id = ?");
  for (auto it = props->begin(); it != props->end();) {
    if (!it->second.stored()) {
      ++it;
      continue;
    }
    sz->Reset();
    sz->Bind(1, it->second.ref().blob);
    if (!sz->Step()) {
      it = props->erase(it);  // a lost row: the value is absent
      continue;
    }
    // The value now pairs the row of the content with its length. The bytes stay in the file until
    // a BlobReader asks for them.
    it->second.v = StoredBytes{it->second.ref().blob, static_cast<uint64_t>(sz->Int(0))};
    ++it;
  }
  return S_OK;
}

HRESULT StoreCore::ReadProps(int64_t id, PropMap* props, const std::vector<ULONG>* only) {
  std::lock_guard lock(mu_);
  // An object's property rows go with it: rows read mean the object is
  // there, and only without any is it looked up.
  bool any = false;
  const HRESULT hr = ReadPropsLocked(id, props, only, &any);
  // An object without rows is a valid answer with an empty map, as long as the object itself is
  // still there.
  if ((FAILED(hr) || !any) && !FindByIdLocked(id)) {
    props->clear();
    return MAPI_E_OBJECT_DELETED;
  }
  return hr;
}

// Returns the id of the new row, or 0 on failure. The bytes are bound where they lie, so they must
// stay unchanged until the statement has run.
int64_t StoreCore::StoreBlobLocked(const std::string& bytes) {
  Cached c(*this, "INSERT INTO blobs(size, data) VALUES(?, ?)");
  c->Bind(1, static_cast<int64_t>(bytes.size())).BindBlobInPlace(2, bytes.data(), bytes.size());
  return c->Run() ? sqlite3_last_insert_rowid(db_->handle()) : 0;
}

// SQLite copies the content from row to row without passing it through this process's own buffers.
// When the source row is gone the insert succeeds and adds nothing, so the number of changed rows
// must be 1 and success alone is not enough.
int64_t StoreCore::CopyBlobLocked(int64_t blob) {
  Cached c(*this, "INSERT INTO blobs(size, data) SELECT size, data FROM blobs WHERE id = ?");
  c->Bind(1, blob);
  if (!c->Run() || sqlite3_changes(db_->handle()) != 1) return 0;
  return sqlite3_last_insert_rowid(db_->handle());
}

// `fresh` is the caller's promise that the object has no property rows: a second row of the same
// id would then fail instead of being replaced. Without a plan, binary values given in full stay
// in the property row, whatever their size.
HRESULT StoreCore::WritePropsLocked(int64_t id, const PropMap& props, bool fresh, BlobPlan* plan) {
  // An object without property rows takes plain inserts: no search for a row
  // to replace.
  Cached c(*this, fresh ? kInsertProp : kReplaceProp);
  if (!c->ok()) return MAPI_E_DISK_ERROR;
  for (const auto& [pid, v] : props)
    if (HRESULT hr = WriteValueLocked(*c, id, pid, v, plan); FAILED(hr)) return hr;
  return S_OK;
}

// Writes one property row and settles where its content lives. The plan's `owned` set holds
// contents that no longer belong to a row. Say it holds 7 and two values refer to 7: the first
// takes it out of the set and keeps the row, the second finds it gone and gets a copy. What is
// left in the set at the end is deleted by SaveMessage.
HRESULT StoreCore::WriteValueLocked(sql::Stmt& st, int64_t id, ULONG pid, const Value& v, BlobPlan* plan) {
  st.Reset();
  st.Bind(1, id).Bind(2, int64_t{pid}).Bind(3, int64_t{v.type});
  int64_t blob = 0;
  if (v.stored()) {
    // The content stays where it is when it comes from a row of the message
    // being saved that changes or goes; a second user gets a copy of its own.
    blob = v.ref().blob;
    if (!plan || !plan->owned.erase(blob)) blob = CopyBlobLocked(blob);
    if (!blob) return MAPI_E_OBJECT_CHANGED;  // gone with a newer save of the message
  } else if (plan && plan->out_of_line && v.type == PT_BINARY && v.s().size() >= kOutOfLineSize) {
    // Reached only for an attachment's own properties, for which the callers switch `out_of_line`
    // on, and only from kOutOfLineSize upwards; shorter values stay in the row.
    if (!(blob = StoreBlobLocked(v.s()))) return MAPI_E_DISK_ERROR;
  }
  // An integer in a binary property marks the value as the id of a blobs row. DiffPropsLocked,
  // TreeBlobsLocked and CopyObjectTree recognise it by that storage type.
  if (blob)
    st.Bind(4, blob);
  else
    BindValue(st, 4, v);
  return st.Run() ? S_OK : MAPI_E_DISK_ERROR;
}

HRESULT StoreCore::WriteFolderProps(int64_t id, const PropMap& set, const std::vector<ULONG>& remove, bool notify) {
  std::lock_guard lock(mu_);
  auto row = FindByIdLocked(id);
  if (!row) return MAPI_E_OBJECT_DELETED;
  sql::Transaction tx(*db_);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  PropMap all = set;
  // Set on every call, and over a time the caller may have passed in.
  all[PROP_ID(PR_LAST_MODIFICATION_TIME)] = Value::Long(PT_SYSTIME, NowFileTime());
  if (HRESULT hr = WritePropsLocked(id, all); FAILED(hr)) return hr;
  // Removal follows the writes, so a property named in both lists ends up removed.
  if (!remove.empty()) {
    sql::Stmt del(*db_, "DELETE FROM props WHERE obj = ? AND id = ?");
    for (ULONG pid : remove) {
      del.Reset();
      del.Bind(1, id).Bind(2, int64_t{pid});
      if (!del.Run()) return MAPI_E_DISK_ERROR;
    }
  }
  if (!tx.Commit()) return MAPI_E_DISK_ERROR;
  // Posted after the commit, so a listener that reads back finds the change. The store object is
  // written through here as well but is no folder, so it sends no event.
  if (notify && row->kind == MAPI_FOLDER) {
    Event e{fnevObjectModified, MAPI_FOLDER, EntryIdOf(row->key), row->parent ? EidOfId(row->parent) : "", "", ""};
    Post(std::move(e));
  }
  return S_OK;
}

// Direct children only. Their ascending ids stand for the order in which they were made, on which
// the order of recipients rests.
HRESULT StoreCore::ChildRowsLocked(int64_t id, std::vector<ChildRow>* out) {
  out->clear();
  Cached c(*this, "SELECT id, kind, num FROM objects WHERE parent = ?");
  c->Bind(1, id);
  while (c->Step()) out->push_back({c->Int(0), static_cast<ULONG>(c->Int(1)), static_cast<ULONG>(c->Int(2))});
  if (c->ResultCode() != SQLITE_DONE) return MAPI_E_DISK_ERROR;
  // Ordered here: an ORDER BY would make SQLite set up a sorter per call.
  std::sort(out->begin(), out->end(), [](const ChildRow& a, const ChildRow& b) { return a.id < b.id; });
  return S_OK;
}

// Reads a message with its recipients and attachments, and calls itself for an embedded message,
// to whatever depth there is. The list of children is read to its end before that, since the level
// below uses the same cached statements.
HRESULT StoreCore::LoadMessageLocked(int64_t id, MessageData* out) {
  *out = MessageData{};
  if (HRESULT hr = ReadPropsLocked(id, &out->props); FAILED(hr)) return hr;
  std::vector<ChildRow> children;
  if (HRESULT hr = ChildRowsLocked(id, &children); FAILED(hr)) return hr;
  for (const ChildRow& c : children) {
    if (c.kind == MAPI_MAILUSER) {
      RecipData r;
      r.rowid = c.num;
      if (HRESULT hr = ReadPropsLocked(c.id, &r.props); FAILED(hr)) return hr;
      // One above the highest number in use: recipients 0 and 4 give 5 and the gap is not filled.
      // Attachments are numbered in the same way.
      out->next_rowid = std::max(out->next_rowid, c.num + 1);
      out->recips.push_back(std::move(r));
    } else if (c.kind == MAPI_ATTACH) {
      AttachData a;
      a.num = c.num;
      if (HRESULT hr = ReadPropsLocked(c.id, &a.props); FAILED(hr)) return hr;
      int64_t embedded = 0;
      {
        // In a block of its own, so this handle on the shared statement is gone before
        // LoadMessageLocked below runs the same text again.
        Cached st(*this, "SELECT id FROM objects WHERE parent = ? AND kind = ?");
        st->Bind(1, c.id).Bind(2, int64_t{MAPI_MESSAGE});
        if (st->Step()) embedded = st->Int(0);
      }
      if (embedded) {
        MessageData emb;
        if (HRESULT hr = LoadMessageLocked(embedded, &emb); FAILED(hr)) return hr;
        a.embedded = Box<MessageData>(std::move(emb));
      }
      out->next_attach = std::max(out->next_attach, c.num + 1);
      out->attachments.emplace(c.num, std::move(a));
    }
  }
  return S_OK;
}

namespace {
// The bytes out-of-line reads may still deliver before they fail; -1: no fault.
std::atomic<int64_t> g_read_fault{-1};
}  // namespace

void SetContentReadFaultImpl(std::optional<uint64_t> bytes) {
  g_read_fault = bytes ? static_cast<int64_t>(*bytes) : -1;
}

// Contents are read on connections apart from db_, so a long read does not hold the store's lock.
// An idle connection is taken if there is one; otherwise a new one is opened outside readers_mu_,
// and null means that this failed.
std::unique_ptr<sql::Db> StoreCore::TakeReader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      std::unique_ptr<sql::Db> db = std::move(readers_.back());
      readers_.pop_back();
      return db;
    }
  }
  std::unique_ptr<sql::Db> db = sql::Db::Open(file_, false, true);
  // Pieces pass through once: a small page cache is enough.
  if (db) db->Exec("PRAGMA cache_size=-256");
  return db;
}

void StoreCore::ReturnReader(std::unique_ptr<sql::Db> db) {
  std::lock_guard lock(readers_mu_);
  // When enough idle ones are kept already, the connection closes as `db` goes out of scope.
  if (readers_.size() < kIdleReaders) readers_.push_back(std::move(db));
}

BlobReader::~BlobReader() {
  // Closing the handle ends its read transaction before the connection
  // goes back.
  if (handle_) sqlite3_blob_close(handle_);
  if (db_) core_->ReturnReader(std::move(db_));
}

bool BlobReader::Read(uint64_t offset, void* out, size_t n) {
  // Written as a subtraction so that a huge offset or length cannot wrap around. With size 10 and
  // offset 8, a read of 3 is refused because only 2 bytes are left.
  if (offset > blob_.size || n > blob_.size - offset) return false;
  if (n == 0) return true;
  // fetch_sub returns the amount before the read. With 100 allowed and reads of 60, the first
  // leaves 40; the second finds 40, too few, and fails. The amount is then set to 0, so later
  // reads fail too until the fault is set anew.
  if (g_read_fault.load() >= 0 && g_read_fault.fetch_sub(static_cast<int64_t>(n)) < static_cast<int64_t>(n)) {
    g_read_fault = 0;
    return false;
  }
  if (!handle_) {
    // Opened at the first piece; the handle keeps its place in the row's
    // pages, so that reading on costs no walk from the start.
    if (!db_ && !(db_ = core_->TakeReader())) return false;
    if (sqlite3_blob_open(db_->handle(), "main", "blobs", "data", blob_.blob, 0, &handle_) != SQLITE_OK) {
      // A failed open leaves no handle behind: it is closed and cleared, so the next read tries
      // again and the destructor does not close it twice.
      sqlite3_blob_close(handle_);
      handle_ = nullptr;
      return false;
    }
    if (static_cast<uint64_t>(sqlite3_blob_bytes(handle_)) != blob_.size) return false;
  }
  return sqlite3_blob_read(handle_, out, static_cast<int>(n), static_cast<int>(offset)) == SQLITE_OK;
}

// Makes room for the whole content at once. The text may be used only on true; on failure it keeps
// its full length all the same.
bool BlobReader::ReadAll(std::string* out) {
  out->assign(static_cast<size_t>(blob_.size), '\0');
  return Read(0, out->data(), out->size());
}

HRESULT StoreCore::LoadMessage(int64_t id, MessageData* out, int64_t* version) {
  std::lock_guard lock(mu_);
  auto row = FindByIdLocked(id);
  if (!row || row->kind != MAPI_MESSAGE) return MAPI_E_NOT_FOUND;
  // Read under the same lock as the content, so the two belong together. The caller gives it back
  // to SaveMessage as the expected version.
  if (version) *version = row->version;
  return LoadMessageLocked(id, out);
}

// Lists the object and all that hangs below it, parents before their children. The list grows
// while the loop runs over it, so it is walked by index: an iterator would not survive a push_back
// that moves the elements.
bool StoreCore::TreeLocked(int64_t id, std::vector<int64_t>* tree) {
  // Walked here, one indexed lookup of children per object: a recursive
  // query would build temporary tables (with a page cache of their own) in
  // every save.
  tree->assign(1, id);
  Cached children(*this, "SELECT id FROM objects WHERE parent = ?");
  for (size_t i = 0; i < tree->size(); ++i) {
    children->Reset();
    children->Bind(1, (*tree)[i]);
    while (children->Step()) tree->push_back(children->Int(0));
    if (children->ResultCode() != SQLITE_DONE) return false;
  }
  return true;
}

// Collects the contents the objects point to. 258 is PT_BINARY, and an integer in such a row is a
// blobs id rather than the bytes. It has to run before the property rows are deleted, since they
// hold the only links.
bool StoreCore::TreeBlobsLocked(const std::vector<int64_t>& objects, std::set<int64_t>* blobs) {
  Cached held(*this, "SELECT value FROM props WHERE obj = ? AND type = 258 AND typeof(value) = 'integer'");
  for (int64_t obj : objects) {
    held->Reset();
    held->Bind(1, obj);
    while (held->Step()) blobs->insert(held->Int(0));
    if (held->ResultCode() != SQLITE_DONE) return false;
  }
  return true;
}

bool StoreCore::DeleteTree(int64_t id) {
  // Explicit rather than by cascading foreign keys, which stop at the first
  // level of a self-referencing table.
  std::vector<int64_t> tree;
  std::set<int64_t> blobs;
  // Both lists are complete before anything is deleted. The caller holds the lock and an open
  // transaction, so a failure halfway can still be undone.
  if (!TreeLocked(id, &tree) || !TreeBlobsLocked(tree, &blobs)) return false;
  Cached drop(*this, "DELETE FROM blobs WHERE id = ?");
  for (int64_t blob : blobs) {
    drop->Reset();
    drop->Bind(1, blob);
    if (!drop->Run()) return false;
  }
  return DeleteObjectsLocked(tree);
}

// Deletes just the ids given and does not look below them or at their contents: callers pass whole
// trees and have collected the contents before.
bool StoreCore::DeleteObjectsLocked(const std::vector<int64_t>& objects) {
  Cached props(*this, "DELETE FROM props WHERE obj = ?");
  Cached objs(*this, "DELETE FROM objects WHERE id = ?");
  for (int64_t obj : objects) {
    props->Reset();
    props->Bind(1, obj);
    if (!props->Run()) return false;
    objs->Reset();
    objs->Bind(1, obj);
    if (!objs->Run()) return false;
  }
  return true;
}

// An empty key is stored as null; an empty blob would break the UNIQUE rule at the second
// recipient. The version starts at 1, which is also what SaveMessage reports for a new message.
// Returns 0 on failure.
int64_t StoreCore::InsertObject(const std::string& key, ULONG kind, int64_t parent, bool assoc, int64_t num) {
  Cached c(*this, "INSERT INTO objects(key, kind, parent, assoc, num, version) VALUES(?, ?, ?, ?, ?, 1)");
  sql::Stmt& st = *c;
  if (key.empty()) st.BindNull(1); else st.BindBlob(1, key.data(), key.size());
  st.Bind(2, int64_t{kind}).Bind(3, parent).Bind(4, int64_t{assoc ? 1 : 0}).Bind(5, num);
  if (!st.Run()) return 0;
  return sqlite3_last_insert_rowid(db_->handle());
}

HRESULT StoreCore::InsertMessageChildren(int64_t id, const MessageData& data, BlobPlan& plan) {
  // In the order of the list: the row ids this produces decide the order in which recipients are
  // read back.
  for (const RecipData& r : data.recips)
    if (HRESULT hr = InsertRecipLocked(id, r); FAILED(hr)) return hr;
  for (const auto& [num, a] : data.attachments)
    if (HRESULT hr = InsertAttachLocked(id, a, plan); FAILED(hr)) return hr;
  return S_OK;
}

HRESULT StoreCore::InsertRecipLocked(int64_t parent, const RecipData& r) {
  int64_t rid = InsertObject({}, MAPI_MAILUSER, parent, false, r.rowid);
  if (!rid) return MAPI_E_DISK_ERROR;
  return WritePropsLocked(rid, r.props, true);
}

HRESULT StoreCore::InsertAttachLocked(int64_t parent, const AttachData& a, BlobPlan& plan) {
  int64_t aid = InsertObject({}, MAPI_ATTACH, parent, false, a.num);
  if (!aid) return MAPI_E_DISK_ERROR;
  // An attachment's large content goes out of line.
  plan.out_of_line = true;
  HRESULT hr = WritePropsLocked(aid, a.props, true, &plan);
  // Off again before the embedded message is written. Attachments inside that message switch it on
  // for themselves.
  plan.out_of_line = false;
  if (FAILED(hr)) return hr;
  return a.embedded ? InsertEmbeddedLocked(aid, *a.embedded, plan) : S_OK;
}

HRESULT StoreCore::InsertEmbeddedLocked(int64_t attach, const MessageData& m, BlobPlan& plan) {
  int64_t eid = InsertObject({}, MAPI_MESSAGE, attach, false, 0);
  if (!eid) return MAPI_E_DISK_ERROR;
  if (HRESULT hr = WritePropsLocked(eid, m.props, true); FAILED(hr)) return hr;
  return InsertMessageChildren(eid, m, plan);
}

// Walks the stored rows and the wanted map side by side, both in order of id. With 1, 3 and 5
// stored and 3 and 4 wanted: 1 is dropped, 3 is compared and written only if it differs, 4 is
// written and 5 dropped. Nothing is changed in the database here.
HRESULT StoreCore::DiffPropsLocked(int64_t obj, const PropMap& props, bool attach, SaveDiff* diff,
                                   BlobPlan* plan) {
  // Points to the caller's map and does not copy it, so the message data must outlive the diff.
  SaveDiff::Props edit{obj, &props, attach, {}, {}};
  {
    // In key order, beside the map: one pass over both.
    Cached c(*this, "SELECT id, type, value FROM props WHERE obj = ? ORDER BY id");
    sql::Stmt& st = *c;
    st.Bind(1, obj);
    auto want = props.begin();
    while (st.Step()) {
      const ULONG pid = static_cast<ULONG>(st.Int(0));
      for (; want != props.end() && want->first < pid; ++want) edit.write.push_back(want->first);
      const bool held = want != props.end() && want->first == pid;
      // The content a row points to: kept with the row, else free for the
      // new state to take over or removed after the save.
      const int64_t blob = st.Int(1) == PT_BINARY && st.IsInteger(2) ? st.Int(2) : 0;
      // An attachment's content given again in full (not as the stored
      // one) stays where it is when it is the same.
      const bool same = held && (HoldsValue(st, 1, 2, want->second) ||
                                 (blob && attach && SameContentLocked(blob, want->second)));
      if (!same) {
        // The row will change or go, so its content is put up for a new value to take over.
        if (blob) plan->owned.insert(blob);
        (held ? edit.write : edit.drop).push_back(pid);
      }
      if (held) ++want;
    }
    if (st.ResultCode() != SQLITE_DONE) return MAPI_E_DISK_ERROR;
    for (; want != props.end(); ++want) edit.write.push_back(want->first);
  }
  // An object that has not changed adds nothing to the diff, and so costs no write.
  if (!edit.write.empty() || !edit.drop.empty()) diff->props.push_back(std::move(edit));
  return S_OK;
}

bool StoreCore::SameContentLocked(int64_t blob, const Value& v) {
  // Contents below this size are not stored out of line, so they cannot match and need no query.
  if (v.type != PT_BINARY || v.v.index() != 2 || v.s().size() < kOutOfLineSize) return false;
  Cached c(*this, "SELECT 1 FROM blobs WHERE id = ? AND size = ? AND data = ?");
  // SQLite compares the bytes, so the stored content is not loaded into a string here. The size in
  // the condition rules out rows of another length.
  c->Bind(1, blob).Bind(2, static_cast<int64_t>(v.s().size())).BindBlobInPlace(3, v.s().data(), v.s().size());
  return c->Step();
}

// With recipients 1, 2 and 3 stored and 1, 3 and 4 wanted, 1 and 3 are compared, 2 is removed and
// 4 added. With 1 and 2 stored and 2, 1 wanted, the first already breaks the order: both are
// removed and written anew.
HRESULT StoreCore::DiffMessageLocked(int64_t id, const MessageData& data, SaveDiff* diff, BlobPlan* plan) {
  if (HRESULT hr = DiffPropsLocked(id, data.props, false, diff, plan); FAILED(hr)) return hr;
  // Creation order is the order recipients are read in: those kept must
  // come first and in the new order, the others are written anew after them.
  std::vector<ChildRow> children;
  if (HRESULT hr = ChildRowsLocked(id, &children); FAILED(hr)) return hr;
  std::set<ULONG> rowids;
  for (const RecipData& r : data.recips) rowids.insert(r.rowid);
  size_t next = 0;  // the first recipient of data not matched yet
  bool matching = true;
  std::set<ULONG> attached;
  for (const ChildRow& c : children) {
    if (c.kind == MAPI_MAILUSER && rowids.count(c.num)) {
      matching = matching && next < data.recips.size() && data.recips[next].rowid == c.num;
      // Once the order is broken `matching` stays false, and the stored recipients that follow are
      // all replaced.
      if (matching) {
        if (HRESULT hr = DiffPropsLocked(c.id, data.recips[next++].props, false, diff, plan); FAILED(hr)) return hr;
        continue;
      }
    } else if (c.kind == MAPI_ATTACH && !attached.count(c.num)) {
      auto a = data.attachments.find(c.num);
      if (a != data.attachments.end()) {
        // Marks the number as matched, so a second stored attachment with the same number is
        // removed rather than compared again.
        attached.insert(c.num);
        if (HRESULT hr = DiffAttachLocked(c.id, a->second, diff, plan); FAILED(hr)) return hr;
        continue;
      }
    }
    diff->removed.push_back(c.id);
  }
  for (; next < data.recips.size(); ++next) diff->added.push_back({id, &data.recips[next], nullptr, nullptr});
  for (const auto& [num, a] : data.attachments)
    if (!attached.count(num)) diff->added.push_back({id, nullptr, &a, nullptr});
  return S_OK;
}

HRESULT StoreCore::DiffAttachLocked(int64_t aid, const AttachData& a, SaveDiff* diff, BlobPlan* plan) {
  if (HRESULT hr = DiffPropsLocked(aid, a.props, true, diff, plan); FAILED(hr)) return hr;
  std::vector<ChildRow> children;
  if (HRESULT hr = ChildRowsLocked(aid, &children); FAILED(hr)) return hr;
  // The embedded message is the attachment's one child.
  std::vector<int64_t> below;
  for (const ChildRow& c : children) below.push_back(c.id);
  // The child with the lowest id is taken for the embedded message and compared with the new one.
  // Children that remain in the list are removed, and that is all of them when the attachment has
  // no embedded message now.
  if (a.embedded && !below.empty()) {
    if (HRESULT hr = DiffMessageLocked(below.front(), *a.embedded, diff, plan); FAILED(hr)) return hr;
    below.erase(below.begin());
  } else if (a.embedded) {
    diff->added.push_back({aid, nullptr, nullptr, a.embedded.get()});
  }
  diff->removed.insert(diff->removed.end(), below.begin(), below.end());
  return S_OK;
}

// Removals come first, then changed properties, then new objects. An attachment stored again under
// another number shows why: its old row goes and frees the content, and the new row takes that
// content over without a copy.
HRESULT StoreCore::ApplyDiffLocked(const SaveDiff& diff, BlobPlan& plan) {
  // Objects gone first: their contents are free for the new state to take.
  if (!diff.removed.empty()) {
    std::vector<int64_t> tree, all;
    for (int64_t obj : diff.removed) {
      // TreeLocked starts the list afresh on each call, so the trees are gathered in `all`.
      if (!TreeLocked(obj, &tree)) return MAPI_E_DISK_ERROR;
      all.insert(all.end(), tree.begin(), tree.end());
    }
    // The links are read before the rows that hold them are deleted. The contents themselves stay
    // for now and become the plan's to give away.
    if (!TreeBlobsLocked(all, &plan.owned) || !DeleteObjectsLocked(all)) return MAPI_E_DISK_ERROR;
  }
  for (const SaveDiff::Props& edit : diff.props) {
    if (!edit.write.empty()) {
      Cached c(*this, kReplaceProp);
      if (!c->ok()) return MAPI_E_DISK_ERROR;
      plan.out_of_line = edit.attach;
      for (ULONG pid : edit.write) {
        // Each id in `write` was taken from this same map, so at() finds it. Only attachments are
        // given the plan; other objects keep their values in the row.
        HRESULT hr = WriteValueLocked(*c, edit.obj, pid, edit.props->at(pid), edit.attach ? &plan : nullptr);
        if (FAILED(hr)) return hr;
      }
      plan.out_of_line = false;
    }
    if (!edit.drop.empty()) {
      Cached del(*this, "DELETE FROM props WHERE obj = ? AND id = ?");
      for (ULONG pid : edit.drop) {
        del->Reset();
        del->Bind(1, edit.obj).Bind(2, int64_t{pid});
        if (!del->Run()) return MAPI_E_DISK_ERROR;
      }
    }
  }
  for (const SaveDiff::Added& add : diff.added) {
    // One of the three pointers is set, and it tells what kind of object to make.
    HRESULT hr = add.recip ? InsertRecipLocked(add.parent, *add.recip)
                 : add.attach ? InsertAttachLocked(add.parent, *add.attach, plan)
                              : InsertEmbeddedLocked(add.parent, *add.embedded, plan);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

namespace {

// The calling thread's deferral of its message saves: its depth, and the
// stores it saved into since they were last synced.
thread_local int t_defer_depth = 0;
// Weak pointers, so a deferral does not keep a store open. Being per thread, the list leaves saves
// on other threads with their own syncs.
thread_local std::vector<std::weak_ptr<StoreCore>> t_deferred;

// A save committed without its own disk sync while it lives (the
// connection's setting holds for one transaction, under the store's lock).
class TUnsyncedCommit {
 public:
  explicit TUnsyncedCommit(sql::Db& db, bool active) : db_(db), active_(active) {
    // When the setting cannot be changed the save goes on with its full sync, and the destructor
    // has nothing to put back.
    if (active_) active_ = db_.Exec("PRAGMA synchronous=NORMAL");
  }
  ~TUnsyncedCommit() {
    if (active_) db_.Exec("PRAGMA synchronous=FULL");
  }
  TUnsyncedCommit(const TUnsyncedCommit&) = delete;
  TUnsyncedCommit& operator=(const TUnsyncedCommit&) = delete;

 private:
  sql::Db& db_;
  bool active_;
};

}  // namespace

// Deferrals may be nested; the sync comes when the outermost one ends. Each call needs its
// EndDeferredSync on the same thread.
void BeginDeferredSync() { ++t_defer_depth; }

// The list is emptied before the work starts, so saves made later are collected anew. A store that
// has been closed is skipped, and a failed one does not keep the others from being synced.
bool SyncDeferredSaves() {
  bool ok = true;
  for (const std::weak_ptr<StoreCore>& weak : std::exchange(t_deferred, {}))
    if (std::shared_ptr<StoreCore> core = weak.lock())
      if (!core->SyncToDisk()) ok = false;
  return ok;
}

void EndDeferredSync() {
  if (--t_defer_depth == 0) SyncDeferredSaves();
}

// A commit made with full sync also brings the unsynced commits before it in the log to disk. The
// counter gives it something to write: the first call stores 1, the next 2.
bool StoreCore::SyncToDisk() {
  std::lock_guard lock(mu_);
  // A write that changes a row: one that changes nothing writes no log.
  sql::Transaction tx(*db_);
  Cached st(*this,
            "INSERT INTO meta(key, value) VALUES('synced', 1) "
            "ON CONFLICT(key) DO UPDATE SET value = value + 1");
  return tx.ok() && st->Run() && tx.Commit();
}

// Creates the message when *id is 0 and updates it otherwise. `parent` and `assoc` count only for
// a new message; an existing one stays where it is. `key` must be the message's own in both cases,
// as the events are built from it.
HRESULT StoreCore::SaveMessage(int64_t* id, const std::string& key, int64_t parent, bool assoc,
                               const MessageData& data, int64_t expected_version, bool force,
                               int64_t* new_version) {
  std::lock_guard lock(mu_);
  const bool deferred = t_defer_depth > 0;
  // Each store is listed once per deferral, however many messages are saved into it.
  if (deferred && std::none_of(t_deferred.begin(), t_deferred.end(),
                               [this](const std::weak_ptr<StoreCore>& w) { return w.lock().get() == this; }))
    t_deferred.push_back(weak_from_this());
  // Made before the transaction and so destroyed after it: SQLite does not change this setting
  // while a transaction is open.
  const TUnsyncedCommit unsynced(*db_, deferred);
  sql::Transaction tx(*db_);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  const bool created = *id == 0;
  BlobPlan plan;
  int64_t parent_id = parent;
  int64_t version = 1;
  std::optional<ObjRow> folder;
  if (!created) {
    auto row = FindByIdLocked(*id);
    if (!row) return MAPI_E_OBJECT_DELETED;
    // A message loaded at version 3 and saved by someone else meanwhile stands at 4, so a save
    // that expects 3 is refused. With `force` it goes through and makes version 5.
    if (!force && row->version != expected_version) return MAPI_E_OBJECT_CHANGED;
    version = row->version + 1;
    parent_id = row->parent;
    {
      Cached up(*this, "UPDATE objects SET version = ? WHERE id = ?");
      up->Bind(1, version).Bind(2, *id);
      if (!up->Run()) return MAPI_E_DISK_ERROR;
    }
  } else {
    folder = FindByIdLocked(parent);
    if (!folder || folder->kind != MAPI_FOLDER) return MAPI_E_NOT_FOUND;
    *id = InsertObject(key, MAPI_MESSAGE, parent, assoc, 0);
    if (!*id) return MAPI_E_DISK_ERROR;
  }
  HRESULT hr = S_OK;
  if (created) {
    hr = WritePropsLocked(*id, data.props, true);
    if (SUCCEEDED(hr)) hr = InsertMessageChildren(*id, data, plan);
  } else {
    // Only what differs from the stored rows is written: they are read
    // here, in the save's transaction, whoever wrote them.
    SaveDiff diff;
    hr = DiffMessageLocked(*id, data, &diff, &plan);
    if (SUCCEEDED(hr)) hr = ApplyDiffLocked(diff, plan);
  }
  // Contents no value took over have no owner left. They go in the same transaction as the rows
  // that pointed to them.
  if (SUCCEEDED(hr) && !plan.owned.empty()) {
    Cached db(*this, "DELETE FROM blobs WHERE id = ?");
    for (int64_t blob : plan.owned) {
      db->Reset();
      db->Bind(1, blob);
      if (!db->Run()) hr = MAPI_E_DISK_ERROR;
    }
  }
  if (FAILED(hr) || !tx.Commit()) {
    // Back to 0, since the row was not committed: the caller can try again and the message still
    // counts as new.
    if (created) *id = 0;
    return FAILED(hr) ? hr : MAPI_E_DISK_ERROR;
  }
  *new_version = version;
  if (!notifier_) return S_OK;  // nobody listens: no entry ids to look up
  const std::string eid = EntryIdOf(key);
  // The folder's row was read only for a new message; for an existing one the parent is looked up
  // here.
  const std::string peid = folder ? EntryIdOf(folder->key) : EidOfId(parent_id);
  Post(Event{created ? fnevObjectCreated : fnevObjectModified, MAPI_MESSAGE, eid, peid, "", ""});
  // A new message changes the folder's count, so the folder reports a change as well.
  if (created)
    Post(Event{fnevObjectModified, MAPI_FOLDER, peid, folder->parent ? EidOfId(folder->parent) : "", "", ""});
  return S_OK;
}

// Changes the flags in place without raising the version, so a copy of the message loaded before
// can still be saved. No event is sent.
HRESULT StoreCore::SetMessageFlagsDirect(int64_t id, ULONG clear_bits, ULONG set_bits) {
  std::lock_guard lock(mu_);
  auto row = FindByIdLocked(id);
  if (!row || row->kind != MAPI_MESSAGE) return MAPI_E_NOT_FOUND;
  PropMap props;
  if (HRESULT hr = ReadPropsLocked(id, &props); FAILED(hr)) return hr;
  const Value* f = Find(props, PR_MESSAGE_FLAGS);
  ULONG flags = f ? static_cast<ULONG>(f->i()) : 0;
  // The bits to clear are also a condition: at least one of them must be set. With flags 5,
  // clearing 4 and setting 2 gives 3; with flags 1 the same call is refused.
  if (clear_bits && !(flags & clear_bits)) return MAPI_E_NOT_IN_QUEUE;
  flags = (flags & ~clear_bits) | set_bits;
  PropMap one;
  one[PROP_ID(PR_MESSAGE_FLAGS)] = Value::Long(PT_LONG, flags);
  sql::Transaction tx(*db_);
  if (!tx.ok() || FAILED(WritePropsLocked(id, one)) || !tx.Commit()) return MAPI_E_DISK_ERROR;
  return S_OK;
}

// --- folders -----------------------------------------------------------------

bool StoreCore::SiblingNamed(int64_t parent, const std::string& name, int64_t except) {
  sql::Stmt st(*db_,
               "SELECT o.id FROM objects o JOIN props p ON p.obj = o.id AND p.id = ? AND p.type = ? "
               "WHERE o.parent = ? AND o.kind = ? AND o.id <> ? AND p.value = ?");
  st.Bind(1, int64_t{PROP_ID(PR_DISPLAY_NAME)}).Bind(2, int64_t{PT_STRING8}).Bind(3, parent);
  st.Bind(4, int64_t{MAPI_FOLDER}).Bind(5, except).BindBlob(6, name.data(), name.size());
  return st.Step();
}

// Climbs from the object to its parents until it meets `root`; an object counts as inside its own
// subtree. The limit ends the climb should the parent links ever form a ring.
bool StoreCore::IsInSubtree(int64_t root, int64_t id) {
  for (int guard = 0; id && guard < 10000; ++guard) {
    if (id == root) return true;
    auto row = FindByIdLocked(id);
    if (!row) return false;
    id = row->parent;
  }
  return false;
}

// The root and the six default folders may be neither deleted nor moved. They are known by the
// entry ids stored on the store object and the root folder, so a renamed folder stays protected.
// The caller holds the lock.
bool StoreCore::IsProtectedFolder(int64_t id) {
  if (id == root_id_) return true;
  PropMap store_props, root_props;
  ReadPropsLocked(store_obj_id_, &store_props);
  ReadPropsLocked(root_id_, &root_props);
  auto row = FindByIdLocked(id);
  if (!row) return false;
  const std::string eid = EntryIdOf(row->key);
  for (ULONG tag : {PR_IPM_SUBTREE_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID})
    if (const Value* v = Find(store_props, tag); v && v->s() == eid) return true;
  for (ULONG tag : {PR_IPM_APPOINTMENT_ENTRYID, PR_IPM_CONTACT_ENTRYID, PR_IPM_TASK_ENTRYID})
    if (const Value* v = Find(root_props, tag); v && v->s() == eid) return true;
  return false;
}

HRESULT StoreCore::CreateFolder(int64_t parent, const std::string& name, const std::string* comment, ULONG type,
                                bool open_if_exists, int64_t* id) {
  std::lock_guard lock(mu_);
  auto prow = FindByIdLocked(parent);
  if (!prow || prow->kind != MAPI_FOLDER) return MAPI_E_OBJECT_DELETED;
  if (SiblingNamed(parent, name, 0)) {
    // With `open_if_exists` the existing folder is returned as it is: the type and comment given
    // are not applied to it. Should several share the name, the lowest id is taken.
    if (!open_if_exists) return MAPI_E_COLLISION;
    sql::Stmt st(*db_,
                 "SELECT o.id FROM objects o JOIN props p ON p.obj = o.id AND p.id = ? AND p.type = ? "
                 "WHERE o.parent = ? AND o.kind = ? AND p.value = ? ORDER BY o.id");
    st.Bind(1, int64_t{PROP_ID(PR_DISPLAY_NAME)}).Bind(2, int64_t{PT_STRING8}).Bind(3, parent);
    st.Bind(4, int64_t{MAPI_FOLDER}).BindBlob(5, name.data(), name.size());
    if (!st.Step()) return MAPI_E_NOT_FOUND;
    *id = st.Int(0);
    return S_OK;
  }
  sql::Transaction tx(*db_);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  std::string key = UidBytes(RandomUid());
  int64_t fid = InsertObject(key, MAPI_FOLDER, parent, false, 0);
  if (!fid) return MAPI_E_DISK_ERROR;
  const int64_t now = NowFileTime();
  PropMap props;
  props[PROP_ID(PR_DISPLAY_NAME)] = Value::Bytes(PT_STRING8, name);
  props[PROP_ID(PR_FOLDER_TYPE)] = Value::Long(PT_LONG, type);
  props[PROP_ID(PR_CREATION_TIME)] = Value::Long(PT_SYSTIME, now);
  props[PROP_ID(PR_LAST_MODIFICATION_TIME)] = Value::Long(PT_SYSTIME, now);
  if (comment) props[PROP_ID(PR_COMMENT)] = Value::Bytes(PT_STRING8, *comment);
  if (FAILED(WritePropsLocked(fid, props)) || !tx.Commit()) return MAPI_E_DISK_ERROR;
  *id = fid;
  Post(Event{fnevObjectCreated, MAPI_FOLDER, EntryIdOf(key), EntryIdOf(prow->key), "", ""});
  return S_OK;
}

HRESULT StoreCore::DeleteFolder(int64_t parent, const std::string& key, ULONG flags) {
  std::lock_guard lock(mu_);
  auto row = FindByKeyLocked(key);
  if (!row || row->kind != MAPI_FOLDER || row->parent != parent) return MAPI_E_NOT_FOUND;
  if (IsProtectedFolder(row->id)) return MAPI_E_NO_ACCESS;
  // Without the matching flag, subfolders or messages stop the deletion. Associated messages are
  // not counted here: a folder that holds only those is deleted together with them.
  if (!(flags & DEL_FOLDERS) && CountChildren(row->id, MAPI_FOLDER, false) > 0) return MAPI_E_HAS_FOLDERS;
  if (!(flags & DEL_MESSAGES) && CountChildren(row->id, MAPI_MESSAGE, false) > 0) return MAPI_E_HAS_MESSAGES;
  sql::Transaction tx(*db_);
  if (!tx.ok() || !DeleteTree(row->id) || !tx.Commit()) return MAPI_E_DISK_ERROR;
  // One event for the folder itself; its contents send none.
  Post(Event{fnevObjectDeleted, MAPI_FOLDER, EntryIdOf(key), EidOfId(parent), "", ""});
  return S_OK;
}

// Copies an object and all below it, with the lock and a transaction held by the caller. Objects
// with a key get a new one, those without stay without. The statements are made per call and not
// cached, as some are still in use when the function calls itself.
HRESULT StoreCore::CopyObjectTree(int64_t src, int64_t new_parent, bool with_subfolders, int64_t* new_id) {
  auto row = FindByIdLocked(src);
  if (!row) return MAPI_E_NOT_FOUND;
  std::string key = row->key.empty() ? std::string() : UidBytes(RandomUid());
  sql::Stmt num_st(*db_, "SELECT num FROM objects WHERE id = ?");
  num_st.Bind(1, src);
  int64_t num = num_st.Step() ? num_st.Int(0) : 0;
  int64_t id = InsertObject(key, row->kind, new_parent, row->assoc, num);
  if (!id) return MAPI_E_DISK_ERROR;
  sql::Stmt cp(*db_, "INSERT INTO props(obj, id, type, value) SELECT ?, id, type, value FROM props WHERE obj = ?");
  cp.Bind(1, id).Bind(2, src);
  if (!cp.Run()) return MAPI_E_DISK_ERROR;
  // The copy's out-of-line contents are its own.
  {
    std::vector<std::pair<int64_t, int64_t>> refs;
    // The copied rows still point to the source's contents. The links are read to the end before
    // the update, which changes the same table.
    sql::Stmt st(*db_, "SELECT id, value FROM props WHERE obj = ? AND type = 258 AND typeof(value) = 'integer'");
    st.Bind(1, id);
    while (st.Step()) refs.emplace_back(st.Int(0), st.Int(1));
    sql::Stmt up(*db_, "UPDATE props SET value = ? WHERE obj = ? AND id = ?");
    for (auto [pid, blob] : refs) {
      const int64_t copy = CopyBlobLocked(blob);
      if (!copy) return MAPI_E_DISK_ERROR;
      up.Reset();
      up.Bind(1, copy).Bind(2, id).Bind(3, pid);
      if (!up.Run()) return MAPI_E_DISK_ERROR;
    }
  }
  std::vector<std::pair<int64_t, ULONG>> children;
  {
    // Copied in order of id, so that recipients keep their order in the copy. The list is read in
    // full before the recursion adds new objects.
    sql::Stmt st(*db_, "SELECT id, kind FROM objects WHERE parent = ? ORDER BY id");
    st.Bind(1, src);
    while (st.Step()) children.emplace_back(st.Int(0), static_cast<ULONG>(st.Int(1)));
  }
  for (auto [cid, kind] : children) {
    // Without subfolders, messages are still copied, associated ones included.
    if (kind == MAPI_FOLDER && !with_subfolders) continue;
    int64_t ignored;
    if (HRESULT hr = CopyObjectTree(cid, id, with_subfolders, &ignored); FAILED(hr)) return hr;
  }
  *new_id = id;
  return S_OK;
}

HRESULT StoreCore::MoveOrCopyFolder(int64_t src_parent, const std::string& key, int64_t dest,
                                    const std::string* new_name, ULONG flags) {
  std::lock_guard lock(mu_);
  auto row = FindByKeyLocked(key);
  if (!row || row->kind != MAPI_FOLDER || row->parent != src_parent) return MAPI_E_NOT_FOUND;
  auto drow = FindByIdLocked(dest);
  if (!drow || drow->kind != MAPI_FOLDER) return MAPI_E_NOT_FOUND;
  PropMap props;
  ReadPropsLocked(row->id, &props);
  const Value* cur = Find(props, PR_DISPLAY_NAME);
  const std::string name = new_name ? *new_name : (cur ? cur->s() : std::string());
  const bool move = flags & FOLDER_MOVE;
  // A moved folder does not collide with itself, so renaming one within its own parent works. A
  // copy into the same parent does collide, and needs a new name.
  if (SiblingNamed(dest, name, move ? row->id : 0)) return MAPI_E_COLLISION;
  sql::Transaction tx(*db_);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  int64_t target = row->id;
  if (move) {
    if (IsProtectedFolder(row->id)) return MAPI_E_NO_ACCESS;
    // Moved below itself, the folder and its contents would be cut off from the root.
    if (IsInSubtree(row->id, dest)) return MAPI_E_FOLDER_CYCLE;
    sql::Stmt up(*db_, "UPDATE objects SET parent = ? WHERE id = ?");
    up.Bind(1, dest).Bind(2, row->id);
    if (!up.Run()) return MAPI_E_DISK_ERROR;
  } else {
    // With subfolders the copy would itself be among the children to be copied, without end.
    // Without them folders are passed over, so a copy inside the source is allowed.
    if (IsInSubtree(row->id, dest) && (flags & COPY_SUBFOLDERS)) return MAPI_E_FOLDER_CYCLE;
    if (HRESULT hr = CopyObjectTree(row->id, dest, flags & COPY_SUBFOLDERS, &target); FAILED(hr)) return hr;
  }
  // The new name goes to `target`: the moved folder itself, or the copy and not its source.
  if (new_name) {
    PropMap n;
    n[PROP_ID(PR_DISPLAY_NAME)] = Value::Bytes(PT_STRING8, *new_name);
    if (FAILED(WritePropsLocked(target, n))) return MAPI_E_DISK_ERROR;
  }
  if (!tx.Commit()) return MAPI_E_DISK_ERROR;
  const std::string dest_eid = EntryIdOf(drow->key);
  if (move) {
    // A move keeps the key, so the old and the new entry id are the same and only the parents
    // differ.
    Post(Event{fnevObjectMoved, MAPI_FOLDER, EntryIdOf(key), dest_eid, EntryIdOf(key), EidOfId(src_parent)});
  } else {
    Post(Event{fnevObjectCreated, MAPI_FOLDER, EidOfId(target), dest_eid, "", ""});
  }
  return S_OK;
}

template <class Act>
HRESULT StoreCore::EachMessageInLocked(int64_t folder, const std::vector<std::string>& keys, size_t* missing,
                                       Act act) {
  // A key that names no message of this folder is counted and passed over, while a failure of
  // `act` ends the run at once. A key listed twice for deletion is found the first time and counts
  // as missing the second.
  for (const std::string& key : keys) {
    auto row = FindByKeyLocked(key);
    if (!row || row->kind != MAPI_MESSAGE || row->parent != folder) {
      ++*missing;
      continue;
    }
    if (HRESULT hr = act(key, *row); FAILED(hr)) return hr;
  }
  return S_OK;
}

namespace {

// The result of a batch of messages: whether all, some or none of the keys
// named a message of the folder.
HRESULT BatchResult(size_t done, size_t missing) {
  // An empty list of keys is a success. Of three keys with one missing, the result is
  // MAPI_W_PARTIAL_COMPLETION, which passes SUCCEEDED: callers who care must compare the code.
  if (!missing) return S_OK;
  return done == 0 ? MAPI_E_NOT_FOUND : MAPI_W_PARTIAL_COMPLETION;
}

}  // namespace

// All deletions share one transaction: missing keys do not stop the others from being committed,
// but a disk error takes all of them back.
HRESULT StoreCore::DeleteMessages(int64_t folder, const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  auto frow = FindByIdLocked(folder);
  if (!frow) return MAPI_E_OBJECT_DELETED;
  sql::Transaction tx(*db_);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  std::vector<std::string> done;
  size_t missing = 0;
  HRESULT hr = EachMessageInLocked(folder, keys, &missing, [&](const std::string& key, const ObjRow& row) {
    if (!DeleteTree(row.id)) return MAPI_E_DISK_ERROR;
    done.push_back(key);
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  if (!tx.Commit()) return MAPI_E_DISK_ERROR;
  const std::string feid = EntryIdOf(frow->key);
  // After the commit, one event per deleted message and then a single one for the folder.
  for (const auto& key : done) Post(Event{fnevObjectDeleted, MAPI_MESSAGE, EntryIdOf(key), feid, "", ""});
  if (!done.empty()) Post(Event{fnevObjectModified, MAPI_FOLDER, feid, EidOfId(frow->parent), "", ""});
  return BatchResult(done.size(), missing);
}

HRESULT StoreCore::MoveOrCopyMessages(int64_t folder, const std::vector<std::string>& keys, int64_t dest,
                                      bool move) {
  std::lock_guard lock(mu_);
  auto frow = FindByIdLocked(folder);
  auto drow = FindByIdLocked(dest);
  if (!frow) return MAPI_E_OBJECT_DELETED;
  if (!drow || drow->kind != MAPI_FOLDER) return MAPI_E_NOT_FOUND;
  sql::Transaction tx(*db_);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  std::vector<std::string> done;
  size_t missing = 0;
  HRESULT hr = EachMessageInLocked(folder, keys, &missing, [&](const std::string& key, const ObjRow& row) {
    if (move) {
      // A move only changes the parent. Key, version and contents stay, so entry ids held
      // elsewhere still open the message.
      sql::Stmt up(*db_, "UPDATE objects SET parent = ? WHERE id = ?");
      up.Bind(1, dest).Bind(2, row.id);
      if (!up.Run()) return MAPI_E_DISK_ERROR;
      done.push_back(key);
    } else {
      int64_t nid;
      if (HRESULT copied = CopyObjectTree(row.id, dest, false, &nid); FAILED(copied)) return copied;
      auto nrow = FindByIdLocked(nid);
      // For a copy the new key is remembered, because the event must name the new message and not
      // the source.
      done.push_back(nrow ? nrow->key : std::string());
    }
    return S_OK;
  });
  if (FAILED(hr)) return hr;
  if (!tx.Commit()) return MAPI_E_DISK_ERROR;
  const std::string feid = EntryIdOf(frow->key), deid = EntryIdOf(drow->key);
  for (const auto& key : done) {
    if (move)
      Post(Event{fnevObjectMoved, MAPI_MESSAGE, EntryIdOf(key), deid, EntryIdOf(key), feid});
    else
      Post(Event{fnevObjectCreated, MAPI_MESSAGE, EntryIdOf(key), deid, "", ""});
  }
  if (!done.empty()) {
    // The source folder has changed only when messages have really left it, so not for a copy or a
    // move within the folder.
    if (move && folder != dest) Post(Event{fnevObjectModified, MAPI_FOLDER, feid, EidOfId(frow->parent), "", ""});
    Post(Event{fnevObjectModified, MAPI_FOLDER, deid, EidOfId(drow->parent), "", ""});
  }
  return BatchResult(done.size(), missing);
}

// The text depends only on the number of stored columns, as their ids are bound later: two columns
// give "IN (?,?)". The parameters are those ids, then folder, kind and assoc. The order by id
// keeps the rows of one object together, which ChildRows relies on, and the left join keeps
// objects that have none of the properties.
std::string ChildRowsSql(size_t stored) {
  // Without stored columns the rows come from `objects` alone: a join with a
  // condition that is never true makes SQLite scan `props` once per row.
  std::string sql = "SELECT o.id, o.key, o.parent, o.assoc, o.version, ";
  if (stored == 0) {
    // Three nulls keep the columns in the places where ChildRows reads them.
    sql += "NULL, NULL, NULL FROM objects o";
  } else {
    sql += "p.id, p.type, p.value FROM objects o LEFT JOIN props p ON p.obj = o.id AND p.id IN (";
    for (size_t i = 0; i < stored; ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  sql += " WHERE o.parent = ? AND o.kind = ? AND o.assoc = ? ORDER BY o.id";
  return sql;
}

namespace {

// The children of each child of a folder, of one kind, counted.
constexpr const char kChildCountsSql[] =
    "SELECT c.parent, COUNT(*) FROM objects o JOIN objects c ON c.parent = o.id AND c.kind = ? AND c.assoc = ? "
    "WHERE o.parent = ? AND o.kind = ? AND o.assoc = ? GROUP BY c.parent";

// The rows of a folder's children through st, prepared from ChildRowsSql
// for the stored columns given.
TableRows ChildRows(sql::Stmt& st, int64_t folder, ULONG kind, bool assoc, const std::vector<ULONG>& stored,
                    std::vector<ObjRow>* objs) {
  // Resets the statement on every way out. It is kept for reuse, and one left half read would hold
  // its read open.
  struct Rewind {
    sql::Stmt& st;
    ~Rewind() { st.Reset(); }
  } rewind{st};
  TableRows out;
  int i = 1;
  for (ULONG id : stored) st.Bind(i++, int64_t{id});
  st.Bind(i, folder);
  st.Bind(i + 1, int64_t{kind});
  st.Bind(i + 2, int64_t{assoc ? 1 : 0});
  // An object comes back as one line per property found. A new id starts a new table row, a
  // repeated one adds to the last. Row ids start at 1, so -1 cannot match the first line.
  int64_t last = -1;
  while (st.Step()) {
    int64_t id = st.Int(0);
    if (id != last) {
      last = id;
      objs->push_back(ObjRow{id, st.Text(1), kind, st.Int(2), st.Int(3) != 0, st.Int(4)});
      out.rows.emplace_back();
    }
    // Null when the object has none of the properties asked for, or when no stored column was
    // asked for; the row then stays empty until FillComputed.
    if (!st.IsNull(5)) {
      Value v;
      if (ReadValue(st, 7, static_cast<ULONG>(st.Int(6)), &v)) out.rows.back()[static_cast<ULONG>(st.Int(5))] = std::move(v);
    }
  }
  return out;
}

}  // namespace

TableRows StoreCore::ChildTableLocked(int64_t folder, ULONG kind, bool assoc, const std::vector<ULONG>& tags) {
  std::vector<ULONG> stored;
  for (ULONG t : tags)
    if (!IsComputedId(PROP_ID(t))) stored.push_back(PROP_ID(t));
  // One prepared statement per number of stored columns, since the SQL text differs in nothing
  // else.
  auto& st = child_rows_stmts_[stored.size()];
  if (!st) st = std::make_unique<sql::Stmt>(*db_, ChildRowsSql(stored.size()));
  std::vector<ObjRow> objs;
  TableRows rows = ChildRows(*st, folder, kind, assoc, stored, &objs);
  // A column of counts takes one statement for the table, not one per row.
  ChildCounts counts;
  if (!objs.empty()) {
    for (ULONG t : tags) {
      const auto counted = CountedChildren(t);
      if (!counted) continue;
      const std::pair<ULONG, bool> of = *counted;
      if (counts.count(of)) continue;
      // The entry is made even when no child is counted, which tells FillComputed that a missing
      // row means zero. That is also why it is erased after an error: half a count would pass for
      // zeros.
      auto& of_kind = counts[of];
      Cached c(*this, kChildCountsSql);
      c->Bind(1, int64_t{of.first}).Bind(2, int64_t{of.second ? 1 : 0}).Bind(3, folder);
      c->Bind(4, int64_t{kind}).Bind(5, int64_t{assoc ? 1 : 0});
      while (c->Step()) of_kind[c->Int(0)] = c->Int(1);
      if (c->ResultCode() != SQLITE_DONE) counts.erase(of);  // asked one by one instead
    }
  }
  // Row i and object i belong together: ChildRows adds to both lists in the same step.
  for (size_t i = 0; i < objs.size(); ++i) FillComputed(objs[i], tags, &rows.rows[i], &counts);
  return rows;
}

TableRows StoreCore::ContentsRows(int64_t folder, bool assoc, const std::vector<ULONG>& tags) {
  std::lock_guard lock(mu_);
  return ChildTableLocked(folder, MAPI_MESSAGE, assoc, tags);
}

TableRows StoreCore::HierarchyRows(int64_t folder, const std::vector<ULONG>& tags) {
  std::lock_guard lock(mu_);
  return ChildTableLocked(folder, MAPI_FOLDER, false, tags);
}

// --- named properties ----------------------------------------------------------

namespace {

// Resolutions are answered from the store's map of names already resolved
// unless a benchmark asks for a SELECT each time (the comparison figure).
std::atomic<bool> g_name_ids_cached{true};

constexpr const char kNameLookupSql[] = "SELECT id FROM names WHERE guid = ? AND kind = ? AND lid = ? AND name = ?";
constexpr const char kNextNameSql[] = "SELECT COALESCE(MAX(id) + 1, ?) FROM names";
constexpr const char kInsertNameSql[] = "INSERT INTO names(id, guid, kind, lid, name) VALUES(?, ?, ?, ?, ?)";

}  // namespace

void SetNameIdCacheImpl(bool cached) { g_name_ids_cached = cached; }

ULONG StoreCore::IdOfName(const GUID& guid, ULONG kind, LONG lid, const std::string& name, bool create) {
  const std::string g = GuidBytes(guid);
  // The half that does not apply is cleared, so a stray number beside a string name, or a stray
  // text beside a number, does not make a second property of it.
  const int64_t l = kind == MNID_ID ? lid : 0;
  const std::string n = kind == MNID_STRING ? name : std::string();
  // The map's key: guid, kind, number and name, each of fixed size but the last.
  std::string key = g;
  key.append(reinterpret_cast<const char*>(&kind), sizeof kind);
  key.append(reinterpret_cast<const char*>(&l), sizeof l);
  key += n;
  std::lock_guard lock(mu_);
  // An id, once made, names the same property for ever.
  const bool cached = g_name_ids_cached.load();
  if (cached)
    if (auto it = name_ids_.find(key); it != name_ids_.end()) return it->second;
  // Zero means not found and is not kept, so a name that another process makes later can still be
  // found.
  auto remember = [&](ULONG id) {
    if (id) name_ids_.emplace(std::move(key), id);
    return id;
  };
  auto lookup = [&]() -> ULONG {
    Cached c(*this, kNameLookupSql);
    c->BindBlob(1, g.data(), g.size()).Bind(2, int64_t{kind}).Bind(3, l).Bind(4, n);
    return c->Step() ? static_cast<ULONG>(c->Int(0)) : 0;
  };
  if (ULONG id = lookup()) return remember(id);
  // Without `create` an unknown name gives 0, which is no valid id for a named property.
  if (!create) return 0;
  sql::Transaction tx(*db_);
  if (!tx.ok()) return 0;
  if (ULONG id = lookup()) return remember(id);  // made by another process meanwhile
  int64_t id = 0;
  {
    Cached next(*this, kNextNameSql);
    // The first name in an empty table gets MIN_NAMED_PROP_ID, each later one the highest id plus
    // one.
    next->Bind(1, int64_t{MIN_NAMED_PROP_ID});
    id = next->Step() ? next->Int(0) : 0;
  }
  // Past the upper end there are no ids left, and the name gets none. A failed query leaves 0 and
  // ends here as well.
  if (id < MIN_NAMED_PROP_ID || id > MAX_NAMED_PROP_ID) return 0;
  bool inserted = false;
  {
    Cached ins(*this, kInsertNameSql);
    ins->Bind(1, id).BindBlob(2, g.data(), g.size()).Bind(3, int64_t{kind}).Bind(4, l).Bind(5, n);
    inserted = ins->Run();
  }
  if (!inserted || !tx.Commit()) return 0;
  // Remembered only after the commit: before it, the id could still be undone and given to another
  // name.
  return remember(static_cast<ULONG>(id));
}

std::optional<StoreCore::Name> StoreCore::NameOfId(ULONG id) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, "SELECT guid, kind, lid, name FROM names WHERE id = ?");
  st.Bind(1, int64_t{id});
  if (!st.Step()) return std::nullopt;
  auto g = st.Blob(0);
  // A guid of another length cannot be converted, so the id counts as unknown. AllNames leaves
  // such rows out.
  if (g.size() != 16) return std::nullopt;
  return Name{GuidFromBytes(g.data()), static_cast<ULONG>(st.Int(1)), static_cast<LONG>(st.Int(2)), st.Text(3)};
}

std::vector<std::pair<ULONG, StoreCore::Name>> StoreCore::AllNames() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<ULONG, Name>> out;
  sql::Stmt st(*db_, "SELECT id, guid, kind, lid, name FROM names ORDER BY id");
  while (st.Step()) {
    auto g = st.Blob(1);
    if (g.size() != 16) continue;
    out.emplace_back(static_cast<ULONG>(st.Int(0)), Name{GuidFromBytes(g.data()), static_cast<ULONG>(st.Int(2)),
                                                         static_cast<LONG>(st.Int(3)), st.Text(4)});
  }
  return out;
}

// --- notifications ---------------------------------------------------------------

HRESULT StoreCore::Advise(const std::string& filter, ULONG mask, ComPtr<IMAPIAdviseSink> sink, ULONG* connection) {
  std::lock_guard lock(mu_);
  // Made when the first listener registers. Until then SaveMessage skips the lookups for its
  // events, and Post drops what it is given.
  if (!notifier_) notifier_ = Notifier::Create();
  *connection = notifier_->Advise(filter, mask, std::move(sink));
  return S_OK;
}

// The notifier is taken under the lock but called without it, so the store is not held up should
// the call have to wait. The shared pointer keeps it alive meanwhile.
HRESULT StoreCore::Unadvise(ULONG connection) {
  std::shared_ptr<Notifier> n;
  {
    std::lock_guard lock(mu_);
    n = notifier_;
  }
  return n ? n->Unadvise(connection) : MAPI_E_NOT_FOUND;
}

// Called with the store's lock held, after the commit of the change it reports.
void StoreCore::Post(Event e) {
  if (notifier_) notifier_->Post(std::move(e));
}

}  // namespace cvplatform::mapi::detail
