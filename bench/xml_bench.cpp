// Throughput of the XML reader: a 10 MB multistatus answer with 10 000
// responses, turned into a TxmlNode tree and freed again, beside expat parsing
// the same bytes with empty handlers in the mode the reader uses (namespace
// processing with prefixes reported). Target: the tree's whole life, parse and
// free, at least half as fast as expat alone. Building without the free is
// shown in a row of its own, and so is expat without namespace processing.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/TxmlParserMS.h"

namespace {

const std::string& Answer() {
  static const std::string doc = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<D:multistatus xmlns:D=\"DAV:\" xmlns:cv=\"urn:corvane:cv\">\n";
    for (int i = 0; i < 10000; ++i) {
      std::string id = std::to_string(100000 + i);
      s += "<D:response>\n <D:href>" + id + "</D:href>\n <D:propstat>\n  <D:prop>\n";
      s += "   <cv:object_id>" + id + "</cv:object_id>\n   <cv:folder_id cv:type=\"private\">42</cv:folder_id>\n";
      s += "   <cv:last_modified>17000000" + id + "</cv:last_modified>\n";
      s += "   <cv:title>Meeting about the quarterly figures &amp; the budget, part " + id + "</cv:title>\n";
      s += "   <cv:location>Room 4.12, second floor, building M\xC3\xBC" "nchen</cv:location>\n";
      s += "   <cv:start_date>1700000000000</cv:start_date>\n   <cv:end_date>1700003600000</cv:end_date>\n";
      s += "   <cv:note>" + std::string(230, 'n') + "</cv:note>\n";
      s += "   <cv:categories>Work,Budget</cv:categories>\n   <cv:private_flag>0</cv:private_flag>\n";
      s += "   <cv:participants><cv:user cv:confirm=\"accept\">7</cv:user><cv:user cv:confirm=\"none\">8</cv:user>"
           "</cv:participants>\n";
      s += "  </D:prop>\n  <D:status>HTTP/1.1 200 OK</D:status>\n </D:propstat>\n</D:response>\n";
    }
    return s + "</D:multistatus>\n";
  }();
  return doc;
}

// Building the tree: the parse that returns it (freeing it is not timed).
void BM_TxmlParserMS(benchmark::State& state) {
  const std::string& doc = Answer();
  for (auto _ : state) {
    TxmlParserMS parser;
    auto root = parser.Parse(doc);
    if (!root || root->ChildCount() != 10000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root.get());
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TxmlParserMS)->Unit(benchmark::kMillisecond);

// The whole life of a tree as a caller sees it: parse, then free.
void BM_TxmlParserMSAndFree(benchmark::State& state) {
  const std::string& doc = Answer();
  for (auto _ : state) {
    TxmlParserMS parser;
    auto root = parser.Parse(doc);
    benchmark::DoNotOptimize(root.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TxmlParserMSAndFree)->Unit(benchmark::kMillisecond);

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoText(void*, const XML_Char*, int) {}

void ExpatRun(benchmark::State& state, bool namespaces) {
  const std::string& doc = Answer();
  for (auto _ : state) {
    XML_Parser p = namespaces ? XML_ParserCreateNS(nullptr, '\x01') : XML_ParserCreate(nullptr);
    if (namespaces) XML_SetReturnNSTriplet(p, 1);
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoText);
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK)
      state.SkipWithError("parse failed");
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

// Expat as the reader drives it: namespace-aware, prefixes reported.
void BM_ExpatNamespaces(benchmark::State& state) { ExpatRun(state, true); }
BENCHMARK(BM_ExpatNamespaces)->Unit(benchmark::kMillisecond);

void BM_ExpatPlain(benchmark::State& state) { ExpatRun(state, false); }
BENCHMARK(BM_ExpatPlain)->Unit(benchmark::kMillisecond);

// Prints the usual table, remembering each benchmark's throughput.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytes_per_second;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bytes_per_second[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double tree = reporter.bytes_per_second["BM_TxmlParserMS"];
  const double whole = reporter.bytes_per_second["BM_TxmlParserMSAndFree"];
  const double expat = reporter.bytes_per_second["BM_ExpatNamespaces"];
  const double plain = reporter.bytes_per_second["BM_ExpatPlain"];
  std::printf("document: %zu bytes, 10000 responses\n", Answer().size());
  if (whole > 0 && expat > 0)
    std::printf("tree parse and free: %.1f MB/s, namespace-aware expat: %.1f MB/s, ratio %.2f (target >= 0.50)\n",
                whole / 1e6, expat / 1e6, whole / expat);
  if (tree > 0 && expat > 0)
    std::printf("tree parse without the free: %.1f MB/s, ratio %.2f\n", tree / 1e6, tree / expat);
  if (plain > 0 && expat > 0)
    std::printf("expat without namespace processing: %.1f MB/s\n", plain / 1e6);
  benchmark::Shutdown();
  return 0;
}
