/*
 * Pins the exact Markdown built for Claude Code tool calls, down to blank lines and trailing
 * newlines. A table of tool calls runs through formatToolAsMarkdown, which covers the choice of
 * formatter by tool name, paths shown relative to the root, and the cleaned result text after the
 * body. The remaining tests call single helpers directly, for edge cases that are awkward to reach
 * through a whole tool call. Expected strings are compared whole in nearly all checks, so a change
 * of spacing in a formatter shows up here.
 */
#include "tarnwick-cli/pkg/providers/claudecode/tool_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::claudecode {
namespace {

using nlohmann::json;

// Leaving out `output` passes a JSON null, which the cases use for a call that has no result text.
// Passing nullptr as `input` gives a null input, the absent case in which the formatter has to
// create the object itself.
schema::ToolInfo Tool(std::string name, json input, json output = nullptr) {
  schema::ToolInfo tool;
  tool.Name = std::move(name);
  tool.Input = std::move(input);
  tool.Output = std::move(output);
  return tool;
}

// `label` becomes the last part of the GoogleTest name, so it must be unique in the table and hold
// only letters, digits and underscores. `root` is the workspace root that paths are shortened
// against.
struct FormatCase {
  const char* label;
  schema::ToolInfo tool;
  std::string root;
  std::string want;
};

class FormatToolTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatToolTest, RendersBody) {
  // The case is copied because GetParam() returns a const reference, while formatToolAsMarkdown
  // takes the tool by mutable reference and writes "_cwd" into its input.
  FormatCase c = GetParam();
  EXPECT_EQ(formatToolAsMarkdown(c.tool, c.root), c.want);
}

// Bodies open with the description, so a Bash call without one starts with a bare newline.
// One-line commands go in backticks; a multi-line one gets a fence, and a ``` inside it is written
// \``` so that it can't close the block early. In "result_fenced_and_cleaned" codes 1 and 22 turn
// into "**", 31 and 0 vanish, and once the reminder is cut the blanks and tab before it are
// trailing and go too. A result left empty by cleaning is dropped, but an error without content
// still shows an empty fence.
INSTANTIATE_TEST_SUITE_P(
    Tools, FormatToolTest,
    ::testing::Values(
        FormatCase{"bash_one_line",
                   Tool("Bash", {{"command", "ls -la"}, {"description", "List files"}}), "/w",
                   "List files\n\n`ls -la`\n"},
        FormatCase{"bash_multi_line_escapes_fence",
                   Tool("Bash", {{"command", "cat <<EOF\n```\nEOF"}}), "/w",
                   "\n```bash\ncat <<EOF\n\\```\nEOF\n```\n"},
        FormatCase{"write_with_language",
                   Tool("Write", {{"file_path", "/w/a.py"}, {"content", "x = 1"}}), "/w",
                   "\n```python\nx = 1\n```\n"},
        FormatCase{"write_empty_content_keeps_fence",
                   Tool("Write", {{"file_path", "/w/a.go"}, {"content", ""}}), "/w",
                   "\n```go\n\n```\n"},
        FormatCase{"write_without_content_shows_description",
                   Tool("Write", {{"file_path", "/w/a.go"}, {"description", "Save"}}), "/w",
                   "Save\n\n"},
        FormatCase{"read_inside_root", Tool("Read", {{"file_path", "/w/src/a.go"}}), "/w",
                   " `./src/a.go`\n"},
        FormatCase{"read_outside_root", Tool("Read", {{"file_path", "/etc/hosts"}}), "/w",
                   " `/etc/hosts`\n"},
        FormatCase{"read_sibling_with_same_prefix", Tool("Read", {{"file_path", "/w/app2/x"}}),
                   "/w/app", " `/w/app2/x`\n"},
        FormatCase{"grep_all_fragments",
                   Tool("Grep", {{"path", "/w/pkg"},
                                 {"pattern", "TODO"},
                                 {"include", "*.go"},
                                 {"description", "Find todos"}}),
                   "/w", " path `./pkg` pattern `TODO` include `*.go` Find todos\n"},
        FormatCase{"glob_uses_grep_formatter", Tool("Glob", {{"pattern", "**/*.ts"}}), "/w",
                   " pattern `**/*.ts`\n"},
        FormatCase{"web_fetch", Tool("WebFetch", {{"url", "https://example.com"}}), "",
                   " `https://example.com`\n"},
        FormatCase{"web_search", Tool("WebSearch", {{"query", "inotify limits"}}), "",
                   " `inotify limits`\n"},
        FormatCase{"unknown_tool_description_only",
                   Tool("Mystery", {{"description", "Does things"}}), "", "Does things\n"},
        FormatCase{"unknown_tool_nothing", Tool("Mystery", nullptr), "", ""},
        FormatCase{"result_fenced_and_cleaned",
                   Tool("Mystery", json::object(),
                        {{"content",
                          "\x1b[1mbold\x1b[22m \x1b[31mred\x1b[0m  \t<system-reminder>\nsecret\n"
                          "</system-reminder>\n"},
                         {"is_error", false}}),
                   "", "\n```text\n**bold** red\n```\n"},
        FormatCase{"result_only_reminder_is_dropped",
                   Tool("Mystery", json::object(),
                        {{"content", "<system-reminder>x</system-reminder>  \n"}}),
                   "", ""},
        FormatCase{"error_without_content_keeps_fence",
                   Tool("Mystery", json::object(), {{"is_error", true}}), "", "\n```text\n\n```\n"},
        FormatCase{
            "error_with_content",
            Tool("Bash", {{"command", "false"}}, {{"is_error", true}, {"content", "exit 1\n"}}), "",
            "\n`false`\n\n```text\nexit 1\n```\n"},
        FormatCase{"todo_acknowledgement_hidden",
                   Tool("Mystery", json::object(),
                        {{"content", "  " + std::string(kTodoAcknowledgement) + "\n"}}),
                   "", ""},
        FormatCase{"todo_acknowledgement_inside_other_text_shown",
                   Tool("Mystery", json::object(),
                        {{"content", "Note: " + std::string(kTodoAcknowledgement)}}),
                   "", "\n```text\nNote: " + std::string(kTodoAcknowledgement) + "\n```\n"},
        FormatCase{"ask_answer",
                   Tool("AskUserQuestion", json::object(),
                        {{"content",
                          "User has answered your questions: \"Which db?\"=\"SQLite\", "
                          "\"Tests?\"=\"Yes\". You can now continue with the user's answers."}}),
                   "", "\n**Answer:** SQLite, Yes\n"},
        FormatCase{"ask_without_marker_fenced",
                   Tool("AskUserQuestion", json::object(), {{"content", "no answer"}}), "",
                   "\n```text\nno answer\n```\n"},
        FormatCase{"non_text_content_writes_nothing",
                   Tool("Mystery", json::object(), {{"content", json::array({1})}}), "", ""}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.label; });

