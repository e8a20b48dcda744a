/*
 * Runs HandleFileDocument against a real temporary directory, with the engine and the skip list
 * replaced by in-memory fakes. A test stores a document, and where it matters its versions and
 * mapped paths, in the fake bridge, seeds files on disk, calls the handler, then checks the disk,
 * the mapping updates the bridge received, the announced paths and the captured log records.
 * googletest builds a new fixture for each test, so logs and updates start empty but pile up
 * across the calls within one test. Several tests therefore compare a count with the one taken
 * just before the call.
 */
#include "pkg/remote/postsync_file_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/remote/postsync_test_fakes_for_test.h"

namespace quirn::remote {
namespace {

namespace fs = std::filesystem;
using automerge::ValueMap;
using ::testing::HasSubstr;

// The project and the "outside" folder are siblings under one temporary directory, so a path that
// escapes the root lands where a test can look for it.
class PostSyncFileHandlerTest : public ::testing::Test {
 protected:
  // The temporary path is made canonical because it may itself lead through a link, and tests
  // compare full paths as strings. The handler gets no clock, so it uses the real one and tests
  // can check only the fixed parts of a backup's name.
  void SetUp() override {
    tmp_ = fs::canonical(base::MakeTempDir("", "postsync-").value()).string();
    root_ = tmp_ + "/project";
    outside_ = tmp_ + "/outside";
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
    ASSERT_TRUE(base::MakeDirs(outside_, 0755));
    handler_ = NewPostSyncFileHandler(root_, skip_, bridge_, "main", false);
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // A file document of episode "main" with these root keys.
  void Doc(const std::string& id, ValueMap fields) { bridge_->PutDocument("main", id, fields); }
  // `changed` true stands for a document the sync has altered, false for a plain reconciliation
  // pass. `episode` is the episode the call arrives under, which may differ from the document's
  // own episodeName.
  Status Handle(const std::string& id, bool changed = true, const std::string& episode = "main") {
    return handler_->HandleFileDocument(id, episode, changed);
  }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Returns void because the ASSERT macros need it. A failed assertion leaves only this helper,
  // not the calling test.
  static void Write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    ASSERT_TRUE(base::MakeDirs(fs::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, mode));
  }
  // An unreadable or missing file gives nullopt, which keeps it distinct from an empty file.
  static std::optional<std::string> Read(const std::string& path) {
    auto r = base::ReadFile(path);
    if (!r) return std::nullopt;
    return *r;
  }
  // The existence check comes first because directory_iterator throws on a missing folder. Names
  // come back in no fixed order.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    if (!fs::exists(root_ + "/.quirn/backups")) return out;
    for (const auto& e : fs::directory_iterator(root_ + "/.quirn/backups")) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  log::testing::LogCapture logs_;
  std::string tmp_, root_, outside_;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::shared_ptr<RecordingSkipList> skip_ = std::make_shared<RecordingSkipList>();
  std::shared_ptr<PostSyncFileHandler> handler_;
};

TEST_F(PostSyncFileHandlerTest, WritesCreatesAndModificationsThroughATemporaryFile) {
  // An empty `before` means the file does not exist yet. `versions` is the history the bridge
  // reports, and `logged_type` is what the handler logs, which can differ from the document's
  // lastChangeType: a delete that carries content is logged as a restore.
  struct Case {
    const char* name;
    ValueMap doc;
    std::optional<std::pair<std::string, mode_t>> before;  // content, mode
    std::vector<std::string> versions;
    std::string logged_type;
  };
  const Case cases[] = {
      {"create", {{"filePath", "src/a.txt"}, {"content", "A\n"}, {"lastChangeType", "create"}},
       std::nullopt, {"A\n"}, "create"},
      {"modify keeps the mode",
       {{"filePath", "b.txt"}, {"content", "new\n"}, {"lastChangeType", "modify"}},
       std::pair<std::string, mode_t>{"old\n", 0600}, {"old\n", "new\n"}, "modify"},
      {"no change type is a modify", {{"filePath", "c.txt"}, {"content", "C"}}, std::nullopt,
       {"C"}, "modify"},
      {"a delete with content is a restore",
       {{"filePath", "d.txt"}, {"content", "back"}, {"lastChangeType", "delete"}}, std::nullopt,
       {"back"}, "restore"},
      {"a leading slash stays below the root",
       {{"filePath", "/etc/x"}, {"content", "not etc"}, {"lastChangeType", "create"}},
       std::nullopt, {"not etc"}, "create"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case (doc1, doc2 and so on) keeps one case's version history out of the
    // next.
    const std::string id = "doc" + std::to_string(++n);
    Doc(id, c.doc);
    bridge_->PutVersions("main", id, c.versions);
    std::string rel = automerge::GetText(c.doc, "filePath");
    // Mirrors the expected mapping of an absolute path: "/etc/x" becomes "etc/x", so the file is
    // looked for at etc/x under the project root.
    if (rel.starts_with('/')) rel.erase(0, 1);
    if (c.before) Write(Path(rel), c.before->first, c.before->second);
    const size_t applied = logs_.Count("Applied change during PostSync");
    ASSERT_TRUE(Handle(id)) << "case " << c.name;
    EXPECT_EQ(Read(Path(rel)), automerge::GetText(c.doc, "content"));
    struct stat st {};
    ASSERT_EQ(::stat(Path(rel).c_str(), &st), 0);
    // A rename brings the temporary file's own mode with it, so the old mode has to be carried
    // over: b.txt must stay 0600, while files with no predecessor get 0644.
    EXPECT_EQ(st.st_mode & 0777, c.before ? c.before->second : 0644);
    EXPECT_FALSE(fs::exists(Path(rel) + ".quirn-tmp"));
    // Both names must be announced, since the write touches the temporary name and the rename
    // touches the final one.
    EXPECT_TRUE(skip_->Has(Path(rel)));
    EXPECT_TRUE(skip_->Has(Path(rel) + ".quirn-tmp"));
    auto records = logs_.WithMessage("Applied change during PostSync");
    ASSERT_EQ(records.size(), applied + 1);
    EXPECT_EQ(records.back().attrs["changeType"], c.logged_type);
    EXPECT_EQ(records.back().attrs["component"], "postsync");
  }
  // The machine running the test may have its own /etc/x, so only one holding this case's text
  // counts as an escape.
  EXPECT_FALSE(fs::exists("/etc/x") && Read("/etc/x") == "not etc");
  // The one file that existed beforehand held "old\n", which is among its document's versions, so
  // no copy was due.
  EXPECT_TRUE(Backups().empty());
}

TEST_F(PostSyncFileHandlerTest, RenameWritesTheNewFileThenRemovesTheOld) {
  Write(Path("old.txt"), "v1\n");
  Doc("r", {{"filePath", "new.txt"},
            {"oldFilePath", "old.txt"},
            {"content", "v1\n"},
            {"lastChangeType", "rename"}});
  bridge_->PutVersions("main", "r", {"v1\n"});
  bridge_->PutPaths("main", "r", "old.txt", {"old.txt"});
  ASSERT_TRUE(Handle("r"));
  EXPECT_EQ(Read(Path("new.txt")), "v1\n");
  EXPECT_FALSE(fs::exists(Path("old.txt")));
  EXPECT_EQ(logs_.Count("Deleted old file during PostSync rename cleanup"), 1u);
  // Mapped from the old path to the new one in the document's episode.
  auto updates = bridge_->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(automerge::GetText(updates[0], "oldPath"), "old.txt");
  EXPECT_EQ(automerge::GetText(updates[0], "newPath"), "new.txt");
  EXPECT_EQ(automerge::GetText(updates[0], "newEpisodeName"), "main");
  EXPECT_EQ(automerge::GetText(updates[0], "episodeName"), "main");
}

TEST_F(PostSyncFileHandlerTest, StaleDuplicateMappingIsRepairedAndItsFileRemovedAfterTheWrite) {
  Write(Path("dup.txt"), "same\n");
  Doc("s", {{"filePath", "main.txt"}, {"content", "same\n"}, {"lastChangeType", "modify"}});
  bridge_->PutVersions("main", "s", {"same\n"});
  bridge_->PutPaths("main", "s", "main.txt", {"dup.txt", "main.txt"});
  // main.txt does not exist and the document is unchanged, yet the file must be written: the stale
  // dup.txt is about to go, and removing it first could leave the content nowhere on disk.
  ASSERT_TRUE(Handle("s", false));
  EXPECT_EQ(Read(Path("main.txt")), "same\n");
  EXPECT_FALSE(fs::exists(Path("dup.txt")));
  auto updates = bridge_->Updates();
  // The repair comes first, moving dup.txt to main.txt, followed by the regular update for the
  // document's own path.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(automerge::GetText(updates[0], "oldPath"), "dup.txt");
  EXPECT_EQ(automerge::GetText(updates[0], "newPath"), "main.txt");
  EXPECT_EQ(automerge::GetText(updates[1], "oldPath"), "main.txt");
}

TEST_F(PostSyncFileHandlerTest, DeletesFilesAndLeavesFoldersThatAreNotEmpty) {
  Write(Path("gone.txt"), "bye");
  Doc("del", {{"filePath", "gone.txt"}, {"content", ""}, {"lastChangeType", "delete"}});
  bridge_->PutVersions("main", "del", {"bye", ""});
  ASSERT_TRUE(Handle("del"));
  EXPECT_FALSE(fs::exists(Path("gone.txt")));
  auto entries = skip_->Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().first, Path("gone.txt"));
  // A deletion is announced with an empty optional, as there is no content left to describe.
  EXPECT_FALSE(entries.back().second.has_value());
  // Already gone: still a success.
  ASSERT_TRUE(Handle("del"));
  // The second call found nothing to remove but logs the same message, hence two.
  EXPECT_EQ(logs_.Count("Deleted file during PostSync"), 2u);

  Write(Path("folder/inside.txt"), "keep");
  Doc("dir", {{"filePath", "folder"}, {"lastChangeType", "delete"}});
  // The folder still holds a file, so it is kept and the call still succeeds; the log message
  // leaves the removal to a later sync.
  ASSERT_TRUE(Handle("dir"));
  EXPECT_EQ(Read(Path("folder/inside.txt")), "keep");
  EXPECT_EQ(logs_.Count("Skipping non-empty directory during PostSync delete; will retry on next sync"),
            1u);
  EXPECT_TRUE(bridge_->Updates().size() >= 1u);
}

TEST_F(PostSyncFileHandlerTest, OtherEpisodesAndGitModeOnlyUpdateTheMapping) {
  Doc("other", {{"filePath", "o.txt"}, {"content", "x"}, {"episodeName", "feature"}});
  // The call arrives under "main" while the document names "feature". The document's episode
  // decides both the mapping and whether a file is written.
  ASSERT_TRUE(Handle("other"));
  EXPECT_FALSE(fs::exists(Path("o.txt")));
  EXPECT_EQ(logs_.Count("Skipping materialization for non-active episode"), 1u);
  EXPECT_EQ(logs_.Count("Episode mismatch"), 1u);
  ASSERT_EQ(bridge_->Updates().size(), 1u);
  EXPECT_EQ(automerge::GetText(bridge_->Updates()[0], "newEpisodeName"), "feature");

  handler_->SetDisableMaterializer(true);
  Doc("git", {{"filePath", "g.txt"}, {"content", "y"}});
  ASSERT_TRUE(Handle("git"));
  EXPECT_FALSE(fs::exists(Path("g.txt")));
  EXPECT_EQ(bridge_->Updates().size(), 2u);
  handler_->SetDisableMaterializer(false);
  handler_->SetActiveEpisode("feature");
  // The same document under the same call episode is now written, because the active episode
  // matches the document's own.
  ASSERT_TRUE(Handle("other"));
  EXPECT_EQ(Read(Path("o.txt")), "x");
}

TEST_F(PostSyncFileHandlerTest, ReconciliationRewritesOnlyAFileTheDocumentOnceHeld) {
  // Missing: not re-created.
  Doc("m", {{"filePath", "missing.txt"}, {"content", "m"}});
  ASSERT_TRUE(Handle("m", false));
  EXPECT_FALSE(fs::exists(Path("missing.txt")));
  // Older than the document: rewritten.
  Write(Path("older.txt"), "v1");
  Doc("o", {{"filePath", "older.txt"}, {"content", "v2"}});
  bridge_->PutVersions("main", "o", {"v1", "v2"});
  // "v1" is in the history, so the file is merely behind and can be replaced without losing
  // anything.
  ASSERT_TRUE(Handle("o", false));
  EXPECT_EQ(Read(Path("older.txt")), "v2");
  EXPECT_EQ(logs_.Count("PostSync reconciliation: filesystem differs from CRDT, forcing write"), 1u);
  // A local edit no version holds: left for the watcher, nothing copied.
  Write(Path("edited.txt"), "typed locally");
  Doc("e", {{"filePath", "edited.txt"}, {"content", "v2"}});
  bridge_->PutVersions("main", "e", {"v1", "v2"});
  ASSERT_TRUE(Handle("e", false));
  EXPECT_EQ(Read(Path("edited.txt")), "typed locally");
  EXPECT_TRUE(Backups().empty());
  // Still one, from older.txt: the edited file did not go through the forced write.
  EXPECT_EQ(logs_.Count("PostSync reconciliation: filesystem differs from CRDT, forcing write"), 1u);
}

TEST_F(PostSyncFileHandlerTest, ChangedDocumentKeepsACopyOfAnUnrecordedLocalFile) {
  Write(Path("notes.md"), "my unsaved thoughts", 0640);
  Doc("n", {{"filePath", "notes.md"}, {"content", "from the server"}});
  // The text on disk is missing from this history, which marks it as an unrecorded local edit. No
  // merge results here, so the handler falls back to a backup.
  bridge_->PutVersions("main", "n", {"v1", "from the server"});
  ASSERT_TRUE(Handle("n", true));
  EXPECT_EQ(Read(Path("notes.md")), "from the server");
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].starts_with("notes.md.")) << backups[0];
  EXPECT_TRUE(backups[0].ends_with(".backup")) << backups[0];
  EXPECT_EQ(Read(root_ + "/.quirn/backups/" + backups[0]), "my unsaved thoughts");
  auto warned = logs_.WithMessage("Kept local file before PostSync overwrite");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(warned[0].attrs["backupPath"], root_ + "/.quirn/backups/" + backups[0]);

