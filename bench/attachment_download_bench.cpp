// One attachment of 512 MiB downloaded from the simulated server (a process
// of its own, so that only the client's memory counts) into a task's item:
// the request, the temporary file, the attachment and the item's save.
// Printed: the time, and the growth of the resident peak against the size of
// the file, with their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/TRegs.h"
#include "core/TWininet.h"
#include "core/TxmlParserMS.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/items/TAttachment.h"
#include "core/mapi/Unit_Mapi.h"
#include "core/mapi/named_props.h"
#include "platform/common/temp_file.h"
#include "server/seed.h"
#include "support/item_props.h"
#include "support/peak_memory.h"
#include "support/process.h"
#include "support/scenario.h"
#include "sync/TAttachmentDownload.h"

namespace {

// The seed's task that the upload attaches to; the item created later carries the same id as its
// object id.
constexpr int64_t kDemoTask = 1010;  // anna's task in the demo seed
// 512 * 1,048,576 = 536,870,912 bytes. It has to stay a whole multiple of the 1 MiB block, because
// the fill loop below writes full blocks only: 512 of them end exactly at this size.
constexpr int64_t kSize = int64_t{512} << 20;

// At file scope because main prints them after the benchmark has returned. A peak of 0 means
// nothing was measured.
double peak_mib = 0, seconds = 0;

double MiB(double bytes) { return bytes / (1 << 20); }

void BM_DownloadAttachment(benchmark::State& state) {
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
  TURLInfo info = sc.Info();
  info.Server = url;

  // The file reaches the server from a temporary file, not from memory.
  std::string id;
  {
    // The inner scope releases the temporary file, the block and the answer before the peak is
    // measured.
    std::unique_ptr<TTempFileStream> file = TTempFileStream::Create();
    std::string block(1 << 20, '\0');
    // The seed runs on from block to block, so the blocks differ. The unsigned arithmetic wraps at
    // 32 bits, and the top byte of each state is written.
    uint32_t seed = 7;
    for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
      for (char& c : block) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
      file->Write(block.data(), static_cast<int64_t>(block.size()));
    }
    // The writes left the position at the end; the upload has to read from the first byte.
    file->Seek(0, TSeekOrigin::Beginning);
    info.Method = "PUT";
    info.Path = kAttachmentsServlet;
    TMemoryStream answer;
    TWininet client(info);
    if (client.SendStream(file.get(), answer, kSize, "big.bin", std::to_string(kDemoTask), "4", "") != 207) {
      state.SkipWithError("the upload failed");
      return;
    }
    const std::string& text = answer.Data();
    // 8 is the length of the opening tag. With "<D:href>57</D:href>" at position 0, the id starts
    // at 8, the next '<' is at 10, and the 2 characters between them are "57".
    const size_t at = text.find("<D:href>") + 8;
    id = text.substr(at, text.find('<', at) - at);
  }
  TxmlParserMS parser;
  // The list is built by hand around the id just uploaded, so the downloader has exactly one
  // attachment to get.
  std::unique_ptr<TxmlNode> attachments = parser.Parse(
      "<cv:attachments xmlns:cv=\"urn:corvane:cv\"><cv:attachment cv:id=\"" + id +
      "\" cv:lastmodified=\"1\">big.bin</cv:attachment></cv:attachments>");
  if (!attachments) {
    state.SkipWithError("no attachment list");
    return;
  }

  ComPtr<IMAPIFolder> folder = sc.env().Special(PR_IPM_TASK_ENTRYID);
  cvtest::PeakMemory probe;
  for (auto _ : state) {
    ComPtr<IMessage> item;
    folder->CreateMessage(nullptr, 0, item.put());
    cvtest::PutStr(item.get(), PR_MESSAGE_CLASS, "IPM.Task");
    cvtest::PutStr(item.get(), PR_SUBJECT, "Task");
    set_named_string(item.get(), NamedProps::kObjectId, std::to_string(kDemoTask));
    // The item is saved before the clock starts; the flag keeps it open for writing, which the
    // download and the second save need.
    item->SaveChanges(KEEP_OPEN_READWRITE);
    TAttachmentDownloader downloader(info);
    const auto start = std::chrono::steady_clock::now();
    // The save belongs to the measured work, so both the peak and the seconds include it.
    auto download = [&] {
      downloader.Retrieve(item.get(), *attachments, std::to_string(kDemoTask), TAttachmentModule::Task);
      item->SaveChanges(KEEP_OPEN_READWRITE);
    };
    if (probe.ok())
      peak_mib = MiB(static_cast<double>(probe.Measure(download)));
    else
      download();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TAttachment held;
    held.Open(item.get());
    // The order matters: the size is asked for only once attachment 0 has opened.
    if (held.GetCount() != 1 || held.OpenAttachment(0) != S_OK || held.GetDataSize() != kSize)
      state.SkipWithError("the attachment did not arrive whole");
  }
  state.counters["peak_MiB"] = peak_mib;
  state.counters["file_MiB"] = MiB(static_cast<double>(kSize));
}

// The library's own time also includes creating the item and checking it, while the printed
// seconds cover the download and its save alone.
BENCHMARK(BM_DownloadAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Skipped after an early failure or without a working probe. A peak of 128 MiB would print a
  // ratio of 0.25.
  if (peak_mib > 0)
    std::printf("download of %.0f MiB in %.1f s: peak memory %.1f MiB, ratio to the file %.2f\n",
                MiB(static_cast<double>(kSize)), seconds, peak_mib, peak_mib / MiB(static_cast<double>(kSize)));
  return 0;
}
