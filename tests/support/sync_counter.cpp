/*
 * Puts a thin SQLite file layer over the default one: Open places a wrapper in front of the real
 * file, and each wrapper method forwards its call to that file. Only Sync does more, reporting the
 * path to the current counter. The layer's state is global, as SQLite calls plain functions, so
 * one counter may live at a time. Databases opened before the counter exists are not seen.
 */
#include "support/sync_counter.h"

#include <sqlite3.h>

namespace cvtest {
namespace {

// One open file: ours first, the underlying layer's right after it.
struct CountingFile {
  // Must stay the first member: SQLite passes a pointer to it, which the methods cast back to
  // CountingFile.
  sqlite3_file base;
  sqlite3_file* real;
  // Not a copy: SQLite keeps the name passed to xOpen valid until the file is closed.
  const char* path;
};

SyncCounter* g_counter = nullptr;
sqlite3_vfs* g_real = nullptr;
// Static because files opened through the layer can still be in use after the counter is gone.
sqlite3_vfs g_vfs;

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return Real(f)->pMethods->xRead(Real(f), out, n, at); }
int Write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xWrite(Real(f), data, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) {
  // Recorded before the real sync runs, so a sync that then fails is counted as well.
  if (g_counter) g_counter->Synced(reinterpret_cast<CountingFile*>(f)->path);
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), at, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), at, p); }

// The leading 3 is the interface version; it tells SQLite that the shared memory and fetch entries
// are present.
const sqlite3_io_methods kMethods = {
    3,         Close,   Read,         Write,   Truncate,   Sync,     FileSize,
    Lock,      Unlock,  CheckReservedLock,     FileControl, SectorSize, DeviceCharacteristics,
    ShmMap,    ShmLock, ShmBarrier,   ShmUnmap, Fetch,     Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<CountingFile*>(f);
  // SQLite allocates szOsFile bytes per file, which the constructor enlarged, so the real layer's
  // file fits right behind the wrapper.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // SQLite passes a null name for temporary files; these are recorded with an empty path.
  file->path = name ? name : "";
  const int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  // Without methods of its own the file is closed by nobody.
  file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
  return rc;
}

}  // namespace

SyncCounter::SyncCounter() {
  // Has to be looked up before the registration below; afterwards the default would be this layer,
  // and Open would call itself.
  g_real = sqlite3_vfs_find(nullptr);
  // The copy keeps the default layer's other functions, such as delete and access, along with
  // their private data.
  g_vfs = *g_real;
  g_vfs.zName = "cvtest-sync-counter";
  // Room for both parts: with 64-bit pointers the wrapper takes 24 bytes, so a real file of 120
  // bytes makes 144.
  g_vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real->szOsFile;
  g_vfs.xOpen = Open;
  g_vfs.pNext = nullptr;
  g_counter = this;
  sqlite3_vfs_register(&g_vfs, 1);
}

SyncCounter::~SyncCounter() {
  sqlite3_vfs_unregister(&g_vfs);
  // Registering the earlier default again with 1 makes it the default for databases opened from
  // now on.
  sqlite3_vfs_register(g_real, 1);
  // Databases opened meanwhile may outlive this object: they keep the
  // layer, which then only passes their calls on.
  g_counter = nullptr;
}

std::vector<std::string> SyncCounter::Syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

// After syncs of "a.db", "a.db-wal" and "a.db-wal", the suffix "a.db" gives 1 and "a.db-wal" gives
// 2.
int SyncCounter::Count(std::string_view suffix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const std::string& path : syncs_)
    if (path.ends_with(suffix)) ++n;
  return n;
}

void SyncCounter::Clear() {
  std::lock_guard lock(mu_);
  syncs_.clear();
}

void SyncCounter::Synced(const std::string& path) {
  std::lock_guard lock(mu_);
  syncs_.push_back(path);
}

}  // namespace cvtest
