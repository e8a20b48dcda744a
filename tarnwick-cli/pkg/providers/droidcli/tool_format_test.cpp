/*
 * Checks the Markdown and the tool types given for tool calls, mostly through tables of input and
 * exact expected text. Render builds an fdToolCall from a table row and passes it to
 * formatToolCall, so a row runs decoding, the choice of renderer and output formatting together.
 * Separate tests call toolType, decodeInput and formatTodoUpdate directly. The expected strings
 * are compared whole, so a changed blank line or key order fails a row.
 */
#include "tarnwick-cli/pkg/providers/droidcli/tool_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwick::droidcli {
namespace {

// One row of the table. name and input are given as raw spellings, so they exercise
// normalizeToolName and decodeInput as well. is_error has no effect when result is none.
struct Case {
  const char* name;
  const char* input;
  std::optional<std::string> result;  // none: no result paired
  bool is_error;
  std::string want;
};

std::string Render(const Case& c) {
  fdToolCall call;
  call.Name = c.name;
  call.Input = c.input;
  // Without a result in the row the pointer stays null, which is a different path from a present
  // but blank result, though both show no output. The braces fill the content and the error flag
  // by position, so the member order of fdToolResult matters here.
  if (c.result) call.Result = std::make_shared<fdToolResult>(fdToolResult{*c.result, c.is_error});
  return formatToolCall(&call);
}

// Some rows are worth tracing before a change. In the first Edit row, old_str "x\n" splits into
// "x" and "", giving "-x" and a bare "-"; its result becomes a second fence, without the "moved"
// entry. The MultiEdit row has a result of the same shape that stays text, because only "edit" is
// tried as a diff. In the first Read row the empty file_path wins over path, so the arguments
// appear as JSON.
TEST(FormatToolCallTest, Renderers) {
  // The AskUser row drops the option before the first question and the blank "[option]" and
  // "[answer]" lines; the two remaining answers share one line at the end. Numbers come out in two
  // ways: the last Read row turns 3.0 into "3" and 1e21 into 1 followed by 21 zeros through
  // stringValue, while the Task row shows 1e+21 because the generic form encodes values as JSON.
  const Case cases[] = {
      // Command.
      {"Execute", R"({"command":"make test","workdir":"/w"})", "ok", false,
       "Directory: `/w`\n\n`make test`\n\nOutput: ok"},
      {"Execute", R"({"cmd":"ls"})", "a\nb", true, "`ls`\n\nOutput (error):\n```text\na\nb\n```"},
      {"Bash", R"({"timeout":5})", "done", false, "Output: done"},
      {"Bash", R"({})", std::nullopt, false, ""},
      // Listing, grep and web search by their field tables.
      {"LS", R"({"directory_path":"/w/src"})", std::nullopt, false, "Path: `/w/src`"},
      {"list_dir", R"({"ignore":["x"]})", std::nullopt, false,
       "```json\n{\n  \"ignore\": [\"x\"]\n}\n```"},
      {"Search", R"({"pattern":"TODO","path":"src","glob":"*.go"})", std::nullopt, false,
       "Pattern: `TODO`\nPath: `src`\nGlob: `*.go`"},
      {"search", R"({"query":"x"})", std::nullopt, false, "Pattern: `x`"},
      {"Search_Web", R"({"query":"q","numResults":5,"includeDomains":["a.com"," ","b.org"]})",
       std::nullopt, false, "Query: `q`\nResults: `5`\nInclude domains: `a.com`, `b.org`"},
      {"google_web_search", R"({"q":"z","exclude_domains":"c.net"})", std::nullopt, false,
       "Query: `z`\nExclude domains: `c.net`"},
      {"web-search", R"({"type":"neural","category":"news"})", std::nullopt, false,
       "Category: `news`\nType: `neural`"},
      // Read.
      {"Read", R"({"file_path":"","path":"a.txt"})", std::nullopt, false,
       "```json\n{\n  \"file_path\": \"\",\n  \"path\": \"a.txt\"\n}\n```"},
      {"read_file", R"({"path":"a.txt","limit":20})", std::nullopt, false,
       "Path: `a.txt`\nLines: offset 0, limit 20"},
      {"view", R"({"file":"a.txt","offset":3})", std::nullopt, false,
       "Path: `a.txt`\nLines: offset 3, limit ?"},
      {"cat", R"({"paths":["a"," ","b"]})", "x", false, "Path: `a, b`\n\nOutput: x"},
      // Glob.
      {"Glob", R"({"patterns":["*.go"]})", std::nullopt, false, "Pattern: `*.go`"},
      {"Glob", R"({"patterns":["*.go","*.md"],"path":"/w"})", std::nullopt, false,
       "Patterns: `*.go`, `*.md`\nPath: `/w`"},
      {"Glob", R"({"glob_pattern":"**/*.py"})", std::nullopt, false, "Pattern: `**/*.py`"},
      // Write.
      {"Create", R"({"file_path":"doc/README.MD","content":"# T\n```sh\nx\n```"})", std::nullopt,
       false, "Path: `doc/README.MD`\n\n```markdown\n# T\n\\```sh\nx\n\\```\n```"},
      {"write_file", R"({"path":"c.YML","contents":"a: 1"})", std::nullopt, false,
       "Path: `c.YML`\n\n```yaml\na: 1\n```"},
      {"write", R"({"content":"plain"})", std::nullopt, false, "```\nplain\n```"},
      {"create", R"({"file_path":"/h/.bashrc","text":"x"})", std::nullopt, false,
       "Path: `/h/.bashrc`\n\n```bashrc\nx\n```"},
      // Edits: "edit" alone renders a diff-lines result.
      {"Edit", R"({"file_path":"a.py","old_str":"x\n","new_str":"y"})",
       R"({"diffLines":[{"type":"removed","content":"x"},{"type":"added","content":"y"},)"
       R"({"type":"unchanged","content":"z"},{"type":"moved","content":"q"}]})",
       false, "Path: `a.py`\n\n```diff\n-x\n-\n+y\n```\n\n```diff\n-x\n+y\n z\n```"},
      {"MultiEdit",
       R"({"file_path":"a.py","edits":[{"old_str":"a","new_str":"b"},3,)"
       R"({"old_string":"","new_string":"c"}]})",
       R"({"diffLines":[{"type":"added","content":"y"}]})", false,
       "Path: `a.py`\n\n```diff\n-a\n+b\n```\n\n```diff\n+c\n```\n\nOutput: "
       "{\"diffLines\":[{\"type\":\"added\",\"content\":\"y\"}]}"},
      {"str_replace", R"({"edits":[]})", std::nullopt, false,
       "```json\n{\n  \"edits\": []\n}\n```"},
      {"edit", R"({"path":"p"})", "{not a diff", false, "Path: `p`\n\nOutput: {not a diff"},
      // Patch, skill, fetch.
      {"ApplyPatch", R"({"input":"\n*** Begin Patch\n*** Update File: a\n*** End Patch\n"})",
       std::nullopt, false, "```diff\n*** Begin Patch\n*** Update File: a\n*** End Patch\n```"},
      {"apply_patch", R"({"other":1})", std::nullopt, false, "```json\n{\n  \"other\": 1\n}\n```"},
      {"Skill", R"({"name":"pdf"})", std::nullopt, false, "Skill: `pdf`"},
      {"FetchUrl", R"({"url":"https://x.dev","prompt":"Summarise it"})", std::nullopt, false,
       "URL: `https://x.dev`\nSummarise it"},
      // Todo lists.
      {"TodoWrite", R"({"todos":"TODO: ship"})", std::nullopt, false, "TODO: ship"},
      {"TodoWrite", R"({"todos":" 1. [x] ship "})", std::nullopt, false, "Todo List:\n1. [x] ship"},
      {"TodoWrite",
       R"({"todos":[{"description":"a","status":" Done "},{"status":"active"},7,)"
       R"({"description":"c","status":"pending"}]})",
       std::nullopt, false,
       "Todo List:\n- [x] a\n- [\u26A1] (no description)\n- [ ] (no description)\n- [ ] c"},
      {"TodoWrite", R"({"todos":[]})", std::nullopt, false, "Todo list unchanged"},
      // Questionnaire and droid generation fold their results in.
      {"AskUser",
       R"({"questionnaire":"[option] stray\n1. [question] Which db?\n[option] pg\n)"
       R"([option]  \n[question] Why?\n"})",
       "[answer] pg\n[answer]\n[answer] because", false,
       "**Which db?**\n\nOptions:\n- pg\n\n\n**Why?**\n\nOptions:\n\n**Answer:** pg, because"},
      {"ask_user_question", R"({"questions":"no markers"})", "[answer] x", false,
       "```json\n{\n  \"questions\": \"no markers\"\n}\n```"},
      {"GenerateDroid", R"({"description":"Reviews PRs","location":"project"})",
       R"({"identifier":"pr-reviewer","description":"Reviews","systemPrompt":"You review."})",
       false,
       "**Description:** Reviews PRs\n**Location:** project\n\n**Created:** `pr-reviewer`\n\n> "
       "Reviews\n\n**System Prompt:**\n\nYou review."},
      {"generate_droid", R"({})", "not json", false, ""},
      // Generic JSON: byte order, escapes, compact nested values.
      {"Task", R"({"prompt":"a < b & c","Zeta":[1,2.5,1e21],"nested":{"b":1,"a":null}})", "fine",
       false,
       "```json\n{\n  \"Zeta\": [1,2.5,1e+21],\n  \"nested\": {\"a\":null,\"b\":1},\n  \"prompt\": "
       "\"a \\u003c b \\u0026 c\"\n}\n```\n\nOutput: fine"},
      {"Unknown", "[1,2]", std::nullopt, false, "```json\n{\n  \"raw\": \"[1,2]\"\n}\n```"},
      {"Unknown", "", "  ", false, ""},
      // Numbers read as text.
      {"Read", R"({"file_path":3.0,"limit":1e21})", std::nullopt, false,
       "Path: `3`\nLines: offset 0, limit 1000000000000000000000"},
  };
  // Several rows share a tool name, so the message adds the input to tell which one failed.
  // EXPECT_EQ lets the remaining rows run after a failure.
  for (const Case& c : cases) EXPECT_EQ(Render(c), c.want) << c.name << " " << c.input;
  EXPECT_EQ(formatToolCall(nullptr), "");
}

