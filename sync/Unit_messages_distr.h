// The distribution-list sender: one block of changed lists in one
// PROPPATCH to the contacts servlet, and the server's answer written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/TBlockSender.h"

class ThreadDistr : public TBlockSender {
 public:
  ThreadDistr(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start, int32_t End);

 protected:
  void SendBlock() override;
};
