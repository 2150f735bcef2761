/*
 * Wraps a SQLite connection, its prepared statements and its transactions so that scope end
 * releases them. A statement is prepared in its constructor, bound, then either stepped row by row
 * or run to its end. If preparing fails, the statement stays null: binds do nothing, and Step and
 * Run return false. The column readers have no such guard and need a current row.
 */
#include "platform/common/sqlite.h"

#include <sys/stat.h>

namespace cvplatform::sql {

std::unique_ptr<Db> Db::Open(const std::filesystem::path& file, bool create, bool readonly) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(file, ec);
  if (!existed && (!create || readonly)) return nullptr;
  int flags = SQLITE_OPEN_FULLMUTEX | (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  if (create && !readonly) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  // SQLite can hand back a connection even when opening fails, so the failure path closes it too.
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  if (!existed) ::chmod(file.c_str(), 0600);
  std::unique_ptr<Db> holder(new Db(db));
  sqlite3_busy_timeout(db, 30000);
  sqlite3_extended_result_codes(db, 1);
  if (!readonly) {
    holder->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  }
  return holder;
}

// The v2 close lets a connection with unfinalized statements linger until the last of them is
// finalized.
Db::~Db() { sqlite3_close_v2(db_); }

bool Db::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string Db::LastError() const { return sqlite3_errmsg(db_); }

Stmt::Stmt(Db& db, std::string_view sql) {
  // Only the first statement in the text is compiled; the tail is ignored.
  rc_ = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc_ != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::Bind(int i, std::string_view text) {
  if (stmt_) sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindBlob(int i, const void* data, size_t size) {
  // A null pointer would bind SQL NULL, so an empty value passes a non-null pointer and is stored
  // as a zero-length blob.
  if (stmt_) sqlite3_bind_blob64(stmt_, i, size ? data : "", size, SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::BindBlobInPlace(int i, const void* data, size_t size) {
  if (stmt_) sqlite3_bind_blob64(stmt_, i, size ? data : "", size, SQLITE_STATIC);
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Stmt& Stmt::BindNull(int i) {
  if (stmt_) sqlite3_bind_null(stmt_, i);
  return *this;
}

// False means either the end of the rows or an error; ResultCode tells them apart, with
// SQLITE_DONE for the end.
bool Stmt::Step() {
  if (!stmt_) return false;
  rc_ = sqlite3_step(stmt_);
  return rc_ == SQLITE_ROW;
}

bool Stmt::Run() {
  if (!stmt_) return false;
  while ((rc_ = sqlite3_step(stmt_)) == SQLITE_ROW) {
  }
  return rc_ == SQLITE_DONE;
}

void Stmt::Reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  // A reset alone keeps the bound values; clearing them makes a parameter that is not bound again
  // NULL instead of a leftover.
  sqlite3_clear_bindings(stmt_);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(stmt_, col); }

// The length comes from the column's byte count, so embedded zero bytes survive; NULL and empty
// values both give an empty string.
std::string Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

std::string_view Stmt::Bytes(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}

std::vector<uint8_t> Stmt::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  return p ? std::vector<uint8_t>(p, p + sqlite3_column_bytes(stmt_, col)) : std::vector<uint8_t>();
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

bool Stmt::IsInteger(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER; }

// IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
// through the work.
Transaction::Transaction(Db& db) : db_(db) { ok_ = db_.Exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (ok_ && !done_) db_.Exec("ROLLBACK");
}

bool Transaction::Commit() {
  if (!ok_ || done_) return false;
  // A failed COMMIT leaves done_ false, so the caller may try again and the destructor otherwise
  // rolls back.
  done_ = db_.Exec("COMMIT");
  return done_;
}

}  // namespace cvplatform::sql
