// The daemon's start with the real catch-up manager: changes made while no
// daemon ran are journalled once, saved into their documents and left on
// disk as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "pkg/automerge/value.h"
#include "pkg/base/files.h"
#include "pkg/catchup/catchup.h"
#include "pkg/catchup/catchup_test_fixture.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

using base::Context;
using ::testing::ElementsAre;
using testing::ProjectTest;
using ::testing::UnorderedElementsAre;

// Runs real managers over a temporary project and compares three records of the same change: the
// file on disk, the text in its document and the entry in the journal. A test starts a manager,
// stops it, changes the tree and starts another on the same root, so whatever the second one knows
// of the first comes from stored state.
class CatchupStartTest : public ProjectTest {
 protected:
  std::string Abs(const std::string& rel) const { return root_ + "/" + rel; }
  // Moved in from outside the tree: one event for the watcher.
  void Place(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Abs(rel)).parent_path());
    // The file is staged in tmp_ and then renamed, so tmp_ and the project must share a
    // filesystem. A failed ASSERT here leaves this helper but does not stop the calling test.
    ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/staged", content, 0644));
    ASSERT_EQ(::rename((tmp_ + "/staged").c_str(), Abs(rel).c_str()), 0) << rel;
  }
  std::optional<std::string> Disk(const std::string& rel) {
    auto content = base::ReadFile(Abs(rel));
    // A file that cannot be read gives nullopt, which keeps a missing file distinct from an empty
    // one.
    if (!content) return std::nullopt;
    return *content;
  }
  std::string DocID(Manager& m, const std::string& rel) {
    return m.CRDTManager()->GetDocumentIDForFileInEpisode("main", rel).value_or("");
  }
  // A root text of the path's document; empty when there is none.
  std::string DocText(Manager& m, const std::string& rel, const std::string& key = "content") {
    std::string id = DocID(m, rel);
    if (id.empty()) return "";
    auto doc = m.CRDTManager()->GetDocumentByID("main", id);
    return doc ? automerge::GetText(*doc, key) : "";
  }
  // Polls every 50 ms for up to 60 seconds, because the watcher's changes reach the documents some
  // time after the write. DocText also gives "" for a missing document, so waiting for empty
  // content would succeed at once and prove nothing.
  bool WaitForDocument(Manager& m, const std::string& rel, const std::string& content) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (DocText(m, rel) == content) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<journal::Entry> CatchupEntries() {
    // Opens the journal file by itself, not through a manager, so it can be read between starts.
    // The tests call this once the manager has stopped or the other journal is closed.
    auto journal = journal::NewSQLiteJournal(JournalPath());
    EXPECT_TRUE(journal) << journal.error().message();
    if (!journal) return {};
    journal::Filter filter;
    // The source separates what a catch-up run recorded from the watcher's entries, which carry
    // "filesystem".
    filter.Source = "filesystem-catchup";
    auto entries = (*journal)->Query(Context::Background(), filter);
    (void)(*journal)->Close(Context::Background());
    return entries.value_or(std::vector<journal::Entry>{});
  }
  // The flag is a file, so it outlasts the manager that wrote it and can be checked between two
  // starts.
  bool DirtyFlag() const { return base::FileExists(root_ + "/.quirn/state/catchup-dirty.flag"); }
};

std::vector<std::string> Described(const std::vector<journal::Entry>& entries) {
  std::vector<std::string> out;
  // For a rename, FilePath is the new path and Operation the old one, giving "rename new/move.txt
  // from old/move.txt". With an empty Operation the text ends at the path, as in "modify
  // edit.txt".
  for (const auto& e : entries) {
    out.push_back(e.ChangeType + " " + e.FilePath +
                  (e.Operation.empty() ? "" : " from " + e.Operation));
  }
  return out;
}

