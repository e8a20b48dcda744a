// The decision enrichment service over a real SQLite journal with its
// outbox, a real document manager in a temporary project, and a timeline
// the test feeds in place of the daemon's RPC client.
#include "pkg/enrichment/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/analytics/analytics.h"
#include "pkg/base/files.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::enrichment {
namespace {

// Stands for the kind the claude tool's client gives its failures.
const ErrorKind kToolFailed{"claude tool failed"};

using base::json::Json;
using base::json::OrderedJson;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The service does not derive the session from the exchange id; it takes it from the timeline
// entry for logging and from journal entries for storing.
constexpr const char* kExchange = "sess-1:2";
constexpr const char* kSession = "sess-1";

// The angle brackets show how the journal payload escapes them, and the upper-case "HIGH" shows
// that the card is stored with "high".
const std::string kCard =
    R"({"title":"Retry uploads <safely>","intent":"Flaky network","approach":"Back-off",)"
    R"("impact":"Fewer failures","tags":["network","upload"],"phase":"Hardening",)"
    R"("complexity":"HIGH"})";

// The timeline the daemon would answer, and the requests it was asked.
class FedTimeline final : public TimelineSource {
 public:
  std::vector<client::TimelineEntry> entries;
  std::vector<client::TimelineRequest> asked;
  // Makes the timeline call throw instead of returning an error, to reach the catch blocks of
  // EnrichDecision. The request is then not recorded in asked.
  bool throws = false;
  Result<client::TimelineResponse> GetDecisionTimeline(
      const base::Context&, const client::TimelineRequest& request) override {
    if (throws) throw std::runtime_error("timeline exploded");
    asked.push_back(request);
    return client::TimelineResponse{.Entries = entries,
                                    .TotalCount = static_cast<int64_t>(entries.size())};
  }
  // The daemon's whole exchanges, by id; others are unknown to it.
  std::map<std::string, client::Exchange> whole;
  Result<std::optional<client::Exchange>> GetExchange(const base::Context&,
                                                      const std::string& id) override {
    auto it = whole.find(id);
    // An error, not nullopt: unless a test fills whole, the service gets a failed lookup and must
    // go on with the timeline's prompt and reply.
    if (it == whole.end()) return Fail("Exchange not found");
    return std::optional<client::Exchange>(it->second);
  }
};

// Notes the target of each write as "episode/session/exchange" and reports success, so a test can
// tell both that a write happened and where it went.
class RecordingDocuments final : public CRDTManager {
 public:
  std::vector<std::string> calls;
  Status UpdateExchangeEnrichmentMetadata(const base::Context&, const std::string& episode,
                                          const std::string& session, const std::string& exchange,
                                          const crdt::ExchangeEnrichment&) override {
    calls.push_back(episode + "/" + session + "/" + exchange);
    return Ok();
  }
};

// Events sent to product analytics while alive.
class EventLog {
 public:
  // The sink holds a pointer to this object and is process-wide, so the destructor has to remove
  // it before the object is gone, and two logs must not be alive at once. The lock allows for
  // events from another thread.
  EventLog() {
    analytics::SetEventSinkForTest([this](const std::string& name, const OrderedJson& props) {
      std::lock_guard lock(mu_);
      events_.emplace_back(name, props);
    });
  }
  ~EventLog() { analytics::SetEventSinkForTest(nullptr); }
  std::vector<std::pair<std::string, OrderedJson>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Gives the keys in the order they were sent, since OrderedJson keeps it. An index past the last
  // event throws, which fails the test.
  std::vector<std::string> Keys(size_t i) {
    const OrderedJson props = Events().at(i).second;
    std::vector<std::string> keys;
    for (const auto& [k, v] : props.items()) keys.push_back(k);
    return keys;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
};

// Entries belong to kSession whatever their exchange id, even "other:3". Each file becomes a
// "modify" change of +2/-1 lines, the figures the prompt test looks for.
client::TimelineEntry Entry(std::string exchange, base::Time at, std::string prompt,
                            std::vector<std::string> files = {}) {
  client::TimelineEntry e;
  e.Type = "exchange";
  e.ExchangeID = std::move(exchange);
  e.SessionID = kSession;
  e.Timestamp = at;
  e.UserPrompt = std::move(prompt);
  e.AgentType = "claude-code";
  for (std::string& f : files) {
    e.FileChanges.push_back(client::TimelineFileChange{
        .FilePath = std::move(f), .ChangeType = "modify", .LinesAdded = 2, .LinesRemoved = 1});
  }
  return e;
}

// Each test gets its own project directory, journal, outbox and document manager. Session document
// and journal entry of the exchange are not made in SetUp, because some tests are about their
// absence.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-enrichment-").value();
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/episodes/main/db/journal.db").value();
    // The outbox lives in the journal's own database, which is why Sql can read outbox_messages
    // through the journal's connection.
    store_ = outbox::NewStore(journal_->DB(), nullptr, {}).value();
    journal_->SetOutboxStore(store_);
    writer_ = journal::NewOutboxWriter(journal_, store_);
    documents_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(documents_->SetActiveEpisode("main"));
    timeline_ = std::make_shared<FedTimeline>();
    // The default timeline: the exchange alone, with one Go file. Hence no recent decisions and a
    // tech stack of one.
    timeline_->entries = {Entry(kExchange, base::Now(), "add retries to uploads", {"up.go"})};
  }
  // Document manager and journal are closed before the directory with their files is removed.
  void TearDown() override {
    (void)documents_->Shutdown();
    (void)journal_->Close(base::Context::Background());
    (void)base::RemoveAll(root_);
  }

