/*
 * Runs the rotating writer on real files in a temporary folder and reads the live file and its
 * numbered backups to see where each byte went. Most tests prepare files with Put, open a writer
 * with a small size limit, write records around that limit and compare contents through Get. The
 * last two let two writers, first in one process and then in two, append numbered lines to one
 * path; ReadLog then counts the lines over all files, so a lost, repeated or torn line shows up.
 */
#include "pkg/log/rotating_file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/files.h"

namespace quirn::log {
namespace {

// Gives each test its own folder, so the backups and the lock file beside the log cannot leak into
// another test.
class RotatingFileWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-log-test");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    path_ = dir_ + "/service.log";
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string Backup(int n) const { return path_ + "." + std::to_string(n); }

  // An ASSERT returns from the enclosing function only, so a failure here marks the test as failed
  // but does not stop its body.
  static void Put(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::WriteFileAtomic(path, content, 0600));
  }
  // The file's content, or "<missing>".
  static std::string Get(const std::string& path) {
    auto content = base::ReadFile(path);
    return content ? *content : "<missing>";
  }
  // ASSERT cannot be used in a function that returns a value, so a failed open is recorded with
  // EXPECT and gives nullptr, which callers must check before use.
  std::shared_ptr<RotatingFileWriter> Open(int64_t max_size, int max_backups) {
    auto writer = NewRotatingFileWriter(path_, max_size, max_backups);
    EXPECT_TRUE(writer) << writer.error().message();
    return writer ? *writer : nullptr;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(RotatingFileWriterTest, RejectsBadSettingsAndUnopenablePaths) {
  struct Case {
    std::string path;
    int64_t max_size;
    int max_backups;
    std::string want;
  };
  // The settings are checked before the open, so the first three cases create no file. In the last
  // one the parent folder is missing, and opening with O_CREAT creates files but not folders.
  const Case cases[] = {
      {path_, 0, 3, "max size must be positive"},
      {path_, -1, 3, "max size must be positive"},
      {path_, 10, -1, "max backups cannot be negative"},
      {dir_ + "/missing/service.log", 10, 3,
       "open " + dir_ + "/missing/service.log: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto writer = NewRotatingFileWriter(c.path, c.max_size, c.max_backups);
    ASSERT_FALSE(writer) << c.want;
    EXPECT_EQ(writer.error().message(), c.want);
  }
}

TEST_F(RotatingFileWriterTest, CreatesTheFileForItsOwnerOnly) {
  // A mask of 022 takes away no read bits, so 0600 must come from the mode the writer asks for.
  // The mask belongs to the whole process and is restored before any ASSERT can leave the test.
  const mode_t old_mask = ::umask(022);
  auto writer = Open(100, 1);
  ::umask(old_mask);
  ASSERT_TRUE(writer);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The live file that rotation starts is just as private.
  ASSERT_TRUE(writer->Write(std::string(90, 'a')));
  // 90 + 20 exceeds 100, so this write rotates and creates a new live file.
  ASSERT_TRUE(writer->Write(std::string(20, 'b')));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Get(Backup(1)), std::string(90, 'a'));
}

TEST_F(RotatingFileWriterTest, AppendsToAnExistingFile) {
  Put(path_, "old\n");
  auto writer = Open(100, 3);
  ASSERT_TRUE(writer);
  auto n = writer->Write("new\n");
  ASSERT_TRUE(n);
  // The result is the number of bytes in this write, not the file's new size of 8.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(Get(path_), "old\nnew\n");
}

TEST_F(RotatingFileWriterTest, ARecordThatFitsExactlyDoesNotRotate) {
  // 80 + 20 is exactly 100, and rotation starts only above the maximum.
  Put(path_, std::string(80, 'x'));
  auto writer = Open(100, 3);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write(std::string(20, 'y')));
  EXPECT_EQ(Get(path_), std::string(80, 'x') + std::string(20, 'y'));
  EXPECT_EQ(Get(Backup(1)), "<missing>");
}

TEST_F(RotatingFileWriterTest, ARecordThatDoesNotFitShiftsTheBackups) {
  Put(path_, std::string(90, 'x'));
  Put(Backup(1), "one\n");
  Put(Backup(2), "two\n");
  Put(Backup(3), "three\n");
  auto writer = Open(100, 3);
  ASSERT_TRUE(writer);
  const std::string record(20, 'r');
  // 90 + 20 is over 100. Backup 3 is deleted, then 2 moves to 3, 1 to 2 and the live file to 1;
  // going from the oldest down keeps a rename from overwriting a backup still needed.
  auto n = writer->Write(record);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(Get(path_), record);
  EXPECT_EQ(Get(Backup(1)), std::string(90, 'x'));
  EXPECT_EQ(Get(Backup(2)), "one\n");
  EXPECT_EQ(Get(Backup(3)), "two\n");
  EXPECT_EQ(Get(Backup(4)), "<missing>");
}

TEST_F(RotatingFileWriterTest, AnOversizedRecordGoesWholeIntoAnEmptyFileAndTheNextRotates) {
  auto writer = Open(100, 3);
  ASSERT_TRUE(writer);
  // 150 is over the limit, but an empty file is never rotated. The single byte that follows finds
  // 150 + 1 above 100 and rotates.
  ASSERT_TRUE(writer->Write(std::string(150, 'b')));
  EXPECT_EQ(Get(path_), std::string(150, 'b'));
  ASSERT_TRUE(writer->Write("n"));
  EXPECT_EQ(Get(path_), "n");
  EXPECT_EQ(Get(Backup(1)), std::string(150, 'b'));
}

TEST_F(RotatingFileWriterTest, WithoutBackupsRotationStartsAfresh) {
  Put(path_, std::string(90, 'x'));
  // With zero backups, rotation deletes the live file instead of renaming it.
  auto writer = Open(100, 0);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write(std::string(20, 'r')));
  EXPECT_EQ(Get(path_), std::string(20, 'r'));
  EXPECT_EQ(Get(Backup(1)), "<missing>");
}

