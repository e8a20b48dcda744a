/*
 * Checks the conversion on small sessions written as JSON lines, on one fixture with a golden
 * result, and on files in temporary home folders. The helpers build single record lines as text,
 * parseLines turns them into records, and the tests compare the exchanges, hints or errors that
 * come out. Message IDs end in the record's index, counting the header as 0, so adding a line to a
 * session shifts the IDs expected after it.
 */
#include "tarnwick-cli/pkg/providers/codexcli/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "tarnwick-cli/pkg/providers/codexcli/testing_for_test.h"
#include "tarnwick-cli/pkg/spi/golden_for_test.h"

namespace tarnwick::codexcli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The test data folder is fixed at compile time; the session and its golden result both lie there.
const std::string kFixtures = std::string(QUIRN_TESTDATA_DIR) + "/codexcli";

// A line that is not valid JSON throws, so a mistake in a test's own input does not pass as an
// empty record.
std::vector<nlohmann::json> parseLines(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : lines) records.push_back(nlohmann::json::parse(line));
  return records;
}

// The record's time T0 and the payload's time P0 differ on purpose, so a test can tell which of
// them was used.
const char* kHeader =
    R"({"timestamp":"T0","type":"session_meta","payload":{"id":"s1","timestamp":"P0","cwd":"/w"}})";

// `payload` is pasted in as JSON and must already be a complete value.
std::string event(const std::string& ts, const std::string& payload) {
  return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":)" + payload + "}";
}
std::string item(const std::string& ts, const std::string& payload) {
  return R"({"timestamp":")" + ts + R"(","type":"response_item","payload":)" + payload + "}";
}
// The text is pasted without escaping, so it must hold no quotes or backslashes.
std::string user(const std::string& ts, const std::string& text) {
  return event(ts, R"({"type":"user_message","message":")" + text + "\"}");
}
std::string agent(const std::string& ts, const std::string& text) {
  return event(ts, R"({"type":"agent_message","message":")" + text + "\"}");
}
// The arguments are a string that itself contains JSON, hence the dump: {} is sent as "{}". This
// lets a test pass text that is not JSON at all.
std::string call(const std::string& ts, const std::string& name, const std::string& id,
                 const std::string& arguments) {
  return item(ts, R"({"type":"function_call","name":")" + name + R"(","call_id":")" + id +
                      R"(","arguments":)" + nlohmann::json(arguments).dump() + "}");
}
// The result is quoted in the same way, so "null" arrives as a four-letter string and not as a
// JSON null.
std::string output(const std::string& ts, const std::string& id, const std::string& text) {
  return item(ts, R"({"type":"function_call_output","call_id":")" + id + R"(","output":)" +
                      nlohmann::json(text).dump() + "}");
}

// Each ID holds the kind of message and its record index, so comparing this list checks kinds,
// order and origin at once.
std::vector<std::string> messageIDs(const schema::Exchange& exchange) {
  std::vector<std::string> out;
  for (const auto& m : exchange.Messages) out.push_back(m.ID);
  return out;
}

TEST(ConvertTest, GoldenSessionWithToolCalls) {
  const std::string fixture = kFixtures + "/session_tools.jsonl";
  auto meta = loadCodexSessionMeta(fixture);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  // The header data is loaded from the same fixture, as the chat's creation time is taken from it.
  codexSessionInfo info{"0199aaaa-bbbb-7ccc-8ddd-eeeeffff0000", fixture,
                        std::make_shared<codexSessionMeta>(*meta)};
  auto chat = processSessionToAgentChat(info, "/work/proj", false);
  ASSERT_TRUE(chat.has_value()) << chat.error().message();
  ASSERT_TRUE(chat->has_value());
  EXPECT_EQ((*chat)->SessionID, "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0000");
  EXPECT_EQ((*chat)->CreatedAt, "2026-01-02T10:00:00.000Z");  // the header record's own time
  EXPECT_EQ((*chat)->Slug, "add-a-greeting-to");
  // Stops the test here, since the next line dereferences the pointer.
  ASSERT_NE((*chat)->SessionData, nullptr);
  EXPECT_TRUE(schema::Validate(*(*chat)->SessionData));

  // The raw text is the file's non-blank lines.
  auto file = quirn::base::ReadFile(fixture);
  ASSERT_TRUE(file.has_value());
  // Built by hand from the file. Each kept line gets a newline, even a last line that had none.
  std::string expected_raw;
  std::istringstream lines(*file);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) expected_raw += line + "\n";
  }
  EXPECT_EQ((*chat)->RawData, expected_raw);

  // The final newline matches a golden file that ends in one.
  const std::string got =
      quirn::base::json::EncodeIndent(schema::ToJson(*(*chat)->SessionData), "  ") + "\n";
  tarnwick::testing::ExpectMatchesGolden(got, kFixtures + "/session_tools.golden.json");
}

