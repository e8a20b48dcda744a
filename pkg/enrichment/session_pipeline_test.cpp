// The session-summary pipeline over a real SQLite journal with its outbox
// and a real document manager in a temporary project: file changes saved
// with their sessions and actors, cards stored as the decision cards store
// them, and a completion scripted by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/service.h"
#include "pkg/enrichment/session_enricher.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/llmproxy/llmproxy.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/sqlite/test_util.h"

namespace quirn::enrichment {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The session that Change uses by default and that StoreCard and StoreHint write to. Its text is
// also spelled out in the LIKE pattern of DocumentChanges and in the expected payloads, so a new
// value has to be carried there too.
constexpr const char* kSession = "sess-1";

// The model's default answer: prose, a fenced object and one key, "extra", that must not upset the
// parsing. The empty "challenges" array is deliberate input for the check that an empty list stays
// present rather than turning into an absent one.
const std::string kReply =
    "Here is the summary:\n```json\n"
    R"({"title":"Upload retries","intent":"Uploads failed.","approach":"Back-off.",)"
    R"("impact":"Reliable uploads.","scope":"feature","technologies":["Go"],)"
    R"("keyDecisions":["Jitter"],"challenges":[],"extra":1})"
    "\n```\n";

// Times are whole seconds after a fixed base, so a time taken from the clock during a run can be
// told from a scripted one by its fraction of a second.
base::Time At(int64_t seconds) { return base::FromUnixSeconds(1740000000 + seconds); }

class SessionPipelineTest : public ::testing::Test {
 protected:
  // The order matters: the outbox store is built on the journal's database, so the journal has to
  // be open first. Journal, writer and document manager share that one store, which is why one
  // query on outbox_messages sees the messages of both sides. A fatal failure here skips the test
  // body, while TearDown still runs.
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-session-pipeline-").value();
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/episodes/main/db/journal.db").value();
    store_ = outbox::NewStore(journal_->DB(), nullptr, {}).value();
    journal_->SetOutboxStore(store_);
    writer_ = journal::NewOutboxWriter(journal_, store_);
    documents_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(documents_->SetActiveEpisode("main"));
    documents_->SetOutboxStore(store_);
  }
  // The manager goes first because it holds the store on the journal's database, and the directory
  // goes last, after the database in it has been closed.
  void TearDown() override {
    (void)documents_->Shutdown();
    (void)journal_->Close(base::Context::Background());
    (void)base::RemoveAll(root_);
  }

  // One version of `path` written by the exchange.
  void Change(const std::string& path, const std::string& exchange, int64_t at,
              std::string agent = "claude-code", std::string host = "lab",
              std::string user = "ada", std::string session = kSession) {
    crdt::FileChange c;
    c.FilePath = path;
    // The content is built from path, exchange and time, so two calls that differ in one of them
    // save different text: a.go by sess-1:1 at 329 and at 330 are two versions.
    c.Content = path + " by " + exchange + " at " + std::to_string(at) + "\n";
    c.ExchangeID = exchange;
    c.ChangeType = "modify";
    c.Timestamp = At(at);
    c.SessionID = std::move(session);
    c.AgentType = std::move(agent);
    c.AgentModel = "claude-sonnet-4-5";
    c.ActorHost = std::move(host);
    c.ActorUsername = std::move(user);
    c.UserPrompt = "prompt of " + exchange;
    c.AgentReply = "reply to " + exchange;
    // A fatal assertion in a helper returns from the helper alone; the test is marked failed but
    // runs on.
    ASSERT_TRUE(documents_->SaveFileChange(c));
  }
  // The exchange's card, as the decision cards store it.
  void StoreCard(const std::string& exchange, std::string title) {
    // The card goes to the journal and not to the session document. Tests rely on this: a card
    // that shows up in the document was carried there by a run of the enricher.
    DecisionEnrichment card;
    card.ExchangeID = exchange;
    card.Title = std::move(title);
    card.Intent = "intent of " + exchange;
    card.Tags = std::vector<std::string>{"api", "cache"};
    card.Complexity = "low";
    card.GeneratedAt = At(1000);
    card.GeneratedBy = "claude-test";
    journal::Entry e;
    // The ID follows from the exchange, so storing a second card for the same exchange would
    // repeat it.
    e.ID = "enrich_" + exchange;
    e.Timestamp = card.GeneratedAt;
    e.Source = "enrichment_service";
    e.Type = "decision_enrichment";
    e.ExchangeID = exchange;
    e.SessionID = kSession;
    e.Payload = Service::cardPayload(card).value();
    ASSERT_TRUE(journal::AppendWithOutbox(ctx_, writer_.get(), *journal_, e));
  }
  // A journal event that names an actor but no exchange. Its ID is made from the time, so two
  // hints in one test need different values of `at`.
  void StoreHint(int64_t at, std::string host, std::string user) {
    journal::Entry e;
    e.ID = "hint-" + std::to_string(at);
    e.Timestamp = At(at);
    e.Source = "agent";
    e.Type = "provenance_hint";
    e.SessionID = kSession;
    e.ActorHost = std::move(host);
    e.ActorUsername = std::move(user);
    ASSERT_TRUE(journal::AppendWithOutbox(ctx_, writer_.get(), *journal_, e));
  }

