// The read side of the session summaries over a real SQLite journal and a
// real document manager in a temporary project, and the listing rules over
// session records built in the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/session_enricher.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log_capture_for_test.h"

namespace quirn::enrichment {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Test times are small offsets from one fixed instant, so At(10) is Unix second 1740000010 and the
// order of events can be read off the arguments.
base::Time At(int64_t seconds) { return base::FromUnixSeconds(1740000000 + seconds); }

// The title is built from the session and version, such as "s1 v2", so a title check alone shows
// which stored version answered. made_at becomes GeneratedAt, the time the journal entry carries,
// while started_at becomes StartedAt, which listings sort by; many tests set the two in opposite
// orders to tell them apart.
SessionEnrichment Version(std::string session, int64_t version, int64_t made_at, int64_t started_at,
                          std::string agent = "claude-code") {
  SessionEnrichment s;
  s.SessionID = std::move(session);
  s.EpisodeID = "main";
  s.Version = version;
  s.Title = s.SessionID + " v" + std::to_string(version);
  s.AgentType = std::move(agent);
  s.StartedAt = At(started_at);
  s.GeneratedAt = At(made_at);
  s.ExchangeIDs = std::vector<std::string>{s.SessionID + ":0"};
  s.ExchangeCount = 1;
  return s;
}

// Keeps the order of the list, so an ElementsAre check on the result covers sorting as well as
// content.
std::vector<std::string> Titles(const std::vector<SessionEnrichment>& list) {
  std::vector<std::string> out;
  for (const SessionEnrichment& s : list) out.push_back(s.Title);
  return out;
}

// Each test gets its own project directory, journal and document manager. Tests write through
// journal_ and documents_ and read back through sessions_, which holds the same two objects.
class SessionQueriesTest : public ::testing::Test {
 protected:
  // The episode "main" must be the active one before documents are saved, and the same name is
  // given to the enricher and used in the journal path, so all three refer to one episode.
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-session-queries-").value();
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/episodes/main/db/journal.db").value();
    documents_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(documents_->SetActiveEpisode("main"));
    sessions_ =
        std::make_shared<SessionEnricher>(nullptr, journal_, nullptr, documents_, "main", nullptr);
  }
  // Both stores are closed before the directory that holds their files is removed. Errors are
  // dropped on purpose, so cleanup cannot fail a test that passed.
  void TearDown() override {
    (void)documents_->Shutdown();
    (void)journal_->Close(base::Context::Background());
    (void)base::RemoveAll(root_);
  }

  // Goes through SessionEnrichmentEntry, so the entry's ID, time and payload come from the
  // summary: Version("s1", 2, 200, 10) is stored as ses_enrich_s1_v2 at At(200).
  void Store(const SessionEnrichment& s) {
    ASSERT_TRUE(journal::AppendWithOutbox(ctx_, nullptr, *journal_, SessionEnrichmentEntry(s)));
  }
  // Builds the entry by hand so that the payload can be malformed, which Store cannot produce. The
  // session and time still go on the entry itself, so a reader finds it and ranks it by time
  // before it tries to decode the payload.
  void StoreRaw(std::string id, std::string session, int64_t at, std::string payload) {
    journal::Entry e;
    e.ID = std::move(id);
    e.Timestamp = At(at);
    e.Source = "enrichment_service";
    e.Type = "session_enrichment";
    e.SessionID = std::move(session);
    e.Payload = std::move(payload);
    ASSERT_TRUE(journal::AppendWithOutbox(ctx_, nullptr, *journal_, e));
  }
  // One exchange saved to the session's document (created with the first).
  void DocumentExchange(const std::string& session, const std::string& exchange, int64_t at,
                        std::string prompt, std::string agent = "claude-code") {
    // The model, host and user are fixed here; the tests expect these same values back in the
    // summary drawn from the exchanges.
    crdt::SessionExchange x;
    x.ExchangeID = exchange;
    x.Timestamp = At(at);
    x.UserPrompt = std::move(prompt);
    x.AgentType = std::move(agent);
    x.AgentModel = "model-a";
    x.ActorHost = "lab";
    x.ActorUsername = "ada";
    ASSERT_TRUE(documents_->SaveSessionEnrichmentExchange(ctx_, "main", session, x));
  }
  // Adds a summary to a document that already has exchanges; each caller saves one first, since
  // that creates the document. No impact or generation time is set, so either one seen in a result
  // must have come from the journal.
  void DocumentSummary(const std::string& session, int64_t version, std::string title) {
    crdt::SessionEnrichment e;
    e.Version = version;
    e.Title = std::move(title);
    e.Technologies = {"SQLite"};
    ASSERT_TRUE(documents_->UpdateSessionEnrichmentMetadata(ctx_, "main", session, e));
  }

