// Nothing the user changes falls out of the record when the daemon goes
// away: an edit made in the seconds before `quirn service stop` or a kill -9
// is in the record once the daemon runs again, exactly once, and the file on
// disk is the one the user wrote (same bytes, same inode). Each row is a new
// user's project with a real daemon child started by `quirn init`; the record
// is read back through the daemon's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/uuid.h"
#include "tests/e2e/agent_sessions_for_test.h"
#include "tests/e2e/tree_project.h"

namespace quirn::e2e {
namespace {

class RecordKeptTest : public TreeProjectTest {
 public:
  void SetUp() override {
    TreeProjectTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Commit({{"a.txt", "v1\n"}}));
  }

  // One exchange of Claude Code writing `rel` with its Write tool, the
  // file written between the tool call and its result, as the agent does.
  void AgentWrites(ClaudeTranscript& t, const std::string& prompt, const std::string& rel,
                   const std::string& content) {
    const std::string path = Abs(rel);
    const std::string id = "msg_" + rel.substr(0, rel.find('.'));
    t.UserPrompt(prompt);
    t.ToolUse(id, "toolu_" + id, "Write", {{"file_path", path}, {"content", content}});
    WriteInPlace(rel, content);
    t.ToolResult("toolu_" + id, "File created successfully at: " + path,
                 {{"type", "create"}, {"filePath", path}, {"content", content}});
    t.AssistantText(id + "_close", "Wrote " + rel + ".");
  }
  // The agents of the file's versions, newest first.
  std::vector<std::string> Agents(const std::string& rel) {
    std::vector<std::string> agents;
    for (const Json& v : History(rel)) agents.push_back(v.value("agentType", ""));
    return agents;
  }
  // The session's exchanges that changed files, as listExchanges gives them.
  std::vector<Json> Exchanges(const std::string& session) {
    Json r = Result("listExchanges", R"({"limit":100,"sessionId":")" + session + "\"}");
    std::vector<Json> out;
    if (r.contains("exchanges") && r["exchanges"].is_array()) {
      for (const Json& e : r["exchanges"]) out.push_back(e);
    }
    return out;
  }
};

struct GoneRow {
  const char* name;
  std::function<void(RecordKeptTest&)> go;  // takes the daemon away
};

void PrintTo(const GoneRow& row, std::ostream* os) { *os << row.name; }

class RecordKeptRows : public RecordKeptTest, public ::testing::WithParamInterface<GoneRow> {};

TEST_P(RecordKeptRows, AnEditJustBeforeTheDaemonGoesIsRecordedOnce) {
  ASSERT_NO_FATAL_FAILURE(Init());
  WriteInPlace("a.txt", "v2\n");
  ASSERT_TRUE(NewestIs("a.txt", "v2\n")) << Log();
  // Quicker than the wait for an agent that would call it manual.
  WriteInPlace("a.txt", "v3 quick edit\n");
  ASSERT_NO_FATAL_FAILURE(GetParam().go(*this));
  const TreeFile edited = Tree().at("a.txt");
  ASSERT_NO_FATAL_FAILURE(StartAgain());

  // Started means a later file is recorded already: the edit is in the
  // record by then, not only after a later poll.
  const std::vector<std::string> versions = Versions("a.txt");
  EXPECT_EQ(std::count(versions.begin(), versions.end(), "v3 quick edit\n"), 1)
      << ::testing::PrintToString(versions);
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.back(), "v3 quick edit\n") << ::testing::PrintToString(versions);
  EXPECT_EQ(Tree().at("a.txt"), edited);
  EXPECT_EQ(Read("a.txt"), "v3 quick edit\n");
}

