/*
 * Stores changes waiting to be sent and the agreed states of items and folders in SQLite, with the
 * keys of the pending rows mirrored in kept_ so that many calls need no statement. Every write
 * opens a level of nesting (a TWrite, inside a TGroup or alone); the first statement begins the
 * transaction through Touch and the outermost End commits it. Pending keys written on the way
 * collect in written_, so that a failure can take them out of kept_ again. Numbers drawn from
 * g_seq let Remove, given a value from Mark, spare what was recorded later. The recursive mu_
 * guards the connection, kept_ and the nesting state.
 */
#include "sync/durable_record.h"

#include <atomic>
#include <set>

#include "core/Unit_debugging.h"
#include "platform/common/sqlite.h"
#include "platform/mapi/store_admin.h"

namespace sql = cvplatform::sql;

namespace {

// Both `seq` and `first` take the change's number on insertion. The updates below leave `first`
// alone, so it keeps the order of first recording, while recording a change again may move `seq`.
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

// Columns are read by position, so kPendingColumns and kFind must both list them in exactly this
// order.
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

// Binds the three key columns to consecutive parameters from `first` on: kRetry passes 3 and fills
// 3, 4 and 5. The entry must go in as a blob, because SQLite never finds a text equal to a blob
// and the row would not be matched.
sql::Stmt& BindKey(sql::Stmt& st, int first, TPendingKind kind, const TEntryId& entry, std::string_view part) {
  st.Bind(first, static_cast<int64_t>(kind)).BindBlob(first + 1, entry.data(), entry.size()).Bind(first + 2, Txt(part));
  return st;
}

void Failed(const char* what, sql::Db& db) {
  debug_write(std::string("[record] ") + what + " could not be written: " + db.LastError());
}

// The statements the record runs, prepared once each.
constexpr char kRecord[] =
    "INSERT INTO pending(kind, entry, part, folder, seq, first) VALUES(?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(kind, entry, part) DO UPDATE SET seq = excluded.seq, "
    "folder = CASE WHEN excluded.folder = '' THEN folder ELSE excluded.folder END";
// On an existing row only the sent fields change; `seq` and `first` count just for a row inserted
// here. The statement for the upload id works the same way.
constexpr char kMarkSent[] =
    "INSERT INTO pending(kind, entry, part, sent_at, sent, seq, first) VALUES(?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(kind, entry, part) DO UPDATE SET sent_at = excluded.sent_at, sent = excluded.sent";
constexpr char kKeepUploadId[] =
    "INSERT INTO pending(kind, entry, part, upload_id, seq, first) VALUES(?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(kind, entry, part) DO UPDATE SET upload_id = excluded.upload_id";
constexpr char kRemove[] = "DELETE FROM pending WHERE kind = ? AND entry = ? AND part = ?";
constexpr char kRetry[] = "UPDATE pending SET attempts = ?, next_time = ? WHERE kind = ? AND entry = ? AND part = ?";
// Only a change sent: clearing a cleared one writes nothing.
constexpr char kClearSent[] =
    "UPDATE pending SET sent_at = 0, sent = '' WHERE kind = ? AND entry = ? AND part = ? AND sent_at != 0";
constexpr char kFind[] =
    "SELECT kind, entry, part, folder, attempts, next_time, sent_at, sent, upload_id FROM pending "
    "WHERE kind = ? AND entry = ? AND part = ?";
constexpr char kAgreeItem[] = "INSERT OR REPLACE INTO agreed_items(entry, objectid, kind, folder) VALUES(?, ?, ?, ?)";
constexpr char kFindItem[] = "SELECT objectid, kind, folder FROM agreed_items WHERE entry = ?";
constexpr char kForgetItem[] = "DELETE FROM agreed_items WHERE entry = ?";
constexpr char kAgreeFolder[] =
    "INSERT OR REPLACE INTO agreed_folders(entry, objectid, module, title, parent, permissions) "
    "VALUES(?, ?, ?, ?, ?, ?)";
constexpr char kFindFolder[] =
    "SELECT entry, objectid, module, title, parent, permissions FROM agreed_folders WHERE entry = ?";
constexpr char kForgetFolder[] = "DELETE FROM agreed_folders WHERE entry = ?";

// A prepared statement in use: reset when done, so that no read stays open.
class TUse {
 public:
  explicit TUse(sql::Stmt& st) : st_(st) {}
  ~TUse() { st_.Reset(); }
  sql::Stmt* operator->() const { return &st_; }
  sql::Stmt& operator*() const { return st_; }

