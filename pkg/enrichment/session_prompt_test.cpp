// The session-summary prompts against goldens in testdata/enrichment/
// (session_*.txt), written from the prompts' rules and checked line by line,
// and their parts against tables.
#include "pkg/enrichment/session_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/time.h"

namespace quirn::enrichment {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A golden that cannot be read yields a text with its name, so the comparison fails and shows
// which file is meant instead of the test ending on an empty result.
std::string Golden(const std::string& name) {
  const std::string path = std::string(QUIRN_TESTDATA_DIR) + "/enrichment/" + name;
  return base::ReadFile(path).value_or("<missing golden " + name + ">");
}

// `clock` must be "HH:MM" with two digits each, since the parsed result is dereferenced without a
// test. All times fall on one day in UTC, so differences between them are plain clock arithmetic.
base::Time At(const char* clock) {
  return *base::ParseRFC3339(std::string("2025-03-01T") + clock + ":00Z");
}

FileChange File(std::string path, std::string type) {
  return FileChange{.FilePath = std::move(path), .ChangeType = std::move(type)};
}

// `tags` left out stays an absent list, which is not the same value as an empty one; the prompt
// writes no tag line for either.
DecisionEnrichment Card(std::string title, std::string intent,
                        std::optional<std::vector<std::string>> tags = std::nullopt) {
  DecisionEnrichment c;
  c.Title = std::move(title);
  c.Intent = std::move(intent);
  c.Tags = std::move(tags);
  return c;
}

// The id ends in `index`, which counts from 0, while the prompts number from 1: index 3 appears as
// "Exchange #4" in a list that starts at index 0.
ExchangeWithEnrichment Exchange(int index, const char* clock, std::string prompt,
                                std::vector<FileChange> files,
                                std::optional<DecisionEnrichment> card = std::nullopt) {
  ExchangeWithEnrichment x;
  x.ExchangeID = "sess-1:" + std::to_string(index);
  x.SessionID = "sess-1";
  x.Timestamp = At(clock);
  x.UserPrompt = std::move(prompt);
  x.AgentType = "claude-code";
  x.Files = std::move(files);
  x.Enrichment = std::move(card);
  return x;
}

// The set mixes the cases a prompt has to tell apart: a card with tags, a card without them, and
// exchanges without a card. up.go appears in three exchanges, so the eight file entries... come to
// five distinct files, and the times from 09:05 to 11:30 give "2h 25m".
std::vector<ExchangeWithEnrichment> FiveExchanges() {
  return {
      Exchange(0, "09:05", "Add a retry to the upload client",
               {File("up.go", "modify"), File("up_test.go", "create")},
               Card("Retry uploads", "Uploads fail on flaky networks.",
                    std::vector<std::string>{"api", "cache"})),
      Exchange(1, "09:40", "Make the back-off configurable",
               {File("config.go", "modify"), File("up.go", "modify")},
               Card("Configurable back-off", "Operators tune the retries.")),
      Exchange(2, "10:10", "Document it", {File("README.md", "modify")}),
      Exchange(3, "11:00", "Add metrics", {File("metrics.go", "create")},
               Card("Upload metrics", "Measure retries.", std::vector<std::string>{"metrics"})),
      Exchange(4, "11:30", "Fix a race", {File("up.go", "modify")}),
  };
}

// Builds a first-version request, in which each exchange is also a new one. The copy into
// AllExchanges has to come before the move, which leaves the parameter without its elements.
SessionEnrichmentRequest Initial(std::vector<ExchangeWithEnrichment> exchanges) {
  SessionEnrichmentRequest r;
  r.SessionID = "sess-1";
  r.EpisodeID = "main";
  r.AllExchanges = exchanges;
  r.NewExchanges = std::move(exchanges);
  return r;
}

TEST(SessionPrompt, InitialPromptsAgainstGoldens) {
  SessionPromptBuilder builder;
  std::vector<ExchangeWithEnrichment> five = FiveExchanges();
  // A copy with a single file, so `five` stays unchanged for the second golden. One exchange also
  // brings in the "0m" duration, while the first three span 09:05 to 10:10, or "1h 5m".
  ExchangeWithEnrichment one = five[0];
  one.Files = {File("up.go", "modify")};
  EXPECT_EQ(builder.BuildSessionPrompt(Initial({one})), Golden("session_initial_one.txt"));
  EXPECT_EQ(builder.BuildSessionPrompt(Initial({five[0], five[1], five[2]})),
            Golden("session_initial_three.txt"));
}

TEST(SessionPrompt, IncrementalPromptAgainstItsGolden) {
  SessionEnrichment previous;
  previous.Version = 3;
  previous.Title = "Upload retries";
  previous.Intent = "Uploads failed.";
  previous.Approach = "Back-off.";
  previous.Impact = "Reliable uploads.";
  previous.Scope = "feature";
  previous.Technologies = std::vector<std::string>{"Go", "net/http"};
  previous.KeyDecisions = std::vector<std::string>{"Exponential back-off", "Jitter"};
  previous.Challenges = std::vector<std::string>{"Flaky CI"};
  // Matches the three exchanges the previous version covered. With five in the request and the
  // last two new, the figures have to read "5 (was 3)" and the headings #4 and #5.
  previous.ExchangeCount = 3;
  std::vector<ExchangeWithEnrichment> five = FiveExchanges();
  SessionEnrichmentRequest r = Initial(five);
  r.PreviousEnrichment = previous;
  r.NewExchanges = {five[3], five[4]};
  EXPECT_EQ(SessionPromptBuilder().BuildSessionPrompt(r), Golden("session_incremental.txt"));

  // No new exchange, and one that is not among all of them.
  r.NewExchanges.clear();
  EXPECT_THAT(SessionPromptBuilder().BuildSessionPrompt(r),
              HasSubstr("## NEW Exchanges (0 added since last update)\n\n"
                        "(No new exchanges - should not happen)\n\n## Updated Session Stats\n"));
  // Only the id differs from a known exchange. Matching goes by id, not by time or content, so the
  // position stays 0.
  ExchangeWithEnrichment stray = five[4];
  stray.ExchangeID = "elsewhere:9";
  r.NewExchanges = {stray};
  EXPECT_THAT(SessionPromptBuilder().BuildSessionPrompt(r), HasSubstr("Exchange #0 - 11:30\n"));
}

TEST(SessionPrompt, PromptsAndIntentsAreCutAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string prompt;
    std::string written;
  } cases[] = {
      {std::string(300, 'p'), std::string(300, 'p')},
      {std::string(301, 'p'), std::string(300, 'p') + "..."},
      // The 300th byte is the first half of a character: the cut keeps 299.
      {std::string(299, 'p') + e_acute, std::string(299, 'p') + "..."},
      {std::string(298, 'p') + e_acute, std::string(298, 'p') + e_acute},
  };
  for (const Case& c : cases) {
    // Keeps the first 199 letters of the prompt, which each case has, and adds a two-byte
    // character. The 200-byte limit for intents then falls inside that character, so 199 bytes and
    // "..." must remain, whatever the prompt's own length.
    std::string intent = c.prompt.substr(0, 199) + e_acute;  // 201 bytes
    auto r = Initial({Exchange(0, "09:05", c.prompt, {File("a.go", "modify")}, Card("t", intent))});
    const std::string initial = SessionPromptBuilder().buildInitialPrompt(r);
    EXPECT_THAT(initial, HasSubstr("User: " + c.written + "\n")) << c.prompt.size();
    EXPECT_THAT(initial, HasSubstr("  Intent: " + intent.substr(0, 199) + "...\n"));
    // An empty summary is enough to set up the incremental prompt. Initial already put the
    // exchange into NewExchanges, so the same user prompt and intent have to come out cut the same
    // way there.
    r.PreviousEnrichment = SessionEnrichment{};
    const std::string incremental = SessionPromptBuilder().buildIncrementalPrompt(r);
    EXPECT_THAT(incremental, HasSubstr("User: " + c.written + "\n"));
    EXPECT_THAT(incremental, HasSubstr("  Intent: " + intent.substr(0, 199) + "...\n"));
  }
}

