// The session thread poster against a fake Slack on loopback: 200 summary
// versions of one session, each an edit of the header and one reply, beside
// the same 400 requests sent by a bare libcurl loop. The gap between the two
// is the poster's own cost: journal reads, formatting, the client.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"
#include "pkg/slack/poster.h"
#include "tests/support/loopback_http.h"

namespace {

using namespace quirn;
using testsupport::LoopbackHTTPRequest;
using testsupport::LoopbackHTTPResponse;
using testsupport::LoopbackHTTPServer;

// The updates carry versions 2 to 201, as version 1 counts as already posted.
constexpr int kVersions = 200;

// An edit gets a bare ok. Any other path is answered like a new message, with a ts of its own:
// "100.1", then "100.2" and so on. The counter is atomic, so the values stay distinct even if
// requests are handled on several threads.
LoopbackHTTPResponse SlackReply(const LoopbackHTTPRequest& r) {
  static std::atomic<int> next{0};
  if (r.Path() == "/api/chat.update") return LoopbackHTTPResponse{.Body = R"({"ok":true})"};
  return LoopbackHTTPResponse{
      .Body = R"({"ok":true,"ts":"100.)" + std::to_string(++next) + R"(","channel":"C1"})"};
}

// Version 3 gives e1, e2, e3; version 0 gives an empty list.
std::vector<std::string> Exchanges(int64_t version) {
  std::vector<std::string> ids;
  for (int64_t i = 1; i <= version; ++i) ids.push_back("e" + std::to_string(i));
  return ids;
}

// A summary of version n covers exchanges e1 to en, so each version adds exactly one exchange to
// the one before. The title, intent and scope stay the same throughout.
enrichment::SessionEnrichment Summary(const std::string& session, int64_t version) {
  enrichment::SessionEnrichment s;
  s.SessionID = session;
  s.Version = version;
  s.Title = "Speed up the build";
  s.Intent = "The build is slow";
  s.Scope = "refactor";
  s.ExchangeIDs = Exchanges(version);
  s.ExchangeCount = version;
  s.StartedAt = base::Now() - std::chrono::hours(1);
  s.LastExchangeAt = base::Now();
  return s;
}

// The session's summary at a version the benchmark sets, and every earlier
// version as its history.
class Sessions final : public enrichment::SessionHistoryReader {
 public:
  Result<enrichment::SessionEnrichment> GetSessionEnrichment(const base::Context&,
                                                             const std::string& id) override {
    return Summary(id, version);
  }
  Result<std::vector<enrichment::SessionEnrichment>> ListSessions(
      const base::Context&, const enrichment::SessionFilter&) override {
    return std::vector<enrichment::SessionEnrichment>{};
  }
  Result<std::vector<enrichment::SessionEnrichment>> GetSessionEnrichmentHistory(
      const base::Context&, const std::string& id) override {
    // Just the current version and the one before it, newest first. At version 5 these are 5 and
    // 4, whose exchange lists differ by e5.
    return std::vector<enrichment::SessionEnrichment>{Summary(id, version),
                                                      Summary(id, version - 1)};
  }
  // Set by the benchmark before each update and read by the methods above. Being atomic, it can be
  // read from another thread without a data race.
  std::atomic<int64_t> version{1};
};

struct Fixture {
  Fixture() {
    dir = *base::MakeTempDir("", "quirn-slack-bench-");
    journal = *journal::NewSQLiteJournal(dir + "/journal.db");
    // Goes one past kVersions because the last summary, version 201, lists exchange e201. Each
    // exchange gets two journal entries, tied to it by ExchangeID.
    for (int i = 1; i <= kVersions + 1; ++i) {
      const std::string id = "e" + std::to_string(i);
      journal::Entry card;
      card.ID = "card-" + id;
      card.Source = "enrichment_service";
      card.Type = "decision_enrichment";
      card.ExchangeID = id;
      // The raw strings close around the ID, so exchange e7 gets the title "Step e7".
      card.Payload = R"({"exchangeId":")" + id + R"(","enrichment":{"title":"Step )" + id +
                     R"(","intent":"why","complexity":"low"}})";
      (void)journal->Append(base::Context::Background(), card);
      journal::Entry change;
      change.ID = "fc-" + id;
      change.Source = "filesystem";
      change.Type = "file_change";
      change.FilePath = "src/" + id + ".cpp";
      change.ChangeType = "modify";
      change.ExchangeID = id;
      (void)journal->Append(base::Context::Background(), change);
    }
  }
  ~Fixture() {
    (void)journal->Close(base::Context::Background());
    (void)base::RemoveAll(dir);
  }
  std::string dir;
  std::shared_ptr<journal::SQLiteJournal> journal;
  LoopbackHTTPServer slack{SlackReply};
};

