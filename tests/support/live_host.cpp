/*
 * Drives the host program as a forked child over two pipes. Run sends commands followed by an echo
 * of a numbered mark and reads up to that mark, which ties output to its commands. ReadUntil
 * gathers raw output in pending_; Run and WaitFor move what they consume from there to all_, the
 * running log, in which WaitFor keeps its own position.
 */
#include "support/live_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/host_script.h"

namespace cvtest {

LiveHost::LiveHost() {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the executed program; a copy of the write end there
  // would stop the host from ever seeing end of input. The copies dup2 makes on 0 and 1 do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // Built before the fork, so the child need not allocate memory.
  const std::string program = HostProgram().string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), "--headless", "-", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  to_ = in[1];
  from_ = out[0];
}

LiveHost::~LiveHost() { Kill(); }

std::string LiveHost::Run(const std::string& lines, int timeout_ms) {
  if (pid_ <= 0) return {};
  // A fresh number per call, so a late mark of an earlier call that timed out is not taken for
  // this one's. The newline in want keeps mark 1 from matching mark 10.
  const std::string mark = "@@end-of-commands-" + std::to_string(++marks_);
  std::string text = lines;
  // Without it the echo command would be glued to an unfinished last line.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "echo " + mark + "\n";
  // A pipe may accept only part of the text per write.
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(to_, text.data() + at, text.size() - at);
    if (n <= 0) return {};
    at += static_cast<size_t>(n);
  }
  const std::string want = "cvhost: " + mark + "\n";
  bool ended = false;
  const size_t end = ReadUntil(want, timeout_ms, ended);
  std::string got;
  // When the host has ended, end is npos and both calls below take everything. After a timeout
  // nothing is taken and the text stays in pending_ for a later call.
  if (end != std::string::npos || ended) {
    // Up to the mark; all there is when the host has ended.
    got = pending_.substr(0, end);
    pending_.erase(0, end);
  }
  all_ += got;
  return got;
}

bool LiveHost::WaitFor(const std::string& text, int timeout_ms) {
  // Printed already (and taken by a Run)?
  if (size_t at = all_.find(text, wait_from_); at != std::string::npos) {
    // The next search starts on the following line, so one line satisfies only one WaitFor.
    const size_t end = all_.find('\n', at + text.size());
    wait_from_ = end == std::string::npos ? all_.size() : end + 1;
    return true;
  }
  // What has been searched in vain is not searched again; from here on only new output counts.
  wait_from_ = all_.size();
  if (pid_ <= 0) return false;
  bool ended = false;
  const size_t end = ReadUntil(text, timeout_ms, ended);
  if (end == std::string::npos && !ended) return false;
  all_ += pending_.substr(0, end);
  pending_.erase(0, end);
  wait_from_ = all_.size();
  return end != std::string::npos;
}

size_t LiveHost::ReadUntil(const std::string& text, int timeout_ms, bool& ended) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (size_t at = pending_.find(text); at != std::string::npos) {
      if (text.ends_with('\n')) return at + text.size();
      // Returns the offset just past the line: for "ready" in "cvhost: ready\nnext" the match is
      // at 8, the newline at 13, the result 14. If the line is still incomplete, all that has
      // arrived is taken.
      const size_t end = pending_.find('\n', at + text.size());
      return end == std::string::npos ? pending_.size() : end + 1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string::npos;
    pollfd p{from_, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[8192];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) {  // the host has ended
      ended = true;
      return std::string::npos;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> LiveHost::FolderPaths() {
  // "dump:   Folder "NAME"", two blanks more per level; the root folder is
  // the first, the IPM subtree one level below it.
  std::istringstream lines(Run("dump tree\n"));
  std::vector<std::string> stack, paths;
  for (std::string line; std::getline(lines, line);) {
    const std::string head = "cvhost: dump: ";
    if (line.rfind(head, 0) != 0) continue;
    line.erase(0, head.size());
    const size_t at = line.find("Folder \"");
    if (at == std::string::npos) continue;
    // Two blanks before "Folder" give level 1, four give 2, six give 3.
    const size_t level = at / 2;  // the root folder: 1
    std::string name = line.substr(at + 8);
    if (!name.empty() && name.back() == '"') name.pop_back();
    if (level < 1) continue;
    // Cuts the stack back to the parents of this folder: at level 3, Root, IPM, Inbox, Work
    // shrinks to Root, IPM before the new name is added.
    stack.resize(level - 1);
    stack.push_back(name);
    if (stack.size() < 3) continue;  // the root and the IPM subtree
    std::string path;
    for (size_t i = 2; i < stack.size(); ++i) path += (i > 2 ? "/" : "") + stack[i];
    paths.push_back(path);
  }
  return paths;
}

std::string LiveHost::VisitAllFolders(int idle_ms) {
  std::string script;
  for (const auto& path : FolderPaths()) script += "folder \"" + path + "\"\n";
  script += "wait-idle " + std::to_string(idle_ms) + "\n";
  // Allows a minute beyond the host's own idle wait: 60000 becomes 120000.
  return Run(script, idle_ms + 60000);
}

// May be called repeatedly, or after Finish: the pid and both descriptors are set to -1 once
// released.
void LiveHost::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  to_ = from_ = -1;
}

int LiveHost::Finish(int timeout_ms) {
  if (pid_ <= 0) return -1;
  Run("quit\n", timeout_ms);
  ::close(to_);
  to_ = -1;
  // Whatever it prints while it shuts down.
  char buf[8192];
  // Draining keeps the host from blocking on a full pipe while it shuts down, which would make the
  // waitpid below hang. The timeout applies to each wait, not to the whole loop.
  for (;;) {
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) break;
    all_.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  int result = -1;
  // A host ended by a signal gives -1, not an exit status.
  if (::waitpid(pid_, &status, 0) == pid_) result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  ::close(from_);
  from_ = -1;
  return result;
}

}  // namespace cvtest