  base::Context ctx_ = base::Context::Background();
  std::string root_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<crdt::Manager> documents_;
  std::shared_ptr<SessionEnricher> sessions_;
};

TEST_F(SessionQueriesTest, NothingStoredIsNotFoundAndAnEmptyHistory) {
  auto summary = sessions_->GetSessionEnrichment(ctx_, "ghost");
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().Is(ErrSessionNotFound)) << summary.error().message();
  // For an unknown session the single read fails with ErrSessionNotFound, but the history and the
  // listing succeed with nothing in them.
  auto history = sessions_->GetSessionEnrichmentHistory(ctx_, "ghost");
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_TRUE(history->empty());
  auto list = sessions_->ListSessions(ctx_, {});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // A version whose payload carries no summary stores none either.
  StoreRaw("ses_enrich_ghost_v1", "ghost", 1, R"({"sessionId":"ghost","enrichment":null})");
  summary = sessions_->GetSessionEnrichment(ctx_, "ghost");
  ASSERT_FALSE(summary);
  // A null summary gives the same error as no entry at all, unlike a payload that cannot be
  // decoded, which gets an error of its own.
  EXPECT_TRUE(summary.error().Is(ErrSessionNotFound));
}

TEST_F(SessionQueriesTest, ADocumentWithoutASummaryIsVersionZeroWithItsExchanges) {
  DocumentExchange("s1", "s1:0", 10, "write the parser");
  DocumentExchange("s1", "s1:1", 20, "test it");
  // Version 4 is higher than the document's 0 and has a title, yet neither shows up below: the
  // document is preferred by source, not by version number.
  Store(Version("s1", 4, 30, 10));  // the document answers first

  auto summary = sessions_->GetSessionEnrichment(ctx_, "s1");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Version, 0);
  EXPECT_EQ(summary->Title, "");
  EXPECT_EQ(summary->SessionID, "s1");
  EXPECT_EQ(summary->EpisodeID, "main");
  EXPECT_THAT(*summary->ExchangeIDs, ElementsAre("s1:0", "s1:1"));
  EXPECT_EQ(summary->ExchangeCount, 2);
  // The start and last times come from the exchanges at 10 and 20, and the count of 2 from their
  // number.
  EXPECT_EQ(summary->StartedAt, At(10));
  EXPECT_EQ(summary->LastExchangeAt, At(20));
  EXPECT_EQ(summary->AgentType, "claude-code");
  EXPECT_EQ(summary->AgentModel, "model-a");
  EXPECT_EQ(summary->ActorHost, "lab");
  EXPECT_EQ(summary->ActorUsername, "ada");
  EXPECT_TRUE(base::IsZero(summary->UpdatedAt));
  // The journal's version 4 was generated at At(30). The zero time shows that its fields are not
  // mixed into a document at another version.
  EXPECT_TRUE(base::IsZero(summary->GeneratedAt));

  // With its summary the document gives the model's fields.
  DocumentSummary("s1", 1, "Parser with tests");
  summary = sessions_->GetSessionEnrichment(ctx_, "s1");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Version, 1);
  EXPECT_EQ(summary->Title, "Parser with tests");
  EXPECT_THAT(*summary->Technologies, ElementsAre("SQLite"));
  // The document has no impact, and the journal holds version 4 only, so there is no stored
  // version 1 to supply one.
  EXPECT_EQ(summary->Impact, "");
}

