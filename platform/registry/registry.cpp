/*
 * Keeps trees of named string settings in SQLite files, one file per hive. Opening a key goes
 * through a process-wide cache of connections, then finds or creates the key's row; the resulting
 * Key holds a shared reference to the connection and its normalised path. Reads and writes lock
 * that connection's mutex while their statements run. Writes also raise a process-wide counter,
 * which HiveChangeStamp combines with SQLite's data version so that callers can tell when settings
 * read earlier may be out of date.
 */
#include "platform/registry/registry.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/common/paths.h"
#include "platform/common/sqlite.h"

namespace cvplatform::registry {

namespace {

// A key's parent is the full path of the key above it, empty at the top level. NOCASE on the
// columns is what makes lookups ignore case, for ASCII letters only. seq gives values their
// enumeration order.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  path TEXT PRIMARY KEY COLLATE NOCASE,"
    "  parent TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  key TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  data TEXT NOT NULL,"
    "  UNIQUE(key, name));";

// Empty names are dropped, so "\a\\b\" gives "a" and "b". The pieces are views into path, which
// must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// One open database per hive file, shared by every key and thread.
class HiveDb {
 public:
  // Ids start at 1, so an opened hive never shares the 0 of a default ChangeStamp.
  explicit HiveDb(std::unique_ptr<sql::Db> db) : db(std::move(db)), id(++next_id) {}
  // Declared before data_version, so that the kept statement is destroyed before its connection.
  std::unique_ptr<sql::Db> db;
  std::mutex mu;
  const uint64_t id;  // tells this opening of a hive from any other
  // The data version query, kept: every settings read asks it (under mu).
  std::unique_ptr<sql::Stmt> data_version;

