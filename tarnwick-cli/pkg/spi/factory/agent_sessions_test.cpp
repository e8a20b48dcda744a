// Detection, listing and fetching of the five providers on demand, against
// session stores written in the agents' own shapes under a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <functional>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "tarnwick-cli/pkg/providers/claudecode/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/provider.h"
#include "tarnwick-cli/pkg/providers/codexcli/store.h"
#include "tarnwick-cli/pkg/providers/cursorcli/provider.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store_fixture_for_test.h"
#include "tarnwick-cli/pkg/providers/droidcli/provider.h"
#include "tarnwick-cli/pkg/providers/geminicli/paths.h"
#include "tarnwick-cli/pkg/providers/geminicli/provider.h"
#include "tarnwick-cli/pkg/spi/agent_run_for_test.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"

namespace tarnwick {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Progress = std::vector<std::pair<int, int>>;

// The line feed comes before the colour sequence, so the warning starts on a line of its own. The
// colour stays switched on across the text until kReset ends it.
constexpr std::string_view kWarn = "\n\033[38;5;208mWarning: ";
// Here too the line feed comes first and none follows the sequence, so whatever is appended after
// kReset begins on the same line as the reset itself.
constexpr std::string_view kReset = "\n\033[0m";

// A text that ends in a line feed gets a blank line after it, because kReset adds a second one:
// "found.\n" becomes "found.\n\n" plus the reset sequence. The Gemini texts have no line feed of
// their own and so show no blank line.
std::string Warning(std::string_view text) {
  return std::string(kWarn) + std::string(text) + std::string(kReset);
}

// The two streams are stored apart because the providers divide their help between them, and the
// tests pin down which part goes where.
struct Output {
  std::string out, err;
  bool result = false;
};

// Runs a detection with standard output and standard error captured apart
// (log records kept off standard error).
Output Detect(spi::Provider& provider, const std::string& project, bool help) {
  // Lives until the return, so it covers the whole detection, and its records go with it. Tests
  // that examine log records create their own capture around the listing call.
  testing::LogCapture logs;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Output output;
  output.result = provider.DetectAgent(project, help);
  // Fetching a captured stream also ends its capture. Both have to be fetched before the return,
  // since gtest allows one capture per stream at a time and the next Detect starts new ones.
  output.out = ::testing::internal::GetCapturedStdout();
  output.err = ::testing::internal::GetCapturedStderr();
  return output;
}

// The project is the working folder too, so that debug dumps land inside it.
class AgentSessionsTest : public ::testing::Test {
 protected:
  // `rel` is given without a leading slash. The absolute result also serves as the expected path
  // in help texts and log attributes.
  std::string Home(const std::string& rel) const { return home_.path() + "/" + rel; }
  // Writes `text` at a home-relative path (folders made), with the given age
  // in seconds as its modification time.
  std::string Write(const std::string& rel, const std::string& text, int age = 0) const {
    const std::string path = Home(rel);
    // Cuts at the last slash to get the parent folder:
    // ".codex/sessions/2025/10/14/rollout-a.jsonl" makes everything up to "14". Home() puts in a
    // slash, so rfind finds one even for a bare file name. Several tests write twice into one
    // folder, so an existing folder has to count as success.
    EXPECT_TRUE(quirn::base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(quirn::base::WriteFileAtomic(path, text, 0644));
    // Age 0 leaves the time of writing in place. Tests that depend on newest-first order pass
    // distinct ages instead of relying on how fast the files are written.
    if (age > 0) {
      struct timeval times[2];
      ::gettimeofday(&times[0], nullptr);
      times[0].tv_sec -= age;
      // utimes takes the access time first and the modification time second; both are set to the
      // same moment.
      times[1] = times[0];
      ::utimes(path.c_str(), times);
    }
    return path;
  }
  // A failed ASSERT leaves this helper but not the test that called it, which goes on to its next
  // statement.
  void Mkdir(const std::string& rel) const { ASSERT_TRUE(quirn::base::MakeDirs(Home(rel), 0755)); }

  testing::TempHome home_;
  testing::TempProject temp_project_;
  // Initialised from temp_project_, so it must stay declared below it: members are built in
  // declaration order.
  const std::string project_ = temp_project_.path();
};

// ---- Claude Code

std::string ClaudeLine(const std::string& session, const std::string& uuid, const std::string& type,
                       const std::string& content, const std::string& extra = "") {
  // `content` is pasted in as raw JSON, so a text must bring its own quotes ("\"Warmup\"") and a
  // list its brackets. `extra` lands just before "message" and therefore has to end with a comma
  // when it isn't empty. `type` doubles as the message's role.
  return "{\"type\":\"" + type + "\",\"sessionId\":\"" + session + "\",\"uuid\":\"" + uuid + "\"," +
         extra + "\"message\":{\"role\":\"" + type + "\",\"content\":" + content + "}}\n";
}

// These ids stand inside the records, while the files have unrelated names such as one.jsonl.
// Looking a session up by id therefore has to go by the recorded value.
constexpr char kS1[] = "11111111-1111-4111-8111-111111111111";
constexpr char kS2[] = "22222222-2222-4222-8222-222222222222";

// The stages build on one another on disk: no store, store without the project, a file in the
// folder's place, then the folder itself. Moving a step changes what the later ones prove.
TEST_F(AgentSessionsTest, ClaudeDetection) {
  claudecode::Provider claude;
  // Help is requested here, yet both streams must stay empty; the texts start once the projects
  // folder exists.
  Output none = Detect(claude, project_, true);
  EXPECT_FALSE(none.result);
  EXPECT_EQ(none.out + none.err, "") << "no projects folder: no help even when asked";

  Mkdir(".claude/projects");
  // Computed with the provider's own naming function, since the temporary project's path differs
  // from run to run.
  const std::string folder = Home(".claude/projects/" + claudecode::ProjectFolderName(project_));
  Output missing = Detect(claude, project_, true);
  EXPECT_FALSE(missing.result);
  // Standard output receives nothing but the two line feeds; the warning and the advice go to
  // standard error.
  EXPECT_EQ(missing.out, "\n\n");
  EXPECT_EQ(missing.err,
            Warning("No Claude Code project found for this directory.\n") +
                "Claude Code hasn't created a project folder for your current directory yet.\n"
                "This happens when Claude Code hasn't been run in this directory.\n\n"
                "To fix this:\n"
                "  1. Run Claude Code in this directory with `claude`\n"
                "  2. Then try syncing again\n\n"
                "Expected project folder: " +
                folder + "\n");
  // Same state on disk as the call before, with the flag turned off, so any output would come from
  // ignoring the flag.
  Output quiet = Detect(claude, project_, false);
  EXPECT_EQ(quiet.out + quiet.err, "");

  // A regular file under the project folder's exact name: existence alone must not be taken as
  // evidence. It has to be removed again before the folder can be made.
  ASSERT_TRUE(quirn::base::WriteFileAtomic(folder, "", 0644));
  Output file = Detect(claude, project_, true);
  EXPECT_FALSE(file.result);
  EXPECT_THAT(file.err, HasSubstr("Expected project folder: "));
  ::unlink(folder.c_str());
  ASSERT_TRUE(quirn::base::MakeDirs(folder, 0755));
  EXPECT_TRUE(Detect(claude, project_, true).result) << "an empty project folder is evidence";
}

TEST_F(AgentSessionsTest, ClaudeListingReadsEachFileOnItsOwn) {
  claudecode::Provider claude;
  // A missing store and a missing project folder are told apart: the first gives a failed Result,
  // while the second, two lines down, gives a successful one holding an empty list.
  EXPECT_FALSE(claude.ListAgentChatSessions(project_)) << "no ~/.claude/projects is an error";
  Mkdir(".claude/projects");
  EXPECT_THAT(*claude.ListAgentChatSessions(project_), IsEmpty()) << "no project folder";

  const std::string dir = ".claude/projects/" + claudecode::ProjectFolderName(project_) + "/";
  // Ends with a comma because it is handed to ClaudeLine as `extra`, alone or after another field.
  const std::string ts = "\"timestamp\":\"2025-10-14T09:00:00Z\",";
  // a: only side-conversation lines: skipped as warm-up.
  Write(dir + "a.jsonl", ClaudeLine(kS1, "a1", "user", "\"Warmup\"", "\"isSidechain\":true," + ts));
  // b: the only prompt says warmup: listed without slug and name.
  Write(dir + "b.jsonl", ClaudeLine(kS1, "b1", "user", "\"WARMUP please\"", ts));
  // c: a first counting line without a timestamp; a malformed middle line;
  // list content is no prompt; "isSidechain" as a text counts.
  Write(dir + "c/sub.jsonl",
        "{\"type\":\"file-history-snapshot\",\"sessionId\":\"" + std::string(kS2) + "\"}\n" +
            ClaudeLine(kS2, "c1", "user", "[{\"type\":\"text\",\"text\":\"parts\"}]",
                       "\"isSidechain\":\"true\",") +
            "\n{not json\n" + ClaudeLine(kS2, "c2", "user", "\"Fix the\\tlogin   bug\"", ts));
  // Started after the detection-free setup and before the listing, so the counts below belong to
  // this one listing.
  testing::LogCapture logs;
  auto sessions = claude.ListAgentChatSessions(project_);
  ASSERT_TRUE(sessions) << sessions.error().message();
  // Three files, two results. a.jsonl and b.jsonl both record kS1, yet skipping the first doesn't
  // hide the second, and the indexes below rely on b.jsonl coming before c/sub.jsonl.
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].SessionID, kS1);
  EXPECT_EQ((*sessions)[0].CreatedAt, "2025-10-14T09:00:00Z");
  // The prompt is "WARMUP please", so the word is recognised whatever its case and with other
  // words after it.
  EXPECT_EQ((*sessions)[0].Slug, "");
  EXPECT_EQ((*sessions)[0].Name, "");
  EXPECT_EQ((*sessions)[1].SessionID, kS2);
  // The last line of sub.jsonl does have a timestamp, but it isn't borrowed to fill the gap left
  // by the lines before it.
  EXPECT_EQ((*sessions)[1].CreatedAt, "");
  // The prompt holds a tab and a run of three blanks. Each run of white space shrinks to one
  // hyphen in the slug and to one blank in the name. The earlier "parts" message is passed over
  // because its content is a list.
  EXPECT_EQ((*sessions)[1].Slug, "fix-the-login-bug");
  EXPECT_EQ((*sessions)[1].Name, "Fix the login bug");
  ASSERT_EQ(logs.WithMessage("Skipping warmup-only session").size(), 1u);
  // The warm-up record carries the full path, whereas the malformed-line record below carries just
  // the file name.
  EXPECT_EQ(logs.WithMessage("Skipping warmup-only session")[0].Attr("file"),
            Home(dir + "a.jsonl"));
  ASSERT_EQ(logs.WithMessage("Skipping malformed JSONL line").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Skipping malformed JSONL line")[0].Attr("line"), "4");
  EXPECT_EQ(logs.WithMessage("Skipping malformed JSONL line")[0].Attr("file"), "sub.jsonl");
}

TEST_F(AgentSessionsTest, ClaudeFetching) {
  claudecode::Provider claude;
  const std::string dir = ".claude/projects/" + claudecode::ProjectFolderName(project_) + "/";
  // One minute older than the real prompt, so that a creation time taken from the wrong record
  // would show.
  const std::string side = ClaudeLine(
      kS1, "s0", "user", "\"Warmup\"",
      "\"isSidechain\":true,\"timestamp\":\"2025-10-14T08:59:00Z\",\"parentUuid\":null,");
  const std::string prompt =
      ClaudeLine(kS1, "s1", "user", "\"Add a config loader\"",
                 "\"timestamp\":\"2025-10-14T09:00:00Z\",\"parentUuid\":null,");
  // Three files for three outcomes: a warm-up followed by a real prompt, a warm-up alone, and a
  // file with no record at all.
  Write(dir + "one.jsonl", side + prompt);
  Write(dir + "two.jsonl",
        ClaudeLine(kS2, "t0", "user", "\"Warmup\"",
                   "\"isSidechain\":true,\"timestamp\":\"2025-10-14T09:00:00Z\","));
  Write(dir + "three.jsonl", "\n");

  Progress progress;
  auto all = claude.GetAgentChatSessions(project_, false,
                                         [&](int i, int n) { progress.emplace_back(i, n); });
  ASSERT_TRUE(all) << all.error().message();
  // Progress counts files, not returned sessions: all three are reported although one session
  // comes back, and the total is already 3 in the first call.
  EXPECT_EQ(progress, (Progress{{1, 3}, {2, 3}, {3, 3}}));
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].SessionID, kS1);
  // The prompt's time, 09:00, and not the 08:59 of the side conversation that opens the file.
  EXPECT_EQ((*all)[0].CreatedAt, "2025-10-14T09:00:00Z");
  EXPECT_EQ((*all)[0].Slug, "add-a-config-loader");
  // ClaudeLine writes "type" first, but the raw data opens with "isSidechain", so the records are
  // encoded anew and not copied byte for byte. The first one is still the side conversation.
  EXPECT_TRUE((*all)[0].RawData.starts_with("{\"isSidechain\":true")) << (*all)[0].RawData;

  auto one = claude.GetAgentChatSession(project_, kS1, false);
  // Two levels to test: the outer Result tells whether the fetch failed, the inner value whether a
  // session was found.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->RawData, (*all)[0].RawData);
  // The star unwraps the outer Result, so this expects a fetch that succeeds and finds nothing, as
  // opposed to an error.
  EXPECT_FALSE(*claude.GetAgentChatSession(project_, kS2, false)) << "warm-up only";
  EXPECT_FALSE(
      *claude.GetAgentChatSession(project_, "33333333-3333-4333-8333-333333333333", false));

  // The leading side conversation is in the raw records only.
  const std::string converted = schema::ToJson(*(*one)->SessionData).dump();
  EXPECT_THAT(converted, HasSubstr("Add a config loader"));
  EXPECT_THAT(converted, Not(HasSubstr("Warmup")));
  EXPECT_THAT((*one)->RawData, HasSubstr("Warmup"));
}

