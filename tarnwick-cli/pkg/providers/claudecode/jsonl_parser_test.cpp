/*
 * Exercises the transcript parser on three levels: parsing one file, parsing a whole project
 * folder, and the free functions that order records and find a file's session id. Input comes from
 * fixtures in the test data folder or from files a test writes into its own temporary folder,
 * which is removed when the test ends. Results are compared largely as lists of uuids, which show
 * in one look what was kept, what was dropped and in which order. Tests that count log lines start
 * the capture before parsing, and those about repeated parses hand over a ProblemLog, which
 * carries what was already reported from one parse to the next.
 */
#include "tarnwick-cli/pkg/providers/claudecode/jsonl_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::claudecode {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both ids have the full UUID shape because the session id lookup ignores any other value; a plain
// word here would leave a targeted parse with no matching file.
constexpr const char* kSession = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOther = "22222222-2222-4222-8222-222222222222";

std::string Fixture(const std::string& name) {
  return std::string(QUIRN_TESTDATA_DIR) + "/claudecode/parse/" + name;
}

// A record without a uuid shows up as an empty string, so it still takes a place in the list. A
// uuid that is not a string makes value() throw.
std::vector<std::string> Uuids(const std::vector<JSONLRecord>& records) {
  std::vector<std::string> uuids;
  for (const JSONLRecord& record : records) uuids.push_back(record.Data.value("uuid", ""));
  return uuids;
}

// The result points into `sessions` and is valid only as long as that vector is unchanged. Looking
// up by id keeps the tests independent of the order in which sessions are returned.
const Session* FindSession(const std::vector<Session>& sessions, const std::string& id) {
  for (const Session& session : sessions) {
    if (session.SessionUuid == id) return &session;
  }
  return nullptr;
}

// Owns a fresh folder for the length of one test. The result of the removal is discarded, so a
// failed cleanup does not fail the test.
class TempDir {
 public:
  TempDir() : path_(*quirn::base::MakeTempDir("", "claudecode-parse-")) {}
  ~TempDir() { (void)quirn::base::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a parser can open the file. Binary mode keeps line ends exactly as given. A subfolder in
    // `name` has to exist already.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::string path_;
};

// dump() without an indent writes no line breaks and escapes those inside strings, so one record
// is exactly one line.
std::string Line(const json& record) { return record.dump() + "\n"; }

// `parent` is JSON so that nullptr becomes a null parentUuid, which makes the record a root, while
// a string makes it a child. Timestamps are compared as text, so short ones such as "T1" will do.
json Record(const std::string& uuid, const json& parent, const std::string& timestamp,
            const std::string& session = kSession) {
  return {{"type", "user"},       {"uuid", uuid},           {"parentUuid", parent},
          {"sessionId", session}, {"timestamp", timestamp}, {"message", {{"content", "x"}}}};
}

TEST(ParseSessionFile, FoldsSummariesIntoNeighbours) {
  JSONLParser parser;
  auto records = parser.parseSessionFile(Fixture("summaries.jsonl"));
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_THAT(Uuids(*records), ElementsAre("u1", "a1"));
  // A summary before any uuid travels to the next kept record as text.
  EXPECT_EQ((*records)[0].Data["summary"], json({{"summary", "Fixing the parser"}}));
  // One after a record with a uuid is attached whole to that record.
  EXPECT_EQ((*records)[1].Data["summary"],
            json({{"type", "summary"}, {"summary", "Later summary"}, {"leafUuid", "a1"}}));
  EXPECT_EQ((*records)[0].Line, 2);
  EXPECT_EQ((*records)[1].Line, 3);
  EXPECT_EQ((*records)[0].File, Fixture("summaries.jsonl"));
}

TEST(ParseSessionFile, HangsSideConversationUnderPrecedingRecord) {
  JSONLParser parser;
  auto records = parser.parseSessionFile(Fixture("sidechain.jsonl"));
  ASSERT_TRUE(records);
  ASSERT_THAT(Uuids(*records), ElementsAre("w1", "w2", "u1", "s1", "s2"));
  EXPECT_TRUE((*records)[0].Data["parentUuid"].is_null()) << "the first record stays a root";
  EXPECT_TRUE((*records)[2].Data["parentUuid"].is_null()) << "a main-line root stays a root";
  // The side conversation's root now points to u1, the record just before it in the file; w1 had
  // none before it to hang under.
  EXPECT_EQ((*records)[3].Data["parentUuid"], "u1");
}

TEST(ParseSessionFile, SkipsCorruptedLinesWithLogLine) {
  testing::LogCapture logs;
  JSONLParser parser;
  auto records = parser.parseSessionFile(Fixture("corrupted.jsonl"));
  ASSERT_TRUE(records);
  ASSERT_THAT(Uuids(*records), ElementsAre("u1", "a2"));
  EXPECT_EQ((*records)[1].Line, 4) << "empty and broken lines still count";
  auto warnings = logs.WithMessage("Skipping corrupted JSONL line");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, quirn::log::Level::kWarn);
  // The log line carries the bare file name, whereas a record's File holds the whole path.
  EXPECT_EQ(warnings[0].Attr("file"), "corrupted.jsonl");
  EXPECT_EQ(warnings[0].Attr("line"), "2");
  EXPECT_EQ(warnings[1].Attr("line"), "5") << "a JSON array is no record";
  EXPECT_FALSE(warnings[0].Attr("error").empty());
}

