// The change dispatcher: sends the items the user changed to the server.
#pragma once

#include <cstdint>
#include <string>

#include "sync/TWorkerThread.h"

class Threadmessages : public TWorkerThread {
 public:
  Threadmessages(int32_t Interval, TURLInfo Info, std::string Profile);

 protected:
  void Cycle() override;
};