TEST(ConvertTest, FileWithOnlyTheHeader) {
  // The empty root makes the header's cwd take its place.
  auto session = GenerateAgentSession(parseLines({kHeader}), "");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->SessionID, "s1");
  // The payload's time is preferred to the record's T0.
  EXPECT_EQ(session->CreatedAt, "P0");
  EXPECT_EQ(session->WorkspaceRoot, "/w");  // the header's cwd without a root given
  EXPECT_TRUE(session->Exchanges.empty());
  EXPECT_EQ(findFirstUserMessage(parseLines({kHeader})), "");
}

// Each row fails one check further on than the row before. The empty list is caught by
// GenerateAgentSession itself, so its message lacks the "failed to extract" prefix. The numeric id
// 7 counts as missing because only strings are read.
TEST(ConvertTest, MetadataErrors) {
  struct Case {
    std::vector<std::string> lines;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "no records provided"},
      {{R"({"type":"event_msg","payload":{}})"},
       "failed to extract session metadata: first record is not session_meta: event_msg"},
      {{R"({"type":"session_meta","payload":"x"})"},
       "failed to extract session metadata: session_meta payload is missing or invalid"},
      {{R"({"type":"session_meta","payload":{"id":7,"cwd":"/w"}})"},
       "failed to extract session metadata: session_meta is missing session ID"},
  };
  for (const Case& c : cases) {
    auto session = GenerateAgentSession(parseLines(c.lines), "/w");
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(), c.error);
  }
  // Without a time in the payload, the record's own "R" is used.
  auto fallback = extractSessionMetadata(
      parseLines({R"({"timestamp":"R","type":"session_meta","payload":{"id":"x"}})"}));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->created_at, "R");
}

// Call c1 is message 1 of exchange 0, and the prompt at t3 closes that exchange before the output
// arrives at t4. The output must still land there, and the one at t5 must not replace it, as the
// call is no longer waiting.
TEST(ConvertTest, PendingCallIsFilledAcrossExchanges) {
  auto records = parseLines({
      kHeader,
      user("t1", "first"),
      call("t2", "shell", "c1", R"({"command":["ls"]})"),
      user("t3", "second"),
      output("t4", "c1", "late result"),
      output("t5", "c1", "second result is ignored"),
      output("t6", "unknown", "dropped"),
      call("t7", "shell", "c2", "{}"),
      output("t8", "c2", R"("a json string")"),
      call("t9", "shell", "c3", "{}"),
      output("t10", "c3", "null"),
  });
  auto exchanges = buildExchangesFromRecords(records, "/w");
  ASSERT_EQ(exchanges.size(), 2u);
  ASSERT_TRUE(exchanges[0].Messages[1].Tool.has_value());
  EXPECT_EQ(exchanges[0].Messages[1].Tool->Output, (nlohmann::json{{"raw", "late result"}}));
  // The output is valid JSON but a string, not an object, so the text is kept whole with its
  // quotes.
  EXPECT_EQ(exchanges[1].Messages[1].Tool->Output, (nlohmann::json{{"raw", "\"a json string\""}}));
  // The text null is decoded to a JSON null and not wrapped under "raw".
  EXPECT_TRUE(exchanges[1].Messages[2].Tool->Output.is_null());
}