TEST(ParseSessionFile, LineLimits) {
  TempDir dir;
  // A record padded to an exact length.
  auto padded = [](size_t length) {
    std::string line = R"({"uuid":"p","pad":""})";
    // The template is 21 bytes long and the filling goes in before its last two characters, the
    // closing quote and brace. padded(200) thus inserts 179 letters into "pad". `length` must be
    // at least 21, or the unsigned subtraction wraps.
    line.insert(line.size() - 2, length - line.size(), 'x');
    return line;
  };
  const LineLimits limits{.max_line_bytes = 200, .large_line_bytes = 100};
  JSONLParser parser(limits);
  testing::LogCapture logs;

  const std::string at_limit = dir.Write("at.jsonl", "{}\n" + padded(200) + "\n");
  auto ok = parser.parseSessionFile(at_limit);
  ASSERT_TRUE(ok) << ok.error().message();
  // The bare {} counts as a record here: parsing one file keeps records without a uuid, and only
  // the later duplicate step drops them. The limit is inclusive and leaves out the line feed, so
  // 200 bytes pass.
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ(logs.WithMessage("processing large JSONL line").size(), 1u);

  // One byte more, and without a final line feed: the file fails.
  const std::string over = dir.Write("over.jsonl", "{}\n" + padded(201));
  auto failed = parser.parseSessionFile(over);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              StartsWith("line 2 exceeds reasonable size limit (0 MB): refusing to process"));
  auto warnings = logs.WithMessage("line exceeds reasonable size limit");
  // Counted before the project parse below, which reads the same file again.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Attr("lineNumber"), "2");
  EXPECT_EQ(warnings[0].Attr("file"), "over.jsonl");

  // And with it the whole project parse.
  JSONLParser project(limits);
  // An oversized line is treated differently from an unreadable file: it ends the project parse
  // with an error instead of leaving one file out.
  auto status = project.parseProjectSessionsInternal(dir.path(), "", nullptr);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), HasSubstr("failed to parse file " + over + ": line 2"));
}

TEST(ParseSessionFile, CountsLinesAndLineEnds) {
  TempDir dir;
  // A carriage return is JSON white space; the last line has no line feed.
  const std::string file =
      dir.Write("crlf.jsonl", "{\"uuid\":\"a\"}\r\n\n\n{\"uuid\":\"b\"}\r\n{\"uuid\":\"c\"}");
  JSONLParser parser;
  auto records = parser.parseSessionFile(file);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[1].Line, 4);
  EXPECT_EQ((*records)[2].Line, 5);
  EXPECT_FALSE(parser.parseSessionFile(dir.path() + "/missing.jsonl"));
}

