#include "sync/durable_record.h"

#include <atomic>
#include <set>

#include "core/Unit_debugging.h"
#include "platform/common/sqlite.h"
#include "platform/mapi/store_admin.h"

namespace sql = cvplatform::sql;

namespace {

constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS pending(
  kind INTEGER NOT NULL,
  entry BLOB NOT NULL,
  part TEXT NOT NULL DEFAULT '',
  folder TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_time INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER NOT NULL DEFAULT 0,
  sent TEXT NOT NULL DEFAULT '',
  upload_id TEXT NOT NULL DEFAULT '',
  seq INTEGER NOT NULL,
  first INTEGER NOT NULL,
  PRIMARY KEY(kind, entry, part)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS agreed_items(
  entry BLOB PRIMARY KEY,
  objectid TEXT NOT NULL,
  kind TEXT NOT NULL,
  folder TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS agreed_folders(
  entry BLOB PRIMARY KEY,
  objectid TEXT NOT NULL,
  module TEXT NOT NULL,
  title TEXT NOT NULL,
  parent TEXT NOT NULL,
  permissions TEXT NOT NULL) WITHOUT ROWID;
)sql";

constexpr char kPendingColumns[] =
    "SELECT kind, entry, part, folder, attempts, next_time, sent_at, sent, upload_id FROM pending ";

TPending ReadPending(const sql::Stmt& st) {
  TPending p;
  p.Kind = static_cast<TPendingKind>(st.Int(0));
  p.Entry = st.Text(1);
  p.Part = st.Text(2);
  p.Folder = st.Text(3);
  p.Attempts = static_cast<int>(st.Int(4));
  p.NextTime = st.Int(5);
  p.SentAt = st.Int(6);
  p.Sent = st.Text(7);
  p.UploadId = st.Text(8);
  return p;
}

// Texts are bound as texts: an empty view without storage would bind NULL.
std::string_view Txt(std::string_view v) { return v.data() ? v : std::string_view(""); }

sql::Stmt& BindKey(sql::Stmt& st, int first, TPendingKind kind, const TEntryId& entry, std::string_view part) {
  st.Bind(first, static_cast<int64_t>(kind)).BindBlob(first + 1, entry.data(), entry.size()).Bind(first + 2, Txt(part));
  return st;
}

void Failed(const char* what, sql::Db& db) {
  debug_write(std::string("[record] ") + what + " could not be written: " + db.LastError());
}

std::mutex current_mu;
std::shared_ptr<TDurableRecord>& Current() {
  static auto& current = *new std::shared_ptr<TDurableRecord>;
  return current;
}

}  // namespace

std::optional<std::filesystem::path> TDurableRecord::FileOf(const std::string& profile) {
  std::optional<std::filesystem::path> store = cvplatform::mapi::DefaultStoreFile(profile);
  if (!store) return std::nullopt;
  return store->parent_path() / "pending.db";
}

std::shared_ptr<TDurableRecord> TDurableRecord::Open(const std::filesystem::path& file) {
  std::unique_ptr<sql::Db> db = sql::Db::Open(file, true);
  if (!db) return nullptr;
  // Written in the store's discipline: a committed change survives a crash
  // of the host and of the machine.
  if (!db->Exec("PRAGMA synchronous=FULL") || !db->Exec(kSchema)) return nullptr;
  std::shared_ptr<TDurableRecord> record(new TDurableRecord(std::move(db)));
  sql::Stmt st(*record->db_, "SELECT coalesce(max(seq), 0) FROM pending");
  if (st.Step()) record->seq_ = static_cast<uint64_t>(st.Int(0));
  return record;
}

TDurableRecord::TDurableRecord(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}
TDurableRecord::~TDurableRecord() = default;

bool TDurableRecord::Record(TPendingKind kind, const TEntryId& entry, std::string_view folder, std::string_view part) {
  std::lock_guard lock(mu_);
  const int64_t seq = static_cast<int64_t>(++seq_);
  sql::Stmt st(*db_,
               "INSERT INTO pending(kind, entry, part, folder, seq, first) VALUES(?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(kind, entry, part) DO UPDATE SET seq = excluded.seq, "
               "folder = CASE WHEN excluded.folder = '' THEN folder ELSE excluded.folder END");
  BindKey(st, 1, kind, entry, part).Bind(4, Txt(folder)).Bind(5, seq).Bind(6, seq);
  if (st.Run()) return true;
  Failed("a pending change", *db_);
  return false;
}

uint64_t TDurableRecord::Mark() {
  std::lock_guard lock(mu_);
  return seq_;
}

void TDurableRecord::Remove(TPendingKind kind, const std::vector<TEntryId>& entries, uint64_t mark) {
  if (entries.empty()) return;
  std::lock_guard lock(mu_);
  sql::Transaction tx(*db_);
  sql::Stmt st(*db_, "DELETE FROM pending WHERE kind = ? AND entry = ? AND seq <= ?");
  for (const TEntryId& entry : entries) {
    st.Reset();
    st.Bind(1, static_cast<int64_t>(kind)).BindBlob(2, entry.data(), entry.size());
    st.Bind(3, static_cast<int64_t>(std::min<uint64_t>(mark, INT64_MAX)));
    st.Run();
  }
  if (!tx.Commit()) Failed("a removal", *db_);
}

void TDurableRecord::RemovePart(TPendingKind kind, const TEntryId& entry, std::string_view part) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, "DELETE FROM pending WHERE kind = ? AND entry = ? AND part = ?");
  if (!BindKey(st, 1, kind, entry, part).Run()) Failed("a removal", *db_);
}

