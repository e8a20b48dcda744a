/*
 * Runs the chat-file reader, the merge, the log lookup and the JSON writer against stored fixtures
 * and small files written on the spot. Fixtures come in pairs or groups that describe the same
 * chat in different forms, so that one reading can be checked against another. Where a file is
 * damaged, the tests also check at which log level it is reported, through a LogCapture that must
 * exist before the call it watches. Messages are mostly compared by their ids in order, which
 * shows lost, repeated and misplaced ones at once.
 */
#include "tarnwick-cli/pkg/providers/geminicli/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::geminicli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Level = quirn::log::Level;

std::string Testdata(const std::string& rel) {
  return std::string(QUIRN_TESTDATA_DIR) + "/geminicli/" + rel;
}

// A directory that lives as long as the object and is removed with its contents at the end of the
// test. Its path has symlinks resolved, because the path-hash test compares against the hash of
// the canonical path. With a temporary root that is itself a symlink, the unresolved name would
// give another hash.
class TempDir {
 public:
  TempDir() {
    char resolved[PATH_MAX];
    const std::string made = *base::MakeTempDir("", "gemini-");
    path_ = ::realpath(made.c_str(), resolved) ? resolved : made;
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  // Creates the parent directories first, so `name` may contain subdirectories. It uses EXPECT and
  // not ASSERT because the ASSERT macros return without a value and so do not compile in a
  // function that returns a string.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string file = base::path::Join(path_, name);
    EXPECT_TRUE(base::MakeDirs(base::path::Join(file, ".."), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(file, text, 0644));
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Keeps order and repeats, so an ElementsAre on the result checks sorting and the dropping of
// repeated ids together.
std::vector<std::string> Ids(const GeminiSession& s) {
  std::vector<std::string> ids;
  for (const auto& m : s.Messages) ids.push_back(m.ID);
  return ids;
}

// A last part of eight hex digits is the id, in the case it was written. Otherwise the id is the
// first eight characters after "session-", or fewer when there are fewer: "x-1234567g" ends in a
// "g", which is no hex digit, and so gives "x-123456", while "abc" is returned whole.
TEST(ExtractSessionIDTest, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"session-2025-01-02T03-04-ab12cd34", "ab12cd34"},
      {"session-x-AB12CD34", "AB12CD34"},
      {"session-x-1234567g", "x-123456"},
      {"session-abc", "abc"},
      {"session-0123456789abcdef", "01234567"},
      {"session-", ""},
  };
  for (const auto& [stem, want] : cases) {
    EXPECT_EQ(extractSessionIDFromFilename(std::string(stem) + ".json"), want) << stem;
    EXPECT_EQ(extractSessionIDFromFilename(std::string(stem) + ".jsonl"), want) << stem;
  }
  // The prefix must include its dash, and the extension must be lower case and stand at the very
  // end. A ".tmp" file beside a chat file therefore yields no id.
  for (const char* none :
       {"session.json", "chat-ab12cd34.json", "session-ab12cd34.JSON", "session.jsonl",
        "session-ab12cd34.JSONL", "session-ab12cd34.json.tmp"}) {
    EXPECT_EQ(extractSessionIDFromFilename(none), "") << none;
  }
}

TEST(HashProjectPathTest, CanonicalPathHashed) {
  TempDir dir;
  ASSERT_TRUE(base::MakeDirs(dir.path() + "/p", 0755));
  ASSERT_EQ(::symlink((dir.path() + "/p").c_str(), (dir.path() + "/link").c_str()), 0);
  // The expected hash is taken from the path as TempDir resolved it. The trailing slash and the
  // symlink in the checks below must both reduce to that same text.
  const std::string want = base::Sha256Hex(dir.path() + "/p");
  EXPECT_EQ(*HashProjectPath(dir.path() + "/p/"), want);
  EXPECT_EQ(*HashProjectPath(dir.path() + "/p"), want);
  EXPECT_EQ(*HashProjectPath(dir.path() + "/link"), want);
  EXPECT_EQ(HashProjectPath("").error().message(), "project path is empty");
  // A path that cannot be resolved hashes as the absolute path, with a warning.
  LogCapture logs;
  EXPECT_EQ(*HashProjectPath(dir.path() + "/missing/x"),
            base::Sha256Hex(dir.path() + "/missing/x"));
  EXPECT_FALSE(logs.AtLevel(Level::kWarn).empty());
}

// Texts of an array's parts are joined by a newline, with null parts and empty texts passed over,
// so "a", "" and "b" give "a\nb" without a blank line. A value in which no text is found comes
// back as its raw JSON, except null and the empty input, which give an empty string.
TEST(DecodeContentTest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"null", ""},
      {R"("a\nb")", "a\nb"},
      {R"([{"text":"a"},{"text":""},{"text":"b"}])", "a\nb"},
      {R"([{"text":"a"},null])", "a"},
      {R"({"text":"x"})", "x"},
      {R"({"n":1})", R"({"n":1})"},
      {"42", "42"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"(["a","b"])", R"(["a","b"])"},
      {R"([{"x":1}])", R"([{"x":1}])"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(decodeContent(raw), want) << raw;
    // The reader decodes from the value it already has: the same text.
    if (auto value = quirn::base::json::Parse(raw); value && !std::string_view(raw).empty()) {
      EXPECT_EQ(decodeContentValue(*value, raw), want) << raw;
    }
  }
  // For an object, fileDiff wins over output unless it is empty. A plain string is shown as it is,
  // and a number or null gives nothing.
  EXPECT_EQ(resultDisplayString(R"({"fileDiff":"d","output":"o"})"), "d");
  EXPECT_EQ(resultDisplayString(R"({"fileDiff":"","output":"o"})"), "o");
  EXPECT_EQ(resultDisplayString(R"("")"), "");
  EXPECT_EQ(resultDisplayString(R"("shown")"), "shown");
  EXPECT_EQ(resultDisplayString("7"), "");
  EXPECT_EQ(resultDisplayString("null"), "");
}

