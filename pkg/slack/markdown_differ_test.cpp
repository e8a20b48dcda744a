/*
 * Compares whole diff results with expected ones, so summary, counts, block text and flag are all
 * checked in every case of the table. A second test calls the block builder directly, with
 * positions that a real comparison would not produce.
 */
#include "pkg/slack/markdown_differ.h"

#include <gtest/gtest.h>

namespace quirn::slack {
namespace {

TEST(MarkdownDifferTest, Diff) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    DiffResult want;
  };
  // The expected values follow the order of the result's fields: summary, added, removed, diff
  // text, changed. Replacing the empty text with "x" counts as one removal as well as one
  // addition, because an empty text still splits into one empty line.
  const std::vector<Case> cases = {
      {"equal texts", "a\nb\n", "a\nb\n", {"No changes", 0, 0, "", false}},
      {"order is ignored", "a\nb", "b\na", {"No changes", 0, 0, "", false}},
      {"a changed line",
       "a\nb",
       "a\nc",
       {"Added 1 line(s), Removed 1 line(s)", 1, 1, "```diff\n- b\n```\n\n```diff\n+ c\n```\n",
        true}},
      {"both copies of a new line count",
       "a",
       "a\nb\nb",
       {"Added 2 line(s)", 2, 0, "```diff\n+ b\n+ b\n```\n", true}},
      {"one copy of a repeated line removed", "a\nb\nb", "a\nb", {"No changes", 0, 0, "", false}},
      {"the empty old text is one empty line",
       "",
       "x",
       {"Added 1 line(s), Removed 1 line(s)", 1, 1, "```diff\n- \n```\n\n```diff\n+ x\n```\n",
        true}},
      {"only removals end with a blank line",
       "a\nb",
       "a",
       {"Removed 1 line(s)", 0, 1, "```diff\n- b\n```\n\n", true}},
      {"only additions end with the fence",
       "a",
       "a\nb",
       {"Added 1 line(s)", 1, 0, "```diff\n+ b\n```\n", true}},
      {"a trailing carriage return is another line",
       "a\r\nb",
       "a\nb",
       {"Added 1 line(s), Removed 1 line(s)", 1, 1, "```diff\n- a\r\n```\n\n```diff\n+ a\n```\n",
        true}},
      {"a trailing line feed adds an empty line",
       "a",
       "a\n",
       {"Added 1 line(s)", 1, 0, "```diff\n+ \n```\n", true}},
  };
  const MarkdownDiffer differ;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(differ.Diff(c.old_text, c.new_text), c.want);
  }
}

TEST(MarkdownDifferTest, PositionsBeyondTheLinesAreSkipped) {
  const std::vector<std::string_view> old_lines = {"a"};
  const std::vector<std::string_view> new_lines = {"b"};
  // Positions 5 and 3 lie beyond the single line on each side and print nothing. The 0 that
  // follows the bad 3 is still printed, so a bad position does not end the loop.
  EXPECT_EQ(MarkdownDiffer::buildUnifiedDiff(old_lines, new_lines, {0, 5}, {3, 0}),
            "```diff\n- a\n```\n\n```diff\n+ b\n```\n");
}

}  // namespace
}  // namespace quirn::slack
