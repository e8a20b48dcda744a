/*
 * Checks how a project's Gemini folder is found, how its chats and logs become a session list, and
 * how messages are trimmed and sorted. The tests that touch the disk build their tree under a
 * TempHome, either by CopyLayout from the shared fixtures or file by file with Put, and then call
 * the discovery functions on it. CopyLayout rewrites the project path and its hash, so the
 * fixtures fit whatever folder the temporary home gets. The expected lists are compared in order,
 * because the order is part of what the functions promise.
 */
#include "tarnwick-cli/pkg/providers/geminicli/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"

namespace tarnwick::geminicli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::LogCapture;
using tarnwick::testing::TempHome;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parent folder is reached by joining the file with "..", so a test can name a deep path
// without making its folders first. A failed ASSERT leaves only this helper; the calling test goes
// on and fails at its own checks.
void Put(const std::string& file, const std::string& text) {
  ASSERT_TRUE(base::MakeDirs(base::path::Join(file, ".."), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(file, text, 0644));
}

// The fixture layout of testdata/geminicli/layout copied under `home`, the
// path it was written for replaced by `project`.
void CopyLayout(const std::string& home, const std::string& project) {
  const std::string from = std::string(QUIRN_TESTDATA_DIR) + "/geminicli/layout";
  // One fixture folder is named by the hash of the path the fixtures were written for, so that
  // hash has to be swapped for the test project's own or the folder would belong to no project
  // here.
  const std::string hash = base::Sha256Hex("/home/dev/proj");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(entry.path(), from).string();
    if (auto at = rel.find(hash); at != std::string::npos) {
      // Only the relative name is changed, and only at the first match; the texts inside the files
      // are handled below.
      rel.replace(at, hash.size(), *HashProjectPath(project));
    }
    std::string text = *base::ReadFile(entry.path().string());
    // The search resumes behind the inserted path. Starting again at the match could find the old
    // path inside the new one and loop without end.
    for (size_t at = 0; (at = text.find("/home/dev/proj", at)) != std::string::npos;
         at += project.size()) {
      // 14 is the length of "/home/dev/proj".
      text.replace(at, 14, project);
    }
    Put(home + "/.gemini/" + rel, text);
  }
}

// Reduces sessions to their ids so that one ElementsAre checks both which sessions came back and
// in what order.
std::vector<std::string> Ids(const std::vector<GeminiSession>& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.ID);
  return ids;
}

TEST(ResolveGeminiProjectDirTest, MissingFoldersAndTheNamedFolder) {
  TempHome home;
  const std::string project = home.path() + "/proj";
  ASSERT_TRUE(base::MakeDirs(project, 0755));
  // The details travel in the error chain, also through a wrapping error.
  auto detailOf = [](const quirn::Result<std::string>& result) {
    // EXPECT is used here since ASSERT needs a function that returns nothing, and this lambda
    // returns the detail.
    EXPECT_FALSE(result);
    const quirn::Error wrapped = quirn::Wrap(result.error(), "listing");
    EXPECT_TRUE(wrapped.Is(ErrGeminiPathMissing));
    const GeminiPathError* found = wrapped.Find<GeminiPathError>();
    EXPECT_NE(found, nullptr);
    // An empty detail stands in for a missing one, so the comparisons that follow fail with
    // readable text instead of a null dereference.
    return found != nullptr ? *found : GeminiPathError{};
  };
  // The cases build on each other: first no tmp folder, then an empty one, then folders of other
  // projects, and last the project's own. Reordering them would change what each call sees.
  auto missing = ResolveGeminiProjectDir(project);
  GeminiPathError detail = detailOf(missing);
  EXPECT_EQ(detail.Kind, "tmp_missing");
  EXPECT_EQ(detail.Path, home.path() + "/.gemini/tmp");
  EXPECT_EQ(missing.error().message(),
            "Gemini tmp directory \"" + home.path() +
                "/.gemini/tmp\" not found. Run the Gemini CLI at least once or verify ~/.gemini "
                "exists.");
  ASSERT_TRUE(base::MakeDirs(home.path() + "/.gemini/tmp", 0755));
  auto none = ResolveGeminiProjectDir(project);
  detail = detailOf(none);
  EXPECT_EQ(detail.Kind, "project_missing");
  EXPECT_EQ(detail.ProjectHash, *HashProjectPath(project));
  EXPECT_THAT(none.error().message(),
              ::testing::HasSubstr("Known project hashes: (none discovered)."));
  // "zz" is made before "aa", so the expected order shows sorting by name and not by creation.
  ASSERT_TRUE(base::MakeDirs(home.path() + "/.gemini/tmp/zz", 0755));
  ASSERT_TRUE(base::MakeDirs(home.path() + "/.gemini/tmp/aa", 0755));
  // A plain file in tmp must not show up among the known hashes.
  Put(home.path() + "/.gemini/tmp/file-not-a-folder", "x");
  detail = detailOf(ResolveGeminiProjectDir(project));
  EXPECT_THAT(detail.KnownHashes, ElementsAre("aa", "zz"));
  EXPECT_EQ(detail.Message,
            "No Gemini data found for this project (expected \"" + detail.Path +
                "\"). Known project hashes: aa, zz. Start a Gemini CLI session in your repo to "
                "create it.");

  CopyLayout(home.path(), project);
  EXPECT_EQ(*ResolveGeminiProjectDir(project), home.path() + "/.gemini/tmp/proj")
      << "the named folder wins over the stale hash folder";
  // The ".." steps climb from tmp back to the home, so this spelling leads to the same project
  // folder and must give the same result.
  EXPECT_EQ(*ResolveGeminiProjectDir(home.path() + "/.gemini/tmp/../../proj"),
            home.path() + "/.gemini/tmp/proj");
}

