/*
 * Compares the formatter's strings and messages with exact expected text, emoji and punctuation
 * included. The string helpers run through tables of cases. The session messages start from one
 * shared sample summary that the tests then vary, and blocks are read back by position through a
 * helper. Adding or moving a block in the formatter therefore shifts the indexes here as well as
 * the text. The derived status is checked against the real clock, the other results against fixed
 * times.
 */
#include "pkg/slack/formatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quirn::slack {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using enrichment::DecisionEnrichment;
using enrichment::FileChange;
using enrichment::SessionEnrichment;
using namespace std::chrono_literals;

// The mrkdwn text of a context block, the plain text of a header block.
std::string TextOf(const Block& block) {
  // A block of another type, such as the divider, gives an empty string, so reading the wrong
  // position shows up as a failed comparison and not as a JSON error.
  if (block["type"] == "header") return block["text"]["text"].get<std::string>();
  if (block["type"] == "context") return block["elements"][0]["text"].get<std::string>();
  return "";
}

// The count is of copies, not bytes: five copies of a two-byte letter make ten bytes but five code
// points.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TruncateTextTest, CountsCodePointsAndCutsWholeItems) {
  const std::string abc = "a \u2022 b \u2022 c";  // nine code points
  const std::string long_text = Repeat("x", 3001);
  struct Case {
    std::string text;
    int max;
    std::string want;
  };
  // A cut keeps three code points free for the dots. With a limit of 7, the first four of "a • b •
  // c" are "a • ", and going back to the bullet leaves "a" before the dots. With 9 the whole text
  // fits and stays unchanged.
  const std::vector<Case> cases = {
      {abc, 7, "a..."},
      {abc, 9, abc},
      {"abcd", 3, "..."},
      {"abcd", 2, "..."},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"abc", -1, ""},
      {long_text, 3000, Repeat("x", 2997) + "..."},
      // A bullet at the start is no place to cut.
      {" \u2022 abcdefgh", 8, " \u2022 ab..."},
      // Five two-byte letters fit in five; a sixth is cut by code points.
      {Repeat("\u00e9", 5), 5, Repeat("\u00e9", 5)},
      {Repeat("\u00e9", 6), 5, Repeat("\u00e9", 2) + "..."},
      {Repeat("\U0001F600", 10), 6, Repeat("\U0001F600", 3) + "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncateText(c.text, c.max), c.want) << c.text << " / " << c.max;
  }
}

TEST(FormatDurationTest, Spans) {
  const base::Time t0 = base::FromUnixSeconds(1'700'000'000);
  struct Case {
    std::chrono::seconds span;
    std::string want;
  };
  // At most the two largest units appear and the rest is dropped, not rounded: 26h 30m gives "1d
  // 2h" and 3599 seconds give "59m". A second unit of zero is left out, so 48 hours is "2d". A
  // negative span reads as under a minute.
  const std::vector<Case> cases = {
      {0s, "< 1m"},       {59s, "< 1m"},      {-3600s, "< 1m"},      {60s, "1m"},
      {3599s, "59m"},     {2h, "2h"},         {1h + 59min, "1h 59m"}, {26h + 30min, "1d 2h"},
      {48h, "2d"},        {47h + 59min, "1d 23h"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(t0, t0 + c.span), c.want) << c.span.count();
  // An unset start: the span saturates instead of overflowing.
  const std::string saturated = formatDuration(base::kZeroTime, t0);
  // The number of days depends on the range of the time type, so only its form is matched. The
  // next check wants the same text for a much later end, which holds only if both spans stop at
  // the same limit.
  EXPECT_THAT(saturated, ::testing::MatchesRegex("[0-9]+d( [0-9]+h)?"));
  EXPECT_EQ(formatDuration(base::kZeroTime, base::Time::max()), saturated);
}

TEST(FormatScopeEmojiTest, Scopes) {
  // Case is ignored, as "BugFix" shows, and an empty or unknown scope falls back to the wrench.
  const std::pair<const char*, const char*> cases[] = {
      {"docs", "\U0001F4DD"},     {"BugFix", "\U0001F41B"},
      {"feature", "\u2728"},      {"refactor", "\u267B\uFE0F"},
      {"infrastructure", "\U0001F3D7\uFE0F"}, {"", "\U0001F527"},
      {"chore", "\U0001F527"},
  };
  for (const auto& [scope, emoji] : cases) EXPECT_EQ(formatScopeEmoji(scope), emoji) << scope;
}

// The 90 minutes between the two times give the "1h 30m" expected below, and the version gives
// "v3". Actor, intent and the other optional fields stay unset, so each test adds only what it
// checks.
SessionEnrichment Summary() {
  SessionEnrichment s;
  s.SessionID = "sess-1";
  s.Version = 3;
  s.Title = "Fix login";
  s.Scope = "bugfix";
  s.ExchangeCount = 4;
  s.AgentType = "claude-code";
  s.AgentModel = "opus";
  s.StartedAt = base::FromUnixSeconds(1'700'000'000);
  s.LastExchangeAt = s.StartedAt + 90min;
  return s;
}

TEST(FormatSessionEnrichmentTest, BareSummaryHasFourBlocks) {
  const FormattedMessage m = FormatSessionEnrichment(Summary(), "\u26AA");
  EXPECT_EQ(m.Text, "\u26AA Fix login [v3]");
  ASSERT_EQ(m.Blocks.size(), 4u);
  EXPECT_EQ(m.Blocks[0], Block::parse(R"({"type":"header","text":{"type":"plain_text",
      "text":"\u26AA Fix login"}})"));
  EXPECT_EQ(m.Blocks[1], Block::parse(R"({"type":"context","elements":[{"type":"mrkdwn",
      "text":"*Scope:* \uD83D\uDC1B bugfix \u2022 *Version:* v3 \u2022 *Exchanges:* 4 \u2022 *Duration:* 1h 30m"}]})"));
  EXPECT_EQ(m.Blocks[2], Block::parse(R"({"type":"divider"})"));
  EXPECT_EQ(TextOf(m.Blocks[3]),
            "Agent: claude-code \u2022 Model: opus \u2022 Session: `sess-1` \u2022 v3");
}