 private:
  sql::Stmt& st_;
};

// The sequence of changes, for the whole process: a change recorded again
// while pending moves only its number in memory, so the numbers of one
// opening go on in the next within the process (a mark outlives no process).
std::atomic<uint64_t> g_seq{0};

std::mutex current_mu;
// Allocated once and never freed, so no static destructor takes the pointer away from code still
// running at process exit. Callers must hold current_mu while they use the reference.
std::shared_ptr<TDurableRecord>& Current() {
  static auto& current = *new std::shared_ptr<TDurableRecord>;
  return current;
}

}  // namespace

// One level of writing: the record's lock, and the transaction committed
// when the outermost level ends.
class TDurableRecord::TWrite {
 public:
  // The lock is taken in the initialiser list, before the body touches depth_, and is released
  // only after the destructor's body, so a commit still runs under it.
  explicit TWrite(TDurableRecord& record) : record_(record), lock_(record.mu_) { ++record_.depth_; }
  ~TWrite() {
    // A method that needs the result calls End itself; the flag keeps the level from being counted
    // down twice.
    if (!ended_) record_.End();
  }
  TWrite(const TWrite&) = delete;
  TWrite& operator=(const TWrite&) = delete;
  bool End() {
    ended_ = true;
    return record_.End();
  }

 private:
  TDurableRecord& record_;
  std::lock_guard<std::recursive_mutex> lock_;
  bool ended_ = false;
};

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
  // Loads the keys left by earlier runs into kept_. Without this, Retry, ClearSent, Remove and
  // Find would take those rows for absent and do nothing.
  sql::Stmt st(*record->db_, "SELECT kind, entry, part, folder, seq FROM pending");
  while (st.Step()) {
    const uint64_t seq = static_cast<uint64_t>(st.Int(4));
    record->kept_[{static_cast<TPendingKind>(st.Int(0)), st.Text(1), st.Text(2)}] = {seq, st.Text(3)};
    uint64_t at = g_seq.load();
    // Raises g_seq to the highest stored number without ever lowering it: at 5, a row with 9 lifts
    // it to 9 and the next change gets 10; at 12 it stays. A failed exchange reloads `at`, so the
    // condition is tested against the current value.
    while (at < seq && !g_seq.compare_exchange_weak(at, seq)) {
    }
  }
  return record;
}

TDurableRecord::TDurableRecord(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}

TDurableRecord::~TDurableRecord() {
  stmts_.clear();  // before the connection closes
}

// Holds mu_ for the group's whole life. As the mutex is recursive, writes of the same thread pass
// and nest one level deeper: the group stands at depth 1, a Record inside it goes to 2 and back to
// 1, and only the group's end reaches 0 and commits. It must be destroyed on the thread that
// created it.
TDurableRecord::TGroup::TGroup(TDurableRecord* record) : record_(record) {
  if (!record_) return;
  record_->mu_.lock();
  ++record_->depth_;
}

TDurableRecord::TGroup::~TGroup() {
  if (!record_) return;
  // The commit comes before the unlock, so no other thread can slip a write into the group's
  // transaction.
  record_->End();
  record_->mu_.unlock();
}

// The cache is keyed by the address of the text, not by its characters. Pass only constants that
// live as long as the process; a temporary string could leave an entry under an address later
// reused for other SQL.
sql::Stmt& TDurableRecord::Prepared(const char* text) {
  std::unique_ptr<sql::Stmt>& st = stmts_[text];
  if (!st) st = std::make_unique<sql::Stmt>(*db_, text);
  return *st;
}

// Begins the transaction at the first real write, so a level that finds nothing to do costs no
// commit. IMMEDIATE takes SQLite's write lock at once rather than at the first changing statement.
// A failed begin is tried again by the next write, but failed_ stays set until the outermost level
// ends.
bool TDurableRecord::Touch() {
  if (!open_) open_ = db_->Exec("BEGIN IMMEDIATE");
  if (!open_) failed_ = true;
  return open_;
}