  // An enricher whose model answers `reply` (as `model`/`provider`), or
  // runs `script` first when given.
  std::shared_ptr<SessionEnricher> Enricher(std::string reply = kReply, bool with_outbox = true,
                                            std::string model = "claude-test",
                                            std::string provider = "anthropic-api") {
    // The arguments are captured by value because they are gone once Enricher returns, while the
    // lambda lives on in the enricher. The fixture is captured by pointer and has to outlive it.
    auto primary = [this, reply, model, provider](
                       const base::Context& ctx,
                       const std::string& prompt) -> Result<std::optional<CompletionResult>> {
      {
        // The lock covers just the recording and is released before the script runs. A script may
        // block for seconds, and holding mu_ that long would stall Prompts and a model call on
        // another thread.
        std::lock_guard lock(mu_);
        prompts_.push_back(prompt);
        flows_.push_back(llmproxy::GetFlow(ctx));
      }
      // Looked up at the time of the call, so a test can set or clear script_ after it has built
      // the enricher. No lock guards this read: change script_ only while no run is in progress.
      if (script_) script_();
      return CompletionResult{.Text = reply, .Model = model, .Provider = provider};
    };
    // The null handed to ClaudeEnricher leaves the scripted completion as its sole provider.
    // Without an outbox just the last argument becomes null; the journal writer stays, so the
    // version is still appended.
    return std::make_shared<SessionEnricher>(
        std::make_shared<ClaudeEnricher>(30s, primary, nullptr), journal_, writer_, documents_,
        "main", with_outbox ? store_ : nullptr);
  }

  // Also used for statements that return no rows, such as creating and dropping a trigger. Counts
  // come back as text, hence comparisons with "0" and "1".
  std::string Sql(std::string_view sql) { return sqlite::testing::QueryText(*journal_->DB(), sql); }
  std::string Events(std::string_view type) {
    return Sql("SELECT payload FROM outbox_messages WHERE topic = 'crdt.session' AND type = '" +
               std::string(type) + "' ORDER BY id");
  }
  std::string DocumentChanges() {
    return Sql(
        "SELECT COUNT(*) FROM outbox_messages WHERE topic = 'crdt.document' AND payload LIKE "
        "'%session-sess-1%'");
  }
  // Reads through a separate enricher that has nothing but the journal, so the result shows what
  // was stored and not what the enricher under test remembers. The newest version comes first:
  // after three versions, index 0 holds version 3.
  std::vector<SessionEnrichment> Versions() {
    return SessionEnricher(nullptr, journal_, nullptr, nullptr, "main", nullptr)
        .GetSessionEnrichmentHistory(ctx_, kSession)
        .value();
  }
  // A missing document turns into an empty Session here. A test that has to prove absence asks the
  // manager directly, since this helper would hide the difference.
  crdt::Session Document() {
    auto doc = documents_->GetSessionEnrichment(ctx_, "main", kSession).value();
    return doc.value_or(crdt::Session{});
  }
  // Keeps the document's order and any repeats, so comparing with ElementsAre checks both order
  // and uniqueness.
  static std::vector<std::string> Ids(const crdt::Session& s) {
    std::vector<std::string> ids;
    for (const auto& x : s.Exchanges) ids.push_back(x.ExchangeID);
    return ids;
  }
  size_t Prompts() {
    std::lock_guard lock(mu_);
    return prompts_.size();
  }