  // The session document, as the session enricher creates it with the
  // session's first exchange.
  void SessionDocument() {
    crdt::SessionExchange x;
    x.ExchangeID = kExchange;
    x.Timestamp = base::Now();
    x.UserPrompt = "add retries to uploads";
    x.AgentType = "claude-code";
    // The default card tests need this document: without it the write of the card into the session
    // fails, as one of the tests below shows.
    ASSERT_TRUE(documents_->SaveSessionEnrichmentExchange(base::Context::Background(), "main",
                                                          kSession, x));
  }

  // The exchange's own change, as attribution journals it.
  void JournalTheExchange(bool with_session = true) {
    // This entry is where the service learns session, agent, host and user of the exchange. Its id
    // is random, so it cannot be mistaken for a stored card.
    journal::Entry e;
    e.ID = base::NewUuidString();
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = "up.go";
    e.ExchangeID = kExchange;
    if (with_session) e.SessionID = kSession;
    e.AgentType = "claude-code";
    e.ActorHost = "lab-host";
    e.ActorUsername = "ada";
    ASSERT_TRUE(
        journal::AppendWithOutbox(base::Context::Background(), writer_.get(), *journal_, e));
  }

  // A service whose model answers `reply` (or fails with `error`).
  std::shared_ptr<Service> NewService(std::string reply, std::string error = "",
                                      bool with_fallback = false,
                                      const ErrorKind* error_kind = nullptr) {
    // Copies reply and error, since the service keeps the function after NewService has returned.
    // It also holds the fixture, whose counter and last prompt it updates.
    auto primary = [this, reply, error, error_kind](
                       const base::Context&,
                       const std::string& prompt) -> Result<std::optional<CompletionResult>> {
      ++model_calls_;
      last_prompt_ = prompt;
      // With a kind the analytics event can name the failure; without one it has to say
      // "unclassified".
      if (!error.empty()) return Fail(error_kind ? Error(*error_kind, error) : Error(error));
      return CompletionResult{.Text = reply, .Model = "claude-test", .Provider = "anthropic-api"};
    };
    CompletionFunc fallback;
    if (with_fallback) {
      // The fallback fails too, so a run with both has two errors to report.
      fallback = [](const base::Context&,
                    const std::string&) -> Result<std::optional<CompletionResult>> {
        return Fail("tool missing");
      };
    }
    auto service = std::make_shared<Service>(
        std::make_shared<ClaudeEnricher>(std::chrono::seconds(30), primary, fallback), journal_,
        writer_, timeline_, CRDTFromManager(documents_), "main");
    // Tests that build a Service by hand leave this out and so get no announcements.
    service->SetOutboxStore(store_);
    return service;
  }

  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }
  std::vector<journal::Entry> Cards() {
    // Filters by type, so the file changes that tests journal for the same exchange are not
    // counted as cards.
    journal::Filter f;
    f.Type = "decision_enrichment";
    return journal_->Query(base::Context::Background(), f).value();
  }

  std::string root_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<outbox::Store> store_;
  std::shared_ptr<journal::OutboxWriter> writer_;
  std::shared_ptr<crdt::Manager> documents_;
  std::shared_ptr<FedTimeline> timeline_;
  // Atomic because one test runs the model on a second thread.
  std::atomic<int> model_calls_{0};
  std::string last_prompt_;
};

