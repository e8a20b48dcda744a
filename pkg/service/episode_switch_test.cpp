// The workspace pass and episode switching through a real manager: real
// document stores, journals, the active-episode file and its watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/uuid.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/episode/manager.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

using testing::LogCapture;

struct Doc {
  std::string path;
  std::string content;
  std::string change_type = "modify";
};

bool Eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class WorkspaceTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    ::umask(022);
    ASSERT_TRUE(episode::EnsureMainEpisode(root_ + "/.quirn"));
  }
  void TearDown() override {
    if (manager_) manager_->StopServices();
    manager_.reset();
    ProjectTest::TearDown();
  }

  // Records the documents of an episode as a change from elsewhere would.
  void SaveDocs(const std::string& episode, const std::vector<Doc>& docs) {
    auto crdt = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn");
    ASSERT_TRUE(crdt) << crdt.error().message();
    ASSERT_TRUE((*crdt)->SetActiveEpisode(episode));
    for (const Doc& doc : docs) {
      crdt::FileChange change;
      change.FilePath = doc.path;
      change.Content = doc.content;
      change.ChangeType = doc.change_type;
      change.ExchangeID = "ex";
      change.Timestamp = base::Now();
      change.Source = "integration";
      ASSERT_TRUE((*crdt)->SaveFileChange(change)) << doc.path;
    }
    ASSERT_TRUE((*crdt)->Shutdown());
  }

  void CreateEpisode(const std::string& name, const std::string& parent = "") {
    auto episodes = episode::NewManagerWithCRDT(root_ + "/.quirn", nullptr);
    ASSERT_TRUE(episodes);
    ASSERT_TRUE((*episodes)->Create(base::Context::Background(), name, parent, ""));
    ASSERT_TRUE((*episodes)->Close());
  }

  // A file change as the watcher journals it: decided (its document has it)
  // unless `open`.
  void Journal(const std::string& path, const std::string& content, const std::string& change,
               bool open = false) {
    auto journal = journal::NewSQLiteJournal(JournalPath());
    ASSERT_TRUE(journal);
    journal::Entry entry;
    entry.ID = base::NewUuidString();
    entry.Source = "filesystem";
    entry.Type = "file_change";
    entry.FilePath = path;
    entry.ChangeType = change;
    if (!open) entry.ProcessedAt = base::Now();
    if (change != "delete") entry.ContentHash = base::Sha256Hex(content);
    ASSERT_TRUE((*journal)->Append(base::Context::Background(), entry));
    ASSERT_TRUE((*journal)->Close(base::Context::Background()));
  }

  void Put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(base::MakeDirs(base::path::Join(root_, rel + "/.."), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/" + rel, content, mode));
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  std::string Read(const std::string& rel) const {
    return base::ReadFile(At(rel)).value_or("<none>");
  }

  void Start(std::shared_ptr<base::Clock> clock = nullptr) {
    manager_ = NewTestManager(RecordingFactories(), std::move(clock));
    ASSERT_TRUE(manager_);
    ASSERT_TRUE(manager_->StartServices(base::Context::Background()));
  }

  void WriteActive(const std::string& name) {
    ASSERT_TRUE(
        base::WriteFull(base::UniqueFd(::open(At(".quirn/active-episode").c_str(),
                                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644))
                            .get(),
                        name));
  }

  bool WaitForEpisode(const std::string& name) {
    return Eventually([&] { return manager_->ActiveEpisode() == name; });
  }

  LogCapture logs_;
  std::shared_ptr<Manager> manager_;
};

TEST_F(WorkspaceTest, AFreshTreeGetsEveryLiveDocument) {
  const std::string png(std::string("\x89PNG\0\x01", 6));
  const std::string uncached(std::string("\x89PNG\0\x02", 6));
  SaveDocs("main", {{"src/deep/a.txt", "alpha\n"},
                    {"b.txt", "beta\n"},
                    {"gone.txt", "was here"},
                    {"gone.txt", "", "delete"},
                    {"img.png", png},
                    {"other.png", uncached}});
  ASSERT_TRUE((*blob::NewCache(root_ + "/.quirn"))->Store(blob::ComputeBlobRef(png), png));

  Start();
  EXPECT_EQ(Read("src/deep/a.txt"), "alpha\n");
  EXPECT_EQ(Read("b.txt"), "beta\n");
  EXPECT_EQ(Read("img.png"), png);
  EXPECT_FALSE(base::FileExists(At("gone.txt")));
  EXPECT_FALSE(base::FileExists(At("other.png")));  // not in the cache: left alone
  EXPECT_EQ(ModeOf(At("src/deep/a.txt")), 0644);
  EXPECT_EQ(ModeOf(At("src")), 0755);
  EXPECT_EQ(ModeOf(At("src/deep")), 0755);
  EXPECT_EQ(manager_->MaterializedFiles(),
            (std::set<std::string>{"b.txt", "img.png", "other.png", "src/deep/a.txt"}));
  auto done = logs_.WithMessage("Materialized workspace");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attrs["fileCount"], "4");
  EXPECT_EQ(done[0].attrs["deletedCount"], "1");
}

