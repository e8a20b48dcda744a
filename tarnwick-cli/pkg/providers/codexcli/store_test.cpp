/*
 * Checks the session store against real files in a temporary home. The FindSessionsTest cases lay
 * out dated folders and run the whole search, covering order, matching, long headers and store
 * errors; the remaining tests call the header reader, the raw reader and the path helpers
 * directly. Cases about warnings hold one ProblemLog over several reads and count captured log
 * lines, so their steps depend on the ones before.
 */
#include "tarnwick-cli/pkg/providers/codexcli/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tarnwick-cli/pkg/providers/codexcli/testing_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::codexcli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempHome;
using testing::WriteSession;
using testing::WriteText;

// Reduces the result to ids in result order, so one ElementsAre checks both the selection and the
// sorting.
std::vector<std::string> ids(const std::vector<codexSessionInfo>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.SessionID);
  return out;
}

// The project folder is really created, so that realpath can resolve it and links to it. No
// sessions folder is made here, which StoreErrors relies on.
class FindSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.path() + "/proj";
    ASSERT_TRUE(quirn::base::MakeDirs(project_, 0755).has_value());
  }

  TempHome home_;
  std::string project_;
};

TEST_F(FindSessionsTest, ReturnsProjectSessionsNewestFirst) {
  WriteSession(home_.Day("2025/12/31") + "/rollout-2025-12-31T09-00-00-a.jsonl", "a", project_);
  WriteSession(home_.Day("2025/12/31") + "/rollout-2025-12-31T18-00-00-b.jsonl", "b", project_);
  WriteSession(home_.Day("2026/01/02") + "/rollout-2026-01-02T08-00-00-c.jsonl", "c", project_);
  // The id has blanks around it, and the expected "d" shows that SessionID is trimmed.
  WriteSession(home_.Day("2025/11/30") + "/rollout-2025-11-30T08-00-00-d.jsonl", " d\\t", project_);
  // Not sessions of the project, or not session files at all.
  WriteSession(home_.Day("2026/01/02") + "/rollout-2026-01-02T09-00-00-x.jsonl", "x",
               home_.path() + "/other");
  // Skipped for its upper-case extension alone; its header would match the project.
  WriteSession(home_.Day("2026/01/02") + "/notes.JSONL", "y", project_);
  WriteText(home_.Day("2026/01/02") + "/broken.jsonl", "not json\n");
  // A valid header without a cwd: it loads, but the search drops it because it cannot be tied to a
  // project.
  WriteText(home_.Day("2026/01/02") + "/nocwd.jsonl",
            R"({"type":"session_meta","payload":{"id":"z"}})"
            "\n");

  auto all = findCodexSessions(project_, "", false);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // January 2026 comes first, then 31 December with 18:00 before 09:00, then November. The files
  // were written in another order, so the sorting comes from the names.
  EXPECT_THAT(ids(*all), ElementsAre("c", "b", "a", "d"));
  EXPECT_EQ((*all)[0].SessionPath,
            home_.Day("2026/01/02") + "/rollout-2026-01-02T08-00-00-c.jsonl");
  ASSERT_NE((*all)[0].Meta, nullptr);
  EXPECT_EQ((*all)[0].Meta->Payload.CWD, project_);

  auto first = findCodexSessions(project_, "", true);
  ASSERT_TRUE(first.has_value());
  EXPECT_THAT(ids(*first), ElementsAre("c"));

  // "b" is second in the walk, so the newer "c" has to be passed over before the search stops.
  auto target = findCodexSessions(project_, "b", false);
  ASSERT_TRUE(target.has_value());
  EXPECT_THAT(ids(*target), ElementsAre("b"));

  // An unknown id is a success with no sessions, which callers must tell apart from an error.
  auto absent = findCodexSessions(project_, "nope", false);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
}

