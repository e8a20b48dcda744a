/*
 * Exercises the file helpers against the real file system. The fixture gives each test its own
 * temporary folder, and tests build paths under it, call a helper, then check the result, the mode
 * bits and what the folder still contains. Listing the folder is how a temporary file left behind
 * by an atomic write gets noticed. Failures are matched by error kind and, where the wording
 * matters, by exact message. The last two suites need no folder: one maps errno values to messages
 * and kinds, the other changes the HOME variable of the whole process.
 */
#include "pkg/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace quirn::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = MakeTempDir("", "files-test-");
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).has_value()); }

  // Lists names directly inside the test folder, dot files included, without descending. The
  // iteration order is unspecified, so a test that expects more than one name must sort the result
  // first.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100644 becomes 0644. If stat fails, the zeroed struct yields 0 besides the
  // recorded failure.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FilesTest, WriteFileAtomicCreatesAndReplacesWithExactMode) {
  struct Case {
    std::string content;
    mode_t mode;
  };
  // A restrictive umask must not reduce the explicit mode, and replacing a
  // file must not keep the old file's mode.
  mode_t old_umask = ::umask(077);
  const std::string path = dir_ + "/data.json";
  // All rounds write the same path, and each mode differs from the one before, so a mode carried
  // over from the replaced file would show. Going from five bytes to none would likewise expose
  // content that was not truncated.
  for (const Case& c : std::vector<Case>{{"first", 0644}, {"", 0600}, {"third\n", 0755}}) {
    ASSERT_TRUE(WriteFileAtomic(path, c.content, c.mode).has_value());
    auto read = ReadFile(path);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.content);
    EXPECT_EQ(ModeOf(path), c.mode);
    EXPECT_EQ(Entries(), std::vector<std::string>{"data.json"}) << "temporary file left behind";
  }
  ::umask(old_umask);
}

TEST_F(FilesTest, WriteFileAtomicKeepsBinaryAndLargeContent) {
  // 196625 bytes: larger than three 64 KiB blocks and not a multiple of one, so a loop that
  // mishandles a partial write or the last short block loses data visibly.
  std::string content(3 * 65536 + 17, '\0');
  // 31 is odd, so the low byte of i * 31 runs through all 256 values, NUL included, before it
  // repeats.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  const std::string path = dir_ + "/blob";
  ASSERT_TRUE(WriteFileAtomic(path, content, 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), content);
}

TEST_F(FilesTest, WriteFileAtomicInMissingFolderFailsAndLeavesNothing) {
  const std::string path = dir_ + "/missing/data.json";
  auto st = WriteFileAtomic(path, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNotExist));
  // The message names the path the caller asked for, although the write goes through a temporary
  // file.
  EXPECT_EQ(st.error().message(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FilesTest, WriteFileAtomicOverAFolderFailsAndRemovesTheTemporaryFile) {
  const std::string path = dir_ + "/sub";
  // The target is a folder with something in it, so the final rename cannot replace it. By then
  // the temporary file exists, and the listing below proves it was removed again.
  ASSERT_TRUE(MakeDirs(path + "/inner", 0755).has_value());
  auto st = WriteFileAtomic(path, "x", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Entries(), std::vector<std::string>{"sub"});
}

TEST_F(FilesTest, WriteFileAtomicOptionsNameTheTemporaryFileAndTheFailedStep) {
  const std::string blocked = dir_ + "/blocked";
  ASSERT_TRUE(MakeDirs(blocked + "/inner", 0755).has_value());
  struct Case {
    std::string path;
    bool ok;
    AtomicWriteStep step;
    std::string message_start;
  };
  // One success, one failure before a temporary file exists and one after it was written. The
  // blocked target is a non-empty folder, so it gets as far as the rename.
  for (const Case& c : std::vector<Case>{
           {dir_ + "/data", true, {}, ""},
           {dir_ + "/missing/data", false, AtomicWriteStep::kCreate,
            "open " + dir_ + "/missing/data: "},
           // The rename names the temporary file, which shows its prefix.
           {blocked, false, AtomicWriteStep::kRename, "rename " + dir_ + "/.own-tmp-"},
       }) {
    // Preset to a step that no case expects to fail, with the folder sync switched off below. A
    // failing case must therefore overwrite it, and a success must leave it alone.
    AtomicWriteStep step = AtomicWriteStep::kSyncDir;
    AtomicWriteOptions options;
    options.temp_prefix = ".own-tmp-";
    options.sync_dir = false;
    options.failed_step = &step;
    auto st = WriteFileAtomic(c.path, "content", 0640, options);
    ASSERT_EQ(st.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(ReadFile(c.path).value(), "content");
      EXPECT_EQ(ModeOf(c.path), 0640u);
      EXPECT_EQ(step, AtomicWriteStep::kSyncDir) << "untouched on success";
    } else {
      EXPECT_EQ(step, c.step) << c.path;
      EXPECT_TRUE(st.error().message().starts_with(c.message_start)) << st.error().message();
    }
  }
  // This runs after the failing cases too, so the exact list shows that neither of them left a
  // ".own-tmp-" file.
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"blocked", "data"})) << "temporary file left behind";
}