TEST(LogsForMessageTest, IgnoresCaseAndBlanks) {
  GeminiSession session;
  // This lookup runs before any logs are attached, and the same session must still find the
  // entries it gets next. A lookup on an empty log list must therefore not leave an empty index
  // behind.
  EXPECT_THAT(session.LogsForMessage("x"), IsEmpty());
  session.Logs = {{"s", 1, "user", "  Fix the BUG ", "t1"},
                  {"s", 2, "user", "ÉTÉ", "t2"},
                  {"s", 3, "user", "", "t3"}};
  auto found = session.LogsForMessage("fix the bug");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].MessageID, 1);
  // The accented capitals match only if lower-casing covers Unicode and not just ASCII.
  EXPECT_EQ(session.LogsForMessage(" été\n").size(), 1u);
  // A blank text finds nothing, although the third entry has an empty message that would normalize
  // to the same key.
  EXPECT_THAT(session.LogsForMessage("  "), IsEmpty());
  EXPECT_EQ(normalizeLogKey("  ÀB c "), "àb c");
}

// The same chat is stored as JSON Lines and as one document, and both must encode to identical
// JSON. That covers the replay of the change records as well as the reading of each field.
TEST(ParseSessionFileTest, TheJsonLinesSessionReadsAsItsDocumentTwin) {
  LogCapture logs;
  auto lines = ParseSessionFile(Testdata("real/jsonl/session-2025-11-04T09-15-8f3a2b1c.jsonl"));
  auto twin = ParseSessionFile(Testdata("real/twin/session-2025-11-04T09-15-8f3a2b1c.json"));
  ASSERT_TRUE(lines) << lines.error().message();
  ASSERT_TRUE(twin) << twin.error().message();
  // $set, $rewindTo and the repeated id applied; the info record kept.
  EXPECT_THAT(Ids(*lines),
              ElementsAre("a0c1-ctx", "b1d2-p1", "c2e3-g1", "d3f4-info", "f5b6-p2", "a6c7-g2"));
  EXPECT_EQ(lines->ID, "8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b");
  EXPECT_EQ(lines->LastUpdated, "2025-11-04T09:16:09.900Z");
  EXPECT_EQ(lines->Messages[2].ToolCalls->size(), 2u)
      << "the later copy of the message replaced it";
  // The two files have different paths by nature, so the path is made equal before the sessions
  // are compared.
  lines->FilePath = twin->FilePath;
  EXPECT_EQ(EncodeSession(*lines), EncodeSession(*twin));
  for (const GeminiSession* session : {&*lines, &*twin}) {
    for (const GeminiMessage& m : session->Messages) {
      ASSERT_TRUE(m.ContentText.has_value()) << m.ID;
      // Readers of a message use ContentText in place of decoding again, so the stored text must
      // equal what decoding the raw Content would give.
      EXPECT_EQ(*m.ContentText, decodeContent(m.Content)) << m.ID;
    }
  }
  EXPECT_THAT(logs.AtLevel(Level::kWarn), IsEmpty());
  EXPECT_THAT(logs.AtLevel(Level::kError), IsEmpty());
}