bool TDurableRecord::End() {
  // An inner level commits nothing and reports whether anything has failed so far in the whole
  // nesting, including writes before its own.
  if (--depth_ > 0) return !failed_;
  bool ok = !failed_;
  if (open_) {
    open_ = false;
    if (!db_->Exec("COMMIT")) {
      debug_write("[record] a write could not be committed: " + db_->LastError());
      // A refused COMMIT can leave the transaction open, and SQLite rejects a BEGIN inside an open
      // one, so it is closed here for the next write.
      db_->Exec("ROLLBACK");
      ok = false;
    }
  }
  // A pending row not committed is not known to be written: the next
  // change of it writes it again.
  if (!ok)
    for (const TKey& key : written_) kept_.erase(key);
  written_.clear();
  failed_ = false;
  return ok;
}

void TDurableRecord::Keep(const TKey& key, TKept kept) {
  kept_[key] = std::move(kept);
  written_.push_back(key);
}

// Runs any writing statement of the record, those on the agreed tables included. A failure is
// remembered in failed_, which is how callers that return nothing still pass it on to the
// outermost End.
bool TDurableRecord::RunPending(sql::Stmt& st, const char* what) {
  if (!Touch()) return false;
  if (st.Run()) return true;
  Failed(what, *db_);
  failed_ = true;
  return false;
}

bool TDurableRecord::Record(TPendingKind kind, const TEntryId& entry, std::string_view folder, std::string_view part) {
  TWrite write(*this);
  // The number is drawn under the lock taken by `write`, so it cannot fall between another
  // thread's Mark and the end of that call on the same record.
  const uint64_t seq = ++g_seq;
  TKey key{kind, entry, std::string(part)};
  auto it = kept_.find(key);
  // An empty folder means that the caller names none, which agrees with whatever is stored. Only a
  // different, named folder makes a pending row worth writing again.
  if (it != kept_.end() && (folder.empty() || folder == it->second.Folder)) {
    // Pending already and as recorded: only a removal up to an earlier mark
    // must now leave it.
    it->second.Seq = seq;
    return write.End();
  }
  // The upsert leaves attempts, next_time and the sent fields of an existing row as they were, and
  // an empty folder does not overwrite a stored one.
  TUse st(Prepared(kRecord));
  BindKey(*st, 1, kind, entry, part).Bind(4, Txt(folder)).Bind(5, static_cast<int64_t>(seq));
  st->Bind(6, static_cast<int64_t>(seq));
  const bool ran = RunPending(*st, "a pending change");
  if (ran) Keep(key, {seq, folder.empty() && it != kept_.end() ? it->second.Folder : std::string(folder)});
  // End stands first so that the level is closed and its result taken whether or not the statement
  // ran.
  return write.End() && ran;
}

// Take the mark before reading the object to be sent. If it is 7 and the object changes during
// sending, that change gets 8 or more and Remove with mark 7 leaves it pending. Taking the lock
// also waits for a group open on another thread.
uint64_t TDurableRecord::Mark() {
  std::lock_guard lock(mu_);
  return g_seq.load();
}

void TDurableRecord::Remove(TPendingKind kind, const std::vector<TEntryId>& entries, uint64_t mark) {
  if (entries.empty()) return;
  TWrite write(*this);
  for (const TEntryId& entry : entries) {
    // The item's own change and its parts, each unless changed after the mark.
    auto it = kept_.lower_bound(TKey{kind, entry, std::string()});
    while (it != kept_.end() && std::get<0>(it->first) == kind && std::get<1>(it->first) == entry) {
      if (it->second.Seq > mark) {
        ++it;
        continue;
      }
      TUse st(Prepared(kRemove));
      // The part is read from the map's key, so the statement has to run before that key is
      // erased.
      BindKey(*st, 1, kind, entry, std::get<2>(it->first));
      RunPending(*st, "a removal");
      it = kept_.erase(it);
    }
  }
}

// Removes exactly one row and heeds no mark. With an empty part it takes the item's own row and,
// unlike Remove, leaves the parts below it.
void TDurableRecord::RemovePart(TPendingKind kind, const TEntryId& entry, std::string_view part) {
  TWrite write(*this);
  auto it = kept_.find(TKey{kind, entry, std::string(part)});
  if (it == kept_.end()) return;
  kept_.erase(it);
  TUse st(Prepared(kRemove));
  BindKey(*st, 1, kind, entry, part);
  RunPending(*st, "a removal");
}