const GoneRow kGoneRows[] = {
    {"ServiceStopAfterOneAndAHalfSeconds",
     [](RecordKeptTest& t) {
       std::this_thread::sleep_for(1500ms);
       t.Stop();
     }},
    {"KillAfterTwoSeconds",
     [](RecordKeptTest& t) {
       std::this_thread::sleep_for(2s);
       t.Kill();
     }},
    {"KillAtOnce", [](RecordKeptTest& t) { t.Kill(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordKeptRows, ::testing::ValuesIn(kGoneRows),
                         [](const ::testing::TestParamInfo<GoneRow>& info) {
                           return std::string(info.param.name);
                         });

// A checkout leaves files that equal HEAD, so git reports them clean; the
// record still follows the tree, through a file that only one branch has
// too, and a later switch to a copy of the episode writes nothing stale.
TEST_F(RecordKeptTest, GitCheckoutsBetweenBranchesAreRecorded) {
  Put("f2.txt", "f2 on main\n");
  Put("f4.txt", "f4 on main\n");
  Put("f5.txt", "f5 on main\n");
  ASSERT_TRUE(GitCommit("main's files"));
  ASSERT_NO_FATAL_FAILURE(Init());
  ASSERT_TRUE(Git({"checkout", "-q", "-b", "feature"}));
  const std::vector<std::string> files = {"f2.txt", "f3.txt", "f4.txt", "f5.txt"};
  for (const std::string& f : files) {
    WriteInPlace(f, f + " on feature\n");
    ASSERT_TRUE(NewestIs(f, f + " on feature\n")) << Log();
    ASSERT_TRUE(GitCommit(f));
  }

  ASSERT_TRUE(Git({"checkout", "-q", "main"}));
  for (const std::string f : {"f2.txt", "f4.txt", "f5.txt"}) {
    EXPECT_TRUE(NewestIs(f, f.substr(0, 2) + " on main\n", 60s))
        << f << " " << ::testing::PrintToString(Versions(f));
  }
  EXPECT_TRUE(NewestIs("f3.txt", "<deleted>", 60s)) << ::testing::PrintToString(Versions("f3.txt"));

  ASSERT_TRUE(Git({"checkout", "-q", "feature"}));
  for (const std::string& f : files) {
    EXPECT_TRUE(NewestIs(f, f + " on feature\n", 60s))
        << f << " " << ::testing::PrintToString(Versions(f));
  }

  const auto before = Tree();
  CreateEpisode("copy");
  Switch("copy");
  for (const std::string& f : files) EXPECT_EQ(Tree().at(f), before.at(f)) << f;
  EXPECT_TRUE(Git({"diff", "--quiet"})) << "the tree is what git checked out";
}

// A switch writes or removes only what the target episode knows: committed
// files that main never recorded, edited by hand in another episode, stay as
// they are when main comes back.
TEST_F(RecordKeptTest, ASwitchBackKeepsFilesTheEpisodeNeverRecorded) {
  Put("NOTES.md", "# notes\n");
  Put("docs/api.md", "# api\n");
  ASSERT_TRUE(GitCommit("docs"));
  // A plain `quirn init`: the committed files get no first versions.
  auto init = Quirn({"init"});
  ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
  ASSERT_TRUE(Eventually([&] { return Count("Background service started") >= 1; })) << Log();
  Put("warm.txt", "warm\n");
  ASSERT_TRUE(NewestIs("warm.txt", "warm\n")) << Log();
  ASSERT_TRUE(History("NOTES.md").empty());

  CreateEpisode("notes-work");
  Switch("notes-work");
  WriteInPlace("NOTES.md", "# notes\nedited in notes-work\n");
  WriteInPlace("docs/api.md", "# api\nedited in notes-work\n");
  ASSERT_TRUE(NewestIs("NOTES.md", "# notes\nedited in notes-work\n")) << Log();
  ASSERT_TRUE(NewestIs("docs/api.md", "# api\nedited in notes-work\n")) << Log();
  std::this_thread::sleep_for(1s);
  const auto before = Tree();

  Switch("main");
  for (const std::string f : {"NOTES.md", "docs/api.md"}) {
    ASSERT_TRUE(Tree().contains(f)) << f << " was removed";
    EXPECT_EQ(Tree().at(f), before.at(f)) << f;
    for (const Json& v : History(f)) EXPECT_NE(v.value("changeType", ""), "delete") << v.dump();
  }
}

// A session written right after the start, whole before the agent watches
// are in place and never written again, is read at once: its change is the
// agent's, in one version.
TEST_F(RecordKeptTest, ASessionWrittenRightAfterTheStartIsAttributedWithoutALaterWrite) {
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  auto init = Quirn({"init", "track-existing"});
  ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
  ASSERT_TRUE(Eventually([&] { return Count("Background service started") >= 1; })) << Log();
  ASSERT_NO_FATAL_FAILURE(
      AgentWrites(transcript, "Write the notes file", "notes.md", "# notes by the agent\n"));

  ASSERT_TRUE(Eventually([&] { return !Agents("notes.md").empty(); }, 60s)) << Log();
  ASSERT_TRUE(Eventually([&] { return Agents("notes.md").front() == "claude"; }, 30s))
      << ::testing::PrintToString(Agents("notes.md")) << Log();
  EXPECT_EQ(Agents("notes.md").size(), 1u) << ::testing::PrintToString(Agents("notes.md"));
}

// The session lines an agent writes just before `quirn service stop` are in
// the record after the next start, each exchange once.
TEST_F(RecordKeptTest, SessionLinesWrittenJustBeforeAStopAreRecordedOnce) {
  ASSERT_NO_FATAL_FAILURE(Init());
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  ASSERT_NO_FATAL_FAILURE(AgentWrites(transcript, "Write the first file", "one.txt", "one\n"));
  ASSERT_TRUE(Eventually(
      [&] {
        const auto agents = Agents("one.txt");
        return !agents.empty() && agents.front() == "claude";
      },
      60s))
      << ::testing::PrintToString(Agents("one.txt")) << Log();

  const std::string last_prompt = "Write the second file just before the stop";
  ASSERT_NO_FATAL_FAILURE(AgentWrites(transcript, last_prompt, "two.txt", "two\n"));
  std::this_thread::sleep_for(200ms);
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(StartAgain());

  std::string markdown;
  ASSERT_TRUE(Eventually(
      [&] {
        Json r = Rpc("session.markdown", R"({"sessionId":")" + transcript.session() + "\"}");
        markdown = r.contains("result") ? r["result"].value("markdown", "") : "";
        return markdown.find(last_prompt) != std::string::npos;
      },
      30s))
      << markdown << Log();
  ASSERT_TRUE(Eventually([&] { return Exchanges(transcript.session()).size() >= 2; }, 30s))
      << Log();
  const std::vector<Json> exchanges = Exchanges(transcript.session());
  ASSERT_EQ(exchanges.size(), 2u) << ::testing::PrintToString(exchanges);
  EXPECT_NE(exchanges[0].value("exchangeId", ""), exchanges[1].value("exchangeId", ""));
  size_t with_last = 0;
  for (const Json& e : exchanges) {
    if (e.dump().find(last_prompt) != std::string::npos) ++with_last;
  }
  EXPECT_EQ(with_last, 1u) << ::testing::PrintToString(exchanges);
  EXPECT_EQ(Agents("two.txt"), std::vector<std::string>{"claude"}) << Log();
}

// A session written while no daemon runs, after a stop or a crash, is read
// at the next start: the record holds the exchange without a later write.
class SessionsWhileAwayRows : public RecordKeptTest,
                              public ::testing::WithParamInterface<GoneRow> {};

TEST_P(SessionsWhileAwayRows, ASessionWrittenWhileNoDaemonRunsIsReadAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Init());
  ASSERT_NO_FATAL_FAILURE(GetParam().go(*this));
  ClaudeTranscript transcript(home_, project_, base::NewUuidString());
  const std::string prompt = "Explain the layout while the recorder is away";
  transcript.UserPrompt(prompt);
  transcript.AssistantText("msg_away", "The layout is flat.");
  ASSERT_NO_FATAL_FAILURE(StartAgain());

  std::string markdown;
  EXPECT_TRUE(Eventually(
      [&] {
        Json r = Rpc("session.markdown", R"({"sessionId":")" + transcript.session() + "\"}");
        markdown = r.contains("result") ? r["result"].value("markdown", "") : "";
        return markdown.find(prompt) != std::string::npos;
      },
      30s))
      << markdown << Log();
}

