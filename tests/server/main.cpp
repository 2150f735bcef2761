// cvserver: the simulated groupware server as a program, for the demo.
//
//   cvserver [--port N] [--state SEED.json | --user NAME --password PASSWORD]
//            [--cert CERT.pem --key KEY.pem]
//
// Serves every servlet from a state: the seed file's (its users log in), or
// an empty one with the one account (default user/secret). The clock is the
// real one. Listens on 127.0.0.1 (http, or https with the given
// certificate), prints its address on the first line and runs until SIGINT
// or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "server/seed.h"
#include "server/servlets.h"
#include "support/test_ca.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cvserver [--port N] [--state SEED.json | --user NAME --password PASSWORD]"
               " [--cert CERT.pem --key KEY.pem]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  cvtest::GroupwareServer::Options options;
  std::string cert_file, key_file, state_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--state" && has_value) {
      state_file = argv[++i];
    } else if (arg == "--port" && has_value) {
      int port = std::atoi(argv[++i]);
      if (port < 0 || port > 65535) return Usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--user" && has_value) {
      options.user = argv[++i];
    } else if (arg == "--password" && has_value) {
      options.password = argv[++i];
    } else if (arg == "--cert" && has_value) {
      cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      key_file = argv[++i];
    } else {
      return Usage();
    }
  }
  if (cert_file.empty() != key_file.empty()) return Usage();
  if (!cert_file.empty()) {
    options.https = true;
    options.cert_pem = cvtest::ReadFile(cert_file);
    options.key_pem = cvtest::ReadFile(key_file);
  }

  // The server's threads inherit the blocked signals; this thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    cvtest::SimulatedServer server(options);
    if (state_file.empty()) {
      server.state().AddUser({.uid = options.user, .password = options.password});
    } else {
      cvtest::LoadStateFile(server.state(), state_file);
    }
    server.state().UseRealClock();
    std::printf("%s\n", server.BaseUrl().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cvserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
