// The directory load at scale: a full load of 5 000 users in 200 groups from
// the simulated server into a fresh store (request, answer, address book,
// directory cache), beside its fair floor: the same 5 001 contacts and 200
// lists written and saved through the same wrappers into the same store in a
// plain loop, the store's own cost of the entries the load writes. Prints
// the load's ratio to the floor and the load's peak memory.
//
//   build/bench/groupuser_bench        (runs in temporary $CVLINK_HOME folders)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_debugging.h"
#include "core/items/TLibOlContact.h"
#include "core/items/Unit_Distribution.h"
#include "core/mapi/named_props.h"
#include "core/mapi/Unit_Mapi.h"
#include "support/scenario.h"
#include "sync/Unit_groupuser.h"

namespace {

const int kUsers = getenv("CV_BENCH_USERS") ? atoi(getenv("CV_BENCH_USERS")) : 5000;
constexpr int kGroups = 200;

std::string UserId(int i) { return "user" + std::to_string(i); }

// 5 000 users, each in one of 200 groups of 25, and "mailadmin".
void SeedDirectory(cvtest::ServerState& state) {
  state.AddUser({.uid = "mailadmin", .surename = "Mail Admin", .mail = "mailadmin@example.org"});
  for (int i = 0; i < kUsers; ++i)
    state.AddUser({.uid = UserId(i),
                   .forename = "Given" + std::to_string(i),
                   .surename = "Family" + std::to_string(i),
                   .mail = UserId(i) + "@example.org"});
  for (int g = 0; g < kGroups; ++g) {
    cvtest::DirGroup group{.uid = "group" + std::to_string(g)};
    for (int i = g; i < kUsers; i += kGroups) group.members.push_back(UserId(i));
    state.AddGroup(std::move(group));
  }
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double load_ms = 0, floor_ms = 0;
long load_growth_kb = 0;

void BM_DirectoryFullLoad(benchmark::State& st) {
  bool complete = true;
  for (auto _ : st) {
    st.PauseTiming();
    SetSplashFactory(nullptr);
    auto sc = std::make_unique<cvtest::Scenario>(cvtest::Scenario::Options{.seed = SeedDirectory, .keep_lines = false});
    MapiSession = ComPtr<IMAPISession>::Share(sc->session());
    auto worker = sc->Worker<TGroupUserRetrieve>(sc->Info(), sc->Profile());
    long before = PeakRssKb();
    auto start = std::chrono::steady_clock::now();
    st.ResumeTiming();

    worker->RunOneCycle();

    st.PauseTiming();
    load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    load_growth_kb = std::max(load_growth_kb, PeakRssKb() - before);
    complete = complete && bypass_messages.Count() == sc->state().Users().size() + sc->state().Groups().size();
    worker.reset();
    MapiSession.reset();
    sc.reset();
    st.ResumeTiming();
  }
  if (!complete) st.SkipWithError("not every entry was written");
  st.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024;
  st.counters["load_growth_MB"] = static_cast<double>(load_growth_kb) / 1024;
}

// The entries of the load and nothing else: every user's contact with the
// same fields, the same compose steps and the same forced save, and every
// group's list with the same members, in a fresh store.
void BM_DirectoryFairFloor(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto sc = std::make_unique<cvtest::Scenario>(cvtest::Scenario::Options{.no_seed = true, .keep_lines = false});
    MapiSession = ComPtr<IMAPISession>::Share(sc->session());
    auto folder = open_default_folder(PR_IPM_CONTACT_ENTRYID, sc->store());
    auto start = std::chrono::steady_clock::now();
    st.ResumeTiming();

    auto user = [&](const std::string& uid, const std::string& given, const std::string& family,
                    const std::string& mail) {
      TLibOlContact contact(MapiSession.get());
      ComPtr<IMessage> message;
      contact.CreateInFolder(folder.get(), message);
      contact.SetSurname(family);
      contact.SetGivenName(given);
      contact.SetDisplayName(given.empty() ? family : given + " " + family);
      contact.SetNote("CV internal user");
      contact.SetCategories("CV User");
      contact.ComposeSubject();
      contact.ComposeFileAs();
      contact.SetEmail1(mail);
      set_named_string(message.get(), NamedProps::kUid, uid);
      contact.UpdateEmailList();
      contact.Save(FORCE_SAVE);
    };
    user("mailadmin", "", "Mail Admin", "mailadmin@example.org");
    for (int i = 0; i < kUsers; ++i)
      user(UserId(i), "Given" + std::to_string(i), "Family" + std::to_string(i), UserId(i) + "@example.org");
    for (int g = 0; g < kGroups; ++g) {
      TLibOlDistribution list;
      ComPtr<IMessage> message;
      list.CreateInFolder(folder.get(), message);
      const std::string id = "group" + std::to_string(g);
      list.SetDisplayName(id);
      list.SetCategories("CV User");
      for (int i = g; i < kUsers; i += kGroups)
        add_distlist_member(sc->session(), message.get(),
                            "Given" + std::to_string(i) + " Family" + std::to_string(i), UserId(i) + "@example.org",
                            nullptr, "0", "");
      set_named_string(message.get(), NamedProps::kUid, id);
      list.Save();
      list.Attach(message.get());
    }

    st.PauseTiming();
    floor_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    MapiSession.reset();
    sc.reset();
    st.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_DirectoryFullLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DirectoryFairFloor)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (load_ms > 0 && floor_ms > 0)
    std::printf("full load %.0f ms, fair floor (the same entries saved) %.0f ms: load/floor %.2f; the load grew the"
                " peak by %.1f MB\n",
                load_ms, floor_ms, load_ms / floor_ms, static_cast<double>(load_growth_kb) / 1024);
  return 0;
}
