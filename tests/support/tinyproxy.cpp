/*
 * Runs a tinyproxy process from a configuration written to a fresh temporary folder and waits
 * until its port listens; the destructor stops the process before it deletes that folder.
 */
#include "support/tinyproxy.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace cvtest {

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvlink-proxy-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it gets the string's own writable buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
  dir_ = tmpl;
  // A port taken by someone else between the probe and the start makes the
  // start fail; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    auto conf = dir_ / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                        << "Allow 127.0.0.1\nBasicAuth " << user << " " << password << "\nLogLevel Critical\n";
    process_ = ChildProcess({"tinyproxy", "-d", "-c", conf.string()}, (dir_ / "tinyproxy.log").string());
    // A process that has exited ends the wait early; otherwise up to 50 probes are made before the
    // next port is tried.
    for (int i = 0; i < 50 && process_.Running(); ++i)
      if (WaitForListener(port_, 100)) return;
    process_.Stop();
  }
  throw std::runtime_error("tinyproxy does not start");
}

TinyProxy::~TinyProxy() {
  process_.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace cvtest