// Follows one card through each place it must reach: the journal entry, the session document, the
// outbox message, the analytics events and the log.
TEST_F(ServiceTest, StoresTheCardWritesTheSessionDocumentAndAnnouncesIt) {
  JournalTheExchange();
  SessionDocument();
  EventLog events;
  log::testing::LogCapture logs;
  // The reply comes in a fenced block, as models often send it, so the enricher has to take the
  // JSON out of the fence.
  NewService("```json\n" + kCard + "\n```")->EnrichDecision(base::Context::Background(), kExchange);

  ASSERT_EQ(timeline_->asked.size(), 1u);
  EXPECT_EQ(timeline_->asked[0].Limit, 50);
  EXPECT_TRUE(timeline_->asked[0].IncludeManual);
  EXPECT_EQ(timeline_->asked[0].ViewMode, "flat");
  EXPECT_THAT(last_prompt_, HasSubstr("User Prompt: add retries to uploads\n"));

  std::vector<journal::Entry> cards = Cards();
  ASSERT_EQ(cards.size(), 1u) << logs.Size();
  const journal::Entry& e = cards[0];
  // The id pattern is what a later run searches for; a change here would make stored cards
  // unfindable.
  EXPECT_EQ(e.ID, std::string("enrich_") + kExchange);
  EXPECT_EQ(e.Source, "enrichment_service");
  EXPECT_EQ(e.ExchangeID, kExchange);
  // Session, agent type, host and user are those of the journalled file change, while AgentModel
  // is the model that answered.
  EXPECT_EQ(e.SessionID, kSession);
  EXPECT_EQ(e.AgentType, "claude-code");
  EXPECT_EQ(e.AgentModel, "claude-test");
  EXPECT_EQ(e.ActorHost, "lab-host");
  EXPECT_EQ(e.ActorUsername, "ada");
  // A card is about an exchange, not a file, so the entry's file fields stay empty.
  EXPECT_EQ(e.FilePath, "");
  EXPECT_EQ(e.ChangeType, "");
  EXPECT_FALSE(e.Matched);
  // Compares the whole text, which fixes the alphabetical key order, the lower-case complexity,
  // the escaped angle brackets and a generatedAt equal to the entry's own timestamp.
  EXPECT_EQ(e.Payload,
            R"({"enrichment":{"approach":"Back-off","complexity":"high","generatedAt":")" +
                base::FormatRFC3339Local(e.Timestamp) +
                R"(","generatedBy":"claude-test","impact":"Fewer failures","intent":)"
                R"("Flaky network","phase":"Hardening","tags":["network","upload"],)"
                R"("title":"Retry uploads \u003csafely\u003e"},"exchangeId":"sess-1:2"})");

  // The session document holds the card.
  auto session = documents_->GetSessionEnrichment(base::Context::Background(), "main", kSession);
  // Two levels: the outer test is for an error in reading, the inner one for a document that does
  // not exist.
  ASSERT_TRUE(session && *session) << (session ? "absent" : session.error().message());
  ASSERT_TRUE((*session)->ExchangeEnrichments.contains(kExchange));
  const crdt::ExchangeEnrichment& stored = (*session)->ExchangeEnrichments.at(kExchange);
  EXPECT_EQ(stored.Title, "Retry uploads <safely>");
  EXPECT_EQ(stored.Tags, (std::vector<std::string>{"network", "upload"}));
  EXPECT_EQ(stored.GeneratedBy, "claude-test");

  // One announcement, with the five members.
  const std::string event =
      Sql("SELECT payload FROM outbox_messages WHERE topic = 'enrichment' AND type = 'completed'");
  const Json announced = Json::parse(event);
  EXPECT_EQ(announced["exchangeId"], kExchange);
  EXPECT_EQ(announced["title"], "Retry uploads <safely>");
  EXPECT_EQ(announced["intent"], "Flaky network");
  EXPECT_EQ(announced["tags"], Json::array({"network", "upload"}));
  EXPECT_TRUE(base::ParseRFC3339(announced["generatedAt"].get<std::string>()));
  // The count makes sure that nothing beyond the five members goes out, such as approach or
  // impact.
  EXPECT_EQ(announced.size(), 5u);

  auto sent = events.Events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "ambrel_enrichment_invoked");
  // ElementsAre checks the order as well, so a property moved or added in
  // buildEnrichmentAnalyticsProps shows up here.
  EXPECT_THAT(events.Keys(0),
              ElementsAre("exchange_id", "agent_type", "file_change_count", "recent_decision_count",
                          "project_total_files", "project_related_files", "tech_stack_count",
                          "has_agent_reply", "user_prompt_length", "agent_reply_length"));
  EXPECT_EQ(sent[1].first, "ambrel_enrichment_completed");
  EXPECT_THAT(
      events.Keys(1),
      ElementsAre("exchange_id", "agent_type", "file_change_count", "recent_decision_count",
                  "project_total_files", "project_related_files", "tech_stack_count",
                  "has_agent_reply", "user_prompt_length", "agent_reply_length", "duration_ms",
                  "used_fallback", "generated_by", "tags_count", "title_length", "complexity"));
  // "Retry uploads <safely>" has 5 + 1 + 7 + 1 + 8 = 22 characters. The brackets count as one
  // each, since the length is taken from the title itself and not from its escaped JSON.
  EXPECT_EQ(sent[1].second["title_length"], 22);
  EXPECT_EQ(sent[1].second["tags_count"], 2);
  EXPECT_EQ(sent[1].second["tech_stack_count"], 1);
  EXPECT_EQ(logs.Count("Starting enrichment"), 1u);
  EXPECT_EQ(logs.Count("Wrote exchange enrichment to session CRDT"), 1u);
  EXPECT_EQ(logs.Count("Successfully enriched exchange"), 1u);
}

