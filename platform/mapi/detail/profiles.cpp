/*
 * Keeps profiles, their message stores and their sections in one SQLite database under
 * ProfilesRoot(), with the store files in one folder per profile. Each operation opens the
 * database afresh through OpenRegistry, so no connection or cached row passes from one call to the
 * next. Operations that change rows do so inside a transaction and take effect at Commit. The rows
 * decide what exists: Create makes the folder before its commit and Delete removes it after, so a
 * leftover folder does not count as a profile.
 */
#include "platform/mapi/detail/profiles.h"

#include "platform/common/paths.h"
#include "platform/mapi/store_admin.h"

namespace cvplatform::mapi::detail {

namespace {

// Runs on every open, so each statement has to leave an existing table alone. NOCASE with UNIQUE
// makes "Work" and "work" the same name, and a comparison with name = ? follows the same rule. The
// value column has no declared type, so SQLite keeps a bound value without converting it.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS profiles(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  is_default INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS stores(
  id INTEGER PRIMARY KEY,
  profile INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  uid BLOB NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  file TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sections(
  profile INTEGER NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,
  uid BLOB NOT NULL,
  id INTEGER NOT NULL,
  type INTEGER NOT NULL,
  value,
  PRIMARY KEY(profile, uid, id)) WITHOUT ROWID;
)sql";

std::filesystem::path ProfileDir(int64_t id) { return ProfilesRoot() / ("profile-" + std::to_string(id)); }

// Null has to be tested by every caller. Only Create passes true; the others report null as an
// empty result or as MAPI_E_NOT_FOUND.
std::unique_ptr<sql::Db> OpenRegistry(bool create) {
  const auto root = ProfilesRoot();
  if (create && !EnsurePrivateDir(root)) return nullptr;
  auto db = sql::Db::Open(root / "profiles.db", create);
  if (!db) return nullptr;
  db->Exec("PRAGMA synchronous=FULL");
  if (!db->Exec(kSchema)) return nullptr;
  return db;
}

// Relies on column order: a SELECT whose row is passed here must list id, name, is_default.
ProfileInfo ReadProfile(const sql::Stmt& st) { return ProfileInfo{st.Int(0), st.Text(1), st.Int(2) != 0}; }

}  // namespace

std::vector<ProfileInfo> Profiles::List() {
  std::vector<ProfileInfo> out;
  auto db = OpenRegistry(false);
  if (!db) return out;
  sql::Stmt st(*db, "SELECT id, name, is_default FROM profiles ORDER BY id");
  while (st.Step()) out.push_back(ReadProfile(st));
  return out;
}

std::optional<ProfileInfo> Profiles::Find(const std::string& name) {
  auto db = OpenRegistry(false);
  if (!db) return std::nullopt;
  sql::Stmt st(*db, "SELECT id, name, is_default FROM profiles WHERE name = ?");
  st.Bind(1, name);
  if (!st.Step()) return std::nullopt;
  return ReadProfile(st);
}

std::optional<ProfileInfo> Profiles::Default() {
  auto db = OpenRegistry(false);
  if (!db) return std::nullopt;
  // The table itself does not limit the flag to one row, so the lowest id settles a tie.
  sql::Stmt st(*db, "SELECT id, name, is_default FROM profiles WHERE is_default = 1 ORDER BY id LIMIT 1");
  if (!st.Step()) return std::nullopt;
  return ReadProfile(st);
}

