#include "sync/thread_folder_element_retrieve.h"

#include <utility>

thread_folder_element_retrieve::thread_folder_element_retrieve(TURLInfo Info, int32_t Interval, std::string Profile)
    : TWorkerThread(std::move(Info), std::move(Profile),
                    {.Interval = Interval,
                     .StopEventName = "Handle for retrieving elements from selected folder",
                     .LogonFailedLine = "MAPILogonEx failed!"}) {}

void thread_folder_element_retrieve::Cycle() {
  // The cycle arrives with this worker's own work; the frame runs it.
}