  // A file that holds an older version is simply replaced.
  Write(Path("notes.md"), "v1");
  ASSERT_TRUE(Handle("n", true));
  // "v1" is a recorded version, so the count stays at the one backup made earlier.
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(PostSyncFileHandlerTest, UnsafePathsAreRefusedAndNothingOutsideIsTouched) {
  Write(outside_ + "/target.txt", "outside stays");
  // One link leads to an outside folder and the other to an outside file, covering a link in the
  // middle of a path and one at its end.
  ASSERT_EQ(::symlink(outside_.c_str(), Path("linked").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/target.txt").c_str(), Path("link.txt").c_str()), 0);
  ASSERT_TRUE(base::MakeDirs(Path("sub/.git"), 0755));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "modify"},          {"a/../..", "modify"},
      {".", "modify"},             {"sub/.git/config", "modify"},
      {".quirn/config.json", "modify"}, {".git/hooks/pre-commit", "create"},
      {"linked/evil.txt", "create"},    {"link.txt", "modify"},
      {"link.txt", "delete"},      {"linked/target.txt", "delete"},
  };
  int n = 0;
  // "a/../.." steps back to the root and then above it, and "." is the root itself. Metadata
  // folders are refused at the top level and also nested, as in sub/.git.
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path + " " + type);
    const std::string id = "u" + std::to_string(++n);
    Doc(id, {{"filePath", path},
             {"content", type == "delete" ? "" : "evil"},
             {"lastChangeType", type}});
    const size_t blocked = logs_.Count("Blocked unsafe path in PostSync");
    Status st = Handle(id);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("which is not inside project root"));
    EXPECT_TRUE(st.error().Is(ErrUnsafePath));
    EXPECT_EQ(logs_.Count("Blocked unsafe path in PostSync"), blocked + 1);
  }
  EXPECT_EQ(Read(outside_ + "/target.txt"), "outside stays");
  EXPECT_FALSE(fs::exists(outside_ + "/evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_ + "/x"));
  EXPECT_FALSE(fs::exists(Path(".quirn/config.json")));
  EXPECT_FALSE(fs::exists(Path("sub/.git/config")));
  // The refused delete must leave the link itself in place as well as its target.
  EXPECT_TRUE(fs::is_symlink(Path("link.txt")));
  EXPECT_EQ(fs::read_symlink(Path("link.txt")).string(), outside_ + "/target.txt");
  // Unchanged with nothing to remove: left alone without an error.
  Doc("quiet", {{"filePath", "../x"}, {"content", "evil"}});
  // The same "../x" is an error when the document has changed, but an unchanged document gives the
  // handler nothing to do.
  EXPECT_TRUE(Handle("quiet", false));
}

TEST_F(PostSyncFileHandlerTest, PathsBeyondTheSystemsLimitsAreRefusedBeforeTheMapping) {
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "d/";
  // 64 folders plus the file name make 65 levels, one too many; the next string has 63 folders, so
  // its file sits exactly at level 64.
  std::string sixty_five;
  for (int i = 0; i < 64; ++i) sixty_five += "d/";
  std::string sixty_four;
  for (int i = 0; i < 63; ++i) sixty_four += "e/";
  const std::string long_name(NAME_MAX + 1, 'n');
  for (const std::string& path : {deep + "x.txt", sixty_five + "x.txt", "dir/" + long_name,
                                  std::string(PATH_MAX, 'p') + "/x.txt"}) {
    SCOPED_TRACE(path.substr(0, 40));
    Doc("too-far", {{"filePath", path}, {"content", "deep"}, {"lastChangeType", "create"}});
    const size_t warned = logs_.Count("Refused received path beyond the path limits");
    Status st = Handle("too-far");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrUnsafePath));
    EXPECT_EQ(logs_.Count("Refused received path beyond the path limits"), warned + 1);
  }
  // A refused path must not reach the mapping, and the two checks below show that no leading
  // folders were created either.
  EXPECT_TRUE(bridge_->Updates().empty());
  EXPECT_FALSE(fs::exists(Path("d")));
  EXPECT_FALSE(fs::exists(Path("dir")));
  // 64 levels are still a path the project may hold.
  Doc("deep-ok",
      {{"filePath", sixty_four + "x.txt"}, {"content", "ok"}, {"lastChangeType", "create"}});
  ASSERT_TRUE(Handle("deep-ok"));
  EXPECT_EQ(Read(Path(sixty_four + "x.txt")), "ok");
}