// ---- Codex CLI

std::string CodexHeader(const std::string& id, const std::string& cwd) {
  // The two times differ on purpose: .301 on the record and .295 in the payload, so the listing
  // test can tell which one becomes CreatedAt. `id` and `cwd` are inserted without escaping and
  // must hold no quotes or backslashes.
  return "{\"timestamp\":\"2025-10-14T09:12:33.301Z\",\"type\":\"session_meta\",\"payload\":{"
         "\"id\":\"" +
         id + "\",\"timestamp\":\"2025-10-14T09:12:33.295Z\",\"cwd\":\"" + cwd + "\"}}\n";
}
std::string CodexUser(const std::string& text) {
  // This event is what gives a session its prompt. A file with a header and no such line is a
  // session that the listing skips as empty.
  return "{\"timestamp\":\"2025-10-14T09:12:40Z\",\"type\":\"event_msg\",\"payload\":{\"type\":"
         "\"user_message\",\"message\":\"" +
         text + "\"}}\n";
}

TEST_F(AgentSessionsTest, CodexDetectionHelps) {
  codexcli::Provider codex;
  // The sessions folder doesn't exist yet, which selects the text ending in "Expected sessions
  // directory".
  Output b = Detect(codex, project_, true);
  EXPECT_FALSE(b.result);
  EXPECT_EQ(b.out, "\n\n");
  EXPECT_EQ(b.err,
            Warning("No Codex CLI sessions were found for this directory.\n") +
                "Codex CLI stores activity under ~/.codex/sessions/YYYY/MM/DD/. We couldn't find "
                "that directory.\n\nTo fix this:\n"
                "  1. Run Codex CLI in this project with `codex`\n"
                "  2. Then try syncing again\n\n"
                "Expected sessions directory: " +
                Home(".codex/sessions") + "\n");
  Mkdir(".codex/sessions");
  // With the folder present but empty the explanation changes, and its last line says "Checked"
  // where the earlier one said "Expected".
  Output a = Detect(codex, project_, true);
  EXPECT_EQ(a.err, Warning("No Codex CLI sessions were found for this directory.\n") +
                       "Codex CLI hasn't saved a session with this working directory yet.\n"
                       "Codex stores sessions in ~/.codex/sessions/YYYY/MM/DD/ as JSONL files.\n\n"
                       "To fix this:\n"
                       "  1. Run Codex CLI in this project with `codex`\n"
                       "  2. Then try syncing again\n\n"
                       "Checked sessions directory: " +
                       Home(".codex/sessions") + "\n");
  // A header with a matching working directory is enough for detection, even though the listing
  // would skip such a session for having no prompt.
  Write(".codex/sessions/2025/10/14/rollout-a.jsonl", CodexHeader("s-a", project_));
  EXPECT_TRUE(Detect(codex, project_, true).result);

  // Without a home folder: help C, and the listing is empty, not an error.
  const auto saved_home_dir = codexcli::userHomeDir;
  // Replaces the provider's home lookup, which is a global function variable, with one that fails.
  codexcli::userHomeDir = []() -> quirn::Result<std::string> {
    return quirn::Fail(quirn::Error("$HOME is not defined"));
  };
  Output c = Detect(codex, project_, true);
  auto listed = codex.ListAgentChatSessions(project_);
  // Put back before the first assertion on these results, so that an ASSERT leaving the test early
  // can't leave the failing lookup in place for later tests.
  codexcli::userHomeDir = saved_home_dir;
  EXPECT_FALSE(c.result);
  EXPECT_EQ(c.out, "\n\n");
  EXPECT_EQ(c.err, Warning("Could not scan Codex CLI sessions for this directory.\n") +
                       "Reason: failed to determine your home directory.\n");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, IsEmpty());
}

