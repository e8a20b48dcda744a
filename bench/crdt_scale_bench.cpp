// File documents with long histories, recorded through the document manager
// as the daemon records them (every change writes the file schema's root keys,
// a one-line change of a 100 KB file, a provenance mark):
// - load of a document of 1,000, 10,000 and 50,000 changes (in its folded
//   form: one saved document), loaded before in the process as the engine
//   loads a document it let go of, and its first load in the process (the
//   change hashes of every saved document loaded before are forgotten);
// - a cached save of a one-line change at 100, 1,000 and 10,000 changes,
//   folds included as they come;
// - a version read and a diff of two adjacent versions at 10,000 changes;
// - the bytes a change adds on disk once folded (counter "bytes_per_change");
// - a fresh manager that opens the 50,000-change document and takes its next
//   save (counter "limit_s": the save time limit it must stay within).
// The documents are built once, before the first benchmark that needs them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "crdt-native/core/document.h"
#include "pkg/automerge/engine.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/crdt/document.h"

namespace {

namespace ffi = quirn::automerge::ffi;
using quirn::crdt::FileChange;
using quirn::crdt::Manager;

constexpr char kPath[] = "src/large.cc";
constexpr size_t kFileBytes = 100 * 1024;

// `bytes` of source-like text in lines of 72 bytes; one line near the middle
// reads differently in the two variants.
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

const std::string& Variant(int n) {
  static const std::string variants[2] = {MakeFile(kFileBytes, 0), MakeFile(kFileBytes, 1)};
  return variants[n % 2];
}

FileChange Change(int n) {
  FileChange c;
  c.FilePath = kPath;
  c.Content = Variant(n);
  c.ExchangeID = "ex-" + std::to_string(n);
  c.ChangeType = "modify";
  c.Timestamp = quirn::base::FromUnixSeconds(1700000000 + n);
  c.SessionID = "session-1";
  c.AgentType = "claude";
  c.AgentModel = "model";
  c.ActorHost = "host";
  c.ActorUsername = "dev";
  c.UserPrompt = "change the computation";
  c.AgentReply = "changed it";
  return c;
}

std::shared_ptr<Manager> Open(const std::string& root) {
  auto manager = quirn::crdt::NewManagerWithProjectRoot(root, root + "/.quirn").value();
  if (!manager->SetActiveEpisode("main")) std::abort();
  return manager;
}

// A project whose file has `changes` recorded changes, its manager open.
struct Project {
  std::string root;
  std::shared_ptr<Manager> manager;
  int changes = 0;

