/*
 * Checks the session conversion on small hand-built records and on transcripts from the test data
 * folder. The builder functions produce records with short times such as "T1", which works because
 * the converter copies timestamps as plain text. The transcripts are read through JSONLParser, so
 * those tests depend on the parser as well. One test compares a whole converted session with a
 * stored golden file; the others each look at a few rules, such as exchange boundaries, result
 * merging, usage, path hints, slugs and refusals.
 */
#include "tarnwick-cli/pkg/providers/claudecode/conversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::claudecode {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Also the folder name under which the debug dump test expects its files.
constexpr const char* kSession = "33333333-3333-4333-8333-333333333333";

// QUIRN_TESTDATA_DIR is a macro that the build has to define as the path of the test data.
std::string ConvertFixture(const std::string& name) {
  return std::string(QUIRN_TESTDATA_DIR) + "/claudecode/convert/" + name;
}

std::vector<JSONLRecord> LoadFixture() {
  JSONLParser parser;
  auto records = parser.parseSessionFile(ConvertFixture("session.jsonl"));
  // An ASSERT cannot be used in a function that returns a value, so a parse failure is recorded
  // here and an empty list is returned; the caller's size check then stops the test.
  EXPECT_TRUE(records);
  return records ? std::move(*records) : std::vector<JSONLRecord>{};
}

// The records all name the same source file and are numbered from 1 in the order of the list.
std::vector<JSONLRecord> Records(std::initializer_list<json> data) {
  std::vector<JSONLRecord> records;
  int64_t line = 0;
  for (const json& d : data) records.push_back({d, "t.jsonl", ++line});
  return records;
}

// The content may be a plain string, as in a typed prompt, or an array of items. Arrays of items
// are spelled json::array by the callers, because nlohmann reads a braced list of string and value
// pairs as an object.
json User(const std::string& uuid, const std::string& ts, json content) {
  return {{"type", "user"}, {"uuid", uuid}, {"timestamp", ts}, {"message", {{"content", content}}}};
}

json Assistant(const std::string& uuid, const std::string& ts, json content, json extra = {}) {
  json record = {{"type", "assistant"},
                 {"uuid", uuid},
                 {"timestamp", ts},
                 {"message", {{"content", content}}}};
  // The default extra is a null value and is skipped. The update is shallow: a "message" in extra
  // replaces the whole message built above, so a caller that adds a model or usage must repeat the
  // content there.
  if (extra.is_object()) record.update(extra);
  return record;
}