// Built on first use. Both benchmarks send to the same server, so their requests get the same
// answers.
Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Poster200Versions(benchmark::State& state) {
  log::SetDefault(nullptr);
  Fixture& f = Shared();
  auto sessions = std::make_shared<Sessions>();
  // The API base points the poster at the loopback server instead of Slack.
  auto poster = *slack::NewPoster(f.journal, sessions, "xoxb-bench", "#bench", true,
                                  slack::PosterSettings{.APIBase = f.slack.URL("")});
  int run = 0;
  for (auto _ : state) {
    // Preparing the session's thread row and payload is kept out of the measured time.
    state.PauseTiming();
    // Within one call of the benchmark each iteration has a session of its own, whose thread
    // starts at version 1. The updates therefore begin with a header that is already there to
    // edit.
    const std::string session = "s" + std::to_string(run++);
    (void)f.journal->CreateSlackThread(base::Context::Background(),
                                       journal::SlackThread{.SessionID = session,
                                                            .ThreadTS = "1.1",
                                                            .HeaderMessageTS = "1.1",
                                                            .ChannelID = "C1",
                                                            .LastVersion = 1,
                                                            .FirstPostedAt = base::Now(),
                                                            .LastUpdatedAt = base::Now()});
    // Carries the session ID only, so one payload serves all 200 updates; the poster gets the
    // changing summary from the Sessions object.
    const std::string payload = R"({"sessionId":")" + session + R"("})";
    state.ResumeTiming();
    for (int v = 2; v <= kVersions + 1; ++v) {
      // Must be set before the call below, since the summary is built from it on request.
      sessions->version = v;
      (void)poster->HandleSessionUpdate(base::Context::Background(), payload);
    }
  }
  // Worked out, not counted by the server: two requests for each of 200 versions make 400 per
  // iteration, so three iterations report 1,200.
  state.counters["requests"] = benchmark::Counter(2.0 * kVersions * state.iterations());
}
// Wall time, because much of the work is waiting for answers over loopback, which the benchmark
// thread's CPU time leaves out.
BENCHMARK(BM_Poster200Versions)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reports all bytes as handled, since libcurl treats any other count as a write error and fails
// the transfer. Without a callback it would print the replies to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_BareCurl400Requests(benchmark::State& state) {
  Fixture& f = Shared();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One handle serves all requests, which lets libcurl reuse an open connection where the server
  // keeps it alive.
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer xoxb-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
  const std::string update = f.slack.URL("/api/chat.update");
  const std::string post = f.slack.URL("/api/chat.postMessage");
  const std::string body = R"({"channel":"C1","ts":"1.1","text":"Speed up the build"})";
  // libcurl keeps a pointer to this list and doesn't copy it, so the list is freed only after the
  // last transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // Makes each request a POST. The text isn't copied either, so body has to outlive the loop.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  for (auto _ : state) {
    for (int i = 0; i < kVersions; ++i) {
      // Only the URL changes between requests; the headers and body set above stay on the handle.
      // Each round sends one edit and one new message, the pair that a summary version costs the
      // poster.
      curl_easy_setopt(curl, CURLOPT_URL, update.c_str());
      curl_easy_perform(curl);
      curl_easy_setopt(curl, CURLOPT_URL, post.c_str());
      curl_easy_perform(curl);
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The same formula as in the poster's benchmark, so equal iterations report equal request
  // counts.
  state.counters["requests"] = benchmark::Counter(2.0 * kVersions * state.iterations());
}
BENCHMARK(BM_BareCurl400Requests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
