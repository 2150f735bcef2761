// The directory load: loads the server's users, groups and resources once per start, then ends.
#pragma once

#include <cstdint>
#include <string>

#include "sync/TWorkerThread.h"

class TGroupUserRetrieve : public TWorkerThread {
 public:
  TGroupUserRetrieve(TURLInfo Info, std::string Profile);

 protected:
  void Cycle() override;
};
