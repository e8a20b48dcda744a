// The decision timeline over a large episode: 1,000 files with 10 versions
// each (a quarter of them manual), saved through the document manager, and a
// journal of 1,000,000 entries of which 10,000 are decision cards. Measured:
// the flat view with manual groups, the default view with manual groups (as
// the Ask service and the index rebuild ask for it), and the session-first
// view with 200 sessions expanded from their session documents.
//
// The fixture is built once per process; its build time is printed on
// standard error.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/records.h"
#include "pkg/journal/internal.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/log/text_handler.h"
#include "pkg/service/timeline/timeline_service.h"

namespace quirn::service {
namespace {

constexpr int kFiles = 1'000;
constexpr int kVersionsPerFile = 10;
constexpr int kSteps = kFiles * kVersionsPerFile;  // one version per step
constexpr int kSessions = 200;
constexpr int kJournalEntries = 1'000'000;
constexpr int kCards = 10'000;
// Steps are 10 seconds apart, so the 10,000 versions span 100,000 seconds, a little under 28
// hours.
constexpr int64_t kStartSeconds = 1'740'000'000;
constexpr int64_t kStepSeconds = 10;

// Used for the saved versions and the journal alike, so both name the same files. File 38 is
// src/module1/file38.cc.
std::string PathOf(int f) { return fmt::format("src/module{}/file{}.cc", f % 37, f); }
std::string ExchangeOf(int n) { return fmt::format("ex-{:05d}", n); }
std::string SessionOf(int s) { return fmt::format("session-{:03d}", s); }

// Stops the process at the first failed step, in every build type, as figures from a half-filled
// fixture would mean nothing.
void Check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "fixture: {} failed\n", what);
    std::abort();
  }
}

// Summaries handed out as a session enricher would, without any LLM behind.
class FakeSessions final : public enrichment::SessionReader {
 public:
  explicit FakeSessions(std::vector<enrichment::SessionEnrichment> sessions)
      : sessions_(std::move(sessions)) {}
  // A linear search that returns a copy; an unknown id gives an error, not an empty summary.
  Result<enrichment::SessionEnrichment> GetSessionEnrichment(const base::Context&,
                                                             const std::string& id) override {
    for (const auto& s : sessions_) {
      if (s.SessionID == id) return s;
    }
    return std::unexpected(Error("no such session"));
  }
  // The filter is ignored: every caller gets all the sessions.
  Result<std::vector<enrichment::SessionEnrichment>> ListSessions(
      const base::Context&, const enrichment::SessionFilter&) override {
    return sessions_;
  }

 private:
  const std::vector<enrichment::SessionEnrichment> sessions_;
};

// Owns the temporary directory and the stores in it. The destructor closes the journal and shuts
// the manager down before it removes the directory they write to.
struct Fixture {
  std::string root;
  std::shared_ptr<crdt::Manager> manager;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<FakeSessions> sessions;

