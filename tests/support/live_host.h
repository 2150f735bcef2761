// The real cvhost as a child process driven command by command: the test
// writes script lines to its standard input and reads what the host printed
// up to the end of them, so the test can act on the server between commands.
//
//   cvtest::LiveHost host;                              // cvhost --headless -
//   std::string out = host.Run("start\nexplorer\nwait-idle\n");
//   for (const auto& path : host.FolderPaths()) host.Run("folder \"" + path + "\"\n");
//   host.Kill();                                        // SIGKILL, as a crash
//   int status = host.Finish();                         // "quit", then the exit status
//
// The child inherits the environment ($CVLINK_HOME, $CVLINK_MACHINE_REGISTRY,
// $XDG_RUNTIME_DIR of the test's TempHome and TempRuntimeDir).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cvtest {

class LiveHost {
 public:
  LiveHost();
  ~LiveHost();  // kills a host that still runs
  LiveHost(const LiveHost&) = delete;
  LiveHost& operator=(const LiveHost&) = delete;

  bool Running() const { return pid_ > 0; }
  // Sends the script lines and returns the host's output up to their end
  // (at most timeout_ms; the output so far when the host ends or the time is
  // up). Everything printed is also kept in Output().
  std::string Run(const std::string& lines, int timeout_ms = 180000);
  // Reads what the host prints, without sending anything, until `text`
  // appears in a line printed after the one the previous WaitFor found (at
  // most timeout_ms); false when it does not.
  bool WaitFor(const std::string& text, int timeout_ms = 120000);
  // The display-name paths of every folder below the IPM subtree, parents
  // before children, as the host's "dump tree" shows them.
  std::vector<std::string> FolderPaths();
  // Shows every folder once ("folder PATH"), so the add-in fetches each
  // synchronised one, then waits until it is idle; returns the output.
  std::string VisitAllFolders(int idle_ms = 60000);
  // Kills the host at once (SIGKILL) and reaps it.
  void Kill();
  // Ends the script ("quit" and end of input) and waits for the exit status.
  int Finish(int timeout_ms = 30000);
  const std::string& Output() const { return all_; }

 private:
  // Reads what the host prints into pending_ until it holds text: the end
  // of the line holding it (the end of text when text ends a line); npos
  // when the time is up or the host has ended (then `ended`).
  size_t ReadUntil(const std::string& text, int timeout_ms, bool& ended);

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int marks_ = 0;
  size_t wait_from_ = 0;  // where in all_ WaitFor looks next
  std::string pending_, all_;
};

}  // namespace cvtest
