/*
 * Checks the conversion of Gemini sessions into schema exchanges, from hand-built messages and
 * from recorded session files. Msg and Call build the input, Convert runs GenerateAgentSession on
 * it, and Shape flattens the result to short strings, so that one comparison covers roles, kinds
 * and order. The later tests cover hints of a session started in a subfolder and the mapping of
 * tool names to types. Recorded sessions are read from below QUIRN_TESTDATA_DIR, and one of them
 * is compared whole with a golden file.
 */
#include "tarnwick-cli/pkg/providers/geminicli/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "tarnwick-cli/pkg/spi/golden_for_test.h"

namespace tarnwick::geminicli {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Content is stored as encoded JSON text, so a plain string and a list of parts both reach the
// converter in the form a session message holds. Only "gemini" messages get a model.
GeminiMessage Msg(const std::string& id, const std::string& type, const std::string& ts,
                  const json& content) {
  GeminiMessage m;
  m.ID = id;
  m.Type = type;
  m.Timestamp = ts;
  m.Content = quirn::base::json::Encode(content);
  m.Model = type == "gemini" ? "gemini-2.5-pro" : "";
  return m;
}

// The fixed timestamp "tc" differs from the message timestamps used here, so a test can tell
// whether a tool message took its time from the call or from the message around it.
GeminiToolCall Call(const std::string& id, const std::string& name, const json& args) {
  GeminiToolCall c;
  c.ID = id;
  c.Name = name;
  c.Args = args;
  c.Timestamp = "tc";
  return c;
}

// "role kind" per message, one list per exchange.
std::vector<std::vector<std::string>> Shape(const schema::SessionData& data) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : data.Exchanges) {
    std::vector<std::string> row;
    for (const auto& m : e.Messages) {
      // A tool wins over content, and "-" marks a message with neither. Only the first content
      // part is shown, so further parts need checks of their own.
      row.push_back(
          m.Role + " " +
          (m.Tool ? "tool:" + m.Tool->Name
                  : (m.Content.empty() ? "-" : m.Content[0].Type + ":" + m.Content[0].Text)));
    }
    out.push_back(row);
  }
  return out;
}

// The failure text is only built when the expectation fails, so error() is not called on a good
// result. After a failure an empty session comes back, and a caller that indexes Exchanges must
// expect that.
schema::SessionData Convert(std::vector<GeminiMessage> messages, const std::string& root = "/w") {
  GeminiSession s;
  s.ID = "sid";
  s.StartTime = "S";
  s.Messages = std::move(messages);
  auto data = GenerateAgentSession(s, root);
  EXPECT_TRUE(data) << data.error().message();
  return data.value_or(schema::SessionData{});
}

