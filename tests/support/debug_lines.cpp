#include "support/debug_lines.h"

#include "core/Unit_debugging.h"

namespace cvtest {

DebugLines::DebugLines() : window_(cvplatform::ipc::Window::Create(kDebugViewerCaption)) { find_debug_viewer(); }

DebugLines::~DebugLines() { forget_debug_viewer(); }

std::vector<std::string> DebugLines::Take(std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  if (!window_) return lines;
  // "HH:MM:SS " before the text, a zero byte after it.
  while (auto m = window_->Receive(quiet)) {
    if (m->data.size() >= 10) lines.push_back(m->data.substr(9, m->data.size() - 10));
  }
  return lines;
}

}  // namespace cvtest