TEST(ParseSessionFileTest, JsonLinesRecords) {
  TempDir dir;
  const std::string header = R"({"sessionId":"abcd1234-x","projectHash":"h","startTime":"S"})";
  auto parse = [&](const std::string& body) {
    // Calls the text reader directly with the JSON Lines form chosen, and puts the header line in
    // front so that each case lists only the records that follow it.
    return parseSessionText(header + "\n" + body, true);
  };
  auto rewound = parse(R"({"id":"1","type":"user","content":"a"})"
                       "\n"
                       R"({"$rewindTo":"nope"})"
                       "\n");
  ASSERT_TRUE(rewound);
  EXPECT_THAT(rewound->Messages, IsEmpty()) << "an unknown id drops every message";
  // The message list inside "$set" replaces what was read so far, so message 1 goes and 9 takes
  // its place. The unknown "$other" record and the broken line in the middle are passed over, and
  // message 2 is then appended, which leaves 9 and 2.
  auto replaced = parse(R"({"id":"1","type":"user","content":"a"})"
                        "\n"
                        R"({"$set":{"lastUpdated":"L","messages":[{"id":"9","type":"gemini"}]}})"
                        "\n"
                        R"({"$other":1})"
                        "\n{broken\n"
                        R"({"id":"2","type":"user"})"
                        "\n");
  ASSERT_TRUE(replaced);
  EXPECT_THAT(Ids(*replaced), ElementsAre("9", "2"));
  EXPECT_EQ(replaced->LastUpdated, "L");
  // A first line may carry the message list itself, so a whole document on one line also reads as
  // JSON Lines.
  auto whole = parseSessionText(
      R"({"sessionId":"s","projectHash":"h","messages":[{"id":"m","type":"user","content":{"text":"t"}}]})"
      "\n",
      true);
  ASSERT_TRUE(whole);
  EXPECT_THAT(Ids(*whole), ElementsAre("m"));
  bool incomplete = false;
  // Empty text is a failure, but one that counts as a file still being written, and the flag lets
  // the caller tell it from a malformed file.
  EXPECT_FALSE(parseSessionText("", true, &incomplete));
  EXPECT_TRUE(incomplete);
}

// The two forms react differently to the same cut. JSON Lines loses only its last record and still
// gives a session, here with the earlier update time, while a cut document cannot be parsed at
// all. Neither may log above DEBUG, since a running chat produces such files in normal use.
TEST(ParseSessionFileTest, CutCopiesReadWithoutTheirLastLineAtDebugOnly) {
  LogCapture logs;
  auto lines = ParseSessionFile(Testdata("cut/session-2025-11-04T09-15-8f3a2b1c.jsonl"));
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(lines->LastUpdated, "2025-11-04T09:15:31.000Z") << "the last $set is cut";
  EXPECT_EQ(lines->Messages.size(), 6u);
  auto document = ParseSessionFile(Testdata("cut/session-2025-11-04T09-15-8f3a2b1c.json"));
  ASSERT_FALSE(document);
  EXPECT_THAT(document.error().message(), ::testing::StartsWith("failed to parse JSON: "));
  EXPECT_THAT(logs.AtLevel(Level::kError), IsEmpty());
  EXPECT_THAT(logs.AtLevel(Level::kWarn), IsEmpty());
  EXPECT_EQ(logs.WithMessage("ParseSessionFile: Session file still being written").size(), 1u);
  EXPECT_EQ(logs.WithMessage("ParseSessionFile: Skipping incomplete final JSONL line").size(), 1u);

  TempDir dir;
  EXPECT_FALSE(ParseSessionFile(dir.Write("session-e.json", "")));
  EXPECT_FALSE(ParseSessionFile(dir.Write("session-m.json", R"({"sessionId": 1} trailing)")));
  EXPECT_FALSE(ParseSessionFile(dir.Write("session-w.json", R"({"messages": {}})")));
  // Three files fail here but only two are logged as parse failures, because the empty one counts
  // as still being written.
  EXPECT_EQ(logs.WithMessage("ParseSessionFile: Failed to parse session JSON").size(), 2u)
      << "malformed in the middle, or of the wrong shape";
}

