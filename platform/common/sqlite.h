// Thin RAII holders over SQLite: a connection and a prepared statement with
// bound parameters. Every layer that stores data in SQLite uses these.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvplatform::sql {

class Db {
 public:
  // Opens (or creates, when create is true) the database file; nullptr on
  // failure. New files get mode 0600. Sets WAL mode on writable databases and
  // a busy time-out so that contention waits instead of failing.
  static std::unique_ptr<Db> Open(const std::filesystem::path& file, bool create, bool readonly = false);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return db_; }
  // Runs one or more statements without parameters; false on error.
  bool Exec(const char* sql);
  std::string LastError() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Parameters are numbered from 1.
  Stmt& Bind(int i, std::string_view text);
  Stmt& BindBlob(int i, const void* data, size_t size);
  // The same without a copy: the bytes must stay as they are until the
  // statement has run (a large value is then not held twice).
  Stmt& BindBlobInPlace(int i, const void* data, size_t size);
  Stmt& Bind(int i, int64_t v);
  Stmt& BindNull(int i);
  // Steps once: true while a row is available.
  bool Step();
  // Steps to completion; false on error.
  bool Run();
  void Reset();

  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  // The column's bytes without a copy, valid until the next step or reset.
  std::string_view Bytes(int col) const;
  std::vector<uint8_t> Blob(int col) const;
  bool IsNull(int col) const;
  bool IsInteger(int col) const;
  int ResultCode() const { return rc_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs BEGIN IMMEDIATE on construction and ROLLBACK on destruction unless
// Commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  bool ok() const { return ok_; }
  bool Commit();

 private:
  Db& db_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace cvplatform::sql
