// The folder sender: drains FolderChangeQueue every two seconds, drops the
// notifications of the add-in's own writes, sends the user's folder changes
// in one PROPPATCH per repetition and writes the server's answer back onto
// the folders. A folder goes only for a change of its own state (title,
// parent, permissions; see folder_state.h), as a new folder, or as a
// deletion (moved into Deleted Items or out of the synchronised tree, or
// deleted for good). A change that could not be delivered waits on the
// queue for a later attempt; a refused one gives an alert line and the
// folder returns to the server's state.
//
// A new folder goes exactly once: its set is kept in the durable record as
// sent before the request leaves, and while its outcome is unknown (no
// answer, an answer that broke off or cannot be read, a 5xx after the server
// carried it out, a response without the new id, or a host that died
// meanwhile) it waits; before it goes again the server's folder list is
// looked up, and a folder new there since the sending, made by this user,
// with the sent title, module and parent, is taken as that folder (each
// server folder for one local folder only).
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/common/streams.h"
#include "sync/TWorkerThread.h"
#include "sync/change_request.h"
#include "sync/folder_state.h"

class Threadfolders_send : public TWorkerThread, private TChangeKind {
 public:
  Threadfolders_send(int32_t Interval, TURLInfo Info, std::string Profile);

  // The wait before the next attempt after an undelivered change: 2 s at
  // first, doubling up to 5 min.
  static constexpr std::chrono::milliseconds kFirstRetryWait{2000};
  static constexpr std::chrono::milliseconds kLongestRetryWait{300000};
  // A request the server itself rejects is given up after this many attempts.
  static constexpr int kRejectedAttempts = 3;

 protected:
  void Cycle() override;

 private:
  // What is sent for one notified folder, as Decide found it.
  struct TFolderSend {
    enum class Kind : uint8_t { Nothing, Change, Deletion, DeletionForGood };
    Kind What = Kind::Nothing;
    std::string ContainerClass, Module;
    std::string ObjectId;
    std::string Title;  // the display name
    std::string Permissions;
    std::string ParentId, ParentType;  // the parent's `objectid` and `type`
    bool Default = false;
    TFolderAgreed Agreed;
    // The title the server is to have: a default folder keeps the server's.
    const std::string& SentTitle() const { return Default && !Agreed.Title.empty() ? Agreed.Title : Title; }
  };

  // One repetition of the cycle; true when it is to be repeated.
  bool Repetition();
  // Whether and how a notified folder is sent.
  TFolderSend Decide(IMAPIFolder* folder, const TEntryId& entry, size_t index);
  // Writes the set of one folder into the body; false when nothing is sent
  // for it.
  bool AddFolderSet(TChangeBody& body, const TEntryId& entry, const TFolderSend& send, size_t index);
  // A request the server rejected (not a passing failure) for the
  // kRejectedAttempts-th time in a row: every folder of it is treated as
  // refused, the user told. False while it is worth another attempt.
  bool GiveUpRejected(const TChangeBody& body, int status);
  // The folders wait for another attempt, after a growing wait.
  void KeepForLaterAttempt(const std::vector<TEntryId>& entries);

  // A folder of the server's list, as the lookup of creations with an
  // unknown outcome reads it.
  struct TListedFolder {
    std::string Id, Title, Module, Parent, Owner;
    bool Taken = false;  // taken by a local folder in this repetition
  };
  // The folders the server made since `since` (ms since 1970); nullopt when
  // the list could not be fetched or read.
  std::optional<std::vector<TListedFolder>> FetchNewFolders(int64_t since);
  // A creation sent before whose outcome stayed unknown (`sent`: its set as
  // sent): true when a folder of `listed` that no local folder holds is it;
  // its id and state are then written onto the folder as the creation's
  // answer would have written them.
  bool AdoptSentCreation(IMAPIFolder* folder, const TEntryId& entry, const TFolderSend& send,
                         const std::string& sent, std::vector<TListedFolder>& listed, TStoreObjectIds& held);
  // Writes the server's state onto an accepted (or adopted) folder in one
  // save: its title as sent, `new_id` when it was just created (else ""),
  // owner and default permissions where it has none, its parent's id and
  // type; then keeps the agreed state and, for a new folder, queues its
  // contents.
  void WriteServerState(IMAPIProp* object, const TEntryId& entry, const TFolderSend* send,
                        const std::string& parent_id, const std::string& parent_type, const std::string& new_id);
  // A folder refused by the server (or given up): it returns to the agreed
  // state, a refused creation or deletion is not sent again as it is.
  void RefusedSet(const TChangeSet& set, IMAPIProp* object);
  // Writes the agreed title (and permissions) back onto the folder.
  void RestoreAgreed(IMAPIFolder* folder, const TFolderAgreed& agreed, bool permissions);
  // Queues the items and subfolders of a folder just created on the server.
  static void QueueContents(IMAPIFolder* folder);
  const TFolderSend* SentFor(const TChangeSet& set) const;

  // The answer walk's folder rules (TChangeKind).
  std::string_view Tag() const override { return "[sfld]"; }
  std::string_view AlertKind() const override { return "folder"; }
  ComPtr<IMAPIProp> OpenObject(IMsgStore* store, const TChangeSet& set) override;
  std::optional<std::string> AlertSubject(IMAPIProp* object) override;
  bool CommonWriteBack() const override { return false; }
  void WriteBack(const TChangeResponse& response, IMAPIProp* object, bool created) override;
  void Refused(const TChangeResponse& response, IMsgStore* store) override;
  void AcceptedGone(const TChangeResponse& response) override;

  bool IsDefaultFolder(const std::string& key) const;

  std::string DefaultCalendarKey;
  std::string DefaultTasksKey;
  std::string DefaultContactsKey;
  std::string DeletedItemsKey;
  std::string OutboxKey;

  // Keys of folders whose change waits for another attempt: they are sent
  // again even though the echo of this worker's own writes is registered.
  std::set<std::string> RetryKeys;
  // The wait before the next attempt (0: none pending), counted in the
  // worker's wakes that are still to be let pass.
  std::chrono::milliseconds RetryWait{0};
  int32_t WakesToSkip = 0;
  // Attempts in a row that the server rejected.
  int Rejections = 0;
  // The folders of the request being sent, by their position in the
  // repetition's choice (TChangeSet::Entry).
  std::map<size_t, TFolderSend> Sending;
  // Whether the request holds several new folders, whose answers are then
  // paired by the server's folder list (by title, module and parent) rather
  // than by position; the accepted ones wait here for that.
  bool PairNewByList = false;
  std::vector<const TChangeSet*> ToPairByList;
};
