// The folder sender: sends the folders the user changed to the server.
#pragma once

#include <cstdint>
#include <string>

#include "sync/TWorkerThread.h"

class Threadfolders_send : public TWorkerThread {
 public:
  Threadfolders_send(int32_t Interval, TURLInfo Info, std::string Profile);

 protected:
  void Cycle() override;
};
