// Parsing, normalising and rendering a blocklist of IPDENYLIST_BENCH_ENTRIES entries (default
// 1,000,000), made like the peers' gen_blocklist.py makes them: mostly IPv4, some repeats, IPv6 and
// junk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "abuseipdb/abuseipdb.h"
#include "abuseipdb/abuseipdb_internal.h"
#include "abuseipdb/nginx.h"
#include "platform/env/env.h"

namespace {

// Reads the count in base 10 from IPDENYLIST_BENCH_ENTRIES, or uses 1,000,000 when it is unset; a
// value strtoul cannot read gives 0, which makes an empty body.
size_t entries() {
  const char* n = std::getenv("IPDENYLIST_BENCH_ENTRIES");
  return n ? std::strtoul(n, nullptr, 10) : 1000000;
}

const std::string& body() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    std::string out;
    std::vector<std::string> seen;
    for (size_t i = 0; i < entries(); ++i) {
      unsigned r = rng() % 100;
      std::string e;
      if (r < 5 && !seen.empty()) {
        e = seen[rng() % seen.size()];
      } else if (r < 6) {
        e = "::ffff:" + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + ".0.1";
      } else if (r < 8) {
        e = "2001:db8::" + std::to_string(rng() % 9999);
      } else if (r < 9) {
        e = "192.0.2.0/24";
      } else {
        e = std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
            std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
      }
      // Entries 0, 64, 128 and so on are kept as the pool that repeats are drawn from.
      if (i % 64 == 0) seen.push_back(e);
      // The separator goes before each entry but the first, so there is no trailing comma.
      if (i > 0) out += ',';
      out += e;
    }
    return out;
  }();
  return text;
}

void BM_ParseBlocklistResponse(benchmark::State& state) {
  for (auto _ : state) {
    abuseipdb::AddressList list = abuseipdb::ParseBlocklistResponse(body());
    benchmark::DoNotOptimize(list.size());
  }
  // Counts the whole body once per iteration, so the report gives parse throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body().size()));
}
BENCHMARK(BM_ParseBlocklistResponse)->Unit(benchmark::kMillisecond);

void BM_NormalizeBadIps(benchmark::State& state) {
  // Parsed once, outside the loop, so only the normalising is timed.
  abuseipdb::AddressList list = abuseipdb::ParseBlocklistResponse(body());
  for (auto _ : state) {
    abuseipdb::TextRefs sorted = abuseipdb::normalizeBadIps(list);
    benchmark::DoNotOptimize(sorted.size());
  }
}
BENCHMARK(BM_NormalizeBadIps)->Unit(benchmark::kMillisecond);

// The two file writers, rewriting their files each time (the content alternates).
void BM_FileWriters(benchmark::State& state) {
  // The directory is named after the process id, so two runs at the same time do not write to the
  // same files.
  std::string dir =
      std::filesystem::temp_directory_path() / ("ipdb_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  quarl::Config config;
  config.BadIpBlocklist.ListFilePath = dir + "/bad_ip_list.nft";
  config.BadIpBlocklist.NginxBlocklistPath = dir + "/blocklist.conf";
  abuseipdb::AddressList lists[2] = {abuseipdb::ParseBlocklistResponse(body()),
                                     abuseipdb::ParseBlocklistResponse(body() + ",10.9.9.9")};
  int i = 0;
  for (auto _ : state) {
    const auto& list = lists[i++ % 2];
    auto nft = abuseipdb::CreateBlocklistFileOnDisk(config, list, platform::env::DefaultEnv());
    auto nginx =
        abuseipdb::CreateNginxBlocklistFileOnDisk(config, list, platform::env::DefaultEnv());
    // A failed write from either writer marks the benchmark as failed instead of reporting a time.
    if (!nft || !nginx) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileWriters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
