// The folder-tree synchronisation on a tree of 500 folders (50 below the
// private root, nine below each of them): the first mirror into an empty
// store, and a re-sync of the same, unchanged tree (the whole tree answered
// again, nothing to write). Both run the real worker's cycle against the
// simulated server over loopback HTTP; the re-sync's share of the first
// mirror is printed.
//
//   build/bench/folders_bench            (runs in a temporary $CVLINK_HOME)
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "server/groupware_server.h"
#include "support/store_fixture.h"
#include "sync/Unit_Folders.h"

namespace {

constexpr int kTop = 50;
constexpr int kChildren = 9;  // 50 + 50 * 9 = 500 folders

class BenchFolders : public ThreadFolders {
 public:
  using ThreadFolders::ThreadFolders;
  using ThreadFolders::Cycle;
};

std::string Response(int id, int parent, const char* module, const std::string& title) {
  return "<D:response><D:href>" + std::to_string(id) +
         "</D:href><D:propstat><D:prop><cv:object_status>CHANGED</cv:object_status><cv:type>private</cv:type>"
         "<cv:last_modified>1700000000000</cv:last_modified><cv:owner>user</cv:owner>"
         "<cv:defaultfolder>false</cv:defaultfolder><cv:title>" +
         title + "</cv:title><cv:folder_id>" + std::to_string(parent) + "</cv:folder_id><cv:module>" + module +
         "</cv:module><cv:permissions><cv:admin_user cv:folderpermission=\"128\" cv:objectreadpermission=\"128\" "
         "cv:objectwritepermission=\"128\" cv:objectdeletepermission=\"128\">user</cv:admin_user>"
         "<cv:group cv:folderpermission=\"0\" cv:objectreadpermission=\"2\" cv:objectwritepermission=\"0\" "
         "cv:objectdeletepermission=\"0\">staff</cv:group></cv:permissions></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string TreeAnswer() {
  const char* modules[] = {"contact", "calendar", "task"};
  std::string out;
  for (int t = 0; t < kTop; ++t) {
    int top = 1000 + t * (kChildren + 1);
    out += Response(top, 1, modules[t % 3], "Project " + std::to_string(t));
    for (int c = 1; c <= kChildren; ++c)
      out += Response(top + c, top, modules[c % 3], "Part " + std::to_string(c) + " of " + std::to_string(t));
  }
  return cvtest::Multistatus(out);
}

void BM_FirstMirrorAndUnchangedResync(benchmark::State& state) {
  const std::string answer = TreeAnswer();
  using Clock = std::chrono::steady_clock;
  Clock::duration first{}, resync{};
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cvtest::StoreEnv env;
    cvtest::GroupwareServer server;
    server.Route("PROPFIND", cvtest::kFoldersServlet,
                 [&](const cvtest::HttpRequest&) { return cvtest::HttpResponse::Xml(207, answer); });
    TRegs regs;
    regs.WriteString("", kRegUserName, "user");
    regs.WriteString("", kRegPassword, "secret");
    regs.WriteString("", kRegServer, server.BaseUrl());
    SyncReady = false;  // the worker's own loop stays idle; the cycles run here
    auto worker = TThread::Create<BenchFolders>(600000, TURLInfo{}, cvtest::StoreEnv::kProfile);
    state.ResumeTiming();

    auto t0 = Clock::now();
    worker->Cycle();
    auto t1 = Clock::now();
    regs.WriteString("", kRegLastSyncFolder, "0");  // the whole, unchanged tree again
    FolderChangeQueue.TakeAll();                     // as the folder sender would have taken the echoes
    worker->Cycle();
    auto t2 = Clock::now();

    state.PauseTiming();
    if (!find_folder_by_objectid(env.Special(PR_IPM_SUBTREE_ENTRYID).get(), "1499"))
      state.SkipWithError("the tree was not mirrored");
    first += t1 - t0;
    resync += t2 - t1;
    ++runs;
    worker->SignalStop();
    worker.reset();
    cvplatform::mapi::WaitForNotifications();
    FolderChangeQueue.TakeAll();
    bypass_folders.Clear();
    state.ResumeTiming();
  }
  const double first_ms = std::chrono::duration<double, std::milli>(first).count() / static_cast<double>(runs);
  const double resync_ms = std::chrono::duration<double, std::milli>(resync).count() / static_cast<double>(runs);
  state.counters["first_mirror_ms"] = first_ms;
  state.counters["unchanged_resync_ms"] = resync_ms;
  state.counters["resync_share_of_first"] = resync_ms / first_ms;
}
BENCHMARK(BM_FirstMirrorAndUnchangedResync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
