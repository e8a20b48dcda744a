/*
 * Checks the conversion from parsed Droid blocks to the shared session schema. Small builders make
 * blocks and sessions in memory, and most tests pass them through GenerateAgentSession and compare
 * grouping, tool records, path hints, times and usage. Shape flattens the result into short
 * strings so that a whole session can be compared at once. Two further tests parse recorded
 * session files from the test data folder first, so they cover the parser and the conversion
 * together.
 */
#include "tarnwick-cli/pkg/providers/droidcli/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick-cli/pkg/providers/droidcli/parser.h"
#include "tarnwick-cli/pkg/providers/droidcli/tool_format.h"

namespace tarnwick::droidcli {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The id is taken from the first three characters of the text; substr copes with shorter texts
// such as "a", which gives "m-a".
fdBlock Text(const std::string& role, const std::string& text, const std::string& ts = "",
             bool reasoning = false) {
  fdBlock b;
  b.Kind = fdBlockText;
  b.Role = role;
  b.Text = text;
  b.Timestamp = ts;
  b.IsReasoning = reasoning;
  b.MessageID = "m-" + text.substr(0, 3);
  return b;
}

// The model is padded with blanks so that trimming shows in the result, and the invocation time
// equals the block's time, from which an empty id is later replaced.
fdBlock Tool(const std::string& name, const std::string& input, const std::string& ts = "",
             const std::string& id = "t1") {
  fdBlock b;
  b.Kind = fdBlockToolCall;
  b.Role = "agent";
  b.Timestamp = ts;
  b.Model = " m ";
  b.Tool = std::make_shared<fdToolCall>();
  b.Tool->ID = id;
  b.Tool->Name = name;
  b.Tool->Input = input;
  b.Tool->InvokedAt = ts;
  return b;
}

// An empty title is allowed and makes the conversion use its default heading.
fdBlock Summary(const std::string& title, const std::string& body, const std::string& ts = "") {
  fdBlock b;
  b.Kind = fdBlockSummary;
  b.Role = "agent";
  b.Timestamp = ts;
  b.Summary = std::make_shared<fdSummary>(fdSummary{title, body});
  return b;
}

// The creation time "C0" is a plain marker: the conversion carries times as text and does not
// parse them.
fdSession Session(std::vector<fdBlock> blocks, const std::string& root = "/w") {
  fdSession s;
  s.ID = "abc";
  s.CreatedAt = "C0";
  s.WorkspaceRoot = root;
  s.Slug = "slug";
  s.Blocks = std::move(blocks);
  return s;
}

// "role:kind" per message, one list per exchange.
std::vector<std::vector<std::string>> Shape(const schema::SessionData& data) {
  std::vector<std::vector<std::string>> out;
  for (const schema::Exchange& e : data.Exchanges) {
    std::vector<std::string> messages;
    for (const schema::Message& m : e.Messages) {
      // A message with a tool is shown by the tool's name; otherwise the first content part stands
      // for the message, and further parts would not be seen.
      std::string kind =
          m.Tool ? "tool:" + m.Tool->Name
                 : (m.Content.empty() ? "none" : m.Content[0].Type + ":" + m.Content[0].Text);
      messages.push_back(m.Role + ":" + kind);
    }
    out.push_back(std::move(messages));
  }
  return out;
}

// Runs a table of block lists and compares the messages of each exchange, then the two inputs that
// must fail.
TEST(GenerateAgentSessionTest, Grouping) {
  struct Case {
    const char* name;
    std::vector<fdBlock> blocks;
    std::vector<std::vector<std::string>> want;
  };
  // The first case spells the second prompt's role "User" to show that case is ignored. The
  // reminder case expects "one" and "two" in the same exchange, since a reminder between two
  // replies must not split them.
  const Case cases[] = {
      {"two prompts open two exchanges",
       {Text("user", "first"), Text("agent", "reply"), Tool("Read", "{}"), Text("User", "second"),
        Text("agent", "done")},
       {{"user:text:first", "agent:text:reply", "agent:tool:Read"},
        {"user:text:second", "agent:text:done"}}},
      {"two user messages in a row share one exchange",
       {Text("user", "a"), Text("user", "b"), Text("agent", "c", "", true)},
       {{"user:text:a", "user:text:b", "agent:thinking:c"}}},
      {"a leading compaction summary forms an exchange without a prompt",
       {Summary("", " the story so far "), Text("user", "go on"), Text("agent", "ok")},
       {{"agent:thinking:**Summary**\n\nthe story so far"}, {"user:text:go on", "agent:text:ok"}}},
      {"a reminder-only user message opens nothing",
       {Text("user", "ask"), Text("agent", "one"),
        Text("user", "<system-reminder>todo list empty</system-reminder>"), Text("agent", "two")},
       {{"user:text:ask", "agent:text:one", "agent:text:two"}}},
      {"a prompt keeps its text without reminders",
       {Text("user", "<system-reminder>x</system-reminder>\nFix it")},
       {{"user:text:Fix it"}}},
  };
  for (const Case& c : cases) {
    fdSession s = Session(c.blocks);
    auto data = GenerateAgentSession(&s, "");
    ASSERT_TRUE(data) << c.name << ": " << data.error().message();
    EXPECT_EQ(Shape(*data), c.want) << c.name;
    for (size_t i = 0; i < data->Exchanges.size(); ++i) {
      // Ids are the session's id and the exchange's position from 0, so the first is "abc:0".
      EXPECT_EQ(data->Exchanges[i].ExchangeID, "abc:" + std::to_string(i)) << c.name;
    }
  }
  // The only block cleans to an empty text, so no exchange is formed and the conversion reports an
  // error, not an empty session.
  fdSession none = Session({Text("user", "<system-reminder>only</system-reminder>")});
  auto failed = GenerateAgentSession(&none, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "session contains no conversational exchanges");
  EXPECT_EQ(GenerateAgentSession(nullptr, "").error().message(), "session is nil");
}

// Puts four kinds of record after one prompt and checks the tool fields each ends with.
TEST(GenerateAgentSessionTest, ToolRecords) {
  // A result without its call has an empty id, so its UseID has to come from the invocation time.
  fdBlock unpaired = Tool("tool_result", "", "2025-03-01T10:20:30Z", "");
  unpaired.Tool->Result = std::make_shared<fdToolResult>(fdToolResult{"  out  ", false});
  fdBlock risky = Tool("Execute", R"({"command":"ls"})", "T", "x");
  risky.Tool->RiskLevel = "high";
  risky.Tool->RiskReason = " deletes files ";
  // A reason of blanks must not leave a dangling dash in the summary, and a result of blanks must
  // still give an output, with empty content and the error flag kept.
  fdBlock blank_reason = Tool("Execute", R"({"command":"ls"})", "T", "y");
  blank_reason.Tool->RiskLevel = "low";
  blank_reason.Tool->RiskReason = "   ";
  blank_reason.Tool->Result = std::make_shared<fdToolResult>(fdToolResult{"  ", true});
  fdBlock todo;
  todo.Kind = fdBlockTodo;
  todo.Role = "agent";
  todo.Timestamp = "2025-03-01T10:20:30Z";
  todo.Todo = std::make_shared<fdTodoState>(fdTodoState{{{" Ship ", " done "}}});
  fdSession s = Session({Text("user", "go"), unpaired, risky, blank_reason, todo});
  auto data = GenerateAgentSession(&s, "");
  ASSERT_TRUE(data) << data.error().message();
  const auto& m = data->Exchanges[0].Messages;
  // The prompt and the four records give one message each, so the indexes below follow the order
  // of the blocks. The check is fatal because the lines after it index up to 4.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[1].Tool->Type, "generic");
  // The time's colons are gone, while its dashes stay.
  EXPECT_EQ(m[1].Tool->UseID, "tool-2025-03-01T102030Z");
  EXPECT_EQ(m[1].Tool->Output, nlohmann::json({{"content", "out"}, {"isError", false}}));
  EXPECT_EQ(m[1].Tool->FormattedMarkdown, "Output: out");
  EXPECT_EQ(m[2].Tool->Summary, "Risk level: high \u2014 deletes files");
  EXPECT_EQ(m[2].Tool->Type, "shell");
  EXPECT_EQ(m[2].Model, "m");
  EXPECT_TRUE(m[2].Tool->Output.is_null()) << "no result, no output";
  EXPECT_EQ(m[3].Tool->Summary, "Risk level: low");
  EXPECT_EQ(m[3].Tool->Output, nlohmann::json({{"content", ""}, {"isError", true}}));
  EXPECT_EQ(m[4].Tool->Name, "todo_state");
  EXPECT_EQ(m[4].Tool->Type, "task");
  EXPECT_EQ(m[4].Tool->UseID, "todo_2025-03-01T102030Z");
  EXPECT_EQ(m[4].Tool->Input,
            nlohmann::json({{"items", {{{"description", "Ship"}, {"status", "done"}}}}}));
  EXPECT_EQ(m[4].Tool->FormattedMarkdown, "Todo Update:\n- [x] Ship (done)");
  EXPECT_TRUE(m[4].Model.empty());
}

TEST(GenerateAgentSessionTest, PathHints) {
  // The first case has the workdir itself as a hint, and of the copy just the file written. The
  // second shows key order, with "path" ahead of "file_path", a number skipped and a file outside
  // the root left absolute. The third names src/a.py twice and expects it once. The last has the
  // patch's file ahead of the command's.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"command":"cp a.txt b.txt","workdir":"/w/sub"})", {"sub", "sub/b.txt"}},
      {R"({"file_path":"/w/src/a.go","path":["/w/x","/elsewhere/y",3],"target":"rel/t"})",
       {"x", "/elsewhere/y", "src/a.go", "rel/t"}},
      {R"({"input":"*** Begin Patch\n*** Update File: src/a.py\n*** Add File: /w/docs/b.md\n)"
       R"(*** Update File: src/a.py\n*** End Patch"})",
       {"src/a.py", "docs/b.md"}},
      {R"({"patch":"*** Delete File: old.txt","cmd":"touch new.txt"})", {"old.txt", "new.txt"}},
  };
  for (const auto& [input, want] : cases) {
    // No session folder is given, so relative paths are taken in the root unless the input names a
    // folder.
    EXPECT_EQ(extractPathHints(decodeInput(input), "/w"), want) << input;
  }
  // The same extraction through the whole conversion: ApplyPatch carries its patch under "input",
  // and both files named there must reach the message.
  fdSession s = Session(
      {Text("user", "go"), Tool("ApplyPatch", R"({"input":"*** Update File: a.py\n*** Update )"
                                              R"(File: b.py"})")});
  auto data = GenerateAgentSession(&s, "");
  ASSERT_TRUE(data);
  const schema::Message& patch = data->Exchanges[0].Messages[1];
  EXPECT_EQ(patch.Tool->Type, "write");
  EXPECT_THAT(patch.PathHints, ElementsAre("a.py", "b.py"));
}