TEST_F(PostSyncFileHandlerTest, LinksInsideTheProjectAreReplacedOrRemovedNotFollowed) {
  Write(Path("real.txt"), "real");
  ASSERT_EQ(::symlink("real.txt", Path("alias.txt").c_str()), 0);
  Doc("w", {{"filePath", "alias.txt"}, {"content", "written"}});
  ASSERT_TRUE(Handle("w"));
  EXPECT_FALSE(fs::is_symlink(Path("alias.txt")));
  EXPECT_EQ(Read(Path("alias.txt")), "written");
  EXPECT_EQ(Read(Path("real.txt")), "real");

  ASSERT_EQ(::symlink("real.txt", Path("alias2.txt").c_str()), 0);
  Doc("d", {{"filePath", "alias2.txt"}, {"lastChangeType", "delete"}});
  ASSERT_TRUE(Handle("d"));
  // symlink_status looks at the link itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("alias2.txt"))));
  EXPECT_EQ(Read(Path("real.txt")), "real");
}

TEST_F(PostSyncFileHandlerTest, UnreadableDocumentsAreErrors) {
  EXPECT_THAT(Handle("absent").error().message(), HasSubstr("invalid document format"));
  Doc("nopath", {{"content", "x"}});
  EXPECT_EQ(Handle("nopath").error().message(),
            "extract document data for nopath: document missing filePath field");
}

