// The daemon as a real child process: changes made while it was stopped are
// found at its next start, journalled as one catch-up session, saved into
// the files' documents and left on disk as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "pkg/automerge/value.h"
#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/pathutil/pathutil.h"
#include "tests/support/daemon_child.h"

namespace quirn::e2e {
namespace {

using base::Context;
using ::testing::UnorderedElementsAre;
using testsupport::DaemonChild;
using testsupport::DaemonChildOptions;

// Drives the daemon through a stop, a set of offline edits and a restart, then checks the result
// in three places: the disk, the journal and the per-file documents. The fixture gives each test
// its own project and daemon home under one temporary folder, which TearDown removes whole. The
// order matters: a first run must know the files before they change, and the stores are opened
// only after the second run has exited.
class CatchupDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = pathutil::CanonicalPath(base::MakeTempDir("", "catchup-e2e-").value()).value();
    root_ = tmp_ + "/project";
    options_.Home = tmp_ + "/home";
    ASSERT_TRUE(base::MakeDirs(options_.Home, 0755));
    ASSERT_TRUE(testsupport::MakeDaemonProject(root_));
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) {
    // Lets a test name a nested path such as old/move.txt without making its folder first.
    std::filesystem::create_directories(std::filesystem::path(Abs(rel)).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(Abs(rel), content, 0644)) << rel;
  }
  // Any failed read gives nullopt, while an empty file gives an empty string, so a deleted file
  // and an emptied one stay distinct.
  std::optional<std::string> Disk(const std::string& rel) const {
    auto content = base::ReadFile(Abs(rel));
    if (!content) return std::nullopt;
    return *content;
  }
  // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
  // the test too.
  void StartAndStop() {
    auto daemon = DaemonChild::Start(root_, options_);
    ASSERT_TRUE(daemon) << daemon.error().message();
    auto stopped = daemon->Stop();
    ASSERT_TRUE(stopped) << stopped.error().message();
    ASSERT_EQ(stopped->exit_code, 0) << stopped->stdout_text;
  }
  std::string JournalPath() const { return root_ + "/.quirn/episodes/main/db/journal.db"; }

  std::string tmp_;
  std::string root_;
  DaemonChildOptions options_;
};

TEST_F(CatchupDaemonTest, ChangesMadeWhileStoppedAreRecordedAtTheNextStart) {
  Write("edit.txt", "first\n");
  Write("del.txt", "to be deleted\n");
  Write("old/move.txt", "moving along\n");
  // This run comes before the edits so that the daemon has seen the three original files; the
  // changes below are measured against it.
  ASSERT_NO_FATAL_FAILURE(StartAndStop());

  // While no daemon runs.
  Write("edit.txt", "second\n");
  ASSERT_EQ(::unlink(Abs("del.txt").c_str()), 0);
  Write("new.txt", "brand new\n");
  // rename does not create the target's folder. The content moves unchanged, and the move is
  // expected below as one rename, not a delete plus a create.
  std::filesystem::create_directories(Abs("new"));
  std::filesystem::rename(Abs("old/move.txt"), Abs("new/move.txt"));

  auto daemon = DaemonChild::Start(root_, options_);
  ASSERT_TRUE(daemon) << daemon.error().message();
  // Up means the start-up, catch-up included, is over.
  EXPECT_EQ(Disk("edit.txt"), "second\n");
  // The catch-up must not bring a deleted file back from its document.
  EXPECT_EQ(Disk("del.txt"), std::nullopt);
  EXPECT_EQ(Disk("new.txt"), "brand new\n");
  EXPECT_EQ(Disk("new/move.txt"), "moving along\n");
  EXPECT_EQ(Disk("old/move.txt"), std::nullopt);
  auto stopped = daemon->Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  ASSERT_EQ(stopped->exit_code, 0) << stopped->stdout_text;

  // The record, read with the daemon gone.
  auto journal = journal::NewSQLiteJournal(JournalPath()).value();
  auto session = journal->GetLatestCatchupSession(Context::Background());
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->Status, "complete");
  EXPECT_EQ(session->Reason, "daemon_startup");
  // One create, one modify, one delete and one rename make 4: the rename counts once although it
  // touches two paths.
  EXPECT_EQ(session->FileTotal, 4);
  EXPECT_EQ(session->CreateCount, 1);
  EXPECT_EQ(session->ModifyCount, 1);
  EXPECT_EQ(session->DeleteCount, 1);
  EXPECT_EQ(session->RenameCount, 1);
  journal::Filter filter;
  // The filter names no session, so an entry the first run had journalled under this source would
  // fail the SessionID check below.
  filter.Source = "filesystem-catchup";
  auto entries = journal->Query(Context::Background(), filter).value();
  std::vector<std::string> described;
  for (const auto& e : entries) {
    EXPECT_EQ(e.SessionID, session->SessionID);
    // For a rename, Operation is expected to hold the old path, giving "rename new/move.txt from
    // old/move.txt".
    described.push_back(e.ChangeType + " " + e.FilePath +
                        (e.Operation.empty() ? "" : " from " + e.Operation));
  }
  // Order is free, but the set must match exactly, so a surplus entry fails as well.
  EXPECT_THAT(described, UnorderedElementsAre("modify edit.txt", "delete del.txt", "create new.txt",
                                              "rename new/move.txt from old/move.txt"));
  (void)journal->Close(Context::Background());
  EXPECT_FALSE(base::FileExists(root_ + "/.quirn/state/catchup-dirty.flag"));

  auto crdt = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
  // Lookup failures come back as marker strings, so a missing document shows up in the failed
  // comparison instead of dereferencing an empty result.
  auto text = [&](const std::string& rel, const std::string& key) -> std::string {
    auto id = crdt->GetDocumentIDForFileInEpisode("main", rel);
    if (!id || id->empty()) return "<no document>";
    auto doc = crdt->GetDocumentByID("main", *id);
    return doc ? automerge::GetText(*doc, key) : "<unreadable>";
  };
  EXPECT_EQ(text("edit.txt", "content"), "second\n");
  // A deleted file's document must still be found by its path, with the deletion recorded in it.
  EXPECT_EQ(text("del.txt", "lastChangeType"), "delete");
  EXPECT_EQ(text("new.txt", "content"), "brand new\n");
  EXPECT_EQ(text("new/move.txt", "content"), "moving along\n");
  // Ties the moved file's document to the same session as the journal entries.
  EXPECT_EQ(text("new/move.txt", "lastExchangeId"), session->SessionID);
  (void)crdt->Shutdown();
}

}  // namespace
}  // namespace quirn::e2e