// The second run uses the same service and journal, so it finds the entry the first one stored.
// The model counter and the single unchanged entry show that the card was reused.
TEST_F(ServiceTest, AnExchangeIsEnrichedOnce) {
  JournalTheExchange();
  SessionDocument();
  auto service = NewService(kCard);
  service->EnrichDecision(base::Context::Background(), kExchange);
  ASSERT_EQ(model_calls_, 1);
  const std::string first = Cards().at(0).Payload;

  // Again, as for the exchange's next matched file: the stored card, no model.
  log::testing::LogCapture logs;
  service->EnrichDecision(base::Context::Background(), kExchange);
  EXPECT_EQ(model_calls_, 1);
  ASSERT_EQ(Cards().size(), 1u);
  EXPECT_EQ(Cards().at(0).Payload, first);
  EXPECT_EQ(logs.Count("Wrote exchange enrichment to session CRDT"), 1u);
  // Announced again, with the same card (its time as the journal keeps it,
  // in whole seconds).
  const std::string events =
      Sql("SELECT payload FROM outbox_messages WHERE topic = 'enrichment' ORDER BY id");
  // Rows come back separated by a line break, so one break means two announcements.
  ASSERT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
  Json first_event = Json::parse(events.substr(0, events.find('\n')));
  Json second_event = Json::parse(events.substr(events.find('\n') + 1));
  const base::Time first_at = *base::ParseRFC3339(first_event["generatedAt"].get<std::string>());
  const base::Time second_at = *base::ParseRFC3339(second_event["generatedAt"].get<std::string>());
  // The first event is made from the fresh card with its fractions of a second, the second from
  // the card read back out of the journal. Cutting the first time to whole seconds must give the
  // second.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(first_at), second_at);
  // With the time compared above and removed, the remaining members have to be identical.
  first_event.erase("generatedAt");
  second_event.erase("generatedAt");
  EXPECT_EQ(first_event, second_event);
}

// The document write fails because SessionDocument was not called. The run must still count as a
// success and announce the card.
TEST_F(ServiceTest, WithoutASessionDocumentTheCardStaysInTheJournal) {
  JournalTheExchange();
  log::testing::LogCapture logs;
  NewService(kCard)->EnrichDecision(base::Context::Background(), kExchange);
  EXPECT_EQ(Cards().size(), 1u);
  EXPECT_EQ(logs.Count("Failed to write exchange enrichment to session CRDT"), 1u);
  EXPECT_EQ(logs.Count("Successfully enriched exchange"), 1u);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'enrichment'"), "1");
}