// Only a content item; it has to be put in an array and passed to Assistant to become a record.
json ToolUse(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

// A result travels in a record of type "user" whose first content item is the tool_result, and
// that item is what separates it from a prompt.
json ToolResult(const std::string& uuid, const std::string& ts, const std::string& use_id,
                json content) {
  return User(
      uuid, ts,
      json::array({{{"type", "tool_result"}, {"tool_use_id", use_id}, {"content", content}}}));
}

// Covers the whole path from a parsed file to the delivered session. The root argument is empty,
// so the workspace root has to come from the cwd in the records.
TEST(ConvertToAgentChatSession, GoldenSession) {
  std::vector<JSONLRecord> records = LoadFixture();
  // The ten records include the warm-up at the start, which the conversion skips but the raw data
  // keeps.
  ASSERT_EQ(records.size(), 10u);
  auto chat = convertToAgentChatSession(kSession, std::move(records), "", false);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->SessionID, kSession);
  EXPECT_EQ(chat->CreatedAt, "2025-03-01T09:00:00Z") << "the leading warm-up does not count";
  EXPECT_EQ(chat->Slug, "add-a-config-loader");
  ASSERT_NE(chat->SessionData, nullptr);
  EXPECT_TRUE(schema::Validate(*chat->SessionData));

  const std::string got = schema::ToJson(*chat->SessionData).dump(2) + "\n";
  const std::string golden_path = ConvertFixture("session.golden.json");
  // With UPDATE_GOLDEN set, the file is rewritten before it is read, so the comparison below then
  // compares the new output with itself. After such a run the change in the golden file has to be
  // read by hand.
  if (std::getenv("UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << got;
  auto want = quirn::base::ReadFile(golden_path);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(got, *want);

  // The raw data keeps every record, the dropped warm-up first, one sorted
  // compact object per line; tool inputs carry the "_cwd" the formatter set.
  std::vector<std::string> lines;
  // The loop header has no step; each round moves start behind the newline it found. Text after
  // the last newline would fail the ASSERT, so this also proves that the last record ends with
  // one.
  for (size_t start = 0; start < chat->RawData.size();) {
    const size_t end = chat->RawData.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(chat->RawData.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 10u);
  // Index 0 is the warm-up record. Keys are sorted, which puts "cwd" before "isSidechain" and
  // makes a prefix check possible.
  EXPECT_TRUE(lines[0].starts_with("{\"cwd\":\"/work/app\",\"isSidechain\":true")) << lines[0];
  auto write_record = quirn::base::json::Parse(lines[3]);
  ASSERT_TRUE(write_record);
  // The tool call is the third content item of the fourth record. Finding the key here shows that
  // the raw text was encoded after the tools were formatted.
  EXPECT_EQ((*write_record)["message"]["content"][2]["input"]["_cwd"], "/work/app");
}

// One result matches the call "t1" and one names an id that no tool has, so the effect of each on
// the message and on the exchange can be told apart.
TEST(GenerateAgentSession, ToolResultMergesIntoToolUseAndMovesEndTime) {
  auto records = Records({
      User("u1", "T1", "run it"),
      Assistant("a1", "T2", json::array({ToolUse("t1", "Bash", {{"command", "make"}})})),
      ToolResult("r1", "T3", "t1", "built"),
      ToolResult("r2", "T4", "nope", "unmatched"),
  });
  auto session = GenerateAgentSession("s", records, "/p");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Exchanges.size(), 1u);
  const schema::Exchange& exchange = session->Exchanges[0];
  EXPECT_EQ(exchange.ExchangeID, "s:0");
  EXPECT_EQ(exchange.StartTime, "T1");
  EXPECT_EQ(exchange.EndTime, "T4") << "an unmatched result still moves the end";
  // The two result records add no messages of their own; only the prompt and the call remain.
  ASSERT_EQ(exchange.Messages.size(), 2u);
  const schema::Message& agent = exchange.Messages[1];
  // The call was made at T2, but the message takes the time of its matching result. The unmatched
  // result at T4 does not touch it.
  EXPECT_EQ(agent.Timestamp, "T3");
  ASSERT_TRUE(agent.Tool);
  // The result record has no is_error key, which counts as false.
  EXPECT_EQ(agent.Tool->Output, json({{"content", "built"}, {"is_error", false}}));
  EXPECT_EQ(agent.Tool->Type, "shell");
  // The text holds the command as well as its output, so formatting must have run after the result
  // was merged.
  EXPECT_EQ(agent.Tool->FormattedMarkdown, "\n`make`\n\n```text\nbuilt\n```\n");
}

// Six records give three exchanges: the early assistant record alone, the prompt "u1" with its
// side conversation, and the lone prompt "u2".
TEST(GenerateAgentSession, ExchangeShapes) {
  auto records = Records({
      Assistant("a0", "T0", json::array({{{"type", "text"}, {"text", "before any prompt"}}})),
      User("u1", "T1", ""),
      {{"type", "user"},
       {"uuid", "side"},
       {"timestamp", "T2"},
       {"isSidechain", true},
       {"message", {{"content", "sub agent prompt"}}}},
      Assistant("a1", "T3",
                json::array({{{"type", "text"}, {"text", ""}},
                             {{"type", "thinking"}, {"thinking", "hmm"}}}),
                {{"isSidechain", true}}),
      {{"type", "system"}, {"uuid", "x"}, {"timestamp", "T4"}},
      User("u2", "T5", json::array({{{"type", "text"}, {"text", ""}}, {{"type", "image"}}})),
  });
  auto session = GenerateAgentSession("s", records, "");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Exchanges.size(), 3u);
  // An assistant record before any prompt opens an exchange of its own.
  EXPECT_EQ(session->Exchanges[0].Messages.size(), 1u);
  // Such an exchange has no user message, so code that reads exchanges cannot rely on the first
  // message being a prompt.
  EXPECT_EQ(session->Exchanges[0].Messages[0].Role, "agent");

  const schema::Exchange& second = session->Exchanges[1];
  ASSERT_EQ(second.Messages.size(), 3u);
  EXPECT_EQ(second.Messages[0].Content.size(), 1u) << "an empty prompt is one empty part";
  // The side prompt is a user record in the transcript, but it joins the open exchange as an agent
  // message and does not start a new one.
  EXPECT_EQ(second.Messages[1].Role, "agent");
  EXPECT_EQ(second.Messages[1].Metadata, json({{"isSidechain", true}}));
  ASSERT_EQ(second.Messages[2].Content.size(), 1u) << "empty agent text gives no part";
  EXPECT_EQ(second.Messages[2].Content[0].Type, "thinking");
  // The system record at T4 gives no message and does not move the end.
  EXPECT_EQ(second.EndTime, "T3");

  const schema::Exchange& third = session->Exchanges[2];
  EXPECT_EQ(third.ExchangeID, "s:2");
  EXPECT_EQ(third.EndTime, "") << "a lone prompt has no end";
  // Of the two items the image is dropped and the empty text is kept, which leaves one part.
  EXPECT_EQ(third.Messages[0].Content.size(), 1u);
}

// The extra map brings its own "message" with the model, the usage and the content again, since it
// replaces the one that Assistant builds. The record's cwd differs from the root so that relative
// and absolute paths can be told apart.
TEST(GenerateAgentSession, UsagePathHintsAndOutputs) {
  auto records = Records({
      User("u1", "T1", "go"),
      Assistant("a1", "T2",
                json::array({ToolUse("t0", "Read", {{"file_path", "/p/ignored.txt"}}),
                             ToolUse("t1", "Bash",
                                     {{"command", "touch a.txt b.txt && cp a.txt /p/c.txt"},
                                      {"file_path", "/p/b.txt"},
                                      {"paths", json::array({"/p/d", "", 3, "/elsewhere/e"})}})}),
                {{"cwd", "/p/sub"},
                 {"toolUseResult", {{"type", "update"}}},
                 {"message",
                  {{"model", "m1"},
                   {"content", json::array({ToolUse(
                                   "t1", "Bash",
                                   {{"command", "touch a.txt b.txt && cp a.txt /p/c.txt"},
                                    {"file_path", "/p/b.txt"},
                                    {"paths", json::array({"/p/d", "", 3, "/elsewhere/e"})}})})},
                   {"usage",
                    {{"input_tokens", 120.9},
                     {"output_tokens", 7},
                     {"cache_creation_input_tokens", -3.7},
                     {"cache_read_input_tokens", "12"}}}}}}),
  });
  auto session = GenerateAgentSession("s", records, "/p");
  ASSERT_TRUE(session);
  const schema::Message& agent = session->Exchanges[0].Messages[1];
  EXPECT_EQ(agent.Model, "m1");
  ASSERT_TRUE(agent.Usage);
  // The four counters cover one case each: the fraction 120.9 is cut to 120, the whole number 7 is
  // kept, -3.7 is cut toward zero to -3, and the text "12" is no number and counts as 0.
  EXPECT_EQ(agent.Usage->InputTokens, 120);
  EXPECT_EQ(agent.Usage->OutputTokens, 7);
  EXPECT_EQ(agent.Usage->CacheCreationInputTokens, -3);
  EXPECT_EQ(agent.Usage->CacheReadInputTokens, 0);
  // The order follows the input keys. First file_path gives "b.txt", then paths gives "d" and
  // "/elsewhere/e", which lies outside the root and stays absolute, while "" and 3 are skipped.
  // The command comes last: its relative names resolve against "/p/sub", "/p/c.txt" becomes
  // "c.txt", and "a.txt" is listed once although it is named twice.
  EXPECT_THAT(agent.PathHints,
              ElementsAre("b.txt", "d", "/elsewhere/e", "sub/a.txt", "sub/b.txt", "c.txt"));
  ASSERT_TRUE(agent.Tool);
  // No result record follows, so the output taken from toolUseResult stands, with null for the
  // file path that it lacks.
  EXPECT_EQ(agent.Tool->Output, json({{"filePath", nullptr}, {"type", "update"}}));
  // The key holds the workspace root and not the record's own cwd, which is "/p/sub".
  EXPECT_EQ(agent.Tool->Input["_cwd"], "/p");
}

// The session in the shapes Claude Code writes today, parsed as the watch
// parses it: the main transcript and its sub-agent's file.
std::vector<JSONLRecord> LoadRealSession() {
  JSONLParser parser;
  auto parsed =
      parser.parseProjectSessionsInternal(std::string(QUIRN_TESTDATA_DIR) + "/claudecode/real",
                                          "5d0c8a2e-7b1f-4c3a-9e6d-2f4b8a1c0e93", nullptr);
  EXPECT_TRUE(parsed) << parsed.error().message();
  std::vector<Session> sessions = parser.TakeSessions();
  // The sub-agent's file must not show up as a session of its own; its records belong to the main
  // one.
  EXPECT_EQ(sessions.size(), 1u);
  // EXPECT lets the function go on after a failure, so the empty case must be handled before
  // sessions[0] is read.
  return sessions.empty() ? std::vector<JSONLRecord>{} : std::move(sessions[0].Records);
}

// Sums the usage over all messages, so a reply whose figures were repeated on several messages
// would raise the totals as well as the count.
TEST(GenerateAgentSession, RealSessionCountsUsageOncePerReply) {
  std::vector<JSONLRecord> records = LoadRealSession();
  auto session = GenerateAgentSession("s", records, "");
  ASSERT_TRUE(session);
  // Every reply's content blocks are records of their own with the reply's
  // usage; the usage belongs to the reply once.
  schema::Usage total;
  size_t with_usage = 0;
  for (const schema::Exchange& exchange : session->Exchanges) {
    for (const schema::Message& message : exchange.Messages) {
      // Messages that carry no usage are passed over, prompts among them.
      if (!message.Usage) continue;
      ++with_usage;
      total.InputTokens += message.Usage->InputTokens;
      total.OutputTokens += message.Usage->OutputTokens;
      total.CacheReadInputTokens += message.Usage->CacheReadInputTokens;
    }
  }
  EXPECT_EQ(with_usage, 11u) << "eight replies of the session, three of its sub-agent";
  // Both sums are spelled out with eleven terms, one per reply, so that a wrong total can be
  // traced to a reply. They come to 1717 output tokens and 51 input tokens.
  EXPECT_EQ(total.OutputTokens, 412 + 188 + 164 + 58 + 77 + 210 + 31 + 140 + 301 + 96 + 40);
  EXPECT_EQ(total.InputTokens, 4 + 6 + 5 + 6 + 4 + 6 + 5 + 4 + 3 + 4 + 4);
}

TEST(GenerateAgentSession, ResultDetailsComeFromTheResultRecord) {
  std::vector<JSONLRecord> records = LoadRealSession();
  auto session = GenerateAgentSession("s", records, "");
  ASSERT_TRUE(session);
  // Searches all exchanges, since the tests know a tool only by its id. The pointer leads into the
  // session and is valid as long as that is; null means that no message has the id, so each use is
  // preceded by an ASSERT.
  auto tool_named = [&](const std::string& use_id) -> const schema::ToolInfo* {
    for (const schema::Exchange& exchange : session->Exchanges) {
      for (const schema::Message& message : exchange.Messages) {
        if (message.Tool && message.Tool->UseID == use_id) return &*message.Tool;
      }
    }
    return nullptr;
  };
  const schema::ToolInfo* write = tool_named("toolu_01Write7Kd9");
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->Output["type"], "create");
  EXPECT_EQ(write->Output["filePath"], "/home/dev/proj/src/config.py");
  // The result's own text is expected next to the details, not replaced by them.
  EXPECT_EQ(write->Output["content"], "File created successfully at: /home/dev/proj/src/config.py");
  const schema::ToolInfo* edit = tool_named("toolu_01EditQ2m4");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->Output["filePath"], "/home/dev/proj/README.md");
  EXPECT_FALSE(edit->Output.contains("type")) << "an edit's details name no type";
  // A failure's details are only a text: the result's own text stands.
  const schema::ToolInfo* failed = tool_named("toolu_01BashRun1");
  ASSERT_NE(failed, nullptr);
  // Comparing the whole object also rules out a "type" or "filePath" key, which checks of single
  // keys would miss.
  EXPECT_EQ(failed->Output,
            json({{"content", "ModuleNotFoundError: No module named 'yaml'"}, {"is_error", true}}));
  const schema::ToolInfo* sub_write = tool_named("toolu_01SubWr3x");
  ASSERT_NE(sub_write, nullptr);
  // The call was made by the sub-agent, so finding it shows that its messages are part of the same
  // session.
  EXPECT_EQ(sub_write->Output["filePath"], "/home/dev/proj/tests/test_config.py");
}

