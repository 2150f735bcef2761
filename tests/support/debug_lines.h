// A stand-in for the debug viewer: takes the viewer's caption in a private
// runtime folder, points the debug channel at it and collects the lines sent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/ipc.h"
#include "support/temp_runtime_dir.h"

namespace cvtest {

class DebugLines {
 public:
  DebugLines();
  ~DebugLines();
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

  // The texts of the lines received so far (without the time of day), after
  // waiting until none has come for quiet.
  std::vector<std::string> Take(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));

 private:
  TempRuntimeDir run_;
  std::unique_ptr<cvplatform::ipc::Window> window_;
};

}  // namespace cvtest