// Holds the first run inside the model call while a second one asks for the same exchange. The
// flag inside proves that the first has its claim; release lets it finish.
TEST_F(ServiceTest, ARunForAnExchangeUnderWaySkipsIt) {
  JournalTheExchange();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  auto blocking = [&](const base::Context&,
                      const std::string&) -> Result<std::optional<CompletionResult>> {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    // Waiting gives up the mutex, which the main thread needs in order to see inside and to set
    // release.
    cv.wait(lock, [&] { return release; });
    ++model_calls_;
    return CompletionResult{.Text = kCard, .Model = "m"};
  };
  auto service = std::make_shared<Service>(
      std::make_shared<ClaudeEnricher>(std::chrono::seconds(30), blocking, nullptr), journal_,
      writer_, timeline_, CRDTFromManager(documents_), "main");
  std::thread first([&] { service->EnrichDecision(base::Context::Background(), kExchange); });
  {
    std::unique_lock lock(mu);
    // Without this wait the second call might win the claim and block in the model on the main
    // thread.
    cv.wait(lock, [&] { return inside; });
  }
  log::testing::LogCapture logs;
  // Were the claim not respected, this call would enter the model and wait for a release that this
  // very thread sets further down, and the test would hang.
  service->EnrichDecision(base::Context::Background(), kExchange);  // returns at once
  EXPECT_EQ(logs.Count("Enrichment of exchange already under way"), 1u);
  {
    std::lock_guard lock(mu);
    // Set under the mutex, so the waiting thread cannot check the old value and then miss the
    // notification.
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(model_calls_, 1);
  EXPECT_EQ(Cards().size(), 1u);
  // The first run logged its start before the capture began.
  EXPECT_EQ(logs.Count("Starting enrichment"), 0u);
}

// Checks how a request is put together without calling the model: ages, descriptions, tech stack
// and file counts, first with the exchange in fourth place and then in first.
TEST_F(ServiceTest, RecentDecisionsAndTheProjectContext) {
  const base::Time now = base::Now();
  using std::chrono::hours;
  using std::chrono::minutes;
  // Has no prompt, so its inferred intent has to serve as the description. Its age of 49 hours
  // must read as two days.
  client::TimelineEntry intent_only = Entry("sess-0:9", now - hours(49), "");
  intent_only.InferredIntent = "Set up the project";
  // "app.TS", "dir/.go" and "x.jsx" are there to match no label: wrong case, hidden file, unlisted
  // extension. The script label comes from x.js and y.ts, Rust from a path with backslashes.
  timeline_->entries = {
      Entry("sess-1:5", now - minutes(59), "newest", {"app.TS", "dir/.go", "x.jsx"}),
      Entry("sess-1:4", now - hours(23) - minutes(59), "older", {"a\\b\\main.rs", "web/x.js"}),
      intent_only,
      Entry(kExchange, now - hours(50), "ours", {"up.py", "web/y.ts", "up.py"}),
  };
  auto service = NewService(kCard);
  EnrichmentRequest r =
      service->buildEnrichmentRequest(base::Context::Background(), kExchange).value();
  EXPECT_EQ(r.UserPrompt, "ours");
  EXPECT_EQ(r.SessionID, kSession);
  ASSERT_EQ(r.FileChanges.size(), 3u);
  EXPECT_EQ(r.FileChanges[0].LinesAdded, 2);
  EXPECT_EQ(r.FileChanges[0].TopDiff, "");
  // The exchange is at index 3, outside the first three positions, so all three places go to other
  // entries.
  ASSERT_EQ(r.RecentDecisions.size(), 3u);
  // The service reads its clock a little later than the test, but the ages sit at least a minute
  // below the next hour or day, so the small delay does not change the text.
  EXPECT_EQ(r.RecentDecisions[0].TimeSince, "59m ago");
  EXPECT_EQ(r.RecentDecisions[1].TimeSince, "23h ago");
  EXPECT_EQ(r.RecentDecisions[2].TimeSince, "2d ago");
  EXPECT_EQ(r.RecentDecisions[2].Description, "Set up the project");
  EXPECT_EQ(r.ProjectContext.TechStack,
            (std::vector<std::string>{"JavaScript/TypeScript", "Python", "Rust"}));
  // Eight changes, with up.py among them twice, make seven distinct paths. RelatedFiles counts the
  // exchange's own three changes, the repeated one included.
  EXPECT_EQ(r.ProjectContext.TotalFiles, 7);
  EXPECT_EQ(r.ProjectContext.RelatedFiles, 3);

  // As the newest entry, the second and third are its recent decisions.
  std::swap(timeline_->entries[0], timeline_->entries[3]);
  // Now the exchange holds position 0 and is skipped, "older" and the entry without a prompt
  // follow, and "newest" at index 3 is no longer looked at.
  r = service->buildEnrichmentRequest(base::Context::Background(), kExchange).value();
  ASSERT_EQ(r.RecentDecisions.size(), 2u);
  EXPECT_EQ(r.RecentDecisions[0].Description, "older");
}

// The timeline's reply is the one of the exchange's first attributed change;
// the card describes how the exchange ended, with all its files.
TEST_F(ServiceTest, TheCardSeesEveryFileAndTheClosingReply) {
  std::vector<std::string> files;
  for (int i = 0; i < 7; ++i) files.push_back("m" + std::to_string(i) + ".py");
  client::TimelineEntry seven = Entry(kExchange, base::Now(), "split the module", files);
  seven.AgentReply = "I'll split it up.";
  timeline_->entries = {seven};
  auto service = NewService(kCard);
  // The fed timeline does not know the whole exchange yet, so its lookup fails and the early reply
  // is kept.
  EXPECT_EQ(service->buildEnrichmentRequest(base::Context::Background(), kExchange)->AgentReply,
            "I'll split it up.");

  client::Exchange whole;
  whole.ExchangeID = kExchange;
  whole.UserPrompt = "split the module";
  whole.AgentReply = "I'll split it up.\nSplit into seven modules m0..m6, all tests pass.";
  timeline_->whole[kExchange] = whole;
  service->EnrichDecision(base::Context::Background(), kExchange);
  EXPECT_EQ(model_calls_, 1);
  // Once the whole exchange is known, its reply replaces the timeline's, and the prompt has to
  // contain the closing sentence.
  EXPECT_THAT(last_prompt_, HasSubstr("Split into seven modules m0..m6, all tests pass."));
  EXPECT_THAT(last_prompt_, HasSubstr("- m0.py (modify, +2/-1 lines)\n"));
  // The prompt names five files, m0 to m4, and sums up the other two, while the related-files
  // figure still covers all seven.
  EXPECT_THAT(last_prompt_, HasSubstr("- m4.py (modify, +2/-1 lines)\n... and 2 more files\n"));
  EXPECT_THAT(last_prompt_, HasSubstr("Related Files: 7\n"));
}

// Fills the timeline with as many foreign entries as the service asks for, which is what the
// service sees when the exchange lies further back.
TEST_F(ServiceTest, AnExchangeBeyondTheNewestFiftyFailsWithFourProperties) {
  timeline_->entries.clear();
  for (int i = 0; i < 50; ++i) {
    timeline_->entries.push_back(Entry("other:" + std::to_string(i), base::Now(), "p"));
  }
  EventLog events;
  log::testing::LogCapture logs;
  NewService(kCard)->EnrichDecision(base::Context::Background(), kExchange);
  EXPECT_EQ(model_calls_, 0);
  auto failed = logs.WithMessage("Failed to build enrichment request");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs.at("error"), "exchange sess-1:2 not found in timeline");
  EXPECT_EQ(failed[0].attrs.at("component"), "enrichment");
  auto sent = events.Events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "ambrel_enrichment_failed");
  // Four properties and no more: without a request there are no counts or lengths to send. The
  // order is not checked here.
  EXPECT_THAT(events.Keys(0),
              UnorderedElementsAre("exchange_id", "error_stage", "error", "duration_ms"));
  EXPECT_EQ(sent[0].second["error_stage"], "build_request");
  // The message "not found in timeline" carries no kind, so analytics gets the general word while
  // the log keeps the full text.
  EXPECT_EQ(sent[0].second["error"], "unclassified");
  EXPECT_TRUE(Cards().empty());
}

