/*
 * Gathers diagnostic lines in one process-wide list behind a mutex. Constructing a capture empties
 * the list and installs the sink that fills it, destroying the capture removes the sink, and
 * readers get copies.
 */
#include "support/diag_capture.h"

#include <mutex>

#include "platform/common/diag.h"

namespace cvtest {

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;

void Collect(std::string_view line) {
  std::lock_guard lock(g_mu);
  g_lines.emplace_back(line);
}

}  // namespace

DiagnosticCapture::DiagnosticCapture() {
  {
    // Emptied before the sink is installed, so no line of this capture is lost.
    std::lock_guard lock(g_mu);
    g_lines.clear();
  }
  cvplatform::SetDiagnosticSink(Collect);
}

DiagnosticCapture::~DiagnosticCapture() { cvplatform::SetDiagnosticSink(nullptr); }

std::vector<std::string> DiagnosticCapture::Lines() const {
  std::lock_guard lock(g_mu);
  return g_lines;
}

std::string DiagnosticCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

}  // namespace cvtest