TEST_F(FindSessionsTest, MatchesTheWorkingDirectoryExactly) {
  // A folder that differs only in letter case is another project on Linux.
  const std::string upper = home_.path() + "/Proj";
  ASSERT_TRUE(quirn::base::MakeDirs(upper, 0755).has_value());
  const std::string link = home_.path() + "/link-to-proj";
  ASSERT_EQ(::symlink(project_.c_str(), link.c_str()), 0);

  // The walk runs from d.jsonl down to a.jsonl, hence "dotted" before "via-link" below. "dotted"
  // names a subfolder that was never created, so cleaning the path must fold it. "prefix" ends in
  // "proj2", where the character after "proj" is no slash.
  WriteSession(home_.Day("2026/01/02") + "/a.jsonl", "upper", upper);
  WriteSession(home_.Day("2026/01/02") + "/b.jsonl", "via-link", link);
  WriteSession(home_.Day("2026/01/02") + "/c.jsonl", "dotted", project_ + "/sub/..");
  WriteSession(home_.Day("2026/01/02") + "/d.jsonl", "prefix", project_ + "2");

  auto found = findCodexSessions(project_, "", false);
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(ids(*found), ElementsAre("dotted", "via-link"));

  // The link resolves to the same folder, so searching by it must give the same sessions as the
  // real path.
  auto from_link = findCodexSessions(link, "", false);
  ASSERT_TRUE(from_link.has_value());
  EXPECT_THAT(ids(*from_link), ElementsAre("dotted", "via-link"));

  auto upper_found = findCodexSessions(upper, "", false);
  ASSERT_TRUE(upper_found.has_value());
  EXPECT_THAT(ids(*upper_found), ElementsAre("upper"));
}

TEST_F(FindSessionsTest, BlankProjectPathMatchesNothing) {
  WriteSession(home_.Day("2026/01/02") + "/a.jsonl", "a", project_);
  // Three spaces normalise to an empty path, so the session's absolute folder is compared with the
  // spaces as given and does not match.
  auto found = findCodexSessions("   ", "", false);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

// A header padded to an exact line length, as a large "instructions" makes it.
std::string headerOfLength(const std::string& id, const std::string& cwd, size_t length) {
  std::string line = R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
                     R"(","instructions":")";
  // The 3 stands for the closing quote and two braces added next. With id "big", cwd "/p" and
  // length 1000, the text so far has 72 bytes, so 925 are filled in. `length` must be at least the
  // text so far plus 3, or the unsigned subtraction wraps round.
  line += std::string(length - line.size() - 3, 'x');
  line += "\"}}";
  EXPECT_EQ(line.size(), length);
  // The line feed comes on top of `length`, in step with readFirstLine, which leaves it out of the
  // limit.
  return line + "\n";
}

// At 307200 bytes the header fills four chunks of 64 KB and ends 45056 bytes into the fifth, so
// this also covers joining chunks.
TEST_F(FindSessionsTest, LongHeaderIsReadWhole) {
  // Far beyond a small line buffer: the header carries the agent's whole
  // instructions, and a session is never hidden for that.
  WriteText(home_.Day("2026/01/02") + "/long.jsonl",
            headerOfLength("long", project_, 300 * 1024) + testing::UserLine("go"));
  auto found = findCodexSessions(project_, "", false);
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(ids(*found), ElementsAre("long"));
}

TEST(LoadCodexSessionMetaTest, RefusedHeaderWarnsOncePerChange) {
  TempHome home;
  tarnwick::testing::LogCapture logs;
  const std::string file = home.path() + "/big.jsonl";
  constexpr size_t kLimit = 1000;
  WriteText(file, headerOfLength("big", "/p", kLimit));
  // Exactly 1000 bytes must still pass; the next write is one byte longer and must not.
  ASSERT_TRUE(loadCodexSessionMeta(file, nullptr, kLimit).has_value()) << "at the limit";

  WriteText(file, headerOfLength("big", "/p", kLimit + 1));
  log::ProblemLog problems;
  // The same refusal three times over one problem log: each call returns the error, but only the
  // first may warn.
  for (int scan = 0; scan < 3; ++scan) {
    auto meta = loadCodexSessionMeta(file, &problems, kLimit);
    ASSERT_FALSE(meta.has_value());
    EXPECT_THAT(meta.error().message(), HasSubstr("exceeds reasonable size limit"));
  }
  const auto warnings =
      logs.WithMessage("loadCodexSessionMeta: Session header unusable, session left out");
  ASSERT_EQ(warnings.size(), 1u) << "once over three scans";
  EXPECT_EQ(warnings[0].level, quirn::log::Level::kWarn);
  EXPECT_EQ(warnings[0].Attr("path"), file);

  // A header still being written is no problem to warn about; once whole it
  // reads, and a later breakage warns again.
  WriteText(file, R"({"type":"session_meta","payload":{"id":"big","cw)");
  auto partial = loadCodexSessionMeta(file, &problems, kLimit);
  ASSERT_FALSE(partial.has_value());
  EXPECT_TRUE(partial.error().Is(ErrHeaderIncomplete));
  // A good read clears the subject, without which the broken line written next might not count as
  // a new problem.
  WriteText(file, testing::HeaderLine("big", "/p"));
  ASSERT_TRUE(loadCodexSessionMeta(file, &problems, kLimit).has_value());
  WriteText(file, "{oops\n");
  EXPECT_FALSE(loadCodexSessionMeta(file, &problems, kLimit).has_value());
  // Two in total: the oversized header and the later "{oops". Neither the partial header nor the
  // good one adds a warning.
  EXPECT_EQ(
      logs.WithMessage("loadCodexSessionMeta: Session header unusable, session left out").size(),
      2u);
}

TEST_F(FindSessionsTest, StoreErrors) {
  // Has to run before the write below, while nothing exists at the sessions root and stat fails.
  auto missing = findCodexSessions(project_, "", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("sessions directory not accessible: "));

  // A plain file at the root's own path gets past stat and must be caught by the folder check.
  WriteText(home_.Root(), "a file, not a folder");
  auto not_dir = findCodexSessions(project_, "", false);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), "sessions root is not a directory: " + home_.Root());
}

