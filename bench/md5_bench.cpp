// Throughput of TMd5 next to OpenSSL's MD5 on the same 64 MiB, in one run,
// followed by the ratio of the two (target: at least 0.8).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/TMd5.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kSize);
    std::mt19937_64 rng(1321);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
  }();
  return data;
}

void BM_TMd5(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    TMd5 md5;
    md5.Update(data.data(), static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(md5.FinalHex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_OpenSslMd5(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_TMd5)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Console output as usual, plus the bytes per second of each benchmark.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration)
        rates[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Data();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.rates["BM_TMd5"], theirs = reporter.rates["BM_OpenSslMd5"];
  if (ours > 0 && theirs > 0)
    std::printf("TMd5 / OpenSSL MD5 throughput: %.1f / %.1f MiB/s = %.3f (target >= 0.8)\n", ours / (1 << 20),
                theirs / (1 << 20), ours / theirs);
  return 0;
}