TEST_F(AgentSessionsTest, CodexListingAndFetching) {
  codexcli::Provider codex;
  // Unlike the Claude listing, a missing store is an empty result here and not an error.
  EXPECT_THAT(*codex.ListAgentChatSessions(project_), IsEmpty()) << "no sessions folder";
  EXPECT_THAT(*codex.GetAgentChatSessions(project_, false, {}), IsEmpty());
  Write(".codex/sessions/2025/10/14/rollout-1.jsonl",
        CodexHeader("s-old", project_) + CodexUser("Add a YAML loader"));
  // Belongs to the project but has no user message; the next file has the header of another
  // working directory.
  Write(".codex/sessions/2025/10/14/rollout-2.jsonl", CodexHeader("s-quiet", project_));
  Write(".codex/sessions/2025/10/15/rollout-3.jsonl", CodexHeader("s-other", "/elsewhere"));

  testing::LogCapture logs;
  auto listed = codex.ListAgentChatSessions(project_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].SessionID, "s-old");
  // The record's own time (.301), not the payload's (.295).
  EXPECT_EQ((*listed)[0].CreatedAt, "2025-10-14T09:12:33.301Z");
  EXPECT_EQ((*listed)[0].Name, "Add a YAML loader");
  // Exactly one record: the session from /elsewhere is left out without being reported as empty.
  ASSERT_EQ(logs.WithMessage("Skipping empty session").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Skipping empty session")[0].Attr("sessionID"), "s-quiet");

  Progress progress;
  auto all = codex.GetAgentChatSessions(project_, false,
                                        [&](int i, int n) { progress.emplace_back(i, n); });
  ASSERT_TRUE(all);
  // Two of the three files are counted. The total covers sessions whose working directory matches,
  // before those without a prompt are dropped.
  EXPECT_EQ(progress, (Progress{{1, 2}, {2, 2}})) << "the session without a prompt counts";
  auto one = codex.GetAgentChatSession(project_, "s-old", false);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->SessionID, "s-old");
  // The file exists and the id is right, but its working directory is another project's, so
  // nothing is found.
  EXPECT_FALSE(*codex.GetAgentChatSession(project_, "s-other", false));
}