// Two failing runs: one whose error has a kind and no fallback, one whose error has none and whose
// fallback fails as well. Neither stores a card, so the second run also gets as far as the model.
TEST_F(ServiceTest, FailuresOfTheModelAreLoggedAndSentWithTheirStage) {
  JournalTheExchange();
  EventLog events;
  log::testing::LogCapture logs;
  // What the tool said quotes the prompt and a local path: none of it may
  // leave the machine, only the error's kind.
  const std::string tool_output =
      "claude command failed: exit status 1 (stderr: cannot read /home/ada/secret-plan.md: "
      "User Prompt: add retries to uploads)";
  NewService("", tool_output, /*with_fallback=*/false, &kToolFailed)
      ->EnrichDecision(base::Context::Background(), kExchange);
  NewService("", "no key", /*with_fallback=*/true)
      ->EnrichDecision(base::Context::Background(), kExchange);
  EXPECT_EQ(logs.Count("Failed to enrich"), 1u);
  EXPECT_EQ(logs.Count("Fallback enrichment failed"), 1u);
  // The log holds both errors, the primary one first, separated by a line break.
  EXPECT_EQ(logs.WithMessage("Fallback enrichment failed")[0].attrs.at("error"),
            "no key\ntool missing");
  auto sent = events.Events();
  // Each run sends an invoked and a failed event, so the failures are at index 1 and 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].first, "ambrel_enrichment_failed");
  EXPECT_EQ(sent[1].second["error_stage"], "enrich");
  EXPECT_EQ(sent[1].second["error"], "claude tool failed");
  EXPECT_EQ(sent[3].second["error"], "unclassified");
  // Goes through the invoked events too, since these are built from the request that holds the
  // prompt.
  for (const auto& [name, props] : sent) {
    EXPECT_THAT(props.dump(), Not(HasSubstr("secret-plan"))) << name;
    EXPECT_THAT(props.dump(), Not(HasSubstr("add retries"))) << name;
  }
  EXPECT_EQ(sent[1].second["used_fallback"], false);
  EXPECT_EQ(sent[3].second["used_fallback"], true);
  EXPECT_TRUE(Cards().empty());
}

