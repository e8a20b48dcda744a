/*
 * Exercises the session parser on small records written to a temporary directory and on recorded
 * files under the test data root. Most tests start a LogCapture, run parseFactorySession on one
 * file, then compare the blocks, the identity fields and the captured messages. The capture has to
 * exist before the parse, because the log checks read only what it gathered. Texts and Calls
 * flatten a session's blocks into short strings, so one matcher can check order, pairing and
 * content together. The last tests call cleanUserText and decodeContent on literals without a
 * file.
 */
#include "tarnwick-cli/pkg/providers/droidcli/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::droidcli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Level = quirn::log::Level;

// Used both as a file stem under real/ and cut/ and as the ID the parse must give, so it has to
// match the recorded files.
constexpr const char* kSession = "b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// QUIRN_TESTDATA_DIR must be defined when this is compiled. The slash is added here, so rel starts
// without one.
std::string Testdata(const std::string& rel) {
  return std::string(QUIRN_TESTDATA_DIR) + "/droidcli/" + rel;
}

// Paths returned by Write hold only while the instance lives, since the destructor removes the
// directory with everything in it.
class TempDir {
 public:
  TempDir() : path_(*base::MakeTempDir("", "droid-parse-")) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  // Returns the full path so that a call can stand directly as the parser's argument. Writing the
  // same name again replaces the file, which the settings test relies on.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = base::path::Join(path_, name);
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(base::WriteFileAtomic(file, text, 0644));
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lists text blocks in file order as role:text. Reasoning has the text kind too, so it appears
// here as well and IsReasoning must be checked separately.
std::vector<std::string> Texts(const fdSession& session) {
  std::vector<std::string> out;
  for (const fdBlock& block : session.Blocks) {
    if (block.Kind == fdBlockText) out.push_back(block.Role + ":" + block.Text);
  }
  return out;
}

// Lists tool calls in block order as name#id, followed by =content once a result is paired.
// "Read#t1" therefore means no result at all, while an empty result would give "Read#t1=".
std::vector<std::string> Calls(const fdSession& session) {
  std::vector<std::string> out;
  for (const fdBlock& block : session.Blocks) {
    if (block.Kind != fdBlockToolCall) continue;
    std::string text = block.Tool->Name + "#" + block.Tool->ID;
    if (block.Tool->Result) text += "=" + block.Tool->Result->Content;
    out.push_back(text);
  }
  return out;
}

// Each case is parsed from a file named s.jsonl with no settings file beside it and no ProblemLog.
// An expected ID or CreatedAt of "s" is thus the file stem serving as the fallback.
TEST(ParseFactorySessionTest, OneLinePerCase) {
  struct Case {
    // Shown through SCOPED_TRACE when a check fails, so it should tell the cases apart.
    const char* name;
    std::string lines;
    std::function<void(const fdSession&, const LogCapture&)> check;
  };
  const Case cases[] = {
      {"a line that is no JSON is skipped with a warning",
       "{not json\n{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":"
       "\"text\",\"text\":\"hi\"}]}}\n",
       [](const fdSession& s, const LogCapture& logs) {
         // The bad first line does not stop the scan: the record after it still gives its block.
         EXPECT_THAT(Texts(s), ElementsAre("user:hi"));
         auto warned = logs.WithMessage("Skipping corrupted JSONL line");
         ASSERT_EQ(warned.size(), 1u);
         EXPECT_EQ(warned[0].level, Level::kWarn);
         // Lines are counted from 1.
         EXPECT_EQ(warned[0].Attr("line"), "1");
         // The file attribute is the base name, not the full temporary path.
         EXPECT_EQ(warned[0].Attr("file"), "s.jsonl");
       }},
      {"null, an array and a type that is no text", "null\n[1]\n{\"type\":7}\n",
       [](const fdSession& s, const LogCapture& logs) {
         EXPECT_THAT(s.Blocks, IsEmpty());
         // Lines that are skipped still belong to the raw data.
         EXPECT_EQ(s.RawData, "null\n[1]\n{\"type\":7}\n");
         // Three lines but two warnings: the array and the numeric type count as corrupted, null
         // does not.
         EXPECT_EQ(logs.WithMessage("Skipping corrupted JSONL line").size(), 2u)
             << "null is passed over without a word";
       }},
      {"an unknown type", "{\"type\":\"session_end\",\"timestamp\":\"T9\"}\n",
       [](const fdSession& s, const LogCapture& logs) {
         EXPECT_THAT(s.Blocks, IsEmpty());
         // "T9" is ignored because the type is unknown, so the creation time falls back to the
         // stem.
         EXPECT_EQ(s.CreatedAt, "s") << "its time does not count";
         // The absent settings file is logged during this parse too, so that message has to stay
         // at debug level for this check to hold.
         EXPECT_THAT(logs.Records(),
                     ::testing::Each(::testing::Field(&tarnwick::testing::CapturedRecord::level,
                                                      Level::kDebug)));
       }},
      {"a message whose content is a text is malformed; its time does not count",
       "{\"type\":\"message\",\"timestamp\":\"T1\",\"message\":{\"role\":\"user\",\"content\":"
       "\"hi\"}}"
       "\n{\"type\":\"todo_state\",\"timestamp\":\"T2\",\"todos\":[]}\n",
       [](const fdSession& s, const LogCapture& logs) {
         EXPECT_THAT(s.Blocks, IsEmpty());
         EXPECT_EQ(s.CreatedAt, "T2");
         ASSERT_EQ(logs.WithMessage("droidcli: skipping malformed message event").size(), 1u);
       }},
      {"keys in other letter case",
       "{\"TYPE\":\"message\",\"Timestamp\":\"T1\",\"Message\":{\"ROLE\":\"Assistant\",\"Model\":"
       "\" m1 \",\"Content\":[{\"Type\":\"text\",\"TEXT\":\" hello \"}]}}\n",
       [](const fdSession& s, const LogCapture&) {
         // Besides the key matching, this pins the normalising of values: the role is lower-cased,
         // and the model and text are trimmed, so " m1 " becomes "m1".
         ASSERT_EQ(s.Blocks.size(), 1u);
         EXPECT_EQ(s.Blocks[0].Role, "assistant");
         EXPECT_EQ(s.Blocks[0].Model, "m1");
         EXPECT_EQ(s.Blocks[0].Text, "hello");
         EXPECT_EQ(s.Blocks[0].Timestamp, "T1");
       }},
      {"a result before its use, and one for an unknown id, stand alone",
       "{\"type\":\"message\",\"id\":\" r1 \",\"message\":{\"role\":\"user\",\"content\":["
       "{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"early\"},"
       "{\"type\":\"tool_result\",\"tool_use_id\":\"nope\",\"content\":\"lost\"}]}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":["
       "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Read\",\"input\":{\"path\":\"a\"}}]}}\n",
       [](const fdSession& s, const LogCapture&) {
         // A result pairs only with a use already seen. Otherwise it becomes a block of its own
         // named tool_result, and a later use of the same id does not pick it up, which is why
         // "Read#t1" ends without a result.
         EXPECT_THAT(Calls(s),
                     ElementsAre("tool_result#t1=early", "tool_result#nope=lost", "Read#t1"));
         EXPECT_EQ(s.Blocks[0].MessageID, "r1");
         EXPECT_EQ(s.Blocks[0].Role, "user");
       }},
      {"two uses of one id: the result pairs with the second",
       "{\"type\":\"message\",\"message\":{\"role\":\"assistant\",\"content\":["
       "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Read\"},"
       "{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"LS\"}]}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":["
       "{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":[{\"type\":\"text\","
       "\"text\":\"a\"},{\"type\":\"text\",\"text\":\"  \"},{\"type\":\"text\",\"text\":\"b\"}],"
       "\"is_error\":true}]}}\n",
       [](const fdSession& s, const LogCapture&) {
         // The later use takes over the id, so "Read" stays without a result. The blank middle
         // part is dropped before the others are joined with a line feed, giving "a\nb".
         EXPECT_THAT(Calls(s), ElementsAre("Read#t1", "LS#t1=a\nb"));
         EXPECT_TRUE(s.Blocks[1].Tool->Result->IsError);
       }},
      {"a second session_start fills only blanks",
       "{\"type\":\"session_start\",\"id\":\" s1 \",\"sessionTitle\":\"From sessionTitle\","
       "\"session\":{\"cwd\":\"/w\"}}\n"
       "{\"type\":\"session_start\",\"id\":\"s2\",\"title\":\"Later\",\"cwd\":\"/other\","
       "\"created_at\":\"C2\"}\n",
       [](const fdSession& s, const LogCapture&) {
         // The first record's id stays, trimmed, although the second record brings "s2".
         EXPECT_EQ(s.ID, "s1");
         EXPECT_EQ(s.Title, "From sessionTitle");
         // Taken from the nested session object's cwd, which is enough to keep the later "/other"
         // out.
         EXPECT_EQ(s.WorkspaceRoot, "/w");
         // The first record had no creation time, so this blank is filled from the second.
         EXPECT_EQ(s.CreatedAt, "C2");
         // With no user text the slug is built from the title, lower-cased and joined with
         // hyphens.
         EXPECT_EQ(s.Slug, "from-sessiontitle");
       }},
      {"a todo_state without items sets the first record time",
       "{\"type\":\"todo_state\",\"timestamp\":\" 2025-03-01T10:20:30Z \",\"todos\":[]}\n",
       [](const fdSession& s, const LogCapture&) {
         // An empty list gives no block, yet the record's trimmed time still counts.
         EXPECT_THAT(s.Blocks, IsEmpty());
         EXPECT_EQ(s.CreatedAt, "2025-03-01T10:20:30Z");
         // With neither user text nor title the slug comes from the creation time: colons turn
         // into hyphens and the letters into lower case.
         EXPECT_EQ(s.Slug, "2025-03-01t10-20-30z");
       }},
      {"a capitalised role counts for the first user text, a padded one does not",
       "{\"type\":\"message\",\"message\":{\"role\":\" user \",\"content\":[{\"type\":\"text\","
       "\"text\":\"padded role\"}]}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"USER\",\"content\":[{\"type\":\"text\","
       "\"text\":\"Capital role wins\"}]}}\n",
       [](const fdSession& s, const LogCapture&) {
         // Both blocks show the role "user", since the stored role is trimmed and lower-cased.
         EXPECT_THAT(Texts(s), ElementsAre("user:padded role", "user:Capital role wins"));
         // The search for the first user text ignores letter case but not padding, so " user " is
         // passed over and the second message gives the slug.
         EXPECT_EQ(s.Slug, "capital-role-wins");
       }},
      {"a first user text of system reminders only gives no slug",
       "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
       "\"text\":\"<system-reminder>a\\nb</system-reminder>\\n<system-reminder>c"
       "</system-reminder>\"}]}}\n"
       "{\"type\":\"message\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\","
       "\"text\":\"<system-reminder>x</system-reminder>Real words here now\"}]}}\n",
       [](const fdSession& s, const LogCapture&) { EXPECT_EQ(s.Slug, "real-words-here-now"); }},
      {"reasoning takes thinking over text, thought and reasoning count too",
       "{\"type\":\"message\",\"message\":{\"content\":[{\"type\":\"thinking\",\"thinking\":\"a\","
       "\"text\":\"b\"},{\"type\":\"thought\",\"text\":\"c\"},{\"type\":\"reasoning\",\"thinking\":"
       "\"d\"},{\"type\":\"image\",\"source\":{}},{\"type\":\"text\",\"text\":\"  \"}]}}\n",
       [](const fdSession& s, const LogCapture&) {
         // The message has no role, hence "agent". The first part has both fields and "a" wins
         // over "b"; the image and the blank text give no block.
         EXPECT_THAT(Texts(s), ElementsAre("agent:a", "agent:c", "agent:d"));
         EXPECT_TRUE(s.Blocks[0].IsReasoning);
       }},
      {"a field of the wrong type fails its record whole",
       "{\"type\":\"session_start\",\"id\":5}\n"
       "{\"type\":\"compaction_state\",\"summary\":{\"title\":\"T\",\"body\":3}}\n"
       "{\"type\":\"compaction_state\",\"timestamp\":\"T3\",\"summary\":{\"title\":\" Sum \","
       "\"body\":\" text \"}}\n",
       [](const fdSession& s, const LogCapture& logs) {
         // The numeric id fails the session_start, leaving the stem as the ID.
         EXPECT_EQ(s.ID, "s");
         // Of the two compaction records only the second decodes; the numeric body discards the
         // first one along with its valid title.
         ASSERT_EQ(s.Blocks.size(), 1u);
         // Unlike message text, a summary title keeps its surrounding spaces.
         EXPECT_EQ(s.Blocks[0].Summary->Title, " Sum ");
         EXPECT_EQ(s.Blocks[0].Kind, fdBlockSummary);
         EXPECT_EQ(logs.WithMessage("droidcli: skipping malformed session_start event").size(), 1u);
         EXPECT_EQ(logs.WithMessage("droidcli: skipping malformed compaction_state event").size(),
                   1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory and the capture are made anew for each case, so no file or message carries
    // over into the next one's counts.
    TempDir dir;
    LogCapture logs;
    auto parsed = parseFactorySession(dir.Write("s.jsonl", c.lines));
    // A failure here ends the whole test, whereas an ASSERT inside a check leaves only that lambda
    // and the loop goes on.
    ASSERT_TRUE(parsed) << parsed.error().message();
    c.check(*parsed, logs);
  }
}

// Droid today writes its todo list as text under "todos", as a list of
// {id, status, content, priority} or empty, and its compaction summary under
// "summaryText".
TEST(ParseFactorySessionTest, TodaysTodoAndCompactionRecords) {
  LogCapture logs;
  auto parsed = parseFactorySession(
      Testdata("real/-home-dev-proj-pkg/c4d5e6f7-0a1b-4c2d-9e3f-4a5b6c7d8e9f.jsonl"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<std::string> todos, summaries;
  for (const fdBlock& block : parsed->Blocks) {
    if (block.Kind == fdBlockTodo) {
      std::string list;
      for (const fdTodoItem& item : block.Todo->Items) {
        list += "[" + item.Status + "] " + item.Description + ";";
      }
      todos.push_back(list);
    }
    if (block.Kind == fdBlockSummary) summaries.push_back(block.Summary->Body);
  }
  // Two snapshots, not one merged list: the first item goes from in_progress to completed between
  // them.
  EXPECT_THAT(todos, ElementsAre("[in_progress] Inspect repository;[pending] Summarize;",
                                 "[completed] Inspect repository;[in_progress] Summarize;"));
  EXPECT_THAT(summaries, ElementsAre("Copied a.txt, stamped build.txt and created new.py."));
  // Looks at every captured message, so a malformed record of whatever type fails the test.
  for (const auto& r : logs.Records()) {
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr("malformed"))) << r.message;
  }

  // The other spellings of a list, and what stays malformed.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"todos":"- [x] one\n\n  plain two  \n3) [ pending ] three"})",
       {"x:one", ":plain two", "pending:three"}},
      {R"({"todos":{"todos":[{"content":"c","status":"done"},{"description":"d"}]}})",
       {"done:c", ":d"}},
      {R"({"todos":{"todos":null}})", {}},
      {R"({"todos":{"todos":{"a":1}}})", {"malformed"}},
      {R"({"todos":7})", {"malformed"}},
  };
  // In the text form, bullets, numbering and blank lines are dropped and a bracketed mark becomes
  // the status: "3) [ pending ] three" gives "pending:three", and "plain two" has an empty status.
  for (const auto& [fields, want] : cases) {
    TempDir dir;
    LogCapture quiet;
    std::string record = R"({"type":"todo_state","timestamp":"T",)" + fields.substr(1) + "\n";
    auto one = parseFactorySession(dir.Write("t.jsonl", record));
    ASSERT_TRUE(one);
    // The marker "malformed" tells a rejected record from a valid empty list. A null list leaves
    // this empty, while {"a":1} in its place adds the marker.
    std::vector<std::string> got;
    if (!quiet.WithMessage("droidcli: skipping malformed todo_state event").empty()) {
      got.push_back("malformed");
    }
    for (const fdBlock& block : one->Blocks) {
      for (const fdTodoItem& item : block.Todo->Items) {
        got.push_back(item.Status + ":" + item.Description);
      }
    }
    EXPECT_EQ(got, want) << fields;
  }
}

TEST(ParseFactorySessionTest, IdentityFallbacks) {
  TempDir dir;
  auto blank = parseFactorySession(dir.Write("a.b.jsonl", "\n   \n"));
  ASSERT_TRUE(blank);
  // Only the last extension is removed, so the inner dot of a.b.jsonl survives in the ID, the
  // creation time and the slug.
  EXPECT_EQ(blank->ID, "a.b");
  EXPECT_EQ(blank->CreatedAt, "a.b");
  EXPECT_EQ(blank->Slug, "a.b");
  EXPECT_EQ(blank->RawData, "   \n") << "the empty line is not passed on, the blank one is";
  // The stem of ".jsonl" is empty, which leaves every source for a slug blank and brings in the
  // fixed default.
  auto nameless = parseFactorySession(dir.Write(".jsonl", ""));
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless->ID, "");
  EXPECT_EQ(nameless->Slug, "factory-session");

  auto missing = parseFactorySession(dir.path() + "/none.jsonl");
  ASSERT_FALSE(missing);
  // The match ends at the colon because the cause that follows is left unpinned.
  EXPECT_THAT(missing.error().message(),
              HasSubstr("droidcli: unable to open session " + dir.path() + "/none.jsonl: "));
}

TEST(ParseFactorySessionTest, SettingsMissingMalformedAndPresent) {
  TempDir dir;
  // An empty session file is enough here, since the settings are read whatever the session holds.
  const std::string session = dir.Write("s1.jsonl", "");
  {
    // The capture lives only in this block, so the messages of later parses are counted
    // separately.
    LogCapture logs;
    EXPECT_EQ(parseFactorySession(session)->TokenUsage, nullptr);
    EXPECT_EQ(logs.WithMessage("droidcli: settings file not found").size(), 1u);
  }
  // Broken JSON, a count given as text and a model of the wrong type. The last shows that a bad
  // field unrelated to usage still rejects the whole settings file, though the session itself
  // parses.
  for (const char* malformed : {"{", R"({"tokenUsage":{"inputTokens":"12"}})", R"({"model":3})"}) {
    dir.Write("s1.settings.json", malformed);
    LogCapture logs;
    EXPECT_EQ(parseFactorySession(session)->TokenUsage, nullptr) << malformed;
    auto warned = logs.WithMessage("droidcli: failed to parse settings file");
    ASSERT_EQ(warned.size(), 1u) << malformed;
    EXPECT_EQ(warned[0].level, Level::kWarn);
  }
  // Valid settings without tokenUsage also give null, but under another message than a missing or
  // malformed file.
  dir.Write("s1.settings.json", R"({"model":"m","autonomyMode":"auto-low"})");
  {
    LogCapture logs;
    EXPECT_EQ(parseFactorySession(session)->TokenUsage, nullptr);
    EXPECT_EQ(logs.WithMessage("droidcli: no token usage in settings file").size(), 1u);
  }
  dir.Write("s1.settings.json",
            R"({"tokenUsage":{"inputTokens":1,"outputTokens":2,"cacheCreationTokens":3,)"
            R"("cacheReadTokens":4,"thinkingTokens":5.0,"extra":9}})");
  // Copying the shared pointer keeps the usage alive after the temporary session is gone at the
  // end of this statement.
  auto usage = parseFactorySession(session)->TokenUsage;
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->InputTokens, 1);
  EXPECT_EQ(usage->CacheReadTokens, 4);
  // Written as 5.0, so a whole number in decimal form is accepted; the unknown key "extra" does no
  // harm either.
  EXPECT_EQ(usage->ThinkingTokens, 5);
  // The dot in the directory name must not be taken for the extension.
  EXPECT_EQ(settingsPathFromSession("/a/b.c/x.jsonl"), "/a/b.c/x.settings.json");
  // Without an extension the suffix is simply appended.
  EXPECT_EQ(settingsPathFromSession("/a/noext"), "/a/noext.settings.json");
}

TEST(ParseFactorySessionTest, RealShapeSession) {
  LogCapture logs;
  auto parsed =
      parseFactorySession(Testdata(std::string("real/-home-dev-proj/") + kSession + ".jsonl"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const fdSession& s = *parsed;
  EXPECT_EQ(s.ID, kSession);
  EXPECT_EQ(s.Title, "Add a --verbose flag to the CLI");
  EXPECT_EQ(s.WorkspaceRoot, "/home/dev/proj");
  EXPECT_EQ(s.CreatedAt, "2025-11-03T10:00:01.120Z");
  // The slug stops after four words and loses the dashes before "verbose".
  EXPECT_EQ(s.Slug, "add-a-verbose-flag");
  // Fatal on purpose: the checks below index fixed positions up to 18, which a shorter list would
  // not have.
  ASSERT_EQ(s.Blocks.size(), 25u);
  // The prompt's reminders stay blocks of their own; the conversion drops them.
  EXPECT_THAT(s.Blocks[3].Text, "Add a --verbose flag to the CLI and a test for it");
  EXPECT_THAT(
      Calls(s),
      ElementsAre(
          "Read#toolu_01Read=import argparse\n\ndef main(argv=None):\n    p = "
          "argparse.ArgumentParser()\n    return p.parse_args(argv)\n",
          "LS#toolu_02LS=total 2 entries\n- __init__.py\n- test_cli.py",
          "Grep#toolu_03Grep=src/cli.py",
          "Glob#toolu_04Glob=tests/__init__.py\ntests/test_cli.py\npyproject.toml",
          ::testing::StartsWith("Edit#toolu_05Edit={\"diffLines\""),
          "Create#toolu_06Create=File created successfully",
          "MultiEdit#toolu_07MultiEdit=Applied 2 edits to pyproject.toml",
          "Execute#toolu_08Execute=Command failed with exit code 1\nE   ModuleNotFoundError: No "
          "module named 'src'",
          "TodoWrite#toolu_09TodoWrite",
          "ApplyPatch#toolu_10ApplyPatch=Success. Updated the "
          "following files:\nM README.md",
          "WebSearch#toolu_11WebSearch=1. How to capture stdout/stderr output\n2. capsys fixture "
          "reference",
          "FetchUrl#toolu_12FetchUrl=Use the capsys fixture to read captured output.",
          "Task#toolu_13Task=The docs build finished without warnings."));
  const fdBlock& execute = s.Blocks[15];
  // Tool is set only on tool-call blocks, so the kind has to be certain before the lines below
  // dereference it.
  ASSERT_EQ(execute.Kind, fdBlockToolCall);
  EXPECT_EQ(execute.Tool->RiskLevel, "low");
  EXPECT_EQ(execute.Tool->RiskReason, "Runs the project's tests and writes test.log");
  EXPECT_TRUE(execute.Tool->Result->IsError);
  EXPECT_EQ(execute.Tool->Input,
            R"({"command":"python -m pytest -q tests > test.log","timeout":120})")
      << "the input keeps its text as written";
  EXPECT_EQ(s.Blocks[14].Kind, fdBlockTodo);
  EXPECT_EQ(s.Blocks[14].Todo->Items.size(), 3u);
  // The pasted screenshot is passed over; the Japanese prompt is kept.
  EXPECT_EQ(s.Blocks[18].Role, "user");
  EXPECT_THAT(s.Blocks[18].Text, HasSubstr("README に --verbose の使い方を追記して"));
  EXPECT_EQ(s.Blocks.back().Model, "claude-sonnet-4-5-20250929");
  // The usage comes from the settings file next to the recording, not from the session lines.
  ASSERT_NE(s.TokenUsage, nullptr);
  EXPECT_EQ(s.TokenUsage->InputTokens, 18422);
  EXPECT_EQ(s.TokenUsage->ThinkingTokens, 612);
  // Equality with the file holds only while the recording has no empty lines, which the scan
  // drops, and ends with a line feed, which is added to every line.
  EXPECT_EQ(s.RawData,
            *base::ReadFile(Testdata(std::string("real/-home-dev-proj/") + kSession + ".jsonl")));
  EXPECT_THAT(logs.AtLevel(Level::kWarn), IsEmpty());
}

// Older sessions lie directly in sessions/ and have no session_start: the
// identity comes from the file stem and the first record's time, the slug
// from the prompt that follows the reminder part of the first user record.
TEST(ParseFactorySessionTest, RealShapeSessionWithoutSessionStart) {
  LogCapture logs;
  auto parsed = parseFactorySession(Testdata("real/0a1b2c3d-4e5f-4061-8273-948a5b6c7d8e.jsonl"));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->ID, "0a1b2c3d-4e5f-4061-8273-948a5b6c7d8e");
  // Title and workspace root have no fallback and stay empty, unlike the ID and the creation time.
  EXPECT_EQ(parsed->Title, "");
  EXPECT_EQ(parsed->WorkspaceRoot, "");
  EXPECT_EQ(parsed->CreatedAt, "2025-06-12T08:00:00.000Z");
  EXPECT_EQ(parsed->Slug, "fix-the-typo-in");
  EXPECT_THAT(Calls(*parsed), ElementsAre("Edit#toolu_L1Edit=Edited README.md"));
  EXPECT_EQ(parsed->TokenUsage, nullptr);
  EXPECT_THAT(logs.AtLevel(Level::kWarn), IsEmpty());
}

TEST(ParseFactorySessionTest, ACopyCutMidRecordIsBeingWritten) {
  LogCapture logs;
  log::ProblemLog problems;
  // A ProblemLog is passed although nothing should be reported: an unfinished last line is not a
  // problem.
  auto cut = parseFactorySession(Testdata(std::string("cut/") + kSession + ".jsonl"), &problems);
  ASSERT_TRUE(cut) << cut.error().message();
  // One block fewer than the 25 of the full recording.
  EXPECT_EQ(cut->Blocks.size(), 24u);
  EXPECT_THAT(logs.AtLevel(Level::kWarn), IsEmpty());
  auto debug = logs.WithMessage("droidcli: skipping incomplete final JSONL line");
  ASSERT_EQ(debug.size(), 1u);
  // The number of the unfinished line itself; the lines before it are parsed as usual.
  EXPECT_EQ(debug[0].Attr("line"), "14");
}

TEST(ParseFactorySessionTest, ACorruptedLineIsReportedOncePerFileAndLine) {
  TempDir dir;
  // The line feed after "{broken" makes it a complete, corrupted line rather than one still being
  // written.
  const std::string file = dir.Write("s.jsonl", "{broken\n{\"type\":\"x\"}\n");
  LogCapture logs;
  log::ProblemLog problems;
  // All three parses share one ProblemLog, which is what holds the count at one; a new one per
  // parse would let each of them warn.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(parseFactorySession(file, &problems));
  EXPECT_EQ(logs.WithMessage("Skipping corrupted JSONL line").size(), 1u);
}

TEST(CleanUserTextTest, RemovesEveryReminderNonGreedily) {
  // A greedy match would run from the first opening tag to the last closing one and swallow
  // "keep". The two spaces left inside show that trimming touches only the ends, and the second
  // section shows that a reminder may span lines.
  EXPECT_EQ(cleanUserText(" <system-reminder>a</system-reminder> keep <system-reminder>b\nc"
                          "</system-reminder> this "),
            "keep  this");
  // A section that is never closed is left as it is.
  EXPECT_EQ(cleanUserText("<system-reminder>open"), "<system-reminder>open");
}

TEST(DecodeContentTest, Forms) {
  // Text is taken from a string, from an object's "text" (untrimmed) or from an array of objects,
  // where blank and non-text entries are skipped. An object without text is written out again with
  // sorted keys and "<" escaped, while an array holding a non-object, a number or broken JSON
  // comes back as written.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"null", ""},
      {R"("text")", "text"},
      {R"([{"type":"text","text":"a"},{"text":"  "},{"text":"b"},{"text":3}])", "a\nb"},
      {R"({"text":" "})", " "},
      {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {"42", "42"},
      {R"([1,{"text":"a"}])", R"([1,{"text":"a"}])"},
      {"{broken", "{broken"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(decodeContent(raw), want) << raw;
    // The parse reads a result from the value it already decoded: the same.
    if (auto value = quirn::base::json::Parse(raw); value && !std::string_view(raw).empty()) {
      // Reached only for input that parses, so "{broken" is covered by decodeContent alone.
      EXPECT_EQ(decodeContentValue(*value, raw), want) << raw;
    }
  }
  // A number keeps its digits as written, which the decoded value has lost.
  EXPECT_EQ(decodeContentValue(*quirn::base::json::Parse("1.50"), "1.50"), "1.50");
}

}  // namespace
}  // namespace tarnwick::droidcli
