/*
 * Runs a table of mark values through the whole chain, from JSON to record to both rendered texts,
 * then checks the marks map lookup and the value decoding on their own. The expected texts are
 * written out in full, so a change of wording or separator in either formatter has to be made here
 * as well.
 */
#include "pkg/tui/provenance.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::tui {
namespace {

using base::json::Json;

TEST(ProvenanceTest, ValuesAndTheirTexts) {
  const Json full = {{"agentType", "claude"},
                     {"agentModel", "sonnet"},
                     {"exchangeId", "s1:3"},
                     {"sessionId", "s1"},
                     {"actorUsername", "ann"},
                     {"actorHost", "box"},
                     {"timestamp", "2024-01-01T00:00:00Z"}};
  // The two texts are compared only in rows with found set; the others leave them empty. A row may
  // be found and still expect an empty timeline, as "session only" does.
  struct Case {
    std::string name;
    Json value;
    bool found;
    std::string summary;
    std::string timeline;
  } cases[] = {
      {"full", full, true, "Authored by claude (sonnet) @ ann@box • exchange s1:3",
       " [claude/sonnet • ann@box]"},
      {"the same as JSON text", full.dump(), true,
       "Authored by claude (sonnet) @ ann@box • exchange s1:3", " [claude/sonnet • ann@box]"},
      {"host only",
       {{"actorHost", "box"}},
       true,
       "Authored by unknown agent @ box",
       " [unknown • box]"},
      {"user only",
       {{"actorUsername", "ann"}},
       true,
       "Authored by unknown agent @ ann",
       " [unknown • ann]"},
      {"session only", {{"sessionId", "s1"}}, true, "Authored by unknown agent • session s1", ""},
      {"agent only", {{"agentType", "codex"}}, true, "Authored by codex", " [codex]"},
      {"timestamp only", {{"timestamp", "2024-01-01T00:00:00Z"}}, false, "", ""},
      {"a number in place of a text",
       {{"agentType", 7}, {"sessionId", "s1"}},
       true,
       "Authored by unknown agent • session s1",
       ""},
      {"only numbers", {{"agentType", 7}}, false, "", ""},
      {"text that is no JSON", "agent claude", false, "", ""},
      {"JSON null text", "null", false, "", ""},
      {"a number", 42, false, "", ""},
      {"a list", Json::array({"claude"}), false, "", ""},
      {"JSON text of a list", "[1,2]", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [info, found] = provenanceFromValue(c.value);
    EXPECT_EQ(found, c.found);
    if (!c.found) {
      // A refused value must leave no trace: in the "timestamp only" row this fails if the
      // timestamp that was read gets out with the false flag.
      EXPECT_EQ(info, provenanceInfo{});
      continue;
    }
    EXPECT_EQ(formatProvenanceSummary(info), c.summary);
    EXPECT_EQ(formatTimelineProvenance(info), c.timeline);
  }
  // Neither text shows the timestamp, and the exchange hides the session in the summary, so both
  // fields are checked on the record itself.
  auto [info, found] = provenanceFromValue(full);
  EXPECT_EQ(info.Timestamp, "2024-01-01T00:00:00Z");
  EXPECT_EQ(info.SessionID, "s1");
}

TEST(ProvenanceTest, MarksMap) {
  const Json value = {{"agentType", "claude"}};
  EXPECT_TRUE(provenanceFromMarksMap({{"ambrel:provenance", value}}).second);
  // dump() turns the mark into a string value, so the lookup is also tried with an entry that has
  // to be decoded first.
  EXPECT_TRUE(provenanceFromMarksMap({{"ambrel:provenance", value.dump()}}).second);
  EXPECT_FALSE(provenanceFromMarksMap({{"bold", value}}).second);
  EXPECT_FALSE(provenanceFromMarksMap({{"ambrel:provenance", nullptr}}).second);
  // A default Json is null; like the array below, it is no map to look in and must give not found.
  EXPECT_FALSE(provenanceFromMarksMap(Json()).second);
  EXPECT_FALSE(provenanceFromMarksMap(Json::array()).second);
}

TEST(ProvenanceTest, ParseValue) {
  EXPECT_EQ(parseProvenanceValue(Json{{"a", 1}}), Json({{"a", 1}}));
  // Json built from a string holds that text unparsed, so this takes the decoding branch, while
  // the line above passes an object straight through.
  EXPECT_EQ(parseProvenanceValue(Json("{\"a\":1}")), Json({{"a", 1}}));
  EXPECT_EQ(parseProvenanceValue(Json("null")), Json::object());
  EXPECT_FALSE(parseProvenanceValue(Json("[1]")));
  EXPECT_FALSE(parseProvenanceValue(Json(3)));
  // Differs from the text "null" above: a real null gives no object at all, not an empty one.
  EXPECT_FALSE(parseProvenanceValue(Json()));
}

}  // namespace
}  // namespace quirn::tui