TEST(GenerateAgentSession, LocalCommandsAndCompactionAreSessionMetadata) {
  std::vector<JSONLRecord> records = LoadRealSession();
  auto chat = convertToAgentChatSession("s", std::move(records), "", false);
  ASSERT_TRUE(chat);
  const schema::SessionData& session = *chat->SessionData;
  EXPECT_TRUE(schema::Validate(session));
  // Three exchanges for three typed prompts: neither the local commands nor the compaction summary
  // may open one.
  ASSERT_EQ(session.Exchanges.size(), 3u);
  std::vector<std::string> prompts;
  for (const schema::Exchange& exchange : session.Exchanges) {
    ASSERT_EQ(exchange.Messages.front().Role, "user");
    // Uses at(0), which throws on a message without content, where operator[] would read out of
    // bounds.
    prompts.push_back(exchange.Messages.front().Content.at(0).Text);
  }
  EXPECT_THAT(prompts,
              ElementsAre("Add a YAML config loader to the app and document it in the README",
                          "Run the tests", "Also log which file was loaded"));
  const json& commands = session.Metadata["localCommands"];
  // Checked with ASSERT because the lines below index into the list.
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_TRUE(commands[0]["text"].get<std::string>().starts_with("<command-name>/model"));
  EXPECT_TRUE(
      commands[2]["text"].get<std::string>().starts_with("<local-command-stdout>Set model"));
  EXPECT_EQ(commands[0]["uuid"], "1a2b0013-3c4d-4013-8013-5e6f70000013");
  const json& summaries = session.Metadata["compactSummaries"];
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(
      summaries[0]["text"].get<std::string>().starts_with("This session is being continued"));
  // The slug is expected to come from the first typed prompt and not from the command "/model"; it
  // holds the first four words of that prompt.
  EXPECT_EQ(chat->Slug, "add-a-yaml-config");
}