TEST(SessionPrompt, Durations) {
  const base::Time start = At("09:00");
  // The rows cover fewer than two exchanges, a remainder of seconds that is dropped, the exact
  // step from minutes to hours, and a span over a day. The last row has a middle exchange at ten
  // minutes, which must not affect the result.
  struct Case {
    std::vector<base::Time> times;
    std::string duration;
  } cases[] = {
      {{start}, "0m"},
      {{}, "0m"},
      {{start, start + 59min + 59s}, "59m"},
      {{start, start + 60min}, "1h 0m"},
      {{start, start + 10min, start + 25h + 5min}, "25h 5m"},
  };
  for (const Case& c : cases) {
    std::vector<ExchangeWithEnrichment> exchanges;
    for (base::Time t : c.times) {
      ExchangeWithEnrichment x;
      x.Timestamp = t;
      exchanges.push_back(x);
    }
    EXPECT_EQ(SessionPromptBuilder::calculateDuration(exchanges), c.duration) << c.duration;
  }
}

TEST(SessionPrompt, FileListsAndArrays) {
  std::vector<FileChange> files;
  // Seven names against a maximum of 5: the first five alone must give no tail, all seven must end
  // in "and 2 more".
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g"})
    files.push_back(File(name, "modify"));
  EXPECT_EQ(SessionPromptBuilder::formatFileList({}, 5), "(no files)");
  EXPECT_EQ(SessionPromptBuilder::formatFileList({files.begin(), files.begin() + 5}, 5),
            "a (modify), b (modify), c (modify), d (modify), e (modify)");
  EXPECT_EQ(SessionPromptBuilder::formatFileList(files, 5),
            "a (modify), b (modify), c (modify), d (modify), e (modify), ... and 2 more");
  EXPECT_EQ(SessionPromptBuilder::formatJSONArray({}), "[]");
  EXPECT_EQ(SessionPromptBuilder::formatJSONArray({"Go", "say \"hi\""}), R"(["Go", "say "hi""])");

  // A file changed twice by one exchange is written twice; it counts once
  // among the session's files.
  auto r =
      Initial({Exchange(0, "09:05", "twice", {File("a.go", "modify"), File("a.go", "modify")})});
  const std::string prompt = SessionPromptBuilder().buildInitialPrompt(r);
  EXPECT_THAT(prompt, HasSubstr("Files: a.go (modify), a.go (modify)\n"));
  EXPECT_THAT(prompt, HasSubstr("Files Affected: 1\n"));
  // Without exchanges there is no duration and no file count.
  EXPECT_THAT(SessionPromptBuilder().buildInitialPrompt(Initial({})),
              HasSubstr("Exchanges: 0\n\n## Exchanges in This Session\n\n## Task\n\n"));
}