// A start writes a path only where the disk holds the journal's newest
// record of it, that record reached the document and the document moved on
// since; everything else the tree holds is left for the catch-up run.
TEST_F(WorkspaceTest, OfflineEditsDeletesAndRecreationsSurviveARestart) {
  SaveDocs("main", {{"edited.txt", "v1"},
                    {"deleted.txt", "v1"},
                    {"recreated.txt", "v1"},
                    {"recreated.txt", "", "delete"},
                    {"behind.txt", "v1"},
                    {"behind.txt", "v2"},
                    {"open.txt", "v1"},
                    {"lagging.txt", "v1"},
                    {"unchanged.txt", "same"},
                    {"fresh.txt", "fresh"}});
  // What the journal last recorded, and the tree as the user left it.
  Journal("edited.txt", "v1", "modify");
  Journal("deleted.txt", "v1", "modify");
  Journal("recreated.txt", "v1", "create");
  Journal("recreated.txt", "", "delete");
  Journal("behind.txt", "v1", "modify");
  // Journalled just before a stop, not attributed yet: its document lacks it.
  Journal("open.txt", "v2", "modify", /*open=*/true);
  // Decided, but its document never got it.
  Journal("lagging.txt", "v2", "modify");
  Journal("unchanged.txt", "same", "modify");
  Put("edited.txt", "edited offline");
  Put("recreated.txt", "back again");
  Put("behind.txt", "v1");
  Put("open.txt", "v2");
  Put("lagging.txt", "v2");
  Put("unchanged.txt", "same");
  struct stat unchanged {};
  ASSERT_EQ(::stat(At("unchanged.txt").c_str(), &unchanged), 0);

  Start();
  EXPECT_EQ(Read("edited.txt"), "edited offline");
  EXPECT_FALSE(base::FileExists(At("deleted.txt")));
  EXPECT_EQ(Read("recreated.txt"), "back again");
  EXPECT_EQ(Read("open.txt"), "v2");
  EXPECT_EQ(Read("lagging.txt"), "v2");
  // Where the tree still holds what was recorded, the documents win.
  EXPECT_EQ(Read("behind.txt"), "v2");
  EXPECT_EQ(Read("fresh.txt"), "fresh");
  // Nothing to write: the file is not touched.
  struct stat after {};
  ASSERT_EQ(::stat(At("unchanged.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, unchanged.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, unchanged.st_mtim.tv_nsec);
  EXPECT_EQ(logs_.WithMessage("Skipping file during materialization").size(), 5u);
  auto done = logs_.WithMessage("Materialized workspace");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].attrs["writtenCount"], "2");
}

TEST_F(WorkspaceTest, SwitchingMirrorsEachEpisodeAndKeepsFileModes) {
  SaveDocs("main", {{"a.txt", "a"}, {"run.sh", "#!/bin/sh\necho main\n"}});
  CreateEpisode("B", "main");
  SaveDocs("B", {{"run.sh", "#!/bin/sh\necho B\n"}});
  SaveDocs("main", {{"b.txt", "b", "create"}});  // made after B was copied
  Start();
  ASSERT_EQ(Read("b.txt"), "b");
  ASSERT_EQ(::chmod(At("run.sh").c_str(), 0755), 0);

  WriteActive("B");
  ASSERT_TRUE(WaitForEpisode("B"));
  EXPECT_FALSE(base::FileExists(At("b.txt")));
  EXPECT_EQ(Read("a.txt"), "a");
  EXPECT_EQ(Read("run.sh"), "#!/bin/sh\necho B\n");
  EXPECT_EQ(ModeOf(At("run.sh")), 0755);

  // B's journal: a start without the catch-up run, then the switch.
  auto started = LifecycleEntries("daemon_started", "B");
  ASSERT_EQ(started.size(), 1u);
  auto payload = *base::json::Parse(started[0].Payload);
  for (const char* key : {"catchupSessionId", "catchupOps", "manifestHash", "catchupError"}) {
    EXPECT_FALSE(payload.contains(key)) << key;
  }
  auto switched = LifecycleEntries("episode_switched", "B");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(*base::json::Parse(switched[0].Payload),
            base::json::Json({{"from", "main"}, {"to", "B"}, {"projectRoot", root_}}));

  // Back through a temporary file renamed over the active-episode file.
  ASSERT_TRUE(base::WriteFileAtomic(At(".quirn/active-episode.new"), "main", 0644));
  ASSERT_EQ(::rename(At(".quirn/active-episode.new").c_str(), At(".quirn/active-episode").c_str()),
            0);
  ASSERT_TRUE(WaitForEpisode("main"));
  EXPECT_EQ(Read("b.txt"), "b");
  EXPECT_EQ(Read("run.sh"), "#!/bin/sh\necho main\n");
  EXPECT_EQ(ModeOf(At("run.sh")), 0755);
  EXPECT_EQ(LifecycleEntries("episode_switched", "main").size(), 1u);
  EXPECT_EQ(logs_.WithMessage("Reloading episode context").size(), 2u);
}

// A switch writes or removes only what the target episode knows: a file it
// has no version of keeps what the disk holds, unless the leaving episode
// made it.
TEST_F(WorkspaceTest, ASwitchKeepsAFileTheTargetNeverRecorded) {
  SaveDocs("main", {{"a.txt", "a"}});
  CreateEpisode("B");
  // Committed files main never recorded, edited by hand while B ran; and a
  // file B made.
  SaveDocs("B", {{"NOTES.md", "notes, edited in B"},
                 {"docs/api.md", "api, edited in B"},
                 {"made-in-b.txt", "B's own", "create"}});
  Put(".quirn/active-episode", "B");
  Start();
  ASSERT_EQ(Read("NOTES.md"), "notes, edited in B");
  ASSERT_EQ(Read("made-in-b.txt"), "B's own");

  WriteActive("main");
  ASSERT_TRUE(WaitForEpisode("main"));
  EXPECT_EQ(Read("NOTES.md"), "notes, edited in B");
  EXPECT_EQ(Read("docs/api.md"), "api, edited in B");
  EXPECT_FALSE(base::FileExists(At("made-in-b.txt")));
  auto history = manager_->CRDTManager()->GetFileHistory("main", "NOTES.md", 0);
  ASSERT_TRUE(history);
  for (const crdt::History& v : *history) EXPECT_NE(v.ChangeType, "delete");
}

// Before the tree is switched, whatever it holds that the leaving episode has
// not recorded is recorded there (as a manual change), so that switching back
// brings it back; files of neither episode are never touched.
TEST_F(WorkspaceTest, ASwitchRecordsTheLeavingEpisodesFilesFirst) {
  SaveDocs("main", {{"a.txt", "a"}, {"gone.txt", "g"}});
  CreateEpisode("B", "main");
  SaveDocs("B", {{"b-only.txt", "b"}});
  Start();
  ASSERT_EQ(Read("a.txt"), "a");
  Put("a.txt", "edited, not recorded");
  ASSERT_EQ(::unlink(At("gone.txt").c_str()), 0);
  Put("b-only.txt", "mine");
  Put("new.txt", "of no episode");

  WriteActive("B");
  ASSERT_TRUE(WaitForEpisode("B"));
  EXPECT_EQ(Read("a.txt"), "a");
  EXPECT_EQ(Read("gone.txt"), "g");
  EXPECT_EQ(Read("b-only.txt"), "b");
  EXPECT_EQ(Read("new.txt"), "of no episode");
  EXPECT_EQ(logs_.WithMessage("Recorded a file before the switch").size(), 3u);

  WriteActive("main");
  ASSERT_TRUE(WaitForEpisode("main"));
  EXPECT_EQ(Read("a.txt"), "edited, not recorded");
  EXPECT_FALSE(base::FileExists(At("gone.txt")));
  EXPECT_EQ(Read("b-only.txt"), "mine");
  EXPECT_EQ(Read("new.txt"), "of no episode");
  auto history = manager_->CRDTManager()->GetFileHistory("main", "a.txt", 0);
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().UserPrompt, "Manual change");
  // The entries are the watcher's kind, decided at once.
  auto journal = journal::NewSQLiteJournal(JournalPath("main"));
  ASSERT_TRUE(journal);
  journal::Filter f;
  f.Source = "filesystem";
  f.OrderBy = "file_path ASC";
  auto entries = (*journal)->Query(base::Context::Background(), f);
  ASSERT_TRUE(entries);
  std::vector<std::string> got;
  for (const journal::Entry& e : *entries) {
    got.push_back(e.ChangeType + " " + e.FilePath);
    EXPECT_TRUE(e.ProcessedAt.has_value()) << e.FilePath;
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"modify a.txt", "create b-only.txt", "delete gone.txt"}));
  ASSERT_TRUE((*journal)->Close(base::Context::Background()));
}