// Agent text before the first prompt gets an exchange of its own, while "info" messages and the
// injected session context open none. A hook context is cut from the prompt that carries it,
// leaving "Fix it".
TEST(GenerateAgentSessionTest, ExchangesAndReferencedFiles) {
  const std::string marker = "--- Content from referenced files ---";
  auto data = Convert({
      Msg("g0", "gemini", "t0", "Hello first"),
      Msg("u1", "user", "t1", "one"),
      Msg("u2", "user", "t2", json::array({{{"text", "two"}}})),
      Msg("i1", "info", "t2b", "ignored"),
      Msg("ctx", "user", "t2c", "<session_context>\nwd\n</session_context>"),
      Msg("u3", "user", "t3", marker + "\nContent from @a.txt:\na < b & c\n"),
      Msg("u4", "user", "t4", "Read these\n\n" + marker + "\nA\n" + marker + "\nB"),
      Msg("u5", "user", "t5", "<hook_context>h</hook_context>\nFix it"),
  });
  EXPECT_EQ(
      Shape(data),
      (std::vector<std::vector<std::string>>{
          {"agent text:Hello first"},
          {"user text:one"},
          {"user text:two"},
          {"user -", "agent tool:referenced_files"},
          {"user text:Read these", "agent tool:referenced_files", "agent tool:referenced_files"},
          {"user text:Fix it"},
      }));
  // The exchange ID is the session ID and the zero-based position. An exchange opened by an agent
  // message starts and ends with that message, and a prompt without an answer leaves EndTime
  // empty.
  EXPECT_EQ(data.Exchanges[0].ExchangeID, "sid:0");
  EXPECT_EQ(data.Exchanges[0].StartTime, "t0");
  EXPECT_EQ(data.Exchanges[0].EndTime, "t0");
  EXPECT_EQ(data.Exchanges[1].EndTime, "");
  // Prompt u3 is nothing but a referenced-files section, so its user message has no content and
  // the section follows as a tool message.
  const schema::ToolInfo& ref = *data.Exchanges[3].Messages[1].Tool;
  EXPECT_EQ(ref.Type, "read");
  EXPECT_EQ(ref.UseID, "ref_t3");
  // The input keeps the section as written, less its marker and outer line breaks. Only the
  // Markdown form is HTML-escaped, where "a < b & c" becomes "a &lt; b &amp; c".
  EXPECT_EQ(ref.Input, json({{"content", "Content from @a.txt:\na < b & c"}}));
  EXPECT_EQ(ref.FormattedMarkdown,
            "\n\n<pre><code>Content from @a.txt:\na &lt; b &amp; c</code></pre>\n");
  // The ID is "ref_" and the prompt's timestamp, so two sections of one prompt share it. UseID is
  // therefore no unique key for these reads.
  EXPECT_EQ(data.Exchanges[4].Messages[1].Tool->UseID, data.Exchanges[4].Messages[2].Tool->UseID);
  EXPECT_EQ(data.Exchanges[4].Messages[2].Tool->Input["content"], "B");
}

TEST(GenerateAgentSessionTest, AgentMessagesAndUsage) {
  GeminiMessage reply = Msg("g1", "gemini", "t1", "All done.");
  // The first thought shows that outer blanks are trimmed, the second that an empty subject and
  // description are replaced by "Thought" and "(no description)".
  reply.Thoughts = {{" Plan ", " read first ", ""}, {"", "", ""}};
  GeminiToolCall ls = Call("c1", "list_directory", {{"dir_path", "/w/src"}});
  // The display result is itself JSON text. Its empty fileDiff is dropped, and only "output" is
  // expected in the converted tool.
  ls.ResultDisplay = R"({"fileDiff":"","output":"shown"})";
  GeminiToolCall shell =
      Call("c2", "run_shell_command", {{"command", "cp a.txt b.txt"}, {"dir_path", "/w/src"}});
  shell.Result = std::vector<GeminiToolResult>{
      {GeminiFunctionResponse{"c2", "run_shell_command", json::object()}}};
  reply.ToolCalls = std::vector<GeminiToolCall>{ls, shell};
  reply.Tokens = GeminiTokens{10, 20, 30, 40, 50, 150};
  GeminiMessage tools_only = Msg("g2", "gemini", "t2", "");
  // The capitals are deliberate test input: tool names are matched by exact case, so this one gets
  // the type "unknown" below.
  tools_only.ToolCalls = std::vector<GeminiToolCall>{Call("c3", "Read_File", {{"file_path", "x"}})};
  tools_only.Tokens = GeminiTokens{1, 2, 3, 4, 5, 6};
  auto data = Convert({Msg("u", "user", "t0", "go"), reply, tools_only});
  const auto& m = data.Exchanges[0].Messages;
  // The six are the prompt, one thinking message for both thoughts, two tools, the reply text and
  // the tool of the second reply. The test stops here on another count, because the lines below
  // index up to 5.
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[1].Content[0].Type, "thinking");
  EXPECT_EQ(m[1].Content[0].Text,
            "- **Plan** \u2014 read first\n- **Thought** \u2014 (no description)");
  EXPECT_EQ(m[2].Tool->Type, "shell");
  EXPECT_THAT(m[2].PathHints, IsEmpty()) << "a folder listed is no path changed";
  EXPECT_EQ(m[2].Tool->Output, json({{"output", "shown"}}));
  EXPECT_EQ(m[2].Tool->Summary, "Tool use: **list_directory** `/w/src`");
  // The command's folder /w/src gives "src", and the target of the copy, taken relative to that
  // folder, gives "src/b.txt". The source a.txt is only read and gives no hint.
  EXPECT_THAT(m[3].PathHints, ElementsAre("src", "src/b.txt"));
  EXPECT_EQ(m[3].Tool->Output, json::object()) << "an empty response counts as present";
  EXPECT_EQ(m[3].ID, "c2");
  EXPECT_EQ(m[3].Timestamp, "tc");
  EXPECT_EQ(m[3].Model, "gemini-2.5-pro");
  // Usage belongs to a whole reply and is put on just one of its messages, here the text at index
  // 4. Repeating it on thinking or tool messages would count the same tokens again in a sum.
  EXPECT_FALSE(m[1].Usage);
  EXPECT_FALSE(m[3].Usage);
  ASSERT_TRUE(m[4].Usage);
  EXPECT_EQ(m[4].Usage->InputTokens, 10);
  EXPECT_EQ(m[4].Usage->CachedTokens, 30);
  EXPECT_EQ(m[4].Usage->ThoughtTokens, 40);
  EXPECT_EQ(m[4].Usage->ToolTokens, 50);
  EXPECT_EQ(m[5].Tool->Type, "unknown");
  ASSERT_TRUE(m[5].Usage) << "without text the usage sits on the tool message";
  EXPECT_EQ(data.Exchanges[0].EndTime, "t2");
}