// Three slash commands differ in what follows them: "c1" is followed by its printed output, "c2"
// directly by an assistant record, and "c3" by a meta record with the expanded prompt. The
// expected role of each command depends on that successor.
TEST(GenerateAgentSession, SlashCommandsThatTheModelAnswersArePrompts) {
  auto records = Records({
      User("u1", "T1", "first"),
      Assistant("a1", "T2", json::array({{{"type", "text"}, {"text", "one"}}})),
      // A local command while the exchange stands: it stays that exchange's.
      User("c1", "T3", "<command-name>/cost</command-name>\n<command-args></command-args>"),
      User("o1", "T4", "<local-command-stdout>Total cost: $0.12</local-command-stdout>"),
      Assistant("a2", "T5", json::array({{{"type", "text"}, {"text", "still one"}}})),
      // A command the model answers (a custom command written without its
      // expanded prompt record) opens the exchange of its answer.
      User("c2", "T6",
           "<command-message>review is running…</command-message>\n"
           "<command-name>/review</command-name>"),
      Assistant("a3", "T7", json::array({{{"type", "text"}, {"text", "reviewing"}}})),
      // With the expanded prompt record the prompt is that record.
      User("c3", "T8",
           "<command-message>init is analyzing…</command-message>\n"
           "<command-name>/init</command-name>"),
      {{"type", "user"},
       {"uuid", "m3"},
       {"timestamp", "T9"},
       {"isMeta", true},
       {"message",
        {{"content", json::array({{{"type", "text"}, {"text", "Analyze this codebase"}}})}}}},
      Assistant("a4", "T10", json::array({{{"type", "text"}, {"text", "analyzing"}}})),
      {{"type", "user"},
       {"uuid", "s1"},
       {"timestamp", "T11"},
       {"isCompactSummary", true},
       {"message", {{"content", "This session is being continued"}}}},
  });
  auto session = GenerateAgentSession("s", records, "/p");
  ASSERT_TRUE(session);
  std::vector<std::string> ids;
  for (const schema::Exchange& exchange : session->Exchanges) {
    std::string line;
    // Each id is followed by a space, which is why the expected texts below end in one.
    for (const schema::Message& message : exchange.Messages) line += message.ID + " ";
    ids.push_back(line);
  }
  // "c1" and "o1" are absent and leave the first exchange open for "a2". "c2" opens the exchange
  // of its answer, while for "c3" the expanded prompt "m3" takes that place. The summary "s1"
  // appears in none.
  EXPECT_THAT(ids, ElementsAre("u1 a1 a2 ", "c2 a3 ", "m3 a4 "));
  const json& commands = session->Metadata["localCommands"];
  // The three are "c1", its output "o1" and "c3"; "c2" is missing because it counts as a prompt.
  ASSERT_EQ(commands.size(), 3u) << commands.dump();
  EXPECT_EQ(commands[0]["uuid"], "c1");
  EXPECT_EQ(commands[1]["uuid"], "o1");
  EXPECT_EQ(commands[2]["uuid"], "c3");
  EXPECT_EQ(session->Metadata["compactSummaries"][0]["uuid"], "s1");
  // The search for the slug's prompt has to pass over a command as well and go on to the next
  // record.
  EXPECT_EQ(
      findFirstUserMessage("s", Records({User("c", "T", "<command-name>/model</command-name>"),
                                         User("u", "T", "real prompt")})),
      "real prompt");
}