// Every file of the tree outside .quirn, with its content.
std::map<std::string, std::string> TreeFiles(const std::string& root) {
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (rel == ".quirn") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[rel] = base::ReadFile(it->path().string()).value_or("");
  }
  return files;
}

std::string Listed(const std::vector<TreeLoss>& files) {
  std::string out;
  for (const TreeLoss& f : files) out += f.FilePath + " (" + f.KeptIn + ") ";
  return out;
}

// What the question before a switch names is what the switch then does: the
// files it overwrites and removes, and nothing else the disk holds; each is
// kept in the episode being left (an unrecorded edit is recorded there
// first). Both ways, since a switch back differs.
TEST_F(WorkspaceTest, ASwitchPreviewNamesExactlyTheFilesTheSwitchChangesOrRemoves) {
  SaveDocs("main", {{"a.txt", "a"}, {"same.txt", "s"}, {"gone.txt", "g"}, {"edited.txt", "e"}});
  CreateEpisode("B", "main");
  SaveDocs("B", {{"a.txt", "a in B"},
                 {"gone.txt", "", "delete"},
                 {"b-only.txt", "b"},
                 {"notes.md", "notes of B"}});
  SaveDocs("main", {{"late.txt", "made in main after B", "create"}});
  Start();
  ASSERT_EQ(Read("late.txt"), "made in main after B");
  Put("edited.txt", "edited, not recorded");
  Put("notes.md", "mine");
  Put("untracked.txt", "of no episode");

  struct Want {
    std::string to, overwritten, removed;
  } const steps[] = {
      {"B", "a.txt (main) edited.txt (main) notes.md (main) ", "gone.txt (main) late.txt (main) "},
      {"main", "a.txt (B) edited.txt (B) notes.md (B) ", ""},
  };
  for (const Want& want : steps) {
    SCOPED_TRACE("to " + want.to);
    const auto before = TreeFiles(root_);
    auto preview = manager_->PreviewSwitch(base::Context::Background(), want.to);
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_EQ(Listed(preview->Overwritten), want.overwritten);
    EXPECT_EQ(Listed(preview->Removed), want.removed);
    // Asking changed nothing.
    EXPECT_EQ(TreeFiles(root_), before);

    WriteActive(want.to);
    ASSERT_TRUE(WaitForEpisode(want.to));
    const auto after = TreeFiles(root_);
    std::vector<TreeLoss> overwritten, removed;
    for (const auto& [path, content] : before) {
      auto now = after.find(path);
      if (now == after.end()) {
        removed.push_back({path, ""});
      } else if (now->second != content) {
        overwritten.push_back({path, ""});
      }
    }
    auto paths = [](const std::vector<TreeLoss>& files) {
      std::vector<std::string> out;
      for (const TreeLoss& f : files) out.push_back(f.FilePath);
      return out;
    };
    EXPECT_EQ(paths(overwritten), paths(preview->Overwritten));
    EXPECT_EQ(paths(removed), paths(preview->Removed));
  }
  EXPECT_EQ(Read("edited.txt"), "edited, not recorded");
  EXPECT_EQ(Read("notes.md"), "mine");

  auto same = manager_->PreviewSwitch(base::Context::Background(), "main");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Overwritten.empty() && same->Removed.empty());
  auto unknown = manager_->PreviewSwitch(base::Context::Background(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown episode \"nope\"");
}

