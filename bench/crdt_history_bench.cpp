// Reading the history of a file document with 10,000 versions through the
// document manager: the whole history (limit 0) and the newest entry (limit
// 1). Both read and convert every change of the document, since the library
// lists the whole history before the page is cut. The document is built
// once: the first version by a real save, the others committed straight into
// the cached document with the same metadata and provenance marks a save
// writes, then stored.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "pkg/automerge/save_file_change.h"
#include "pkg/base/files.h"
#include "pkg/crdt/document.h"

namespace {

namespace automerge = quirn::automerge;
namespace crdt = quirn::crdt;
namespace ffi = quirn::automerge::ffi;

constexpr int kVersions = 10'000;
constexpr char kPath[] = "src/app.txt";

struct Fixture {
  std::string root;
  std::shared_ptr<crdt::Manager> manager;

  Fixture() {
    root = quirn::base::MakeTempDir("", "crdt-history-bench-").value();
    manager = crdt::NewManagerWithProjectRoot(root, root + "/.quirn").value();
    if (!manager->SetActiveEpisode("main")) std::abort();
    crdt::FileChange first;
    first.FilePath = kPath;
    first.Content = "line 0\n";
    first.ExchangeID = "ex-0";
    first.ChangeType = "modify";
    first.Timestamp = quirn::base::FromUnixSeconds(1700000000);
    first.SessionID = "session-1";
    first.AgentType = "claude";
    if (!manager->SaveFileChange(first)) std::abort();

    auto engine = manager->GetBridge();
    std::string id = manager->GetDocumentIDForFile(kPath).value();
    auto locked = engine->GetOrLoadDocLocked("main", id).value();
    ffi::Doc& doc = *locked.doc;
    ffi::ObjID content = doc.GetObjID(ffi::kRoot, "content").first;
    int64_t length = 7;
    for (int i = 1; i < kVersions; ++i) {
      std::string exchange = "ex-" + std::to_string(i);
      std::string line = "line " + std::to_string(i) + "\n";
      if (!doc.SpliceText(content, length, 0, line)) std::abort();
      std::string mark = R"({"exchangeId":")" + exchange + R"(","sessionId":"session-1"})";
      if (!doc.SetMark(content, automerge::kProvenanceMark, length,
                       length + static_cast<int64_t>(line.size()), ffi::ExpandMark::kNone, mark)) {
        std::abort();
      }
      length += static_cast<int64_t>(line.size());
      automerge::ChangeMetadataFields meta{.exchange_id = exchange,
                                           .change_type = "modify",
                                           .session_id = "session-1",
                                           .agent_type = "claude",
                                           .agent_model = "model",
                                           .actor_host = "host",
                                           .actor_username = "dev",
                                           .user_prompt = "change the app",
                                           .agent_reply = "changed"};
      if (!doc.Commit(automerge::BuildChangeMetadata(meta), (1700000000LL + i) * 1000)) {
        std::abort();
      }
    }
    if (!engine->SaveDoc("main", id, doc)) std::abort();
  }
  ~Fixture() {
    (void)manager->Shutdown();
    (void)quirn::base::RemoveAll(root);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_FileHistory(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto page = f.manager->GetFileHistoryPaginated("main", kPath, state.range(0));
    if (!page || page->TotalCount != kVersions) {
      state.SkipWithError("history read failed");
      return;
    }
    benchmark::DoNotOptimize(page->History.data());
  }
  state.counters["versions"] = kVersions;
}
BENCHMARK(BM_FileHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