  base::Context ctx_ = base::Context::Background();
  std::string root_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<outbox::Store> store_;
  std::shared_ptr<journal::OutboxWriter> writer_;
  std::shared_ptr<crdt::Manager> documents_;
  // Guards prompts_ and flows_, which the model appends to on whatever thread calls it. Tests that
  // read the vectors without it do so after the run has returned.
  std::mutex mu_;
  std::vector<std::string> prompts_;
  std::vector<std::string> flows_;
  // Runs inside the model call, before the answer is returned; an empty function means no script.
  std::function<void()> script_;
};

// Follows one run into each place it writes: prompt, journal, session document, outbox and log.
// The input has two exchanges, one of them with a card, and a file saved twice by the same
// exchange.
TEST_F(SessionPipelineTest, TheFirstRunWritesVersionOneEverywhere) {
  Change("a.go", "sess-1:0", 0);
  Change("b.go", "sess-1:0", 0);
  // The same file twice by one exchange: its newest version gives its time.
  Change("a.go", "sess-1:1", 329);
  Change("a.go", "sess-1:1", 330);
  // A change of another session. If it leaked in, the prompt would count three exchanges and three
  // files instead of two.
  Change("other.go", "sess-2:0", 10, "claude-code", "lab", "ada", "sess-2");
  StoreCard("sess-1:0", "Retry the uploads");
  log::testing::LogCapture logs;

  ASSERT_TRUE(Enricher()->EnrichSession(ctx_, kSession)) << logs.Size();

  // The prompt: the initial one, under the session flow.
  ASSERT_EQ(Prompts(), 1u);
  EXPECT_THAT(prompts_[0], StartsWith("You are analyzing a software development session.\n"));
  // The span is 330 seconds, from At(0) to At(330), and is shown in whole minutes as 5m. The file
  // count is by path, so a.go and b.go make 2 although a.go was changed by both exchanges.
  EXPECT_THAT(prompts_[0], HasSubstr("Exchanges: 2\nDuration: 5m\nFiles Affected: 2\n"));
  // The list for an exchange names each saved version, so a.go appears twice here while counting
  // once in the total above.
  EXPECT_THAT(prompts_[0], HasSubstr("Files: a.go (modify), a.go (modify)\n"));
  EXPECT_THAT(prompts_[0], HasSubstr("Exchange Enrichment: Retry the uploads\n"
                                     "  Intent: intent of sess-1:0\n  Tags: [api cache]\n"));
  EXPECT_THAT(flows_, ElementsAre("session-enrichment"));

  // The journal's version.
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const SessionEnrichment& v1 = versions[0];
  EXPECT_EQ(v1.Version, 1);
  EXPECT_EQ(v1.SessionID, kSession);
  EXPECT_EQ(v1.EpisodeID, "main");
  EXPECT_EQ(v1.Title, "Upload retries");
  EXPECT_THAT(*v1.Technologies, ElementsAre("Go"));
  // The pointer-like test comes first because the list is optional: an empty array from the model
  // must be present and empty, not missing.
  EXPECT_TRUE(v1.Challenges && v1.Challenges->empty());
  EXPECT_THAT(*v1.ExchangeIDs, ElementsAre("sess-1:0", "sess-1:1"));
  EXPECT_EQ(v1.ExchangeCount, 2);
  EXPECT_EQ(v1.StartedAt, At(0));
  EXPECT_EQ(v1.LastExchangeAt, At(330));
  for (base::Time made : {v1.UpdatedAt, v1.GeneratedAt, v1.LastEnrichedAt}) {
    // The remainder is the part below a second. A time cut to whole seconds on its way through the
    // journal would leave 0.
    EXPECT_NE(base::UnixNanos(made) % 1000000000, 0) << "made at a whole second";
    EXPECT_GT(made, At(330));
  }
  EXPECT_EQ(v1.GeneratedBy, "claude-test");
  EXPECT_EQ(v1.AgentType, "claude-code");
  EXPECT_EQ(v1.AgentModel, "claude-sonnet-4-5");
  EXPECT_EQ(v1.ActorHost, "lab");
  EXPECT_EQ(v1.ActorUsername, "ada");
  // The event ID is made of the session and the version, and the agent model is also stored in a
  // column of its own besides the payload.
  EXPECT_EQ(Sql("SELECT id || '|' || source || '|' || agent_model FROM events WHERE type = "
                "'session_enrichment'"),
            "ses_enrich_sess-1_v1|enrichment_service|claude-sonnet-4-5");

  // The session document: both exchanges, the summary and the card that
  // was stored before the document existed.
  const crdt::Session doc = Document();
  EXPECT_THAT(Ids(doc), ElementsAre("sess-1:0", "sess-1:1"));
  ASSERT_TRUE(doc.Enrichment);
  EXPECT_EQ(doc.Enrichment->Version, 1);
  EXPECT_EQ(doc.Enrichment->Title, "Upload retries");
  EXPECT_EQ(doc.Enrichment->EnrichedAt, "");
  // Fatal, because at() on the next line would throw if the card had not been copied.
  ASSERT_TRUE(doc.ExchangeEnrichments.contains("sess-1:0"));
  EXPECT_EQ(doc.ExchangeEnrichments.at("sess-1:0").Title, "Retry the uploads");
  EXPECT_EQ(doc.Exchanges[0].ActorHost, "lab");
  EXPECT_EQ(doc.Exchanges[0].AgentModel, "claude-sonnet-4-5");
  EXPECT_EQ(doc.Exchanges[0].UserPrompt, "prompt of sess-1:0");

  // The two events, keys in alphabetical order.
  EXPECT_EQ(
      Events("exchange_added"),
      R"({"episodeId":"main","exchangeCount":2,"exchangeId":"sess-1:1","sessionId":"sess-1"})");
  // The updatedAt value comes from the clock and cannot be predicted, so the payload is matched in
  // two pieces, up to that value and after it.
  const std::string updated = Events("enrichment_updated");
  EXPECT_THAT(updated,
              StartsWith(R"({"episodeId":"main","exchangeCount":2,)"
                         R"("exchangeIds":["sess-1:0","sess-1:1"],)"
                         R"("intent":"Uploads failed.",)"
                         R"("lastExchangeAt":")" +
                         base::FormatRFC3339Nano(At(330)) +
                         R"(","sessionId":"sess-1","title":"Upload retries","updatedAt":")"));
  EXPECT_THAT(updated, HasSubstr(R"(","version":1})"));

  EXPECT_EQ(logs.Count("Session enriched"), 1u);
  EXPECT_EQ(logs.Count("Wrote enrichment to Session CRDT"), 1u);
  EXPECT_EQ(logs.Count("Copied exchange enrichment to Session CRDT"), 1u);
}