// A crash in the middle of a switch leaves files of both episodes; the next
// start finishes the switch instead of taking the other episode's files for
// the user's, and leaves a file that holds neither for the catch-up run.
TEST_F(WorkspaceTest, AStartFinishesASwitchACrashInterrupted) {
  SaveDocs("main", {{"a.txt", "main a"}, {"b.txt", "main b"}, {"c.txt", "main c"}});
  CreateEpisode("B", "main");
  SaveDocs("B",
           {{"a.txt", "B a"}, {"b.txt", "B b"}, {"c.txt", "B c"}, {"only-b.txt", "B", "create"}});
  // Switching from B to main, a.txt written already, the rest still B's.
  Put("a.txt", "main a");
  Put("b.txt", "B b");
  Put("c.txt", "typed after the crash");
  Put("only-b.txt", "B");
  Put("leftover.txt.quirn-tmp", "half of a write");
  Put("sub/x.txt.quirn-tmp", "another");
  Put(".quirn/state/episode-switch.json", R"({"from":"B","to":"main"})");

  Start();
  EXPECT_EQ(Read("a.txt"), "main a");
  EXPECT_EQ(Read("b.txt"), "main b");
  EXPECT_EQ(Read("c.txt"), "typed after the crash");
  EXPECT_FALSE(base::FileExists(At("only-b.txt")));
  EXPECT_FALSE(base::FileExists(At("leftover.txt.quirn-tmp")));
  EXPECT_FALSE(base::FileExists(At("sub/x.txt.quirn-tmp")));
  EXPECT_FALSE(base::FileExists(At(".quirn/state/episode-switch.json")));
  EXPECT_EQ(logs_.WithMessage("Finishing an interrupted episode switch").size(), 1u);
}

