// Records the disk syncs SQLite asks for while it lives: a file layer over
// the default one, made the default, so that every database opened
// afterwards goes through it. Tests read which files were synced, in order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cvtest {

class SyncCounter {
 public:
  SyncCounter();
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  // The paths synced so far, one entry per sync, in order.
  std::vector<std::string> Syncs() const;
  // How many of them end with suffix (a database's file name, or it with
  // "-wal").
  int Count(std::string_view suffix) const;
  void Clear();

  // Called by the file layer.
  void Synced(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> syncs_;
};

}  // namespace cvtest
