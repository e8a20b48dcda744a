/*
 * Checks by exact comparison the Markdown and the one-line summary that formatToolAsMarkdown makes
 * from a tool's name, input and output, and the text that inputAsString makes of one argument. A
 * table drives the first: the loop builds a record from a row, formats it, then compares the
 * returned body and the Summary left in the record. A record with ready-made Markdown and a null
 * pointer do not fit the table and follow the loop.
 */
#include "tarnwick-cli/pkg/providers/geminicli/tool_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::geminicli {
namespace {

using nlohmann::json;

// One row: a tool call and what must come out of it. A nullptr output stands for a call without a
// result, and the expected body then holds no result part.
struct Case {
  const char* name;
  json input;
  json output;
  std::string want;
  // std::nullopt demands that the Summary stays unset, which an empty text would not satisfy: the
  // write_todos and run_shell_command rows get a body but no summary.
  std::optional<std::string> summary;
};

TEST(FormatToolAsMarkdownTest, Table) {
  // One character over the limit that the replace row shows: 2001 go in, 2000 come out, followed
  // by a line saying that the text was cut.
  const std::string long_text(2001, 'x');
  // The other side of that limit. The last letter takes two bytes in UTF-8, so this is 2000
  // characters but 2001 bytes, and the smart_edit row expects it back whole; a cut that counted
  // bytes would split the letter.
  const std::string exact = std::string(1999, 'y') + "é";
  // Some rows pin down edge cases: an empty include is left out of the summary, a null pattern
  // shows as `null`, and Read_File with capitals gets the plain JSON body. The one-line result of
  // make follows "Result:" on the same line, while the two lines from ls get a fenced block.
  const Case cases[] = {
      {"read_file",
       {{"file_path", "src/a.go"}},
       {{"output", "package a\n"}},
       "\n\n```go\npackage a\n```\n",
       "Tool use: **read_file** `src/a.go`"},
      {"read_file",
       {{"file_path", "Makefile"}},
       {{"output", "all:"}},
       "\n\n```text\nall:\n```\n",
       "Tool use: **read_file** `Makefile`"},
      {"read_file", json::object(), {{"output", "x"}}, "\n\n```text\nx\n```\n", "kept"},
      {"search_file_content",
       {{"pattern", "TODO"}, {"include", ""}},
       nullptr,
       "",
       "Tool use: **search_file_content** `TODO`"},
      {"search_file_content",
       {{"pattern", "TODO"}, {"include", "*.go"}},
       nullptr,
       "",
       "Tool use: **search_file_content** `TODO` in `*.go`"},
      {"grep_search",
       {{"pattern", "x"}, {"include", "*.sh"}},
       {{"output", "a\nb"}},
       "\n\na\nb\n",
       "Tool use: **grep_search** `x` in `*.sh`"},
      {"glob",
       {{"pattern", nullptr}},
       {{"output", "a.go\nb.go"}},
       "\n\na.go\nb.go\n",
       "Tool use: **glob** `null`"},
      {"list_directory",
       {{"dir_path", "/w"}},
       {{"output", "[FILE] a"}},
       "\n\n[FILE] a\n",
       "Tool use: **list_directory** `/w`"},
      {"write_todos",
       {{"todos", json::array({{{"description", " a "}, {"status", "completed"}},
                               {{"description", ""}, {"status", "in_progress"}},
                               {{"status", "Completed"}},
                               5})}},
       {{"output", "saved"}},
       "\nTodo List:\n- [x] a\n- [\u26A1] \n- [ ]\n",
       std::nullopt},
      {"run_shell_command",
       {{"command", "make"}, {"dir_path", "/w"}},
       {{"output", "ok"}},
       "\nDirectory: `/w`\n\n```bash\nmake\n```\n\nResult: ok\n",
       std::nullopt},
      {"run_shell_command",
       {{"command", "ls"}},
       {{"output", "a\nb"}},
       "\n```bash\nls\n```\n\nResult:\n```text\na\nb\n```\n",
       std::nullopt},
      {"replace",
       {{"file_path", "a.txt"}, {"new_string", long_text}},
       nullptr,
       "\nPath: `a.txt`\n\n```diff\n" + std::string(2000, 'x') + "\n... (truncated)\n```\n",
       std::nullopt},
      {"smart_edit",
       {{"new_string", exact}},
       nullptr,
       "\n```diff\n" + exact + "\n```\n",
       std::nullopt},
      {"write_file",
       {{"file_path", "doc/A.MD"}, {"content", "# x"}},
       nullptr,
       "\nPath: `doc/A.MD`\n\n```md\n# x\n```\n",
       std::nullopt},
      {"write_file", {{"content", "x"}}, nullptr, "\n```text\nx\n```\n", std::nullopt},
      {"web_fetch",
       {{"prompt", "Summarise https://x.dev"}},
       {{"content", "  fine  "}},
       "\nSummarise https://x.dev\n\nResult: fine\n",
       std::nullopt},
      {"google_web_search",
       {{"query", "capsys"}},
       {{"output", " "}, {"content", "r"}},
       "\nQuery: capsys\n\nResult: r\n",
       std::nullopt},
      {"save_memory",
       {{"fact", "a < b"}, {"n", 3.0}, {"list", json::array()}},
       {{"output", 7}},
       "\n```json\n{\n  \"fact\": \"a \\u003c b\",\n  \"list\": [],\n  \"n\": 3\n}\n```\n",
       std::nullopt},
      {"Read_File",
       {{"file_path", "a"}},
       nullptr,
       "\n```json\n{\n  \"file_path\": \"a\"\n}\n```\n",
       std::nullopt},
      {"mystery", json::object(), {{"error", "   "}}, "", std::nullopt},
      // Today's tool names.
      {"grep_search",
       {{"pattern", "TODO"}, {"dir_path", "/w/src"}, {"include_pattern", "*.{ts,tsx}"}},
       {{"output", "Found 1 match"}},
       "\n\nFound 1 match\n",
       "Tool use: **grep_search** `TODO` in `*.{ts,tsx}`"},
      {"activate_skill",
       {{"name", "pdf-forms"}},
       {{"output", "<activated_skill>...</activated_skill>"}},
       "\n```json\n{\n  \"name\": \"pdf-forms\"\n}\n```\n\nResult: "
       "<activated_skill>...</activated_skill>\n",
       "Tool use: **activate_skill** `pdf-forms`"},
      {"invoke_agent",
       {{"agent_name", "codebase_investigator"}, {"prompt", "map the CLI"}},
       nullptr,
       "\n```json\n{\n  \"agent_name\": \"codebase_investigator\",\n  \"prompt\": \"map the "
       "CLI\"\n}\n```\n",
       "Tool use: **invoke_agent** `codebase_investigator`"},
      {"ask_user",
       {{"questions",
         json::array({{{"header", "Scope"},
                       {"question", "Which files?"},
                       {"options", json::array({{{"label", "All"}, {"description", "every file"}},
                                                {{"label", "Changed"}}})}}})}},
       {{"output", "User answered: Changed"}},
       "\n**Which files?**\n\nOptions:\n- All \u2014 every file\n- Changed\n\nResult: User "
       "answered: Changed\n",
       "Tool use: **ask_user** `Scope`"},
      {"update_topic",
       {{"topic", "Deploy docs"}},
       nullptr,
       "\n```json\n{\n  \"topic\": \"Deploy docs\"\n}\n```\n",
       "Tool use: **update_topic** `Deploy docs`"},
      {"exit_plan_mode",
       {{"plan_path", "/w/.gemini/plans/p.md"}},
       {{"output", "approved"}},
       "\n```json\n{\n  \"plan_path\": \"/w/.gemini/plans/p.md\"\n}\n```\n\nResult: approved\n",
       "Tool use: **exit_plan_mode** `/w/.gemini/plans/p.md`"},
      {"enter_plan_mode",
       json::object(),
       {{"output", "in plan mode"}},
       "\n\nResult: in plan mode\n",
       std::nullopt},
      {"tracker_create_task",
       {{"title", "Write docs"}},
       {{"output", "Created task 1"}},
       "\n```json\n{\n  \"title\": \"Write docs\"\n}\n```\n\nResult: Created task 1\n",
       "Tool use: **tracker_create_task** `Write docs`"},
  };
  // A new record is made for each row, so a summary set for one tool cannot leak into the next
  // check.
  for (const Case& c : cases) {
    schema::ToolInfo tool;
    tool.Name = c.name;
    tool.Input = c.input;
    tool.Output = c.output;
    // The read_file row without a file_path starts with a summary already set, which must survive.
    // The name is wrapped in std::string because == on two char pointers would compare addresses.
    if (std::string(c.name) == "read_file" && !c.input.contains("file_path")) tool.Summary = "kept";
    EXPECT_EQ(formatToolAsMarkdown(&tool), c.want) << c.name << " " << c.input.dump();
    EXPECT_EQ(tool.Summary, c.summary) << c.name;
  }
  // A record whose Markdown was built earlier comes back with that text, though it has neither
  // input nor output set.
  schema::ToolInfo referenced;
  referenced.Name = "referenced_files";
  referenced.FormattedMarkdown = "kept as built";
  EXPECT_EQ(formatToolAsMarkdown(&referenced), "kept as built");
  EXPECT_EQ(formatToolAsMarkdown(nullptr), "");
}

TEST(InputAsStringTest, Kinds) {
  // One key for each kind of value. The object is written with b before a yet is expected as a
  // before b, since nlohmann::json keeps its keys sorted.
  const json input = {{"s", ""},   {"n", 1e21},    {"h", 0.5},
                      {"b", true}, {"z", nullptr}, {"o", {{"b", 1}, {"a", "<"}}}};
  EXPECT_EQ(inputAsString(input, "s"), "");
  EXPECT_EQ(inputAsString(input, "n"), "1e+21");
  EXPECT_EQ(inputAsString(input, "h"), "0.5");
  EXPECT_EQ(inputAsString(input, "b"), "true");
  EXPECT_EQ(inputAsString(input, "z"), "null");
  // The < comes out as its Unicode escape in this compact form too, as the save_memory row expects
  // in the indented body.
  EXPECT_EQ(inputAsString(input, "o"), R"({"a":"\u003c","b":1})");
  EXPECT_EQ(inputAsString(input, "missing"), "");
  EXPECT_EQ(inputAsString(nullptr, "s"), "");
}

}  // namespace
}  // namespace tarnwick::geminicli