// The number of clock waiters once it has not changed for half a second.
size_t SteadyWaiters(const base::FakeClock& clock) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t seen = clock.Waiters();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t now = clock.Waiters();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(500)) {
      break;
    }
  }
  return seen;
}

TEST_F(WorkspaceTest, OnlyAChangedNameInTheFileSwitches) {
  auto clock = std::make_shared<base::FakeClock>();
  Start(clock);
  // Settle: the skip list's sweep and the materializer's batch writer wait
  // on the clock from now on, and nothing else until a switch task does.
  ASSERT_TRUE(clock->WaitForWaiters(2));
  // A loaded machine may bring a late waiter: take the count once it holds.
  const size_t idle = SteadyWaiters(*clock);

  ASSERT_EQ(::chmod(At(".quirn/active-episode").c_str(), 0600), 0);
  // The running name again, renamed over the file: one event on its name.
  ASSERT_TRUE(base::WriteFileAtomic(At(".quirn/active-episode.new"), "main", 0644));
  ASSERT_EQ(::rename(At(".quirn/active-episode.new").c_str(), At(".quirn/active-episode").c_str()),
            0);
  // The rename (not the chmod) started one switch task, which waits 100 ms.
  ASSERT_TRUE(clock->WaitForWaiters(idle + 1));
  EXPECT_EQ(SteadyWaiters(*clock), idle + 1);
  clock->Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() == idle; }));
  EXPECT_EQ(manager_->ActiveEpisode(), "main");
  EXPECT_TRUE(logs_.WithMessage("Reloading episode context").empty());
  EXPECT_TRUE(LifecycleEntries("episode_switched").empty());
}

