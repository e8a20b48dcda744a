/*
 * Runs restores in a temporary project, with real documents, a SQLite journal and a blob cache
 * under its .quirn folder, and checks what they leave behind. A test saves versions with Save, may
 * put a current file on disk with Write, restores, then reads back files, backups, announced
 * writes, journal entries and document history. Versions count from 0 in the order they were
 * saved, so the order of the Save calls decides which index a test asks for. The exchange tests
 * share the same fixture but pick versions by exchange ID.
 */
#include "pkg/service/workspace/restore_helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/automerge/value.h"
#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/uuid.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::service {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The fake clock stays at this instant, so backup names and entry timestamps can be compared
// exactly. kStamp is the same instant in UTC as backup names spell it; change the two together.
const base::Time kNow = base::FromUnixSeconds(1765000000);  // 2025-12-06 05:46:40 UTC
constexpr const char* kStamp = "20251206-054640";

// The writes the helper announced, as the watcher's skip list would hold them:
// the last content announced per path.
class AnnouncedWrites final : public WriteAnnouncer {
 public:
  // Content that is not given is stored as an empty string, so it matches an empty file. AddPath
  // stores nullopt instead, which matches no content at all.
  void Add(std::string_view path, std::optional<std::string_view> content) override {
    writes_[std::string(path)] = std::string(content.value_or(""));
  }
  void AddPath(std::string_view path) override { writes_[std::string(path)] = std::nullopt; }
  void Remove(std::string_view path) override { writes_.erase(std::string(path)); }

  // Whether `content` at `path` is the daemon's own announced write.
  bool Announced(const std::string& path, const std::string& content) const {
    // Comparing an optional with a string is false when the optional is empty, so a path announced
    // without content does not count as announced here. A later Add for the same path replaces the
    // earlier content, so only the last write matches.
    auto it = writes_.find(path);
    return it != writes_.end() && it->second == content;
  }

 private:
  std::map<std::string, std::optional<std::string>> writes_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, leaving plain permissions such as 0640 to compare with.
  return st.st_mode & 0777;
}

// Every file below `dir`, as "relative path=content".
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> out;
  // A folder that does not exist gives an empty set, the same as a folder without files.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Links are skipped, and the iterator does not descend into linked folders by default, so the
    // set holds only files that really lie below the folder. Empty folders leave no trace in it; a
    // test that cares about one has to check for it separately.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    out.insert(fs::relative(e.path(), dir).string() + "=" +
               base::ReadFile(e.path().string()).value_or("?"));
  }
  return out;
}

