// The appointment sender: one block of changed appointments in one
// PROPPATCH, and the server's answer written back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/TBlockSender.h"

class ThreadAppoinment : public TBlockSender {
 public:
  ThreadAppoinment(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start,
                   int32_t End);

 protected:
  void SendBlock() override;
};
