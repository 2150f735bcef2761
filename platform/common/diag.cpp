/*
 * Passes each line to one atomic function pointer, where null selects the standard error writer.
 */
#include "platform/common/diag.h"

#include <atomic>
#include <cstdio>

namespace cvplatform {

namespace {

void ToStandardError(std::string_view line) {
  std::fprintf(stderr, "cvlink: %.*s\n", static_cast<int>(line.size()), line.data());
}

std::atomic<DiagnosticSink> g_sink{nullptr};

}  // namespace

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) { return g_sink.exchange(sink); }

void Diagnostic(std::string_view line) {
  // Loaded once, so a concurrent swap cannot put null between the test and the call.
  DiagnosticSink sink = g_sink.load();
  (sink ? sink : ToStandardError)(line);
}

}  // namespace cvplatform
