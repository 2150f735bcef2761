// cvserver: the simulated groupware server as a program, for the demo.
//
//   cvserver [--port N] [--state SEED.json | --user NAME --password PASSWORD]
//            [--cert CERT.pem --key KEY.pem] [--commands]
//
// Serves every servlet from a state: the seed file's (its users log in), or
// an empty one with the one account (default user/secret). The clock is the
// real one. Listens on 127.0.0.1 (http, or https with the given
// certificate), prints its address on the first line and runs until SIGINT
// or SIGTERM. With --commands it reads commands from standard input instead
// and ends at their end; each command's output ends with a line ".":
//   summary USER                 what USER sees: folders and objects by kind
//   show FOLDER                  the objects of a folder (series with their occurrences)
//   set ID FIELD VALUE           changes a field of an object, as another user would
//   delete ID                    deletes an object, as another user would
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/text.h"
#include "server/seed.h"
#include "server/servlets.h"
#include "support/test_ca.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cvserver [--port N] [--state SEED.json | --user NAME --password PASSWORD]"
               " [--cert CERT.pem --key KEY.pem] [--commands]\n");
  return 2;
}

std::string Time(cvtest::Stamp ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  char buf[32] = "?";
  if (gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// One object as a line: id, kind, name and the fields a reader looks for.
std::string ObjectLine(const cvtest::ServerState& state, const cvtest::ServerObject& o) {
  std::ostringstream out;
  const std::string name = o.Field("title").empty() ? o.Field("displayname") : o.Field("title");
  out << o.id << " " << cvtest::KindName(o.kind) << " \"" << name << "\"";
  for (const char* field : {"start_date", "end_date", "recurrence_type", "email1", "company", "position", "status",
                            "percent_completed"})
    if (std::string v = o.Field(field); !v.empty()) {
      // Server times as dates.
      const bool time = std::string_view(field).ends_with("_date") && v.find_first_not_of("0123456789") == std::string::npos;
      out << " " << field << "=\"" << (time ? Time(std::atoll(v.c_str())) : v) << "\"";
    }
  if (o.kind == cvtest::ObjectKind::DistributionList) out << " members=" << o.members.size();
  if (const size_t n = state.AttachmentsOf(o.id).size()) out << " attachments=" << n;
  out << " (changed " << Time(o.last_modified) << " UTC)";
  return out.str();
}

// Runs the commands of standard input against the state.
void RunCommands(cvtest::ServerState& state) {
  for (std::string line; std::getline(std::cin, line); std::cout << ".\n" << std::flush) {
    const auto w = cvplatform::SplitWords(line);
    if (w.empty()) continue;
    if (w[0] == "summary" && w.size() == 2) {
      std::map<std::string, int> kinds;
      int folders = 0, occurrences = 0, deleted = 0, attachments = 0;
      for (const auto& f : state.FoldersAs(w[1])) {
        ++folders;
        for (const auto& o : state.Objects(f.id)) {
          if (o.recurrence_position > 0) {
            ++occurrences;
            continue;
          }
          ++kinds[cvtest::KindName(o.kind)];
          deleted += static_cast<int>(o.delete_exceptions.size());
          attachments += static_cast<int>(state.AttachmentsOf(o.id).size());
        }
      }
      std::cout << folders << " folders";
      for (const auto& [kind, n] : kinds) std::cout << ", " << n << " " << kind << "(s)";
      std::cout << ", " << occurrences << " modified and " << deleted << " deleted occurrence(s), " << attachments
                << " attachment(s)\n";
    } else if (w[0] == "show" && w.size() == 2) {
      const int64_t folder = std::atoll(w[1].c_str());
      if (auto f = state.Folder(folder)) std::cout << "folder " << folder << " \"" << f->title << "\"\n";
      for (const auto& o : state.Objects(folder)) {
        if (o.recurrence_position > 0) continue;
        std::cout << "  " << ObjectLine(state, o) << "\n";
        for (const auto& occ : state.Occurrences(o.id))
          std::cout << "    modified occurrence of " << Time(occ.recurrence_date_position) << ": "
                    << ObjectLine(state, occ) << "\n";
        for (cvtest::Stamp d : o.delete_exceptions) std::cout << "    deleted occurrence of " << Time(d) << "\n";
      }
    } else if (w[0] == "set" && w.size() == 4) {
      std::cout << (state.SetField(std::atoll(w[1].c_str()), w[2], w[3]) ? "changed " : "no object ") << w[1]
                << "\n";
    } else if (w[0] == "delete" && w.size() == 2) {
      std::cout << (state.DeleteObject(std::atoll(w[1].c_str())) ? "deleted " : "no object ") << w[1] << "\n";
    } else {
      std::cout << "unknown command: " << line << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  cvtest::GroupwareServer::Options options;
  std::string cert_file, key_file, state_file;
  bool commands = false;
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
    } else if (arg == "--commands") {
      commands = true;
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
  if (!commands) pthread_sigmask(SIG_BLOCK, &stop, nullptr);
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
    if (commands) {
      RunCommands(server.state());
    } else {
      int sig = 0;
      sigwait(&stop, &sig);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cvserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
