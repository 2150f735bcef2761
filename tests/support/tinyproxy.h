// A real HTTP proxy for tests: Debian's tinyproxy on a free loopback port,
// with Basic authentication, stopped when the holder dies.
#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"

namespace cvtest {

class TinyProxy {
 public:
  // Starts the proxy; throws std::runtime_error when it does not come up.
  // The password may not hold blanks or colons (tinyproxy's syntax).
  TinyProxy(const std::string& user, const std::string& password);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form a proxy setting takes.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path dir_;
  int port_ = -1;
  ChildProcess process_;
};

}  // namespace cvtest
