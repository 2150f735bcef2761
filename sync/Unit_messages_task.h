// The task sender: one block of changed tasks in one PROPPATCH, and the
// server's answer written back into the tasks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/TBlockSender.h"

class ThreadTask : public TBlockSender {
 public:
  ThreadTask(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start, int32_t End);

 protected:
  void SendBlock() override;
};