  explicit Project(int n) {
    root = quirn::base::MakeTempDir("", "crdt-scale-bench-").value();
    manager = Open(root);
    Grow(n);
  }
  ~Project() {
    (void)manager->Shutdown();
    (void)quirn::base::RemoveAll(root);
  }
  void Grow(int to) {
    for (; changes < to; ++changes) {
      if (auto st = manager->SaveFileChange(Change(changes)); !st) {
        std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
        std::abort();
      }
    }
  }
  std::string DocID() { return manager->GetDocumentIDForFile(kPath).value(); }
  // The document's folded form: one saved document.
  ffi::Bytes Folded() {
    auto locked = manager->GetBridge()->GetOrLoadDocLocked("main", DocID()).value();
    return locked.doc->Save().value();
  }
};

Project& Cached(int n) {
  static std::map<int, std::unique_ptr<Project>> projects;
  auto& p = projects[n];
  if (!p) p = std::make_unique<Project>(n);
  return *p;
}

// The folded documents at 1,000, 10,000 and 50,000 changes, from one history.
const ffi::Bytes& FoldedAt(int n) {
  static std::map<int, ffi::Bytes> folded;
  if (folded.empty()) {
    Project p(0);
    for (int at : {1000, 10000, 50000}) {
      p.Grow(at);
      folded[at] = p.Folded();
      // CRDT_SCALE_DUMP=<dir> keeps the documents, for profiling a load.
      if (const char* dir = std::getenv("CRDT_SCALE_DUMP")) {
        std::string path = std::string(dir) + "/doc-" + std::to_string(at) + ".qcrd";
        if (!quirn::base::WriteFileAtomic(
                path,
                std::string_view(reinterpret_cast<const char*>(folded[at].data()),
                                 folded[at].size()),
                0600)) {
          std::abort();
        }
      }
    }
  }
  return folded.at(n);
}

// `first`: each load as the process's first of that document, without the
// change hashes an earlier load of it kept.
void LoadRecordedDocument(benchmark::State& state, bool first) {
  const ffi::Bytes& bytes = FoldedAt(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      quirn::crdtcore::Document::ForgetLoadedHashes();
      state.ResumeTiming();
    }
    auto doc = ffi::LoadStoredDoc(bytes.data(), bytes.size());
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc->doc.get());
    // Freeing the loaded document is not part of the load.
    state.PauseTiming();
    doc->doc.reset();
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(state.range(0));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_LoadRecordedDocument(benchmark::State& state) { LoadRecordedDocument(state, false); }
BENCHMARK(BM_LoadRecordedDocument)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_LoadRecordedDocumentFirst(benchmark::State& state) { LoadRecordedDocument(state, true); }
BENCHMARK(BM_LoadRecordedDocumentFirst)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

void BM_SaveOneLineChangeCached(benchmark::State& state) {
  Project& p = Cached(static_cast<int>(state.range(0)));
  const int start = p.changes;
  for (auto _ : state) {
    if (auto st = p.manager->SaveFileChange(Change(p.changes)); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    ++p.changes;
  }
  state.counters["changes"] = static_cast<double>(start);
}
BENCHMARK(BM_SaveOneLineChangeCached)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1000)
    ->Unit(benchmark::kMillisecond);

void BM_VersionRead(benchmark::State& state) {
  Project& p = Cached(10000);
  int64_t index = 0;
  for (auto _ : state) {
    auto v = p.manager->GetDocumentAtVersionIndex("main", kPath, index);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(v->size());
    index = (index + 997) % 9000;
  }
}
BENCHMARK(BM_VersionRead)->Unit(benchmark::kMillisecond);

void BM_AdjacentDiff(benchmark::State& state) {
  Project& p = Cached(10000);
  int64_t index = 1;
  for (auto _ : state) {
    auto d = p.manager->GetDiff("main", kPath, index - 1, index);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(&*d);
    index = 1 + (index + 997) % 9000;
  }
}
BENCHMARK(BM_AdjacentDiff)->Unit(benchmark::kMillisecond);

// What 1,000 more one-line changes add to the folded document.
void BM_BytesPerChangeFolded(benchmark::State& state) {
  Project p(static_cast<int>(state.range(0)));
  size_t before = p.Folded().size();
  p.Grow(p.changes + 1000);
  size_t after = p.Folded().size();
  for (auto _ : state) benchmark::DoNotOptimize(after);
  state.counters["bytes_per_change"] = static_cast<double>(after - before) / 1000.0;
}
BENCHMARK(BM_BytesPerChangeFolded)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A fresh manager opens the document of 50,000 changes and records the next
// change; the save time limit for the file is the counter.
void BM_ReopenAndSaveAt50k(benchmark::State& state) {
  std::string root = quirn::base::MakeTempDir("", "crdt-scale-bench-").value();
  {
    auto manager = Open(root);
    std::string id;
    if (!manager->SaveFileChange(Change(0))) std::abort();
    id = manager->GetDocumentIDForFile(kPath).value();
    (void)manager->Shutdown();
    const ffi::Bytes& folded = FoldedAt(50000);
    if (!quirn::automerge::SaveDocument(
            root + "/.quirn", "main", id,
            std::string_view(reinterpret_cast<const char*>(folded.data()), folded.size()))) {
      std::abort();
    }
  }
  int n = 50000;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = Open(root);
    FileChange change = Change(n++);
    state.ResumeTiming();
    if (auto st = manager->SaveFileChange(change); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.PauseTiming();
    (void)manager->Shutdown();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["limit_s"] = static_cast<double>(Manager::SaveTimeLimit(kFileBytes).count());
  (void)quirn::base::RemoveAll(root);
}
BENCHMARK(BM_ReopenAndSaveAt50k)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
