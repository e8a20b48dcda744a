// Blob cache throughput for a 10 MB binary file: storing a new blob (hash,
// temporary write, sync, rename), storing one already present (hash and
// comparison with the file), and reading one back (read and verification).
// The cache lives under $TMPDIR (or /tmp), so the figures depend on what file
// system that is.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/base/files.h"
#include "pkg/blob/blob.h"

namespace {

using quirn::blob::Cache;

constexpr size_t kContentSize = 10'000'000;

std::string BinaryContent() {
  std::string content(kContentSize, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return content;
}

struct Fixture {
  std::string dir;
  std::shared_ptr<Cache> cache;
  std::string content = BinaryContent();
  std::string ref = quirn::blob::ComputeBlobRef(content);

  Fixture() {
    auto made = quirn::base::MakeTempDir("", "blob-bench-");
    if (!made) std::abort();
    dir = *made;
    auto opened = quirn::blob::NewCache(dir);
    if (!opened) std::abort();
    cache = *opened;
  }
  ~Fixture() { (void)quirn::base::RemoveAll(dir); }

  std::string BlobPath() const { return dir + "/blobs/" + ref.substr(0, 2) + "/" + ref.substr(2); }
};

void ReportThroughput(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * kContentSize;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_StoreNew(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (!f.cache->Store(f.ref, f.content)) state.SkipWithError("store failed");
    state.PauseTiming();
    ::unlink(f.BlobPath().c_str());
    state.ResumeTiming();
  }
  ReportThroughput(state);
}
BENCHMARK(BM_StoreNew)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreExisting(benchmark::State& state) {
  Fixture f;
  if (!f.cache->Store(f.ref, f.content)) state.SkipWithError("store failed");
  for (auto _ : state) {
    if (!f.cache->Store(f.ref, f.content)) state.SkipWithError("store failed");
  }
  ReportThroughput(state);
}
BENCHMARK(BM_StoreExisting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Get(benchmark::State& state) {
  Fixture f;
  if (!f.cache->Store(f.ref, f.content)) state.SkipWithError("store failed");
  for (auto _ : state) {
    auto got = f.cache->Get(f.ref);
    if (!got) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(got);
  }
  ReportThroughput(state);
}
BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