TEST_F(SessionQueriesTest, TheJournalAnswersWithItsNewestEntryAndKeepsEveryVersion) {
  // Appended out of order: the entry's time decides.
  Store(Version("s1", 2, 200, 10));
  // Version 1 is appended last but timed at 100, before version 2 at 200, so taking the last row
  // written would give the wrong answer.
  Store(Version("s1", 1, 100, 10));
  // The newest entry in the whole journal at this point belongs to another session, so the read
  // must narrow by session before it picks the newest.
  Store(Version("other", 1, 300, 10));
  auto summary = sessions_->GetSessionEnrichment(ctx_, "s1");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->Version, 2);
  EXPECT_EQ(summary->Title, "s1 v2");

  // A newest entry that does not decode is an error; the older ones are
  // not tried. The history passes over it.
  StoreRaw("ses_enrich_s1_v3", "s1", 400, R"({"version":"three","enrichment":{}})");
  // The payload is valid JSON with a string where the version number belongs, so it fails on its
  // type and not on its syntax.
  summary = sessions_->GetSessionEnrichment(ctx_, "s1");
  ASSERT_FALSE(summary);
  EXPECT_THAT(summary.error().message(), StartsWith("failed to unmarshal enrichment: "));
  // Callers can tell a damaged summary from a missing one.
  EXPECT_FALSE(summary.error().Is(ErrSessionNotFound));
  // This one is not JSON at all and is older than the rest, so the history has a bad entry at each
  // end: of the times 400, 200, 100 and 50 only the middle two remain, newest first.
  StoreRaw("ses_enrich_s1_v0", "s1", 50, "not json");

  auto history = sessions_->GetSessionEnrichmentHistory(ctx_, "s1");
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_THAT(Titles(*history), ElementsAre("s1 v2", "s1 v1"));
}

TEST_F(SessionQueriesTest, TheJournalListingHoldsTheNewestVersionOfEachSession) {
  // Session a started first and has three versions; b started last.
  Store(Version("a", 1, 100, 10));
  Store(Version("a", 2, 200, 10));
  Store(Version("b", 1, 250, 50));
  Store(Version("a", 3, 300, 10));
  // Session c has the newest entry but its JSON is cut short. The listing drops it with one log
  // message and still returns the others.
  StoreRaw("ses_enrich_c_v1", "c", 400, "[");
  // The capture starts before the listing so that it sees the message logged there.
  log::testing::LogCapture logs;

  auto list = sessions_->ListSessions(ctx_, {});
  ASSERT_TRUE(list) << list.error().message();
  // Order follows the session start, latest first: b started at 50 and a at 10, although a's
  // version 3 (300) was made after b's version 1 (250).
  EXPECT_THAT(Titles(*list), ElementsAre("b v1", "a v3"));
  EXPECT_EQ(logs.Count("Failed to parse session enrichment"), 1u);

  // The limit is applied to the sessions, after sorting.
  SessionFilter one;
  // Were the limit applied to journal entries newest first, only c's broken entry at 400 would be
  // read and the list would be empty. Applied to sorted sessions, it leaves b.
  one.Limit = 1;
  list = sessions_->ListSessions(ctx_, one);
  ASSERT_TRUE(list);
  EXPECT_THAT(Titles(*list), ElementsAre("b v1"));

  // The journal's filters: the version's time and agent type.
  SessionFilter since;
  // At(260) lies between b's version at 250 and a's third at 300, so only a remains. Both sessions
  // started long before 260, so a comparison with the start would leave neither.
  since.Since = At(260);
  list = sessions_->ListSessions(ctx_, since);
  ASSERT_TRUE(list);
  EXPECT_THAT(Titles(*list), ElementsAre("a v3"));
  Store(Version("d", 1, 500, 60, "codex"));
  SessionFilter codex;
  codex.AgentType = "codex";
  list = sessions_->ListSessions(ctx_, codex);
  ASSERT_TRUE(list);
  EXPECT_THAT(Titles(*list), ElementsAre("d v1"));
}

TEST_F(SessionQueriesTest, DocumentsPresentAnswerAloneEvenWhenAllAreFilteredOut) {
  Store(Version("journal-only", 1, 100, 5));
  DocumentExchange("s1", "s1:0", 10, "first prompt");
  DocumentExchange("s2", "s2:0", 30, "second prompt");
  DocumentSummary("s2", 2, "Second session");

  auto list = sessions_->ListSessions(ctx_, {});
  ASSERT_TRUE(list) << list.error().message();
  // s2 comes first because it started at 30 against 10. s1 has no summary, so its first prompt
  // serves as the title, and the session known only to the journal is left out.
  EXPECT_THAT(Titles(*list), ElementsAre("Second session", "first prompt"));
  EXPECT_EQ((*list)[0].Version, 2);

  SessionFilter codex;
  codex.AgentType = "codex";
  list = sessions_->ListSessions(ctx_, codex);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // Another episode has no documents: its journal answers.
  SessionFilter other;
  other.EpisodeID = "feature";
  // The stored version names the episode "main" and is still expected, so the journal listing does
  // not narrow by the version's own episode.
  list = sessions_->ListSessions(ctx_, other);
  ASSERT_TRUE(list);
  EXPECT_THAT(Titles(*list), ElementsAre("journal-only v1"));
}