// Owns the project folder, the stores and the helper for one test. The stores are shared with the
// helper, so a test can save versions through crdt_ and later read what the helper recorded
// through the same objects.
class RestoreHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("", "quirn-restore-").value();
    outside_ = base::MakeTempDir("", "quirn-restore-outside-").value();
    // The document store, the journal and the blob cache below are all opened on this folder, so
    // it is made first.
    ASSERT_TRUE(base::MakeDirs(root_ + "/.quirn", 0755));
    crdt_ = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    // Must name the same episode as ActiveEpisode below and the "main" in the history lookups, or
    // saved versions and restores would be looked for in different places.
    ASSERT_TRUE(crdt_->SetActiveEpisode("main"));
    journal_ = journal::NewSQLiteJournal(root_ + "/.quirn/journal.db").value();
    blobs_ = blob::NewCache(root_ + "/.quirn").value();
    skip_ = std::make_shared<AnnouncedWrites>();
    clock_ = std::make_shared<base::FakeClock>(kNow);
    // With no Writer the helper appends to the journal directly, so these tests do not cover the
    // outbox message.
    helper_ = NewRestoreHelper(RestoreHelperOptions{.ProjectRoot = root_,
                                                    .Journal = journal_,
                                                    .Writer = nullptr,
                                                    .SkipList = skip_,
                                                    .CRDT = crdt_,
                                                    .ActiveEpisode = "main",
                                                    .BlobCache = blobs_,
                                                    .Clock = clock_});
  }
  void TearDown() override {
    // The helper shares the stores, so it is let go before they are shut down, and the folders go
    // last because the stores keep their files there.
    helper_.reset();
    (void)crdt_->Shutdown();
    (void)journal_->Close(base::Context::Background());
    (void)base::RemoveAll(root_);
    (void)base::RemoveAll(outside_);
  }

  // Appends one version to the document of `path` without touching the disk. The default time is
  // the same for each call, so tests that care about times pass their own. `old_path` matters for
  // renames. A failed ASSERT in here ends only this function, not the test that called it.
  void Save(const std::string& path, const std::string& content, const std::string& exchange,
            int64_t seconds = 1700000000, const std::string& change_type = "modify",
            const std::string& old_path = "") {
    crdt::FileChange c;
    c.FilePath = path;
    c.OldFilePath = old_path;
    c.Content = content;
    c.ExchangeID = exchange;
    c.ChangeType = change_type;
    c.Timestamp = base::FromUnixSeconds(seconds);
    c.SessionID = "s1";
    c.AgentType = "claude";
    ASSERT_TRUE(crdt_->SaveFileChange(c));
  }
  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string path = base::path::Join(root_, rel);
    // Joining ".." names the parent folder, so writing src/a.txt makes src first.
    ASSERT_TRUE(base::MakeDirs(base::path::Join(path, ".."), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, mode));
  }
  std::string Read(const std::string& rel) {
    // A missing file reads as "<missing>", which keeps it apart from an empty one, read as "".
    return base::ReadFile(base::path::Join(root_, rel)).value_or("<missing>");
  }
  // Leaves Operation and RestoreID empty, so the helper fills in its defaults, "restore-file" and
  // a new ID. An empty `target` likewise means the default target.
  Result<RestoreResult> Restore(const std::string& path, int64_t index,
                                const std::string& target = "") {
    return helper_->RestoreFile(base::Context::Background(), RestoreRequest{.FilePath = path,
                                                                            .VersionIndex = index,
                                                                            .TargetPath = target,
                                                                            .Operation = "",
                                                                            .RestoreID = ""});
  }
  journal::Entry EntryByID(const std::string& id) {
    journal::Filter f;
    f.IDs = {id};
    auto entries = journal_->Query(base::Context::Background(), f).value();
    // ASSERT cannot be used in a function that returns a value. The count is checked without
    // stopping, and an empty Entry is returned when nothing was found, so the caller's field
    // checks fail rather than read past the end.
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? journal::Entry{} : entries[0];
  }

  std::string root_;
  // A second folder beside the project, used to show that writes do not leak out of it through
  // paths or links.
  std::string outside_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::shared_ptr<journal::SQLiteJournal> journal_;
  std::shared_ptr<blob::Cache> blobs_;
  std::shared_ptr<AnnouncedWrites> skip_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<RestoreHelper> helper_;
};