TEST(FindSessionsTest, TheLayoutAsWrittenToday) {
  TempHome home;
  const std::string project = home.path() + "/proj";
  ASSERT_TRUE(base::MakeDirs(project, 0755));
  CopyLayout(home.path(), project);
  const std::string dir = home.path() + "/.gemini/tmp/proj";
  Put(dir + "/chats/session-x.txt", "ignored");
  // The name would yield the short id 12345678; only its being a folder keeps it out of the
  // sessions.
  ASSERT_TRUE(base::MakeDirs(dir + "/chats/session-folder-12345678.json", 0755));
  // Nothing follows "session-", so no short id can be taken from the name and the file is counted
  // as skipped.
  Put(dir + "/chats/session-.json", "{}");
  // The capture has to exist before the scan, since the counts are checked through the log lines
  // the scan writes.
  LogCapture logs;
  auto sessions = FindSessions(dir);
  ASSERT_TRUE(sessions) << sessions.error().message();
  // The second id comes from the sub-agent chat, which is listed as a session of its own.
  EXPECT_THAT(Ids(*sessions), ElementsAre("8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b",
                                          "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"));
  const GeminiSession& main = (*sessions)[0];
  ASSERT_EQ(main.Logs.size(), 2u);
  EXPECT_EQ(main.Logs[0].MessageID, 0) << "logs in messageId order";
  EXPECT_EQ(main.Messages.front().ID, "b1d2-p1") << "the injected context is no prompt to keep";
  auto done = logs.WithMessage("FindSessions: Completed scan");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Attr("parseFailures"), "0");
  // Six entries (the sub-agent folder, the chat, its temporary copy, the
  // text file, the folder named like a chat, the nameless chat) less the one
  // skipped for its name.
  EXPECT_EQ(done[0].Attr("totalFiles"), "5");
  // The one skipped name is "session-.json"; the text file and the folder must not cause this
  // message.
  EXPECT_EQ(
      logs.WithMessage("FindSessions: Could not extract session ID from filename, skipping").size(),
      1u);
  // A project folder that does not exist gives an empty list, not an error.
  EXPECT_THAT(*FindSessions(home.path() + "/nowhere"), IsEmpty());
}

TEST(FindSessionsTest, LogsAndOrder) {
  TempHome home;
  const std::string dir = home.path() + "/p";
  // By file name this session comes first, but its lastUpdated "2" is below the other's "9", so
  // the expected list has it second.
  Put(dir + "/chats/session-a-11111111.json",
      R"({"sessionId":"11111111-a","lastUpdated":"2","messages":[{"id":"x","type":"user","content":"hi"}]})");
  Put(dir + "/chats/session-b-22222222.json",
      R"({"sessionId":"22222222-b","lastUpdated":"9","messages":[{"id":"y","type":"user","content":"yo"}]})");
  // A logs file of the wrong shape costs the sessions their logs, not the whole scan.
  Put(dir + "/logs.json", R"({"not":"a list"})");
  auto sessions = FindSessions(dir);
  ASSERT_TRUE(sessions);
  EXPECT_THAT(Ids(*sessions), ElementsAre("22222222-b", "11111111-a"));
  EXPECT_THAT((*sessions)[0].Logs, IsEmpty());
  // The entries are out of messageId order, and the third carries only the short id 11111111. It
  // must not be attached to 11111111-a, so that session ends with two entries and not three.
  Put(dir + "/logs.json",
      R"([{"sessionId":"11111111-a","messageId":2,"message":"b"},{"sessionId":"11111111-a","messageId":1,"message":"a"},{"sessionId":"11111111","messageId":0}])");
  auto logs = readGeminiLogs(dir);
  ASSERT_EQ(logs["11111111-a"].size(), 2u);
  // Message "a" has messageId 1 and stands second in the file, so finding it first shows the sort.
  EXPECT_EQ(logs["11111111-a"][0].Message, "a");
  sessions = FindSessions(dir);
  EXPECT_EQ((*sessions)[1].Logs.size(), 2u) << "attached by the full id";
  EXPECT_THAT((*sessions)[0].Logs, IsEmpty());
}