TEST(LoadCodexSessionMetaTest, ChecksTheFirstLine) {
  TempHome home;
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: success
  };
  // The blank-line case has a good header on line two, which must not be used in its place. The
  // "no line end" case decodes fully and so succeeds, and the last case shows that keys are found
  // whatever their letter case.
  const std::vector<Case> cases = {
      {"empty file", "", "codex session meta not found"},
      {"blank first line", "  \t\n" + testing::HeaderLine("a", "/p"),
       "codex session meta is empty"},
      {"other record type",
       R"({"type":"turn_context","payload":{}})"
       "\n",
       "unexpected codex session record type: turn_context"},
      {"not json", "{oops\n", "failed to parse codex session meta: "},
      {"no line end", R"({"type":"session_meta","payload":{"id":"a","cwd":"/p"}})", ""},
      {"keys in other case",
       R"({"Type":"session_meta","Payload":{"ID":"a","CWD":"/p"}})"
       "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home.path() + "/meta.jsonl";
    WriteText(file, c.content);
    auto meta = loadCodexSessionMeta(file);
    if (c.error.empty()) {
      ASSERT_TRUE(meta.has_value()) << meta.error().message();
      EXPECT_EQ(meta->Payload.ID, "a");
      EXPECT_EQ(meta->Payload.CWD, "/p");
    } else {
      ASSERT_FALSE(meta.has_value());
      // Only a part is compared, since a parse failure carries the parser's own text after the
      // prefix.
      EXPECT_THAT(meta.error().message(), HasSubstr(c.error));
    }
  }
  EXPECT_FALSE(loadCodexSessionMeta(home.path() + "/absent.jsonl").has_value());
}

