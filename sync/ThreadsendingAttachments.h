// The attachment sender: sends the attachments of items the server accepted.
#pragma once

#include <cstdint>
#include <string>

#include "sync/TWorkerThread.h"

class ThreadsendingAttachments : public TWorkerThread {
 public:
  ThreadsendingAttachments(int32_t Interval, TURLInfo Info, std::string Profile);

 protected:
  void Cycle() override;
};
