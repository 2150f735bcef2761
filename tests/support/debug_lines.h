// A stand-in for the debug viewer: takes the viewer's caption in a private
// runtime folder, points the debug channel at it and collects the lines sent
// on a thread of its own, so that no line waits for the test to read it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  // waiting until none has come for quiet; they are not returned again.
  std::vector<std::string> Take(std::chrono::milliseconds quiet = std::chrono::milliseconds(150));

 private:
  TempRuntimeDir run_;
  std::unique_ptr<cvplatform::ipc::Window> window_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::chrono::steady_clock::time_point last_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace cvtest