// A null input must become an object that holds "_cwd" even when the root is the empty string. The
// returned Markdown is of no interest here, only the change made to the caller's tool.
TEST(FormatToolAsMarkdown, RecordsWorkspaceRootInInput) {
  schema::ToolInfo tool = Tool("Read", nullptr);
  formatToolAsMarkdown(tool, "");
  EXPECT_EQ(tool.Input, json({{"_cwd", ""}}));
}

TEST(FormatTodoList, MarksStatusAndPriority) {
  const json todos = json::array({
      {{"content", "Write tests"}, {"status", "completed"}, {"priority", "high"}},
      {{"content", "Fix bug"}, {"status", "in_progress"}, {"priority", "low"}},
      {{"content", "Review"}, {"status", "cancelled"}},
      {{"content", "Odd"}, {"priority", "urgent"}},
      "not an object",
  });
  EXPECT_EQ(formatTodoList(todos),
            "**Agent task list:**\n"
            "- [X] 🔥 Write tests\n"
            "- [⚡] ❄\uFE0F Fix bug\n"
            "- [ ] 🌡\uFE0F Review\n"
            "- [ ]  Odd\n");
  // Through the whole path the list comes first, with no newline before it. An empty array yields
  // an empty body, not a heading with nothing under it.
  schema::ToolInfo tool = Tool("TodoWrite", {{"todos", todos}});
  EXPECT_TRUE(formatToolAsMarkdown(tool, "").starts_with("**Agent task list:**\n- [X]"));
  schema::ToolInfo empty = Tool("TodoWrite", {{"todos", json::array()}});
  EXPECT_EQ(formatToolAsMarkdown(empty, ""), "");
}

// Entries that lack their key text are skipped: the option with only a description and the
// question with empty text leave no trace, not even a blank line. An option without a description
// loses the " - " part as well. The description argument doesn't reach the output, and input
// without "questions" gives an empty string.
TEST(FormatAskUserQuestionTool, ListsQuestionsAndOptions) {
  const json input = {
      {"questions",
       json::array({
           {{"question", "Which database?"},
            {"options", json::array({{{"label", "SQLite"}, {"description", "embedded"}},
                                     {{"label", "Postgres"}},
                                     {{"description", "no label"}}})}},
           {{"question", ""}},
           {{"question", "Which features?"}, {"multiSelect", true}},
       })},
  };
  EXPECT_EQ(formatAskUserQuestionTool("AskUserQuestion", input, "ignored"),
            "**Which database?**\n"
            "\nOptions:\n"
            "- **SQLite** - embedded\n"
            "- **Postgres**\n"
            "\n**Which features?** _(select multiple)_\n");
  EXPECT_EQ(formatAskUserQuestionTool("AskUserQuestion", json::object(), ""), "");
}