HRESULT Profiles::Create(const std::string& name) {
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > 256) return MAPI_E_INVALID_PARAMETER;
  auto db = OpenRegistry(true);
  if (!db) return MAPI_E_DISK_ERROR;
  sql::Transaction tx(*db);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  {
    // Asked before the insert so that a taken name gets its own code; the UNIQUE constraint alone
    // would surface below as MAPI_E_DISK_ERROR.
    sql::Stmt st(*db, "SELECT 1 FROM profiles WHERE name = ?");
    st.Bind(1, name);
    if (st.Step()) return MAPI_E_COLLISION;
  }
  bool first = true;
  {
    sql::Stmt st(*db, "SELECT 1 FROM profiles LIMIT 1");
    // The very first profile becomes the default, so Default() has an answer as soon as one
    // exists.
    first = !st.Step();
  }
  sql::Stmt ins(*db, "INSERT INTO profiles(name, is_default) VALUES(?, ?)");
  ins.Bind(1, name).Bind(2, int64_t{first ? 1 : 0});
  if (!ins.Run()) return MAPI_E_DISK_ERROR;
  const int64_t id = sqlite3_last_insert_rowid(db->handle());
  const auto dir = ProfileDir(id);
  std::error_code ec;
  // Without AUTOINCREMENT SQLite gives out the highest id plus one, so numbers come back: with
  // profiles 1, 2 and 3, deleting 3 and creating another yields 3 again, and the folder profile-3
  // may still hold old files.
  std::filesystem::remove_all(dir, ec);  // left over from a failed attempt
  if (!EnsurePrivateDir(dir)) return MAPI_E_DISK_ERROR;
  const Uid uid = RandomUid();
  const std::string file = "store-1.db";
  HRESULT hr = StoreCore::CreateNew(dir / file, uid, "Personal Folders");
  if (FAILED(hr)) {
    std::filesystem::remove_all(dir, ec);
    return hr;
  }
  sql::Stmt st(*db, "INSERT INTO stores(profile, uid, display_name, is_default, file) VALUES(?, ?, ?, 1, ?)");
  st.Bind(1, id).BindBlob(2, uid.data(), uid.size()).Bind(3, "Personal Folders").Bind(4, file);
  // The folder is not covered by the transaction, so a failed insert or commit has to remove it by
  // hand.
  if (!st.Run() || !tx.Commit()) {
    std::filesystem::remove_all(dir, ec);
    return MAPI_E_DISK_ERROR;
  }
  return S_OK;
}

HRESULT Profiles::Delete(const std::string& name) {
  auto db = OpenRegistry(false);
  if (!db) return MAPI_E_NOT_FOUND;
  sql::Transaction tx(*db);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  sql::Stmt st(*db, "SELECT id, name, is_default FROM profiles WHERE name = ?");
  st.Bind(1, name);
  if (!st.Step()) return MAPI_E_NOT_FOUND;
  ProfileInfo p = ReadProfile(st);
  // The rows in stores and sections depend on ON DELETE CASCADE, which SQLite applies only while
  // foreign_keys is on for the connection.
  sql::Stmt del(*db, "DELETE FROM profiles WHERE id = ?");
  del.Bind(1, p.id);
  if (!del.Run()) return MAPI_E_DISK_ERROR;
  if (p.is_default) {
    // The oldest remaining profile takes over: if 2 and 5 are left, 2 does. With none left MIN(id)
    // is NULL, no row matches, and the delete still succeeds.
    sql::Stmt next(*db, "UPDATE profiles SET is_default = 1 WHERE id = (SELECT MIN(id) FROM profiles)");
    if (!next.Run()) return MAPI_E_DISK_ERROR;
  }
  if (!tx.Commit()) return MAPI_E_DISK_ERROR;
  std::error_code ec;
  // Done after the commit, so a failed commit leaves the files in place. An error here is ignored
  // because the row is already gone.
  std::filesystem::remove_all(ProfileDir(p.id), ec);
  return S_OK;
}