// ---- Cursor CLI

constexpr std::string_view kCursorPrompt =
    R"({"role":"user","content":[{"type":"text","text":"<user_query>\nFix the build please\n</user_query>"}]})";

TEST_F(AgentSessionsTest, CursorDetectionAndListing) {
  cursorcli::Provider cursor;
  // Shared by both help texts below, which differ in whether the expected folder is named after
  // it.
  const std::string lines =
      "Cursor CLI hasn't created a project folder for your current directory yet.\n"
      "This happens when Cursor CLI hasn't been run in this directory.\n\n"
      "To fix this:\n"
      "  1. Run Cursor CLI in this directory with `cursor-agent`\n"
      "  2. Then try syncing again\n\n";
  Output no_chats = Detect(cursor, project_, true);
  EXPECT_FALSE(no_chats.result);
  EXPECT_EQ(no_chats.out, "\n\n");
  EXPECT_EQ(no_chats.err, Warning("No Cursor CLI project was found for this directory.\n") + lines);

  const std::string hash_dir = *cursorcli::GetProjectHashDir(project_);
  // Also creates the folders above it, so the project folder now exists while its one session has
  // no store.db. Detection still says no, and the help now names the folder.
  ASSERT_TRUE(quirn::base::MakeDirs(hash_dir + "/sess-empty", 0755));
  Output no_store = Detect(cursor, project_, true);
  EXPECT_EQ(no_store.err, Warning("No Cursor CLI project was found for this directory.\n") + lines +
                              "Expected project folder: " + hash_dir + "\n");

  ASSERT_TRUE(quirn::base::MakeDirs(hash_dir + "/sess-store", 0755));
  { cursorcli::testing::StoreFixture store(hash_dir + "/sess-store/store.db"); }
  // A store with no messages in it counts for detection; the listing that follows skips it.
  EXPECT_TRUE(Detect(cursor, project_, false).result);
  testing::LogCapture logs;
  auto listed = cursor.ListAgentChatSessions(project_);
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, IsEmpty()) << "a store without user text is skipped as empty";
  // One record per reason: sess-empty lacks the database, sess-store has one without user text.
  EXPECT_EQ(logs.WithMessage("Skipping session without store.db").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Skipping empty session").size(), 1u);

  ASSERT_TRUE(quirn::base::MakeDirs(hash_dir + "/sess-talk", 0755));
  {
    // The braces end the fixture's life before the listing reads the database it wrote.
    cursorcli::testing::StoreFixture store(hash_dir + "/sess-talk/store.db");
    store.SetCreatedAt(1714557600000);
    store.AddBlob(1, {}, kCursorPrompt);
  }
  listed = cursor.ListAgentChatSessions(project_);
  ASSERT_TRUE(listed);
  // Three session folders exist by now, and the one with user text is listed.
  ASSERT_EQ(listed->size(), 1u);
  // The id is the name of the session's folder.
  EXPECT_EQ((*listed)[0].SessionID, "sess-talk");
  // Compared with what the store reader returns for the same folder, so the test pins agreement
  // between the two rather than a literal time.
  EXPECT_EQ((*listed)[0].CreatedAt, cursorcli::ReadSessionData(hash_dir + "/sess-talk")->CreatedAt);
  // The stored prompt is wrapped in user_query tags and line feeds, none of which may reach the
  // slug or the name.
  EXPECT_EQ((*listed)[0].Slug, "fix-the-build-please");
  EXPECT_EQ((*listed)[0].Name, "Fix the build please");
}

