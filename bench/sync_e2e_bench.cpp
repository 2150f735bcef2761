// The engine end to end against the simulated server on loopback: the
// folder-tree synchronisation and the item retrieval of every synchronised
// folder, run as their workers run them, on a large account (500 folders,
// 10 000 contacts, 2 000 appointments of which 200 weekly series):
//   - the first sync into an empty store;
//   - an incremental sync after 1 % of it changed on the server (5 folders
//     renamed, 100 contacts and 20 appointments changed, a second apart);
//   - an unchanged cycle (every folder asked again, nothing to write).
// Beside the first and the incremental sync, their fair floor: the same
// writes in a plain loop through the same wrappers into the same store,
// reading nothing back (tests/support/fair_floor.h): every folder made with
// the same properties, every item written with the same fields; then the
// changed items opened by their entry ids and rewritten, the renamed folders
// renamed.
// The argument runs it with the profile's durable record (the agreed states
// the folder tree and the senders keep) or without; the ratios of the first
// sync and of the unchanged cycle are printed, and whether the unchanged
// cycle wrote to the record at all.
// A figure that moves with the machine's load is better read as the best of
// several runs: CV_BENCH_RUNS=3 runs the whole sequence three times, each
// in a fresh store, and keeps each time's best (the ratios are those of the
// best times; the counts are the same in every run).
//
//   build/bench/sync_e2e_bench          (runs in a temporary $CVLINK_HOME)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "core/items/TLibOlAppointment.h"
#include "core/items/TLibOlContact.h"
#include "support/fair_floor.h"
#include "support/scenario.h"
#include "sync/Unit_Folders.h"
#include "sync/durable_record.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

constexpr int kFolders = 500;  // the three default folders among them
constexpr int kContacts = 10000;
constexpr int kAppointments = 2000;
constexpr int kSeries = 200;
constexpr int64_t kDay = 86400000;

struct SeedFolder {
  int64_t id = 0, parent = 0;
  std::string module, title;
};
struct Ids {
  int64_t calendar = 0, contacts = 0;
  std::vector<int64_t> folders, contact_ids, appointment_ids;
  std::vector<SeedFolder> all_folders;  // the default ones first
  std::vector<cvtest::FieldMap> contact_fields, appointment_fields;
};
Ids ids;

// Every object and folder of the seed gets a second of its own, before the
// clock's start, as an account filled over time has: the first sync's stamp
// then stands on the newest of them alone.
cvtest::Stamp SeedStamp(int n) { return cvtest::kDefaultStart - static_cast<int64_t>(n) * 1000; }