// One enricher runs four times: a first run, a repeat with nothing new, then two runs with one new
// exchange each. That gives three versions, not four.
TEST_F(SessionPipelineTest, LaterRunsWriteOnlyWhatIsNew) {
  Change("a.go", "sess-1:0", 0);
  auto enricher = Enricher();
  ASSERT_TRUE(enricher->EnrichSession(ctx_, kSession));
  // Baselines taken after the first run, for showing that the repeat adds neither document changes
  // nor outbox messages.
  const std::string changes = DocumentChanges();
  const std::string messages = Sql("SELECT COUNT(*) FROM outbox_messages");

  // An identical run writes and sends nothing.
  log::testing::LogCapture logs;
  ASSERT_TRUE(enricher->EnrichSession(ctx_, kSession));
  EXPECT_EQ(logs.Count("No new exchanges for session; skipping update"), 1u);
  // Still the one prompt of the first run: the decision to skip has to fall before the model is
  // asked.
  EXPECT_EQ(Prompts(), 1u);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages"), messages);
  EXPECT_EQ(DocumentChanges(), changes);

  // A new exchange, and a file matched later to the first: version 2 over
  // all of them; the document holds each exchange once.
  Change("c.go", "sess-1:0", 5);
  // This is the change that brings a new exchange and so makes the next run write. The c.go change
  // belongs to sess-1:0, which version 1 already covers.
  Change("b.go", "sess-1:1", 600);
  ASSERT_TRUE(enricher->EnrichSession(ctx_, kSession));
  EXPECT_THAT(prompts_.back(), StartsWith("You are updating an existing session enrichment"));
  EXPECT_THAT(prompts_.back(), HasSubstr("## Previous Session Enrichment (v1)\n"));
  // Numbering goes on from the exchanges already summarised, so the first new one after version 1
  // is number 2.
  EXPECT_THAT(prompts_.back(), HasSubstr("Exchange #2 - "));
  EXPECT_THAT(prompts_.back(), HasSubstr("Total Exchanges: 2 (was 1)\n"));
  Change("d.go", "sess-1:2", 700);
  ASSERT_TRUE(enricher->EnrichSession(ctx_, kSession));

  auto versions = Versions();
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].Version, 3);
  EXPECT_THAT(*versions[0].ExchangeIDs, ElementsAre("sess-1:0", "sess-1:1", "sess-1:2"));
  // Version 2 keeps the two exchanges it was made from; version 3 is a further entry and does not
  // rewrite it.
  EXPECT_THAT(*versions[1].ExchangeIDs, ElementsAre("sess-1:0", "sess-1:1"));
  const crdt::Session doc = Document();
  EXPECT_THAT(Ids(doc), ElementsAre("sess-1:0", "sess-1:1", "sess-1:2"));
  std::vector<std::string> files;
  for (const auto& f : doc.Exchanges[0].Files) files.push_back(f.FilePath);
  // An exchange already in the document still takes up files saved later: c.go joins a.go under
  // sess-1:0 rather than adding the exchange again.
  EXPECT_THAT(files, ElementsAre("a.go", "c.go"));
  EXPECT_EQ(doc.Enrichment->Version, 3);
  // Each event describes the whole list.
  EXPECT_THAT(Events("exchange_added"),
              HasSubstr(R"({"episodeId":"main","exchangeCount":3,"exchangeId":"sess-1:2",)"));
}