// Most names are in mixed case to show that case does not matter. The last two cases, a name
// outside the table and an empty one, both give "unknown".
TEST(ClassifyToolType, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"MultiEdit", "write"},      {"str_replace_editor", "write"},
      {"Edit", "write"},           {"Read", "read"},
      {"WebFetch", "read"},        {"WebSearch", "search"},
      {"Glob", "search"},          {"Bash", "shell"},
      {"KillShell", "shell"},      {"TodoWrite", "task"},
      {"NotebookEdit", "task"},    {"Task", "generic"},
      {"ExitPlanMode", "generic"}, {"AskUserQuestion", "generic"},
      {"mcp__x", "unknown"},       {"", "unknown"},
  };
  // The name is added to the message because all cases share this one line.
  for (const auto& [name, type] : cases) EXPECT_EQ(classifyToolType(name), type) << name;
}

// Each record before "u3" breaks a different rule: array content, the word "warmup" in capitals,
// the meta flag, and an empty text.
TEST(FileSlugFromRootRecord, SkipsWarmupMetaAndArrayPrompts) {
  auto records = Records({
      User("u0", "T0", json::array({{{"type", "text"}, {"text", "Array prompt"}}})),
      User("u1", "T1", "Say WARMUP please"),
      {{"type", "user"}, {"isMeta", true}, {"message", {{"content", "Caveat: meta"}}}},
      User("u2", "T2", ""),
      User("u3", "T3", "Fix the @ sign & add #tags"),
  });
  EXPECT_EQ(findFirstUserMessage("s", records), "Fix the @ sign & add #tags");
  // The "@" is spelled as "at", and the slug stops after four words, so "&" and "#tags" play no
  // part.
  EXPECT_EQ(FileSlugFromRootRecord("s", records), "fix-the-at-sign");
  // With no usable prompt the slug is empty, and no other name is made up for it.
  EXPECT_EQ(FileSlugFromRootRecord("s", Records({User("u", "T", "warmup")})), "");
}