void BigSeed(cvtest::ServerState& s) {
  ids = {};
  int age = kFolders + kContacts + kAppointments;
  s.AddUser({.uid = "anna", .password = "secret", .forename = "Anna", .surename = "Berg",
             .mail = "anna@example.org"});
  auto folder = [&](int64_t parent, const char* module, const std::string& title, bool default_folder) {
    const int64_t id = s.AddFolder({.parent = parent, .module = module, .title = title, .owner = "anna",
                                    .default_folder = default_folder, .last_modified = SeedStamp(age--)});
    ids.all_folders.push_back({id, parent, module, title});
    return id;
  };
  ids.calendar = folder(cvtest::kPrivateRoot, "calendar", "Calendar", true);
  ids.contacts = folder(cvtest::kPrivateRoot, "contact", "Contacts", true);
  folder(cvtest::kPrivateRoot, "task", "Tasks", true);
  const char* modules[] = {"contact", "calendar", "task"};
  for (int i = 3; i < kFolders; ++i) {
    const int64_t parent = i < 50 ? cvtest::kPrivateRoot : ids.folders[static_cast<size_t>(i % 47)];
    ids.folders.push_back(folder(parent, modules[i % 3], "Folder " + std::to_string(i), false));
  }
  for (int i = 0; i < kContacts; ++i) {
    const std::string n = std::to_string(i);
    ids.contact_fields.push_back({{"first_name", "Given" + n}, {"last_name", "Family" + n},
                                  {"displayname", "Given" + n + " Family" + n},
                                  {"company", "Company " + std::to_string(i % 97)}, {"street", n + " Long Street"},
                                  {"city", "Springfield"}, {"postal_code", "12345"}, {"phone_business", "+1 555 " + n},
                                  {"email1", "given" + n + "@example.org"},
                                  {"note", "A note of a typical length about contact number " + n + "."}});
    ids.contact_ids.push_back(s.AddObject({.folder = ids.contacts, .kind = cvtest::ObjectKind::Contact,
                                           .created_by = "anna", .fields = ids.contact_fields.back(),
                                           .last_modified = SeedStamp(age--)}));
  }
  const int64_t start = cvtest::kDefaultStart;
  for (int i = 0; i < kAppointments; ++i) {
    const int64_t begin = start + (i % 365) * kDay + (i % 9) * 3600000;
    std::map<std::string, std::string> fields = {{"title", "Meeting " + std::to_string(i)},
                                                 {"start_date", std::to_string(begin)},
                                                 {"end_date", std::to_string(begin + 3600000)},
                                                 {"location", "Room " + std::to_string(i % 20)},
                                                 {"note", "Agenda of meeting " + std::to_string(i) + "."}};
    if (i < kSeries) {
      fields["recurrence_type"] = "weekly";
      fields["days"] = std::to_string(1 << (i % 5 + 1));
      fields["interval"] = "1";
      fields["until"] = std::to_string(begin + 180 * kDay);
    }
    ids.appointment_fields.push_back(fields);
    ids.appointment_ids.push_back(s.AddObject(
        {.folder = ids.calendar, .kind = cvtest::ObjectKind::Appointment, .created_by = "anna", .fields = fields,
         .last_modified = SeedStamp(age--)}));
    // A series master's series id is its own id.
    if (i < kSeries) ids.appointment_fields.back()["recurrence_id"] = std::to_string(ids.appointment_ids.back());
  }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every local folder below the IPM subtree that carries a server id.
std::vector<ComPtr<IMAPIFolder>> SyncedFolders(IMAPIFolder* top) {
  std::vector<ComPtr<IMAPIFolder>> out;
  std::vector<ComPtr<IMAPIFolder>> todo{ComPtr<IMAPIFolder>::Share(top)};
  while (!todo.empty()) {
    ComPtr<IMAPIFolder> f = std::move(todo.back());
    todo.pop_back();
    ComPtr<IMAPITable> table;
    if (FAILED(f->GetHierarchyTable(0, table.put()))) continue;
    RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
    for (ULONG i = 0; i < rows.size(); ++i) {
      const SBinary& b = rows[i].lpProps[0].Value.bin;
      ComPtr<IUnknown> unk;
      ULONG type = 0;
      if (FAILED(f->OpenEntry(b.cb, reinterpret_cast<LPENTRYID>(b.lpb), nullptr, MAPI_BEST_ACCESS, &type, unk.put())))
        continue;
      ComPtr<IMAPIFolder> child(static_cast<IMAPIFolder*>(unk.detach()));
      std::string objectid;
      get_named_string(child.get(), "objectid", objectid);
      if (!objectid.empty()) out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

const char* ContainerClass(const std::string& module) {
  return module == "calendar" ? "IPF.Appointment" : module == "task" ? "IPF.Task" : "IPF.Contact";
}

// The fair floor of the first sync below `plain`: every seeded folder made
// with the same properties, every contact and appointment written with the
// same fields through the same wrapper, into the copies of their folders.
struct Floor {
  std::vector<ComPtr<IMAPIFolder>> folders;  // in the seed's order
  std::map<int64_t, TEntryId> items;         // by object id
  bool complete = true;
};
Floor WriteFloor(IMAPISession* session, IMAPIFolder* plain) {
  Floor floor;
  for (const SeedFolder& f : ids.all_folders) {
    ComPtr<IMAPIFolder> made;
    create_server_folder(plain, f.title, ContainerClass(f.module), std::to_string(f.id), std::to_string(f.parent),
                         "", "anna", "private", made);
    if (!made) floor.complete = false;
    floor.folders.push_back(made);
  }
  if (!floor.complete) return floor;
  IMAPIFolder* calendar = floor.folders[0].get();
  IMAPIFolder* contacts = floor.folders[1].get();
  auto keep = [&](int64_t id, const ComPtr<IMessage>& m) {
    if (!m) {
      floor.complete = false;
      return;
    }
    auto e = cvtest::EntryIdOf(m.get());
    floor.items[id] = TEntryId(e.begin(), e.end());
  };
  for (size_t i = 0; i < ids.contact_ids.size(); ++i)
    keep(ids.contact_ids[i],
         cvtest::FloorContact(session, contacts, std::to_string(ids.contact_ids[i]), ids.contact_fields[i]));
  for (size_t i = 0; i < ids.appointment_ids.size(); ++i)
    keep(ids.appointment_ids[i], cvtest::FloorAppointment(session, calendar, std::to_string(ids.appointment_ids[i]),
                                                          ids.appointment_fields[i]));
  return floor;
}

// When the file was last written (ns; 0: it is not there).
int64_t WrittenAt(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Runs of the whole sequence: CV_BENCH_RUNS, else one.
const int kRuns = getenv("CV_BENCH_RUNS") ? std::max(1, atoi(getenv("CV_BENCH_RUNS"))) : 1;

// Keeps the smaller of a run's time and the best so far (0: none yet).
void KeepBest(double& best, double run) { best = best == 0 ? run : std::min(best, run); }

void BM_EndToEndSync(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const bool with_record = state.range(0) != 0;
  bool unchanged_record_written = false;
  // The best of the runs.
  double first_s = 0, first_own_s = 0, incr_s = 0, incr_own_s = 0, unchanged_s = 0, unchanged_items_s = 0,
         unchanged_large_s = 0, unchanged_tree_s = 0;
  size_t folders_synced = 0, incr_written = 0, unchanged_written = 0;
  for (auto _ : state) {
    cvtest::Scenario sc(cvtest::Scenario::Options{.seed = BigSeed, .keep_lines = false});
    if (!sc.ok()) {
      state.SkipWithError("no store");
      return;
    }
    MapiSession = ComPtr<IMAPISession>::Share(sc.session());
    std::shared_ptr<TDurableRecord> record;
    std::filesystem::path record_file;
    if (with_record) {
      if (auto file = TDurableRecord::FileOf(sc.Profile())) {
        record_file = *file;
        record = TDurableRecord::Open(*file);
      }
      if (!record) {
        state.SkipWithError("no durable record");
        return;
      }
    }
    SetCurrentRecord(record);
    auto tree = sc.Worker<ThreadFolders>(60000, sc.Info(), sc.Profile());
    auto items = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
    ComPtr<IMAPIFolder> top = sc.env().Special(PR_IPM_SUBTREE_ENTRYID);
    double items_s = 0;  // the item retrieval's share of the last sync
    auto fetch = [&](const std::vector<ComPtr<IMAPIFolder>>& folders) {
      const auto t0 = Clock::now();
      for (auto& f : folders) {
        auto e = cvtest::EntryIdOf(f.get());
        SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
      }
      items->RunOneCycle();
      cvplatform::mapi::WaitForNotifications();
      return Seconds(Clock::now() - t0);
    };
    double tree_s = 0;  // the folder tree's share of the last sync
    // One sync: the tree, then every synchronised folder asked for. The
    // folders to ask for are looked up between the two, untimed, as the
    // add-in knows the folder a user selects.
    auto sync = [&] {
      const auto t0 = Clock::now();
      tree->RunOneCycle();
      tree_s = Seconds(Clock::now() - t0);
      auto folders = SyncedFolders(top.get());
      folders_synced = folders.size();
      items_s = fetch(folders);
      return tree_s + items_s;
    };

    KeepBest(first_s, sync());
    ComPtr<IMAPIFolder> contacts = sc.env().Special(PR_IPM_CONTACT_ENTRYID);
    ComPtr<IMAPIFolder> calendar = sc.env().Special(PR_IPM_APPOINTMENT_ENTRYID);
    if (get_content_count(contacts.get()) != static_cast<ULONG>(kContacts) ||
        get_content_count(calendar.get()) != static_cast<ULONG>(kAppointments)) {
      state.SkipWithError("the first sync did not bring every item");
      return;
    }

    // The fair floor of the same writes. Its folders go below the store's
    // root, outside the synchronised tree, so that the later syncs do not
    // walk them.
    ComPtr<IMAPIFolder> root;
    {
      ComPtr<IUnknown> unk;
      ULONG type = 0;
      if (FAILED(sc.store()->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, unk.put()))) {
        state.SkipWithError("the store's root does not open");
        return;
      }
      root = ComPtr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk.detach()));
    }
    ComPtr<IMAPIFolder> plain = cvtest::CreateSubfolder(root.get(), "Plain");
    Floor floor;
    {
      const auto t0 = Clock::now();
      floor = WriteFloor(sc.session(), plain.get());
      KeepBest(first_own_s, Seconds(Clock::now() - t0));
      if (!floor.complete) {
        state.SkipWithError("the fair floor did not write every item");
        return;
      }
    }

    // 1 % changes on the server, a second apart.
    sc.Advance(60000);
    auto later = [&] { sc.Advance(1000); };
    for (int i = 0; i < 5; ++i) {
      later();
      sc.state().RenameFolder(ids.folders[static_cast<size_t>(i * 90)], "Renamed " + std::to_string(i));
    }
    for (int i = 0; i < kContacts / 100; ++i) {
      later();
      const size_t k = static_cast<size_t>(i * 100);
      ids.contact_fields[k]["company"] = "Changed " + std::to_string(i);
      sc.state().SetField(ids.contact_ids[k], "company", ids.contact_fields[k]["company"]);
    }
    for (int i = 0; i < kAppointments / 100; ++i) {
      later();
      const size_t k = static_cast<size_t>(i * 100);
      ids.appointment_fields[k]["title"] = "Moved " + std::to_string(i);
      sc.state().SetField(ids.appointment_ids[k], "title", ids.appointment_fields[k]["title"]);
    }
    bypass_messages.Clear();
    bypass_folders.Clear();
    sc.Advance(60000);
    KeepBest(incr_s, sync());
    // Items written by the incremental sync (a series' occurrences count
    // with their master).
    incr_written = bypass_messages.Count();

    // The fair floor of the same writes: the floor's copies of the changed
    // items opened by their entry ids and written with the server's fields
    // again, the copies of the renamed folders renamed (the synchronised
    // ones stay as the sync left them, so that the unchanged cycle finds
    // nothing to do).
    {
      const auto t0 = Clock::now();
      auto rewrite = [&](const std::vector<int64_t>& changed_ids, std::vector<cvtest::FieldMap>& fields,
                         IMAPIFolder* folder, bool contact) {
        for (size_t i = 0; i < changed_ids.size(); i += 100) {
          ComPtr<IMessage> m = open_message_entry(sc.store(), floor.items[changed_ids[i]], kOpenBestAccess);
          const std::string objectid = std::to_string(changed_ids[i]);
          if (!m || !(contact ? cvtest::FloorContact(sc.session(), folder, objectid, fields[i], m.get())
                              : cvtest::FloorAppointment(sc.session(), folder, objectid, fields[i], m.get())))
            state.SkipWithError("a floor item was not rewritten");
        }
      };
      rewrite(ids.contact_ids, ids.contact_fields, floor.folders[1].get(), true);
      rewrite(ids.appointment_ids, ids.appointment_fields, floor.folders[0].get(), false);
      for (int i = 0; i < 5; ++i)
        cvtest::PutStr(floor.folders[static_cast<size_t>(3 + i * 90)].get(), PR_DISPLAY_NAME,
                       "Renamed " + std::to_string(i));
      KeepBest(incr_own_s, Seconds(Clock::now() - t0));
    }

    bypass_messages.Clear();
    bypass_folders.Clear();
    sc.Advance(60000);
    const std::filesystem::path wal = record_file.string() + "-wal";
    const int64_t written_before = WrittenAt(record_file) + WrittenAt(wal);
    KeepBest(unchanged_s, sync());
    if (with_record && WrittenAt(record_file) + WrittenAt(wal) != written_before) unchanged_record_written = true;
    unchanged_written = std::max(unchanged_written, bypass_messages.Count());  // 0 when nothing changed
    KeepBest(unchanged_items_s, items_s);
    KeepBest(unchanged_tree_s, tree_s);
    // The two large folders alone, unchanged: what the other 500 requests add.
    std::vector<ComPtr<IMAPIFolder>> large;
    large.push_back(ComPtr<IMAPIFolder>::Share(contacts.get()));
    large.push_back(ComPtr<IMAPIFolder>::Share(calendar.get()));
    KeepBest(unchanged_large_s, fetch(large));
    SetCurrentRecord(nullptr);
    MapiSession.reset();
  }
  state.counters["folders"] = static_cast<double>(folders_synced);
  state.counters["first_sync_s"] = first_s;
  state.counters["first_fair_floor_s"] = first_own_s;
  state.counters["first_vs_floor"] = first_s / first_own_s;
  state.counters["incremental_1pct_s"] = incr_s;
  state.counters["incremental_fair_floor_s"] = incr_own_s;
  state.counters["incremental_vs_floor"] = incr_s / incr_own_s;
  state.counters["incremental_vs_first"] = incr_s / first_s;
  state.counters["incremental_items_written"] = static_cast<double>(incr_written);
  state.counters["unchanged_cycle_s"] = unchanged_s;
  state.counters["unchanged_items_written"] = static_cast<double>(unchanged_written);
  state.counters["unchanged_fetch_s"] = unchanged_items_s;
  state.counters["unchanged_tree_s"] = unchanged_tree_s;
  state.counters["unchanged_two_large_folders_s"] = unchanged_large_s;
  if (with_record) state.counters["unchanged_record_written"] = unchanged_record_written ? 1 : 0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_EndToEndSync)->Arg(0)->Arg(1)->Iterations(kRuns)->Unit(benchmark::kSecond)->UseRealTime();

class RecordReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        for (const auto& [name, counter] : run.counters) figures[run.run_name.args][name] = counter.value;
  }
  std::map<std::string, std::map<std::string, double>> figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& without = reporter.figures["0"];
  auto& with = reporter.figures["1"];
  for (const char* figure : {"first_sync_s", "unchanged_cycle_s"}) {
    if (without[figure] > 0 && with[figure] > 0)
      std::printf("%s: with the durable record %.3f s, without %.3f s, ratio %.3f\n", figure, with[figure],
                  without[figure], with[figure] / without[figure]);
  }
  if (with.count("unchanged_record_written"))
    std::printf("the unchanged cycle %s the durable record\n",
                with["unchanged_record_written"] > 0 ? "wrote to" : "did not write to");
  return 0;
}