// ---- Factory Droid

std::string DroidSession(const std::string& id, const std::string& cwd, const std::string& title,
                         const std::string& prompt) {
  // Gives three JSON lines: the start record with id, title and folder, one user message and one
  // reply. An empty title makes the listing take the name from the prompt.
  return "{\"type\":\"session_start\",\"id\":\"" + id + "\",\"title\":\"" + title +
         "\",\"cwd\":\"" + cwd +
         "\"}\n"
         "{\"type\":\"message\",\"id\":\"m1\",\"timestamp\":\"2025-11-03T10:00:01.120Z\","
         "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"" +
         prompt +
         "\"}]}}\n"
         "{\"type\":\"message\",\"id\":\"m2\",\"timestamp\":\"2025-11-03T10:00:05.000Z\","
         "\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Done.\"}]}"
         "}\n";
}

// The ages passed to Write set the order that this test checks: 50, 40, 10 and 30 seconds, so the
// copy in -p2 is the newest.
TEST_F(AgentSessionsTest, DroidDetectionListingAndFetching) {
  droidcli::Provider droid;
  Output none = Detect(droid, "", true);
  EXPECT_FALSE(none.result);
  EXPECT_EQ(none.out, "");
  // This provider writes plain lines without the coloured warning frame, and nothing to standard
  // output.
  EXPECT_EQ(none.err,
            "No Factory Droid sessions found under ~/.factory/sessions yet.\n"
            "Run the Factory CLI inside this project to create a JSONL session, then try "
            "syncing again.\n");

  Write(".factory/sessions/-elsewhere/other.jsonl",
        DroidSession("other", "/elsewhere", "", "Other work"), 50);
  EXPECT_TRUE(Detect(droid, "", false).result) << "an empty project path matches any session";
  EXPECT_FALSE(Detect(droid, project_, false).result);
  Write(".factory/sessions/-p/abc.jsonl", DroidSession("abc", project_, "Titled work", "Fix it"),
        40);
  // Same file name as the one before, but the id recorded inside is "abc-new". This separates
  // lookups by file name from the id that is reported.
  Write(".factory/sessions/-p2/abc.jsonl", DroidSession("abc-new", project_, "", "Newer copy"), 10);
  // Another project whose path only starts like this one's.
  Write(".factory/sessions/-q/xyz.jsonl", DroidSession("xyz", project_ + "-two", "", "Not ours"),
        30);
  EXPECT_TRUE(Detect(droid, project_, false).result);

  auto listed = droid.ListAgentChatSessions(project_);
  ASSERT_TRUE(listed);
  // The -two project must not match, so comparing paths by their leading characters wouldn't do.
  ASSERT_EQ(listed->size(), 2u);
  // Newest first: 10 seconds old comes before 40.
  EXPECT_EQ((*listed)[0].SessionID, "abc-new");
  EXPECT_EQ((*listed)[0].Name, "Newer copy");
  EXPECT_EQ((*listed)[1].Name, "Titled work") << "the title wins over the first message";
  // With an empty project path the folder filter is off, and all four files written above are
  // listed.
  EXPECT_EQ(droid.ListAgentChatSessions("")->size(), 4u);

  Progress progress;
  auto all = droid.GetAgentChatSessions(project_, false,
                                        [&](int i, int n) { progress.emplace_back(i, n); });
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(progress, (Progress{{1, 2}, {2, 2}}));

  EXPECT_EQ(*droidcli::findSessionFileByID("abc"), Home(".factory/sessions/-p2/abc.jsonl"))
      << "the newest of the two matching files";
  // The name is accepted with its extension too and leads to the same file.
  EXPECT_EQ(*droidcli::findSessionFileByID("abc.jsonl"), Home(".factory/sessions/-p2/abc.jsonl"));
  // An unknown id is a success with an empty path, not an error.
  EXPECT_EQ(*droidcli::findSessionFileByID("nope"), "");
  auto by_stem = droid.GetAgentChatSession(project_, "abc", false);
  ASSERT_TRUE(by_stem && *by_stem);
  // Asked for by file name, the session still reports the id from its start record.
  EXPECT_EQ((*by_stem)->SessionID, "abc-new");
  EXPECT_FALSE(*droid.GetAgentChatSession(project_, "xyz", false)) << "another project's file";
  EXPECT_FALSE(*droid.GetAgentChatSession(project_, "nope", false));
  // The same id that was refused for this project is found once the empty path lifts the
  // restriction.
  auto any = droid.GetAgentChatSession("", "xyz", false);
  ASSERT_TRUE(any && *any);
}