TEST_F(RestoreHelperTest, RestoreWritesTheVersionBacksUpTheOldFileAndRecordsIt) {
  Save("src/a.txt", "one", "ex1", 1700000000);
  Save("src/a.txt", "two", "ex2", 1700000060);
  Save("src/a.txt", "three", "ex3", 1700000120);
  // 0640 differs from the 0644 that Write uses by default, so a restore that forgot the old mode
  // would show. It also separates the backup's mode: 0640 cut down to the owner's bits is 0600.
  Write("src/a.txt", "edited by hand", 0640);

  auto r = Restore("src/a.txt", 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Read("src/a.txt"), "two");
  EXPECT_EQ(ModeOf(root_ + "/src/a.txt"), 0640u);  // an existing file keeps its mode
  EXPECT_EQ(r->FilePath, "src/a.txt");
  EXPECT_EQ(r->TargetPath, "src/a.txt");
  EXPECT_EQ(r->BackupPath, root_ + "/.quirn/backups/a.txt." + kStamp + ".backup");
  EXPECT_EQ(base::ReadFile(r->BackupPath).value_or(""), "edited by hand");
  // The owner's bits of the file copied, for the owner only.
  EXPECT_EQ(ModeOf(r->BackupPath), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/.quirn/backups"), 0700u);
  EXPECT_EQ(r->RestoredBytes, 3);
  // Indexes count from 0 but recorded versions from 1, so index 1 is version 2 here, in the "@v2"
  // of the parent ID and in the reply text "v2".
  EXPECT_EQ(r->RestoreVersion, 2);
  EXPECT_EQ(r->Operation, "restore-file");
  EXPECT_FALSE(r->RestoreID.empty());
  EXPECT_TRUE(skip_->Announced(root_ + "/src/a.txt", "two"));

  journal::Entry e = EntryByID(r->JournalEntryID);
  const std::string doc_id = crdt_->GetDocumentIDForFile("src/a.txt").value();
  EXPECT_EQ(e.Source, "restore");
  EXPECT_EQ(e.Type, "restore");
  EXPECT_EQ(e.ChangeType, "restore");
  EXPECT_EQ(e.FilePath, "src/a.txt");
  EXPECT_EQ(e.ContentHash, base::Sha256Hex("two"));
  EXPECT_EQ(e.Operation, "restore-file");
  // The parent is the version the content came from, not the newest version at the time of the
  // restore, which would be v3.
  EXPECT_EQ(e.ParentID, doc_id + "@v2");
  EXPECT_EQ(e.RestoreID, r->RestoreID);
  EXPECT_EQ(e.RestoreVersion, 2);
  EXPECT_EQ(e.Payload, "two");
  EXPECT_EQ(e.Timestamp, kNow);
  EXPECT_TRUE(e.ProcessedAt.has_value());

  auto history = crdt_->GetFileHistory("main", "src/a.txt", 0).value();
  // A restore adds to the history and does not rewind it: three saved versions plus the restore
  // make four, and "three" stays at index 2. History comes newest first, so the front is the new
  // version, at index 3.
  ASSERT_EQ(history.size(), 4u);
  const crdt::History& newest = history.front();
  EXPECT_EQ(newest.VersionIndex, 3);
  EXPECT_EQ(newest.ChangeType, "restore");
  // The restore ID takes the place of the exchange ID, so the new version does not count as part
  // of ex2, whose content it repeats.
  EXPECT_EQ(newest.ExchangeID, r->RestoreID);
  EXPECT_EQ(newest.SessionID, "restore");
  EXPECT_EQ(newest.AgentType, "restore-helper");
  EXPECT_EQ(newest.AgentModel, "restore-helper");
  EXPECT_EQ(newest.UserPrompt, "restore-file");
  EXPECT_EQ(newest.AgentReply, "restore version v2");
  // Index -1 asks for the newest version.
  auto now = crdt_->GetDocumentAtVersionIndex("main", "src/a.txt", -1).value();
  EXPECT_EQ(automerge::GetText(now, "content"), "two");
}

TEST_F(RestoreHelperTest, MissingAndEmptyTargetsGetNoBackup) {
  Save("a.txt", "v0", "ex1");
  Save("empty.txt", "v0", "ex1");
  // This target exists but has no bytes to lose, unlike a.txt, which is not on disk. Both must
  // leave BackupPath empty and not even create the backups folder.
  Write("empty.txt", "");
  for (const char* path : {"a.txt", "empty.txt"}) {
    SCOPED_TRACE(path);
    auto r = Restore(path, 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->BackupPath, "");
    EXPECT_EQ(Read(path), "v0");
  }
  EXPECT_FALSE(fs::exists(root_ + "/.quirn/backups"));
  // A target in folders that do not exist yet.
  auto nested = Restore("a.txt", 0, "new/dir/a.txt");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(Read("new/dir/a.txt"), "v0");
}

// Opening a FIFO to back it up or to write over it would hold the request
// for good: a target that is not a regular file is refused untouched.
TEST_F(RestoreHelperTest, ATargetThatIsNotARegularFileIsRefused) {
  Save("pipe", "v0", "ex1");
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  auto r = Restore("pipe", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "restore target pipe is not a regular file");
  // lstat looks at the entry itself without opening it, so the check cannot block on the pipe. It
  // would also show if a regular file had been renamed over the pipe.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(root_ + "/.quirn/backups"));
}

// Each of these requests must fail before it writes. The path of only spaces counts as missing,
// and with two saved versions index 2 is the first one past the end.
TEST_F(RestoreHelperTest, RequestErrors) {
  Save("a.txt", "v0", "ex1");
  Save("a.txt", "v1", "ex2");
  struct Case {
    std::string path;
    int64_t index;
    std::string error;  // the whole message, or its start when it ends in ": "
  };
  const Case cases[] = {
      {"  ", 0, "file path is required"},
      {"a.txt", -1, "version index must be non-negative"},
      {"a.txt", 2, "load document version: "},
      {"../a.txt", 0, "path ../a.txt escapes project root"},
      {"nope.txt", 0, "load document version: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.index));
    auto r = Restore(c.path, c.index);
    ASSERT_FALSE(r);
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(r.error().message(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Repeats the out-of-range case to check the rest of the message: two versions make the valid
  // indexes 0 to 1.
  auto past = Restore("a.txt", 2);
  EXPECT_THAT(past.error().message(), HasSubstr("out of range (0-1)"));
  // a.txt was saved only to its document, so any file here would have come from a failed request.
  EXPECT_EQ(Read("a.txt"), "<missing>");
}

// A target must land inside the project and outside its .quirn and .git, with
// links followed; each refusal comes before anything is written.
TEST_F(RestoreHelperTest, TargetsThatLeadOutOrIntoTheDaemonsOrGitsFoldersAreRefused) {
  Save("a.txt", "restored", "ex1");
  ASSERT_TRUE(base::WriteFileAtomic(outside_ + "/victim.txt", "victim", 0644));
  ASSERT_TRUE(base::MakeDirs(root_ + "/.git/hooks", 0755));
  Write("real.txt", "inside");
  // The links cover different ways out: a folder, an existing file and a file not there yet, all
  // outside, plus a link into .git. The inlink is the one that may be followed, since real.txt
  // lies in the project.
  fs::create_directory_symlink(outside_, root_ + "/linkdir");
  fs::create_symlink(outside_ + "/victim.txt", root_ + "/linkfile");
  fs::create_symlink(outside_ + "/new.txt", root_ + "/dangling");
  fs::create_directory_symlink(root_ + "/.git", root_ + "/gitlink");
  fs::create_symlink("real.txt", root_ + "/inlink");
  fs::create_directory_symlink(outside_ + "/newdir", root_ + "/danglingdir");

  struct Case {
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"../outside.txt", "path ../outside.txt escapes project root"},
      {outside_ + "/abs.txt", "path " + outside_ + "/abs.txt escapes project root"},
      {"linkdir/x.txt", "path linkdir/x.txt escapes project root"},
      {"linkdir/sub/x.txt", "path linkdir/sub/x.txt escapes project root"},
      {"linkfile", "path linkfile escapes project root"},
      {"dangling", "path dangling escapes project root"},
      {"gitlink/hooks/pre-commit", "restore target gitlink/hooks/pre-commit is inside .git"},
      {".quirn/x", "restore target .quirn/x is inside .quirn"},
      {".quirn/journal.db", "restore target .quirn/journal.db is inside .quirn"},
      {".git/hooks/pre-commit", "restore target .git/hooks/pre-commit is inside .git"},
  };
  // Taken once the fixtures are in place, so any later difference comes from the refused restores.
  // The .quirn snapshot includes file contents, so a new backup or a changed journal file would
  // show as well.
  const auto outside_before = Tree(outside_);
  const auto data_before = Tree(root_ + "/.quirn");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Restore("a.txt", 0, c.target);
    ASSERT_FALSE(r);
    // The message names the target as it was asked for, even where the decision rests on where
    // links lead, as with gitlink/hooks/pre-commit.
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The link points to a folder that does not exist, so the target cannot be resolved at all. The
  // error differs from the escape message, but the request must still be refused.
  auto through_dangling = Restore("a.txt", 0, "danglingdir/x.txt");
  ASSERT_FALSE(through_dangling);
  EXPECT_THAT(through_dangling.error().message(),
              StartsWith("resolve restore target danglingdir/x.txt: "));
  EXPECT_EQ(Tree(outside_), outside_before);
  // Checked apart from the snapshot because Tree lists only files and would miss an empty folder.
  EXPECT_FALSE(fs::exists(outside_ + "/newdir"));
  EXPECT_EQ(Tree(root_ + "/.quirn"), data_before);
  EXPECT_FALSE(fs::exists(root_ + "/.git/hooks/pre-commit"));
  EXPECT_FALSE(fs::exists(outside_ + "/new.txt"));

  // A link that stays inside is written through.
  auto through = Restore("a.txt", 0, "inlink");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(Read("real.txt"), "restored");
  EXPECT_TRUE(fs::is_symlink(root_ + "/inlink"));
  EXPECT_EQ(base::ReadFile(through->BackupPath).value_or(""), "inside");
  // The announcement carries the path of the file really written, real.txt, not that of the link.
  EXPECT_TRUE(skip_->Announced(root_ + "/real.txt", "restored"));
}

// Backup names use only the base name and the second, so three index.ts files from different
// folders ask for the same name under the fixed clock. The first gets it plain, the next two get
// .1 and .2 before ".backup", and no earlier backup is overwritten.
TEST_F(RestoreHelperTest, SameBaseNamesInOneSecondKeepEveryBackup) {
  Save("a/index.ts", "a restored", "ex1");
  Save("b/index.ts", "b restored", "ex1");
  Save("c/index.ts", "c restored", "ex1");
  std::vector<std::string> backups;
  for (const char* dir : {"a", "b", "c"}) {
    Write(std::string(dir) + "/index.ts", std::string(dir) + " by hand");
    auto r = Restore(std::string(dir) + "/index.ts", 0);
    ASSERT_TRUE(r) << r.error().message();
    backups.push_back(r->BackupPath);
  }
  const std::string dir = root_ + "/.quirn/backups/index.ts." + kStamp;
  EXPECT_EQ(backups,
            (std::vector<std::string>{dir + ".backup", dir + ".1.backup", dir + ".2.backup"}));
  EXPECT_EQ(base::ReadFile(backups[0]).value_or(""), "a by hand");
  EXPECT_EQ(base::ReadFile(backups[1]).value_or(""), "b by hand");
  EXPECT_EQ(base::ReadFile(backups[2]).value_or(""), "c by hand");
}

TEST_F(RestoreHelperTest, BinaryVersionsComeFromTheBlobCache) {
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one, after 8 bytes instead of 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string ref = blob::ComputeBlobRef(png);
  ASSERT_TRUE(blobs_->Store(ref, png));
  // Makes a text version at index 0, so the cached binary version is index 1 and the uncached one
  // below is index 2.
  Save("img.png", "", "ex0");
  crdt::FileChange c;
  c.FilePath = "img.png";
  c.ExchangeID = "ex1";
  c.ChangeType = "modify";
  c.Timestamp = base::FromUnixSeconds(1700000060);
  c.BlobRef = ref;
  c.BlobSize = static_cast<int64_t>(png.size());
  ASSERT_TRUE(crdt_->SaveFileChange(c));
  c.ExchangeID = "ex2";
  // This reference is computed but its bytes are not stored, so the document knows of content the
  // cache cannot supply. The size 12 is the length of that text.
  c.BlobRef = blob::ComputeBlobRef("never cached");
  c.BlobSize = 12;
  ASSERT_TRUE(crdt_->SaveFileChange(c));
  Write("img.png", "current bytes");

  auto r = Restore("img.png", 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Read("img.png"), png);
  EXPECT_EQ(r->RestoredBytes, 16);
  journal::Entry e = EntryByID(r->JournalEntryID);
  EXPECT_EQ(e.ContentHash, ref);
  // The journal payload holds the reference and the size, not the 16 bytes themselves, and the
  // content hash is the reference too.
  EXPECT_EQ(blob::ParseBlobPayload(e.Payload), (blob::BlobMeta{ref, 16}));
  auto now = crdt_->GetDocumentAtVersionIndex("main", "img.png", -1).value();
  EXPECT_EQ(automerge::GetText(now, "docType"), "blob");
  EXPECT_EQ(automerge::GetText(now, "blobRef"), ref);

  // Without the bytes nothing is backed up or written.
  Write("img.png", "current bytes");
  // The first restore made a backup, so the folder is cleared here; if it exists at the end, the
  // failed restore created it.
  fs::remove_all(root_ + "/.quirn/backups");
  auto missing = Restore("img.png", 2);
  ASSERT_FALSE(missing);
  // The number in this message is the index asked for, 2, not the count from 1 used in
  // RestoreVersion.
  EXPECT_EQ(missing.error().message(),
            "version 2 of img.png is binary and its content is not in the blob cache");
  EXPECT_EQ(Read("img.png"), "current bytes");
  EXPECT_FALSE(fs::exists(root_ + "/.quirn/backups"));
}

// The target is replaced whole: a new file renamed over it (the old inode
// gone), its mode kept, no temporary name left, each written content
// announced so the watcher takes only it for the daemon's own write.
TEST_F(RestoreHelperTest, TheTargetIsReplacedWholeThroughATemporaryFile) {
  Save("run.sh", "#!/bin/sh\necho old\n", "ex1");
  Write("run.sh", "#!/bin/sh\necho mine\n", 0750);
  struct stat before {};
  ASSERT_EQ(::stat((root_ + "/run.sh").c_str(), &before), 0);
  auto r = Restore("run.sh", 0);
  ASSERT_TRUE(r) << r.error().message();
  struct stat after {};
  ASSERT_EQ(::stat((root_ + "/run.sh").c_str(), &after), 0);
  // Writing into the old file would keep its inode. A temporary file made while the old one still
  // exists must have a different inode, which it keeps through the rename.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0750u);
  EXPECT_EQ(Read("run.sh"), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(fs::exists(root_ + "/run.sh.quirn-tmp"));
  EXPECT_EQ(base::ReadFile(r->BackupPath).value_or(""), "#!/bin/sh\necho mine\n");
  for (const auto& e : fs::directory_iterator(root_ + "/.quirn/backups")) {
    EXPECT_EQ(e.path().filename().string().find(".quirn-tmp"), std::string::npos);
  }
  EXPECT_TRUE(skip_->Announced(root_ + "/run.sh", "#!/bin/sh\necho old\n"));
  // An edit made just after the restore has other content, so it must not pass as the daemon's own
  // write, or the watcher would leave it out of the journal.
  EXPECT_FALSE(skip_->Announced(root_ + "/run.sh", "typed right after\n"));
}

// A version that is the file's deletion is restored by removing the file
// (after its backup), and recorded as a deletion; when the file is gone
// already and the document ends in its deletion there is nothing to do.
TEST_F(RestoreHelperTest, ADeletionVersionRemovesTheFile) {
  struct Case {
    const char* name;
    bool doc_ends_deleted;
    std::optional<std::string> disk;
    bool recorded;  // a journal entry and a deletion version
    bool backup;
  };
  const Case cases[] = {
      {"a file back on disk goes again", true, "written again", true, true},
      {"a live document's file is removed", false, "current", true, true},
      {"nothing there, document deleted: nothing to do", true, std::nullopt, false, false},
      {"nothing there, document live: the deletion is recorded", false, std::nullopt, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, k0.txt to k3.txt, so histories and backups do not mix.
    const std::string path = "k" + std::to_string(n++) + ".txt";
    Save(path, "v0", "ex1", 1700000000);
    Save(path, "", "ex2", 1700000060, "delete");
    // The deletion is always at index 1. With this extra version the document ends live at index
    // 2, so restoring the deletion has something to record even when no file is on disk.
    if (!c.doc_ends_deleted) Save(path, "v2", "ex3", 1700000120);
    if (c.disk) Write(path, *c.disk);
    // Counted before the restore: 2 when the document ends deleted, 3 when it is live. A recorded
    // restore adds exactly one.
    const size_t versions = crdt_->GetFileHistory("main", path, 0).value().size();

    auto r = Restore(path, 1);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->Deleted);
    EXPECT_EQ(r->RestoreVersion, 2);
    EXPECT_FALSE(fs::exists(root_ + "/" + path));
    EXPECT_EQ(!r->BackupPath.empty(), c.backup);
    if (c.backup) {
      EXPECT_EQ(base::ReadFile(r->BackupPath).value_or(""), *c.disk);
    }
    auto history = crdt_->GetFileHistory("main", path, 0).value();
    EXPECT_EQ(history.size(), versions + (c.recorded ? 1 : 0));
    // Holds in all four cases: either the restore added a deletion, or the document already ended
    // in one.
    EXPECT_EQ(history.front().ChangeType, "delete");
    if (c.recorded) {
      journal::Entry e = EntryByID(r->JournalEntryID);
      EXPECT_EQ(e.Source, "restore");
      EXPECT_EQ(e.ChangeType, "delete");
      EXPECT_EQ(e.ContentHash, "");
      EXPECT_EQ(e.Payload, "");
      EXPECT_EQ(history.front().AgentType, "restore-helper");
    } else {
      EXPECT_EQ(r->JournalEntryID, "");
    }
  }
}

// The rename version's own old path decides the target; the journal's
// file_change entry at the same position belongs to another change.
TEST_F(RestoreHelperTest, RenameVersionGoesBackToItsOwnOldPath) {
  Save("new.txt", "original", "ex0", 1700000000, "create");
  Save("new.txt", "original", "ex1", 1700000060, "rename", "old.txt");
  for (const char* op : {"", "unrelated.txt"}) {
    journal::Entry e;
    e.Source = "filesystem";
    e.Type = "file_change";
    e.FilePath = "new.txt";
    // An empty `op` makes a create entry and the other a rename. The journal's second entry thus
    // lines up with version 1 of new.txt but carries a different path, unrelated.txt, which must
    // not be taken as the target.
    e.ChangeType = *op ? "rename" : "create";
    e.Operation = op;
    e.ID = base::NewUuidString();
    Status appended = journal_->Append(base::Context::Background(), e);
    ASSERT_TRUE(appended) << appended.error().message();
  }
  // If the target came from the journal entry, this file would be overwritten and lose its
  // content.
  Write("unrelated.txt", "keep me");

  auto r = Restore("new.txt", 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->TargetPath, "old.txt");
  EXPECT_EQ(Read("old.txt"), "original");
  EXPECT_EQ(Read("unrelated.txt"), "keep me");
  // Another version restores to its own path.
  auto plain = Restore("new.txt", 0);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->TargetPath, "new.txt");
}

class RestoreExchangeTest : public RestoreHelperTest {
 protected:
  // Empty `files` asks for every file of the exchange, and `overrides` maps a file's path to the
  // target to use instead of its default.
  Result<ExchangeRestoreResult> RestoreExchange(const std::string& exchange,
                                                std::vector<std::string> files = {},
                                                std::map<std::string, std::string> overrides = {}) {
    return helper_->RestoreExchange(
        base::Context::Background(),
        ExchangeRestoreRequest{.ExchangeID = exchange,
                               .Files = std::move(files),
                               .TargetOverrides = std::move(overrides)});
  }
};

// ex1 saved a.txt twice, at indexes 0 and 1, and ex2 saved it once more at index 2. The answer has
// to be "a2": neither the exchange's first version nor the newest of the file.
TEST_F(RestoreExchangeTest, EveryFileComesBackAtTheExchangesNewestVersion) {
  Save("a.txt", "a1", "ex1", 1700000000);
  Save("a.txt", "a2", "ex1", 1700000010);
  Save("b.txt", "b1", "ex1", 1700000020);
  Save("a.txt", "a3", "ex2", 1700000030);
  Write("a.txt", "a by hand");

  auto r = RestoreExchange("ex1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExchangeID, "ex1");
  EXPECT_EQ(Read("a.txt"), "a2");
  EXPECT_EQ(Read("b.txt"), "b1");
  ASSERT_EQ(r->Files.size(), 2u);
  for (const FileRestoreResult& f : r->Files) {
    SCOPED_TRACE(f.FilePath);
    EXPECT_EQ(f.Error, "");
    // The files share one restore ID, which ties their separate journal entries together as one
    // restore.
    EXPECT_EQ(f.RestoreID, r->RestoreID);
    EXPECT_EQ(f.Operation, "restore-exchange");
    journal::Entry e = EntryByID(f.JournalEntryID);
    EXPECT_EQ(e.RestoreID, r->RestoreID);
    EXPECT_EQ(e.Operation, "restore-exchange");
  }
}

TEST_F(RestoreExchangeTest, TheExchangesOwnVersionWhenFileTimesWentBackwards) {
  // Copied files keep old times: the second version is dated before the first.
  Save("a.txt", "first", "ex1", 1700001000);
  Save("a.txt", "second", "ex2", 1700000500);
  Save("a.txt", "third", "ex3", 1700002000);
  // The ex1 round adds a restore version to a.txt before ex2 is asked for. That version belongs to
  // its restore ID, so it does not change which version is ex2's own. Choosing by time could mix
  // the two up, as index 1 is dated 500 seconds before index 0.
  for (const auto& [exchange, want] :
       std::vector<std::pair<std::string, std::string>>{{"ex1", "first"}, {"ex2", "second"}}) {
    SCOPED_TRACE(exchange);
    auto r = RestoreExchange(exchange);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Files.size(), 1u);
    EXPECT_EQ(r->Files[0].Error, "");
    EXPECT_EQ(Read("a.txt"), want);
  }
}

TEST_F(RestoreExchangeTest, SelectionsOverridesAndFailures) {
  Save("a.txt", "a1", "ex1");
  Save("b.txt", "b1", "ex1");

  // c.txt is not part of ex1, so the selection leaves no files and the whole request fails, unlike
  // the case below where files are found but cannot be restored.
  auto none = RestoreExchange("ex1", {"c.txt"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no files found for exchange ex1");
  auto blank = RestoreExchange(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "exchange ID is required");

  auto one = RestoreExchange("ex1", {"b.txt"}, {{"b.txt", "copies/b.txt"}});
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->Files.size(), 1u);
  EXPECT_EQ(one->Files[0].TargetPath, "copies/b.txt");
  EXPECT_EQ(Read("copies/b.txt"), "b1");
  // The override redirects the write, so the file's own path stays untouched.
  EXPECT_EQ(Read("b.txt"), "<missing>");

  // Every file failing is still an answer, with an error for each.
  auto failed = RestoreExchange("ex1", {}, {{"a.txt", "../a.txt"}, {"b.txt", ".git/b.txt"}});
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_EQ(failed->Files.size(), 2u);
  std::map<std::string, std::string> json;
  // Keyed by path so that the checks do not depend on the order of the results.
  for (const FileRestoreResult& f : failed->Files) json[f.FilePath] = base::json::Encode(ToJson(f));
  // A failed file keeps its empty fields in the JSON, except backupPath, which is left out. Its
  // own restoreId is empty although the exchange result still carries one.
  EXPECT_EQ(json["a.txt"],
            R"({"filePath":"a.txt","targetPath":"","restoreId":"","restoreVersion":0,)"
            R"("journalEntryId":"","operation":"","error":"path ../a.txt escapes project root"})");
  // The .git rule goes by the path alone here: this test never creates a .git folder.
  EXPECT_THAT(json["b.txt"], HasSubstr(R"("error":"restore target .git/b.txt is inside .git")"));
  EXPECT_FALSE(failed->RestoreID.empty());
}

}  // namespace
}  // namespace quirn::service
