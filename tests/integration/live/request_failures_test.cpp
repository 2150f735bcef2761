// What the user sees when the server cannot be used: the real host with the
// add-in against the simulated server, which refuses the password, is
// stopped, or is named by an address nobody knows. The status box names the
// cause, the alert list gets one line for it, and a good answer clears the
// status box.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "server/seed.h"
#include "server/servlets.h"
#include "support/host_script.h"
#include "support/live_host.h"
#include "support/temp_home.h"
#include "support/temp_runtime_dir.h"

namespace fs = std::filesystem;

namespace {

// The lines the host printed that start with "cvhost: " + start.
std::vector<std::string> LinesStarting(const std::string& out, const std::string& start) {
  std::vector<std::string> lines;
  const std::string prefix = "cvhost: " + start;
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    if (at > 0 && out[at - 1] != '\n') continue;
    lines.push_back(out.substr(at, out.find('\n', at) - at));
  }
  return lines;
}

// How many lines of the alert page, as the settings dialog lists them, hold text.
size_t AlertLinesHolding(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (const auto& line : LinesStarting(out, "control Memo2 line "))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

class RequestFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(cvtest::HostProgram())) GTEST_SKIP() << "cvhost is not built (a build without Qt)";
    StartServer(0);
  }
  void StartServer(uint16_t port) {
    cvtest::GroupwareServer::Options options;
    options.port = port;
    sim_.emplace(options);
    cvtest::SeedDemo(sim_->state());
    sim_->state().UseRealClock();
  }

  cvtest::TempHome home_;
  cvtest::TempRuntimeDir run_;
  std::optional<cvtest::SimulatedServer> sim_;
};

TEST_F(RequestFailures, EachCauseIsShownAndToldOnceAndTheNextAnswerClearsIt) {
  cvtest::LiveHost host;
  ASSERT_TRUE(host.Running());
  const std::string url = sim_->BaseUrl();
  const uint16_t port = sim_->server().port();
  std::string out = host.Run("trace\nmachine-setting cvip " + url +
                             "\nmachine-setting useproxy n\n"
                             "answer Edit2=anna Edit3=secret OK\n"
                             "start\nexplorer\nwait-idle 60000\n");
  ASSERT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;

  const std::string unknown = "http://cvlink-test.invalid:" + std::to_string(port);
  const fs::path shot = fs::path(CVLINK_BINARY_DIR) / "screenshots" / "status-login-refused.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  struct Case {
    const char* what;
    std::function<std::string()> fail, mend;  // each returns host lines to run
    std::string result;                       // as the item fetch logs it
    std::string shown, line;
  } cases[] = {
      {"wrong password", [] { return std::string("setting password wrong\n"); },
       [] { return std::string("setting password secret\n"); }, "401", "Login refused by the server",
       "The server " + url + " refused the user name or password (HTTP 401)."},
      {"server stopped",
       [&] {
         sim_.reset();
         return std::string();
       },
       [&] {
         StartServer(port);
         return std::string();
       },
       "-1", "No connection to the server", "The server " + url + " could not be reached (result -1)"},
      {"unknown host", [&] { return "setting cvip " + unknown + "\n"; }, [&] { return "setting cvip " + url + "\n"; },
       "-1", "No connection to the server", "The server " + unknown + " could not be reached (result -1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two fetches fail (the user opens two folders); each shows the cause.
    out = host.Run(c.fail() + "folder Contacts\nawait \"Resp:" + c.result + " \" 20000\nstatus\n" +
                   (c.shown.starts_with("Login") ? "screenshot " + shot.string() + "\n" : std::string()) +
                   "folder Tasks\nawait \"Resp:" + c.result + " \" 20000\nstatus\n"
                   "answer list=Memo2 BitBtn2\nmenu\n");
    const auto status = LinesStarting(out, "status: ");
    ASSERT_EQ(status.size(), 2u) << out;
    for (const auto& s : status) {
      EXPECT_NE(s.find(" text=\"" + c.shown + "\""), std::string::npos) << s;
      EXPECT_NE(s.find(" tooltip=\"" + c.line), std::string::npos) << s;
      EXPECT_NE(s.find(" enabled=0 "), std::string::npos) << s;
    }
    // One line for the cause, however many requests failed.
    EXPECT_EQ(AlertLinesHolding(out, c.line), 1u) << out;

    // The next good answer clears the status box.
    out = host.Run(c.mend() + "folder Contacts\nawait \"Resp:207 \" 20000\nstatus\n");
    ASSERT_TRUE(cvtest::HostSaid(out, "await: seen \"Resp:207 \"")) << out;
    const auto cleared = LinesStarting(out, "status: ");
    ASSERT_EQ(cleared.size(), 1u) << out;
    EXPECT_EQ(cleared[0].find(c.shown), std::string::npos) << cleared[0];
    EXPECT_EQ(cleared[0].find("The server "), std::string::npos) << cleared[0];
  }
  EXPECT_TRUE(fs::exists(shot)) << host.Output();
  EXPECT_EQ(host.Finish(), 0) << host.Output();
}

// The user changes a contact and makes one while the server is stopped, and
// quits: the changes wait in the profile. The next start, with the server
// back, sends them.
TEST_F(RequestFailures, ChangesMadeWhileTheServerIsDownArriveAfterTheRestart) {
  const uint16_t port = sim_->server().port();
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    std::string out = host.Run("trace\nmachine-setting cvip " + sim_->BaseUrl() +
                               "\nmachine-setting useproxy n\n"
                               "answer Edit2=anna Edit3=secret OK\n"
                               "start\nexplorer\nwait-idle 60000\nfolder Contacts\nwait-idle 60000\n");
    ASSERT_TRUE(cvtest::HostSaid(out, "wait-idle: idle")) << out;
    sim_.reset();
    // The dispatcher tries both and keeps them.
    out = host.Run("change Contacts \"Tom Schulz\" PR_COMPANY_NAME=\"Schulz Logistics\"\n"
                   "create Contacts IPM.Contact \"Erik Lund\" PR_GIVEN_NAME=Erik PR_SURNAME=Lund\n"
                   "await \"[ipm.contact] Response=-\" 30000\n");
    ASSERT_TRUE(cvtest::HostSaid(out, "await: seen \"[ipm.contact] Response=-\"")) << out;
    EXPECT_EQ(host.Finish(), 0) << host.Output();
  }
  StartServer(port);
  {
    cvtest::LiveHost host;
    ASSERT_TRUE(host.Running());
    EXPECT_TRUE(cvtest::HostSaid(host.Run("trace\nstart\nexplorer\nwait-idle 60000\n"), "wait-idle: idle"))
        << host.Output();
    EXPECT_EQ(host.Finish(), 0) << host.Output();
  }
  EXPECT_EQ(sim_->state().Object(1002)->Field("company"), "Schulz Logistics");
  int erik = 0;
  for (const auto& o : sim_->state().Objects(21)) erik += o.Field("last_name") == "Lund";
  EXPECT_EQ(erik, 1);
}

}  // namespace