void TDurableRecord::Retry(TPendingKind kind, const TEntryId& entry, int attempts, int64_t next_time,
                           std::string_view part) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, "UPDATE pending SET attempts = ?, next_time = ? WHERE kind = ? AND entry = ? AND part = ?");
  st.Bind(1, static_cast<int64_t>(attempts)).Bind(2, next_time);
  if (!BindKey(st, 3, kind, entry, part).Run()) Failed("an attempt", *db_);
}

void TDurableRecord::MarkSent(TPendingKind kind, const TEntryId& entry, int64_t at, std::string_view sent,
                              std::string_view part) {
  std::lock_guard lock(mu_);
  // A creation is sent only while recorded: one sent without a notification
  // (a retry after a restart) gets its row here.
  const int64_t seq = static_cast<int64_t>(++seq_);
  sql::Stmt st(*db_,
               "INSERT INTO pending(kind, entry, part, sent_at, sent, seq, first) VALUES(?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(kind, entry, part) DO UPDATE SET sent_at = excluded.sent_at, sent = excluded.sent");
  BindKey(st, 1, kind, entry, part).Bind(4, at).Bind(5, Txt(sent)).Bind(6, seq).Bind(7, seq);
  if (!st.Run()) Failed("a creation sent", *db_);
}

void TDurableRecord::MarkSent(TPendingKind kind, const std::vector<std::pair<TEntryId, std::string>>& sent,
                              int64_t at) {
  if (sent.empty()) return;
  std::lock_guard lock(mu_);
  sql::Transaction tx(*db_);
  sql::Stmt st(*db_,
               "INSERT INTO pending(kind, entry, part, sent_at, sent, seq, first) VALUES(?, ?, '', ?, ?, ?, ?) "
               "ON CONFLICT(kind, entry, part) DO UPDATE SET sent_at = excluded.sent_at, sent = excluded.sent");
  for (const auto& [entry, text] : sent) {
    const int64_t seq = static_cast<int64_t>(++seq_);
    st.Reset();
    st.Bind(1, static_cast<int64_t>(kind)).BindBlob(2, entry.data(), entry.size()).Bind(3, at).Bind(4, Txt(text));
    st.Bind(5, seq).Bind(6, seq).Run();
  }
  if (!tx.Commit()) Failed("creations sent", *db_);
}

void TDurableRecord::ClearSent(TPendingKind kind, const TEntryId& entry, std::string_view part) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, "UPDATE pending SET sent_at = 0, sent = '' WHERE kind = ? AND entry = ? AND part = ?");
  if (!BindKey(st, 1, kind, entry, part).Run()) Failed("a creation's outcome", *db_);
}

void TDurableRecord::KeepUploadId(const TEntryId& entry, std::string_view part, std::string_view upload_id) {
  std::lock_guard lock(mu_);
  const int64_t seq = static_cast<int64_t>(++seq_);
  sql::Stmt st(*db_,
               "INSERT INTO pending(kind, entry, part, upload_id, seq, first) VALUES(?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(kind, entry, part) DO UPDATE SET upload_id = excluded.upload_id");
  BindKey(st, 1, TPendingKind::Attachment, entry, part).Bind(4, Txt(upload_id)).Bind(5, seq).Bind(6, seq);
  if (!st.Run()) Failed("an upload id", *db_);
}

std::optional<TPending> TDurableRecord::Find(TPendingKind kind, const TEntryId& entry, std::string_view part) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, std::string(kPendingColumns) + "WHERE kind = ? AND entry = ? AND part = ?");
  BindKey(st, 1, kind, entry, part);
  if (!st.Step()) return std::nullopt;
  return ReadPending(st);
}

