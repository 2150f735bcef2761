/*
 * Runs the host program through the shell, collects its standard output, and searches that output
 * for prefixed lines.
 */
#include "support/host_script.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;

namespace cvtest {

fs::path HostProgram() { return fs::path(CVLINK_BINARY_DIR) / "host" / "cvhost"; }

std::string RunHostFile(const fs::path& file, const std::string& env, const std::string& options, int* status) {
  // The paths are quoted against blanks; env and options are not, so the shell splits them into
  // words.
  std::string cmd = env + " '" + HostProgram().string() + "' " + options + " '" + file.string() + "' 2>/dev/null";
  std::string out;
  // Kept when popen fails; it does not decode as a normal exit, so status becomes -1.
  int result = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    result = ::pclose(p);
  }
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

std::string RunHost(const fs::path& dir, const std::string& script, const std::string& env,
                    const std::string& options) {
  fs::path file = dir / "script.cvs";
  // The temporary stream closes at the end of this statement, so the script is complete before the
  // host opens it.
  std::ofstream(file) << script;
  return RunHostFile(file, env, options);
}

bool HostSaid(const std::string& out, const std::string& line) {
  return out.find("cvhost: " + line + "\n") != std::string::npos;
}

bool HostSaidInOrder(const std::string& out, const std::vector<std::string>& starts) {
  size_t at = 0;
  for (const auto& s : starts) {
    at = out.find("cvhost: " + s, at);
    if (at == std::string::npos) return false;
    // Steps past this match, so a text listed twice needs two lines.
    ++at;
  }
  return true;
}

}  // namespace cvtest
