/*
 * Builds one response holding a session, an exchange, a manual group, a snapshot and a digest, and
 * checks the JSON written from it and read back. The encoding test pins the exact text of the
 * first two entries, then parses that text and probes the other three by index. The decoding tests
 * run the same fixture through a round trip and feed small hand-written objects to the entry and
 * request readers. The fixture's order and values are therefore shared state: changing an entry
 * there means changing the expected text and the indexes here.
 */
#include "pkg/service/types/timeline.h"

#include <gtest/gtest.h>

namespace quirn::types {
namespace {

using base::json::Json;

// Dereferences the parse result unchecked, so it takes only well-formed literals written in this
// file.
base::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Entries run from newest to oldest, 10:00 down to 06:00, as the response promises. Later checks
// rely on the positions: 0 session, 1 exchange, 2 manual, 3 snapshot, 4 digest.
TimelineResponse OneOfEach() {
  TimelineResponse r;
  // The list starts out as nullopt and must be made before the reference below can be taken.
  r.Entries.emplace();
  auto& entries = *r.Entries;

  TimelineEntry session;
  session.Type = std::string(kDecisionSession);
  session.Timestamp = At("2025-03-01T10:00:00Z");
  session.SessionID = "s1";
  enrichment::SessionEnrichment summary;
  summary.SessionID = "s1";
  summary.Title = "Add login";
  summary.ExchangeIDs = std::vector<std::string>{"s1:0"};
  summary.ExchangeCount = 1;
  summary.StartedAt = At("2025-03-01T10:00:00Z");
  session.SessionEnrichment = std::make_shared<enrichment::SessionEnrichment>(summary);
  session.ExchangeCount = 1;
  // One and a half seconds, which must appear in the JSON as the integer 1500000000.
  session.Duration = std::chrono::nanoseconds(1500000000);
  // Made but left empty, so it is written as [] where the exchange entry, which never makes its
  // list, gets null.
  session.Exchanges.emplace();
  entries.push_back(session);

  TimelineEntry exchange;
  exchange.Type = std::string(kDecisionExchange);
  // The quarter second checks that a fraction survives and is written as .25, without padding
  // zeros.
  exchange.Timestamp = At("2025-03-01T09:00:00.25Z");
  exchange.ExchangeID = "s2:3";
  exchange.SessionID = "s2";
  exchange.AgentType = "claude";
  exchange.UserPrompt = "fix <it> & go";
  exchange.FileChanges = std::vector<FileChange>{{"a.c", "create", 0, 0, 0}};
  // Filled by position: created, modified, deleted, lines added, lines removed, summary.
  // Reordering the struct's fields would silently shift these numbers.
  exchange.Impact = {1, 0, 0, 0, 0, "Created 1 file(s)"};
  enrichment::DecisionEnrichment card;
  card.ExchangeID = "s2:3";
  card.Title = "Fix";
  // Present but empty, so the expected text has "tags":[] and not null.
  card.Tags = std::vector<std::string>{};
  exchange.Enrichment = std::make_shared<enrichment::DecisionEnrichment>(card);
  entries.push_back(exchange);

  TimelineEntry manual;
  manual.Type = std::string(kDecisionManual);
  manual.Timestamp = At("2025-03-01T08:00:00Z");
  manual.AgentType = "manual";
  manual.AgentModel = "manual";
  manual.InferredIntent = "Modified b.c";
  manual.FileChanges = std::vector<FileChange>{{"b.c", "modify", 0, 0, 0}};
  manual.Impact = {0, 1, 0, 0, 0, "Modified 1 file(s)"};
  entries.push_back(manual);

  TimelineEntry snap;
  snap.Type = std::string(kDecisionSnapshot);
  snap.Timestamp = At("2025-03-01T07:00:00Z");
  snap.SnapshotID = "snap-1";
  snap.TriggerType = "manual";
  snap.SnapshotTitle = "before";
  snap.DocumentCount = 4;
  snap.GitCommitSHA = "abc";
  entries.push_back(snap);

  TimelineEntry digest;
  digest.Type = std::string(kDecisionDigest);
  digest.Timestamp = At("2025-03-01T06:00:00Z");
  digest.DigestID = "d1";
  digest.DigestTitle = "Week";
  digest.DigestStatus = "draft";
  digest.DigestSessionIDs = std::vector<std::string>{};
  entries.push_back(digest);

  // Both are set by hand, not computed from the list, so that the tests see values other than the
  // defaults.
  r.TotalCount = 5;
  r.HasMore = true;
  return r;
}

TEST(TimelineJson, EmptyResponseHasNullEntries) {
  EXPECT_EQ(base::json::Encode(ToJson(TimelineResponse{})),
            R"({"Entries":null,"TotalCount":0,"HasMore":false})");
}

TEST(TimelineJson, EveryFieldOfEveryEntryIsWrittenInOrder) {
  // The raw strings need the j delimiter because the summary "Created 1 file(s)" contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  const std::string want =
      std::string(R"j({"Entries":[)j") +
      R"j({"Type":"session","Timestamp":"2025-03-01T10:00:00Z","SessionID":"s1",)j"
      R"j("SessionEnrichment":{"sessionId":"s1","episodeId":"","version":0,"title":"Add login",)j"
      R"j("intent":"","approach":"","impact":"","scope":"","technologies":null,"keyDecisions":null,)j"
      R"j("challenges":null,"agentType":"","agentModel":"","actorHost":"","actorUsername":"",)j"
      R"j("exchangeIds":["s1:0"],"exchangeCount":1,"startedAt":"2025-03-01T10:00:00Z",)j"
      R"j("updatedAt":"0001-01-01T00:00:00Z","lastExchangeAt":"0001-01-01T00:00:00Z",)j"
      R"j("lastEnrichedAt":"0001-01-01T00:00:00Z","generatedAt":"0001-01-01T00:00:00Z","generatedBy":""},)j"
      R"j("ExchangeCount":1,"Duration":1500000000,"Exchanges":[],"ExchangeID":"","AgentType":"",)j"
      R"j("AgentModel":"","ActorHost":"","ActorUsername":"","UserPrompt":"","AgentReply":"",)j"
      R"j("InferredIntent":"","CollabSessionID":"","CollabSessionName":"","CollabDecisions":null,)j"
      R"j("CollabParticipants":null,"SnapshotID":"","TriggerType":"","SnapshotTitle":"",)j"
      R"j("DocumentCount":0,"GitCommitSHA":"","DigestID":"","DigestTitle":"","DigestDescription":"",)j"
      R"j("DigestStatus":"","DigestSessionCount":0,"DigestSessionIDs":null,"BelongsToDigestID":"",)j"
      R"j("BelongsToDigestTitle":"","BelongsToDigestStatus":"","FileChanges":null,)j"
      R"j("Impact":{"FilesCreated":0,"FilesModified":0,"FilesDeleted":0,"LinesAdded":0,"LinesRemoved":0,"Summary":""},)j"
      R"j("Enrichment":null},)j"
      R"j({"Type":"exchange","Timestamp":"2025-03-01T09:00:00.25Z","SessionID":"s2",)j"
      R"j("SessionEnrichment":null,"ExchangeCount":0,"Duration":0,"Exchanges":null,"ExchangeID":"s2:3",)j"
      R"j("AgentType":"claude","AgentModel":"","ActorHost":"","ActorUsername":"",)j"
      R"j("UserPrompt":"fix \u003cit\u003e \u0026 go","AgentReply":"","InferredIntent":"",)j"
      R"j("CollabSessionID":"","CollabSessionName":"","CollabDecisions":null,"CollabParticipants":null,)j"
      R"j("SnapshotID":"","TriggerType":"","SnapshotTitle":"","DocumentCount":0,"GitCommitSHA":"",)j"
      R"j("DigestID":"","DigestTitle":"","DigestDescription":"","DigestStatus":"","DigestSessionCount":0,)j"
      R"j("DigestSessionIDs":null,"BelongsToDigestID":"","BelongsToDigestTitle":"","BelongsToDigestStatus":"",)j"
      R"j("FileChanges":[{"FilePath":"a.c","ChangeType":"create","Version":0,"LinesAdded":0,"LinesRemoved":0}],)j"
      R"j("Impact":{"FilesCreated":1,"FilesModified":0,"FilesDeleted":0,"LinesAdded":0,"LinesRemoved":0,"Summary":"Created 1 file(s)"},)j"
      R"j("Enrichment":{"exchangeId":"s2:3","title":"Fix","intent":"","approach":"","impact":"","tags":[],)j"
      R"j("phase":"","complexity":"","generatedAt":"0001-01-01T00:00:00Z","generatedBy":""}},)j";
  const std::string got = base::json::Encode(ToJson(OneOfEach()));
  // Only a prefix is compared: the expected text stops at the comma after the second entry. ASSERT
  // ends the test here on a mismatch, before the lookups below.
  ASSERT_EQ(got.substr(0, want.size()), want);

  // The remaining entries: the lists that mark each kind.
  Json j = *base::json::Parse(got);
  const Json& manual = j["Entries"][2];
  EXPECT_EQ(manual["ExchangeID"], "");
  EXPECT_EQ(manual["SessionID"], "");
  EXPECT_EQ(manual["AgentModel"], "manual");
  EXPECT_TRUE(manual["Enrichment"].is_null());
  EXPECT_TRUE(manual["Exchanges"].is_null());
  const Json& snap = j["Entries"][3];
  EXPECT_TRUE(snap["FileChanges"].is_null());
  EXPECT_EQ(snap["GitCommitSHA"], "abc");
  const Json& digest = j["Entries"][4];
  // An empty list, not null, because the fixture made one; the decisions checked next were never
  // made.
  EXPECT_EQ(digest["DigestSessionIDs"], Json::array());
  EXPECT_TRUE(digest["CollabDecisions"].is_null());
  EXPECT_EQ(j["TotalCount"], 5);
  EXPECT_EQ(j["HasMore"], true);
  // One key per field of TimelineEntry, whatever the entry's kind. A field added to the struct and
  // its writer changes this count.
  for (const auto& e : j["Entries"]) EXPECT_EQ(e.size(), 36u) << e["Type"];
}

TEST(TimelineJson, DecodesItsOwnFormAndLowerCamelKeys) {
  TimelineResponse original = OneOfEach();
  auto decoded = DecodeTimelineResponse(*base::json::Parse(base::json::Encode(ToJson(original))));
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_TRUE(decoded->Entries);
  ASSERT_EQ(decoded->Entries->size(), 5u);
  // The encoded texts are compared because TimelineEntry has no equality operator, and its
  // enrichments are held by pointers that a decoded copy does not share.
  EXPECT_EQ(base::json::Encode(ToJson(*decoded)), base::json::Encode(ToJson(original)));

  // Readers elsewhere use lower camel case; case is ignored on reading.
  auto lower = DecodeTimelineEntry(*base::json::Parse(
      R"({"type":"snapshot","gitCommitSha":"f00","sessionId":"s","duration":7,"fileChanges":[]})"));
  ASSERT_TRUE(lower) << lower.error().message();
  EXPECT_EQ(lower->Type, "snapshot");
  EXPECT_EQ(lower->GitCommitSHA, "f00");
  EXPECT_EQ(lower->SessionID, "s");
  // The bare number is read as nanoseconds, the unit it is written in.
  EXPECT_EQ(lower->Duration.count(), 7);
  ASSERT_TRUE(lower->FileChanges);
  EXPECT_TRUE(lower->FileChanges->empty());
  // The key is missing from the input, so the list stays nullopt, unlike the empty one given for
  // the file changes.
  EXPECT_FALSE(lower->Exchanges);
}

TEST(TimelineJson, RequestReadsCaseInsensitiveAndRejectsWrongKinds) {
  auto q = DecodeTimelineRequest(*base::json::Parse(
      R"({"includeManual":true,"limit":5,"viewMode":"flat","since":"2025-01-01T00:00:00Z","extra":1})"));
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_TRUE(q->IncludeManual);
  EXPECT_EQ(q->Limit, 5);
  EXPECT_EQ(q->ViewMode, "flat");
  EXPECT_EQ(q->Since, At("2025-01-01T00:00:00Z"));
  // Absent from the input, so it keeps the zero time, which means no bound.
  EXPECT_TRUE(base::IsZero(q->Until));

  // Each text is valid JSON, so parsing succeeds and the refusal must come from the decoder: a
  // string for a number, a number for a flag, a string that is no time, and an array in place of
  // the object.
  for (const char* bad :
       {R"({"Limit":"5"})", R"({"IncludeManual":1})", R"({"Since":"yesterday"})", R"([1])"}) {
    EXPECT_FALSE(DecodeTimelineRequest(*base::json::Parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace quirn::types