// The session document holds the model's eight fields only: the impact,
// the generation and the update times come back from the stored version.
TEST_F(SessionQueriesTest, DocumentSummariesCarryTheirStoredVersionsOtherFields) {
  SessionEnrichment v1 = Version("s1", 1, 100, 10);
  // Each version has its own impact, so filling in from the wrong one would show up as "old
  // impact".
  v1.Impact = "old impact";
  SessionEnrichment v2 = Version("s1", 2, 200, 10);
  v2.Impact = "Three modules split out";
  v2.GeneratedBy = "claude-sonnet-4-5-20250929";
  v2.UpdatedAt = At(201);
  v2.LastEnrichedAt = At(202);
  Store(v1);
  Store(v2);
  DocumentExchange("s1", "s1:0", 10, "first prompt");
  // The document's version 2 matches the stored version 2, and that version supplies the missing
  // fields.
  DocumentSummary("s1", 2, "s1 v2");
  // A session whose document is ahead of the journal keeps what it has.
  DocumentExchange("s2", "s2:0", 20, "other prompt");
  DocumentSummary("s2", 1, "s2 v1");

  auto one = sessions_->GetSessionEnrichment(ctx_, "s1");
  ASSERT_TRUE(one) << one.error().message();
  auto listed = sessions_->ListSessions(ctx_, {});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // The single read and the listing must agree field by field. s1 is second in the listing because
  // s2 started later, at 20 against 10.
  for (const SessionEnrichment* got : {&*one, &(*listed)[1]}) {
    EXPECT_EQ(got->SessionID, "s1");
    EXPECT_EQ(got->Version, 2);
    EXPECT_EQ(got->Impact, "Three modules split out");
    EXPECT_EQ(got->GeneratedBy, "claude-sonnet-4-5-20250929");
    EXPECT_EQ(got->GeneratedAt, At(200));
    EXPECT_EQ(got->UpdatedAt, At(201));
    EXPECT_EQ(got->LastEnrichedAt, At(202));
    // The stored versions have no agent model, so this value comes from the document's exchange
    // and must not be overwritten by the blank one.
    EXPECT_EQ(got->AgentModel, "model-a");
  }
  EXPECT_EQ((*listed)[0].SessionID, "s2");
  EXPECT_EQ((*listed)[0].Impact, "");
  EXPECT_TRUE(base::IsZero((*listed)[0].GeneratedAt));
}

// A negative started_at leaves the record without a start time, while 0 is a real one. The
// exchanges get no timestamps either, so a test adds just the time source it wants to check.
crdt::Session Record(std::string id, int64_t started_at, std::vector<std::string> prompts,
                     std::string agent = "claude-code") {
  crdt::Session s;
  s.SessionID = std::move(id);
  s.EpisodeID = "main";
  if (started_at >= 0) s.StartedAt = base::FormatRFC3339(At(started_at));
  for (size_t i = 0; i < prompts.size(); ++i) {
    crdt::SessionExchange x;
    x.ExchangeID = s.SessionID + ":" + std::to_string(i);
    x.UserPrompt = prompts[i];
    x.AgentType = agent;
    s.Exchanges.push_back(std::move(x));
  }
  return s;
}

// Takes the record by value, so a temporary can be wrapped in place. EnrichedAt stays unset, so
// the summary adds a title but no time.
crdt::Session Summarised(crdt::Session s, std::string title) {
  s.Enrichment.emplace();
  s.Enrichment->Version = 1;
  s.Enrichment->Title = std::move(title);
  return s;
}

