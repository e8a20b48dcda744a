// Edits made right after `quirn init` or `quirn service start` returns, while
// the daemon is still reading the tree, are each recorded once; so is an edit
// made while no daemon ran, even when edited again at once after the start.
#include <gmock/gmock.h>

#include <algorithm>

#include "tests/e2e/tree_project.h"

namespace quirn::e2e {
namespace {

class StartTest : public TreeProjectTest {
 protected:
  // Folders of files enough that the daemon's start-up scans take a while.
  void CommitTree(int folders, int per_folder) {
    std::map<std::string, std::string> files;
    for (int d = 0; d < folders; ++d) {
      for (int f = 0; f < per_folder; ++f) {
        files["src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"] =
            "file " + std::to_string(f) + " of " + std::to_string(d) + "\n";
      }
    }
    ASSERT_NO_FATAL_FAILURE(Commit(files));
  }
  // Appends a line to the file at 0.1, 0.5 and 2 s after `since`, a file of
  // its own each time; the file and its new content.
  std::vector<std::pair<std::string, std::string>> EditAfter(
      std::chrono::steady_clock::time_point since, const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> edits;
    int n = 0;
    for (auto at : {100ms, 500ms, 2000ms}) {
      std::this_thread::sleep_until(since + at);
      const std::string rel = "src/d" + std::to_string(n++) + "/f1.txt";
      const std::string content = Read(rel) + tag + " " + std::to_string(at.count()) + " ms\n";
      WriteInPlace(rel, content);
      edits.emplace_back(rel, content);
    }
    return edits;
  }
  // Every edit is the newest version of its file once, after a last write
  // the daemon records after them.
  void ExpectRecordedOnce(const std::vector<std::pair<std::string, std::string>>& edits,
                          const std::string& barrier) {
    for (const auto& [rel, content] : edits) ASSERT_TRUE(NewestIs(rel, content)) << rel << Log();
    ASSERT_NO_FATAL_FAILURE(Put(barrier, "barrier\n"));
    ASSERT_TRUE(NewestIs(barrier, "barrier\n")) << Log();
    for (const auto& [rel, content] : edits) {
      std::vector<std::string> versions = Versions(rel);
      EXPECT_EQ(std::count(versions.begin(), versions.end(), content), 1)
          << rel << ": " << ::testing::PrintToString(versions);
    }
  }
};

TEST_F(StartTest, EditsRightAfterInitAndStartAreRecordedOnce) {
  ASSERT_NO_FATAL_FAILURE(CommitTree(30, 100));

  auto init = Quirn({"init"});
  ASSERT_EQ(init.exit_code, 0) << init.stderr_text;
  const auto initialised = std::chrono::steady_clock::now();
  // The launcher returned once the daemon took connections.
  EXPECT_TRUE(service::testing::RawPeer(project_ + "/.quirn/daemon.sock").ok());
  auto edits = EditAfter(initialised, "after init");
  ASSERT_NO_FATAL_FAILURE(ExpectRecordedOnce(edits, "barrier-1.txt"));

  ASSERT_NO_FATAL_FAILURE(Stop());
  // While no daemon runs: the catch-up's, then edited again at once.
  const std::string offline = "src/d9/f2.txt";
  const std::string offline_content = Read(offline) + "offline\n";
  WriteInPlace(offline, offline_content);

  auto start = Quirn({"service", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.stderr_text << start.stdout_text;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(service::testing::RawPeer(project_ + "/.quirn/daemon.sock").ok());
  const std::string again = offline_content + "right after start\n";
  WriteInPlace(offline, again);
  edits = EditAfter(started, "after start");
  edits.emplace_back(offline, again);
  ASSERT_NO_FATAL_FAILURE(ExpectRecordedOnce(edits, "barrier-2.txt"));
  // The offline edit was read by the catch-up before the second write, or
  // overwritten before it: never recorded twice.
  std::vector<std::string> versions = Versions(offline);
  EXPECT_LE(std::count(versions.begin(), versions.end(), offline_content), 1);
}

}  // namespace
}  // namespace quirn::e2e
