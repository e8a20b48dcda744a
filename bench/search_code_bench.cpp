// search_code over 1,000 file versions held by a real SQLite journal's
// full-text index and a real document manager, beside `grep -rin` of the
// same word over the same 1,000 files on disk. Two words: "tokenize", in
// one file of ten, and "return", in every file. The cold case starts each
// question with an empty per-question cache; the warm case keeps it, as the
// tool calls after the first within one question do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/fts.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/service/ask/tool.h"

namespace {

using namespace quirn;

// Module numbers run from 0 to 999. At 20 to a folder they fill src/p0 to src/p49, and 100 of them
// (0, 10, 20 and so on) contain "tokenize".
constexpr int kFiles = 1000;

// Answers each request with a default-constructed response and no error, so the tool context has a
// timeline without one being built or filled.
class EmptyTimeline final : public types::Timeline {
 public:
  Result<types::TimelineResponse> GetTimeline(const base::Context&,
                                              const types::TimelineRequest&) override {
    return types::TimelineResponse{};
  }
};

// Leaves through std::exit, which runs the destructors of finished statics, so a failure inside a
// benchmark loop still closes and removes the world. Being noreturn, it lets callers use a result
// right after the check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "search_code_bench: %s\n", what.c_str());
  std::exit(1);
}

// A module of about 60 lines; every tenth one defines `tokenize`.
std::string Module(int i) {
  std::string s = "# module " + std::to_string(i) + "\nimport os\nimport sys\n\n";
  for (int f = 0; f < 10; ++f) {
    // Module 20 gets "def tokenize(value, limit=3):" as its fourth function, where module 21 gets
    // "def step_3(value, limit=3):". The word stands on one line of such a file, while "return"
    // stands on ten lines of each file.
    const std::string name = (i % 10 == 0 && f == 3) ? "tokenize" : "step_" + std::to_string(f);
    s += "def " + name + "(value, limit=" + std::to_string(f) + "):\n";
    s += "    total = value * " + std::to_string(i) + "\n";
    s += "    if total > limit:\n        total -= limit\n";
    s += "    return total\n\n";
  }
  return s;
}

struct World {
  std::string root;
  std::shared_ptr<crdt::Manager> manager;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<ask::Registry> tools;

  World() {
    log::SetDefault(nullptr);
    auto dir = base::MakeTempDir("", "search-code-bench-");
    if (!dir) Die("temporary folder");
    root = *dir;
    // Holds the manager's data and journal.db, and is made before either is opened. The sources go
    // to src beside it, so grep, which is pointed at src, doesn't read the database.
    if (!base::MakeDirs(root + "/.quirn", 0755)) Die("mkdir .quirn");
    auto m = crdt::NewManagerWithProjectRoot(root, root + "/.quirn");
    if (!m) Die(m.error().message());
    manager = std::move(*m);
    if (!manager->SetActiveEpisode("main")) Die("set episode");
    auto j = journal::NewSQLiteJournal(root + "/.quirn/journal.db");
    if (!j) Die(j.error().message());
    journal = std::move(*j);
    const auto ctx = base::Context::Background();
    for (int i = 0; i < kFiles; ++i) {
      crdt::FileChange c;
      // Integer division picks the folder: module 537 becomes src/p26/m537.py.
      c.FilePath = "src/p" + std::to_string(i / 20) + "/m" + std::to_string(i) + ".py";
      c.ExchangeID = "ex-" + std::to_string(i);
      c.ChangeType = "create";
      c.Content = Module(i);
      // One second apart, so no two versions share a time.
      c.Timestamp = base::FromUnixSeconds(1700000000 + i);
      c.AgentType = "claude";
      if (!manager->SaveFileChangeToEpisode(ctx, "main", c)) Die("save " + c.FilePath);
      // The index is filled directly through the journal's database handle. It gets the same
      // exchange ID, path and text as the manager, so both describe the same version.
      if (!journal::IndexFileContent(ctx, *journal->DB(), c.ExchangeID, c.FilePath, c.Content)) {
        Die("index " + c.FilePath);
      }
      const std::string path = base::path::Join(root, c.FilePath);
      // Twenty files share a folder, so for 19 of them this call finds it already there.
      if (!base::MakeDirs(std::filesystem::path(path).parent_path().string(), 0755)) Die("mkdir " + path);
      if (!base::WriteFileAtomic(path, c.Content, 0644)) Die("write " + path);
    }
    auto tc = std::make_shared<ask::ToolContext>();
    tc->Timeline = std::make_shared<EmptyTimeline>();
    tc->Journal = journal;
    tc->SQLiteJournal = journal;
    tc->CRDT = manager;
    tc->ActiveEpisode = "main";
    // The lambda holds its own shared_ptr, so the manager lives at least as long as the callback.
    // The episode is fixed to "main", where the loop above saved the files.
    tc->GetFileContents = [m = manager](const base::Context&,
                                        const std::vector<crdt::FileContentRequest>& r) {
      return m->GetMultipleFileContents("main", r);
    };
    tools = ask::NewRegistry(std::move(tc));
  }
  // The 1,000 files and the journal would otherwise stay in the temporary
  // folder after every run.
  ~World() {
    (void)journal->Close(base::Context::Background());
    (void)manager->Shutdown();
    (void)base::RemoveAll(root);
  }
};

