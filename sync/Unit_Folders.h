// The folder-tree synchronisation: mirrors the server's folder tree into the store.
#pragma once

#include <cstdint>
#include <string>

#include "sync/TWorkerThread.h"

class ThreadFolders : public TWorkerThread {
 public:
  ThreadFolders(int32_t Interval, TURLInfo Info, std::string Profile);

 protected:
  void Cycle() override;
};
