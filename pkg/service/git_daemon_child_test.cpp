// The git methods of a real daemon: the built program started with
// `service run-daemon` on a temporary git repository, reached over its socket;
// and what those methods read of the service manager.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/manager.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

using base::json::Json;
using testing::RawPeer;

class GitDaemonChildTest : public testing::ProjectTest {
 protected:
  Json Call(RawPeer& peer, const std::string& method, const std::string& params) {
    return peer.Call(method, params, 5);
  }

  git::testing::TestRepo project_{"quirn-git-daemon-"};
  git::testing::TestRepo other_{"quirn-git-other-"};
};

TEST_F(GitDaemonChildTest, SyncCommitsAHandEditInTheDaemonsOwnRepositoryWithItsNotes) {
  project_.Commit("README", "r\n");
  const std::string other_head = other_.Commit("README", "other\n");
  // A settings file copied from elsewhere names another repository.
  ASSERT_TRUE(
      testsupport::MakeDaemonProject(project_.dir(), R"({"projectRoot":")" + other_.dir() + "\"}"));
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  auto child = testsupport::DaemonChild::Start(project_.dir(), options);
  ASSERT_TRUE(child) << child.error().message();

  project_.Write("notes.md", "written by hand\n");
  RawPeer peer(project_.dir() + "/.quirn/daemon.sock");
  ASSERT_TRUE(peer.ok());
  // The edit is journalled at once and decided manual once no agent claims
  // it; the document's version then carries it into the notes.
  Json history;
  for (int i = 0; i < 300; ++i) {
    history = Call(peer, "getHistory", R"({"filePath":"notes.md"})");
    const Json& versions = history["result"]["history"];
    if (versions.is_array() && !versions.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(history["result"]["history"].is_array() && !history["result"]["history"].empty())
      << history.dump();
  // A dry run reports the entry and stages nothing.
  Json dry = Call(peer, "git.sync", R"({"dryRun":true})");
  ASSERT_GT(dry["result"].value("syncedEntryCount", 0), 0) << dry.dump();
  EXPECT_EQ(project_.Git({"diff", "--cached", "--name-only"}), "");

  Json sync = Call(peer, "git.sync", R"({"customMessage":"Record the notes"})");
  ASSERT_TRUE(sync.contains("result")) << sync.dump();
  const std::string sha = sync["result"]["commitSha"];
  EXPECT_EQ(sha + "\n", project_.Git({"rev-parse", "HEAD"}));
  EXPECT_EQ(project_.Git({"log", "-1", "--format=%B"}), "Record the notes\n\n");
  EXPECT_EQ(project_.Git({"show", "--name-only", "--format=", "HEAD"}), "notes.md\n");
  const std::string note =
      project_.Git({"notes", "--ref", "refs/notes/ambrel/exchanges", "show", "HEAD"});
  EXPECT_NE(note.find("\"manual-change\""), std::string::npos) << note;
  EXPECT_NE(note.find("notes.md"), std::string::npos) << note;
  EXPECT_NE(project_.Git({"notes", "--ref", "refs/notes/ambrel/metadata", "show", "HEAD"}), "");
  EXPECT_EQ(other_.Git({"rev-parse", "HEAD"}), other_head + "\n");

  EXPECT_EQ(Call(peer, "git.sync", "{}")["result"]["noChanges"], true);
  Json provenance = Call(peer, "git.provenance", R"({"commitSha":")" + sha + "\"}");
  EXPECT_TRUE(provenance.contains("result")) << provenance.dump();
  Json refused = Call(peer, "git.provenance", R"({"commitSha":"--help"})");
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(refused["error"]["message"], "invalid commitSha");

  auto stopped = child->Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
}

TEST(GitMethodDepsTest, TheDaemonsOwnRootNotTheConfigurationsIsUsed) {
  git::testing::TestRepo own("quirn-git-own-");
  git::testing::TestRepo other("quirn-git-other-");
  own.Commit("README", "r\n");
  other.Commit("README", "r\n");
  std::string other_head = other.Head();
  Config config;
  config.ProjectRoot = other.dir();
  auto manager = std::make_shared<Manager>(own.dir(), config, nullptr, "main", ManagerOptions{});
  GitMethodDeps deps = GitMethodDepsFrom(*manager);
  EXPECT_EQ(deps.ProjectRoot, own.dir());

  deps.Journal = journal::NewSQLiteJournal(own.dir() + "/.quirn/journal.db").value();
  own.Write(".gitignore", ".quirn/\n");
  own.Write("a.txt", "a\n");
  journal::Entry e;
  e.ID = "e1";
  e.Type = "file_change";
  e.Source = "filesystem";
  e.FilePath = "a.txt";
  e.ChangeType = "create";
  ASSERT_TRUE(deps.Journal->Append(base::Context::Background(), e));
  auto r = GitSync(base::Context::Background(), deps, std::nullopt);
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ((*r)["commitSha"], own.Head());
  EXPECT_EQ(other.Head(), other_head);
  (void)deps.Journal->Close(base::Context::Background());
}

}  // namespace
}  // namespace quirn::service
