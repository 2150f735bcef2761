// Throughput of TMd5 next to OpenSSL's MD5 on the same 64 MiB, in one run,
// whole and in the 8 KiB pieces of the attachment path, each followed by the
// ratio of the two (target: at least 0.8).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/TMd5.h"

namespace {

// 64u << 20 is 67,108,864 bytes: small enough for the uint32_t lengths that TMd5 is given, and
// exactly 8192 pieces of 8 KiB.
constexpr size_t kSize = 64u << 20;

// Filled once, on the first call, and shared by the four benchmarks; the fixed seed gives the same
// bytes in every run.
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
    // The digest is finished inside the timed loop, and handing it to DoNotOptimize keeps the
    // compiler from dropping the work as unused.
    benchmark::DoNotOptimize(md5.FinalHex());
  }
  // This total is what yields the bytes_per_second counter that RateReporter collects for the
  // ratios.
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

// The attachment path: the bytes read from a stream in 8 KiB pieces, each
// copied into the hasher's piece buffer, beside OpenSSL fed the same pieces.
struct MemoryReader {
  const uint8_t* at;
  // Each request is served in full with result 0, so the end of the data is never signalled; the
  // size given to UpdateFromStream has to bound the reading.
  long Read(void* pv, uint32_t cb, uint32_t* got) {
    std::memcpy(pv, at, cb);
    at += cb;
    *got = cb;
    return 0;
  }
};

void BM_TMd5Pieces(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    TMd5 md5;
    // Read moves the pointer forward, so each iteration needs a new reader to start at the first
    // byte again.
    MemoryReader reader{data.data()};
    md5.UpdateFromStream(&reader, static_cast<uint32_t>(data.size()));
    benchmark::DoNotOptimize(md5.FinalHex());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_OpenSslMd5Pieces(benchmark::State& state) {
  const auto& data = Data();
  // Allocated once, outside the loop, so that the allocation is not timed.
  std::vector<uint8_t> piece(8192);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (size_t off = 0; off < data.size(); off += piece.size()) {
      const size_t n = std::min(piece.size(), data.size() - off);
      // OpenSSL could hash straight from data; the copy is there to match the one
      // MemoryReader::Read makes.
      std::memcpy(piece.data(), data.data() + off, n);
      EVP_DigestUpdate(ctx, piece.data(), n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_TMd5)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OpenSslMd5)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TMd5Pieces)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OpenSslMd5Pieces)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Console output as usual, plus the bytes per second of each benchmark.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // Only measured runs count, not aggregates such as a mean. The key is the bare function
      // name, without suffixes like the minimum time, so main can look up "BM_TMd5"; with
      // repetitions the last run stays.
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
  // Builds the buffer before any benchmark starts, so that the first one does not pay for it.
  Data();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A benchmark left out by a filter has no entry, so operator[] gives 0 and the checks below skip
  // that ratio instead of dividing by zero.
  const double ours = reporter.rates["BM_TMd5"], theirs = reporter.rates["BM_OpenSslMd5"];
  if (ours > 0 && theirs > 0)
    std::printf("TMd5 / OpenSSL MD5 throughput: %.1f / %.1f MiB/s = %.3f (target >= 0.8)\n", ours / (1 << 20),
                theirs / (1 << 20), ours / theirs);
  const double ours8k = reporter.rates["BM_TMd5Pieces"], theirs8k = reporter.rates["BM_OpenSslMd5Pieces"];
  if (ours8k > 0 && theirs8k > 0)
    std::printf("in 8 KiB pieces from a stream: %.1f / %.1f MiB/s = %.3f (target >= 0.8)\n", ours8k / (1 << 20),
                theirs8k / (1 << 20), ours8k / theirs8k);
  return 0;
}
