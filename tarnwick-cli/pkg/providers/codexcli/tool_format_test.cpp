/*
 * Checks the Markdown rendering of tool calls by exact text. Most cases sit in one table that runs
 * formatToolWithSummary on a built ToolInfo and compares summary and body. Separate tests cover
 * what the table cannot show: the change made to the caller's input, the direct result of
 * commandFromArgv, and the empty results of the lower-level functions.
 */
#include "tarnwick-cli/pkg/providers/codexcli/tool_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::codexcli {
namespace {

// The default output is JSON null, which is not an object, so formatToolWithSummary skips the
// result part and a case shows its input alone.
schema::ToolInfo tool(std::string name, nlohmann::json input, nlohmann::json output = nullptr) {
  schema::ToolInfo t;
  t.Name = std::move(name);
  t.Input = std::move(input);
  t.Output = std::move(output);
  return t;
}

TEST(FormatToolWithSummaryTest, Table) {
  // Well above kMaxToolOutputBytes (5000), so the expected body holds 5000 letters and the
  // truncation line.
  const std::string long_output(6000, 'o');
  // One byte above kMaxCustomInputBytes (200), the shortest input that is cut.
  const std::string long_input(201, 'i');
  // `name` labels a failure through SCOPED_TRACE; `summary` and `body` are the full expected texts
  // after trimming, so leading and trailing blank lines do not appear in them.
  struct Case {
    const char* name;
    schema::ToolInfo tool;
    std::string summary;
    std::string body;
  };
  // In nlohmann's brace syntax a list whose elements are all pairs starting with a text becomes an
  // object, and any other list an array. So {{"cmd", "ls"}} is an object while {"ls", "-la"} is a
  // list of words; keep the brace depth when adding cases.
  const std::vector<Case> cases = {
      {"one-line exec_command cmd", tool("exec_command", {{"cmd", "ls -la"}}),
       "Tool use: **exec_command** `ls -la`", ""},
      {"multi-line shell_command", tool("shell_command", {{"command", "cd a\nmake"}}), "",
       "```bash\ncd a\nmake\n```"},
      {"script of a bash -lc word list", tool("shell", {{"command", {"bash", "-lc", "ls"}}}),
       "Tool use: **shell** `ls`", ""},
      {"multi-line script of /bin/zsh -c",
       tool("shell", {{"command", {"/bin/zsh", "-c", "cat > a.txt <<'EOF'\nhi\nEOF"}}}), "",
       "```bash\ncat > a.txt <<'EOF'\nhi\nEOF\n```"},
      {"patch of an apply_patch word list",
       tool("shell", {{"command",
                       {"apply_patch",
                        "*** Begin Patch\n*** Add File: n.txt\n+n\n"
                        "*** End Patch\n"}}}),
       "", "**Add: `n.txt`**\n\n```diff\n+n\n```"},
      {"a plain word list shows nothing", tool("shell", {{"command", {"ls", "-la"}}}), "", ""},
      {"a text command of shell", tool("shell", {{"command", "make"}}),
       "Tool use: **shell** `make`", ""},
      {"shell with its result", tool("shell_command", {{"command", "ls"}}, {{"raw", " a.txt\n"}}),
       "Tool use: **shell_command** `ls`", "```\na.txt\n```"},
      {"result cut at 5000 bytes", tool("other", nlohmann::json::object(), {{"raw", long_output}}),
       "", "```\n" + std::string(5000, 'o') + "\n... (truncated)\n```"},
      {"white-space result shows nothing", tool("other", {{"x", 1}}, {{"raw", " \n\t"}}), "", ""},
      {"JSON-text result: its output and exit code",
       tool("other", {{"x", 1}},
            {{"output", "text\n"}, {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.1}}}}),
       "", "```\ntext\n```\nExit code: 0"},
      {"JSON-text result of a failure without output",
       tool("shell", {{"command", {"bash", "-lc", "false"}}},
            {{"output", ""}, {"metadata", {{"exit_code", 1}}}}),
       "Tool use: **shell** `false`", "Exit code: 1"},
      {"an object result of other keys shows nothing", tool("other", {{"x", 1}}, {{"ok", true}}),
       "", ""},
      {"unknown function call", tool("read_mcp_resource", {{"uri", "x"}}), "", ""},
      {"view_image", tool("view_image", {{"path", "/tmp/shot.png"}}), "", "/tmp/shot.png"},
      {"update_plan as a task list",
       tool("update_plan", {{"plan",
                             {{{"step", "Read code"}, {"status", "completed"}},
                              {{"step", "Write fix"}, {"status", "in_progress"}},
                              {{"step", "Test"}},
                              "not an object",
                              {{"status", "completed"}}}}}),
       "", "**Agent task list:**\n- [X] Read code\n- [⚡] Write fix\n- [ ] Test"},
      {"update_plan without steps keeps the heading",
       tool("update_plan", {{"plan", {{{"status", "pending"}}}}}), "", "**Agent task list:**"},
      {"update_plan with an empty plan", tool("update_plan", {{"plan", nlohmann::json::array()}}),
       "", ""},
      {"short custom input", tool("web_run", {{"input", "query text"}}), "",
       "Input: ```\nquery text\n```"},
      {"201-byte custom input is cut", tool("web_run", {{"input", long_input}}), "",
       "Input (truncated): ```\n" + std::string(200, 'i') + "\n...\n```"},
      {"custom call with its result", tool("web_run", {{"input", "q"}}, {{"raw", "done"}}), "",
       "Input: ```\nq\n```\n\n```\ndone\n```"},
      {"apply_patch: add then delete",
       tool("apply_patch", {{"input",
                             "*** Begin Patch\n*** Add File: a.txt\n+hello\n*** Delete File: "
                             "b.txt\n*** End Patch"}}),
       "", "**Add: `a.txt`**\n\n```diff\n+hello\n```\n\n**Delete: `b.txt`**"},
      {"apply_patch: delete then update",
       tool("apply_patch", {{"input",
                             "*** Begin Patch\n*** Delete File: b.txt\n*** Update File: c.txt\n@@\n"
                             "-x\n+y\n*** End Patch\n"}}),
       "", "**Delete: `b.txt`**\n\n**Update: `c.txt`**\n\n```diff\n@@\n-x\n+y\n```"},
      {"apply_patch: a file without change lines renders nothing",
       tool("apply_patch", {{"input",
                             "*** Begin Patch\n*** Update File: empty.txt\n*** Modify File: m.txt\n"
                             "+m\n*** End Patch"}}),
       "", "**Modify: `m.txt`**\n\n```diff\n+m\n```"},
      {"apply_patch: lines before the begin line are ignored",
       tool("apply_patch",
            {{"input",
              "*** Add File: early.txt\n+e\n*** Begin Patch\n*** Add File: late.txt\n+l\n"
              "*** End Patch\n*** Add File: after.txt\n+a\n"}}),
       "", "**Add: `late.txt`**\n\n```diff\n+l\n```"},
      {"apply_patch without an end line still shows the open file",
       tool("apply_patch", {{"input", "*** Begin Patch\n*** Add File: a.txt\n+a"}}), "",
       "**Add: `a.txt`**\n\n```diff\n+a\n```"},
      {"no input, no output", tool("anything", nullptr), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy because formatToolWithSummary takes its tool by non-const reference and may
    // add a "command" key, while the table is const.
    schema::ToolInfo t = c.tool;
    auto [summary, body] = formatToolWithSummary(t, "/work/proj");
    EXPECT_EQ(summary, c.summary);
    EXPECT_EQ(body, c.body);
  }
}

