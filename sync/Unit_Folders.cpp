#include "sync/Unit_Folders.h"

#include <utility>

ThreadFolders::ThreadFolders(int32_t Interval, TURLInfo Info, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .FirstInterval = 1000,
                     .StopEventName = "Handle for closing folder thread",
                     .InitFailedLine = "Error.",
                     .LogonFailedLine = "MapiLOGONEx failed",
                     .LogConstructorSteps = true}) {}

void ThreadFolders::Cycle() {
  // The cycle arrives with this worker's own work; the frame runs it.
}