// Goes through the refusals in the order in which the converter tests for them: no records, only
// side-conversation records, no timestamp. A case that is accepted follows as the contrast.
TEST(ConvertToAgentChatSession, Refusals) {
  // Has to exist before the calls whose log lines are counted below.
  testing::LogCapture logs;
  EXPECT_FALSE(convertToAgentChatSession("s", {}, "", false));

  auto sidechain_only = Records({
      {{"type", "user"}, {"uuid", "w"}, {"isSidechain", true}, {"timestamp", "T"}},
  });
  EXPECT_FALSE(convertToAgentChatSession("s", sidechain_only, "", false));
  EXPECT_EQ(logs.WithMessage("Skipping warmup-only session").size(), 1u);

  // Written out by hand because the User builder always sets a timestamp.
  auto no_timestamp = Records({{{"type", "user"}, {"uuid", "u"}, {"message", {{"content", "x"}}}}});
  EXPECT_FALSE(convertToAgentChatSession("s", no_timestamp, "", false));
  EXPECT_EQ(logs.WithMessage("convertToAgentChatSession: No timestamp found in root record").size(),
            1u);

  // An empty timestamp text is accepted; the session's own time is then now.
  auto empty_timestamp = Records({User("u", "", "hello")});
  auto chat = convertToAgentChatSession("s", empty_timestamp, "/p", false);
  ASSERT_TRUE(chat);
  // The two times differ on purpose: the delivery copies the empty text, while the session data
  // falls back to the current time.
  EXPECT_EQ(chat->CreatedAt, "");
  EXPECT_FALSE(chat->SessionData->CreatedAt.empty());
  EXPECT_EQ(chat->SessionData->WorkspaceRoot, "/p");

  // The converter returns early on an empty list, so the failure of GenerateAgentSession itself
  // can only be reached by calling it directly.
  EXPECT_FALSE(GenerateAgentSession("s", {}, ""));
}

