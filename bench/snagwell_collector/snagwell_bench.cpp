// ParseLog plus computeDelta over one full window of realistic log lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/env/env.h"
#include "snagwell/internal/delta.h"
#include "snagwell/internal/log_reader.h"
#include "snagwell/log_reader.h"

namespace {

// Reads the whole file named by SNAGWELL_BENCH_LOG, or bench.log in the working directory, into a
// padded string. A file that cannot be opened gives an empty window.
simdjson::padded_string loadWindow() {
  const char* path = std::getenv("SNAGWELL_BENCH_LOG");
  std::ifstream in(path ? path : "bench.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return simdjson::padded_string(ss.str());
}

void BM_ParseAndDelta(benchmark::State& state) {
  // Loaded on the first call. Each benchmark function holds its own static, so the file is read
  // once per benchmark.
  static const simdjson::padded_string window = loadWindow();
  if (window.size() == 0) {
    state.SkipWithError("no log: set SNAGWELL_BENCH_LOG to a file made by the peers' gen_log.py");
    return;
  }
  // Taken once, before the loop, so every round computes the delta against the same moment, from
  // an empty previous state ({}) over a 30-minute window.
  const platform::time::Time now = platform::time::NowLocal();
  size_t events = 0;
  for (auto _ : state) {
    snagwell::internal::Chunk chunk =
        snagwell::internal::processChunk(platform::env::DefaultEnv(), window);
    snagwell::internal::DeltaResult r =
        snagwell::internal::computeDelta({}, chunk.events.items, now, std::chrono::minutes(30));
    // The count from the last round is reported as the events counter.
    events = chunk.events.items.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * window.size()));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ParseAndDelta)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  // Its own copy of the window, read on this benchmark's first call.
  static const simdjson::padded_string window = loadWindow();
  for (auto _ : state) {
    auto events = snagwell::ParseLog(platform::env::DefaultEnv(), window);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * window.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
