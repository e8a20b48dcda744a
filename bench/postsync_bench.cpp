// Writing received file documents into the working tree: HandleFileDocument
// for 1,000 documents of 4 KB of the active episode into an empty
// temporary tree (the engine answered from memory, so the figure is the
// handler's own work), beside writing the same 1,000 files with
// base::WriteFileAtomic. Target: within 3 x.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "pkg/remote/postsync_file_handler.h"
#include "pkg/remote/postsync_test_fakes_for_test.h"

namespace {

constexpr int kDocuments = 1000;

// Returns exactly 4,096 bytes. The loop overshoots and the resize cuts the last line short: for i
// = 7 a line has 30 bytes, so 137 of them make 4,110, and 14 are dropped.
std::string Content(int i) {
  std::string s;
  s.reserve(4096);
  while (s.size() < 4096) s += "line " + std::to_string(i) + " of a received document\n";
  s.resize(4096);
  return s;
}

// Spreads the files over 20 directories, 50 in each; 25 becomes src/dir5/file25.txt.
std::string Rel(int i) { return "src/dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".txt"; }

void BM_HandleFileDocument(benchmark::State& state) {
  quirn::log::SetDefault(nullptr);
  auto bridge = std::make_shared<quirn::remote::FakeBridge>();
  for (int i = 0; i < kDocuments; ++i) {
    // The episode "main" must agree with the one given to the handler and to HandleFileDocument,
    // since the benchmark is about documents of the active episode.
    bridge->PutDocument("main", "doc" + std::to_string(i),
                        {{"filePath", Rel(i)}, {"content", Content(i)}, {"lastChangeType", "create"}});
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = quirn::base::MakeTempDir("", "postsync-bench-").value();
    // The handler is tied to its root, so each new tree needs a new one. It also starts without
    // any state from the previous round.
    auto handler = quirn::remote::NewPostSyncFileHandler(root, nullptr, bridge, "main", false);
    state.ResumeTiming();
    for (int i = 0; i < kDocuments; ++i) {
      if (!handler->HandleFileDocument("doc" + std::to_string(i), "main", true)) {
        state.SkipWithError("handle failed");
        break;
      }
    }
    state.PauseTiming();
    (void)quirn::base::RemoveAll(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_HandleFileDocument)->Unit(benchmark::kMillisecond);

void BM_WriteFileAtomic(benchmark::State& state) {
  std::vector<std::string> contents;
  // Built once before the loop, so the baseline's time holds no string building.
  for (int i = 0; i < kDocuments; ++i) contents.push_back(Content(i));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = quirn::base::MakeTempDir("", "postsync-bench-").value();
    state.ResumeTiming();
    for (int i = 0; i < kDocuments; ++i) {
      // Creating the parent directory is part of the timed work, because the tree starts empty.
      // The first 20 files create the directories and the rest find them there.
      const std::string path = quirn::base::path::Join(root, Rel(i));
      (void)quirn::base::MakeDirs(path.substr(0, path.rfind('/')), 0755);
      if (!quirn::base::WriteFileAtomic(path, contents[i], 0644)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    state.PauseTiming();
    (void)quirn::base::RemoveAll(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