TEST(FormatSessionEnrichmentTest, ActorVariants) {
  struct Case {
    std::string user, host;
    std::string facts_end;  // how the facts line ends
    std::string footer_start;
  };
  // User and host are joined by "@", and either one stands alone without it. With neither, the
  // actor drops out of both lines: the facts end at the duration and the footer starts at the
  // agent.
  const std::vector<Case> cases = {
      {"ann", "box", "*Duration:* 1h 30m \u2022 *Actor:* \U0001F464 ann@box", "\U0001F464 ann@box \u2022 Agent: "},
      {"", "box", "*Duration:* 1h 30m \u2022 *Actor:* \U0001F464 box", "\U0001F464 box \u2022 Agent: "},
      {"ann", "", "*Duration:* 1h 30m \u2022 *Actor:* \U0001F464 ann", "\U0001F464 ann \u2022 Agent: "},
      {"", "", "*Duration:* 1h 30m", "Agent: "},
  };
  for (const Case& c : cases) {
    SessionEnrichment s = Summary();
    s.ActorUsername = c.user;
    s.ActorHost = c.host;
    const FormattedMessage m = FormatSessionEnrichment(s, "x");
    EXPECT_THAT(TextOf(m.Blocks[1]), EndsWith(c.facts_end)) << c.user << "@" << c.host;
    EXPECT_THAT(TextOf(m.Blocks.back()), StartsWith(c.footer_start)) << c.user << "@" << c.host;
  }
}

TEST(FormatSessionEnrichmentTest, OptionalSectionsInOrder) {
  SessionEnrichment s = Summary();
  s.Intent = "why";
  s.Approach = "how";
  s.Impact = "what";
  s.Technologies = std::vector<std::string>{"C++", "SQLite"};
  s.KeyDecisions = std::vector<std::string>{"a", "b"};
  s.Challenges = std::vector<std::string>{};  // empty: no block
  const FormattedMessage m = FormatSessionEnrichment(s, "x");
  // Header, facts and divider, then five filled sections, then the footer make nine.
  ASSERT_EQ(m.Blocks.size(), 9u);
  EXPECT_EQ(TextOf(m.Blocks[3]), "\U0001F4A1 *Intent (Why):* why");
  EXPECT_EQ(TextOf(m.Blocks[4]), "\U0001F527 *Approach (How):* how");
  EXPECT_EQ(TextOf(m.Blocks[5]), "\U0001F4C8 *Impact:* what");
  EXPECT_EQ(TextOf(m.Blocks[6]), "\U0001F6E0\uFE0F *Technologies:* C++, SQLite");
  EXPECT_EQ(TextOf(m.Blocks[7]), "\U0001F4CB *Key Decisions:* a \u2022 b");

  // Once filled, the challenges take position 8, where the footer was. The intent is cut to 2950
  // code points, 2947 letters and three dots, with its label not counted.
  s.Challenges = std::vector<std::string>{"flaky", "slow"};
  s.Intent = Repeat("i", 3000);
  const FormattedMessage more = FormatSessionEnrichment(s, "x");
  EXPECT_EQ(TextOf(more.Blocks[8]), "\u26A0\uFE0F *Challenges:* flaky \u2022 slow");
  EXPECT_EQ(TextOf(more.Blocks[3]), "\U0001F4A1 *Intent (Why):* " + Repeat("i", 2947) + "...");
}

