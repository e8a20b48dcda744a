// Time of recording a one-line change to a large file through the document
// manager: with the file's document already cached, and with a fresh manager
// (an empty cache) that must load the document and the mapping from disk.
// Every change adds to the document's history, so each run makes the same
// number of changes: its figures then compare with those of other builds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "pkg/base/files.h"
#include "pkg/crdt/document.h"

namespace {

using quirn::crdt::FileChange;
using quirn::crdt::Manager;

constexpr int kChanges = 200;

// `bytes` of source-like text in lines of 72 bytes; one line near the
// middle reads differently in the two variants.
std::string MakeFile(size_t bytes, int variant) {
  constexpr size_t kLineBytes = 72;
  const size_t edited = bytes / kLineBytes / 2;
  std::string out;
  out.reserve(bytes + 2 * kLineBytes);
  for (size_t i = 0; out.size() < bytes; ++i) {
    char line[192];
    if (i == edited) {
      std::snprintf(line, sizeof line, "    result = compute_%s(value, %06zu);%*s\n",
                    variant == 0 ? "before" : "after_", i, 25, "");
    } else {
      std::snprintf(line, sizeof line, "    int field_%06zu = helper(field_%06zu) + %06zu;%*s\n", i,
                    i > 0 ? i - 1 : 0, i, 18, "");
    }
    out += line;
  }
  out.resize(bytes);
  return out;
}

FileChange Change(std::string content, int n) {
  FileChange c;
  c.FilePath = "src/large.cc";
  c.Content = std::move(content);
  c.ExchangeID = "ex-" + std::to_string(n);
  c.ChangeType = "modify";
  c.Timestamp = quirn::base::FromUnixSeconds(1700000000 + n);
  c.SessionID = "session";
  c.AgentType = "claude";
  c.AgentModel = "model";
  return c;
}

std::shared_ptr<Manager> Open(const std::string& root) {
  auto manager = quirn::crdt::NewManagerWithProjectRoot(root, root + "/.quirn").value();
  if (!manager->SetActiveEpisode("main")) std::abort();
  return manager;
}

void Save(Manager& manager, const FileChange& change, benchmark::State& state) {
  if (auto st = manager.SaveFileChange(change); !st)
    state.SkipWithError(st.error().message().c_str());
}

void BM_SaveOneLineChangeCached(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const std::string variants[2] = {MakeFile(bytes, 0), MakeFile(bytes, 1)};
  std::string root = quirn::base::MakeTempDir("", "crdt-save-bench-").value();
  auto manager = Open(root);
  Save(*manager, Change(variants[0], 0), state);
  int n = 1;
  for (auto _ : state) {
    Save(*manager, Change(variants[n % 2], n), state);
    ++n;
  }
  (void)manager->Shutdown();
  (void)quirn::base::RemoveAll(root);
  state.SetLabel(std::to_string(bytes / 1024) + " KB");
}

void BM_SaveOneLineChangeNotCached(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const std::string variants[2] = {MakeFile(bytes, 0), MakeFile(bytes, 1)};
  std::string root = quirn::base::MakeTempDir("", "crdt-save-bench-").value();
  {
    auto first = Open(root);
    Save(*first, Change(variants[0], 0), state);
    (void)first->Shutdown();
  }
  int n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = Open(root);
    FileChange change = Change(variants[n % 2], n);
    state.ResumeTiming();
    // Loads the mapping and the document from disk, then records the change.
    Save(*manager, change, state);
    state.PauseTiming();
    (void)manager->Shutdown();
    manager.reset();
    ++n;
    state.ResumeTiming();
  }
  (void)quirn::base::RemoveAll(root);
  state.SetLabel(std::to_string(bytes / 1024) + " KB");
}

}  // namespace

BENCHMARK(BM_SaveOneLineChangeCached)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024)
    ->Iterations(kChanges)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOneLineChangeNotCached)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024)
    ->Iterations(kChanges)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