// Dumps three records and then one into the same folder. If the folder were not emptied in
// between, 3.json would remain from the first run.
TEST(WriteDebugRawFiles, ReplacesEarlierDump) {
  auto dir = quirn::base::MakeTempDir("", "claudecode-debug-");
  ASSERT_TRUE(dir);
  auto three = Records({User("a", "T", "1"), User("b", "T", "2"), User("c", "T", "3")});
  writeDebugRawFiles(*dir, kSession, three);
  const std::string folder = *dir + "/.tarnwick/debug/" + kSession;
  EXPECT_TRUE(quirn::base::FileExists(folder + "/3.json"));
  writeDebugRawFiles(*dir, kSession, Records({User("z", "T", "only")}));
  EXPECT_FALSE(quirn::base::FileExists(folder + "/3.json"));
  auto first = quirn::base::ReadFile(folder + "/1.json");
  ASSERT_TRUE(first);
  // The dump is indented JSON with a space after the colon, unlike the compact lines of RawData.
  // The uuid "z" shows that 1.json was written anew.
  EXPECT_NE(first->find("\"uuid\": \"z\""), std::string::npos) << *first;

  // An id that could leave the debug folder writes nothing.
  writeDebugRawFiles(*dir, "../escape", three);
  // From the debug folder, "../escape" would lead to this path, one level up.
  EXPECT_FALSE(quirn::base::FileExists(*dir + "/.tarnwick/escape"));
  (void)quirn::base::RemoveAll(*dir);
}

}  // namespace
}  // namespace tarnwick::claudecode
