// Diagnostic lines of the substitute layers and the settings store. The add-in
// routes them into its debug channel; until it sets a sink they go to standard
// error. A line never carries a secret.
#pragma once

#include <string_view>

namespace cvplatform {

using DiagnosticSink = void (*)(std::string_view line);

// Replaces the process-wide sink (nullptr restores standard error) and returns
// the previous one. Safe to call from any thread.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

// Hands one line to the current sink.
void Diagnostic(std::string_view line);

}  // namespace cvplatform
