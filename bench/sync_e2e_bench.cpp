// The engine end to end against the simulated server on loopback: the
// folder-tree synchronisation and the item retrieval of every synchronised
// folder, run as their workers run them, on a large account (500 folders,
// 10 000 contacts, 2 000 appointments of which 200 weekly series):
//   - the first sync into an empty store;
//   - an incremental sync after 1 % of it changed on the server (5 folders
//     renamed, 100 contacts and 20 appointments changed, a second apart);
//   - an unchanged cycle (every folder asked again, nothing to write).
// Beside the first and the incremental sync, the store's own cost for the
// same writes: every folder and item the sync wrote, written again with the
// same properties (create, set, save), and the changed ones rewritten.
//
//   build/bench/sync_e2e_bench          (runs in a temporary $CVLINK_HOME)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "platform/mapi/store_admin.h"
#include "support/scenario.h"
#include "sync/Unit_Folders.h"
#include "sync/thread_folder_element_retrieve.h"

namespace {

constexpr int kFolders = 500;  // the three default folders among them
constexpr int kContacts = 10000;
constexpr int kAppointments = 2000;
constexpr int kSeries = 200;
constexpr int64_t kDay = 86400000;

struct Ids {
  int64_t calendar = 0, contacts = 0;
  std::vector<int64_t> folders, contact_ids, appointment_ids;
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
  ids.calendar = s.AddFolder({.module = "calendar", .title = "Calendar", .owner = "anna", .default_folder = true,
                              .last_modified = SeedStamp(age--)});
  ids.contacts = s.AddFolder({.module = "contact", .title = "Contacts", .owner = "anna", .default_folder = true,
                              .last_modified = SeedStamp(age--)});
  s.AddFolder({.module = "task", .title = "Tasks", .owner = "anna", .default_folder = true,
               .last_modified = SeedStamp(age--)});
  const char* modules[] = {"contact", "calendar", "task"};
  for (int i = 3; i < kFolders; ++i) {
    const int64_t parent = i < 50 ? cvtest::kPrivateRoot : ids.folders[static_cast<size_t>(i % 47)];
    ids.folders.push_back(s.AddFolder({.parent = parent, .module = modules[i % 3],
                                       .title = "Folder " + std::to_string(i), .owner = "anna",
                                       .last_modified = SeedStamp(age--)}));
  }
  for (int i = 0; i < kContacts; ++i) {
    const std::string n = std::to_string(i);
    ids.contact_ids.push_back(s.AddObject(
        {.folder = ids.contacts, .kind = cvtest::ObjectKind::Contact, .created_by = "anna",
         .fields = {{"first_name", "Given" + n}, {"last_name", "Family" + n},
                    {"displayname", "Given" + n + " Family" + n}, {"company", "Company " + std::to_string(i % 97)},
                    {"street", n + " Long Street"}, {"city", "Springfield"}, {"postal_code", "12345"},
                    {"phone_business", "+1 555 " + n}, {"email1", "given" + n + "@example.org"},
                    {"note", "A note of a typical length about contact number " + n + "."}},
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
    ids.appointment_ids.push_back(s.AddObject(
        {.folder = ids.calendar, .kind = cvtest::ObjectKind::Appointment, .created_by = "anna", .fields = fields,
         .last_modified = SeedStamp(age--)}));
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

// Writes copies of the folder's messages (every property, same saves) into
// target; returns how many.
int CopyMessages(IMAPIFolder* from, IMAPIFolder* target) {
  ComPtr<IMAPITable> table;
  if (FAILED(from->GetContentsTable(0, table.put()))) return 0;
  RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ENTRYID});
  int n = 0;
  for (ULONG i = 0; i < rows.size(); ++i) {
    const SBinary& b = rows[i].lpProps[0].Value.bin;
    ComPtr<IUnknown> unk;
    ULONG type = 0;
    if (FAILED(from->OpenEntry(b.cb, reinterpret_cast<LPENTRYID>(b.lpb), nullptr, 0, &type, unk.put()))) continue;
    ComPtr<IMessage> msg(static_cast<IMessage*>(unk.detach()));
    ULONG count = 0;
    MapiBuffer<SPropValue> props;
    if (FAILED(msg->GetProps(nullptr, 0, &count, props.put()))) continue;
    std::vector<SPropValue> keep;
    for (ULONG p = 0; p < count; ++p) {
      const ULONG t = props[p].ulPropTag;
      if (PROP_TYPE(t) == PT_ERROR || t == PR_ENTRYID || t == PR_PARENT_ENTRYID || t == PR_LAST_MODIFICATION_TIME ||
          t == PR_HASATTACH || t == PR_ROWID)
        continue;
      keep.push_back(props[p]);
    }
    ComPtr<IMessage> copy;
    if (FAILED(target->CreateMessage(nullptr, 0, copy.put()))) continue;
    copy->SetProps(static_cast<ULONG>(keep.size()), keep.data(), nullptr);
    if (SUCCEEDED(copy->SaveChanges(0))) ++n;
  }
  return n;
}

void BM_EndToEndSync(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double first_s = 0, first_own_s = 0, incr_s = 0, incr_own_s = 0, unchanged_s = 0;
  size_t folders_synced = 0, incr_written = 0, unchanged_written = 0;
  for (auto _ : state) {
    cvtest::Scenario sc(cvtest::Scenario::Options{.seed = BigSeed});
    if (!sc.ok()) {
      state.SkipWithError("no store");
      return;
    }
    MapiSession = ComPtr<IMAPISession>::Share(sc.session());
    auto tree = sc.Worker<ThreadFolders>(60000, sc.Info(), sc.Profile());
    auto items = sc.Worker<thread_folder_element_retrieve>(sc.Info(), 3000, sc.Profile());
    ComPtr<IMAPIFolder> top = sc.env().Special(PR_IPM_SUBTREE_ENTRYID);
    // One sync: the tree, then every synchronised folder asked for.
    auto sync = [&] {
      const auto t0 = Clock::now();
      tree->RunOneCycle();
      auto folders = SyncedFolders(top.get());
      folders_synced = folders.size();
      for (auto& f : folders) {
        auto e = cvtest::EntryIdOf(f.get());
        SelectedFolderQueue.Add(TEntryId(e.begin(), e.end()));
      }
      items->RunOneCycle();
      cvplatform::mapi::WaitForNotifications();
      return Seconds(Clock::now() - t0);
    };

    first_s = sync();
    ComPtr<IMAPIFolder> contacts = sc.env().Special(PR_IPM_CONTACT_ENTRYID);
    ComPtr<IMAPIFolder> calendar = sc.env().Special(PR_IPM_APPOINTMENT_ENTRYID);
    if (get_content_count(contacts.get()) != static_cast<ULONG>(kContacts) ||
        get_content_count(calendar.get()) != static_cast<ULONG>(kAppointments)) {
      state.SkipWithError("the first sync did not bring every item");
      return;
    }

    // The store's own cost of the same writes: the folders made, the items
    // written with the same properties.
    ComPtr<IMAPIFolder> plain = cvtest::CreateSubfolder(top.get(), "Plain");
    std::vector<ComPtr<IMAPIFolder>> plain_folders;
    {
      const auto t0 = Clock::now();
      for (size_t i = 0; i < folders_synced; ++i)
        plain_folders.push_back(cvtest::CreateSubfolder(plain.get(), "Copy " + std::to_string(i)));
      const int copied = CopyMessages(contacts.get(), plain.get()) + CopyMessages(calendar.get(), plain.get());
      first_own_s = Seconds(Clock::now() - t0);
      if (copied != kContacts + kAppointments) state.SkipWithError("the copies are incomplete");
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
      sc.state().SetField(ids.contact_ids[static_cast<size_t>(i * 100)], "company", "Changed " + std::to_string(i));
    }
    for (int i = 0; i < kAppointments / 100; ++i) {
      later();
      sc.state().SetField(ids.appointment_ids[static_cast<size_t>(i * 100)], "title", "Moved " + std::to_string(i));
    }
    bypass_messages.Clear();
    bypass_folders.Clear();
    sc.Advance(60000);
    incr_s = sync();
    // Items written by the incremental sync (a series' occurrences count
    // with their master).
    incr_written = bypass_messages.Count();

    // The store's own cost of the same writes: the copies of the changed
    // items and some copied folders rewritten (the synchronised ones stay as
    // the sync left them, so that the unchanged cycle finds nothing to do).
    {
      const auto t0 = Clock::now();
      auto rewrite = [&](const std::vector<int64_t>& changed_ids, int step, ULONG tag) {
        for (size_t i = 0; i < changed_ids.size(); i += static_cast<size_t>(step)) {
          ComPtr<IMessage> m = find_message_by_named_string(plain.get(), "objectid", std::to_string(changed_ids[i]));
          if (!m) {
            state.SkipWithError("a copy is missing");
            continue;
          }
          cvtest::PutStr(m.get(), tag, "Rewritten");
          m->SaveChanges(0);
        }
      };
      rewrite(ids.contact_ids, 100, PR_COMPANY_NAME);
      rewrite(ids.appointment_ids, 100, PR_SUBJECT);
      for (size_t i = 0; i < 5 && i < plain_folders.size(); ++i)
        cvtest::PutStr(plain_folders[i * 90 % plain_folders.size()].get(), PR_DISPLAY_NAME,
                       "Rewritten " + std::to_string(i));
      incr_own_s = Seconds(Clock::now() - t0);
    }

    bypass_messages.Clear();
    bypass_folders.Clear();
    sc.Advance(60000);
    unchanged_s = sync();
    unchanged_written = bypass_messages.Count();  // items written again: 0 when nothing changed
    MapiSession.reset();
  }
  state.counters["folders"] = static_cast<double>(folders_synced);
  state.counters["first_sync_s"] = first_s;
  state.counters["first_store_own_s"] = first_own_s;
  state.counters["first_vs_store"] = first_s / first_own_s;
  state.counters["incremental_1pct_s"] = incr_s;
  state.counters["incremental_store_own_s"] = incr_own_s;
  state.counters["incremental_vs_store"] = incr_s / incr_own_s;
  state.counters["incremental_items_written"] = static_cast<double>(incr_written);
  state.counters["unchanged_cycle_s"] = unchanged_s;
  state.counters["unchanged_items_written"] = static_cast<double>(unchanged_written);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_EndToEndSync)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