TEST(MergeTest, SplitFilesResumedTwinsAndMismatches) {
  LogCapture logs;
  // The later file is passed first on purpose. The merge must order by start time itself, so the
  // start time and file path come from the 08:00 file and the last update from the 08:39 one.
  auto split = parseAndMergeSessionFiles(
      "1a2b3c4d", {Testdata("real/split/session-2025-11-01T08-39-1a2b3c4d.json"),
                   Testdata("real/split/session-2025-11-01T08-00-1a2b3c4d.json")});
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_THAT(Ids(*split), ElementsAre("s1", "s2", "s3", "s4"));
  EXPECT_EQ(split->StartTime, "2025-11-01T08:00:00.500Z");
  EXPECT_EQ(split->LastUpdated, "2025-11-01T08:40:09.500Z");
  EXPECT_THAT(split->FilePath, ::testing::EndsWith("08-00-1a2b3c4d.json"));

  // One session present in both file forms, as after a resume. Messages that occur in both must
  // appear once in the result.
  auto resumed = parseAndMergeSessionFiles(
      "5e6f7a8b", {Testdata("real/resumed/session-2025-10-20T14-02-5e6f7a8b.json"),
                   Testdata("real/resumed/session-2025-10-20T14-02-5e6f7a8b.jsonl")});
  ASSERT_TRUE(resumed);
  EXPECT_THAT(Ids(*resumed), ElementsAre("r1", "r2", "r3", "r4"));
  EXPECT_EQ(resumed->LastUpdated, "2025-10-20T14:55:21.000Z");

  TempDir dir;
  // The messages are out of time order and the id "a" occurs twice, so any sorting or dropping of
  // repeats would show in the ids.
  const std::string a = dir.Write("session-x-ab12cd34.json",
                                  R"({"sessionId":"ab12cd34-1","startTime":"2","messages":[)"
                                  R"({"id":"b","timestamp":"1"},{"id":"a","timestamp":"0"},)"
                                  R"({"id":"a","timestamp":"0"}]})");
  const std::string bad = dir.Write("session-y-ab12cd34.json", "{nope");
  const std::string other =
      dir.Write("session-z-ab12cd34.jsonl", R"({"sessionId":"ffff0000-2","projectHash":"h"})"
                                            "\n"
                                            R"({"id":"o","type":"user","content":"other"})"
                                            "\n");
  auto single = parseAndMergeSessionFiles("ab12cd34", {a});
  ASSERT_TRUE(single);
  EXPECT_THAT(Ids(*single), ElementsAre("b", "a", "a")) << "a single file stays as written";
  std::vector<GeminiSession> left_out;
  // Each file meets a different fate: `bad` does not parse and is skipped, `other` carries an id
  // that does not begin with the short id and is handed back, and `a` alone forms the result. The
  // file name of `other` does contain the short id, so it is the id inside the file that decides.
  auto merged = parseAndMergeSessionFiles("ab12cd34", {bad, other, a}, &left_out);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->ID, "ab12cd34-1");
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out[0].ID, "ffff0000-2");
  EXPECT_EQ(logs.WithMessage("parseAndMergeSessionFiles: Session ID mismatch").size(), 1u);
  EXPECT_EQ(
      logs.WithMessage("parseAndMergeSessionFiles: Failed to parse session file, skipping").size(),
      1u);
  // No paths at all and no usable file among the paths are separate errors with their own
  // messages.
  EXPECT_EQ(parseAndMergeSessionFiles("x", {}).error().message(),
            "no files provided for session with short ID x");
  EXPECT_EQ(parseAndMergeSessionFiles("x", {bad}).error().message(),
            "no valid session files found for short ID x");
}

