/*
 * Checks the two strings that formatCursorToolWithSummary builds for a table of tool calls, and
 * separately the id removal of cleanTodoResult and the extension lookup of
 * getLanguageFromExtension. MakeTool assembles the call for each row, and one loop compares
 * summary and body exactly, line breaks included. The functions under test work on their arguments
 * alone, so the order of the rows does not matter.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/tool_format.h"

#include <gtest/gtest.h>

namespace tarnwick::cursorcli {
namespace {

using nlohmann::json;

// Output is set only when a result is given, so a row can tell a call without a result from one
// with an empty result. Passing {} or nullptr as input makes a null JSON value, for which no input
// formatter runs.
schema::ToolInfo MakeTool(std::string name, json input, std::optional<std::string> result = {}) {
  schema::ToolInfo tool;
  tool.Name = std::move(name);
  tool.Input = std::move(input);
  if (result) tool.Output = json{{"content", *result}};
  return tool;
}

TEST(FormatCursorToolTest, SummaryAndBodyPerTool) {
  struct Case {
    // Labels the row in failure messages; the tool's own name is the first argument of MakeTool.
    const char* name;
    schema::ToolInfo tool;
    std::string summary;
    std::string body;
  };
  const Case cases[] = {
      {"LS", MakeTool("LS", {{"target_directory", "src"}}), "Tool use: **LS** `src`", ""},
      {"LS without text", MakeTool("LS", {{"target_directory", 3}}), "", ""},
      {"Glob result trimmed and unfenced",
       MakeTool("Glob", {{"glob_pattern", "*.go"}}, "\n a.go\nb.go \n"),
       "Tool use: **Glob** pattern `*.go`", "a.go\nb.go"},
      {"Grep both", MakeTool("Grep", {{"pattern", "x"}, {"path", "src"}}),
       "Tool use: **Grep** pattern `x` path `src`", ""},
      {"Grep path only", MakeTool("Grep", {{"pattern", ""}, {"path", "src"}}),
       "Tool use: **Grep** path `src`", ""},
      {"Grep result unwrapped",
       MakeTool("Grep", {{"pattern", "x"}},
                "<workspace_result a=\"b\">\n\n  hit one\nhit two\n\n</workspace_result> trailing"),
       "Tool use: **Grep** pattern `x`", "hit one\nhit two"},
      {"Grep result without tags", MakeTool("Grep", {}, "  plain  "), "", "plain"},
      {"Read", MakeTool("Read", {{"path", "/p/a.cc"}}, "code"), "Tool use: **Read** `/p/a.cc`",
       "```\ncode\n```"},
      {"Shell multi-line", MakeTool("Shell", {{"command", "a\nb"}}), "Tool use: **Shell** `a\nb`",
       ""},
      {"Write", MakeTool("Write", {{"path", "src/x.py"}, {"contents", "print(1)\n```\n"}}),
       "Tool use: **Write** `src/x.py`", "```python\nprint(1)\n\\```\n\n```"},
      {"Write empty contents", MakeTool("Write", {{"path", "Makefile"}, {"contents", ""}}),
       "Tool use: **Write** `Makefile`", "```\n\n```"},
      {"Write without contents", MakeTool("Write", {{"path", "a.rs"}}),
       "Tool use: **Write** `a.rs`", ""},
      {"Delete result unchanged", MakeTool("Delete", {{"path", "old.txt"}}, " gone\n"),
       "Tool use: **Delete** `old.txt`", "gone"},
      {"StrReplace diff then result",
       MakeTool("StrReplace", {{"file_path", "a.ts"}, {"old_string", "x\ny"}, {"new_string", ""}},
                "ok"),
       "", "```diff\n--- a.ts\n+++ a.ts\n-x\n-y\n+\n```\n\n```\nok\n```"},
      {"StrReplace without path",
       MakeTool("StrReplace", {{"old_string", "a"}, {"new_string", "b"}}), "",
       "```diff\n-a\n+b\n```"},
      {"StrReplace old not a text",
       MakeTool("StrReplace", {{"file_path", "a.ts"}, {"old_string", 1}, {"new_string", "b"}}), "",
       "File: a.ts"},
      {"MultiStrReplace",
       MakeTool(
           "MultiStrReplace",
           {{"file_path", "m.md"},
            {"edits",
             json::array({{{"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}},
                          {{"old_string", "c"}, {"new_string", "d"}, {"replace_all", "yes"}}})}}),
       "Tool use: **MultiStrReplace** `m.md`\n- Replace: `a` \u2192 `b` (all occurrences)\n"
       "- Replace: `c` \u2192 `d`",
       ""},
      {"MultiStrReplace skips bad edits",
       MakeTool("MultiStrReplace",
                {{"edits", json::array({{{"old_string", "a"}, {"new_string", "b"}}, 5})}}),
       "Tool use: **MultiStrReplace** \n- Replace: `a` \u2192 `b`\n", ""},
      {"TodoWrite list and cleaned result",
       MakeTool("TodoWrite",
                {{"todos", json::array({{{"content", "one"}, {"status", "completed"}},
                                        {{"content", "two"}, {"status", "in_progress"}},
                                        {{"content", "three"}, {"status", "cancelled"}},
                                        {{"content", ""}},
                                        {{"status", "completed"}}})}},
                "done"),
       "", "**Agent task list:**\n- [X] one\n- [\u26a1] two\n- [ ] three\n\n\ndone"},
      {"TodoWrite items without content",
       MakeTool("TodoWrite", {{"todos", json::array({{}})}}, "r"), "", "r"},
      {"no input, result fenced", MakeTool("Read", nullptr, "x"), "", "```\nx\n```"},
      {"no input, Glob result plain", MakeTool("Glob", nullptr, " x "), "", "x"},
      {"unknown tool escapes fences", MakeTool("Edit", {{"path", "a"}}, "a```b"), "",
       "```\na\\```b\n```"},
      {"empty result adds nothing", MakeTool("Read", {{"path", "a"}}, ""), "Tool use: **Read** `a`",
       ""},
  };
  for (const Case& c : cases) {
    const auto [summary, body] = formatCursorToolWithSummary(c.tool);
    // A failed EXPECT_EQ does not end the loop, so one run reports every row that differs.
    EXPECT_EQ(summary, c.summary) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
}

TEST(CleanTodoResultTest, RemovesIDMarks) {
  // The first two marks go together with the space before them, so "a" is followed directly by the
  // comma. The last two stay: one has no id, the other no space after the colon.
  EXPECT_EQ(cleanTodoResult("a (id: 1), b (id: x-2) and (id: ) c (id:3)"),
            "a, b and (id: ) c (id:3)");
}

TEST(LanguageTest, FromTheLastElementsExtension) {
  // main.go and A.CPP show the fallback to the extension as written. In .bashrc the leading dot is
  // also the last one, so bashrc counts as the extension, and x.tar.gz uses only what follows its
  // last dot.
  const std::pair<const char*, const char*> cases[] = {
      {"a.c", "c"},
      {"a.h", "c"},
      {"a.cc", "cpp"},
      {"a.hpp", "cpp"},
      {"a.cs", "csharp"},
      {"a.jsx", "javascript"},
      {"a.md", "markdown"},
      {"a.py", "python"},
      {"a.rb", "ruby"},
      {"a.rs", "rust"},
      {"a.tsx", "typescript"},
      {"a.yml", "yaml"},
      {"main.go", "go"},
      {"A.CPP", "CPP"},
      {"Makefile", ""},
      {"dir.d/Makefile", ""},
      {"x.tar.gz", "gz"},
      {".bashrc", "bashrc"},
      {"a.", ""},
  };
  for (const auto& [path, language] : cases) {
    EXPECT_EQ(getLanguageFromExtension(path), language) << path;
  }
}

}  // namespace
}  // namespace tarnwick::cursorcli
