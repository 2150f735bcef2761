#include "sync/ThreadsendingAttachments.h"

#include <utility>

ThreadsendingAttachments::ThreadsendingAttachments(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     // The dispatcher's name: one event stops both.
                     .StopEventName = "Handle for closing messages thread",
                     .LogonFailedLine = "MapiLOGONEx failed"}) {}

void ThreadsendingAttachments::Cycle() {
  // The cycle arrives with this worker's own work; the frame runs it.
}