TEST_F(WorkspaceTest, DeletingTheFileSwitchesToMain) {
  CreateEpisode("B");
  WriteActive("B");
  Start();
  ASSERT_EQ(manager_->ActiveEpisode(), "B");
  ASSERT_EQ(::unlink(At(".quirn/active-episode").c_str()), 0);
  ASSERT_TRUE(WaitForEpisode("main"));
  EXPECT_EQ(LifecycleEntries("episode_switched").size(), 1u);
}

TEST_F(WorkspaceTest, AnEpisodeThatFailsToStartBringsThePreviousOneBack) {
  CreateEpisode("B");
  // B's document store cannot be made: its place is taken by a file.
  ASSERT_TRUE(base::RemoveAll(At(".quirn/episodes/B/crdt-storage")));
  Put(".quirn/episodes/B/crdt-storage", "not a folder");
  Start();

  WriteActive("B");
  ASSERT_TRUE(Eventually(
      [&] { return !logs_.WithMessage("Attempting to restore previous episode").empty(); }));
  EXPECT_EQ(manager_->ActiveEpisode(), "main");  // waits for the switch to end
  EXPECT_EQ(*base::ReadFile(At(".quirn/active-episode")), "main");
  auto failed = logs_.WithMessage("Failed to activate episode");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].attrs["episode"], "B");
  EXPECT_EQ(failed[0].attrs["previous"], "main");
  EXPECT_NE(failed[0].attrs["error"].find("ensure CRDT storage directory"), std::string::npos);
  EXPECT_TRUE(logs_.WithMessage("Failed to restore previous episode").empty());
  EXPECT_TRUE(LifecycleEntries("episode_switched").empty());
  EXPECT_NE(manager_->Journal(), nullptr);  // main runs again

  // The write-back's own event finds the running name: nothing more happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logs_.WithMessage("Reloading episode context").size(), 1u);
  // And a later start of the daemon starts main, not B.
  manager_->StopServices();
  manager_.reset();
  Start();
  EXPECT_EQ(manager_->ActiveEpisode(), "main");
}

TEST_F(WorkspaceTest, AfterStopServicesAWriteSwitchesNothing) {
  CreateEpisode("B");
  Start();
  manager_->StopServices();
  WriteActive("B");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(logs_.WithMessage("Reloading episode context").empty());
  EXPECT_FALSE(base::FileExists(JournalPath("B")));
}

TEST_F(WorkspaceTest, TheEpisodeOperations) {
  SaveDocs("main", {{"a.txt", "a"}});
  Start();
  const base::Context& ctx = base::Context::Background();
  ASSERT_TRUE(manager_->CreateEpisode(ctx, "child", "main", "a copy"));
  auto paths = manager_->CRDTManager()->ListDocumentPaths("child");
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, std::vector<std::string>{"a.txt"});

  Status archived = manager_->ArchiveEpisode(ctx, "main");
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().message(), "cannot archive \"main\" episode");
  Status unknown = manager_->SetActiveEpisode(ctx, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "cannot activate unknown episode \"nope\"");

  ASSERT_TRUE(manager_->SetActiveEpisode(ctx, " child "));
  EXPECT_EQ(*base::ReadFile(At(".quirn/active-episode")), "child");
  ASSERT_TRUE(WaitForEpisode("child"));

  manager_->StopServices();
  for (Status st :
       {manager_->SetActiveEpisode(ctx, "main"), manager_->CreateEpisode(ctx, "x", "", ""),
        manager_->ArchiveEpisode(ctx, "child")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "episode manager not initialised");
  }
}

}  // namespace
}  // namespace quirn::service
