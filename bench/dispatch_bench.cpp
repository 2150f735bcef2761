// The change dispatcher sending changed contacts to the simulated server:
// 1000 contacts (20 blocks of 50, 20 requests) against a single block of 50,
// with the time per item of each, the change requests made, and their ratio.
// Every iteration sends the same work: every contact changed once more by
// the user (updates of known objects; the change itself is not timed). The
// second argument runs it with the profile's durable record or without (the
// same store, the same synchronous writes); the ratio of the two is printed.
// With the record, the round's changes are recorded as the advise sink
// records one notification batch (one write, committed before the queue
// gets them) and leave it once sent.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TLibOlContact.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "support/contacts_folder_seed.h"
#include "support/item_props.h"
#include "support/scenario.h"
#include "sync/Unit_messages.h"
#include "sync/durable_record.h"

namespace {

constexpr int64_t kContacts = cvtest::kSeedContactsFolder;

void BM_DispatchContacts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool with_record = state.range(1) != 0;
  cvtest::Scenario sc(cvtest::Scenario::Options{.seed = cvtest::SeedContactsFolder});
  std::shared_ptr<TDurableRecord> record;
  if (with_record) {
    if (auto file = TDurableRecord::FileOf(sc.Profile())) record = TDurableRecord::Open(*file);
    if (!record) {
      state.SkipWithError("no durable record");
      return;
    }
  }
  SetCurrentRecord(record);
  ComPtr<IMAPIFolder> contacts;
  if (sc.ok()) contacts = cvtest::LinkContactsFolder(sc);
  if (!contacts) {
    state.SkipWithError("no store");
    return;
  }
  std::vector<TEntryId> entries;
  for (int i = 0; i < n; ++i) {
    TLibOlContact contact;
    ComPtr<IMessage> message;
    contact.CreateInFolder(contacts.get(), message);
    contact.SetGivenName("Given" + std::to_string(i));
    contact.SetSurname("Surname" + std::to_string(i));
    contact.SetDisplayName("Given" + std::to_string(i) + " Surname" + std::to_string(i));
    contact.SetCompanyName("Company " + std::to_string(i));
    contact.SetBusinessPhone("+49 30 " + std::to_string(1000000 + i));
    contact.SetHomeStreet("Street " + std::to_string(i));
    contact.SetNote("A note of some length for contact " + std::to_string(i));
    contact.ComposeSubject();
    contact.Save(KEEP_OPEN_READWRITE);
    auto eid = cvtest::EntryIdOf(message.get());
    entries.emplace_back(eid.begin(), eid.end());
  }
  auto dispatcher = sc.Worker<Threadmessages>(2000, sc.Info(), sc.Profile());
  auto send_all = [&] {
    {
      TDurableRecord::TGroup batch(record.get());
      if (record)
        for (const TEntryId& e : entries) record->Record(TPendingKind::Message, e);
    }
    for (const TEntryId& e : entries) MessageChangeQueue.Add(e);
    dispatcher->RunOneCycle();
    // The echoes of the write-backs of the first run are not part of the work.
    bypass_messages.Clear();
  };
  send_all();  // creates the objects on the server
  if (sc.state().Objects(kContacts).size() != static_cast<size_t>(n)) {
    state.SkipWithError("the contacts did not reach the server");
    return;
  }
  sc.server().ClearLog();
  int round = 0;
  for (auto _ : state) {
    // The user's change of every contact, outside the time taken.
    state.PauseTiming();
    ++round;
    for (const TEntryId& e : entries) {
      ComPtr<IMessage> message = open_store_message(sc.store(), e);
      TLibOlContact contact;
      contact.Attach(message.get());
      contact.SetNickname("Round " + std::to_string(round));
      contact.Save(KEEP_OPEN_READWRITE);
    }
    state.ResumeTiming();
    send_all();
  }
  const auto sample = sc.state().Objects(kContacts);
  if (sample.empty() || sample.back().Field("nickname") != "Round " + std::to_string(round))
    state.SkipWithError("the changes did not reach the server");
  // Change requests the server carried out, and every HTTP exchange (each
  // request first meets the login challenge).
  size_t changes = 0;
  const auto log = sc.server().Requests();
  for (const auto& r : log)
    if (r.method == "PROPPATCH" && !r.user.empty()) ++changes;
  const double runs = static_cast<double>(state.iterations());
  state.counters["requests"] = static_cast<double>(changes) / runs;
  state.counters["http_exchanges"] = static_cast<double>(log.size()) / runs;
  state.counters["time_per_item"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * n);
  if (record && !record->Pending(TPendingKind::Message).empty()) state.SkipWithError("changes left in the record");
  SetCurrentRecord(nullptr);
}

BENCHMARK(BM_DispatchContacts)->Args({50, 0})->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class PerItemReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("time_per_item");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) per_item[run.run_name.args] = it->second.value;
    }
  }
  std::map<std::string, double> per_item;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PerItemReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double block = reporter.per_item["50/0"], many = reporter.per_item["1000/0"],
               recorded = reporter.per_item["1000/1"];
  if (block > 0 && many > 0)
    std::printf("time per item: 1000 contacts (20 blocks) %.1f us, one block of 50 %.1f us, ratio %.2f\n",
                many * 1e6, block * 1e6, many / block);
  if (many > 0 && recorded > 0)
    std::printf("time per item of 1000 contacts: with the durable record %.1f us, without %.1f us, ratio %.3f\n",
                recorded * 1e6, many * 1e6, recorded / many);
  return 0;
}
