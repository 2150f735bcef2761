#include "sync/Unit_folders_send.h"

#include <utility>

Threadfolders_send::Threadfolders_send(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .StopEventName = "Handle for sending folders modifications",
                     .StopFlag = true,
                     .LogonFailedLine = "MAPILogonEx failed!"}) {}

void Threadfolders_send::Cycle() {
  // The cycle arrives with this worker's own work; the frame runs it.
}