TEST(FindSessionsTest, AFileOfAnotherSessionUnderTheSameShortIdStandsAlone) {
  TempHome home;
  const std::string dir = home.path() + "/p";
  // This file and the next hold the same sessionId in the two file forms, so their messages x and
  // y are merged into one session.
  Put(dir + "/chats/session-a-33334444.json",
      R"({"sessionId":"33334444-a","startTime":"1","lastUpdated":"1","messages":[{"id":"x","timestamp":"1","type":"user","content":"one"}]})");
  // The first line needs both sessionId and projectHash to be read as a header; the second is a
  // message because it has an id.
  Put(dir + "/chats/session-b-33334444.jsonl",
      R"({"sessionId":"33334444-a","projectHash":"h","startTime":"2"})"
      "\n"
      R"({"id":"y","timestamp":"2","type":"user","content":"two"})"
      "\n");
  // The name gives the short id 33334444, but the sessionId inside starts with 99990000, so the
  // prefix test keeps it apart. It reuses the message id x with an earlier time: merging it would
  // put "other" in the place of "one" rather than add a third message.
  Put(dir + "/chats/session-c-33334444.json",
      R"({"sessionId":"99990000-z","lastUpdated":"0","messages":[{"id":"x","timestamp":"0","type":"user","content":"other"}]})");
  auto sessions = FindSessions(dir);
  ASSERT_TRUE(sessions);
  EXPECT_THAT(Ids(*sessions), ElementsAre("33334444-a", "99990000-z"));
  ASSERT_EQ((*sessions)[0].Messages.size(), 2u) << "the other session is not merged in";
  EXPECT_EQ((*sessions)[1].Messages.size(), 1u);
}

TEST(TrimWarmupMessagesTest, Table) {
  // The content is wrapped in quotes because it is held as raw JSON, and the id is the text with
  // an "i" in front, so expected lists can be read as texts.
  auto msg = [](const std::string& type, const std::string& text, const std::string& ts = "t") {
    return GeminiMessage{"i" + text, ts, type, "\"" + text + "\""};
  };
  auto texts = [](const std::vector<GeminiMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.ID);
    return out;
  };
  // A slash command, a git command in upper case and a blank prompt are all dropped up to the
  // first real prompt.
  EXPECT_THAT(texts(trimWarmupMessages({msg("user", "/help"), msg("user", "GIT status"),
                                        msg("user", " "), msg("user", "Fix it")})),
              ElementsAre("iFix it"));
  // When trimming would leave nothing, the messages are kept as they were.
  EXPECT_THAT(texts(trimWarmupMessages({msg("user", "/help")})), ElementsAre("i/help"));
  // Trimming ends at the first message that is no warm-up, here an answer, so the command behind
  // it stays.
  EXPECT_THAT(texts(trimWarmupMessages({msg("gemini", "hi"), msg("user", "/help")})),
              ElementsAre("ihi", "i/help"));
  // "github" begins with "git" but is another word, so it counts as a real prompt and also shields
  // the "/x" after it.
  EXPECT_THAT(texts(trimWarmupMessages({msg("user", "github"), msg("user", "/x")})),
              ElementsAre("igithub", "i/x"));
  // "a" and "c" share the time "1" and must keep their order in the list; "b" with "2" moves from
  // first to last.
  GeminiSession s;
  s.Messages = {msg("user", "b", "2"), msg("gemini", "a", "1"), msg("user", "c", "1")};
  normalizeGeminiSession(s);
  EXPECT_THAT(texts(s.Messages), ElementsAre("ia", "ic", "ib"));
}

}  // namespace
}  // namespace tarnwick::geminicli