const GoneRow kAwayRows[] = {
    {"ServiceStop", [](RecordKeptTest& t) { t.Stop(); }},
    {"Kill", [](RecordKeptTest& t) { t.Kill(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SessionsWhileAwayRows, ::testing::ValuesIn(kAwayRows),
                         [](const ::testing::TestParamInfo<GoneRow>& info) {
                           return std::string(info.param.name);
                         });

// An agent's write that its transcript reports only after the write was
// called manual (a tool call that ends later, a transcript written late) is
// one change: the history shows one version, the agent's.
TEST_F(RecordKeptTest, AnAgentsLateReportRelabelsTheManualVersion) {
  ASSERT_NO_FATAL_FAILURE(Init());
  const std::string rel = "reports/report.txt";
  const std::string content = "quarterly figures\n";
  const auto written = std::chrono::steady_clock::now();
  Put(rel, content);
  ASSERT_TRUE(Eventually([&] {
    Json history = History(rel);
    return history.size() == 1 && history[0].value("exchangeId", "") == "manual-change";
  })) << Log();

  // The transcript comes ten seconds after the write.
  std::this_thread::sleep_until(written + 10s);
  ClaudeTranscript t(home_, project_, base::NewUuidString());
  t.UserPrompt("Write the quarterly report");
  t.AssistantText("msg_01", "I'll write the report.");
  t.ToolUse("msg_01", "toolu_01", "Write", {{"file_path", Abs(rel)}, {"content", content}});
  t.ToolResult("toolu_01", "File created successfully at: " + Abs(rel),
               {{"type", "create"},
                {"filePath", Abs(rel)},
                {"content", content},
                {"structuredPatch", Json::array()}});
  t.AssistantText("msg_02", "Done.");

  ASSERT_TRUE(Eventually([&] {
    Json history = History(rel);
    return !history.empty() && history[0].value("exchangeId", "") != "manual-change";
  })) << ::testing::PrintToString(History(rel).dump()) << Log();
  // Whatever else the daemon does with the session, no second version comes.
  std::this_thread::sleep_for(3s);
  Json history = History(rel);
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_NE(history[0].value("exchangeId", ""), "");
  EXPECT_NE(history[0].value("agentType", ""), "manual") << history[0].dump();
  EXPECT_EQ(history[0].value("changeType", ""), "create") << history[0].dump();
  EXPECT_EQ(Versions(rel), std::vector<std::string>{content});
  auto shown = Quirn({"history", rel});
  EXPECT_EQ(shown.exit_code, 0) << shown.stderr_text;
  EXPECT_EQ(shown.stdout_text.find("Manual change"), std::string::npos) << shown.stdout_text;
  EXPECT_EQ(Read(rel), content);
}

}  // namespace
}  // namespace quirn::e2e
