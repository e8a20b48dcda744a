/*
 * Pins the JSON form of the enrichment records. One case compares the encoded text of a session
 * summary byte for byte, one decodes encoded records and expects equal ones, and one feeds the
 * decoders wrong JSON kinds and expects errors.
 */
#include "pkg/enrichment/records.h"

#include <gtest/gtest.h>

namespace quirn::enrichment {
namespace {

using base::json::Json;

// An empty list and an unset one differ in the text: Technologies is set to an empty vector and
// gives [], while the untouched KeyDecisions gives null. Times left unset are written as year 1,
// not left out.
TEST(EnrichmentJson, SessionSummaryWritesEveryKeyInOrder) {
  SessionEnrichment s;
  s.SessionID = "s1";
  s.Version = 2;
  s.Technologies = std::vector<std::string>{};
  s.StartedAt = *base::ParseRFC3339("2025-03-01T10:00:00.5Z");
  EXPECT_EQ(base::json::Encode(ToJson(s)),
            R"({"sessionId":"s1","episodeId":"","version":2,"title":"","intent":"",)"
            R"("approach":"","impact":"","scope":"","technologies":[],"keyDecisions":null,)"
            R"("challenges":null,"agentType":"","agentModel":"","actorHost":"","actorUsername":"",)"
            R"("exchangeIds":null,"exchangeCount":0,"startedAt":"2025-03-01T10:00:00.5Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","lastExchangeAt":"0001-01-01T00:00:00Z",)"
            R"("lastEnrichedAt":"0001-01-01T00:00:00Z","generatedAt":"0001-01-01T00:00:00Z",)"
            R"("generatedBy":""})");
}

TEST(EnrichmentJson, RoundTripsAndMatchesKeysWithoutCase) {
  SessionEnrichment s;
  s.SessionID = "s1";
  s.EpisodeID = "main";
  s.Version = 3;
  s.Title = "t";
  s.KeyDecisions = std::vector<std::string>{"a", "b"};
  s.ExchangeIDs = std::vector<std::string>{"s1:0", "s1:1"};
  s.ExchangeCount = 2;
  s.LastExchangeAt = *base::ParseRFC3339("2025-03-01T11:00:00Z");
  auto back = DecodeSessionEnrichment(*base::json::Parse(base::json::Encode(ToJson(s))));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  DecisionEnrichment c;
  c.ExchangeID = "s1:0";
  c.Tags = std::vector<std::string>{"x"};
  c.GeneratedAt = *base::ParseRFC3339("2025-03-01T11:00:00Z");
  auto card = DecodeDecisionEnrichment(*base::json::Parse(base::json::Encode(ToJson(c))));
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_EQ(*card, c);

  // A null Title is accepted where a number is an error, and a list whose key is absent stays
  // unset instead of becoming empty.
  auto upper = DecodeSessionEnrichment(
      *base::json::Parse(R"({"SessionID":"s9","ExchangeCount":4,"Title":null})"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->SessionID, "s9");
  EXPECT_EQ(upper->ExchangeCount, 4);
  EXPECT_FALSE(upper->ExchangeIDs);
}

TEST(EnrichmentJson, WrongKindsAreErrors) {
  // In turn: a number for text, text for a list, a number inside a list of texts, and text that is
  // no time.
  for (const char* bad :
       {R"({"title":3})", R"({"tags":"x"})", R"({"tags":[1]})", R"({"generatedAt":"soon"})"}) {
    EXPECT_FALSE(DecodeDecisionEnrichment(*base::json::Parse(bad))) << bad;
  }
  EXPECT_FALSE(DecodeSessionEnrichment(*base::json::Parse(R"({"version":"2"})")));
  EXPECT_FALSE(DecodeSessionEnrichment(Json::array()));
}

}  // namespace
}  // namespace quirn::enrichment