TEST(GenerateAgentSessionTest, TimesUsageAndRoot) {
  // The first time is padded to show trimming. The last message has no time, so the exchange must
  // still end at "T2", the last time known.
  fdSession s =
      Session({Text("user", "go", " T1 "), Tool("Read", "{}", "T2"), Text("agent", "x", "")});
  // A blank creation time and an empty folder force the fallbacks: the first exchange's start "T1"
  // and the given folder, trimmed to "/given".
  s.CreatedAt = " ";
  s.WorkspaceRoot = "";
  // Five different numbers, so that two counts swapped in the copy would show.
  s.TokenUsage = std::make_shared<fdTokenUsage>(fdTokenUsage{1, 2, 3, 4, 5});
  auto data = GenerateAgentSession(&s, " /given ");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->WorkspaceRoot, "/given");
  EXPECT_EQ(data->CreatedAt, "T1");
  EXPECT_EQ(data->UpdatedAt, "T2");
  EXPECT_EQ(data->Provider.ID, "droid-cli");
  EXPECT_EQ(data->Provider.Name, "Factory Droid CLI");
  const auto& m = data->Exchanges[0].Messages;
  EXPECT_EQ(data->Exchanges[0].StartTime, "T1");
  EXPECT_EQ(data->Exchanges[0].EndTime, "T2");
  // Usage belongs to the session as a whole and is set on the last message alone, so the two
  // before it must have none.
  EXPECT_FALSE(m[0].Usage);
  EXPECT_FALSE(m[1].Usage);
  ASSERT_TRUE(m[2].Usage);
  EXPECT_EQ(m[2].Usage->InputTokens, 1);
  EXPECT_EQ(m[2].Usage->CacheCreationInputTokens, 3);
  EXPECT_EQ(m[2].Usage->CacheReadInputTokens, 4);
  EXPECT_EQ(m[2].Usage->ThinkingTokens, 5);

  // Without any block time the exchange's times stay empty, and the update time falls back to the
  // creation time "stem".
  fdSession untimed = Session({Text("user", "go"), Text("agent", "x")});
  untimed.CreatedAt = "stem";
  auto plain = GenerateAgentSession(&untimed, "");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->Exchanges[0].StartTime.empty());
  EXPECT_TRUE(plain->Exchanges[0].EndTime.empty());
  EXPECT_EQ(plain->CreatedAt, "stem");
  EXPECT_EQ(plain->UpdatedAt, "stem");
  EXPECT_THAT(plain->Exchanges[0].Messages[0].PathHints, IsEmpty());
}