// Built by the first benchmark that asks for it, before that benchmark's timed loop, then shared
// by the others and destroyed at exit.
World& TheWorld() {
  static World world;
  return world;
}

// Turns the benchmark argument into the word: 0 is "tokenize", any other value "return".
const char* Word(int64_t which) { return which == 0 ? "tokenize" : "return"; }

void Search(benchmark::State& state, bool warm) {
  World& w = TheWorld();
  // The JSON is put together by hand, which works because neither word has a character that needs
  // escaping: argument 0 gives {"query": "tokenize"}.
  const std::string args = std::string(R"({"query": ")") + Word(state.range(0)) + "\"}";
  auto cache = std::make_shared<ask::FileContentCache>();
  int64_t matches = 0, searched = 0;
  for (auto _ : state) {
    // Replaced inside the timed loop, so the cold case also pays for creating the cache. The warm
    // case keeps the one made above, which its first iteration finds empty.
    if (!warm) cache = std::make_shared<ask::FileContentCache>();
    const auto ctx = ask::WithFileContentCache(base::Context::Background(), cache);
    auto r = w.tools->Execute(ctx, "search_code", args);
    if (!r || !*r) Die(r ? "no result" : r.error().message());
    const auto& stats = (*r)->Data["stats"];
    // Overwritten on each iteration, so the counters below show the last search, not a sum. A
    // missing key reads as 0.
    matches = stats.value("matchesFound", int64_t{0});
    searched = stats.value("filesSearched", int64_t{0});
    benchmark::DoNotOptimize(r);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["searched"] = static_cast<double>(searched);
}

void BM_SearchCodeCold(benchmark::State& state) { Search(state, false); }
void BM_SearchCodeWarm(benchmark::State& state) { Search(state, true); }

void BM_GrepRin(benchmark::State& state) {
  World& w = TheWorld();
  const std::vector<std::string> argv = {"grep", "-rin", Word(state.range(0)), w.root + "/src"};
  for (auto _ : state) {
    auto r = base::Run(base::Context::Background(), argv);
    // grep exits with 0 only if some line matched, so a search that finds nothing stops the run
    // just as an error does.
    if (!r || r->exit_code != 0) Die("grep");
    benchmark::DoNotOptimize(r);
  }
}

// The arguments pick the word. Wall time is used for all three benchmarks because grep works in a
// child process, whose CPU time isn't part of the benchmark thread's.
BENCHMARK(BM_SearchCodeCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCodeWarm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
