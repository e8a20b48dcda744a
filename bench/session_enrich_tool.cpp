// The helper of bench/session_enrich.sh:
//   session_enrich_tool seed <project root> <documents> <versions> <runs>
//     writes <documents> file documents with <versions> versions each
//     through the document manager; <runs> sessions of 10 exchanges each
//     (one version of one file per exchange) are among them, the other
//     versions belong to sessions of their own;
//   session_enrich_tool run <project root> <runs>
//     after one warm-up walk: the median of <runs> bare walks (the episode's
//     document paths, then every file's whole history) and the median of
//     <runs> session-summary runs, one per seeded session, whose model
//     answers at once; in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/session_enricher.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/store.h"

namespace {

using namespace quirn;
using Clock = std::chrono::steady_clock;

constexpr int kExchangesPerSession = 10;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "session_enrich_tool: %s\n", what.c_str());
  std::exit(1);
}

double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  return n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::shared_ptr<crdt::Manager> Documents(const std::string& root) {
  auto manager = crdt::NewManagerWithProjectRoot(root, base::path::Join(root, ".quirn"));
  if (!manager) Die(manager.error().message());
  if (!(*manager)->SetActiveEpisode("main")) Die("set episode");
  return *manager;
}

int Seed(const std::string& root, int documents, int versions, int sessions) {
  auto manager = Documents(root);
  const base::Time start = base::FromUnixSeconds(1700000000);
  // Version v of document d; the benchmark's sessions take the first
  // versions of the first documents, one exchange each.
  int bench_slot = 0;
  const int bench_slots = sessions * kExchangesPerSession;
  for (int v = 0; v < versions; ++v) {
    for (int d = 0; d < documents; ++d) {
      crdt::FileChange change;
      change.FilePath = "src/d" + std::to_string(d / 100) + "/f" + std::to_string(d) + ".go";
      change.Content = "package f // version " + std::to_string(v) + "\n";
      change.ChangeType = v == 0 ? "create" : "modify";
      change.Timestamp = start + std::chrono::seconds(v * documents + d);
      change.AgentType = "claude-code";
      change.AgentModel = "claude-sonnet-4-5";
      change.ActorHost = "host";
      change.ActorUsername = "dev";
      if (bench_slot < bench_slots) {
        const int s = bench_slot / kExchangesPerSession;
        change.SessionID = "bench-" + std::to_string(s);
        change.ExchangeID =
            change.SessionID + ":" + std::to_string(bench_slot % kExchangesPerSession);
        ++bench_slot;
      } else {
        change.SessionID = "other-" + std::to_string(d % 50);
        change.ExchangeID = change.SessionID + ":" + std::to_string(v * documents + d);
      }
      change.UserPrompt = "Change " + change.FilePath;
      change.AgentReply = "Changed.";
      if (!manager->SaveFileChange(change)) Die("save " + change.FilePath);
    }
  }
  (void)manager->Shutdown();
  return 0;
}

int Run(const std::string& root, int runs) {
  auto manager = Documents(root);
  auto journal = journal::NewSQLiteJournal(root + "/.quirn/episodes/main/db/journal.db");
  if (!journal) Die(journal.error().message());
  auto store = outbox::NewStore((*journal)->DB(), nullptr, {});
  if (!store) Die(store.error().message());
  (*journal)->SetOutboxStore(*store);
  auto writer = journal::NewOutboxWriter(*journal, *store);

  auto walk = [&] {
    auto paths = manager->ListDocumentPaths("main");
    if (!paths) Die(paths.error().message());
    size_t entries = 0;
    for (const std::string& p : *paths) {
      auto history = manager->GetFileHistoryPaginated("main", p, 0);
      if (history) entries += history->History.size();
    }
    return entries;
  };
  const size_t entries = walk();  // warm-up: documents loaded once
  std::vector<double> walks;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    walk();
    walks.push_back(Since(start));
  }

  const std::string reply =
      R"({"title":"Bench session","intent":"i","approach":"a","impact":"m","scope":"feature",)"
      R"("technologies":["Go"],"keyDecisions":["k"],"challenges":[]})";
  auto primary = [&reply](
                     const base::Context&,
                     const std::string&) -> Result<std::optional<enrichment::CompletionResult>> {
    return enrichment::CompletionResult{.Text = reply, .Model = "bench", .Provider = "bench"};
  };
  enrichment::SessionEnricher sessions(
      std::make_shared<enrichment::ClaudeEnricher>(std::chrono::seconds(30), primary, nullptr),
      *journal, writer, manager, "main", *store);
  std::vector<double> enrichments;
  for (int i = 0; i < runs; ++i) {
    const std::string session = "bench-" + std::to_string(i);
    const auto start = Clock::now();
    Status st = sessions.EnrichSession(base::Context::Background(), session);
    enrichments.push_back(Since(start));
    if (!st) Die(st.error().message());
    auto summary = sessions.GetSessionEnrichment(base::Context::Background(), session);
    if (!summary || summary->ExchangeCount != kExchangesPerSession) Die("no summary of " + session);
  }
  std::printf("%.2f %.2f %zu\n", Median(walks), Median(enrichments), entries);
  (void)(*journal)->Close(base::Context::Background());
  (void)manager->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "seed") {
    return Seed(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                std::atoi(args[4].c_str()));
  }
  if (args.size() == 3 && args[0] == "run") return Run(args[1], std::atoi(args[2].c_str()));
  Die("usage: session_enrich_tool seed <root> <documents> <versions> <runs> | run <root> <runs>");
}
