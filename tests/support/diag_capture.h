// Collects the diagnostic lines of the substitute layers and the settings
// store while it lives, instead of letting them go to standard error.
#pragma once

#include <string>
#include <vector>

namespace cvtest {

class DiagnosticCapture {
 public:
  DiagnosticCapture();
  ~DiagnosticCapture();
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  std::vector<std::string> Lines() const;
  // All lines joined by newlines, for "contains" checks.
  std::string Text() const;
};

}  // namespace cvtest