TEST(GenerateAgentSessionTest, SessionFields) {
  GeminiSession s;
  s.ID = "sid";
  s.LastUpdated = "L";
  // A session without messages is an error, but one whose only message is an "info" note converts
  // well and has no exchanges.
  EXPECT_EQ(GenerateAgentSession(s, "/w").error().message(), "session has no messages");
  s.Messages = {Msg("x", "info", "t", "note")};
  auto data = GenerateAgentSession(s, "/w");
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->Exchanges.empty());
  // StartTime is not set here, so CreatedAt falls back to LastUpdated. UpdatedAt stays empty all
  // the same.
  EXPECT_EQ(data->CreatedAt, "L");
  EXPECT_EQ(data->Provider.ID, "gemini-cli");
  EXPECT_EQ(data->Provider.Name, "Gemini CLI");
  EXPECT_EQ(data->WorkspaceRoot, "/w");
  EXPECT_TRUE(data->UpdatedAt.empty());
  EXPECT_EQ(toolTypeOf("grep_search"), "search");
  EXPECT_EQ(toolTypeOf("replace"), "write");
}

TEST(GenerateAgentSessionTest, RealShapeSession) {
  auto session = ParseSessionFile(std::string(QUIRN_TESTDATA_DIR) +
                                  "/geminicli/real/jsonl/session-2025-11-04T09-15-8f3a2b1c.jsonl");
  ASSERT_TRUE(session);
  auto data = GenerateAgentSession(*session, "/home/dev/proj");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->Exchanges.size(), 2u) << "the injected context opens no exchange";
  EXPECT_EQ(data->Exchanges[0].Messages[0].Content[0].Text, "Add a --dry-run option to deploy.sh");
  std::vector<std::string> writes;
  for (const auto& e : data->Exchanges) {
    for (const auto& m : e.Messages) {
      if (m.Tool && (m.Tool->Type == "write" || m.Tool->Type == "shell")) {
        for (const auto& h : m.PathHints) writes.push_back(m.Tool->Type + ":" + h);
      }
    }
  }
  // Hints keep the order of the calls. The "." is the project root written relative to itself.
  EXPECT_THAT(writes,
              ElementsAre("write:deploy.sh", "write:docs/deploy.md", "shell:.", "shell:check.log"));
  const auto& replace = data->Exchanges[0].Messages[3];
  EXPECT_EQ(replace.Tool->Name, "replace");
  EXPECT_EQ(replace.Tool->Output,
            json({{"output", "Successfully modified file: deploy.sh (1 replacements)."}}));

  // The whole document, Markdown, summaries, hints and usage included.
  EXPECT_TRUE(schema::Validate(*data));
  // The closing line break is part of the compared text, so the golden file has to end with one
  // too.
  const std::string got = quirn::base::json::EncodeIndent(schema::ToJson(*data), "  ") + "\n";
  testing::ExpectMatchesGolden(
      got, std::string(QUIRN_TESTDATA_DIR) + "/geminicli/real/jsonl/session.golden.json");
}

