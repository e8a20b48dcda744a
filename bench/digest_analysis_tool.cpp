// The helper of bench/digest_analysis.sh:
//   digest_analysis_tool seed <project root> <files> <pairs dir>
//     writes <files> source files through the document manager, takes a
//     snapshot, changes a few lines of each, takes a second snapshot; and
//     writes the same texts as <pairs dir>/a/<path> and <pairs dir>/b/<path>;
//   digest_analysis_tool run <project root> <files> <runs>
//     after one warm-up: the median of <runs> analyses of a digest of those
//     <files> modified files between the two snapshots (the diffs read
//     from the snapshots, the budget, the prompt), whose model answers at
//     once, and of <runs> bare reads of both sides of every file from the
//     snapshots; in milliseconds, then the prompt's length in bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/digest/analyzer_internal.h"

namespace {

using namespace quirn;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 120;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "digest_analysis_tool: %s\n", what.c_str());
  std::exit(1);
}

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  return n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

std::shared_ptr<crdt::Manager> Documents(const std::string& root) {
  auto manager = crdt::NewManagerWithProjectRoot(root, base::path::Join(root, ".quirn"));
  if (!manager) Die(manager.error().message());
  if (!(*manager)->SetActiveEpisode("main")) Die("set episode");
  return *manager;
}

std::string PathOf(int f) {
  return "src/m" + std::to_string(f / 50) + "/file" + std::to_string(f) + ".go";
}

// A Go file of kLines lines; the second version changes every 30th line.
std::string Text(int f, int version) {
  std::string out = "package m" + std::to_string(f / 50) + "\n\n";
  for (int i = 0; i < kLines; ++i) {
    if (version == 1 && i % 30 == 7) {
      out += "\treturn compute(" + std::to_string(i) + ", \"changed in the current snapshot\")\n";
    } else {
      out += "\tvalue" + std::to_string(i) + " := lookup(table, " + std::to_string(f * i) + ")\n";
    }
  }
  return out;
}

void Snapshot(crdt::Manager& manager, const std::string& id) {
  const base::Context& ctx = base::Context::Background();
  auto state = manager.SnapshotEpisodeState(ctx, "main");
  if (!state) Die(state.error().message());
  state->SnapshotID = id;
  state->EpisodeName = "main";
  state->Timestamp = base::Now();
  state->TriggerType = std::string(snapshot::kTriggerManual);
  if (Status st = manager.CreateSnapshot(ctx, "main", *state); !st) Die(st.error().message());
}

int Seed(const std::string& root, int files, const std::string& pairs) {
  auto manager = Documents(root);
  const base::Time start = base::FromUnixSeconds(1700000000);
  for (int version = 0; version < 2; ++version) {
    for (int f = 0; f < files; ++f) {
      crdt::FileChange change;
      change.FilePath = PathOf(f);
      change.Content = Text(f, version);
      change.ChangeType = version == 0 ? "create" : "modify";
      change.Timestamp = start + std::chrono::seconds(version * files + f);
      change.SessionID = "bench";
      change.ExchangeID = "bench:" + std::to_string(version * files + f);
      if (!manager->SaveFileChange(change)) Die("save " + change.FilePath);
      const std::string copy =
          base::path::Join(pairs, std::string(version == 0 ? "a/" : "b/") + change.FilePath);
      if (!base::MakeDirs(copy.substr(0, copy.rfind('/')), 0755)) Die("mkdir for " + copy);
      if (!base::WriteFileAtomic(copy, change.Content, 0644)) Die("write " + copy);
    }
    Snapshot(*manager, version == 0 ? "bench-baseline" : "bench-current");
  }
  (void)manager->Shutdown();
  return 0;
}

// Reads a file at a snapshot of the episode, as the daemon's provider does.
class SnapshotFiles final : public digest::DiffProvider {
 public:
  explicit SnapshotFiles(std::shared_ptr<crdt::Manager> store) : store_(std::move(store)) {}
  Result<std::string> GetFileContent(const base::Context& ctx, const std::string& snapshot_id,
                                     const std::string& file_path) override {
    auto file = store_->GetDocumentAtSnapshot(ctx, "main", snapshot_id, file_path);
    if (!file) return Fail(file.error());
    return std::move(file->Content);
  }

 private:
  std::shared_ptr<crdt::Manager> store_;
};

class AtOnce final : public digest::LLMCompleter {
 public:
  size_t prompt_length = 0;
  Result<std::optional<digest::CompletionResult>> RawCompletion(const base::Context&,
                                                                const std::string& prompt,
                                                                bool* used_fallback) override {
    *used_fallback = false;
    prompt_length = prompt.size();
    return digest::CompletionResult{
        .Text = R"({"codeExplain":{"overview":"o"}})", .Model = "bench", .Provider = "bench"};
  }
};

int Run(const std::string& root, int files, int runs) {
  auto manager = Documents(root);
  SnapshotFiles provider(manager);
  auto completer = std::make_shared<AtOnce>();
  digest::internal::AnalyzerImpl analyzer(completer, digest::AnalyzerConfig{});
  digest::Digest d;
  d.DigestID = "bench-digest";
  d.Title = "Bench";
  d.BaselineSnapshotID = "bench-baseline";
  d.CurrentSnapshotID = "bench-current";
  for (int f = 0; f < files; ++f) {
    digest::FileChange change;
    change.FilePath = PathOf(f);
    change.LinesAdded = 4;
    change.LinesRemoved = 4;
    d.FilesModified.push_back(std::move(change));
  }
  const base::Context& ctx = base::Context::Background();
  std::vector<double> ms;
  for (int r = 0; r <= runs; ++r) {
    const auto start = Clock::now();
    auto analysis = analyzer.generateAnalysis(ctx, d, &provider);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!analysis) Die(analysis.error().message());
    if (r > 0) ms.push_back(took);  // the first warms the store up
  }
  // The reads alone: both sides of every file from the snapshots.
  std::vector<double> reads;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    for (const digest::FileChange& f : d.FilesModified) {
      if (!provider.GetFileContent(ctx, d.BaselineSnapshotID, f.FilePath) ||
          !provider.GetFileContent(ctx, d.CurrentSnapshotID, f.FilePath)) {
        Die("read " + f.FilePath);
      }
    }
    reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("%.1f %.1f %zu\n", Median(ms), Median(reads), completer->prompt_length);
  (void)manager->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "seed") return Seed(args[1], std::stoi(args[2]), args[3]);
  if (args.size() == 4 && args[0] == "run") {
    return Run(args[1], std::stoi(args[2]), std::stoi(args[3]));
  }
  std::fprintf(stderr,
               "usage: digest_analysis_tool seed <root> <files> <pairs dir>\n"
               "       digest_analysis_tool run <root> <files> <runs>\n");
  return 2;
}
