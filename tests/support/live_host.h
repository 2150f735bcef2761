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
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int marks_ = 0;
  std::string pending_, all_;
};

}  // namespace cvtest
