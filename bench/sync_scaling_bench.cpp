// The first sync of one large contacts folder at 10 000, 50 000 and 100 000
// contacts, each carrying every field the engine maps (as a server that sends
// every field has them), beside its fair floor at the same size: the same
// contacts with the same fields written in a plain loop through the same
// wrapper into the same store (tests/support/fair_floor.h). Prints per size
// the time per contact, the ratio to the floor, the ratio of the time per
// contact to the 10 000 figure, and the client's peak memory; the same
// ratios of the client's CPU time (all its threads) stand beside them, as
// the wall time of durable saves moves with the machine's other disk work.
//
// Every sync and every floor runs in a fresh process of this program (so that
// each peak is its own), and the simulated server in one more (so that only
// the client's memory counts).
//
// On a busy machine the wall time of durable saves moves a lot from run to
// run: CV_BENCH_RUNS=3 runs floor and sync three times each, in turns, and
// keeps the best.
//
//   build/bench/sync_scaling_bench      (runs in temporary $CVLINK_HOME folders)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/TRegs.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "support/contacts_folder_seed.h"
#include "support/fair_floor.h"
#include "support/process.h"
#include "support/scenario.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

// A "Vm...:" line of /proc/self/status in KiB; -1 when absent.
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// The CPU time of this process so far (every thread, user and system), in
// seconds: beside the wall time, a figure the other work on the machine and
// the disk's waits move far less.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// --- The server process ------------------------------------------------------

// anna's contacts folder with n contacts, each a second older than the next.
void SeedContacts(cvtest::ServerState& state, int n) {
  cvtest::SeedContactsFolder(state);
  for (int i = 0; i < n; ++i)
    state.AddObject({.folder = cvtest::kSeedContactsFolder, .kind = cvtest::ObjectKind::Contact,
                     .created_by = "anna", .fields = cvtest::FullContactFields(i),
                     .last_modified = cvtest::kDefaultStart - static_cast<int64_t>(n - i) * 1000});
}

// Serves the seeded state on port until SIGTERM; `ready` is created once the
// state is complete.
int Serve(int n, int port, const std::string& ready) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  cvtest::GroupwareServer::Options options;
  options.port = static_cast<uint16_t>(port);
  cvtest::SimulatedServer server(options);
  SeedContacts(server.state(), n);
  std::ofstream(ready) << server.BaseUrl() << "\n";
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

// --- The client processes ----------------------------------------------------

// One line of figures on standard output.
void Report(double seconds, double cpu_seconds, int written, long idle_kib) {
  std::printf("figures %.6f %.6f %d %ld %ld\n", seconds, cpu_seconds, written, StatusKib("VmHWM"), idle_kib);
  std::fflush(stdout);
}

// The first sync of the server's contacts folder into an empty store: the
// item retrieval of that one folder, as its worker runs it.
int ClientSync(int n) {
  cvtest::Scenario sc(cvtest::Scenario::Options{.no_seed = true, .keep_lines = false});
  if (!sc.ok()) return 3;
  const std::filesystem::path ready = std::filesystem::temp_directory_path() /
                                      ("cvscaling-ready-" + std::to_string(getpid()));
  const int port = cvtest::FreeLoopbackPort();
  cvtest::ChildProcess server({"/proc/self/exe", "--serve", std::to_string(n), std::to_string(port), ready.string()});
  // Seeding 100 000 contacts takes a while.
  for (int i = 0; i < 6000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(ready) || !cvtest::WaitForListener(port, 10000)) return 4;
  std::string url;
  std::ifstream(ready) >> url;
  std::filesystem::remove(ready);

  MapiSession = ComPtr<IMAPISession>::Share(sc.session());
  TRegs().WriteString("", kRegServer, url);
  TURLInfo info = sc.Info();
  info.Server = url;
  ServerInfo.Set(info);
  ComPtr<IMAPIFolder> contacts = cvtest::LinkContactsFolder(sc);
  if (!contacts) return 5;
  auto items = sc.Worker<thread_folder_element_retrieve>(info, 3000, sc.Profile());
  const long idle = StatusKib("VmRSS");
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto e = cvtest::EntryIdOf(contacts.get());
  SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
  items->RunOneCycle();
  cvplatform::mapi::WaitForNotifications();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  Report(seconds, cpu, static_cast<int>(get_content_count(contacts.get())), idle);
  items.reset();
  MapiSession.reset();
  return 0;
}

// The fair floor: the same n contacts written in a plain loop.
int ClientFloor(int n) {
  cvtest::Scenario sc(cvtest::Scenario::Options{.no_seed = true, .keep_lines = false});
  if (!sc.ok()) return 3;
  MapiSession = ComPtr<IMAPISession>::Share(sc.session());
  ComPtr<IMAPIFolder> contacts = sc.env().Special(PR_IPM_CONTACT_ENTRYID);
  const long idle = StatusKib("VmRSS");
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  int written = 0;
  for (int i = 0; i < n; ++i)
    if (cvtest::FloorContact(sc.session(), contacts.get(), std::to_string(100000 + i), cvtest::FullContactFields(i)))
      ++written;
  cvplatform::mapi::WaitForNotifications();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Report(seconds, CpuSeconds() - cpu0, written, idle);
  MapiSession.reset();
  return 0;
}