// The record indexes explain the IDs: header 0, nameless call 1, turn context 2, reply 3, prompts
// 4 and 5, reasoning 6, custom call 7, ignored item 8, prompt 9.
TEST(ConvertTest, ExchangeShapesAndIDs) {
  auto records = parseLines({
      kHeader,
      item("t0", R"({"type":"function_call","name":"","arguments":"{}"})"),
      R"({"timestamp":"tc","type":"turn_context","payload":{"model":"m1"}})",
      agent("t1", "reply before any prompt"),
      user("t2", "one"),
      user("t3", "two"),
      event("t4", R"({"type":"agent_reasoning","text":"thinking"})"),
      R"({"timestamp":"t5","type":"response_item","payload":{"type":"custom_tool_call","name":"web_run","call_id":"x","input":"free text"}})",
      item("t6", R"({"type":"message","role":"assistant","content":[]})"),
      user("t7", "three"),
  });
  // The whole session is generated, not just the exchanges, because exchange IDs and formatted
  // tool text are added only there.
  auto session = GenerateAgentSession(records, "/w");
  ASSERT_TRUE(session.has_value());
  const auto& ex = session->Exchanges;
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[0].ExchangeID, "s1:0");
  EXPECT_EQ(ex[3].ExchangeID, "s1:3");
  // The nameless call opened the first exchange but added nothing to it.
  EXPECT_THAT(messageIDs(ex[0]), ElementsAre("a_3"));
  // The start comes from the nameless call at t0, the end from the reply at t1.
  EXPECT_EQ(ex[0].StartTime, "t0");
  EXPECT_EQ(ex[0].EndTime, "t1");
  EXPECT_EQ(ex[0].Messages[0].Model, "m1");
  EXPECT_THAT(messageIDs(ex[1]), ElementsAre("u_4"));
  // Nothing answered this prompt, so no end time was set.
  EXPECT_EQ(ex[1].EndTime, "");
  // Model m1 is already current, but user messages do not carry it.
  EXPECT_TRUE(ex[1].Messages[0].Model.empty());
  EXPECT_THAT(messageIDs(ex[2]), ElementsAre("u_5", "r_6", "ct_7"));
  // The item at t6 is of a kind that is skipped, so it does not move the end time.
  EXPECT_EQ(ex[2].EndTime, "t5");
  EXPECT_EQ(ex[2].Messages[1].Content[0].Type, "thinking");
  EXPECT_EQ(ex[2].Messages[2].Tool->Input, (nlohmann::json{{"input", "free text"}}));
  EXPECT_EQ(ex[2].Messages[2].Tool->Type, "unknown");
  EXPECT_EQ(*ex[2].Messages[2].Tool->FormattedMarkdown, "Input: ```\nfree text\n```");
  EXPECT_THAT(messageIDs(ex[3]), ElementsAre("u_9"));

  // A prompt after a nameless call discards the empty exchange it opened.
  auto discarded = buildExchangesFromRecords(
      parseLines({kHeader, item("t0", R"({"type":"function_call"})"), user("t1", "go")}), "/w");
  ASSERT_EQ(discarded.size(), 1u);
  // The start is the prompt's t1, not the t0 of the discarded exchange.
  EXPECT_EQ(discarded[0].StartTime, "t1");
  EXPECT_THAT(messageIDs(discarded[0]), ElementsAre("u_2"));
}

TEST(ConvertTest, ArgumentsThatAreNotAnObjectAreKeptRaw) {
  auto records = parseLines({
      kHeader,
      user("t1", "go"),
      call("t2", "shell", "c1", "not json"),
      call("t3", "shell", "c2", "[1,2]"),
      call("t4", "shell", "c3", "null"),
      call("t5", "shell", "c4", ""),
  });
  auto exchanges = buildExchangesFromRecords(records, "/w");
  ASSERT_EQ(exchanges.size(), 1u);
  // Message 0 is the prompt, so the four calls are at 1 to 4.
  const auto& m = exchanges[0].Messages;
  EXPECT_EQ(m[1].Tool->Input, (nlohmann::json{{"raw", "not json"}}));
  EXPECT_EQ(m[2].Tool->Input, (nlohmann::json{{"raw", "[1,2]"}}));
  // Null arguments stay null, while empty ones become an empty object.
  EXPECT_TRUE(m[3].Tool->Input.is_null());
  EXPECT_EQ(m[4].Tool->Input, nlohmann::json::object());
}

