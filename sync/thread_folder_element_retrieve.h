// The item retrieval: brings the server's changes into the folders the user opens.
#pragma once

#include <cstdint>
#include <string>

#include "sync/TWorkerThread.h"

class thread_folder_element_retrieve : public TWorkerThread {
 public:
  thread_folder_element_retrieve(TURLInfo Info, int32_t Interval, std::string Profile);

 protected:
  void Cycle() override;
};
