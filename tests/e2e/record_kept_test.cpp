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