TEST(ParseProjectSessions, UnreadableFilesAreLeftOutOnce) {
  TempDir dir;
  dir.Write("good.jsonl", Line(Record("u1", nullptr, "T1")));
  // A broken link and a link to a folder, both named like transcripts.
  ASSERT_EQ(::symlink((dir.path() + "/gone").c_str(), (dir.path() + "/broken.jsonl").c_str()), 0);
  ASSERT_TRUE(quirn::base::MakeDirs(dir.path() + "/folder", 0755));
  ASSERT_EQ(::symlink((dir.path() + "/folder").c_str(), (dir.path() + "/linked.jsonl").c_str()), 0);
  testing::LogCapture logs;
  log::ProblemLog problems;
  // Each round has a new parser but the same ProblemLog. Switching between a target and none
  // checks that a file met while looking for session ids and one met in a full parse count as the
  // same problem.
  for (const std::string target : {kSession, "", kSession}) {
    SCOPED_TRACE(target);
    JSONLParser parser;
    parser.SetProblemLog(&problems);
    ASSERT_TRUE(parser.parseProjectSessionsInternal(dir.path(), target, nullptr));
    ASSERT_EQ(parser.Sessions().size(), 1u);
    EXPECT_THAT(Uuids(parser.Sessions()[0].Records), ElementsAre("u1"));
  }
  const auto left_out = logs.WithMessage("ParseProjectSessions: Leaving out unreadable file");
  ASSERT_EQ(left_out.size(), 2u) << "one warning per file over three parses";
  EXPECT_EQ(left_out[0].Attr("file"), dir.path() + "/broken.jsonl");
  EXPECT_EQ(left_out[1].Attr("file"), dir.path() + "/linked.jsonl");

  // Readable again and broken again: warned anew.
  ASSERT_EQ(::unlink((dir.path() + "/broken.jsonl").c_str()), 0);
  // The link had to be removed first: writing through a dangling link would create its target
  // instead of a regular file.
  dir.Write("broken.jsonl", Line(Record("x1", nullptr, "T2", kOther)));
  for (int round = 0; round < 2; ++round) {
    JSONLParser parser;
    parser.SetProblemLog(&problems);
    ASSERT_TRUE(parser.parseProjectSessionsInternal(dir.path(), "", nullptr));
    // Round 0 parses the regular file and then removes it. In round 1 the listing no longer has
    // it, so unlink returns -1 and the parse meets no new problem; the count stays at two.
    ASSERT_EQ(::unlink((dir.path() + "/broken.jsonl").c_str()), round == 0 ? 0 : -1);
  }
  EXPECT_EQ(logs.WithMessage("ParseProjectSessions: Leaving out unreadable file").size(), 2u)
      << "removed between listing and reading is covered by the same rule";
}

TEST(ParseSessionFile, LastLineStillBeingWrittenIsOnlyADebugLine) {
  TempDir dir;
  const std::string file =
      dir.Write("t.jsonl", Line(Record("u1", nullptr, "T1")) + "{broken}\n{\"uuid\":\"u2\",\"ty");
  testing::LogCapture logs;
  log::ProblemLog problems;
  JSONLParser parser;
  parser.SetProblemLog(&problems);
  for (int rescan = 0; rescan < 3; ++rescan) {
    auto records = parser.parseSessionFile(file);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 1u);
  }
  const auto corrupted = logs.WithMessage("Skipping corrupted JSONL line");
  ASSERT_EQ(corrupted.size(), 1u) << "the broken line in the middle, once";
  EXPECT_EQ(corrupted[0].Attr("line"), "2");
  const auto incomplete = logs.WithMessage("Skipping incomplete final JSONL line");
  // One line per rescan despite the shared ProblemLog: an unfinished last line is an ordinary
  // state of a growing file and is not tracked as a lasting problem.
  ASSERT_EQ(incomplete.size(), 3u);
  EXPECT_EQ(incomplete[0].level, quirn::log::Level::kDebug);
}

TEST(ParseProjectSessions, DuplicateUuidKeepsEarlierRecord) {
  JSONLParser parser;
  ASSERT_TRUE(parser.parseProjectSessionsInternal(Fixture("duplicates"), "", nullptr));
  ASSERT_EQ(parser.Sessions().size(), 1u);
  const Session& session = parser.Sessions()[0];
  ASSERT_THAT(Uuids(session.Records), ElementsAre("u1", "a1"));
  // Equal timestamps: the copy read first (a.jsonl) stays.
  EXPECT_EQ(session.Records[0].Data["message"]["content"], "first copy");
  // b.jsonl's copy is one second earlier and replaces a.jsonl's.
  EXPECT_EQ(session.Records[1].Data["message"]["content"][0]["text"], "from b");
  EXPECT_THAT(session.Records[1].File, ::testing::EndsWith("/b.jsonl"));
}

