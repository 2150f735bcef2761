// The attachment sender uploading to the simulated server (in a process of
// its own, so that only the client's memory counts): 200 items with one
// attachment of 100 KiB each, and one item with an attachment of 50 MiB. The
// profile's durable record is open, as in the add-in.
// Every timed iteration sends the same work: every attachment again (a
// re-upload under its id); between two iterations the baselines below run a
// round each, and every figure is the best of its rounds. Printed per case:
//   throughput: the worker's MiB/s against bare PUTs of the same bytes from
//     memory to the same server through the same HTTP client (one request
//     each, on the same thread, so with the same connection reuse; each a
//     re-upload under the same id, so that the server does the same work),
//     and their ratio; beside it, against the same bare PUTs each followed by the
//     save the worker makes of its item (the attachment's id written into
//     the item) with a disk sync of its own, and that ratio (the worker puts
//     a wake's saves on disk together, covered by its durable record);
//   peak memory: the growth of the client's resident peak over one cycle of
//     the worker, above the process's size before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/TRegs.h"
#include "core/TWininet.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "server/seed.h"
#include "support/item_props.h"
#include "support/peak_memory.h"
#include "support/process.h"
#include "support/scenario.h"
#include "sync/ThreadsendingAttachments.h"
#include "sync/durable_record.h"

namespace {

constexpr int64_t kDemoTask = 1010;  // anna's task in the demo seed

struct Figures {
  double worker_mib_s = 0, bare_mib_s = 0, bare_saved_mib_s = 0;
  double worker_peak_mib = -1;
};
std::map<std::string, Figures> figures;

std::vector<uint8_t> Data(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  for (auto& b : data) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  return data;
}

double MiB(double bytes) { return bytes / (1 << 20); }

void BM_SendAttachments(benchmark::State& state, int items, size_t size, const char* name) {
  cvtest::Scenario sc;
  if (!sc.ok()) {
    state.SkipWithError("no store");
    return;
  }
  cvtest::ServerProgram server = cvtest::StartDemoServerProgram();
  if (server.url.empty()) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  const std::string url = server.url;
  TRegs().WriteString("", kRegServer, url);
  const std::optional<std::filesystem::path> record_file = TDurableRecord::FileOf(sc.Profile());
  if (record_file) SetCurrentRecord(TDurableRecord::Open(*record_file));
  if (!CurrentRecord()) {
    state.SkipWithError("no durable record");
    return;
  }

  ComPtr<IMAPIFolder> folder = sc.env().Special(PR_IPM_TASK_ENTRYID);
  std::vector<TEntryId> entries;
  for (int i = 0; i < items; ++i) {
    ComPtr<IMessage> item;
    folder->CreateMessage(nullptr, 0, item.put());
    cvtest::PutStr(item.get(), PR_MESSAGE_CLASS, "IPM.Task");
    cvtest::PutStr(item.get(), PR_SUBJECT, "Task " + std::to_string(i));
    set_named_string(item.get(), NamedProps::kObjectId, std::to_string(kDemoTask));
    cvtest::AddFileAttachment(item.get(), "file " + std::to_string(i) + ".bin", Data(size, static_cast<uint32_t>(i)));
    item->SaveChanges(KEEP_OPEN_READWRITE);
    auto eid = cvtest::EntryIdOf(item.get());
    entries.emplace_back(eid.begin(), eid.end());
  }
  auto sender = sc.Worker<ThreadsendingAttachments>(2000, sc.Info(), sc.Profile());
  // The items' attachment work as the add-in records it when the user
  // saves them (before the sender's wake, so not timed).
  auto record_all = [&] {
    TDurableRecord::TGroup group(CurrentRecord().get());
    for (const TEntryId& e : entries) CurrentRecord()->Record(TPendingKind::Attachment, e);
  };
  auto send_all = [&] {
    for (const TEntryId& e : entries) AttachmentSendQueue.Add(e);
    bypass_messages.Clear();
    sender->RunOneCycle();
  };
  // Marks every attachment as not sent yet, so that the next cycle sends all.
  auto unsend = [&] {
    for (const TEntryId& e : entries) {
      ComPtr<IMessage> item = open_store_message(sc.store(), e);
      ComPtr<IAttach> attach;
      ComPtr<IMAPITable> table;
      item->GetAttachmentTable(0, table.put());
      RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ATTACH_NUM});
      item->OpenAttach(rows->aRow[0].lpProps[0].Value.ul, nullptr, MAPI_MODIFY, attach.put());
      set_named_string(attach.get(), NamedProps::kMd5Sum, "");
      attach->SaveChanges(KEEP_OPEN_READWRITE);
      item->SaveChanges(KEEP_OPEN_READWRITE);
    }
    record_all();
  };
  record_all();
  send_all();  // the first upload gives every attachment its id
  {
    ComPtr<IMessage> item = open_store_message(sc.store(), entries[0]);
    MapiBuffer<SPropValue> value;
    if (!get_named_mv_string(item.get(), NamedProps::kAttachments, value)) {
      state.SkipWithError("the attachments did not reach the server");
      return;
    }
  }

  const double bytes = static_cast<double>(size) * items;

  // The bare PUTs: the same bytes from memory, one request per attachment,
  // each a re-upload under the id the worker's attachment holds (the server
  // replaces the same data, as it does for the worker).
  std::vector<std::string> payloads;
  for (int i = 0; i < items; ++i) {
    const std::vector<uint8_t> p = Data(size, static_cast<uint32_t>(i));
    payloads.emplace_back(p.begin(), p.end());
  }
  std::vector<ULONG> numbers;
  std::vector<std::string> ids;
  for (const TEntryId& e : entries) {
    ComPtr<IMessage> item = open_store_message(sc.store(), e);
    ComPtr<IMAPITable> table;
    item->GetAttachmentTable(0, table.put());
    RowSetPtr rows = cvtest::AllRows(table.get(), {PR_ATTACH_NUM});
    numbers.push_back(rows->aRow[0].lpProps[0].Value.ul);
    ComPtr<IAttach> attach;
    item->OpenAttach(numbers.back(), nullptr, 0, attach.put());
    std::string id;
    get_named_string(attach.get(), NamedProps::kAttachmentObjectId, id);
    ids.push_back(id);
  }
  TURLInfo info = sc.Info();
  info.Server = url;
  info.Method = "PUT";
  info.Path = std::string(kAttachmentsServlet) + "/bare.bin";
  auto bare_put = [&](size_t i) {
    TMemoryStream body(payloads[i]);
    TMemoryStream answer;
    TWininet client(info);
    if (client.SendStream(&body, answer, static_cast<int64_t>(payloads[i].size()), "bare.bin",
                          std::to_string(kDemoTask), "4", ids[i]) != 207)
      state.SkipWithError("a bare upload failed");
  };
  // The item's durable save after a bare PUT: its attachment's id written
  // again (the one it holds) and the item saved.
  auto save_item = [&](size_t i) {
    ComPtr<IMessage> item = open_store_message(sc.store(), entries[i]);
    ComPtr<IAttach> attach;
    if (!item || FAILED(item->OpenAttach(numbers[i], nullptr, MAPI_MODIFY, attach.put())) ||
        FAILED(set_named_string(attach.get(), NamedProps::kAttachmentObjectId, ids[i])) ||
        FAILED(attach->SaveChanges(KEEP_OPEN_READWRITE)) || FAILED(item->SaveChanges(KEEP_OPEN_READWRITE)))
      state.SkipWithError("an item could not be saved");
  };
  auto seconds_of = [](auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto keep_best = [](double& best, double run) { best = best == 0 ? run : std::min(best, run); };

  // The worker and its two baselines take turns, a round each per
  // iteration, so that the machine's drift reaches all three alike; each
  // keeps its best round.
  double worker_seconds = 0, bare_seconds = 0, saved_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unsend();
    state.ResumeTiming();
    keep_best(worker_seconds, seconds_of(send_all));
    state.PauseTiming();
    keep_best(bare_seconds, seconds_of([&] {
                for (size_t i = 0; i < payloads.size(); ++i) bare_put(i);
              }));
    keep_best(saved_seconds, seconds_of([&] {
                for (size_t i = 0; i < payloads.size(); ++i) {
                  bare_put(i);
                  save_item(i);
                }
              }));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  payloads.clear();

  // Peak memory: one cycle of the worker, above the process's size before it.
  cvtest::PeakMemory probe;
  Figures& f = figures[name];
  if (probe.ok()) {
    unsend();
    f.worker_peak_mib = MiB(static_cast<double>(probe.Measure(send_all)));
  }
  f.worker_mib_s = MiB(bytes) / worker_seconds;
  f.bare_mib_s = MiB(bytes) / bare_seconds;
  f.bare_saved_mib_s = MiB(bytes) / saved_seconds;
  state.counters["MiB_per_s"] = f.worker_mib_s;
  state.counters["bare_MiB_per_s"] = f.bare_mib_s;
  state.counters["bare_saved_MiB_per_s"] = f.bare_saved_mib_s;
  state.counters["peak_MiB"] = f.worker_peak_mib;
  SetCurrentRecord(nullptr);
}