// The input has an unknown key, unsorted argument keys, stray white space and a second message
// with most fields absent, so one comparison covers the whole written form. The newline is added
// because the golden file ends with one.
TEST(EncodeSessionTest, GoldenText) {
  TempDir dir;
  const std::string file = dir.Write(
      "session-g.json",
      R"({"sessionId":"g1","projectHash":"h","startTime":"S","lastUpdated":"L","extra":1,"messages":[)"
      R"({"id":"m1","timestamp":"t","type":"gemini","content":[ {"text" : "a < b"} ],"model":"x",)"
      R"("toolCalls":[{"id":"c1","name":"glob","args":{"z":1,"a":{"y":2,"b":[1.50]}},)"
      R"("result":[{"functionResponse":{"id":"c1","name":"glob","response":{"o":"x","a":"y"}}},{}],)"
      R"("resultDisplay":  "shown",  "renderOutputAsMarkdown":true}],"tokens":{"input":1,"total":2}},)"
      R"({"id":"m2","type":"user"}]})");
  auto session = ParseSessionFile(file);
  ASSERT_TRUE(session) << session.error().message();
  auto golden = base::ReadFile(Testdata("writer.golden.json"));
  ASSERT_TRUE(golden);
  EXPECT_EQ(EncodeSession(*session) + "\n", *golden);
  // A session without a message list writes null and not an empty array, which keeps the two cases
  // apart.
  GeminiSession empty;
  EXPECT_EQ(EncodeSession(empty),
            R"({"sessionId":"","projectHash":"","startTime":"","lastUpdated":"","messages":null})");
}

TEST(EncodeSessionTest, RawValuesCompacted) {
  // Raw content as written: white space outside strings dropped, <, >, &,
  // U+2028 and U+2029 escaped inside them, everything else kept byte for byte.
  const std::pair<std::string, std::string> cases[] = {
      {R"( [ {"text" : "a b"} , 1.50 ] )", R"([{"text":"a b"},1.50])"},
      {R"("say \"<hi>\" & go")", R"("say \"\u003chi\u003e\" \u0026 go")"},
      {R"("back\\" )", R"("back\\")"},
      {R"("\u003c kept")", R"("\u003c kept")"},
      {"\"line\xE2\x80\xA8para\xE2\x80\xA9\"", R"("line\u2028para\u2029")"},
      {"\"check \xE2\x9C\x93 and \xE2\x80\"", "\"check \xE2\x9C\x93 and \xE2\x80\""},
      {"\"tab\tkept\" ,\n\"x\"", "\"tab\tkept\",\"x\""},
      {"  ", "null"},
  };
  // The escaping works on bytes and does not parse: two values with a comma between them pass
  // through, and so does a raw tab inside a string. The cut sequence E2 80 before a closing quote
  // must not swallow that quote, and an escaped backslash before a quote must not hide the end of
  // the string. Input of white space only becomes null.
  for (const auto& [raw, want] : cases) {
    GeminiMessage m;
    m.Content = raw;
    const std::string text = EncodeMessage(m);
    // The 10 is the length of "content": with its quotes and colon. The value runs up to the
    // toolCalls key, so this extraction depends on that key being written directly after content.
    const size_t at = text.find("\"content\":") + 10;
    EXPECT_EQ(text.substr(at, text.find(",\"toolCalls\"") - at), want) << raw;
  }
}

TEST(InjectedContextTest, StrippedFromPrompts) {
  EXPECT_EQ(stripInjectedContext("<session_context>\nx\n</session_context>\n\nFix it"), "Fix it");
  EXPECT_EQ(stripInjectedContext("<hook_context>a</hook_context><hook_context>b</hook_context>"),
            "");
  // These messages are built by hand and have no ContentText, so the checks must decode the raw
  // Content themselves.
  GeminiMessage context{"1", "", "user", R"([{"text":"<session_context>only</session_context>"}])"};
  EXPECT_TRUE(isContextOnly(context));
  GeminiMessage prompt{"2", "", "user", R"("<hook_context>h</hook_context> do it")"};
  EXPECT_FALSE(isContextOnly(prompt));
  EXPECT_EQ(userPromptText(prompt), "do it");
}

}  // namespace
}  // namespace tarnwick::geminicli