// Converts a recorded session with two prompts. The expected texts, counts and times mirror that
// file, so a change to it has to be matched here.
TEST(GenerateAgentSessionTest, RealShapeSession) {
  auto parsed = parseFactorySession(std::string(QUIRN_TESTDATA_DIR) +
                                    "/droidcli/real/-home-dev-proj/"
                                    "b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d.jsonl");
  // Fatal, because the next line dereferences the parsed session.
  ASSERT_TRUE(parsed);
  auto data = GenerateAgentSession(&*parsed, "");
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->Exchanges.size(), 2u);
  const auto& first = data->Exchanges[0].Messages;
  EXPECT_EQ(first[0].Role, "user");
  ASSERT_EQ(first[0].Content.size(), 1u);
  EXPECT_EQ(first[0].Content[0].Text, "Add a --verbose flag to the CLI and a test for it")
      << "the three reminders are not prompts of their own";
  // Hints are gathered by tool type across both exchanges, so each list checks the order within
  // its own type and not between the two.
  std::vector<std::string> writes, shells;
  for (const auto& exchange : data->Exchanges) {
    for (const auto& m : exchange.Messages) {
      if (!m.Tool) continue;
      for (const std::string& hint : m.PathHints) {
        if (m.Tool->Type == "write") writes.push_back(hint);
        if (m.Tool->Type == "shell") shells.push_back(hint);
      }
    }
  }
  EXPECT_THAT(writes,
              ElementsAre("src/cli.py", "tests/test_verbose.py", "pyproject.toml", "README.md"));
  EXPECT_THAT(shells, ElementsAre("test.log"));
  EXPECT_EQ(data->Exchanges[1].Messages[0].Content[0].Text,
            "README に --verbose の使い方を追記して、最新の pytest の書き方も調べて");
  const schema::Message& last = data->Exchanges[1].Messages.back();
  // Fatal, as the output count is read through the optional right after.
  ASSERT_TRUE(last.Usage);
  EXPECT_EQ(last.Usage->OutputTokens, 2311);
  EXPECT_EQ(data->UpdatedAt, "2025-11-03T10:03:55.900Z");
}