  Fixture() {
    const base::Context ctx = base::Context::Background();
    // Every save logs; the figures are about reading.
    log::SetDefault(std::make_shared<log::DiscardHandler>());
    root = base::MakeTempDir("", "timeline-bench-").value();
    manager = crdt::NewManagerWithProjectRoot(root, root + "/.quirn").value();
    // The services below are made with the same episode name; they must agree for the saved
    // versions to be found.
    Check(manager->SetActiveEpisode("main").has_value(), "set episode");
    journal = journal::NewSQLiteJournal(root + "/.quirn/db/journal.db").value();

    auto started = std::chrono::steady_clock::now();
    // Times are counted from the start of the build, not from the previous lap.
    auto lap = [&](const char* what) {
      auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
      fmt::print(stderr, "fixture: {} after {:.1f} s\n", what, secs.count());
    };

    // Step k changes file k % 1000; every fourth step is a manual edit, the
    // three steps after it form one agent exchange. Four of five exchanges
    // belong to one of 200 sessions, the fifth stands alone.
    struct ExchangeRecord {
      std::string Session;
      crdt::SessionExchange Exchange;
    };
    // Ordered by exchange number, which is also time order; the session pass below relies on that.
    std::map<int, ExchangeRecord> exchanges;
    int sessioned = 0;
    // Step 2345 writes version index 2 of file 345. 2345 % 4 is 1, so it belongs to exchange 586,
    // which has a session. As 1,000 is a multiple of 4, a file keeps its kind: 250 files have only
    // manual versions and 750 only agent ones.
    for (int k = 0; k < kSteps; ++k) {
      const int f = k % kFiles;
      const int v = k / kFiles;
      crdt::FileChange c;
      c.FilePath = PathOf(f);
      c.ChangeType = v == 0 ? "create" : "modify";
      c.Timestamp = base::FromUnixSeconds(kStartSeconds + k * kStepSeconds);
      c.ActorHost = "bench-host";
      c.ActorUsername = "dev";
      // Version index v has v + 1 lines, so each version adds one line to the one before.
      for (int line = 0; line <= v; ++line) c.Content += fmt::format("line {} of {}\n", line, f);
      if (k % 4 == 0) {
        c.ExchangeID = "manual-change";
        c.AgentType = "manual";
      } else {
        // Steps 1, 2 and 3 give 0, steps 5, 6 and 7 give 1, and so on up to 2499: 2,500 exchanges
        // of three files each.
        const int n = k / 4;
        auto [it, fresh] = exchanges.try_emplace(n);
        ExchangeRecord& x = it->second;
        // Only the first of the three steps fills in the exchange, so its time is that of its
        // first change, and the session counter moves once per exchange.
        if (fresh) {
          // The counter skips the exchanges left alone: 2,000 of the 2,500 get a session, ten for
          // each of the 200. The other 500 keep an empty session id.
          if (n % 5 != 0) x.Session = SessionOf(sessioned++ % kSessions);
          x.Exchange.ExchangeID = ExchangeOf(n);
          x.Exchange.Timestamp = c.Timestamp;
          x.Exchange.UserPrompt = fmt::format("change batch {}", n);
          x.Exchange.AgentReply = "done";
          x.Exchange.AgentType = "claude";
          x.Exchange.AgentModel = "model";
          x.Exchange.ActorHost = c.ActorHost;
          x.Exchange.ActorUsername = c.ActorUsername;
        }
        // The list is complete only after the third step, which is why the session documents are
        // saved in a separate pass.
        x.Exchange.Files.push_back({c.FilePath, c.ChangeType});
        c.ExchangeID = x.Exchange.ExchangeID;
        c.SessionID = x.Session;
        c.AgentType = x.Exchange.AgentType;
        c.AgentModel = x.Exchange.AgentModel;
        c.UserPrompt = x.Exchange.UserPrompt;
        c.AgentReply = x.Exchange.AgentReply;
      }
      Check(manager->SaveFileChange(c).has_value(), "save file change");
    }
    lap("10,000 file versions saved");

    std::map<std::string, enrichment::SessionEnrichment> summaries;
    for (const auto& [n, x] : exchanges) {
      if (x.Session.empty()) continue;
      Check(manager->SaveSessionEnrichmentExchange(ctx, "main", x.Session, x.Exchange).has_value(),
            "save session exchange");
      enrichment::SessionEnrichment& s = summaries[x.Session];
      // An empty id means that operator[] has just inserted this summary. As exchanges come in
      // time order, the first one gives the start, and the last one to write LastExchangeAt is the
      // latest.
      if (s.SessionID.empty()) {
        s.SessionID = x.Session;
        s.EpisodeID = "main";
        s.Title = "session " + x.Session;
        s.AgentType = "claude";
        s.StartedAt = x.Exchange.Timestamp;
        // The list is optional and has to exist before the push_back below.
        s.ExchangeIDs.emplace();
      }
      s.LastExchangeAt = x.Exchange.Timestamp;
      s.ExchangeIDs->push_back(x.Exchange.ExchangeID);
      s.ExchangeCount = static_cast<int64_t>(s.ExchangeIDs->size());
    }
    std::vector<enrichment::SessionEnrichment> list;
    // The summaries are moved out, so the map is not to be read after this.
    for (auto& [id, s] : summaries) list.push_back(std::move(s));
    sessions = std::make_shared<FakeSessions>(std::move(list));
    lap("session documents saved");

    // Every hundredth journal entry is a decision card; each exchange gets
    // four, so the session-less ones find theirs among many others.
    constexpr int kBatch = 10'000;
    const int exchange_count = static_cast<int>(exchanges.size());
    int cards = 0;
    // A hundred transactions of 10,000 entries each. With a commit for every entry, SQLite would
    // take far longer to fill the journal.
    for (int done = 0; done < kJournalEntries; done += kBatch) {
      auto tx = journal->DB()->Begin(ctx).value();
      for (int i = done; i < done + kBatch; ++i) {
        journal::Entry e;
        e.ID = fmt::format("entry-{:08d}", i);
        // Entries are 0.1 s apart, so the million of them cover the same 100,000 seconds as the
        // file versions.
        e.Timestamp = base::FromUnixMicros(kStartSeconds * 1'000'000 + i * 100'000LL);
        e.ActorHost = "bench-host";
        if (i % (kJournalEntries / kCards) == 0) {
          // Since 7 and 2,500 have no common factor, each run of 2,500 cards reaches every
          // exchange once, and 10,000 cards give four to each. Card 358 goes to 2506 % 2500,
          // exchange 6.
          std::string exchange = ExchangeOf((cards * 7) % exchange_count);
          e.Source = "enrichment_service";
          e.Type = std::string(journal::kTypeDecisionEnrichment);
          e.ExchangeID = exchange;
          // Doubled braces are fmt's way to write a single one; the lone {} pairs take the
          // exchange id and the card number.
          e.Payload = fmt::format(
              R"({{"exchangeId":"{}","enrichment":{{"title":"card {}","intent":"why",)"
              R"("approach":"how","impact":"what","tags":["a","b"],"phase":"build",)"
              R"("complexity":"low","generatedAt":"2025-03-01T12:00:00Z","generatedBy":"llm"}}}})",
              exchange, cards);
          ++cards;
        } else {
          e.Source = "filesystem";
          e.Type = "file_change";
          e.FilePath = PathOf(i % kFiles);
          e.ChangeType = "modify";
          e.ContentHash = fmt::format("{:064x}", i);
          e.Payload = R"({"size":1234,"lines":56})";
        }
        // Appends on the transaction's own connection, so the entry becomes part of the batch
        // committed below.
        Check(journal::internal::AppendWithExec(tx.conn(), e).has_value(), "journal append");
      }
      Check(tx.Commit().has_value(), "journal commit");
    }
    // Guards the constants: the step between cards is a whole-number division. With 30,000 cards
    // it would be 33, giving 30,304 cards and stopping here.
    Check(cards == kCards, "card count");
    lap("journal filled");
  }
  ~Fixture() {
    (void)journal->Close(base::Context::Background());
    (void)manager->Shutdown();
    (void)base::RemoveAll(root);
  }
};

// Built on the first call and destroyed at normal exit. Each benchmark calls this before its timed
// loop, so the build is not in its figures.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// The request is the same on every pass, and the counters show the last response. After an error
// the run is marked as skipped and no counters are set.
void Run(benchmark::State& state, TimelineService& svc, const types::TimelineRequest& req) {
  int64_t total = 0, returned = 0;
  for (auto _ : state) {
    auto resp = svc.GetTimeline(base::Context::Background(), req);
    if (!resp) {
      state.SkipWithError(resp.error().message().c_str());
      return;
    }
    total = resp->TotalCount;
    // A response without an entry list counts as zero returned.
    returned = resp->Entries ? static_cast<int64_t>(resp->Entries->size()) : 0;
    benchmark::DoNotOptimize(resp);
  }
  state.counters["total_entries"] = static_cast<double>(total);
  state.counters["returned"] = static_cast<double>(returned);
}

void BM_FlatWithManual(benchmark::State& state) {
  Fixture& fx = Shared();
  // No session reader is passed here; only the session-first benchmark needs one.
  TimelineService svc(fx.manager, fx.journal, nullptr, "main");
  Run(state, svc, {.Limit = 50, .IncludeManual = true, .ViewMode = "flat"});
}

void BM_DefaultViewWithManual(benchmark::State& state) {
  Fixture& fx = Shared();
  TimelineService svc(fx.manager, fx.journal, nullptr, "main");
  // With no view mode given, the service picks its default.
  Run(state, svc, {.Limit = 1000, .IncludeManual = true});
}

void BM_SessionFirstExpanded(benchmark::State& state) {
  Fixture& fx = Shared();
  TimelineService svc(fx.manager, fx.journal, fx.sessions, "main");
  Run(state, svc,
      {.Limit = 50, .IncludeManual = true, .ViewMode = "sessions", .ExpandSessions = true});
}

// A fixed count keeps the library from repeating the benchmark with growing counts to find a
// suitable run length.
BENCHMARK(BM_FlatWithManual)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DefaultViewWithManual)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SessionFirstExpanded)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quirn::service

BENCHMARK_MAIN();