BENCHMARK_CAPTURE(BM_SendAttachments, 200x100KiB, 200, size_t{100} << 10, "200 x 100 KiB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_SendAttachments, 1x50MiB, 1, size_t{50} << 20, "1 x 50 MiB")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, f] : figures) {
    std::printf("%s: upload %.1f MiB/s, bare PUTs of the same bytes %.1f MiB/s, ratio %.2f\n", name.c_str(),
                f.worker_mib_s, f.bare_mib_s, f.bare_mib_s > 0 ? f.worker_mib_s / f.bare_mib_s : 0.0);
    std::printf("%s: bare PUTs each with the item's durable save %.1f MiB/s, ratio %.2f\n", name.c_str(),
                f.bare_saved_mib_s, f.bare_saved_mib_s > 0 ? f.worker_mib_s / f.bare_saved_mib_s : 0.0);
    if (f.worker_peak_mib >= 0)
      std::printf("%s: client peak %.2f MiB above idle\n", name.c_str(), f.worker_peak_mib);
  }
  const auto small = figures.find("200 x 100 KiB"), large = figures.find("1 x 50 MiB");
  if (small != figures.end() && large != figures.end() && large->second.worker_mib_s > 0)
    std::printf("throughput 200 x 100 KiB against 1 x 50 MiB: ratio %.2f\n",
                small->second.worker_mib_s / large->second.worker_mib_s);
  return 0;
}
