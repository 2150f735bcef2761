// Request preparation of the worker frame against the simulated server: the
// credentials are read afresh from the settings before every request, and
// none is made while one of them is empty; a worker blocked in a request
// does not hold up a waiter past its time limit.
#include <gtest/gtest.h>

#include <mutex>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "server/groupware_server.h"
#include "support/temp_home.h"
#include "support/test_worker.h"

using namespace std::chrono_literals;
using cvtest::TestWorker;
using cvtest::WaitUntil;

namespace {

class WorkerRequestsConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<cvtest::GroupwareServer>();
    server_->Route("PROPFIND", cvtest::kFoldersServlet,
                   [](const cvtest::HttpRequest&) { return cvtest::HttpResponse::Xml(207, cvtest::Multistatus("")); });
    regs_.WriteString("", kRegUserName, "user");
    regs_.WriteString("", kRegPassword, "secret");
    regs_.WriteString("", kRegServer, server_->BaseUrl());
    SyncReady = true;
  }
  void TearDown() override { SyncReady = false; }

  // A worker that sends one PROPFIND per cycle and keeps the results.
  std::shared_ptr<TestWorker> StartRequester(std::string stop_name) {
    TURLInfo info;
    info.Server = "http://127.0.0.1:1";  // stale: the settings say where to go
    return TThread::Create<TestWorker>(
        TWorkerSetup{.Interval = 10, .StopEventName = std::move(stop_name)},
        [this](TestWorker& w) {
          w.Info.Method = "PROPFIND";
          w.Info.Path = ::kFoldersServlet;  // below the server address
          TMemoryStream body("<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"/>");
          TMemoryStream answer;
          int status = w.SendRequest(body, answer);
          std::lock_guard lock(mu_);
          results_.push_back(status);
        },
        "no profile", info);
  }
  size_t Results() {
    std::lock_guard lock(mu_);
    return results_.size();
  }
  int LastResult() {
    std::lock_guard lock(mu_);
    return results_.empty() ? -100 : results_.back();
  }
  // Lets at least n more cycles run.
  void LetCyclesRun(size_t n = 3) {
    size_t target = Results() + n;
    ASSERT_TRUE(WaitUntil([&] { return Results() >= target; }, 5000ms));
  }

  cvtest::TempHome home_;
  TRegs regs_;
  std::unique_ptr<cvtest::GroupwareServer> server_;
  std::mutex mu_;
  std::vector<int> results_;
};

TEST_F(WorkerRequestsConcurrency, NoRequestWhileACredentialIsMissingAndFreshOnesEveryTime) {
  auto worker = StartRequester("requests credentials");
  LetCyclesRun();
  EXPECT_EQ(LastResult(), 207);
  EXPECT_EQ(server_->Requests().back().user, "user");

  for (std::string_view name : {kRegUserName, kRegPassword, kRegServer}) {
    SCOPED_TRACE(name);
    std::string kept = regs_.ReadString("", name);
    regs_.WriteString("", name, "");
    LetCyclesRun();  // a cycle that may have begun before the change ends first
    size_t before = server_->RequestCount();
    LetCyclesRun();
    EXPECT_EQ(server_->RequestCount(), before);
    EXPECT_EQ(LastResult(), TWorkerThread::NoRequest);
    regs_.WriteString("", name, kept);
    LetCyclesRun();
    EXPECT_EQ(LastResult(), 207);
    EXPECT_GT(server_->RequestCount(), before);
  }

  // A new password in the settings is used by the next request.
  server_->SetCredentials("user", "changed");
  regs_.WriteString("", kRegPassword, "changed");
  LetCyclesRun();
  LetCyclesRun();
  EXPECT_EQ(LastResult(), 207);
  worker->SignalStop();
  EXPECT_TRUE(worker->WaitFor(2000ms));
}

TEST_F(WorkerRequestsConcurrency, AWorkerBlockedInARequestDoesNotHoldTheWaiterPastItsLimit) {
  cvtest::Fault stall;
  stall.kind = cvtest::FaultKind::Stall;
  stall.path = cvtest::kFoldersServlet;
  server_->AddFault(stall);
  auto worker = StartRequester("requests stalled");
  ASSERT_TRUE(WaitUntil([&] { return server_->RequestCount() >= 1; }, 5000ms));
  worker->SignalStop();
  TThread* waited[] = {worker.get()};
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(TThread::WaitForAll(waited, 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  // The worker stays owned while it runs; once its request ends it leaves
  // its loop and is joined.
  server_.reset();
  EXPECT_TRUE(worker->WaitFor(10000ms));
  EXPECT_EQ(worker->cycles, 1);
}

}  // namespace
