// The directory load: once per start, the server's users, groups, resources
// and resource groups go into the address-book folder "CV Global Addressbook"
// (users and resources as contacts, groups and resource groups as
// distribution lists) and into the directory cache. The first load of a store
// fetches everything; later starts fetch what changed since the stamp
// `lastmod` kept on "CV System Folders". However the load ends, the pass
// shows the splash window and then sets SyncReady, the gate of every periodic
// worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Unit_groupuser.h"
#include "sync/TWorkerThread.h"

class TxmlNode;

class TGroupUserRetrieve : public TWorkerThread {
 public:
  // The worker frame, then the system folders: "CV System Folders" below the
  // IPM subtree, "CV Global Addressbook" and "Shared Addressbook" below it
  // (translated names), each found or created under FolderSyncLock. Runs on
  // the host's thread, before any other worker exists.
  TGroupUserRetrieve(TURLInfo Info, std::string Profile);
  ~TGroupUserRetrieve() override;

  // How long the splash window stays up, in ms.
  static std::atomic<int> SplashMilliseconds;

 protected:
  // The one pass: the request, the load, the stamp, then the splash and
  // SyncReady (also when the load was skipped or failed).
  void Cycle() override;

  // Applies the answer of the directory request to the address book and the
  // cache under ItemSyncLock; stamp 0 is a full load, which first empties
  // both. Nothing is written unless the whole answer was read and has the
  // shape the load expects. Returns the newest `cv:last_modified` of the
  // answer's users (0 when none).
  int64_t ParseResponse(TStream& answer, int64_t stamp);

  // The directory cache, and the folders the constructor found or created
  // (empty when the logon or the folder work failed).
  std::unique_ptr<TGroupUser> Cache;
  ComPtr<IMAPIFolder> IpmSubtree;
  ComPtr<IMAPIFolder> SystemFolder;
  ComPtr<IMAPIFolder> GlobalAddressBook;
  ComPtr<IMAPIFolder> SharedAddressBook;

 private:
  struct TEntryTexts;

  void OpenSystemFolders();
  // Request and load; the stamp is written when the answer carried a newer one.
  void Load();
  void EndPass();

  // One entry each; every one registers its echo key only for a write that
  // happened.
  void ApplyUser(const TxmlNode& user, bool full, std::string& domain, bool& met_mailadmin, int64_t& newest);
  void ApplyGroup(const TxmlNode& group, bool full);
  void ApplyResource(const TxmlNode& resource, bool full);
  void ApplyResourceGroup(const TxmlNode& group, bool full);

  // A value for the directory cache, written with the others of its part of
  // the answer by WritePending (one registry call per section).
  void Pend(std::string_view section, std::string_view id, std::string value);
  void WritePending();
  // The cache's name or mail of a group member, letter case ignored; "" when
  // the cache does not know the member.
  std::string MemberName(const std::string& id) const;
  std::string MemberMail(const std::string& id) const;
  // Reads the users' names and mails from the cache for MemberName and
  // MemberMail.
  void ReadMembers();

  // Writes a user's or resource's contact, found by `uid` unless full.
  void WriteContact(const std::string& id, bool full, const TEntryTexts& texts);
  // Writes a group's or resource group's list, found by `uid` unless full;
  // `names` and `addresses` are its members, in order.
  void WriteList(const std::string& id, bool full, const std::string& categories,
                 const std::vector<std::string>& names, const std::vector<std::string>& addresses);

  std::map<std::string_view, std::vector<std::pair<std::string, std::string>>> pending_;
  // By id in lower case.
  std::unordered_map<std::string, std::string> member_names_, member_mails_;
};
