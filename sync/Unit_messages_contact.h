// The contact sender: one block of changed contacts in one PROPPATCH, and
// the server's answer written back into the contacts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sync/TBlockSender.h"

class ThreadContact : public TBlockSender {
 public:
  ThreadContact(const std::vector<TEntryId>& List, TURLInfo Info, std::string Profile, int32_t Start, int32_t End);

 protected:
  void SendBlock() override;
};
