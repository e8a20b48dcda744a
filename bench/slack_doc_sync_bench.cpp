// The document threads against a fake Slack on loopback: one summary message
// over 50 exchanges touching 200 watched documents, all unchanged since they
// were last posted (to their threads and to the session's), so no Slack
// request is made; beside it, reading and hashing the same 200 files alone.
// The gap is the handler's own cost: the CRDT answers, the path checks and
// matching, one journal lookup per document.
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/pathutil/pathutil.h"
#include "pkg/slack/doc_sync.h"
#include "tests/support/loopback_http.h"

namespace {

using namespace quirn;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

constexpr int kExchanges = 50;
constexpr int kFiles = 200;
constexpr size_t kFileBytes = 8 << 10;

std::string FileName(int i) { return "docs/f" + std::to_string(i) + ".md"; }

// Each exchange changed four documents and one file outside the watch.
class Exchanges final : public slack::ExchangeFileSource {
 public:
  Result<std::vector<std::string>> GetExchangeFiles(const std::string&,
                                                    const std::string& id) override {
    const int e = std::stoi(id.substr(1));
    std::vector<std::string> files;
    for (int k = 0; k < kFiles / kExchanges; ++k) files.push_back(FileName(e * 4 + k));
    files.push_back("src/e" + std::to_string(e) + ".cc");
    return files;
  }
};

struct Fixture {
  Fixture() {
    dir = *base::MakeTempDir("", "quirn-doc-sync-bench-");
    root = dir + "/project";
    (void)base::MakeDirs(root + "/docs", 0755);
    for (int i = 0; i < kFiles; ++i) {
      std::string content;
      while (content.size() < kFileBytes) {
        content += "Line " + std::to_string(content.size()) + " of " + FileName(i) + "\n";
      }
      (void)base::WriteFileAtomic(root + "/" + FileName(i), content, 0644);
    }
    journal = *journal::NewSQLiteJournal(dir + "/journal.db");
    (void)journal->CreateSlackThread(base::Context::Background(),
                                     journal::SlackThread{.SessionID = "s1",
                                                          .ThreadTS = "1.1",
                                                          .HeaderMessageTS = "1.1",
                                                          .ChannelID = "C1",
                                                          .LastVersion = 1,
                                                          .FirstPostedAt = base::Now(),
                                                          .LastUpdatedAt = base::Now()});
    base::json::Json ids = base::json::Json::array();
    for (int e = 0; e < kExchanges; ++e) ids.push_back("e" + std::to_string(e));
    payload = base::json::Encode(base::json::Json{
        {"sessionId", "s1"}, {"episodeId", "ep"}, {"version", 1}, {"exchangeIds", ids}});
  }
  ~Fixture() {
    (void)journal->Close(base::Context::Background());
    (void)base::RemoveAll(dir);
  }

  std::string dir;
  std::string root;
  std::string payload;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::atomic<int> requests{0};
  LoopbackHTTPServer slack{[this](const LoopbackHTTPRequest& r) {
    ++requests;
    if (r.Path() == "/api/files.getUploadURLExternal") {
      return LoopbackHTTPResponse{.Body = R"({"ok":true,"upload_url":")" + slack.URL("/upload") +
                                          R"(","file_id":"F1"})"};
    }
    return LoopbackHTTPResponse{.Body = R"({"ok":true,"ts":"100.)" +
                                        std::to_string(requests.load()) + R"(","channel":"C1"})"};
  }};
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_UnchangedSummary200Documents(benchmark::State& state) {
  log::SetDefault(nullptr);
  Fixture& f = Shared();
  auto handler = *slack::NewDocSyncHandler(f.journal, std::make_shared<Exchanges>(), f.root,
                                           {"docs/"}, "xoxb-bench", "#bench",
                                           slack::PosterSettings{.APIBase = f.slack.URL("")});
  // The first message opens every thread and posts every document into the
  // session's thread; after it, nothing has changed.
  (void)handler->HandleSessionUpdate(base::Context::Background(), f.payload);
  const int before = f.requests.load();
  for (auto _ : state) {
    (void)handler->HandleSessionUpdate(base::Context::Background(), f.payload);
  }
  if (f.requests.load() != before) state.SkipWithError("an unchanged summary reached Slack");
  state.counters["documents"] = benchmark::Counter(double(kFiles) * double(state.iterations()));
}
BENCHMARK(BM_UnchangedSummary200Documents)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndHash200Files(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      Result<std::string> content = pathutil::ReadFileInsideRoot(f.root, FileName(i));
      benchmark::DoNotOptimize(base::Sha256Hex(*content));
    }
  }
  state.counters["documents"] = benchmark::Counter(double(kFiles) * double(state.iterations()));
}
BENCHMARK(BM_ReadAndHash200Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