// Every write or shell hint of the session, as "type:hint".
std::vector<std::string> WriteHints(const schema::SessionData& data) {
  std::vector<std::string> out;
  for (const auto& e : data.Exchanges) {
    for (const auto& m : e.Messages) {
      if (!m.Tool || (m.Tool->Type != "write" && m.Tool->Type != "shell")) continue;
      for (const auto& h : m.PathHints) out.push_back(m.Tool->Type + ":" + h);
    }
  }
  return out;
}

// Since 0.44 Gemini CLI records each turn of tool results as a "user" message
// of functionResponse parts: one prompt, its three tool calls and the closing
// reply stay one exchange.
TEST(GenerateAgentSessionTest, ToolResponsesStayInTheirPromptsExchange) {
  auto session =
      ParseSessionFile(std::string(QUIRN_TESTDATA_DIR) +
                       "/geminicli/real/responses/session-2025-12-01T10-00-3c4d5e6f.jsonl");
  ASSERT_TRUE(session);
  auto data = GenerateAgentSession(*session, "/home/dev/proj");
  ASSERT_TRUE(data);
  EXPECT_EQ(Shape(*data),
            (std::vector<std::vector<std::string>>{{
                "user text:Write notes/a.txt, point the README at it and copy it to b.txt",
                "agent thinking:- **Next step** \u2014 write_file",
                "agent tool:write_file",
                "agent text:Writing the note.",
                "agent thinking:- **Next step** \u2014 replace",
                "agent tool:replace",
                "agent thinking:- **Next step** \u2014 run_shell_command",
                "agent tool:run_shell_command",
                "agent text:Done.",
            }}));
  // The exchange ends with its last agent message, although several recorded "user" messages of
  // tool results lie between the prompt and that reply.
  EXPECT_EQ(data->Exchanges[0].EndTime, "2025-12-01T10:00:07.000Z");
  EXPECT_THAT(WriteHints(*data),
              ElementsAre("write:notes/a.txt", "write:README.md", "shell:notes/b.txt"));

  // A response recorded before its call's message was written again gives
  // that call its result; a prompt after it opens the next exchange.
  GeminiMessage pending = Msg("g1", "gemini", "t1", "");
  // The call has no result of its own, so the output expected below can only come from the later
  // function response, matched by the ID "c1".
  pending.ToolCalls = std::vector<GeminiToolCall>{
      Call("c1", "write_file", {{"file_path", "/w/a.txt"}, {"content", "a"}})};
  auto converted = Convert({
      Msg("u1", "user", "t0", "write a"),
      pending,
      Msg("r1", "user", "t2",
          json::array(
              {{{"functionResponse",
                 {{"id", "c1"}, {"name", "write_file"}, {"response", {{"output", "ok"}}}}}}})),
      Msg("u2", "user", "t3", json::array({{{"text", "thanks"}}})),
  });
  // The response r1 is a "user" message but opens no exchange. The first exchange holds u1 and the
  // call, the second only u2.
  ASSERT_EQ(converted.Exchanges.size(), 2u);
  EXPECT_EQ(converted.Exchanges[0].Messages[1].Tool->Output, json({{"output", "ok"}}));
  EXPECT_EQ(Shape(converted)[1], std::vector<std::string>{"user text:thanks"});
  // A text beside a function response is the user's: a prompt.
  auto mixed = Convert(
      {Msg("u1", "user", "t0",
           json::array({{{"functionResponse", {{"id", "x"}}}}, {{"text", "and also this"}}}))});
  // Ten characters are just the length of "user text:". The check is that the message became a
  // prompt with text, not what that text is.
  EXPECT_EQ(Shape(mixed)[0][0].substr(0, 10), "user text:");
}