TEST(ToolTypeTest, NarrowTable) {
  // "view", "write", "str_replace", "bash" and "webfetch" have their own renderers but must stay
  // "generic" here. "ApplyPatch" and "apply_patch" normalize to the same name and so share a type.
  const std::pair<const char*, const char*> cases[] = {
      {"Read", "read"},           {"FetchUrl", "read"},    {"view", "generic"},
      {"Edit", "write"},          {"Create", "write"},     {"write", "generic"},
      {"MultiEdit", "write"},     {"ApplyPatch", "write"}, {"apply_patch", "write"},
      {"str_replace", "generic"}, {"LS", "search"},        {"Glob", "search"},
      {"Grep", "search"},         {"WebSearch", "search"}, {"Execute", "shell"},
      {"execute", "shell"},       {"bash", "generic"},     {"TodoWrite", "task"},
      {"Task", "generic"},        {"webfetch", "generic"}, {"", "generic"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(toolType(name), want) << name;
}

TEST(DecodeInputTest, ObjectNullAndRaw) {
  EXPECT_EQ(decodeInput(""), nlohmann::json::object());
  EXPECT_EQ(decodeInput("null"), nlohmann::json::object());
  EXPECT_EQ(decodeInput(R"({"a":1})"), nlohmann::json({{"a", 1}}));
  // Valid JSON that is not an object takes the same way as broken text: the source is stored
  // unchanged, here with its quotes, not the decoded string.
  EXPECT_EQ(decodeInput(R"("text")"), nlohmann::json({{"raw", "\"text\""}}));
  EXPECT_EQ(decodeInput("{broken"), nlohmann::json({{"raw", "{broken"}}));
}

TEST(FormatTodoUpdateTest, MarksAndStatuses) {
  // Each item gives the description, then the status. "  Completed " is trimmed and put in lower
  // case before it is matched and printed; the empty status gives a blank box and "()".
  fdTodoState state{{{" Ship it ", "  Completed "}, {"", "IN_PROGRESS"}, {"Wait", ""}}};
  EXPECT_EQ(formatTodoUpdate(&state),
            "Todo Update:\n- [x] Ship it (completed)\n- [\u26A1] (no description) (in_progress)\n"
            "- [ ] Wait ()");
  // A state without items gives no heading either, the same as a null pointer.
  fdTodoState empty;
  EXPECT_EQ(formatTodoUpdate(&empty), "");
  EXPECT_EQ(formatTodoUpdate(nullptr), "");
}

}  // namespace
}  // namespace tarnwick::droidcli
