// The folder-tree synchronisation on a tree of 500 folders (50 below the
// private root, nine below each of them, with permissions for a group): the
// first mirror into an empty store, and a re-sync of the same, unchanged
// tree (the whole tree answered again, nothing to write), with the profile's
// durable record open as in the add-in. Both run the real
// worker's cycle against the simulated server's state over loopback HTTP;
// the re-sync's share of the first mirror is printed.
//
//   build/bench/folders_bench            (runs in a temporary $CVLINK_HOME)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "support/scenario.h"
#include "sync/Unit_Folders.h"
#include "sync/durable_record.h"

namespace {

constexpr int kTop = 50;
constexpr int kChildren = 9;  // 50 + 50 * 9 = 500 folders

void TreeSeed(cvtest::ServerState& s) {
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg"});
  s.AddUser({.uid = "ben", .password = "secret", .forename = "Ben", .surename = "Ott"});
  s.AddGroup({.uid = "staff", .members = {"anna", "ben"}});
  const std::vector<cvtest::Permission> permissions = {{"admin_user", "anna", 128, 128, 128, 128},
                                                       {"group", "staff", 0, 2, 0, 0}};
  const char* modules[] = {"contact", "calendar", "task"};
  for (int t = 0; t < kTop; ++t) {
    const int64_t top = s.AddFolder({.parent = 1, .module = modules[t % 3], .title = "Project " + std::to_string(t),
                                     .owner = "anna", .permissions = permissions});
    for (int c = 1; c <= kChildren; ++c)
      s.AddFolder({.parent = top, .module = modules[c % 3],
                   .title = "Part " + std::to_string(c) + " of " + std::to_string(t), .owner = "anna",
                   .permissions = permissions});
  }
}

double first_ms_total = 0, resync_ms_total = 0;

void BM_FirstMirrorAndUnchangedResync(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration first{}, resync{};
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sc = std::make_unique<cvtest::Scenario>(cvtest::Scenario::Options{.seed = TreeSeed, .keep_lines = false});
    if (!sc->ok()) {
      state.SkipWithError("no store");
      break;
    }
    // The profile's durable record, as the hook-in opens it: the pass keeps
    // the folders' agreed states there.
    if (auto file = TDurableRecord::FileOf(sc->Profile())) SetCurrentRecord(TDurableRecord::Open(*file));
    auto worker = sc->Worker<ThreadFolders>(60000, sc->Info(), sc->Profile());
    state.ResumeTiming();

    auto t0 = Clock::now();
    worker->RunOneCycle();
    auto t1 = Clock::now();
    TRegs().WriteString("", kRegLastSyncFolder, "0");  // the whole, unchanged tree again
    FolderChangeQueue.TakeAll();                        // as the folder sender would have taken the echoes
    worker->RunOneCycle();
    auto t2 = Clock::now();

    state.PauseTiming();
    if (!sc->CompareTree().empty()) state.SkipWithError("the tree was not mirrored");
    first += t1 - t0;
    resync += t2 - t1;
    ++runs;
    worker.reset();
    cvplatform::mapi::WaitForNotifications();
    SetCurrentRecord(nullptr);
    sc.reset();
    state.ResumeTiming();
  }
  if (runs == 0) return;
  const double first_ms = std::chrono::duration<double, std::milli>(first).count() / static_cast<double>(runs);
  const double resync_ms = std::chrono::duration<double, std::milli>(resync).count() / static_cast<double>(runs);
  state.counters["first_mirror_ms"] = first_ms;
  state.counters["unchanged_resync_ms"] = resync_ms;
  state.counters["resync_share_of_first"] = resync_ms / first_ms;
  first_ms_total = first_ms;
  resync_ms_total = resync_ms;
}
BENCHMARK(BM_FirstMirrorAndUnchangedResync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (first_ms_total > 0)
    std::printf("500 folders: first mirror %.1f ms, unchanged re-sync %.1f ms, re-sync share %.2f\n", first_ms_total,
                resync_ms_total, resync_ms_total / first_ms_total);
  return 0;
}