// Covers the two optional parts of a store: the document write, which needs a session id, and the
// announcement, which needs an outbox store.
TEST_F(ServiceTest, WithoutASessionIdOrAnOutbox) {
  JournalTheExchange(/*with_session=*/false);
  auto documents = std::make_shared<RecordingDocuments>();
  auto service = std::make_shared<Service>(
      std::make_shared<ClaudeEnricher>(
          std::chrono::seconds(30),
          [](const base::Context&, const std::string&) -> Result<std::optional<CompletionResult>> {
            return CompletionResult{.Text = kCard, .Model = "m"};
          },
          nullptr),
      journal_, writer_, timeline_, documents, "main");
  service->EnrichDecision(base::Context::Background(), kExchange);  // no outbox store set
  ASSERT_EQ(Cards().size(), 1u);
  // Empty although the timeline entry names the session: the stored id comes from the exchange's
  // journal entries, and the one made here has none. For the same reason no document write is
  // recorded below.
  EXPECT_EQ(Cards()[0].SessionID, "");
  EXPECT_TRUE(documents->calls.empty());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'enrichment'"), "0");

  // With a session id the document is written, into the episode it was given.
  service->SetCRDT(documents, "feature");
  DecisionEnrichment card;
  card.ExchangeID = "sess-1:7";
  card.Title = "t";
  card.Complexity = "low";
  // Gives the exchange a journal entry with a session id, without which storeEnrichment would pass
  // over the document again.
  journal::Entry change;
  change.ID = "c7";
  change.ExchangeID = "sess-1:7";
  change.SessionID = kSession;
  ASSERT_TRUE(
      journal::AppendWithOutbox(base::Context::Background(), writer_.get(), *journal_, change));
  // Called directly, so neither timeline nor model takes part, and the card need not belong to an
  // exchange in the timeline.
  ASSERT_TRUE(service->storeEnrichment(base::Context::Background(), card));
  EXPECT_THAT(documents->calls, ElementsAre("feature/sess-1/sess-1:7"));
}

// The fault is thrown while the request is being built, before the invoked event is sent. So
// analytics stays empty and the log line alone tells of it, with the exception's text under
// "panic".
TEST_F(ServiceTest, AThrownFaultIsCaughtAndLogged) {
  timeline_->throws = true;
  EventLog events;
  log::testing::LogCapture logs;
  NewService(kCard)->EnrichDecision(base::Context::Background(), kExchange);
  auto panics = logs.WithMessage("Panic while enriching exchange");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].attrs.at("panic"), "timeline exploded");
  EXPECT_EQ(panics[0].attrs.at("exchangeId"), kExchange);
  EXPECT_TRUE(events.Events().empty());
}

}  // namespace
}  // namespace quirn::enrichment