TEST(ConvertTest, TokenUsageGoesToTheLastAgentMessage) {
  // The fixed counters cover other number forms: 2.9 is cut to 2, the string "x" counts as 0, and
  // 4 is taken as it is.
  auto count = [](const std::string& ts, int input) {
    return event(
        ts, R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
                std::to_string(input) +
                R"(,"output_tokens":2.9,"cached_input_tokens":"x","reasoning_output_tokens":4}}})");
  };
  auto records = parseLines({
      kHeader,
      user("t1", "go"),
      count("t2", 1),  // no agent message yet: nothing
      agent("t3", "a"),
      call("t4", "shell", "c", "{}"),
      count("t5", 10),
      count("t6", 20),
      event("t7", R"({"type":"token_count","info":null})"),
  });
  // At t5 the newest agent message is the tool call, m[2], which gets 10. The count at t6 finds
  // the same message and replaces this with 20, and the null info at t7 changes nothing.
  auto exchanges = buildExchangesFromRecords(records, "/w");
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& m = exchanges[0].Messages;
  EXPECT_FALSE(m[0].Usage.has_value());
  // The reply is an agent message too, but the later tool call is nearer the end and takes the
  // usage.
  EXPECT_FALSE(m[1].Usage.has_value());
  ASSERT_TRUE(m[2].Usage.has_value());
  EXPECT_EQ(m[2].Usage->InputTokens, 20);
  EXPECT_EQ(m[2].Usage->OutputTokens, 2);
  EXPECT_EQ(m[2].Usage->CachedInputTokens, 0);
  EXPECT_EQ(m[2].Usage->ReasoningOutputTokens, 4);
}

