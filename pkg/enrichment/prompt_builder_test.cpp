// The decision-card prompt against goldens in testdata/enrichment/, one per
// shape of request, compared byte for byte. The goldens were written from
// the prompt's rules and checked line by line; change them only with those
// rules.
#include "pkg/enrichment/prompt_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/base/files.h"

namespace quirn::enrichment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Golden(const std::string& name) {
  const std::string path = std::string(QUIRN_TESTDATA_DIR) + "/enrichment/" + name;
  // A golden that cannot be read becomes a marker text, so the comparison fails and shows the name
  // of the file.
  return base::ReadFile(path).value_or("<missing golden " + name + ">");
}

FileChange File(std::string path, std::string type, int64_t added = 0, int64_t removed = 0,
                std::string diff = "") {
  return FileChange{.FilePath = std::move(path),
                    .ChangeType = std::move(type),
                    .LinesAdded = added,
                    .LinesRemoved = removed,
                    .TopDiff = std::move(diff)};
}

// The base that most cases start from: no reply, no files, no context, so that each case adds just
// what it tests. The exchange and session IDs do not show up in a prompt.
EnrichmentRequest Exchange() {
  EnrichmentRequest r;
  r.ExchangeID = "session-1:3";
  r.SessionID = "session-1";
  r.UserPrompt = "Add a retry to the upload client";
  r.AgentType = "claude-code";
  return r;
}

TEST(PromptBuilderTest, Goldens) {
  struct Case {
    const char* golden;
    EnrichmentRequest request;
  };
  // Each push copies the request, so a block may go on changing the same one for its next case.
  std::vector<Case> cases;
  // Even an empty request gives the fixed headings, the empty prompt and agent lines, and the
  // task.
  cases.push_back({"empty_request.txt", EnrichmentRequest{}});
  {
    EnrichmentRequest r = Exchange();
    // 298 letters and two more bytes make 300, the limit, and stay whole. With 299 letters the
    // total is 301, so the closing brace is cut off and the quote is the last byte kept.
    r.UserPrompt = std::string(298, 'p') + "\"}";
    cases.push_back({"prompt_300.txt", r});
    r.UserPrompt = std::string(299, 'p') + "\"}";
    cases.push_back({"prompt_301.txt", r});
  }
  {
    EnrichmentRequest r = Exchange();
    r.AgentReply = "I added exponential back-off\nwith three attempts.";
    cases.push_back({"reply_present.txt", r});
    r.AgentReply = "";
    cases.push_back({"reply_empty.txt", r});
  }
  {
    EnrichmentRequest r = Exchange();
    // Five files are the most that are listed, so here no "more files" line appears. The two added
    // below are not listed themselves and only raise the count to "2 more files".
    for (int i = 1; i <= 5; ++i) {
      r.FileChanges.push_back(File("src/f" + std::to_string(i) + ".go", "modify", i, 0));
    }
    cases.push_back({"files_5.txt", r});
    r.FileChanges.push_back(File("src/f6.go", "create", 10, 0));
    r.FileChanges.push_back(File("src/f7.go", "delete", 0, 4));
    cases.push_back({"files_7.txt", r});
  }
  {
    EnrichmentRequest r = Exchange();
    // The first file shows "+3/-0 lines", the second only its change type.
    r.FileChanges = {File("a.py", "modify", 3, 0), File("b.py", "rename", 0, 0)};
    cases.push_back({"lines.txt", r});
  }
  {
    EnrichmentRequest r = Exchange();
    // The diff has seven lines. The first five count, two of them empty, so three are written: the
    // hunk header, the added retry line and "-old()". The last two lines are past the limit.
    r.FileChanges = {File("client.go", "modify", 2, 1,
                          "@@ -1,3 +1,4 @@\n\n+retry := 3\n\n-old()\n+new()\n+tail()")};
    cases.push_back({"top_diff.txt", r});
  }
  {
    EnrichmentRequest r = Exchange();
    // One byte over the limit of 500, as the second description below is one over its 100, so that
    // the full request shows both marks.
    r.AgentReply = std::string(501, 'r');
    r.FileChanges = {File("cmd/main.go", "modify", 12, 3), File("web/app.ts", "create", 40, 0)};
    r.RecentDecisions = {
        RecentDecision{.Description = "Switch the uploads to chunked transfer",
                       .TimeSince = "59m ago"},
        RecentDecision{.Description = std::string(101, 'd'), .TimeSince = "2d ago"}};
    r.ProjectContext = ProjectContext{
        .TechStack = {"Go", "JavaScript/TypeScript"}, .TotalFiles = 14, .RelatedFiles = 2};
    cases.push_back({"full_request.txt", r});
  }
  const PromptBuilder builder;
  for (const Case& c : cases) {
    EXPECT_EQ(builder.BuildEnrichmentPrompt(c.request), Golden(c.golden)) << c.golden;
  }
}

TEST(PromptBuilderTest, CutsNeverSplitACharacter) {
  EnrichmentRequest r = Exchange();
  // 299 bytes, then a two-byte character that would straddle the limit.
  r.UserPrompt = std::string(299, 'p') + "é";
  // The limit of 500 falls after two of the three bytes of the last character, so the cut steps
  // back to 498.
  r.AgentReply = std::string(498, 'r') + "€";  // 501 bytes, the cut in the middle of "€"
  // 99 letters and a two-byte character make 101 bytes, one over the limit for descriptions, and
  // the whole character goes.
  r.RecentDecisions = {
      RecentDecision{.Description = std::string(99, 'd') + "ü", .TimeSince = "1m ago"}};
  const std::string prompt = PromptBuilder().BuildEnrichmentPrompt(r);
  EXPECT_THAT(prompt, HasSubstr("User Prompt: " + std::string(299, 'p') + "...\n"));
  EXPECT_THAT(prompt, HasSubstr("Agent Response (summary): " + std::string(498, 'r') + "...\n\n"));
  EXPECT_THAT(prompt, HasSubstr("Previous decision (1m ago): " + std::string(99, 'd') + "...\n"));
  // A character that fits whole stays whole.
  r.UserPrompt = std::string(298, 'p') + "é";
  EXPECT_THAT(PromptBuilder().BuildEnrichmentPrompt(r),
              HasSubstr("User Prompt: " + std::string(298, 'p') + "é\n"));
  EXPECT_THAT(PromptBuilder().BuildEnrichmentPrompt(r), Not(HasSubstr("é...")));
}

}  // namespace
}  // namespace quirn::enrichment