// Copying cards must not depend on there being new exchanges. The second run takes the skipping
// path, yet has to bring the card over without a model call or a new version.
TEST_F(SessionPipelineTest, ACardStoredAfterItsRunReachesTheDocumentOnTheNextRun) {
  Change("a.go", "sess-1:0", 0);
  Change("a.go", "sess-1:1", 60);
  auto enricher = Enricher();
  ASSERT_TRUE(enricher->EnrichSession(ctx_, kSession));
  ASSERT_FALSE(Document().ExchangeEnrichments.contains("sess-1:1"));

  // Its card arrives later (its own write to the document having missed),
  // and the run it starts finds nothing new.
  StoreCard("sess-1:1", "Second card");
  log::testing::LogCapture logs;
  ASSERT_TRUE(enricher->EnrichSession(ctx_, kSession));
  EXPECT_EQ(logs.Count("No new exchanges for session; skipping update"), 1u);
  EXPECT_EQ(Document().ExchangeEnrichments.at("sess-1:1").Title, "Second card");
  EXPECT_EQ(Prompts(), 1u);
  EXPECT_EQ(Versions().size(), 1u);
}

TEST_F(SessionPipelineTest, ManualEntriesAreNoExchanges) {
  // Two separate reasons for being left out: this change has a manual exchange ID with an ordinary
  // agent, the next an ordinary exchange ID with the agent "manual". Having nothing to summarise
  // counts as success.
  Change("a.go", "manual-change", 0);
  Change("b.go", "sess-1:0", 0, "manual");
  log::testing::LogCapture logs;
  ASSERT_TRUE(Enricher()->EnrichSession(ctx_, kSession));
  EXPECT_EQ(logs.Count("No exchanges found for session"), 1u);
  EXPECT_EQ(Prompts(), 0u);
  EXPECT_TRUE(Versions().empty());
  // The inner optional is tested, so false means that no document exists, not that it is empty.
  EXPECT_FALSE(documents_->GetSessionEnrichment(ctx_, "main", kSession).value());
}