TEST_F(FilesTest, ReadFileOfMissingFileIsNotExist) {
  const std::string path = dir_ + "/nope";
  auto read = ReadFile(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(ErrNotExist));
  EXPECT_EQ(read.error().message(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(FileExists(path));
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndAcceptsExistingFolders) {
  // The trailing slash is deliberate: it must not produce an error or an extra empty component.
  const std::string path = dir_ + "/a/b/c/";
  ASSERT_TRUE(MakeDirs(path, 0750).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b/c"));
  EXPECT_TRUE(MakeDirs(path, 0750).has_value());
  EXPECT_TRUE(MakeDirs(dir_ + "/a", 0750).has_value());
}

TEST_F(FilesTest, MakeDirsThroughAFileFails) {
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x", 0644).has_value());
  // The last component exists but is a file, so the expected text is "not a directory" rather than
  // "file exists". For a path below the file only the failure itself is fixed.
  auto st = MakeDirs(dir_ + "/file", 0755);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_FALSE(MakeDirs(dir_ + "/file/below", 0755).has_value());
}

TEST_F(FilesTest, RemoveAllRemovesTreesAndIgnoresMissingPaths) {
  ASSERT_TRUE(MakeDirs(dir_ + "/t/u", 0755).has_value());
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/t/u/f", "x", 0644).has_value());
  ASSERT_TRUE(RemoveAll(dir_ + "/t").has_value());
  EXPECT_FALSE(FileExists(dir_ + "/t"));
  // Removing the same tree again succeeds, so cleanup code may call this without checking first.
  EXPECT_TRUE(RemoveAll(dir_ + "/t").has_value());
}

TEST_F(FilesTest, ReadRegularFileNeverWaitsAndRefusesWhatIsNoFile) {
  const std::string file = dir_ + "/f.txt";
  ASSERT_TRUE(WriteFileAtomic(file, "content", 0644));
  // The "?" default makes an error differ from every expected content, even from an empty file.
  EXPECT_EQ(ReadRegularFile(file).value_or("?"), "content");
  // Links are followed: what counts is that the target is a regular file.
  ASSERT_EQ(::symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_EQ(ReadRegularFile(dir_ + "/link").value_or("?"), "content");
  // A FIFO without a writer: refused at once instead of waiting.
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0644), 0);
  auto fifo = ReadRegularFile(dir_ + "/pipe");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().Is(ErrNotRegular));
  EXPECT_TRUE(ReadRegularFile(dir_ + "/missing").error().Is(ErrNotExist));
  EXPECT_FALSE(ReadRegularFile(dir_));
}

TEST_F(FilesTest, PrivateFilesAndFoldersAreTheOwnersOnly) {
  // Like ModeOf, but a failed stat also reports the path, since this test checks several.
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string fresh = dir_ + "/fresh.db";
  ASSERT_TRUE(EnsurePrivateFile(fresh));
  EXPECT_EQ(mode(fresh), 0600u);
  EXPECT_EQ(ReadFile(fresh).value_or("?"), "");
  // An existing one keeps its content and its owner's bits.
  const std::string old = dir_ + "/old.db";
  // Starts with group and other bits set, so 0664 has to shrink to 0600 while the rows survive.
  ASSERT_TRUE(WriteFileAtomic(old, "rows", 0664));
  ASSERT_TRUE(EnsurePrivateFile(old));
  EXPECT_EQ(mode(old), 0600u);
  EXPECT_EQ(ReadFile(old).value_or("?"), "rows");

  const std::string nested = dir_ + "/a/b";
  ASSERT_TRUE(EnsurePrivateDir(nested));
  EXPECT_EQ(mode(nested), 0700u);
  const std::string open = dir_ + "/open";
  ASSERT_TRUE(MakeDirs(open, 0755));
  // The umask may have reduced the mode given to MakeDirs. Setting it explicitly ensures the
  // folder really is open to others before it is tightened.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(open));
  EXPECT_EQ(mode(open), 0700u);
}

TEST(ErrnoTextTest, PathErrorsReadLikeTheOsAndCarryKinds) {
  struct Case {
    int errnum;
    std::string message;
    const ErrorKind* kind;
  };
  // The kind is compared by address, so it must point to the shared ErrorKind object. EISDIR shows
  // that an errno without a kind still gets its message, with a null kind.
  for (const Case& c : std::vector<Case>{
           {ENOENT, "open /x/y: no such file or directory", &ErrNotExist},
           {EEXIST, "open /x/y: file exists", &ErrExist},
           {EACCES, "open /x/y: permission denied", &ErrPermission},
           {EISDIR, "open /x/y: is a directory", nullptr},
       }) {
    Error e = PathError("open", "/x/y", c.errnum);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
  }
  // Without a path the message is just the call and the error text.
  EXPECT_EQ(SysError("eventfd", EMFILE).message(), "eventfd: too many open files");
}

TEST(HomeDirTest, PrefersHomeVariableAndFallsBackToTheAccount) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv and unsetenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(HomeDir().value(), "/some/home");
  ::unsetenv("HOME");
  auto fallback = HomeDir();
  ASSERT_TRUE(fallback.has_value()) << fallback.error().message();
  EXPECT_FALSE(fallback->empty());
  // Restored only if it was set before; otherwise it stays unset, as it was found.
  if (saved != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace quirn::base
