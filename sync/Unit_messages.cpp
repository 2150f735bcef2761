#include "sync/Unit_messages.h"

#include <utility>

Threadmessages::Threadmessages(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .StopEventName = "Handle for closing messages thread",
                     .StopFlag = true,
                     .LogonFailedLine = "MAPILogonEx failed!"}) {}

void Threadmessages::Cycle() {
  // The cycle arrives with this worker's own work; the frame runs it.
}
