/*
 * Starts child programs with posix_spawn, waits for them or stops them, and finds and probes
 * loopback ports. Both RunProgram and ChildProcess go through Spawn and treat a negative pid as
 * "no child". StartDemoServerProgram joins the pieces: it picks a port, passes it to the server
 * program and reports a URL only once that port accepts connections.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "server/seed.h"

// Passed on to posix_spawnp, so children inherit the test's environment.
extern char** environ;

namespace cvtest {
namespace {

// argv must hold at least the program name. The pointer array borrows argv's strings and ends with
// the null that posix_spawnp requires.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const char* out = log.empty() ? "/dev/null" : log.c_str();
  // The order matters: output is opened as descriptor 1 first, then 2 is made a duplicate of it,
  // so both streams land in one file. O_APPEND keeps what earlier runs wrote to the same log.
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A child that reads its input gets end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = Spawn(argv, log);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal may interrupt the wait while the child is still running, so only other errors give
    // up.
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit code and also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& log) : pid_(Spawn(argv, log)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is stopped before its pid is overwritten, or nobody would wait for it.
    // Clearing o.pid_ leaves one owner, so o's destructor stops nothing.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::Running() const {
  if (pid_ < 0) return false;
  int status = 0;
  // With WNOHANG waitpid does not block, and 0 means that the child has not ended.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void ChildProcess::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a second Stop harmless, such as the destructor's after an explicit call.
  pid_ = -1;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // sin_port is still 0, which lets the kernel choose a free port; getsockname reads back which
  // one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool WaitForListener(int port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Tries at least once, even with a timeout of 0, and uses a new socket each time because one
  // whose connect failed cannot be relied on for another try.
  do {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

ServerProgram StartDemoServerProgram() {
  ServerProgram server;
  const std::filesystem::path program = std::filesystem::path(CVLINK_BINARY_DIR) / "tests" / "cvserver";
  if (!std::filesystem::exists(program)) {
    server.error = "cvserver is not built";
    return server;
  }
  const int port = FreeLoopbackPort();
  server.process = ChildProcess({program.string(), "--port", std::to_string(port), "--state", DemoSeedFile().string()});
  // On a timeout the returned object still holds the child, which is stopped when that object
  // dies.
  if (!WaitForListener(port, 10000)) {
    server.error = "cvserver does not start";
    return server;
  }
  server.url = "http://127.0.0.1:" + std::to_string(port);
  return server;
}

}  // namespace cvtest