// --- The benchmark -----------------------------------------------------------

struct Run {
  bool ok = false;
  std::string error;
  double seconds = 0, cpu_seconds = 0;
  int written = 0;
  double peak_mib = 0, idle_mib = 0;
};

// Runs this program as a client of the given mode for n contacts.
Run RunClient(const char* mode, int n) {
  Run run;
  const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                    ("cvscaling-" + std::string(mode) + "-" + std::to_string(getpid()) + ".log");
  const int code = cvtest::RunProgram({"/proc/self/exe", "--client", mode, std::to_string(n)}, log.string());
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("figures ", 0) != 0) continue;
    std::istringstream f(line.substr(8));
    long peak = 0, idle = 0;
    f >> run.seconds >> run.cpu_seconds >> run.written >> peak >> idle;
    run.peak_mib = peak / 1024.0;
    run.idle_mib = idle / 1024.0;
    run.ok = true;
  }
  in.close();
  std::filesystem::remove(log);
  if (!run.ok) run.error = std::string(mode) + " process ended with " + std::to_string(code) + " and no figures";
  return run;
}

// Runs of each size: CV_BENCH_RUNS, else one.
const int kRuns = getenv("CV_BENCH_RUNS") ? std::max(1, atoi(getenv("CV_BENCH_RUNS"))) : 1;

// Folds a further run into the kept one: the first run, or a failed one,
// as it is; else the lower times and the higher peak.
void Keep(Run& kept, const Run& run, int index) {
  if (index == 0 || !run.ok || !kept.ok) {
    if (index == 0 || kept.ok) kept = run;
    return;
  }
  kept.seconds = std::min(kept.seconds, run.seconds);
  kept.cpu_seconds = std::min(kept.cpu_seconds, run.cpu_seconds);
  kept.written = std::min(kept.written, run.written);
  kept.peak_mib = std::max(kept.peak_mib, run.peak_mib);
  kept.idle_mib = std::max(kept.idle_mib, run.idle_mib);
}

double per_contact_10k_ms = 0, cpu_per_contact_10k_ms = 0;

void BM_FirstSyncScaling(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Run sync, floor;
  for (auto _ : state) {
    // Floor and sync take turns; each keeps its best time and CPU time and
    // its highest peak.
    for (int run = 0; run < kRuns; ++run) {
      Keep(floor, RunClient("floor", n), run);
      Keep(sync, RunClient("sync", n), run);
    }
    state.SetIterationTime(sync.seconds);
  }
  if (!floor.ok || floor.written != n) {
    state.SkipWithError(floor.ok ? "the fair floor did not write every contact" : floor.error.c_str());
    return;
  }
  const double per_contact_ms = 1000.0 * sync.seconds / n;
  const double cpu_per_contact_ms = 1000.0 * sync.cpu_seconds / n;
  if (n == 10000 && sync.ok && sync.written == n) {
    per_contact_10k_ms = per_contact_ms;
    cpu_per_contact_10k_ms = cpu_per_contact_ms;
  }
  state.counters["floor_s"] = floor.seconds;
  state.counters["floor_ms_per_contact"] = 1000.0 * floor.seconds / n;
  state.counters["floor_peak_MiB"] = floor.peak_mib;
  state.counters["sync_s"] = sync.seconds;
  state.counters["sync_ms_per_contact"] = per_contact_ms;
  state.counters["sync_vs_floor"] = sync.seconds / floor.seconds;
  state.counters["floor_cpu_s"] = floor.cpu_seconds;
  state.counters["sync_cpu_s"] = sync.cpu_seconds;
  state.counters["sync_vs_floor_cpu"] = sync.cpu_seconds / floor.cpu_seconds;
  state.counters["sync_peak_MiB"] = sync.peak_mib;
  state.counters["idle_MiB"] = sync.idle_mib;
  state.counters["written"] = sync.written;
  if (per_contact_10k_ms > 0) state.counters["per_contact_vs_10k"] = per_contact_ms / per_contact_10k_ms;
  if (cpu_per_contact_10k_ms > 0)
    state.counters["cpu_per_contact_vs_10k"] = cpu_per_contact_ms / cpu_per_contact_10k_ms;
  static std::string why;
  if (!sync.ok) {
    why = sync.error;
    state.SkipWithError(why.c_str());
  } else if (sync.written != n) {
    why = "the first sync of " + std::to_string(n) + " contacts wrote " + std::to_string(sync.written) +
          " of them (peak " + std::to_string(static_cast<int>(sync.peak_mib)) + " MiB)";
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_FirstSyncScaling)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The processes the benchmark starts: the server, and a client of one size.
  if (argc == 5 && std::string(argv[1]) == "--serve") return Serve(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--client") {
    const std::string mode = argv[2];
    const int n = std::atoi(argv[3]);
    return mode == "sync" ? ClientSync(n) : mode == "floor" ? ClientFloor(n) : 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