void TDurableRecord::Retry(TPendingKind kind, const TEntryId& entry, int attempts, int64_t next_time,
                           std::string_view part) {
  TWrite write(*this);
  // A change already removed must not come back through a late failure report; returning here also
  // avoids opening a transaction. `attempts` is stored as the new total, not added to the old one.
  if (!kept_.contains(TKey{kind, entry, std::string(part)})) return;
  TUse st(Prepared(kRetry));
  st->Bind(1, static_cast<int64_t>(attempts)).Bind(2, next_time);
  BindKey(*st, 3, kind, entry, part);
  RunPending(*st, "an attempt");
}

void TDurableRecord::MarkSent(TPendingKind kind, const TEntryId& entry, int64_t at, std::string_view sent,
                              std::string_view part) {
  TWrite write(*this);
  // A creation is sent only while recorded: one sent without a notification
  // (a retry after a restart) gets its row here.
  const uint64_t seq = ++g_seq;
  TKey key{kind, entry, std::string(part)};
  // Declared after `write` and thus destroyed first: the statement is reset before the level ends
  // and may commit. The other methods that leave the ending to the destructor rely on the same
  // order.
  TUse st(Prepared(kMarkSent));
  BindKey(*st, 1, kind, entry, part).Bind(4, at).Bind(5, Txt(sent)).Bind(6, static_cast<int64_t>(seq));
  st->Bind(7, static_cast<int64_t>(seq));
  // A row already known keeps its earlier number in kept_. Sending is not a change: recorded as 4
  // and marked at 4, it is still removed by Remove with mark 4 even though sending drew 5.
  if (RunPending(*st, "a creation sent") && !kept_.contains(key)) Keep(key, {seq, ""});
}

bool TDurableRecord::MarkSent(TPendingKind kind, const std::vector<std::pair<TEntryId, std::string>>& sent,
                              int64_t at) {
  if (sent.empty()) return true;
  TWrite write(*this);
  // Each call nests inside this level, so all rows share one commit. The single form returns
  // nothing; its failure reaches the caller through failed_ and the End below.
  for (const auto& [entry, text] : sent) MarkSent(kind, entry, at, text);
  return write.End();
}

void TDurableRecord::ClearSent(TPendingKind kind, const TEntryId& entry, std::string_view part) {
  TWrite write(*this);
  // The row itself stays pending here; only its sent fields are cleared. Taking it off the record
  // is left to Remove or RemovePart.
  if (!kept_.contains(TKey{kind, entry, std::string(part)})) return;
  TUse st(Prepared(kClearSent));
  BindKey(*st, 1, kind, entry, part);
  RunPending(*st, "a creation's outcome");
}

void TDurableRecord::KeepUploadId(const TEntryId& entry, std::string_view part, std::string_view upload_id) {
  TWrite write(*this);
  const uint64_t seq = ++g_seq;
  TKey key{TPendingKind::Attachment, entry, std::string(part)};
  TUse st(Prepared(kKeepUploadId));
  BindKey(*st, 1, TPendingKind::Attachment, entry, part).Bind(4, Txt(upload_id));
  st->Bind(5, static_cast<int64_t>(seq)).Bind(6, static_cast<int64_t>(seq));
  // As with a sent creation, a row is added when none was recorded, but an existing one keeps its
  // number, so a removal up to an earlier mark still takes it.
  if (RunPending(*st, "an upload id") && !kept_.contains(key)) Keep(key, {seq, ""});
}

std::optional<TPending> TDurableRecord::Find(TPendingKind kind, const TEntryId& entry, std::string_view part) {
  std::lock_guard lock(mu_);
  // Answers for objects with nothing pending come from memory, without a query.
  if (!kept_.contains(TKey{kind, entry, std::string(part)})) return std::nullopt;
  TUse st(Prepared(kFind));
  BindKey(*st, 1, kind, entry, part);
  if (!st->Step()) return std::nullopt;
  return ReadPending(*st);
}

// Returns copies and releases the lock, so the caller may go on to change the record while walking
// the result.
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
  TWrite write(*this);
  for (const TAgreedItem& item : items) {
    {
      // The inner block resets the lookup before the write below reuses the connection. If every
      // item matches its stored row, no transaction is begun at all.
      TUse found(Prepared(kFindItem));
      found->BindBlob(1, item.Entry.data(), item.Entry.size());
      if (found->Step() && found->Text(0) == item.ObjectId && found->Text(1) == item.Kind &&
          found->Text(2) == item.FolderId)
        continue;  // agreed so already
    }
    TUse st(Prepared(kAgreeItem));
    st->BindBlob(1, item.Entry.data(), item.Entry.size()).Bind(2, item.ObjectId).Bind(3, item.Kind);
    st->Bind(4, item.FolderId);
    RunPending(*st, "an item's agreed state");
  }
}

