// The stored and announced forms of one session-summary version, against
// goldens written from their rules.
#include "pkg/enrichment/session_records.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace quirn::enrichment {
namespace {

// The parse result is dereferenced without a check, so each literal passed here has to be valid
// RFC 3339.
base::Time At(const char* text) { return *base::ParseRFC3339(text); }

// One summary with nearly all of its fields filled, shared by the tests below. KeyDecisions and
// Challenges are left unset on purpose of contrast with Technologies: in the payload an unset list
// must read null beside a filled one, and in the session document it must become an empty list.
SessionEnrichment Summary() {
  SessionEnrichment s;
  s.SessionID = "sess-9";
  s.EpisodeID = "main";
  s.Version = 2;
  s.Title = "Retry <uploads>";
  s.Intent = "Flaky network";
  s.Approach = "Back-off";
  s.Impact = "Fewer failures";
  s.Scope = "feature";
  s.Technologies = std::vector<std::string>{"SQLite"};
  s.AgentType = "claude-code";
  s.AgentModel = "claude-sonnet-4-5";
  s.ActorHost = "lab";
  s.ActorUsername = "ada";
  s.ExchangeIDs = std::vector<std::string>{"sess-9:0", "sess-9:1"};
  s.ExchangeCount = 2;
  s.StartedAt = At("2025-03-01T10:00:00Z");
  // Trailing zeros of a fraction are dropped when printed, so .250 comes out as .25 in both
  // payloads that carry this time.
  s.UpdatedAt = At("2025-03-01T10:05:00.250Z");
  s.LastExchangeAt = At("2025-03-01T10:04:00Z");
  // A hundred nanoseconds past the quarter second prints as seven digits, .2500001, which shows
  // that the fraction is neither rounded to milliseconds nor padded to nine digits.
  s.LastEnrichedAt = At("2025-03-01T10:05:00.250000100Z");
  s.GeneratedAt = At("2025-03-01T10:05:00.123456789Z");
  s.GeneratedBy = "claude-sonnet-4-5-20250929";
  return s;
}

TEST(SessionForms, TheJournalEntryOfAVersion) {
  // GeneratedAt differs from the other four times of the summary, so an entry stamped with the
  // wrong one of them fails the timestamp check.
  const journal::Entry e = SessionEnrichmentEntry(Summary());
  EXPECT_EQ(e.ID, "ses_enrich_sess-9_v2");
  EXPECT_EQ(e.Timestamp, At("2025-03-01T10:05:00.123456789Z"));
  EXPECT_EQ(e.Source, "enrichment_service");
  EXPECT_EQ(e.Type, "session_enrichment");
  EXPECT_EQ(e.SessionID, "sess-9");
  EXPECT_EQ(e.AgentType, "claude-code");
  EXPECT_EQ(e.AgentModel, "claude-sonnet-4-5");
  EXPECT_EQ(e.ActorHost, "lab");
  EXPECT_EQ(e.ActorUsername, "ada");
  // Everything else stays empty.
  journal::Entry rest = e;
  // Blanks just the fields checked by name, on a copy. Whatever the conversion filled besides them
  // then shows up as a difference from a default entry, so a field added to the entry later has to
  // be given its own check and be blanked here too.
  rest.ID = rest.Source = rest.Type = rest.SessionID = rest.AgentType = rest.AgentModel =
      rest.ActorHost = rest.ActorUsername = rest.Payload = "";
  rest.Timestamp = base::kZeroTime;
  EXPECT_EQ(rest, journal::Entry{});
  EXPECT_EQ(e.Payload, SessionVersionPayload(Summary()));
}

TEST(SessionForms, TheVersionPayload) {
  // Compared as exact text because key order is part of the form: the summary's own keys keep
  // their fixed order, starting with sessionId, while the four outer keys are alphabetical. The
  // raw literals are joined by the compiler into one string without line breaks.
  EXPECT_EQ(
      SessionVersionPayload(Summary()),
      R"({"enrichment":{"sessionId":"sess-9","episodeId":"main","version":2,)"
      R"("title":"Retry \u003cuploads\u003e","intent":"Flaky network","approach":"Back-off",)"
      R"("impact":"Fewer failures","scope":"feature","technologies":["SQLite"],)"
      R"("keyDecisions":null,"challenges":null,"agentType":"claude-code",)"
      R"("agentModel":"claude-sonnet-4-5","actorHost":"lab","actorUsername":"ada",)"
      R"("exchangeIds":["sess-9:0","sess-9:1"],"exchangeCount":2,)"
      R"("startedAt":"2025-03-01T10:00:00Z","updatedAt":"2025-03-01T10:05:00.25Z",)"
      R"("lastExchangeAt":"2025-03-01T10:04:00Z","lastEnrichedAt":"2025-03-01T10:05:00.2500001Z",)"
      R"("generatedAt":"2025-03-01T10:05:00.123456789Z",)"
      R"("generatedBy":"claude-sonnet-4-5-20250929"},)"
      R"("episodeId":"main","sessionId":"sess-9","version":2})");

  // Absent lists are null and unset times year 1; every key is written.
  SessionEnrichment bare;
  // With only these two fields set, every other value in the expected text is a default: empty
  // strings, a zero count, null lists and year 1 times.
  bare.SessionID = "s";
  bare.Version = 1;
  EXPECT_EQ(SessionVersionPayload(bare),
            R"({"enrichment":{"sessionId":"s","episodeId":"","version":1,"title":"",)"
            R"("intent":"","approach":"","impact":"","scope":"","technologies":null,)"
            R"("keyDecisions":null,"challenges":null,"agentType":"","agentModel":"",)"
            R"("actorHost":"","actorUsername":"","exchangeIds":null,"exchangeCount":0,)"
            R"("startedAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
            R"("lastExchangeAt":"0001-01-01T00:00:00Z","lastEnrichedAt":"0001-01-01T00:00:00Z",)"
            R"("generatedAt":"0001-01-01T00:00:00Z","generatedBy":""},)"
            R"("episodeId":"","sessionId":"s","version":1})");
}

TEST(SessionForms, TheTwoEvents) {
  // This event announces a selection of the summary, in alphabetical order of keys; approach,
  // impact, scope and the lists of technologies, decisions and challenges are not in it.
  EXPECT_EQ(EnrichmentUpdatedPayload(Summary()),
            R"({"episodeId":"main","exchangeCount":2,"exchangeIds":["sess-9:0","sess-9:1"],)"
            R"("intent":"Flaky network","lastExchangeAt":"2025-03-01T10:04:00Z",)"
            R"("sessionId":"sess-9","title":"Retry \u003cuploads\u003e",)"
            R"("updatedAt":"2025-03-01T10:05:00.25Z","version":2})");

  // Only the IDs matter to this payload. Of the two exchanges it names the last, sess-9:1, and
  // counts both.
  ExchangeWithEnrichment first, last;
  first.ExchangeID = "sess-9:0";
  last.ExchangeID = "sess-9:1";
  EXPECT_EQ(
      ExchangeAddedPayload("main", "sess-9", {first, last}),
      R"({"episodeId":"main","exchangeCount":2,"exchangeId":"sess-9:1","sessionId":"sess-9"})");
}

// Agent model, host and user name are passed as arguments, since the exchange itself has no fields
// for them.
TEST(SessionForms, TheSessionDocumentRecords) {
  ExchangeWithEnrichment x;
  x.ExchangeID = "sess-9:1";
  x.SessionID = "sess-9";
  x.Timestamp = At("2025-03-01T10:04:00Z");
  x.UserPrompt = "retry";
  x.AgentReply = "done";
  x.AgentType = "claude-code";
  // The same change twice must give two entries in the record: the conversion may not merge
  // duplicates.
  x.Files = {FileChange{.FilePath = "up.go", .ChangeType = "modify"},
             FileChange{.FilePath = "up.go", .ChangeType = "modify"}};
  EXPECT_EQ(ToSessionExchange(x, "model-x", "lab", "ada"),
            (crdt::SessionExchange{.ExchangeID = "sess-9:1",
                                   .Timestamp = x.Timestamp,
                                   .UserPrompt = "retry",
                                   .AgentReply = "done",
                                   .AgentType = "claude-code",
                                   .AgentModel = "model-x",
                                   .ActorHost = "lab",
                                   .ActorUsername = "ada",
                                   .Files = {{"up.go", "modify"}, {"up.go", "modify"}}}));

  // The summary's impact has no counterpart in the expected value, and Status and EnrichedAt must
  // stay empty even though the summary holds its own enrichment times.
  EXPECT_EQ(ToCRDTSessionEnrichment(Summary()), (crdt::SessionEnrichment{.Version = 2,
                                                                         .Title = "Retry <uploads>",
                                                                         .Intent = "Flaky network",
                                                                         .Approach = "Back-off",
                                                                         .Scope = "feature",
                                                                         .Technologies = {"SQLite"},
                                                                         .KeyDecisions = {},
                                                                         .Challenges = {},
                                                                         .Status = "",
                                                                         .EnrichedAt = ""}));
}

}  // namespace
}  // namespace quirn::enrichment