TEST_F(SessionPipelineTest, ActorFromTheEarliestHintAndUnknownGenerator) {
  // Host and user are blank so that the actor has to come from the hints.
  Change("a.go", "sess-1:0", 0, "claude-code", "", "");
  // The later hint is stored first. Taking the first row stored would give late-host; going by
  // timestamp, At(10) before At(20), gives early-host.
  StoreHint(20, "late-host", "late");
  StoreHint(10, "early-host", "early");
  ASSERT_TRUE(Enricher(kReply, true, "", "")->EnrichSession(ctx_, kSession));
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].ActorHost, "early-host");
  EXPECT_EQ(versions[0].ActorUsername, "early");
  EXPECT_EQ(versions[0].GeneratedBy, "unknown");
  EXPECT_EQ(Sql("SELECT actor_host FROM events WHERE type = 'session_enrichment'"), "early-host");
}

TEST_F(SessionPipelineTest, WithoutAnOutboxTheVersionIsStoredAndNotAnnounced) {
  Change("a.go", "sess-1:0", 0);
  // The document manager is still passed, so the summary must reach the document even though no
  // session event is sent.
  ASSERT_TRUE(Enricher(kReply, false)->EnrichSession(ctx_, kSession));
  EXPECT_EQ(Versions().size(), 1u);
  EXPECT_EQ(Document().Enrichment->Title, "Upload retries");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'crdt.session'"), "0");
}

// Pins the order of a run: the journal append comes before the document and the session events.
// Were either written first, a refused append would leave behind a summary that no journal version
// backs.
TEST_F(SessionPipelineTest, AFailingJournalAppendLeavesTheDocumentAndOutboxUntouched) {
  Change("a.go", "sess-1:0", 0);
  // The trigger refuses one event type, so other journal writes go through and the failure strikes
  // exactly at storing the version.
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.type = 'session_enrichment' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  Status st = Enricher()->EnrichSession(ctx_, kSession);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to store session enrichment: failed to "
                                               "append to journal: "));
  EXPECT_THAT(st.error().message(), HasSubstr("disk full"));
  EXPECT_FALSE(documents_->GetSessionEnrichment(ctx_, "main", kSession).value());
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE topic = 'crdt.session'"), "0");

  // Once the journal takes it again, the next run writes version 1.
  Sql("DROP TRIGGER refuse");
  // The refused attempt left no version behind, so numbering starts at 1 and not at 2.
  ASSERT_TRUE(Enricher()->EnrichSession(ctx_, kSession));
  EXPECT_EQ(Document().Enrichment->Version, 1);
}

