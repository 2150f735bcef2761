// The folder sender: drains FolderChangeQueue every two seconds, drops the
// notifications of the add-in's own writes, sends the user's folder changes
// (and folders moved into Deleted Items as deletions) in one PROPPATCH per
// repetition and writes the server's answer back onto the folders. A change
// that could not be delivered waits on the queue for a later attempt.
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "platform/common/streams.h"
#include "sync/TWorkerThread.h"
#include "sync/change_request.h"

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
  // One repetition of the cycle; true when it is to be repeated.
  bool Repetition();
  // Writes the set of one folder into the body; false when nothing is sent
  // for it.
  bool AddFolderSet(TChangeBody& body, IMAPIFolder* folder, const TEntryId& entry, size_t index);
  // Whether the login user may change the folder on the server: it is theirs,
  // its permissions make them an administrator, or it has none yet.
  static bool MayChangeOnServer(IMAPIFolder* folder);
  // What happens to the folders of a request that was not answered with 207.
  void KeepForLaterAttempt(const TChangeBody& body, int status);

  // The answer walk's folder rules (TChangeKind).
  std::string_view Tag() const override { return "[sfld]"; }
  std::string_view AlertKind() const override { return "folder"; }
  ComPtr<IMAPIProp> OpenObject(IMsgStore* store, const TChangeSet& set) override;
  std::optional<std::string> AlertSubject(IMAPIProp* object) override;
  bool CommonWriteBack() const override { return false; }
  void WriteBack(const TChangeResponse& response, IMAPIProp* object, bool created) override;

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
};