std::optional<TAgreedItem> TDurableRecord::FindItem(const TEntryId& entry) {
  std::lock_guard lock(mu_);
  TUse st(Prepared(kFindItem));
  st->BindBlob(1, entry.data(), entry.size());
  if (!st->Step()) return std::nullopt;
  // The query does not select the entry, so the one asked for is put back in.
  return TAgreedItem{entry, st->Text(0), st->Text(1), st->Text(2)};
}

void TDurableRecord::ForgetItem(const TEntryId& entry) { Forget(kFindItem, kForgetItem, entry, "an item's removal"); }

// Agreed rows have no mirror in kept_, so the table itself is asked whether there is something to
// delete. `find` and `forget` must concern the same table and take the entry as their only
// parameter.
void TDurableRecord::Forget(const char* find, const char* forget, const TEntryId& entry, const char* what) {
  TWrite write(*this);
  {
    // Nothing to forget writes nothing.
    TUse found(Prepared(find));
    found->BindBlob(1, entry.data(), entry.size());
    if (!found->Step()) return;
  }
  TUse st(Prepared(forget));
  st->BindBlob(1, entry.data(), entry.size());
  RunPending(*st, what);
}

namespace {
// Filled by position: the column order in kFindFolder and kFolderColumns must equal the field
// order of TAgreedFolder. All the columns are read as text, so a swap would compile and mix up the
// values silently.
TAgreedFolder ReadFolder(const sql::Stmt& st) {
  return TAgreedFolder{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5)};
}
constexpr char kFolderColumns[] = "SELECT entry, objectid, module, title, parent, permissions FROM agreed_folders ";
}  // namespace

void TDurableRecord::AgreeFolder(const TAgreedFolder& folder) { AgreeFolders({folder}); }

void TDurableRecord::AgreeFolders(const std::vector<TAgreedFolder>& folders) {
  if (folders.empty()) return;
  TWrite write(*this);
  for (const TAgreedFolder& folder : folders) {
    {
      TUse found(Prepared(kFindFolder));
      found->BindBlob(1, folder.Entry.data(), folder.Entry.size());
      if (found->Step()) {
        const TAgreedFolder kept = ReadFolder(*found);
        if (kept.ObjectId == folder.ObjectId && kept.Module == folder.Module && kept.Title == folder.Title &&
            kept.Parent == folder.Parent && kept.Permissions == folder.Permissions)
          continue;  // agreed so already
      }
    }
    TUse st(Prepared(kAgreeFolder));
    st->BindBlob(1, folder.Entry.data(), folder.Entry.size()).Bind(2, folder.ObjectId).Bind(3, folder.Module);
    st->Bind(4, folder.Title).Bind(5, folder.Parent).Bind(6, folder.Permissions);
    RunPending(*st, "a folder's agreed state");
  }
}

std::optional<TAgreedFolder> TDurableRecord::FindFolder(const TEntryId& entry) {
  std::lock_guard lock(mu_);
  TUse st(Prepared(kFindFolder));
  st->BindBlob(1, entry.data(), entry.size());
  if (!st->Step()) return std::nullopt;
  return ReadFolder(*st);
}

std::vector<TAgreedFolder> TDurableRecord::Folders() {
  std::lock_guard lock(mu_);
  sql::Stmt st(*db_, kFolderColumns);
  std::vector<TAgreedFolder> out;
  while (st.Step()) out.push_back(ReadFolder(st));
  return out;
}

void TDurableRecord::ForgetFolder(const TEntryId& entry) {
  Forget(kFindFolder, kForgetFolder, entry, "a folder's removal");
}

// Hands out a shared reference, so a record replaced meanwhile by SetCurrentRecord stays open
// until its last user lets go.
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
    // Each upload of an item has its own row, but the queue takes items. Two messages, one folder
    // and three uploads of one item give 4, not 6.
    if (!items.insert(p.Entry).second) continue;
    AttachmentSendQueue.Add(p.Entry);
    ++queued;
  }
  return queued;
}