HRESULT Profiles::SetDefault(const std::string& name) {
  auto db = OpenRegistry(false);
  if (!db) return MAPI_E_NOT_FOUND;
  sql::Transaction tx(*db);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  sql::Stmt st(*db, "SELECT id FROM profiles WHERE name = ?");
  st.Bind(1, name);
  if (!st.Step()) return MAPI_E_NOT_FOUND;
  // The comparison yields 1 or 0 for each row, so one statement sets the new flag and clears the
  // old: for id 2 among 1, 2 and 3 the flags become 0, 1, 0.
  sql::Stmt up(*db, "UPDATE profiles SET is_default = (id = ?)");
  up.Bind(1, st.Int(0));
  if (!up.Run() || !tx.Commit()) return MAPI_E_DISK_ERROR;
  return S_OK;
}

std::vector<StoreInfo> Profiles::Stores(int64_t profile) {
  std::vector<StoreInfo> out;
  auto db = OpenRegistry(false);
  if (!db) return out;
  sql::Stmt st(*db, "SELECT id, uid, display_name, is_default, file FROM stores WHERE profile = ? ORDER BY id");
  st.Bind(1, profile);
  while (st.Step()) {
    StoreInfo s;
    s.id = st.Int(0);
    auto uid = st.Blob(1);
    // The copy below fills a fixed-size array, so a blob of another length is skipped with its
    // whole row.
    if (uid.size() != s.uid.size()) continue;
    std::copy(uid.begin(), uid.end(), s.uid.begin());
    s.display_name = st.Text(2);
    s.is_default = st.Int(3) != 0;
    // Only a plain file name is accepted from the registry.
    std::filesystem::path f = st.Text(4);
    // "store-1.db" becomes profile-3/store-1.db for profile 3, while "sub/store-1.db" drops the
    // row.
    if (f.has_parent_path() || f.empty() || f == "." || f == "..") continue;
    s.file = ProfileDir(profile) / f;
    out.push_back(std::move(s));
  }
  return out;
}

HRESULT Profiles::LoadSection(int64_t profile, const MAPIUID& uid, PropMap* props) {
  props->clear();
  auto db = OpenRegistry(false);
  if (!db) return MAPI_E_NOT_FOUND;
  sql::Stmt st(*db, "SELECT id, type, value FROM sections WHERE profile = ? AND uid = ?");
  st.Bind(1, profile).BindBlob(2, uid.ab, sizeof uid.ab);
  while (st.Step()) {
    Value v;
    // A section without rows gives S_OK and an empty map; a row that ReadValue rejects is left out
    // without an error.
    if (ReadValue(st, 2, static_cast<ULONG>(st.Int(1)), &v)) (*props)[static_cast<ULONG>(st.Int(0))] = std::move(v);
  }
  return S_OK;
}

HRESULT Profiles::WriteSection(int64_t profile, const MAPIUID& uid, const PropMap& set,
                               const std::vector<ULONG>& remove) {
  auto db = OpenRegistry(false);
  if (!db) return MAPI_E_NOT_FOUND;
  sql::Transaction tx(*db);
  if (!tx.ok()) return MAPI_E_DISK_ERROR;
  sql::Stmt ins(*db, "INSERT OR REPLACE INTO sections(profile, uid, id, type, value) VALUES(?, ?, ?, ?, ?)");
  for (const auto& [id, v] : set) {
    ins.Reset();
    ins.Bind(1, profile).BindBlob(2, uid.ab, sizeof uid.ab).Bind(3, int64_t{id}).Bind(4, int64_t{v.type});
    BindValue(ins, 5, v);
    if (!ins.Run()) return MAPI_E_DISK_ERROR;
  }
  // Deletes run after the inserts, so an id present in both set and remove ends up removed.
  sql::Stmt del(*db, "DELETE FROM sections WHERE profile = ? AND uid = ? AND id = ?");
  for (ULONG id : remove) {
    del.Reset();
    del.Bind(1, profile).BindBlob(2, uid.ab, sizeof uid.ab).Bind(3, int64_t{id});
    if (!del.Run()) return MAPI_E_DISK_ERROR;
  }
  return tx.Commit() ? S_OK : MAPI_E_DISK_ERROR;
}

}  // namespace cvplatform::mapi::detail
