// The scenario harness for the engine: a temporary profile and store, the
// simulated server with a seeded state, the settings that point the workers
// at it, one pinned clock for both sides, and single worker cycles run
// synchronously on the test's thread.
//
//   TEST(FolderTree, FirstRunMirrorsTheTree) {
//     cvtest::Scenario sc;                                   // user "anna", demo seed
//     auto folders = sc.Worker<ThreadFolders>(60000, sc.Info(), sc.Profile());
//     ASSERT_TRUE(folders->RunOneCycle());                   // exactly one Cycle(), no thread
//     EXPECT_THAT(sc.CompareTree(), testing::IsEmpty());     // store == server
//     sc.Advance(5000);                                      // both clocks move 5 s
//     sc.state().RenameFolder(id, "Renamed");                // as another user
//     folders->RunOneCycle();
//     EXPECT_THAT(sc.CompareTree(), testing::IsEmpty());
//   }
//
// Options pick the login user and the seed (a function filling the state;
// SeedDemo by default). The harness sets the settings "username",
// "password" and "cvip", ProfileName, UserName, TimeZoneName (UTC unless
// told otherwise), SyncReady, and empties the queues, echo lists and alert
// list before and after the test. The debug lines of the test's own writes
// are collected synchronously (Lines(), TakeLines()). The wall clock that
// production code reads (platform/common/clock.h) is pinned to the server's
// clock and moves with Advance.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "server/servlets.h"
#include "support/compare.h"
#include "support/store_fixture.h"
#include "support/test_worker.h"

namespace cvtest {

// Runs single cycles of a worker W (derived from TWorkerThread) on the
// calling thread; the worker's own thread is never started. Construct it
// through Scenario::Worker or directly: CycleRunner<ThreadFolders> w(60000, info, profile).
template <class W>
class CycleRunner final : public W {
 public:
  template <class... Args>
  explicit CycleRunner(Args&&... args) : W(std::forward<Args>(args)...) {}
  ~CycleRunner() override {
    if (begun_) this->EndLoop();
  }

  // One Cycle() exactly as the worker's loop runs it (BeginLoop before the
  // first); false when the cycle ended by an exception.
  bool RunOneCycle() {
    if (!begun_) {
      begun_ = true;
      this->BeginLoop();
    }
    return this->RunCycle();
  }

  // The frame's fields, for assertions.
  using W::Info;
  using W::Session;
  using W::Store;
  using W::WaitTime;

 private:
  bool begun_ = false;
};

class Scenario {
 public:
  struct Options {
    std::string user = "anna";
    std::string password = "secret";
    // Fills the server's state; empty: SeedDemo.
    std::function<void(ServerState&)> seed{};
    bool no_seed = false;          // an empty server (only the login user)
    std::string time_zone = "UTC";  // TimeZoneName for the time conversions
    // Collects the debug lines for TakeLines; benchmarks turn it off, as the
    // add-in keeps no lines (with 100 000 items they fill tens of MiB).
    bool keep_lines = true;
  };

  Scenario();
  explicit Scenario(Options options);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  bool ok() const { return env_ && env_->ok(); }
  ServerState& state() { return sim_->state(); }
  SimulatedServer& sim() { return *sim_; }
  GroupwareServer& server() { return sim_->server(); }
  StoreEnv& env() { return *env_; }
  IMsgStore* store() const { return env_->store(); }
  IMAPISession* session() const { return env_->session(); }
  const std::string& User() const { return options_.user; }
  std::string Profile() const { return StoreEnv::kProfile; }
  // The request record the workers are created with (server, user, password).
  TURLInfo Info() const;

  // A worker of type W built from args, whose cycles the test runs.
  template <class W, class... Args>
  std::unique_ptr<CycleRunner<W>> Worker(Args&&... args) {
    return std::make_unique<CycleRunner<W>>(std::forward<Args>(args)...);
  }

  // Moves the server's clock and the wall clock by ms.
  void Advance(int64_t ms);

  // The debug lines written since the start (or the last TakeLines).
  std::vector<std::string> Lines() const;
  std::vector<std::string> TakeLines();
  bool HasLine(const std::string& text) const;

  // Differences between store and server (compare.h), as the login user sees them.
  std::vector<std::string> CompareTree() const;
  std::vector<std::string> CompareFolder(int64_t folder_id) const;

 private:
  Options options_;
  std::unique_ptr<StoreEnv> env_;
  std::unique_ptr<SimulatedServer> sim_;
  mutable std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

}  // namespace cvtest