TEST(FormatSessionEnrichmentTest, LongTitleAndStatus) {
  SessionEnrichment s = Summary();
  // The header block holds 150 code points: two for the emoji and its space, 145 letters and three
  // dots. Each letter takes two bytes, so a cut by bytes would fail here. The fallback text has a
  // limit of its own and keeps all 207.
  s.Title = Repeat("\u00e9", 200);
  const FormattedMessage m = FormatSessionEnrichment(s, "\u26AA");
  const std::string header = TextOf(m.Blocks[0]);
  EXPECT_EQ(CodePointCount(header), 150u);
  EXPECT_EQ(header, "\u26AA " + Repeat("\u00e9", 145) + "...");
  EXPECT_EQ(m.Text, "\u26AA " + s.Title + " [v3]");

  // With the status and the version suffix this comes to 3107 code points, which are cut to 3000.
  s.Title = Repeat("t", 3100);
  EXPECT_EQ(CodePointCount(FormatSessionEnrichment(s, "\u26AA").Text), 3000u);

  // No status given: derived from the last exchange.
  s.Title = "T";
  // The times lie one and ten minutes back, well clear of the five-minute limit on either side, so
  // a slow run does not tip the result.
  s.LastExchangeAt = base::Now() - 1min;
  EXPECT_THAT(FormatSessionEnrichment(s, "").Text, StartsWith("\U0001F7E1 "));
  s.LastExchangeAt = base::Now() - 10min;
  EXPECT_THAT(FormatSessionEnrichment(s, "").Text, StartsWith("\u2705 "));
  s.LastExchangeAt = base::kZeroTime;
  EXPECT_THAT(FormatSessionEnrichment(s, "").Text, StartsWith("\u2705 "));
}

std::vector<FileChange> Changes(std::vector<std::pair<std::string, std::string>> items) {
  std::vector<FileChange> out;
  for (auto& [path, type] : items) out.push_back(FileChange{.FilePath = path, .ChangeType = type});
  return out;
}

TEST(FormatFileChangesTest, Lines) {
  const std::string name81 = Repeat("n", 81);
  struct Case {
    std::vector<FileChange> changes;
    std::string want;
  };
  // Up to three files are named by the last part of their path, and a name of 81 letters becomes
  // 77 and three dots. From four files on, only counts above zero appear. A type other than create
  // or delete counts as modified, so "restore" joins two "modify" entries to make three.
  const std::vector<Case> cases = {
      {{}, ""},
      {Changes({{"a/b/c.go", "modify"}}), "\U0001F4DD `c.go`"},
      {Changes({{"top.md", "create"}, {"x/gone.txt", "delete"}, {"y/z", "rename"}}),
       "\u2728 `top.md` \u2022 \U0001F5D1\uFE0F `gone.txt` \u2022 \U0001F4DD `z`"},
      {Changes({{"a", "create"}, {"b", "modify"}, {"c", "modify"}, {"d", "restore"}}),
       "\U0001F4C1 4 files: \u2728 1 created \u2022 \U0001F4DD 3 modified"},
      {Changes({{"a", "delete"}, {"b", "delete"}, {"c", "delete"}, {"d", "delete"}, {"e", "create"}}),
       "\U0001F4C1 5 files: \u2728 1 created \u2022 \U0001F5D1\uFE0F 4 deleted"},
      {Changes({{"dir/" + name81, "modify"}}), "\U0001F4DD `" + Repeat("n", 77) + "...`"},
      {Changes({{Repeat("n", 80), "modify"}}), "\U0001F4DD `" + Repeat("n", 80) + "`"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFileChanges(c.changes), c.want);
}

TEST(FormatExchangeEnrichmentTest, BlocksAndComplexity) {
  // Impact and phase are filled to show that they are left out; the five blocks are title, files,
  // intent, approach and tags.
  DecisionEnrichment card;
  card.Title = "Add retry";
  card.Intent = "why";
  card.Approach = "how";
  card.Impact = "not shown";
  card.Phase = "not shown";
  card.Tags = std::vector<std::string>{"net", "retry"};
  card.Complexity = "MEDIUM";
  const FormattedMessage m = FormatExchangeEnrichment(card, 7, Changes({{"src/r.cpp", "modify"}}));
  EXPECT_EQ(m.Text, "#7: Add retry");
  ASSERT_EQ(m.Blocks.size(), 5u);
  EXPECT_EQ(TextOf(m.Blocks[0]), "*#7: Add retry* \U0001F7E1");
  EXPECT_EQ(TextOf(m.Blocks[1]), "\U0001F4DD `r.cpp`");
  EXPECT_EQ(TextOf(m.Blocks[2]), "\U0001F4A1 why");
  EXPECT_EQ(TextOf(m.Blocks[3]), "\U0001F527 how");
  EXPECT_EQ(TextOf(m.Blocks[4]), "net \u2022 retry");

  // Case is ignored, and an empty or unknown complexity gets the hollow circle. A card with only a
  // title yields a single block.
  const std::pair<const char*, const char*> complexities[] = {
      {"low", "\U0001F7E2"}, {"High", "\U0001F534"}, {"", "\u25CB"}, {"extreme", "\u25CB"}};
  for (const auto& [complexity, emoji] : complexities) {
    DecisionEnrichment bare;
    bare.Title = "T";
    bare.Complexity = complexity;
    const FormattedMessage b = FormatExchangeEnrichment(bare, 1, {});
    ASSERT_EQ(b.Blocks.size(), 1u);
    EXPECT_EQ(TextOf(b.Blocks[0]), std::string("*#1: T* ") + emoji) << complexity;
  }
}

}  // namespace
}  // namespace quirn::slack
