// What the fuzz targets of the engine's answer walks share: one scratch store
// (a temporary data home with a fresh profile) made once per process, the
// process-wide state the workers read, and a worker frame whose thread never
// starts. No request leaves the process: the settings hold no server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/common/streams.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"

namespace cvfuzz {

// The scratch store, made at the first call and kept for the process.
inline cvtest::StoreEnv& Env() {
  static cvtest::StoreEnv* env = [] {
    auto* e = new cvtest::StoreEnv;
    if (!e->ok()) std::abort();
    cvtest::ResetProcessState();
    ProfileName.Set(cvtest::StoreEnv::kProfile);
    UserName.Set("anna");
    TimeZoneName.Set("UTC");
    AlertList.Create();
    ComPtr<IMAPIFolder> trash;
    if (SUCCEEDED(open_wastebasket(e->store(), trash)) && trash) TrashEntryId.Set(get_entryid_hex(trash.get()));
    // The debug lines go nowhere: the walks log every object.
    set_debug_sink([](std::string_view) {});
    SyncReady = true;
    return e;
  }();
  return *env;
}

// Forgets what one run left in the process-wide lists, so that runs do not
// pile up state.
inline void EndRun() {
  (void)MessageChangeQueue.TakeAll();
  bypass_messages.Clear();
  bypass_folders.Clear();
  TLockGuard lock(AlertLock);
  AlertList.Free();
  AlertList.Create();
}

// The same, after deleting the run's scratch folder (below parent) with
// everything in it.
inline void EndRun(IMAPIFolder* parent, ComPtr<IMAPIFolder> folder) {
  const auto eid = cvtest::EntryIdOf(folder.get());
  folder.reset();
  parent->DeleteFolder(static_cast<ULONG>(eid.size()), const_cast<LPENTRYID>(reinterpret_cast<const ENTRYID*>(eid.data())),
                       0, nullptr, DEL_FOLDERS | DEL_MESSAGES);
  EndRun();
}

inline std::string Text(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

}  // namespace cvfuzz
