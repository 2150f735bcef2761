// Cost of the time conversions every item field passes through, and of
// building the zone list once at load.
#include <benchmark/benchmark.h>

#include "core/Unit_TimeZone.h"
#include "platform/tz/tz.h"

namespace {

const std::string kZone = "W. Europe Standard Time";

// Both directions share this loop through the convert pointer, and DoNotOptimize keeps a result
// that nothing reads from being dropped along with the call.
void BM_ConvertInZone(benchmark::State& state, TDateTime (*convert)(const std::string&, TDateTime)) {
  TDateTime t = 46000.25;
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert(kZone, t));
    // The input moves on by 0.01 a pass, so 100 passes cover 1.0 and the conversion is timed over
    // many different values instead of one repeated value.
    t += 0.01;
  }
}
BENCHMARK_CAPTURE(BM_ConvertInZone, utc_to_local, utc_to_local_in_zone);
BENCHMARK_CAPTURE(BM_ConvertInZone, local_to_utc, local_to_utc_in_zone);

void BM_ServerTimeToFileTime(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ServerTimeToFileTime("1781870400000", TZoneConversion::LocalToUtc, kZone));
}
BENCHMARK(BM_ServerTimeToFileTime);

void BM_FileTimeToServerTime(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(FileTimeToServerTime(134262000000000000ULL, TZoneConversion::UtcToLocal, kZone));
}
BENCHMARK(BM_FileTimeToServerTime);

// One pass is one call for the year 2026, reported in milliseconds.
void BM_BuildZoneList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cvplatform::tz::BuildZoneList(2026));
}
BENCHMARK(BM_BuildZoneList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