 private:
  static inline std::atomic<uint64_t> next_id{0};
};

namespace {

// Counts the writes made through this process; a change made by another
// process shows in the connection's data version.
std::atomic<uint64_t> g_writes{0};

// Counts a write when it has ended, successful or not.
struct WriteCounted {
  // Writers declare this before their transaction or statement, so the count rises only after
  // those have ended. Counting earlier would let a reader stamp the new count with the old data.
  ~WriteCounted() { ++g_writes; }
};

}  // namespace

namespace {

// Read-only and writable openings of the same file are cached apart. Returns nullptr when the file
// cannot be opened or prepared.
std::shared_ptr<HiveDb> OpenHive(const std::filesystem::path& file, bool writable) {
  // Never destroyed: workers read the settings until the process ends.
  struct Cache {
    std::mutex mu;
    std::map<std::pair<std::string, bool>, std::weak_ptr<HiveDb>> hives;
    // Indexed by writable: 0 for read-only, 1 for writable. The map holds only weak references, so
    // these keep a hive open when no Key uses it.
    std::shared_ptr<HiveDb> kept[2];
  };
  static Cache& cache = *new Cache;
  std::lock_guard lock(cache.mu);
  auto& slot = cache.hives[{file.string(), writable}];
  if (auto live = slot.lock()) {
    std::error_code ec;
    // A connection whose file was deleted would go on using the removed file, so it is passed over
    // and the hive is opened again under a new id.
    if (std::filesystem::exists(file, ec)) return live;
  }
  if (writable && !EnsurePrivateDir(file.parent_path())) return nullptr;
  auto db = sql::Db::Open(file, writable, !writable);
  if (!db) return nullptr;
  // Only a writable opening creates the tables; a read-only hive has to have them already.
  if (writable && !db->Exec(kSchema)) return nullptr;
  auto hive = std::make_shared<HiveDb>(std::move(db));
  slot = hive;
  // The hive opened last of each kind stays open between reads, so that
  // reading a setting does not open the file each time.
  cache.kept[writable] = hive;
  return hive;
}

}  // namespace

std::filesystem::path HiveFile(Hive hive) {
  if (hive == Hive::CurrentUser) return DataHome() / "registry" / "user.db";
  // An empty variable counts as unset.
  if (const char* p = std::getenv("CVLINK_MACHINE_REGISTRY"); p && *p) return p;
  return "/etc/cvlink/machine.db";
}

std::string JoinKeyPath(std::string_view a, std::string_view b) {
  std::string out;
  for (auto piece : {a, b}) {
    for (auto name : SplitPath(piece)) {
      if (!out.empty()) out += '\\';
      out += name;
    }
  }
  return out;
}

// The root itself is no key: a path without names gives nullopt.
std::optional<Key> Key::OpenIn(std::shared_ptr<HiveDb> hive, std::string_view path, bool create,
                               bool writable) {
  if (!hive) return std::nullopt;
  const std::string norm = JoinKeyPath(path, "");
  if (norm.empty()) return std::nullopt;
  std::lock_guard lock(hive->mu);
  auto& db = *hive->db;
  sql::Stmt find(db, "SELECT 1 FROM keys WHERE path=?");
  if (!find.ok()) return std::nullopt;
  find.Bind(1, norm);
  if (!find.Step()) {
    if (!create || !writable) return std::nullopt;
    WriteCounted counted;
    sql::Transaction tx(db);
    if (!tx.ok()) return std::nullopt;
    std::string prefix;
    // Each level gets a row: for "a\b\c" the paths are "a", "a\b" and "a\b\c", with parents "",
    // "a" and "a\b". Levels that exist are ignored and keep their first spelling.
    for (auto name : SplitPath(norm)) {
      std::string parent = prefix;
      prefix = prefix.empty() ? std::string(name) : prefix + "\\" + std::string(name);
      sql::Stmt ins(db, "INSERT OR IGNORE INTO keys(path,parent,name) VALUES(?,?,?)");
      ins.Bind(1, prefix).Bind(2, parent).Bind(3, name);
      if (!ins.Run()) return std::nullopt;
    }
    if (!tx.Commit()) return std::nullopt;
  }
  // The returned Key takes over the reference, so the HiveDb and its mutex outlive the lock
  // released on return.
  return Key(std::move(hive), norm, writable);
}

std::optional<Key> Key::Open(Hive hive, std::string_view path, bool create) {
  const bool writable = hive == Hive::CurrentUser;
  return OpenIn(OpenHive(HiveFile(hive), writable), path, create, writable);
}

std::optional<Key> Key::OpenFile(const std::filesystem::path& file, std::string_view path, bool create) {
  return OpenIn(OpenHive(file, true), path, create, true);
}

// The write counter covers all hives, so a write to one also changes the stamps of the others;
// that costs a needless reread but misses nothing.
std::optional<ChangeStamp> HiveChangeStamp(Hive hive) {
  const bool writable = hive == Hive::CurrentUser;
  auto db = OpenHive(HiveFile(hive), writable);
  if (!db) return std::nullopt;
  ChangeStamp stamp;
  stamp.hive = db->id;
  stamp.writes = g_writes.load();  // before the data version: a write in between shows next time
  std::lock_guard lock(db->mu);
  // The data version moves only for commits made by other connections, which is why this process's
  // own writes are counted separately.
  if (!db->data_version) db->data_version = std::make_unique<sql::Stmt>(*db->db, "PRAGMA data_version");
  sql::Stmt& q = *db->data_version;
  const bool read = q.Step();
  if (read) stamp.data_version = q.Int(0);
  // Ends the read, so that the kept statement holds no transaction open and can be stepped again
  // next time.
  q.Reset();
  if (!read) return std::nullopt;
  return stamp;
}

std::optional<std::string> Key::ReadString(std::string_view name) const {
  std::lock_guard lock(db_->mu);
  sql::Stmt q(*db_->db, "SELECT data FROM vals WHERE key=? AND name=?");
  q.Bind(1, path_).Bind(2, name);
  if (!q.Step()) return std::nullopt;
  return q.Text(0);
}

namespace {

// An upsert keeps the row, and with it the value's place in the enumeration.
constexpr const char* kUpsert =
    "INSERT INTO vals(key,name,data) VALUES(?,?,?) ON CONFLICT(key,name) DO UPDATE SET data=excluded.data";

}  // namespace

bool Key::WriteString(std::string_view name, std::string_view value) {
  if (!writable_) return false;
  WriteCounted counted;
  std::lock_guard lock(db_->mu);
  sql::Stmt q(*db_->db, kUpsert);
  q.Bind(1, path_).Bind(2, name).Bind(3, value);
  return q.Run();
}

// A name listed twice ends with its later value but keeps the place of the first.
bool Key::WriteStrings(const std::vector<std::pair<std::string, std::string>>& values) {
  if (!writable_) return false;
  if (values.empty()) return true;
  WriteCounted counted;
  std::lock_guard lock(db_->mu);
  sql::Transaction tx(*db_->db);
  if (!tx.ok()) return false;
  sql::Stmt q(*db_->db, kUpsert);
  for (const auto& [name, value] : values) {
    // SQLite refuses new bindings on a statement that has been stepped, so it is reset before each
    // round.
    q.Reset();
    q.Bind(1, path_).Bind(2, name).Bind(3, value);
    if (!q.Run()) return false;
  }
  return tx.Commit();
}

bool Key::DeleteValue(std::string_view name) {
  if (!writable_) return false;
  WriteCounted counted;
  std::lock_guard lock(db_->mu);
  sql::Stmt q(*db_->db, "DELETE FROM vals WHERE key=? AND name=?");
  q.Bind(1, path_).Bind(2, name);
  // False when there was no such value. The change count belongs to the connection, so it is read
  // while the lock still keeps other threads' writes out.
  return q.Run() && sqlite3_changes(db_->db->handle()) > 0;
}

std::vector<std::pair<std::string, std::string>> Key::Values() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(db_->mu);
  sql::Stmt q(*db_->db, "SELECT name,data FROM vals WHERE key=? ORDER BY seq");
  q.Bind(1, path_);
  while (q.Step()) out.emplace_back(q.Text(0), q.Text(1));
  return out;
}

std::vector<std::string> Key::ValueNames() const {
  std::vector<std::string> out;
  // Values takes the lock itself; holding it here as well would deadlock, as the mutex is not
  // recursive.
  for (auto& [name, data] : Values()) out.push_back(name);
  return out;
}

std::vector<std::string> Key::SubKeyNames() const {
  std::vector<std::string> out;
  std::lock_guard lock(db_->mu);
  // Lists direct children only, in the order they were created.
  sql::Stmt q(*db_->db, "SELECT name FROM keys WHERE parent=? ORDER BY rowid");
  q.Bind(1, path_);
  while (q.Step()) out.push_back(q.Text(0));
  return out;
}

bool Key::SubKeyExists(std::string_view name) const {
  std::lock_guard lock(db_->mu);
  sql::Stmt q(*db_->db, "SELECT 1 FROM keys WHERE path=?");
  // The name may span several levels, as in "x\y"; an empty one tests this key itself.
  q.Bind(1, JoinKeyPath(path_, name));
  return q.Step();
}

bool Key::DeleteSubKey(std::string_view name) {
  if (!writable_) return false;
  const std::string sub = JoinKeyPath(path_, name);
  // A name without any parts joins to this key's own path; stopping here keeps the key from
  // deleting itself.
  if (sub.size() <= path_.size()) return false;
  WriteCounted counted;
  std::lock_guard lock(db_->mu);
  auto& db = *db_->db;
  sql::Transaction tx(db);
  if (!tx.ok()) return false;
  // The key and every key below it, found through the parent links.
  constexpr const char* kTree =
      "WITH RECURSIVE tree(p) AS (SELECT path FROM keys WHERE path=?1 "
      "UNION SELECT k.path FROM keys k JOIN tree ON k.parent=tree.p) ";
  sql::Stmt vals(db, std::string(kTree) + "DELETE FROM vals WHERE key IN (SELECT p FROM tree)");
  vals.Bind(1, sub);
  sql::Stmt keys(db, std::string(kTree) + "DELETE FROM keys WHERE path IN (SELECT p FROM tree)");
  keys.Bind(1, sub);
  // Values go first because each statement works out the tree anew from the keys table; with the
  // keys gone, it would find no values to delete.
  return vals.Run() && keys.Run() && tx.Commit();
}

}  // namespace cvplatform::registry