// ---- Gemini CLI

std::string GeminiChat(const std::string& id, const std::string& prompt) {
  // One JSON document for the whole chat, not a line per record. The projectHash is a fixed "h"
  // for every project, yet the chats are accepted, so it is the folder that ties them to a
  // project. startTime, not the later message times, is expected as CreatedAt.
  return "{\"sessionId\":\"" + id +
         "\",\"projectHash\":\"h\",\"startTime\":\"2025-11-04T09:15:02.114Z\",\"lastUpdated\":"
         "\"2025-11-04T09:15:12.000Z\",\"messages\":[{\"id\":\"u1\",\"timestamp\":\"2025-11-04T09:"
         "15:10.400Z\",\"type\":\"user\",\"content\":\"" +
         prompt +
         "\"},{\"id\":\"g1\",\"timestamp\":\"2025-11-04T09:15:12.000Z\",\"type\":\"gemini\","
         "\"content\":\"Done.\"}]}";
}

// Builds the store one folder at a time; each stage has its own text, and the last one changes
// streams.
TEST_F(AgentSessionsTest, GeminiDetection) {
  geminicli::Provider gemini;
  Output no_tmp = Detect(gemini, project_, true);
  EXPECT_FALSE(no_tmp.result);
  EXPECT_EQ(no_tmp.out, "");
  EXPECT_EQ(no_tmp.err,
            std::string(kWarn) + "Gemini tmp directory missing (" + Home(".gemini/tmp") + ")." +
                std::string(kReset) +
                "Run the Gemini CLI once (e.g., `gemini`) so ~/.gemini/tmp is created, then rerun "
                "this command.\n");

  EXPECT_FALSE(gemini.ListAgentChatSessions(project_)) << "no tmp folder is an error";

  Mkdir(".gemini/tmp");
  const std::string hash = *geminicli::HashProjectPath(project_);
  Output no_projects = Detect(gemini, project_, true);
  // Neither this text nor the previous one ends in a line feed before kReset, so the advice
  // follows without a blank line.
  EXPECT_EQ(no_projects.err,
            std::string(kWarn) + "No Gemini data found for this project (expected hash " + hash +
                " at " + Home(".gemini/tmp/" + hash) + ")." + std::string(kReset) +
                "No Gemini projects detected yet under ~/.gemini/tmp.\n"
                "Start a Gemini CLI session from your repo so the provider can pick it up.\n");
  Mkdir(".gemini/tmp/other-a");
  Mkdir(".gemini/tmp/other-b");
  // With other projects present, their folder names replace the "No Gemini projects detected"
  // sentence, joined by a comma and a blank.
  EXPECT_THAT(Detect(gemini, project_, true).err,
              HasSubstr("Known Gemini project hashes: other-a, other-b\n"));

  Mkdir(".gemini/tmp/" + hash);
  Output no_chats = Detect(gemini, project_, true);
  EXPECT_FALSE(no_chats.result);
  const std::string dir = Home(".gemini/tmp/" + hash);
  // Once the project's folder exists the explanation moves to standard output and standard error
  // stays empty, the reverse of the stages before.
  EXPECT_EQ(no_chats.out, "Gemini data found at " + dir +
                              " but no chats/*.json files exist yet.\n"
                              "Start a Gemini CLI session in this project so " +
                              dir + "/chats is created.\nYou can inspect " + dir +
                              "/logs.json for command history.\n");
  EXPECT_EQ(no_chats.err, "");
  auto listed = gemini.ListAgentChatSessions(project_);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_THAT(*listed, IsEmpty()) << "no chats folder: no sessions";
  // Written as an empty plain file, which is enough for detection.
  Write(".gemini/tmp/" + hash + "/chats", "");
  EXPECT_TRUE(Detect(gemini, project_, false).result) << "chats of any kind counts";
}