TEST_F(SessionPipelineTest, ModelFailuresEndTheRunWithTheirCause) {
  Change("a.go", "sess-1:0", 0);
  // Errors are compared as whole strings, including the prefix added on the way up, so rewording a
  // message at any of those steps shows here.
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"", "failed to generate enrichment: empty completion result"},
      {"I cannot summarise this.",
       "failed to generate enrichment: no JSON found in completion: I cannot summarise this."},
      {R"({"title": 3})",
       "failed to generate enrichment: failed to parse session enrichment JSON: cannot unmarshal "
       R"(number into field title of type string (json: {"title": 3}))"},
      {R"({"title":"t","technologies":"Go"})",
       "failed to generate enrichment: failed to parse session enrichment JSON: cannot unmarshal "
       R"(string into field technologies of type []string (json: {"title":"t","technologies":"Go"}))"},
      {R"({"intent":"no title"})",
       "failed to generate enrichment: session enrichment missing required field: title"},
  };
  // The cases can share one session because a failed run stores nothing, so the exchange is still
  // new to the next case.
  for (const Case& c : cases) {
    Status st = Enricher(c.reply)->EnrichSession(ctx_, kSession);
    ASSERT_FALSE(st) << c.reply;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // With both completions null the failure comes from having nobody to ask, not from a bad answer.
  Status none =
      std::make_shared<SessionEnricher>(std::make_shared<ClaudeEnricher>(30s, nullptr, nullptr),
                                        journal_, writer_, documents_, "main", store_)
          ->EnrichSession(ctx_, kSession);
  EXPECT_EQ(none.error().message(),
            "failed to generate enrichment: LLM completion failed: no completion providers "
            "configured");
  EXPECT_TRUE(Versions().empty());

  // A title of blanks is a title.
  ASSERT_TRUE(Enricher(R"({"title":"  "})")->EnrichSession(ctx_, kSession));
  EXPECT_EQ(Versions().at(0).Title, "  ");
}

// Covers a bare object, which is trimmed, a fenced one, which is taken without its fence, and one
// on its own lines in prose, where the text from the opening brace to the end is kept, closing
// remark included. A reply with no object gives an empty string.
TEST(SessionReplies, TheJSONOfAReply) {
  struct Case {
    const char* reply;
    const char* json;
  } cases[] = {
      {"  {\"title\":\"t\"}  \n", "{\"title\":\"t\"}"},
      {"Summary:\n```json\n{\n  \"title\": \"t\"\n}\n```\nThanks", "{\n  \"title\": \"t\"\n}"},
      {"Sure.\nHere:\n{\n  \"title\": \"t\"\n}\nHope it helps",
       "{\n  \"title\": \"t\"\n}\nHope it helps"},
      {"no object here", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionEnricher::extractJSONFromText(c.reply), c.json) << c.reply;
  }
}

TEST_F(SessionPipelineTest, RunsOfOneSessionTakeTurns) {
  Change("a.go", "sess-1:0", 0);
  auto enricher = Enricher();
  // The first run's model waits for a second call, which only a second run
  // that does not wait for its turn would make.
  std::mutex mu;
  // Wakes two waiters: the test, which wants to know that the first run is inside the model, and
  // the script, which watches for a second call.
  std::condition_variable cv;
  int calls = 0;
  script_ = [&] {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    // Waiting releases the lock, so a second call could get in and raise the count. When runs take
    // turns none comes, the two seconds pass and the first run goes on.
    cv.wait_for(lock, 2s, [&] { return calls > 1; });
  };
  // Written by the two threads and read after both have been joined.
  std::atomic<bool> first_ok{false}, second_ok{false};
  std::thread first([&] { first_ok = static_cast<bool>(enricher->EnrichSession(ctx_, kSession)); });
  {
    std::unique_lock lock(mu);
    // The second run may start only once the first is inside its model call; otherwise the two
    // might not overlap and the test would prove nothing. The predicate also covers a call made
    // before this wait began, and the limit turns a stuck run into a failure.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return calls == 1; }));
  }
  std::thread second(
      [&] { second_ok = static_cast<bool>(enricher->EnrichSession(ctx_, kSession)); });
  first.join();
  second.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  // The second run gets its turn after version 1 is stored, finds no new exchange and succeeds
  // without asking the model. Overlapping runs would have made this 2.
  EXPECT_EQ(calls, 1);
  auto versions = Versions();
  ASSERT_EQ(versions.size(), 1u);
  const crdt::Session doc = Document();
  EXPECT_EQ(doc.Enrichment->Version, 1);
  EXPECT_EQ(doc.Enrichment->Title, versions[0].Title);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM outbox_messages WHERE type = 'enrichment_updated'"), "1");

  // A run whose context has ended gives up before it starts.
  script_ = nullptr;
  // Cancelled before the call, so the run has to notice the ended context itself and return its
  // error instead of reporting that nothing is new.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  Status st = enricher->EnrichSession(ended, kSession);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace quirn::enrichment
