/*
 * Collects debug lines on a reader thread that shares lines_ and last_ with Take under mu_.
 */
#include "support/debug_lines.h"

#include "core/Unit_debugging.h"

namespace cvtest {

DebugLines::DebugLines()
    : window_(cvplatform::ipc::Window::Create(kDebugViewerCaption)), last_(std::chrono::steady_clock::now()) {
  find_debug_viewer();
  if (!window_) return;
  reader_ = std::thread([this] {
    while (!stop_) {
      auto m = window_->Receive(std::chrono::milliseconds(20));
      // "HH:MM:SS " before the text, a zero byte after it.
      if (!m || m->data.size() < 10) continue;
      std::lock_guard lock(mu_);
      // Nine bytes of time and the final zero go: "12:34:56 abc" plus the zero is 13 bytes and
      // leaves "abc".
      lines_.push_back(m->data.substr(9, m->data.size() - 10));
      last_ = std::chrono::steady_clock::now();
    }
  });
}

DebugLines::~DebugLines() {
  forget_debug_viewer();
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

std::vector<std::string> DebugLines::Take(std::chrono::milliseconds quiet) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Before the first line arrives, quiet counts from construction.
      if (std::chrono::steady_clock::now() - last_ >= quiet) return std::exchange(lines_, {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace cvtest