TEST_F(AgentSessionsTest, GeminiNameBasedFolderListingAndFetching) {
  geminicli::Provider gemini;
  // Gemini CLI's name-based folder, found through its .project_root.
  Write(".gemini/tmp/proj/.project_root", project_);
  // The file name carries the first eight characters of the id, while the document holds all of
  // it. The fetch at the end needs the full one.
  Write(".gemini/tmp/proj/chats/session-2025-11-04T09-15-8f3a2b1c.json",
        GeminiChat("8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b", "Add a --dry-run option"));
  Write(".gemini/tmp/proj/chats/session-2025-11-04T10-00-9a9a9a9a.json",
        GeminiChat("9a9a9a9a-0000-4000-8000-000000000000", "?!"));
  // A stale hash folder of the same project loses to the named one.
  Write(".gemini/tmp/" + *geminicli::HashProjectPath(project_) +
            "/chats/session-2025-11-01T08-00-7b7b7b7b.json",
        GeminiChat("7b7b7b7b-0000-4000-8000-000000000000", "Stale work"));
  EXPECT_TRUE(Detect(gemini, project_, false).result);

  auto listed = gemini.ListAgentChatSessions(project_);
  ASSERT_TRUE(listed) << listed.error().message();
  // The stale chat isn't merged in: one folder is chosen for the project, and its two chats are
  // the result.
  ASSERT_EQ(listed->size(), 2u);
  // Indexed by id because this test doesn't depend on the listing's order. A missing id would
  // yield an empty entry and fail the comparison instead of crashing.
  std::map<std::string, spi::SessionMetadata> by_id;
  for (const spi::SessionMetadata& m : *listed) by_id[m.SessionID] = m;
  // "?!" has nothing that could go into a slug, so the fixed fallback is used.
  EXPECT_EQ(by_id["9a9a9a9a-0000-4000-8000-000000000000"].Slug, "gemini-session");
  EXPECT_EQ(by_id["8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b"].Name, "Add a --dry-run option");
  EXPECT_EQ(by_id["8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b"].CreatedAt, "2025-11-04T09:15:02.114Z");

  Progress progress;
  auto all = gemini.GetAgentChatSessions(project_, false,
                                         [&](int i, int n) { progress.emplace_back(i, n); });
  ASSERT_TRUE(all);
  // The total of 2 again leaves out the chat in the hash folder.
  EXPECT_EQ(progress, (Progress{{1, 2}, {2, 2}}));
  EXPECT_FALSE(*gemini.GetAgentChatSession(project_, "8f3a2b1c", false)) << "the short id";
  auto one = gemini.GetAgentChatSession(project_, "8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b", false);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->CreatedAt, "2025-11-04T09:15:02.114Z");
}

// ---- All five