TEST_F(RotatingFileWriterTest, AfterAFailedRotationTheNextWriteReopens) {
  Put(path_, std::string(90, 'x'));
  // A folder where the oldest backup goes cannot be removed.
  ASSERT_TRUE(base::MakeDirs(Backup(3) + "/blocker", 0755));
  auto writer = Open(100, 3);
  ASSERT_TRUE(writer);

  // Removing the oldest backup is the first step of a rotation, so its failure comes before any
  // rename and the live file keeps its 90 bytes. The record itself is lost and the writer closes
  // its descriptor.
  auto failed = writer->Write(std::string(20, 'a'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "remove " + Backup(3) + ": is a directory");
  EXPECT_EQ(Get(path_), std::string(90, 'x'));

  ASSERT_TRUE(base::RemoveAll(Backup(3)));
  // This write reopens the live file, finds 90 bytes in it and so tries the rotation again, now
  // with success.
  auto n = writer->Write(std::string(20, 'b'));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Get(path_), std::string(20, 'b'));
  EXPECT_EQ(Get(Backup(1)), std::string(90, 'x'));
}

TEST_F(RotatingFileWriterTest, WritesAfterCloseAnswerFileAlreadyClosed) {
  auto writer = Open(100, 3);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write("a\n"));
  EXPECT_TRUE(writer->Close());
  auto n = writer->Write("b\n");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrFileClosed));
  EXPECT_EQ(n.error().message(), "file already closed");
  // Closing twice is allowed: the second call finds no open descriptor and succeeds.
  EXPECT_TRUE(writer->Close());
  EXPECT_EQ(Get(path_), "a\n");
}

TEST_F(RotatingFileWriterTest, FollowsTheLiveFileWhenItIsRemoved) {
  auto writer = Open(100, 3);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write("a\n"));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // After the unlink the open descriptor still refers to the nameless old file. The writer
  // compares it with the path before writing, sees the difference and creates a new file.
  ASSERT_TRUE(writer->Write("b\n"));
  EXPECT_EQ(Get(path_), "b\n");
}

// Every line of the live file and its backups, with the size of each file.
struct LogContent {
  std::map<std::string, int> line_counts;
  int64_t largest_file = 0;
  int files = 0;
};

// Number 0 stands for the live file, and numbers without a file are skipped. A torn line would
// count as a different text and raise the number of distinct lines.
LogContent ReadLog(const std::string& path, int max_backups) {
  LogContent content;
  for (int n = 0; n <= max_backups; ++n) {
    auto data = base::ReadFile(n == 0 ? path : path + "." + std::to_string(n));
    if (!data) continue;
    ++content.files;
    content.largest_file = std::max<int64_t>(content.largest_file, data->size());
    std::istringstream lines(*data);
    for (std::string line; std::getline(lines, line);) ++content.line_counts[line];
  }
  return content;
}

// Writer and index make each line unique, so a count other than 1 means loss or repetition.
std::string NumberedLine(int writer, int i) {
  return "writer=" + std::to_string(writer) + " line=" + std::to_string(i) + " ....";
}

TEST_F(RotatingFileWriterTest, TwoWritersOfOneFileShareItsRotation) {
  constexpr int64_t kMaxSize = 100;
  constexpr int kLines = 40;
  // Lines take 21 or 22 bytes with the newline, so four fit into 100. The 80 lines need 20 files,
  // well within 50 backups, and none is deleted by rotation.
  auto a = Open(kMaxSize, 50);
  auto b = Open(kMaxSize, 50);
  ASSERT_TRUE(a && b);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(a->Write(NumberedLine(0, i) + "\n"));
    // When one writer rotates, the other still holds the file now named as a backup, so it must
    // follow the path and take the size from the file, not from its own count.
    ASSERT_TRUE(b->Write(NumberedLine(1, i) + "\n"));
  }
  LogContent content = ReadLog(path_, 50);
  EXPECT_LE(content.largest_file, kMaxSize);
  EXPECT_EQ(content.line_counts.size(), 2u * kLines);
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(content.line_counts[NumberedLine(w, i)], 1);
  }
}

TEST_F(RotatingFileWriterTest, TwoProcessesAppendingLoseAndDuplicateNoLine) {
  // Both children together write about 94 kB, which makes fewer than 200 files of this size.
  constexpr int64_t kMaxSize = 512;
  constexpr int kMaxBackups = 500;  // enough to keep every line of the test
  constexpr int kLines = 2000;
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork, so each child has its own lock descriptor. An flock belongs to the
      // open file, and a descriptor shared through fork would not keep the two apart.
      auto writer = NewRotatingFileWriter(path_, kMaxSize, kMaxBackups);
      if (!writer) ::_exit(2);
      for (int i = 0; i < kLines; ++i) {
        if (!(*writer)->Write(NumberedLine(w, i) + "\n")) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Both children must have ended before the files are read, or a rotation could move them
    // during the count.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  LogContent content = ReadLog(path_, kMaxBackups);
  EXPECT_GT(content.files, 10);  // rotation happened many times
  EXPECT_LE(content.largest_file, kMaxSize);
  EXPECT_EQ(content.line_counts.size(), 2u * kLines);
  int wrong = 0;
  for (int w = 0; w < 2; ++w) {
    // A missing line reads as 0 from the map and counts as wrong too; one total avoids up to 4000
    // separate failure messages.
    for (int i = 0; i < kLines; ++i) wrong += content.line_counts[NumberedLine(w, i)] != 1;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quirn::log