TEST(ParseProjectSessions, DropsOrphansAndEmptyParents) {
  JSONLParser parser;
  // Only an absent or null parentUuid makes a root. A record whose parent is an empty string or an
  // unknown uuid is reached from no root and is dropped.
  ASSERT_TRUE(parser.parseProjectSessionsInternal(Fixture("orphans.jsonl"), "", nullptr));
  ASSERT_EQ(parser.Sessions().size(), 1u);
  EXPECT_THAT(Uuids(parser.Sessions()[0].Records), ElementsAre("u1", "a1"));
}

TEST(ParseProjectSessions, SidechainAttachedToItsRoot) {
  JSONLParser parser;
  // The same path is parsed as a single file above, so a project root may itself be a transcript.
  ASSERT_TRUE(parser.parseProjectSessionsInternal(Fixture("sidechain.jsonl"), "", nullptr));
  ASSERT_EQ(parser.Sessions().size(), 1u);
  EXPECT_THAT(Uuids(parser.Sessions()[0].Records), ElementsAre("w1", "w2", "u1", "s1", "s2"));
}

TEST(ParseProjectSessions, MergesFilesOfOneSession) {
  std::vector<std::pair<int, int>> progress;
  JSONLParser parser;
  ASSERT_TRUE(parser.parseProjectSessionsInternal(
      Fixture("merge"), "", [&](int done, int total) { progress.emplace_back(done, total); }));
  // The total is settled before the first call, so it reads 3 from the start.
  EXPECT_THAT(progress, ElementsAre(std::pair(1, 3), std::pair(2, 3), std::pair(3, 3)));
  ASSERT_EQ(parser.Sessions().size(), 2u);
  const Session* session = FindSession(parser.Sessions(), kSession);
  ASSERT_NE(session, nullptr);
  // u9 is in a file that opens with the other session; a full parse still collects it, as sessions
  // are formed from records, not files.
  EXPECT_THAT(Uuids(session->Records), ElementsAre("u1", "u2", "a2", "u9"));
  const Session* other = FindSession(parser.Sessions(), kOther);
  ASSERT_NE(other, nullptr);
  EXPECT_THAT(Uuids(other->Records), ElementsAre("t1"));
}

TEST(ParseProjectSessions, TargetReadsOnlyFilesThatStartWithIt) {
  JSONLParser parser;
  ASSERT_TRUE(parser.parseProjectSessionsInternal(Fixture("merge"), kSession, nullptr));
  ASSERT_EQ(parser.Sessions().size(), 1u);
  // other.jsonl opens with another session, so its stray record stays unread.
  EXPECT_THAT(Uuids(parser.Sessions()[0].Records), ElementsAre("u1", "u2", "a2"));
}

TEST(ParseProjectSessions, WalksSubfoldersInLexicalOrderAndSkipsTreesWithoutSession) {
  TempDir dir;
  ASSERT_TRUE(quirn::base::MakeDirs(dir.path() + "/b/sub", 0755));
  // The parent r1 is in another file, so r2 survives only because trees are built over the records
  // of all files together.
  dir.Write("b/sub/x.jsonl", Line(Record("r2", "r1", "2025-01-01T10:00:01Z")));
  dir.Write("a.jsonl", Line(Record("r1", nullptr, "2025-01-01T10:00:00Z")));
  // The ending is matched with regard to case. Were this file read, n1 would appear in the session
  // as a further root.
  dir.Write("notes.JSONL", Line(Record("n1", nullptr, "2025-01-01T10:00:00Z")));
  dir.Write("c.jsonl", Line({{"uuid", "lonely"}, {"parentUuid", nullptr}}));
  JSONLParser parser;
  ASSERT_TRUE(parser.parseProjectSessionsInternal(dir.path(), "", nullptr));
  ASSERT_EQ(parser.Sessions().size(), 1u) << "the tree without a session id yields none";
  EXPECT_THAT(Uuids(parser.Sessions()[0].Records), ElementsAre("r1", "r2"));

  JSONLParser missing;
  auto status = missing.parseProjectSessionsInternal(dir.path() + "/nope", "", nullptr);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("failed to scan project directory "));
}