TEST_F(AgentSessionsTest, DetectionWithoutHelpFlagWritesNothing) {
  claudecode::Provider claude;
  codexcli::Provider codex;
  cursorcli::Provider cursor;
  droidcli::Provider droid;
  geminicli::Provider gemini;
  spi::Provider* providers[] = {&claude, &codex, &cursor, &droid, &gemini};
  // `stage` serves the failure messages, which name the provider and the state of the disk.
  const auto expect_silent = [&](std::string_view stage) {
    for (spi::Provider* provider : providers) {
      const Output output = Detect(*provider, project_, false);
      EXPECT_FALSE(output.result) << provider->Name() << ", " << stage;
      EXPECT_EQ(output.out, "") << provider->Name() << ", " << stage;
      EXPECT_EQ(output.err, "") << provider->Name() << ", " << stage;
    }
  };
  expect_silent("no stores");
  // Each store present but holding nothing of this project: the cases whose
  // help is the longest.
  Mkdir(".claude/projects");
  Mkdir(".codex/sessions");
  // A session folder without store.db, which detection must refuse.
  ASSERT_TRUE(quirn::base::MakeDirs(*cursorcli::GetProjectHashDir(project_) + "/sess", 0755));
  Write(".factory/sessions/-elsewhere/other.jsonl",
        DroidSession("other", "/elsewhere", "", "Other work"));
  Mkdir(".gemini/tmp/other");
  expect_silent("stores without the project");
  // With help requested this state prints to standard output, so the check on that stream matters
  // here as much as the one on standard error.
  Mkdir(".gemini/tmp/" + *geminicli::HashProjectPath(project_));
  expect_silent("a Gemini folder without chats");
}

void ExpectSameSession(const spi::AgentChatSession& got, const spi::AgentChatSession& want) {
  EXPECT_EQ(got.SessionID, want.SessionID);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.Slug, want.Slug);
  EXPECT_EQ(got.RawData, want.RawData);
  // Both are dereferenced next, so a null must end the helper here.
  ASSERT_TRUE(got.SessionData && want.SessionData);
  // Compared as JSON text: separate fetches hold separate objects, and comparing the pointers
  // would say nothing about their contents.
  EXPECT_EQ(schema::ToJson(*got.SessionData).dump(), schema::ToJson(*want.SessionData).dump());
}

// One session per store; fetched with and without the debug dump and with no
// progress callback (calling an absent one would throw).
TEST_F(AgentSessionsTest, DebugDumpChangesNoFetchedValue) {
  Write(".claude/projects/" + claudecode::ProjectFolderName(project_) + "/one.jsonl",
        ClaudeLine(kS1, "s1", "user", "\"Add a config loader\"",
                   "\"timestamp\":\"2025-10-14T09:00:00Z\",\"parentUuid\":null,"));
  Write(".codex/sessions/2025/10/14/rollout-1.jsonl",
        CodexHeader("s-codex", project_) + CodexUser("Add a YAML loader"));
  const std::string cursor_dir = *cursorcli::GetProjectHashDir(project_) + "/sess-talk";
  ASSERT_TRUE(quirn::base::MakeDirs(cursor_dir, 0755));
  {
    cursorcli::testing::StoreFixture store(cursor_dir + "/store.db");
    store.SetCreatedAt(1714557600000);
    store.AddBlob(1, {}, kCursorPrompt);
  }
  Write(".factory/sessions/-p/abc.jsonl", DroidSession("abc", project_, "", "Fix it"));
  Write(".gemini/tmp/proj/.project_root", project_);
  const std::string gemini_id = "8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b";
  Write(".gemini/tmp/proj/chats/session-2025-11-04T09-15-8f3a2b1c.json",
        GeminiChat(gemini_id, "Add a --dry-run option"));

  claudecode::Provider claude;
  codexcli::Provider codex;
  cursorcli::Provider cursor;
  droidcli::Provider droid;
  geminicli::Provider gemini;
  // `id` is the value each provider is asked for, and also the name of its dump folder.
  struct Case {
    spi::Provider* provider;
    std::string id;
  } cases[] = {{&claude, kS1},
               {&codex, "s-codex"},
               {&cursor, "sess-talk"},
               {&droid, "abc"},
               {&gemini, gemini_id}};
  for (const Case& c : cases) {
    // Adds the provider's name to failures inside ExpectSameSession, which doesn't know whose
    // sessions it compares.
    SCOPED_TRACE(c.provider->Name());
    const std::string dump_dir = project_ + "/.tarnwick/debug/" + c.id;
    auto all = c.provider->GetAgentChatSessions(project_, false, {});
    auto one = c.provider->GetAgentChatSession(project_, c.id, false);
    ASSERT_TRUE(all && one && *one);
    ASSERT_EQ(all->size(), 1u);
    // Has to come before the fetches with the flag set, since those create the folder.
    EXPECT_FALSE(quirn::base::FileExists(dump_dir)) << "no dump unless asked";

    auto all_dumped = c.provider->GetAgentChatSessions(project_, true, {});
    auto one_dumped = c.provider->GetAgentChatSession(project_, c.id, true);
    ASSERT_TRUE(all_dumped && one_dumped && *one_dumped);
    EXPECT_TRUE(quirn::base::FileExists(dump_dir));
    ASSERT_EQ(all_dumped->size(), 1u);
    ExpectSameSession((*all_dumped)[0], (*all)[0]);
    ExpectSameSession(**one_dumped, **one);
    // Closes the chain: each dumped result equals its plain counterpart, and the two plain ones
    // equal each other, so all four fetches agree.
    ExpectSameSession(**one, (*all)[0]);
  }
}

}  // namespace
}  // namespace tarnwick