// The table compares returned text alone, so the lasting change to Input is checked here.
TEST(FormatToolWithSummaryTest, ExecCommandGainsCommandFromCmd) {
  schema::ToolInfo t = tool("exec_command", {{"cmd", "ls"}, {"workdir", "/w"}});
  (void)formatToolWithSummary(t, "");
  // Comparing the whole object also shows that "cmd" is kept and that unrelated keys such as
  // "workdir" are untouched.
  EXPECT_EQ(t.Input, (nlohmann::json{{"cmd", "ls"}, {"command", "ls"}, {"workdir", "/w"}}));

  // An existing command is left alone, and other tools never gain one.
  schema::ToolInfo both = tool("shell_command", {{"cmd", "a"}, {"command", "b"}});
  // With both keys present, "command" is the one shown and "cmd" is ignored.
  auto [summary, body] = formatToolWithSummary(both, "");
  EXPECT_EQ(summary, "Tool use: **shell_command** `b`");
  EXPECT_EQ(both.Input["command"], "b");
  // "shell" does not take the branch that copies "cmd". Without a "command" it falls through to
  // formatToolCall, which adds nothing.
  schema::ToolInfo shell = tool("shell", {{"cmd", "ls"}});
  (void)formatToolWithSummary(shell, "");
  EXPECT_FALSE(shell.Input.contains("command"));
}

// Covers the two accepted forms, with full program paths and extra words, and the ways to miss
// them: another flag, no script word, another program, a word that is not text, a plain text and
// an empty list.
TEST(CommandFromArgvTest, ScriptsAndPatchesOnly) {
  using Kind = ArgvCommand::Kind;
  struct Case {
    nlohmann::json command;
    // Empty when commandFromArgv is expected to give nothing; `text` is then not compared.
    std::optional<Kind> kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"bash", "-lc", "echo hi"}, Kind::kScript, "echo hi"},
      {{"sh", "-c", "x", "arg0"}, Kind::kScript, "x"},
      {{"/usr/bin/bash", "-c", "y"}, Kind::kScript, "y"},
      {{"apply_patch", "*** Begin Patch"}, Kind::kPatch, "*** Begin Patch"},
      {{"bash", "-x", "y"}, std::nullopt, ""},
      {{"bash", "-lc"}, std::nullopt, ""},
      {{"python3", "-c", "print()"}, std::nullopt, ""},
      {{"bash", "-lc", 3}, std::nullopt, ""},
      {"bash -lc ls", std::nullopt, ""},
      {nlohmann::json::array(), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the command itself, dumped as JSON, identifies a failing one.
    SCOPED_TRACE(c.command.dump());
    std::optional<ArgvCommand> got = commandFromArgv(c.command);
    // Has to be an ASSERT: the lines below dereference both optionals and rely on them being
    // filled or empty together. A mismatch ends the test at this case, and later cases do not run.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->text, c.text);
  }
}

// Calls the lower-level functions directly, since formatToolWithSummary passes them encoded
// objects and could not produce these inputs.
TEST(FormatToolCallTest, InputThatIsNotAnObjectGivesNothing) {
  EXPECT_EQ(formatToolCall("update_plan", "not json"), "");
  // Valid JSON, but an array, so it is turned down by the type check and not by the parser.
  EXPECT_EQ(formatToolCall("view_image", "[1]"), "");
  EXPECT_EQ(formatApplyPatch("apply_patch", ""), "");
  // An empty input gives no "Input:" block at all, not an empty one.
  EXPECT_EQ(formatCustomToolCall("other", ""), "");
}

}  // namespace
}  // namespace tarnwick::codexcli