TEST(ConvertCRDTSessions, StartTimesFiltersAndTitles) {
  log::testing::LogCapture logs;
  // Has an exchange, but no time on it or anywhere else in the record. The next three records each
  // carry exactly one substitute for the start: an exchange's time, the last exchange time or the
  // summary's time.
  crdt::Session timeless = Record("timeless", -1, {"no time"});
  crdt::Session by_exchange = Record("by-exchange", -1, {"from exchange"});
  by_exchange.Exchanges[0].Timestamp = At(40);
  crdt::Session by_last = Record("by-last", -1, {});
  by_last.LastExchangeAt = base::FormatRFC3339(At(30));
  crdt::Session by_summary = Summarised(Record("by-summary", -1, {}), "From its summary");
  by_summary.Enrichment->EnrichedAt = base::FormatRFC3339(At(20));
  crdt::Session unreadable = Record("unreadable", -1, {"bad start"});
  // A start that cannot be parsed counts as no start, and as its exchange has no time either, this
  // is the second record skipped.
  unreadable.StartedAt = "yesterday";

  // The two sides of the title limit: 80 bytes are kept whole, while 81 are cut to 80 and given
  // "...".
  const std::string p80(80, 'x');
  const std::string p81 = std::string(80, 'y') + "z";
  // A cut at 80 bytes would split the two-byte letter, so the title goes back to the 79 bytes
  // before it.
  const std::string accent = std::string(79, 'w') + "\xC3\xA9" + "tail";  // é at bytes 79-80
  std::vector<crdt::Session> records = {
      timeless,
      unreadable,
      by_exchange,
      by_last,
      by_summary,
      Record("eighty", 50, {p80}),
      Record("eighty-one", 51, {p81}),
      Record("accented", 52, {accent}),
      Record("0123456789abcdef", 53, {""}),
      Record("short", 54, {}),
      Record("codex-run", 55, {"other agent"}, "codex"),
  };

  // Without a summary the title is the first prompt, and with an empty or missing prompt it is
  // "Session " and the first eight characters of the ID, so 0123456789abcdef gives "Session
  // 01234567". Starts run from 55 down to 20.
  auto all = SessionEnricher::convertCRDTSessions(records, {});
  EXPECT_THAT(Titles(all),
              ElementsAre("other agent", "Session short", "Session 01234567",
                          std::string(79, 'w') + "...", std::string(80, 'y') + "...", p80,
                          "from exchange", "Session by-last", "From its summary"));
  auto skipped = logs.WithMessage("Skipping session with no timestamp data");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].attrs["sessionId"], "timeless");
  EXPECT_EQ(skipped[0].attrs["hasExchanges"], "true");
  EXPECT_EQ(skipped[0].attrs["hasEnrichment"], "false");
  EXPECT_EQ(skipped[0].attrs["component"], "session_enrichment");

  // Since against the start; the agent filter passes a record without
  // exchanges; the limit cuts after sorting.
  SessionFilter f;
  // The codex run is removed by agent, and the limit then takes the three latest starts: 54, 53
  // and 52.
  f.Since = At(30);
  f.AgentType = "claude-code";
  f.Limit = 3;
  EXPECT_THAT(Titles(SessionEnricher::convertCRDTSessions(records, f)),
              ElementsAre("Session short", "Session 01234567", std::string(79, 'w') + "..."));
  // Zero means no limit: four sessions come back where the limit of 3 had applied. Three of them
  // have no exchanges, so there is no agent to compare with the filter.
  f.Limit = 0;
  f.Since = At(0);
  f.AgentType = "codex";
  EXPECT_THAT(Titles(SessionEnricher::convertCRDTSessions(records, f)),
              ElementsAre("other agent", "Session short", "Session by-last", "From its summary"));
}

TEST(ConvertCRDTSessions, OneSummaryPerSession) {
  // Ten empty prompts give many exchanges but only the fallback title "Session s", which loses to
  // a real title with two exchanges.
  const std::vector<std::string> ten(10, "");
  struct Case {
    const char* name;
    std::vector<crdt::Session> records;
    std::string kept;
  } cases[] = {
      {"a real title replaces a fallback one with more exchanges",
       {Record("s", 10, ten), Summarised(Record("s", 10, {"a", "b"}), "Real")},
       "Real"},
      {"more exchanges replace fewer",
       {Summarised(Record("s", 10, {"a"}), "First"),
        Summarised(Record("s", 10, {"a", "b"}), "Second")},
       "Second"},
      {"more exchanges are kept",
       {Summarised(Record("s", 10, {"a", "b"}), "First"),
        Summarised(Record("s", 10, {"a"}), "Second")},
       "First"},
      {"the first is kept on a tie",
       {Summarised(Record("s", 10, {"a"}), "First"), Summarised(Record("s", 10, {"b"}), "Second")},
       "First"},
  };
  // Within a case the records share the ID "s" and the start 10, so only the title, the exchange
  // count and the order of the records can decide.
  for (const Case& c : cases) {
    auto kept = SessionEnricher::convertCRDTSessions(c.records, {});
    ASSERT_EQ(kept.size(), 1u) << c.name;
    EXPECT_EQ(kept[0].Title, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace quirn::enrichment
