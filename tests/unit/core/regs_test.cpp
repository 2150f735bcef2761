#include "core/TRegs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/protect/protect.h"
#include "platform/registry/registry.h"
#include "support/diag_capture.h"
#include "support/temp_home.h"

using cvplatform::registry::Hive;
using cvplatform::registry::Key;

namespace {

std::string KeyPath(std::string_view subkey) { return cvplatform::registry::JoinKeyPath(kSettingsKey, subkey); }

// The value as it lies in the hive, without TRegs in between.
std::optional<std::string> Raw(std::string_view name, std::string_view subkey = "") {
  auto key = Key::Open(Hive::CurrentUser, KeyPath(subkey), false);
  return key ? key->ReadString(name) : std::nullopt;
}

void PutRaw(std::string_view name, std::string_view value) {
  Key::Open(Hive::CurrentUser, kSettingsKey, true)->WriteString(name, value);
}

// Counts calls of the failure path instead of ending the process.
class FailureCounter {
 public:
  FailureCounter() {
    previous_ = TRegs::SetFailureHandler([this](std::string_view message) {
      ++calls;
      last = std::string(message);
    });
  }
  ~FailureCounter() { TRegs::SetFailureHandler(previous_); }
  std::atomic<int> calls{0};
  std::string last;

 private:
  TRegs::FailureHandler previous_;
};

TEST(Regs, MissingValueReadsEmptyAndCreatesTheKey) {
  cvtest::TempHome home;
  FailureCounter failures;
  TRegs regs;
  EXPECT_FALSE(Key::Open(Hive::CurrentUser, KeyPath("MyProfile"), false));
  EXPECT_EQ(regs.ReadString("MyProfile", kRegUserName), "");
  EXPECT_TRUE(Key::Open(Hive::CurrentUser, KeyPath("MyProfile"), false));
  EXPECT_EQ(regs.ReadString("", kRegPassword), "");
  EXPECT_EQ(failures.calls, 0);
}

TEST(Regs, CreateKeyWithEmptySubkeyCreatesTheSettingsKey) {
  cvtest::TempHome home;
  TRegs regs;
  regs.CreateKey("");
  EXPECT_TRUE(Key::Open(Hive::CurrentUser, "Software\\Halden\\cvlink", false));
  regs.CreateKey("groupuser\\users");
  EXPECT_TRUE(Key::Open(Hive::CurrentUser, "Software\\Halden\\cvlink\\groupuser\\users", false));
}

TEST(Regs, ValueNamesIgnoreCaseForPlainAndProtectedValues) {
  cvtest::TempHome home;
  TRegs regs;
  regs.WriteString("", "UserName", "alice");
  EXPECT_EQ(regs.ReadString("", "USERNAME"), "alice");
  regs.WriteString("", "PassWord", "pa55");
  EXPECT_EQ(regs.ReadString("", "password"), "pa55");
  EXPECT_TRUE(cvplatform::protect::is_protected(*Raw("PASSWORD")));
  regs.WriteString("", "cvip", "https://groupware.example/");
  EXPECT_EQ(Raw("cvip"), "https://groupware.example/");  // other values are stored unchanged
}

TEST(Regs, PlainPasswordReadsUnchangedAndIsStoredProtectedAtNextWrite) {
  cvtest::TempHome home;
  TRegs regs;
  PutRaw("password", "old-clear");
  EXPECT_EQ(regs.ReadString("", kRegPassword), "old-clear");
  regs.WriteString("", kRegPassword, "new-secret");
  const std::string stored = *Raw("password");
  EXPECT_TRUE(cvplatform::protect::is_protected(stored));
  EXPECT_EQ(stored.find("new-secret"), std::string::npos);
  EXPECT_EQ(regs.ReadString("", kRegPassword), "new-secret");
  // An emptied password has nothing to protect and reads empty.
  regs.WriteString("", kRegPassword, "");
  EXPECT_EQ(Raw("password"), "");
  EXPECT_EQ(regs.ReadString("", kRegPassword), "");
}

TEST(Regs, PlainProxyPasswordIsStoredProtectedWhenRead) {
  cvtest::TempHome home;
  TRegs regs;
  PutRaw("proxypassword", "proxy-clear");
  EXPECT_EQ(regs.ReadString("", kRegProxyPassword), "proxy-clear");
  const std::string stored = *Raw("proxypassword");
  EXPECT_TRUE(cvplatform::protect::is_protected(stored));
  EXPECT_EQ(stored.find("proxy-clear"), std::string::npos);
  EXPECT_EQ(regs.ReadString("", kRegProxyPassword), "proxy-clear");
}

TEST(Regs, ProtectedValueThatDoesNotOpenReadsEmptyAndIsLoggedWithoutContent) {
  cvtest::TempHome home;
  cvtest::DiagnosticCapture diag;
  TRegs regs;
  regs.WriteString("", kRegPassword, "moved-secret");
  PutRaw("proxypassword", *Raw("password"));  // bound to another value name
  EXPECT_EQ(regs.ReadString("", kRegProxyPassword), "");
  std::filesystem::remove(cvplatform::protect::KeyFile());  // written with a key that is gone
  EXPECT_EQ(regs.ReadString("", kRegPassword), "");
  EXPECT_NE(diag.Text().find("proxypassword"), std::string::npos);
  EXPECT_EQ(diag.Text().find("moved-secret"), std::string::npos);
}

TEST(Regs, KeptReadsFollowEveryChangeOfTheHive) {
  cvtest::TempHome home;
  TRegs regs;
  regs.WriteString("", kRegServer, "https://one.example/");
  EXPECT_EQ(regs.ReadString("", kRegServer), "https://one.example/");
  EXPECT_EQ(regs.ReadString("", kRegServer), "https://one.example/");  // kept
  // Written by another thread of this process.
  std::thread([] { TRegs().WriteString("", kRegServer, "https://two.example/"); }).join();
  EXPECT_EQ(regs.ReadString("", kRegServer), "https://two.example/");
  // Written by another process: a connection of its own to the hive file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(cvplatform::registry::HiveFile(Hive::CurrentUser).c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE vals SET data='https://three.example/' WHERE name='cvip'", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(other), 1);
  sqlite3_close(other);
  EXPECT_EQ(regs.ReadString("", kRegServer), "https://three.example/");
  // Removed by another key of the same hive.
  Key::Open(Hive::CurrentUser, kSettingsKey, false)->DeleteValue(kRegServer);
  EXPECT_EQ(regs.ReadString("", kRegServer), "");
}

TEST(Regs, SettingsKeyThatCannotBeOpenedTakesTheFailurePathInEveryOperation) {
  cvtest::TempHome home;
  // The data home is a plain file: no hive can be made below it.
  std::ofstream(home.dir() / "home") << "not a folder";
  FailureCounter failures;
  TRegs regs;
  EXPECT_EQ(regs.ReadString("", kRegUserName), "");
  EXPECT_EQ(failures.calls, 1);
  EXPECT_EQ(failures.last, "Sorry, cant open the registry. Maybe I have no rights to open it ?");
  regs.WriteString("", kRegUserName, "x");
  regs.CreateKey("profile");
  EXPECT_EQ(failures.calls, 3);
}

TEST(RegsDeathTest, DefaultFailurePathEndsTheProcessWithExitCodeOne) {
  cvtest::TempHome home;
  std::ofstream(home.dir() / "home") << "not a folder";
  EXPECT_EXIT(TRegs().ReadString("", kRegUserName), ::testing::ExitedWithCode(1),
              "Sorry, cant open the registry");
}

// Eight threads, each with a profile subkey of its own plus the shared
// settings key, read and write at once: every read sees the thread's last
// write (or, for the shared proxy password, the one clear value), and nobody
// takes the failure path.
TEST(RegsConcurrency, EightThreadsReadAndWriteWithoutLosingAnything) {
  cvtest::TempHome home;
  FailureCounter failures;
  PutRaw("proxypassword", "shared-proxy");
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      TRegs regs;
      const std::string sub = "profile" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string v = std::to_string(t) + "-" + std::to_string(i);
        regs.WriteString(sub, kRegUserName, "user" + v);
        regs.WriteString(sub, kRegPassword, "pw" + v);
        regs.WriteString("", "lastsync" + std::to_string(t), v);
        if (regs.ReadString(sub, kRegUserName) != "user" + v) ++mismatches;
        if (regs.ReadString(sub, kRegPassword) != "pw" + v) ++mismatches;
        if (regs.ReadString("", "LASTSYNC" + std::to_string(t)) != v) ++mismatches;
        if (regs.ReadString("", kRegProxyPassword) != "shared-proxy") ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(failures.calls, 0);
  TRegs regs;
  for (int t = 0; t < kThreads; ++t) {
    const std::string last = std::to_string(t) + "-" + std::to_string(kRounds - 1);
    EXPECT_EQ(regs.ReadString("profile" + std::to_string(t), kRegPassword), "pw" + last);
    EXPECT_EQ(regs.ReadString("", "lastsync" + std::to_string(t)), last);
  }
  EXPECT_TRUE(cvplatform::protect::is_protected(*Raw("proxypassword")));
}

}  // namespace
