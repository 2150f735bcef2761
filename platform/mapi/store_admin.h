// What the message store offers beyond the MAPI shape: where its files live,
// and the notification barrier and batching switch used by tests.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/mapi/mapidefs.h"
#include "platform/mapi/mapix.h"

namespace cvplatform::mapi {

// Folder of the profile registry and the profiles' store files:
// DataHome()/"mapi". Profile and folder names never become file names.
std::filesystem::path ProfilesRoot();

// The database file of the default store of a profile; nullopt when the
// profile or its store is unknown.
std::optional<std::filesystem::path> DefaultStoreFile(const std::string& profile);

// Blocks until every notification raised so far in this process has been
// delivered (OnNotify returned). Must not be called from a sink.
void WaitForNotifications();

// Test option: deliver up to max notifications per OnNotify call (default 1).
void SetNotificationBatchLimit(ULONG max);

// Test option: hook(message) runs at the start of every save of a message
// (not of an embedded one), on the saving thread, before anything is
// written; it may block that thread. An empty hook removes it.
void SetMessageSaveHook(std::function<void(IMessage*)> hook);

// Test option: reads of large attachment contents (those the store keeps out
// of line and reads in pieces) fail once `bytes` more have been read in this
// process; nullopt removes the fault.
void SetContentReadFault(std::optional<uint64_t> bytes);

// While one lives, the saves of messages made by its thread are committed at
// once but without a disk sync of their own: until Sync returned true they
// survive a crash of the process, not of the machine. Sync (or the end of the
// outermost object) puts all of them on disk with one sync per store. Meant
// for a batch of writes whose loss the caller can recover from (the engine
// keeps its own durable marks until Sync returned true). Objects nest.
class DeferredSync {
 public:
  DeferredSync();
  ~DeferredSync();
  DeferredSync(const DeferredSync&) = delete;
  DeferredSync& operator=(const DeferredSync&) = delete;
  // Every save this thread deferred so far is on disk; false when a store
  // could not sync (its saves stay committed, but not known to be on disk).
  bool Sync();
};

// Benchmark option: answer named-property resolutions from the store's map
// of names resolved before (the default) or with a SELECT each time.
void SetNameIdCache(bool cached);

}  // namespace cvplatform::mapi