TEST(ConvertTest, PathHints) {
  struct Case {
    const char* name;
    std::string tool;
    nlohmann::json input;
    // The free text of a custom tool call; empty for calls with JSON arguments.
    std::string raw;
    std::vector<std::string> hints;
    std::string cwd = "";  // the session's working directory
  };
  // The repeated a.go must give one hint. The indented "Move to" line and the "Add File" line
  // without a name must give none, and the file outside /w keeps its full path.
  const std::string patch =
      "*** Begin Patch\n*** Update File: /w/src/a.go\n@@\n*** Update File: /w/src/a.go\n"
      "  *** Move to: /w/src/c.go\n*** Rename File: /w/old.txt\n*** New Name: /w/new.txt\n"
      "*** Delete File: /elsewhere/b.txt\n*** Add File:   \n*** End Patch";
  // In the row on file keys, "path" and "file" both name /w/a and give one "a", then "filename"
  // and "file_path" follow, although the input lists "file_path" first. The last rows check which
  // folder a relative path is taken in: the call's workdir, else the session's folder.
  const std::vector<Case> cases = {
      {"patch headers",
       "apply_patch",
       {{"input", patch}},
       patch,
       {"src/a.go", "old.txt", "new.txt", "/elsewhere/b.txt"}},
      {"patch from the input map", "apply_patch", {{"input", "*** Add File: /w/x\n"}}, "", {"x"}},
      {"patch looks at nothing else", "apply_patch", {{"path", "/w/p"}}, "", {}},
      {"file keys in order",
       "view_image",
       {{"file_path", "/w/d"}, {"path", "/w/a"}, {"file", "/w/a"}, {"filename", "rel/c"}},
       "",
       {"a", "rel/c", "d"}},
      {"a plain word list gives nothing", "shell", {{"command", {"touch", "x"}}}, "", {}},
      {"bash -lc script writing two files through a heredoc and tee",
       "shell",
       {{"command",
         {"bash", "-lc", "cat > a.txt <<'EOF'\nx > not-a-file\nEOF\necho hi | tee b.txt c.txt"}},
        {"workdir", "/w"}},
       "",
       {"a.txt", "b.txt", "c.txt"}},
      {"apply_patch as a word list, in its workdir",
       "shell",
       {{"command", {"apply_patch", "*** Begin Patch\n*** Add File: n.txt\n+n\n*** End Patch"}},
        {"workdir", "/w/sub"}},
       "",
       {"sub/n.txt"}},
      {"a script feeding apply_patch through a heredoc",
       "shell",
       {{"command",
         {"bash", "-lc",
          "apply_patch <<'EOF'\n*** Begin Patch\n*** Update File: u.txt\n@@\n-a\n+b\n"
          "*** End Patch\nEOF"}},
        {"workdir", "/w"}},
       "",
       {"u.txt"}},
      {"a patch of a session started in a subfolder",
       "apply_patch",
       {{"input", "*** Update File: config.py\n"}},
       "*** Update File: config.py\n",
       {"src/config.py"},
       "/w/src"},
      {"a path key in a subfolder session",
       "view_image",
       {{"path", "img.png"}},
       "",
       {"src/img.png"},
       "/w/src"},
      {"a command in a subfolder session",
       "shell_command",
       {{"command", "touch t"}},
       "",
       {"src/t"},
       "/w/src"},
      {"workdir before the session's folder",
       "shell_command",
       {{"command", "touch t"}, {"workdir", "/w/lib"}},
       "",
       {"lib/t"},
       "/w/src"},
      {"cmd with workdir",
       "exec_command",
       {{"cmd", "touch out.txt"}, {"workdir", "/w/sub"}},
       "",
       {"sub/out.txt"}},
      {"command before cmd",
       "shell_command",
       {{"command", "touch a"}, {"cmd", "touch b"}},
       "",
       {"a"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure, as all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractPathHints(c.tool, c.input, c.raw, "/w", c.cwd), c.hints);
  }
}

// The first call is made in the header's /w/src. The turn context then moves the session to
// /w/lib, which applies to the second call but not to the first.
TEST(ConvertTest, SessionFolderFollowsTheHeaderAndEachTurn) {
  auto records = parseLines({
      R"({"timestamp":"T0","type":"session_meta","payload":{"id":"s1","cwd":"/w/src"}})",
      user("T1", "go"),
      call("T2", "shell_command", "c1", R"({"command":"touch a"})"),
      R"({"timestamp":"T3","type":"turn_context","payload":{"cwd":"/w/lib","model":"m"}})",
      call("T4", "shell_command", "c2", R"({"command":"touch b"})"),
  });
  auto exchanges = buildExchangesFromRecords(records, "/w");
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_EQ(exchanges[0].Messages.size(), 3u);
  // The hint is relative to the workspace root /w, not to the folder in which the command ran.
  EXPECT_THAT(exchanges[0].Messages[1].PathHints, ElementsAre("src/a"));
  EXPECT_THAT(exchanges[0].Messages[2].PathHints, ElementsAre("lib/b"));
}

// The last two rows pin the fallback: a known name in another case and a name not in the table
// both give "unknown".
TEST(ConvertTest, ToolTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shell", "shell"},
      {"exec_command", "shell"},
      {"shell_command", "shell"},
      {"view_image", "read"},
      {"apply_patch", "write"},
      {"update_plan", "task"},
      {"read_mcp_resource", "generic"},
      {"list_mcp_resources", "generic"},
      {"list_mcp_resource_templates", "generic"},
      {"Shell", "unknown"},
      {"web_search", "unknown"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(toolTypeFor(name), type) << name;
}

TEST(ConvertTest, DebugDumpWritesNumberedRecords) {
  testing::TempHome home;
  auto records = parseLines({kHeader, user("t1", "go")});
  ASSERT_TRUE(writeDebugRawFiles(home.path(), "s1", records).has_value());
  // Files are numbered from 1, so 2.json holds records[1], the prompt.
  auto second = quirn::base::ReadFile(home.path() + "/.tarnwick/debug/s1/2.json");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(nlohmann::json::parse(*second), records[1]);
  // A session id that would lead out of the debug folder has to be refused with an error.
  EXPECT_FALSE(writeDebugRawFiles(home.path(), "../escape", records).has_value());
}

// Two blank lines hold no record, which is a success without a session. A file that is not there
// must be an error instead, so the two cases stay distinct.
TEST(ConvertTest, EmptyFileGivesNoSession) {
  testing::TempHome home;
  const std::string file = home.path() + "/empty.jsonl";
  testing::WriteText(file, "\n\n");
  auto chat = processSessionToAgentChat(codexSessionInfo{"x", file, nullptr}, "/w", false);
  ASSERT_TRUE(chat.has_value());
  EXPECT_FALSE(chat->has_value());
  auto missing =
      processSessionToAgentChat(codexSessionInfo{"x", file + ".gone", nullptr}, "/w", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to read session data: "));
}

}  // namespace
}  // namespace tarnwick::codexcli
