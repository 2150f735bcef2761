// A synchronised folder's own state, as opposed to its items': what was last
// agreed with the server (title, parent, permissions), what of it the user
// changed since, and the server ids that a copy of a folder must not keep.
//
// The folder sender sends a folder only when its own state changed (an item
// created, changed or deleted in it notifies the folder too, and must not
// send the folder's old title and permissions over another user's change);
// the folder-tree pass agrees the state of every folder it receives.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/mapi/mapi.h"

// What both sides last agreed on for one folder.
struct TFolderAgreed {
  std::string ObjectId;     // empty: never created on the server (a refused creation)
  std::string Title;        // the server's title last received or sent
  std::string Parent;       // the parent's `objectid` last synchronised
  std::string Permissions;  // the permission text last received or sent
  std::string Module;       // the folder's module ("contact", "calendar", ...), where known
};

// The agreed state of the folder with this entry id, as kept by the engine
// (in the profile's durable record; in memory where there is none); nullopt
// when none is kept (a folder synchronised before the engine kept states, or
// never synchronised).
std::optional<TFolderAgreed> KeptFolderState(const TEntryId& entry);
// The agreed state of a folder: the kept one, else what the folder's own
// named properties hold (`objectid`, `name`, `parentid`, `permissions`).
TFolderAgreed AgreedFolderState(IMAPIFolder* folder, const TEntryId& entry);
// Keeps (replaces) the agreed state of the folder.
void AgreeFolderState(const TEntryId& entry, const TFolderAgreed& state);
// Keeps the agreed states of many folders (a tree pass); only those that
// differ from the kept ones are written.
void KeepAgreedFolderStates(const std::map<TEntryId, TFolderAgreed>& states);
// Forgets the agreed state (a folder deleted on the server).
void ForgetFolderState(const TEntryId& entry);
// The entry ids of the folders whose kept state names this object id.
std::vector<TEntryId> KeptFoldersWithObjectId(const std::string& objectid);
// Forgets every state kept in memory (tests).
void ForgetAllFolderStates();

// What of its own state the user changed since it was agreed.
struct TFolderOwnChange {
  bool Title = false;
  bool Parent = false;
  bool Permissions = false;
  bool Any() const { return Title || Parent || Permissions; }
};

// The one decision whether a folder's own state changed locally: its display
// name against the agreed title, its parent's `objectid` against the agreed
// parent, its `permissions` against the agreed text. A default folder's
// display name and place are the mail client's own: neither counts (the
// server's title of it is never sent back as a rename). An agreed value that
// is empty (not known) counts as unchanged.
TFolderOwnChange FolderOwnChange(const TFolderAgreed& agreed, const std::string& display_name,
                                 const std::string& parent_id, const std::string& permissions, bool default_folder);

// Removes the server's ids from a folder, its items (with their attachments)
// and its subfolders, with their kept states: a copy of a synchronised
// folder becomes a new folder with new items. Every write is saved; the
// number of folders written is returned (each is notified as modified).
size_t ForgetServerIds(IMAPIFolder* folder);

// Whether a folder that carries `objectid` is a copy: another folder of the
// store (below the IPM subtree, Deleted Items left out) carries the same
// object id.
bool IsCopiedFolder(IMsgStore* store, IMAPIFolder* folder, const std::string& objectid);
