#include "sync/Unit_groupuser.h"

#include <utility>

TGroupUserRetrieve::TGroupUserRetrieve(TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile), {.LogonFailedLine = "MAPILogonEx failed!"}) {}

void TGroupUserRetrieve::Cycle() {
  // The load itself comes with the directory load; until then the pass only
  // opens the gate for the other workers, as the load does when it has ended.
  SyncReady = true;
}