// The closing "You can now continue" phrase is optional, as the first case shows. Quoted text
// counts as an answer only in the form "question"="answer", so "no equals" yields nothing.
TEST(ParseAskUserQuestionAnswer, Cases) {
  EXPECT_EQ(parseAskUserQuestionAnswer("answers: \"Q\"=\"A\""), "A");
  EXPECT_EQ(parseAskUserQuestionAnswer("no marker"), "");
  EXPECT_EQ(parseAskUserQuestionAnswer("x: \"no equals\". You can now continue"), "");
  // The continue phrase before the first answer leaves nothing to read.
  EXPECT_EQ(parseAskUserQuestionAnswer(". You can now continue: \"Q\"=\"A\""), "");
}

// Both sides are cleaned before they are compared: "/w/app/../app/c.go" becomes "/w/app/c.go" and
// is then shown as "./c.go". "/w/application" shares the leading characters of "/w/app" but not a
// whole element, so it stays as it is.
TEST(MakeRelativePath, ComparesWholeElements) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"/w/app/src/a.go", "/w/app", "./src/a.go"},
      {"/w/app", "/w/app/", "./"},
      {"/w/app/./src//b.go", "/w/app", "./src/b.go"},
      {"/w/app/../app/c.go", "/w/app", "./c.go"},
      {"/w/app2/x", "/w/app", "/w/app2/x"},
      {"/w/application", "/w/app", "/w/application"},
      {"/other//x", "/w/app", "/other//x"},  // outside: unchanged, not cleaned
      {"/a/b", "/", "./a/b"},
      {"rel/x", "", "rel/x"},
      {"src/x", "src", "./x"},
  };
  for (const Case& c : cases) {
    // The row's inputs are added to the failure text because all rows share one test. EXPECT_EQ
    // lets the loop go on, so one run reports each failing row.
    EXPECT_EQ(makeRelativePath(c.path, c.cwd), c.want) << c.path << " in " << c.cwd;
  }
}

// The lookup is case-sensitive: "X.JS" misses the js entry and comes back as "JS". The dot in
// "dir.d" belongs to a directory, so Makefile has no extension and the fence gets no language.
TEST(GetLanguageFromExtension, Table) {
  EXPECT_EQ(getLanguageFromExtension("a/b.js"), "javascript");
  EXPECT_EQ(getLanguageFromExtension("b.ts"), "typescript");
  EXPECT_EQ(getLanguageFromExtension("b.rb"), "ruby");
  EXPECT_EQ(getLanguageFromExtension("ci.yml"), "yaml");
  EXPECT_EQ(getLanguageFromExtension("main.go"), "go");
  EXPECT_EQ(getLanguageFromExtension("X.JS"), "JS");
  EXPECT_EQ(getLanguageFromExtension("dir.d/Makefile"), "");
  EXPECT_EQ(getLanguageFromExtension(""), "");
}

// Only the plain codes 1 and 22 become "**". The combined "1;32" is dropped whole, so "green"
// carries no bold marks. With two reminders, each block ends at its own closing tag; a match
// running on to the last tag would swallow the "b" between them.
TEST(StripText, ANSIAndReminders) {
  EXPECT_EQ(stripANSIEscapeSequences("\x1b[1;32mgreen\x1b[0m \x1b[1mB\x1b[22m"), "green **B**");
  EXPECT_EQ(stripSystemReminders("a<system-reminder>1</system-reminder>b<system-reminder>\n2\n"
                                 "</system-reminder> \n\t"),
            "ab");
}

TEST(FormatDuration, Units) {
  EXPECT_EQ(formatDuration(-5), "-5 nanoseconds");
  EXPECT_EQ(formatDuration(999), "999 nanoseconds");
  EXPECT_EQ(formatDuration(1'500), "1.5 microseconds");
  EXPECT_EQ(formatDuration(1'500'000), "1.5 milliseconds");
  EXPECT_EQ(formatDuration(2'300'000'000), "2.3 seconds");
  EXPECT_EQ(formatDuration(90'000'000'000), "1.5 minutes");
}

}  // namespace
}  // namespace tarnwick::claudecode