TEST(SortFlattened, ParentBeforeChildOnEqualTimestamps) {
  // Uuid order alone would put "a" (the child) first; the parent link wins.
  // The third record makes a pairwise rule cyclic: c < a by parent, a < b
  // and b < c by uuid.
  std::vector<JSONLRecord> records;
  const std::string ts = "2025-01-01T10:00:00Z";
  records.push_back({Record("c", nullptr, ts), "f", 1});
  records.push_back({Record("a", "c", ts), "f", 2});
  records.push_back({Record("b", nullptr, ts), "f", 3});
  records.push_back({Record("0", nullptr, "2025-01-01T11:00:00Z"), "f", 4});
  records.push_back({json{{"uuid", "early"}}, "f", 5});  // no timestamp: first
  sortFlattened(records);
  // Among the three equal timestamps b and c have no parent to wait for, so b goes first by uuid,
  // then c, and only then its child a. The uuid "0" is the smallest of them, but its later
  // timestamp puts it last.
  EXPECT_THAT(Uuids(records), ElementsAre("early", "b", "c", "a", "0"));
}

TEST(ParseProjectSessions, LongChainWithoutRecursion) {
  // Each record is the parent of the next; a recursive walk of this many
  // levels would exhaust the stack, above all under the sanitizers.
  constexpr int kRecords = 50'000;
  TempDir dir;
  std::string content;
  for (int i = 0; i < kRecords; ++i) {
    char timestamp[32];
    // The index serves as milliseconds: 12345 becomes 00:00:12.345. Zero padding makes text order
    // equal to number order, which the uuids would not give, since "r10" sorts before "r2".
    std::snprintf(timestamp, sizeof timestamp, "2025-01-01T%02d:%02d:%02d.%03dZ", i / 3600000 % 24,
                  i / 60000 % 60, i / 1000 % 60, i % 1000);
    const json parent = i == 0 ? json(nullptr) : json("r" + std::to_string(i - 1));
    content += Line(Record("r" + std::to_string(i), parent, timestamp));
  }
  dir.Write("chain.jsonl", content);
  JSONLParser parser;
  ASSERT_TRUE(parser.parseProjectSessionsInternal(dir.path(), kSession, nullptr));
  ASSERT_EQ(parser.Sessions().size(), 1u);
  const std::vector<JSONLRecord>& records = parser.Sessions()[0].Records;
  ASSERT_EQ(records.size(), static_cast<size_t>(kRecords));
  EXPECT_EQ(records.front().Data["uuid"], "r0");
  EXPECT_EQ(records.back().Data["uuid"], "r" + std::to_string(kRecords - 1));
}

TEST(ExtractSessionIDFromFile, FirstMatchingLine) {
  TempDir dir;
  const std::string file =
      dir.Write("s.jsonl", std::string("{\"type\":\"summary\"}\n{\"sessionId\" : \"") + kOther +
                               "\"}\n{\"sessionId\":\"" + kSession + "\"}\n");
  auto id = extractSessionIDFromFile(file);
  ASSERT_TRUE(id);
  // The first line has no id and is passed over, the space before the colon is accepted, and the
  // later id is not considered.
  EXPECT_EQ(*id, kOther);

  const std::string none = dir.Write("n.jsonl", "{\"sessionId\":\"not-a-uuid\"}\n");
  id = extractSessionIDFromFile(none);
  ASSERT_TRUE(id);
  // A value that is no UUID counts as no id, which is a success with an empty string; only a file
  // that cannot be opened gives an error below.
  EXPECT_EQ(*id, "");

  id = extractSessionIDFromFile(dir.path() + "/missing.jsonl");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().message(), StartsWith("failed to open file: "));
}

}  // namespace
}  // namespace tarnwick::claudecode