TEST(ReadSessionRawDataTest, SkipsBlankAndCorruptedLinesButKeepsThemRaw) {
  TempHome home;
  const std::string file = home.path() + "/s.jsonl";
  WriteText(file,
            "{\"type\":\"a\"}\n\n   \n{\"type\":\"b\", broken\n  {\"type\":\"c\"}  \n[1,2]\n"
            "{\"type\":\"d\"}");
  auto data = readSessionRawData(file);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  ASSERT_EQ(data->records.size(), 3u);
  EXPECT_EQ(data->records[0]["type"], "a");
  EXPECT_EQ(data->records[1]["type"], "c");
  EXPECT_EQ(data->records[2]["type"], "d");  // the last line has no line end
  // The blanks around "c" are gone, and "d" gains a line feed that the file does not have.
  EXPECT_EQ(
      data->raw,
      "{\"type\":\"a\"}\n{\"type\":\"b\", broken\n{\"type\":\"c\"}\n[1,2]\n{\"type\":\"d\"}\n");

  auto missing = readSessionRawData(home.path() + "/absent.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("failed to open session file: "));
}

TEST(ReadSessionRawDataTest, LastLineBeingWrittenIsADebugLineAndCorruptionWarnsOnce) {
  TempHome home;
  tarnwick::testing::LogCapture logs;
  const std::string file = home.path() + "/s.jsonl";
  WriteText(file, "{\"type\":\"a\"}\n{broken\n{\"type\":\"event_msg\",\"payl");
  log::ProblemLog problems;
  for (int poll = 0; poll < 3; ++poll) {
    auto data = readSessionRawData(file, &problems);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->records.size(), 1u);
  }
  const auto corrupted = logs.WithMessage("Skipping corrupted JSONL line");
  ASSERT_EQ(corrupted.size(), 1u) << "the broken line in the middle, once";
  EXPECT_EQ(corrupted[0].Attr("line"), "2");
  const auto incomplete = logs.WithMessage("Skipping incomplete final JSONL line");
  // One for each poll, because unfinished lines do not go through the problem log.
  ASSERT_EQ(incomplete.size(), 3u);
  EXPECT_EQ(incomplete[0].level, quirn::log::Level::kDebug);
  EXPECT_EQ(incomplete[0].Attr("line"), "3");
}

TEST(SessionMatchesProjectTest, TheProjectAndFoldersInsideIt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/w/proj", true},      {"/w/proj/src", true},   {"/w/proj/src/deep/er", true},
      {"/w/proj-old", false}, {"/w/projx/src", false}, {"/w", false},
      {"/w/Proj", false},     {"/other", false},
  };
  for (const auto& [cwd, matches] : cases) {
    EXPECT_EQ(sessionMatchesProject(cwd, "/w/proj", "/w/proj"), matches) << cwd;
  }
  // The root already ends in a slash, so the next character is "a" and a check for a following
  // slash alone would fail.
  EXPECT_TRUE(sessionMatchesProject("/anything", "/", "/")) << "the root holds everything";
}

TEST(ReadDirSortedDescTest, NewestNameFirst) {
  TempHome home;
  // Plain files do here, as readDir lists entries of every kind; they are created neither in
  // ascending nor in descending order.
  WriteText(home.path() + "/d/2025", "");
  WriteText(home.path() + "/d/2026", "");
  WriteText(home.path() + "/d/2024", "");
  auto entries = readDirSortedDesc(home.path() + "/d");
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("2026", "2025", "2024"));
}

TEST(NormalizeCodexPathTest, CleansAndResolves) {
  EXPECT_EQ(normalizeCodexPath(""), "");
  EXPECT_EQ(normalizeCodexPath(" \t"), "");
  // The folder does not exist, so realpath fails and the cleaned path is what comes back.
  EXPECT_EQ(normalizeCodexPath("/no/such//place/../here/"), "/no/such/here");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Both sides are normalised, so the test also holds when the working directory is reached
  // through a symbolic link.
  EXPECT_EQ(normalizeCodexPath("."), normalizeCodexPath(cwd));
}

}  // namespace
}  // namespace tarnwick::codexcli
