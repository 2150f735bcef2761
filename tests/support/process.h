// Runs helper programs for tests (openssl, tinyproxy) without a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cvtest {

// Runs argv[0] (looked up in PATH) to its end; its exit code, or -1 when it
// could not run. Standard output and error are dropped unless log is given,
// which then receives both.
int RunProgram(const std::vector<std::string>& argv, const std::string& log = {});

// A program running in the background; stopped (SIGTERM, then waited for)
// when the holder dies.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& log = {});
  ~ChildProcess() { Stop(); }
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Running() const;
  pid_t pid() const { return pid_; }
  void Stop();

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port (polls up to timeout_ms).
bool WaitForListener(int port, int timeout_ms);

// The simulated server started as the program `cvserver` on the demo seed,
// so that a test or benchmark measures only its own process's memory.
struct ServerProgram {
  ChildProcess process;
  std::string url;  // "http://127.0.0.1:PORT"; empty when it did not start
  std::string error;  // why not: not built, or not listening in 10 s
};
ServerProgram StartDemoServerProgram();

}  // namespace cvtest