TEST_F(CatchupStartTest, OfflineChangesAreJournalledSavedAndLeftOnDisk) {
  std::string moved_doc;
  {
    auto m = NewTestManager(DefaultFactories());
    ASSERT_TRUE(m->StartServices(Context::Background()));
    Place("edit.txt", "v1\n");
    Place("del.txt", "bye\n");
    Place("old/move.txt", "moving\n");
    // Each file must be in its document before the stop. Otherwise the next start could meet it as
    // a new file and the expected counts would shift.
    ASSERT_TRUE(WaitForDocument(*m, "edit.txt", "v1\n"));
    ASSERT_TRUE(WaitForDocument(*m, "del.txt", "bye\n"));
    ASSERT_TRUE(WaitForDocument(*m, "old/move.txt", "moving\n"));
    // Kept for the next start, where the moved path must still lead to this same document.
    moved_doc = DocID(*m, "old/move.txt");
    m->StopServices();
  }
  // These three files were recorded by the watcher, so no entry may carry the catch-up source yet.
  // The later count of four depends on this.
  ASSERT_TRUE(CatchupEntries().empty());

  // While no daemon runs.
  ASSERT_TRUE(base::WriteFileAtomic(Abs("edit.txt"), "v2\n", 0644));
  ASSERT_EQ(::unlink(Abs("del.txt").c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(Abs("new.txt"), "fresh\n", 0644));
  std::filesystem::create_directories(Abs("new"));
  // The content stays "moving\n" while the path changes, and the run has to report one rename, not
  // a delete and a create.
  std::filesystem::rename(Abs("old/move.txt"), Abs("new/move.txt"));

  {
    auto m = NewTestManager(DefaultFactories());
    ASSERT_TRUE(m->StartServices(Context::Background()));
    // The materialisation before the run left every offline change alone.
    EXPECT_EQ(Disk("edit.txt"), "v2\n");
    EXPECT_EQ(Disk("del.txt"), std::nullopt);
    EXPECT_EQ(Disk("new.txt"), "fresh\n");
    EXPECT_EQ(Disk("new/move.txt"), "moving\n");
    EXPECT_EQ(Disk("old/move.txt"), std::nullopt);

    // Nothing waits here, unlike after the watcher's changes: the run and its document updates
    // must be finished when StartServices returns.
    auto session = m->Journal()->GetLatestCatchupSession(Context::Background());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->Status, "complete");
    EXPECT_EQ(session->Reason, "daemon_startup");
    // One create, one modify, one delete and one rename make 4. The rename counts once although it
    // touches two paths.
    EXPECT_EQ(session->FileTotal, 4);
    EXPECT_EQ(session->CreateCount, 1);
    EXPECT_EQ(session->ModifyCount, 1);
    EXPECT_EQ(session->DeleteCount, 1);
    EXPECT_EQ(session->RenameCount, 1);
    EXPECT_FALSE(DirtyFlag());

    EXPECT_EQ(DocText(*m, "edit.txt"), "v2\n");
    // A deleted file keeps its document, and the deletion shows in the lastChangeType text.
    EXPECT_EQ(DocText(*m, "del.txt", "lastChangeType"), "delete");
    EXPECT_EQ(DocText(*m, "new.txt"), "fresh\n");
    // The moved file keeps its document and its text.
    EXPECT_EQ(DocID(*m, "new/move.txt"), moved_doc);
    EXPECT_EQ(DocText(*m, "new/move.txt"), "moving\n");
    m->StopServices();
  }
  auto entries = CatchupEntries();
  EXPECT_THAT(Described(entries),
              UnorderedElementsAre("modify edit.txt", "delete del.txt", "create new.txt",
                                   "rename new/move.txt from old/move.txt"));

  // A further start finds nothing new and rewrites nothing.
  auto m = NewTestManager(DefaultFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  EXPECT_EQ(Disk("new/move.txt"), "moving\n");
  EXPECT_EQ(Disk("old/move.txt"), std::nullopt);
  EXPECT_EQ(Disk("del.txt"), std::nullopt);
  m->StopServices();
  // The count is still the four entries of the second start, so this third one added none.
  EXPECT_EQ(CatchupEntries().size(), 4u);
}

TEST_F(CatchupStartTest, ChangesFoundByARunThatFailedAreJournalledAtTheNextStart) {
  // Written before the first start, so a.txt belongs to the baseline and its later edit must show
  // as a modify, while b.txt must show as a create.
  ASSERT_TRUE(base::WriteFileAtomic(Abs("a.txt"), "a\n", 0644));
  {
    auto m = NewTestManager(DefaultFactories());
    ASSERT_TRUE(m->StartServices(Context::Background()));
    m->StopServices();
  }
  ASSERT_TRUE(base::WriteFileAtomic(Abs("a.txt"), "a2\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(Abs("b.txt"), "b\n", 0644));

  // A start whose run fails once its flag is written: the session cannot be
  // saved. The daemon then dies before its stop.
  {
    auto sqlite = journal::NewSQLiteJournal(JournalPath()).value();
    // The wrapper passes through to the real journal file but makes saving the session fail, so
    // the run breaks off partway with real state left behind.
    auto faulty = std::make_shared<catchup::testing::FaultyJournal>(sqlite);
    faulty->fail_session_save = true;
    auto mgr = catchup::NewManager(root_, faulty, nullptr, {}, {}, {}).value();
    catchup::RunOptions options;
    options.Reason = "daemon_startup";
    ASSERT_FALSE(mgr->Run(Context::Background(), options));
    (void)sqlite->Close(Context::Background());
  }
  // These two checks fix the starting point for the next start: the flag is set and neither change
  // has been journalled.
  ASSERT_TRUE(DirtyFlag());
  ASSERT_TRUE(CatchupEntries().empty());

  auto m = NewTestManager(DefaultFactories());
  ASSERT_TRUE(m->StartServices(Context::Background()));
  auto session = m->Journal()->GetLatestCatchupSession(Context::Background());
  m->StopServices();
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->Status, "complete");
  // Both changes are still found, each once, so the failed run did not take them into the stored
  // snapshot as already known.
  EXPECT_THAT(Described(CatchupEntries()), UnorderedElementsAre("modify a.txt", "create b.txt"));
  EXPECT_FALSE(DirtyFlag());
}

// The start-up's catch-up service with a hook where each of its scans
// begins: what the hook writes lands after the watcher's arming and before
// the scan reads the tree.
class HookedCatchup final : public CatchupService {
 public:
  HookedCatchup(std::shared_ptr<CatchupService> inner, std::function<void(std::string_view)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Result<CatchupBootstrapResult> Bootstrap(const Context& ctx) override {
    // The hook runs on the calling thread and returns before the inner call, so its writes are
    // complete when the scan begins.
    hook_("bootstrap");
    return inner_->Bootstrap(ctx);
  }
  Result<CatchupRunResult> Run(const Context& ctx, const CatchupRunOptions& options) override {
    hook_("run");
    return inner_->Run(ctx, options);
  }
  Result<bool> IsDirty() override { return inner_->IsDirty(); }
  Result<std::string> RefreshSnapshot(const Context& ctx) override {
    return inner_->RefreshSnapshot(ctx);
  }
  Result<std::string> RefreshSnapshotFromRecord(const Context& ctx,
                                                const RecordedTest& recorded) override {
    return inner_->RefreshSnapshotFromRecord(ctx, recorded);
  }
  Status UpsertSnapshotEntry(const Context& ctx, const journal::CatchupSnapshotFile& f) override {
    return inner_->UpsertSnapshotEntry(ctx, f);
  }
  Status RemoveSnapshotEntry(const Context& ctx, const std::string& path) override {
    return inner_->RemoveSnapshotEntry(ctx, path);
  }
  Status ApplySnapshotChanges(const Context& ctx, const std::vector<Change>& changes) override {
    return inner_->ApplySnapshotChanges(ctx, changes);
  }
  Result<std::optional<std::map<std::string, std::string>>> StoredHashes(
      const Context& ctx) override {
    return inner_->StoredHashes(ctx);
  }

 private:
  std::shared_ptr<CatchupService> inner_;
  std::function<void(std::string_view)> hook_;
};

ServiceFactories HookedFactories(std::function<void(std::string_view)> hook) {
  ServiceFactories factories = DefaultFactories();
  factories.Catchup =
      [inner = factories.Catchup, hook = std::move(hook)](
          const CatchupManagerParams& p) -> Result<std::shared_ptr<CatchupService>> {
    // A failure to build the real service is passed on unwrapped. The hook is copied, not moved,
    // into the wrapper, so the factory can be called again.
    QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<CatchupService> built, inner(p));
    return std::make_shared<HookedCatchup>(std::move(built), hook);
  };
  return factories;
}

// Writes made while the start-up scans the tree (the first start's baseline,
// a later start's catch-up run) are each journalled once: by the run when it
// read them, else by the watcher; and the daemon answers before either scan.
TEST_F(CatchupStartTest, WritesDuringTheStartUpScansAreJournalledOnce) {
  ASSERT_TRUE(base::WriteFileAtomic(Abs("kept.txt"), "k1\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(Abs("gone.txt"), "g1\n", 0644));
  std::vector<std::string> answering;  // the scans that found the socket open
  // Builds a hook that acts at one named scan and ignores the other, so a hook for "run" does
  // nothing if "bootstrap" comes first. It holds answering by reference, so that list must outlive
  // the managers.
  auto hook_for = [&](std::string_view at, std::function<void()> write) {
    return [&answering, this, at = std::string(at), write](std::string_view scan) {
      if (scan != at) return;
      if (base::FileExists(root_ + "/.quirn/daemon.sock")) answering.emplace_back(scan);
      write();
    };
  };
  {
    auto m = NewTestManager(HookedFactories(hook_for("bootstrap", [&] {
      Place("during-baseline.txt", "b1\n");
      ASSERT_TRUE(base::WriteFileAtomic(Abs("kept.txt"), "k2\n", 0644));
    })));
    ASSERT_TRUE(m->StartServices(Context::Background()));
    ASSERT_TRUE(WaitForDocument(*m, "during-baseline.txt", "b1\n"));
    ASSERT_TRUE(WaitForDocument(*m, "kept.txt", "k2\n"));
    // Replaced after the start has returned, which gives gone.txt a watcher entry before the
    // second start's hook deletes it.
    Place("gone.txt", "g2\n");
    ASSERT_TRUE(WaitForDocument(*m, "gone.txt", "g2\n"));
    m->StopServices();
  }
  ASSERT_TRUE(base::WriteFileAtomic(Abs("kept.txt"), "k3\n", 0644));  // while stopped
  {
    auto m = NewTestManager(HookedFactories(hook_for("run", [&] {
      Place("during-run.txt", "r1\n");
      ASSERT_TRUE(base::WriteFileAtomic(Abs("kept.txt"), "k4\n", 0644));
      ASSERT_EQ(::unlink(Abs("gone.txt").c_str()), 0);
    })));
    ASSERT_TRUE(m->StartServices(Context::Background()));
    ASSERT_TRUE(WaitForDocument(*m, "during-run.txt", "r1\n"));
    ASSERT_TRUE(WaitForDocument(*m, "kept.txt", "k4\n"));
    m->StopServices();
  }
  // The order and the exact length both count: the first start's baseline and the second start's
  // run each fired their hook once, with the socket file already present.
  EXPECT_THAT(answering, ::testing::ElementsAre("bootstrap", "run"));

  auto journal = journal::NewSQLiteJournal(JournalPath()).value();
  auto changes_of = [&](const std::string& rel) {
    journal::Filter filter;
    filter.FilePath = rel;
    filter.Type = "file_change";
    std::vector<std::string> out;
    for (const journal::Entry& e :
         journal->Query(Context::Background(), filter).value_or(std::vector<journal::Entry>{})) {
      // Type and source together show who recorded a change: "create filesystem" is the watcher,
      // "create filesystem-catchup" the run.
      out.push_back(e.ChangeType + " " + e.Source);
    }
    return out;
  };
  // The baseline journals nothing itself, so a write made during it must come from the watcher.
  EXPECT_THAT(changes_of("during-baseline.txt"), ElementsAre("create filesystem"));
  // The watcher was armed as well when this file appeared, so a second "create filesystem" entry
  // here would mean the change was recorded twice.
  EXPECT_THAT(changes_of("during-run.txt"), ElementsAre("create filesystem-catchup"));
  // The offline k3 was overwritten before any read: k4 is what the run found.
  EXPECT_THAT(changes_of("kept.txt"),
              ElementsAre("modify filesystem", "modify filesystem-catchup"));
  EXPECT_THAT(changes_of("gone.txt"),
              ElementsAre("modify filesystem", "delete filesystem-catchup"));
  (void)journal->Close(Context::Background());
}

}  // namespace
}  // namespace quirn::service