TEST(SessionPrompt, PreviousSummaryBlocks) {
  // Only the title is set, so all three lists are absent and must still appear as [].
  SessionEnrichment bare;
  bare.Title = "T";
  EXPECT_EQ(SessionPromptBuilder::formatPreviousEnrichment(bare),
            "```json\n{\n"
            "  \"title\": \"T\",\n  \"intent\": \"\",\n  \"approach\": \"\",\n"
            "  \"impact\": \"\",\n  \"scope\": \"\",\n  \"technologies\": [],\n"
            "  \"keyDecisions\": [],\n  \"challenges\": []\n}\n```\n");
  // An empty list that is present must read the same as the absent one above, while a filled
  // challenges list now takes a line per element.
  bare.Technologies = std::vector<std::string>{};
  bare.Challenges = std::vector<std::string>{"CI was slow"};
  EXPECT_EQ(SessionPromptBuilder::formatPreviousEnrichment(bare),
            "```json\n{\n"
            "  \"title\": \"T\",\n  \"intent\": \"\",\n  \"approach\": \"\",\n"
            "  \"impact\": \"\",\n  \"scope\": \"\",\n  \"technologies\": [],\n"
            "  \"keyDecisions\": [],\n  \"challenges\": [\n    \"CI was slow\"\n  ]\n}\n```\n");
  // The two lists before it are empty and written as "[]," on their own line, so a closing bracket
  // after two blanks can only belong to challenges. As the block's last member it must carry no
  // comma.
  EXPECT_THAT(SessionPromptBuilder::formatPreviousEnrichment(bare), Not(HasSubstr("  ],")));
}

}  // namespace
}  // namespace quirn::enrichment