// Started in <project>/pkg, in today's shapes: the hints are the project's
// paths, a command that printed nothing has its output, the risk comes from
// Execute's input, todo and compaction records are messages.
TEST(GenerateAgentSessionTest, RealShapeSessionInASubfolder) {
  auto parsed = parseFactorySession(std::string(QUIRN_TESTDATA_DIR) +
                                    "/droidcli/real/-home-dev-proj-pkg/"
                                    "c4d5e6f7-0a1b-4c2d-9e3f-4a5b6c7d8e9f.jsonl");
  ASSERT_TRUE(parsed);
  auto data = GenerateAgentSession(&*parsed, "/home/dev/proj");
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->WorkspaceRoot, "/home/dev/proj");
  // One prompt and seven agent messages in a single exchange; the indexes used below count along
  // this list.
  EXPECT_EQ(Shape(*data), (std::vector<std::vector<std::string>>{{
                              "user:text:Copy a.txt to b.txt, stamp the build and add new.py",
                              "agent:tool:todo_state",
                              "agent:tool:Execute",
                              "agent:tool:Execute",
                              "agent:tool:Create",
                              "agent:tool:todo_state",
                              "agent:thinking:**Summary**\n\nCopied a.txt, stamped build.txt and "
                              "created new.py.",
                              "agent:text:Done: b.txt, build.txt and new.py are in place.",
                          }}));
  const auto& m = data->Exchanges[0].Messages;
  // The command names b.txt relative to the session's folder, so the hint gains "pkg/" once the
  // project is the root.
  EXPECT_THAT(m[2].PathHints, ElementsAre("pkg/b.txt"));
  EXPECT_THAT(m[3].PathHints, ElementsAre("pkg/build.txt"));
  EXPECT_THAT(m[4].PathHints, ElementsAre("pkg/new.py"));
  EXPECT_EQ(m[2].Tool->Output, nlohmann::json({{"content", ""}, {"isError", false}}))
      << "a command that printed nothing has finished all the same";
  EXPECT_EQ(m[3].Tool->Output, nlohmann::json({{"content", ""}, {"isError", false}}));
  EXPECT_EQ(m[2].Tool->Summary, "Risk level: low \u2014 Copies one file inside the project");
  EXPECT_EQ(m[3].Tool->Summary, "Risk level: medium \u2014 Writes build.txt");
  EXPECT_EQ(m[1].Tool->FormattedMarkdown,
            "Todo Update:\n- [\u26A1] Inspect repository (in_progress)\n- [ ] Summarize (pending)");

  // Without the project the session's own folder is the root, as before.
  auto alone = GenerateAgentSession(&*parsed, "");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->WorkspaceRoot, "/home/dev/proj/pkg");
  // The same message as m[2] above, now without "pkg/", because the root and the session's folder
  // are the same.
  EXPECT_THAT(alone->Exchanges[0].Messages[2].PathHints, ElementsAre("b.txt"));
  // A session of another folder keeps its own root.
  fdSession other =
      Session({Text("user", "go"), Tool("Create", R"({"file_path":"/x/n.py"})")}, "/x");
  // "/x" does not lie inside the given project, so the project is ignored and n.py is named
  // relative to "/x".
  auto elsewhere = GenerateAgentSession(&other, "/home/dev/proj");
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->WorkspaceRoot, "/x");
  EXPECT_THAT(elsewhere->Exchanges[0].Messages[1].PathHints, ElementsAre("n.py"));
}

}  // namespace
}  // namespace tarnwick::droidcli
