// The folder-tree synchronisation: once a minute asks the server for the
// folders new, changed or deleted since the last stamp, and makes the store's
// folder tree follow: deletions into Deleted Items, the public and shared
// roots, Outlook's default folders taken over, folders created (ancestors
// first), renamed, given new owners and permissions, and moved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/THashTable.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/common/streams.h"
#include "sync/TWorkerThread.h"
#include "sync/folder_state.h"

// One folder of the answer; owned by the server table.
struct TServerFolderFields {
  std::string ObjectId;     // D:href
  std::string ParentId;     // cv:folder_id
  std::string Module;       // cv:module
  std::string Name;         // cv:title; "<owner's name> - <title>" for a shared folder
  std::string Owner;        // cv:owner
  std::string Type;         // "private", "public" or "shared"
  bool Default = false;     // cv:defaultfolder is "true"
  std::string Permissions;  // the permission text of cv:permissions
};
class Tfolderstructure : public TLink, public TServerFolderFields {
 public:
  Tfolderstructure() = default;
  explicit Tfolderstructure(const TServerFolderFields& fields) : TServerFolderFields(fields) {}
};

// One local folder that carries a server object id; owned by the local table.
struct TLocalFolderFields {
  std::string ObjectId;
  std::string ParentId;  // the parent's objectid; "-5" when the parent has none
  std::string Name;      // PR_DISPLAY_NAME
  std::string Permissions;
  std::string Owner;
  TEntryId EntryId;  // the folder's PR_ENTRYID bytes
};
class Tfldstructure_mapi : public TLink, public TLocalFolderFields {
 public:
  Tfldstructure_mapi() = default;
  explicit Tfldstructure_mapi(const TLocalFolderFields& fields) : TLocalFolderFields(fields) {}
  // The record of a local folder that now holds the server folder's values.
  Tfldstructure_mapi(const TServerFolderFields& s, TEntryId entry_id)
      : TLocalFolderFields{s.ObjectId, s.ParentId, s.Name, s.Permissions, s.Owner, std::move(entry_id)} {}
};

class ThreadFolders : public TWorkerThread {
 public:
  ThreadFolders(int32_t Interval, TURLInfo Info, std::string Profile);

  // The request body of a fetch of everything changed since stamp.
  static std::string BuildRequestBody(int64_t stamp);

 protected:
  void Cycle() override;

  // Reads the answer into the server table, collects the local folders and
  // reconciles; the stamp to keep: the newest cv:last_modified of the
  // answer's folders when it is greater than stamp and every server folder
  // could be placed in the store, else stamp. Throws on an answer it cannot
  // read (the cycle fails, nothing is stamped).
  int64_t ParseFolderResponse(TMemoryStream& answer, int64_t stamp);
  // Adds the records of the folder's subtree to the local table.
  void CollectLocalFolders(IMAPIFolder* folder, THashTable& local);
  // Creates, renames, updates and moves local folders after the server
  // table (both roots open).
  void ReconcileFolders(THashTable& local, THashTable& server);

 private:
  // The steps of the reconciliation before ReconcileFolders.
  void ApplyDeletions(THashTable& local, const std::vector<std::string>& deleted);
  void OpenRoots(THashTable& local);
  void MarkPrivateRoot();
  void MarkAddressBook(const std::string& addressbook_id);
  // Step 5a/5b for one server record; the ids being handled guard against
  // a chain of parents that leads back to itself. The local record of the
  // folder afterwards, or nullptr when it has none.
  Tfldstructure_mapi* HandleServerFolder(Tfolderstructure& s, THashTable& local, THashTable& server,
                                         THashTable& moves, THashTable& targets, std::vector<int32_t>& handling);
  Tfldstructure_mapi* UpdateLocalFolder(Tfolderstructure& s, Tfldstructure_mapi& l, THashTable& local,
                                        THashTable& moves, THashTable& targets);
  Tfldstructure_mapi* CreateLocalFolder(Tfolderstructure& s, THashTable& local, THashTable& server,
                                        THashTable& moves, THashTable& targets, std::vector<int32_t>& handling);
  void MoveFolders(THashTable& local, THashTable& moves, THashTable& targets);
  // The folder a server parent id names: a root, or a local record's folder.
  ComPtr<IMAPIFolder> OpenParentFolder(const std::string& parent_id, THashTable& local);

  // Folders of the worker's store, opened by the constructor.
  ComPtr<IMAPIFolder> IPMSubtree;
  ComPtr<IMAPIFolder> DefaultCalendar;
  ComPtr<IMAPIFolder> DefaultContacts;
  ComPtr<IMAPIFolder> DefaultTasks;
  ComPtr<IMAPIFolder> DeletedItems;
  std::string DeletedItemsKey;
  // Opened or created in every cycle that parses an answer.
  ComPtr<IMAPIFolder> PublicRoot;
  ComPtr<IMAPIFolder> SharedRoot;
  // Set when a server folder could not be placed in the store in this cycle:
  // the stamp then stays, so that the next fetch brings the folder again.
  bool HoldStamp = false;
  // Passes in a row in which a server folder (by object id) could not be
  // created because a local folder holds its name; from the third on it no
  // longer holds the stamp.
  static constexpr int kCollisionPasses = 3;
  std::map<std::string, int> CollisionPasses;
  // The folders' states agreed with the server in this pass, by entry id.
  std::map<TEntryId, TFolderAgreed> Agreed;
};