std::vector<TPending> TDurableRecord::Pending(TPendingKind kind) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, std::string(kPendingColumns) + "WHERE kind = ? ORDER BY first");
  st.Bind(1, static_cast<int64_t>(kind));
  std::vector<TPending> out;
  while (st.Step()) out.push_back(ReadPending(st));
  return out;
}

void TDurableRecord::AgreeItem(const TAgreedItem& item) { AgreeItems({item}); }

void TDurableRecord::AgreeItems(const std::vector<TAgreedItem>& items) {
  if (items.empty()) return;
  std::lock_guard lock(mu_);
  sql::Transaction tx(*db_);
  sql::Stmt st(*db_, "INSERT OR REPLACE INTO agreed_items(entry, objectid, kind, folder) VALUES(?, ?, ?, ?)");
  for (const TAgreedItem& item : items) {
    st.Reset();
    st.BindBlob(1, item.Entry.data(), item.Entry.size()).Bind(2, item.ObjectId).Bind(3, item.Kind);
    st.Bind(4, item.FolderId).Run();
  }
  if (!tx.Commit()) Failed("an item's agreed state", *db_);
}

std::optional<TAgreedItem> TDurableRecord::FindItem(const TEntryId& entry) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, "SELECT objectid, kind, folder FROM agreed_items WHERE entry = ?");
  st.BindBlob(1, entry.data(), entry.size());
  if (!st.Step()) return std::nullopt;
  return TAgreedItem{entry, st.Text(0), st.Text(1), st.Text(2)};
}

void TDurableRecord::ForgetItem(const TEntryId& entry) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, "DELETE FROM agreed_items WHERE entry = ?");
  if (!st.BindBlob(1, entry.data(), entry.size()).Run()) Failed("an item's removal", *db_);
}

void TDurableRecord::AgreeFolder(const TAgreedFolder& folder) { AgreeFolders({folder}); }

void TDurableRecord::AgreeFolders(const std::vector<TAgreedFolder>& folders) {
  if (folders.empty()) return;
  std::lock_guard lock(mu_);
  sql::Transaction tx(*db_);
  sql::Stmt st(*db_,
               "INSERT OR REPLACE INTO agreed_folders(entry, objectid, module, title, parent, permissions) "
               "VALUES(?, ?, ?, ?, ?, ?)");
  for (const TAgreedFolder& folder : folders) {
    st.Reset();
    st.BindBlob(1, folder.Entry.data(), folder.Entry.size()).Bind(2, folder.ObjectId).Bind(3, folder.Module);
    st.Bind(4, folder.Title).Bind(5, folder.Parent).Bind(6, folder.Permissions).Run();
  }
  if (!tx.Commit()) Failed("a folder's agreed state", *db_);
}

namespace {
TAgreedFolder ReadFolder(const sql::Stmt& st) {
  return TAgreedFolder{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5)};
}
constexpr char kFolderColumns[] = "SELECT entry, objectid, module, title, parent, permissions FROM agreed_folders ";
}  // namespace

std::optional<TAgreedFolder> TDurableRecord::FindFolder(const TEntryId& entry) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, std::string(kFolderColumns) + "WHERE entry = ?");
  st.BindBlob(1, entry.data(), entry.size());
  if (!st.Step()) return std::nullopt;
  return ReadFolder(st);
}

std::vector<TAgreedFolder> TDurableRecord::Folders() {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, kFolderColumns);
  std::vector<TAgreedFolder> out;
  while (st.Step()) out.push_back(ReadFolder(st));
  return out;
}

void TDurableRecord::ForgetFolder(const TEntryId& entry) {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, "DELETE FROM agreed_folders WHERE entry = ?");
  if (!st.BindBlob(1, entry.data(), entry.size()).Run()) Failed("a folder's removal", *db_);
}

std::shared_ptr<TDurableRecord> CurrentRecord() {
  std::lock_guard lock(current_mu);
  return Current();
}

void SetCurrentRecord(std::shared_ptr<TDurableRecord> record) {
  std::lock_guard lock(current_mu);
  Current() = std::move(record);
}

size_t RequeuePending(TDurableRecord& record) {
  size_t queued = 0;
  for (const TPending& p : record.Pending(TPendingKind::Message)) {
    MessageChangeQueue.Add(p.Entry);
    ++queued;
  }
  for (const TPending& p : record.Pending(TPendingKind::Folder)) {
    FolderChangeQueue.Add(p.Entry);
    ++queued;
  }
  std::set<TEntryId> items;
  for (const TPending& p : record.Pending(TPendingKind::Attachment)) {
    if (!items.insert(p.Entry).second) continue;
    AttachmentSendQueue.Add(p.Entry);
    ++queued;
  }
  return queued;
}
