// cvhost: the mail-client stand-in that loads the add-in.
// Usage: cvhost [--headless] [--library PATH] [SCRIPT|-]
#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "host/host.h"

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  bool headless = false;
  std::string library, script = "-";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--headless")) {
      headless = true;
    } else if (!std::strcmp(argv[i], "--library") && i + 1 < argc) {
      library = argv[++i];
    } else {
      script = argv[i];
    }
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // An empty display variable counts as unset. The platform has to be chosen before QApplication
  // is constructed, because its constructor reads the variable; a value already in the environment
  // is kept.
  if (headless || ((!display || !*display) && (!wayland || !*wayland))) {
    headless = true;
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  QApplication app(argc, argv);
  cvhost::Host host(!headless);
  if (!library.empty()) host.SetLibrary(library);
  if (script == "-") return host.Run(std::cin);
  std::ifstream in(script);
  if (!in) {
    std::cerr << "cvhost: cannot read " << script << "\n";
    // Distinct from the 0 and 1 that Run() returns.
    return 2;
  }
  return host.Run(in);
}