TEST_F(PostSyncFileHandlerTest, KilledWriterLeavesTheOldOrTheNewContent) {
  const std::string old_content(4 << 20, 'o');
  // The large size keeps the temporary file being written long enough for the parent to catch it.
  const std::string new_content(48 << 20, 'n');
  Write(Path("big.bin"), old_content);
  Doc("big", {{"filePath", "big.bin"}, {"content", new_content}});
  bridge_->PutVersions("main", "big", {old_content, new_content});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the fixture's TearDown; otherwise it would delete
  // the directory the parent is about to inspect.
  if (child == 0) {
    (void)handler_->HandleFileDocument("big", "main", true);
    ::_exit(0);
  }
  // Killed while the temporary file is being written, when it gets there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends when the temporary file shows up, when the child has already finished, or after 60
  // seconds. In each case the check on the final file still applies.
  while (!fs::exists(Path("big.bin.quirn-tmp")) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  // Waits for the child to be gone, so nothing can change the file while it is read.
  int status = 0;
  ::waitpid(child, &status, 0);
  auto after = Read(Path("big.bin"));
  ASSERT_TRUE(after.has_value());
  // Only the size is printed on failure, as the contents run to megabytes.
  EXPECT_TRUE(*after == old_content || *after == new_content) << "size " << after->size();
}

}  // namespace
}  // namespace quirn::remote