// Gemini CLI started in a project subfolder takes relative paths and runs
// commands there; the hints are the project's paths all the same.
TEST(GenerateAgentSessionTest, HintsOfASessionStartedInASubfolder) {
  // The calls mix absolute paths, relative paths and shell commands with and without a folder,
  // since each takes another route to a hint relative to the project.
  GeminiMessage reply = Msg("g1", "gemini", "t1", "");
  reply.ToolCalls = std::vector<GeminiToolCall>{
      Call("c1", "write_file", {{"file_path", "/w/pkg/sub/new.py"}, {"content", "x"}}),
      Call("c2", "replace", {{"file_path", "rel.py"}, {"new_string", "y"}}),
      Call("c3", "run_shell_command", {{"command", "date > build.txt"}}),
      Call("c4", "run_shell_command", {{"command", "touch t"}, {"dir_path", "lib"}}),
      Call("c5", "grep_search", {{"pattern", "x"}, {"dir_path", "/w/pkg"}}),
      Call("c6", "glob", {{"pattern", "*.py"}, {"dir_path", "/w/pkg"}}),
  };
  // The session is built by hand because Convert passes no agent root.
  GeminiSession s;
  s.ID = "sid";
  s.Messages = {Msg("u", "user", "t0", "go"), reply};
  auto data = GenerateAgentSession(s, "/w", "/w/pkg/sub");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->WorkspaceRoot, "/w");
  const auto& m = data->Exchanges[0].Messages;
  // An absolute path only loses the workspace root /w. The relative "rel.py" is first joined to
  // /w/pkg/sub and so becomes "pkg/sub/rel.py".
  EXPECT_THAT(m[1].PathHints, ElementsAre("pkg/sub/new.py"));
  EXPECT_THAT(m[2].PathHints, ElementsAre("pkg/sub/rel.py"));
  // Without a dir_path the agent root is only the base for build.txt and is no hint itself. The
  // next call names "lib", so that folder is listed as well as the file in it.
  EXPECT_THAT(m[3].PathHints, ElementsAre("pkg/sub/build.txt"));
  EXPECT_THAT(m[4].PathHints, ElementsAre("pkg/sub/lib", "pkg/sub/lib/t"));
  EXPECT_THAT(m[5].PathHints, IsEmpty()) << "a folder searched is no path changed";
  EXPECT_THAT(m[6].PathHints, IsEmpty());
}

TEST(GenerateAgentSessionTest, TodaysToolNamesHaveTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"grep_search", "search"},   {"ask_user", "generic"},         {"activate_skill", "generic"},
      {"invoke_agent", "generic"}, {"enter_plan_mode", "task"},     {"exit_plan_mode", "task"},
      {"update_topic", "task"},    {"tracker_create_task", "task"}, {"tracker_list_tasks", "task"},
      {"Grep_Search", "unknown"},
  };
  // The tool name is added to the failure text, since one line checks all the cases.
  for (const auto& [name, type] : cases) EXPECT_EQ(toolTypeOf(name), type) << name;
}

}  // namespace
}  // namespace tarnwick::geminicli
