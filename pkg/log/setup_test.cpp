/*
 * Drives the logger set-up and the user messages through their public functions and compares the
 * bytes that come out. Log files live in a temporary folder made for each test, and standard
 * output and error are captured by redirecting their descriptors. The logger, the silent flag and
 * the label colour belong to the whole process, so each fixture's TearDown puts back a known state
 * for the next test.
 */
#include "pkg/log/setup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/log/user_message.h"

namespace quirn::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Sends a standard descriptor to a temporary file while alive.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd) {
    // Text still buffered by stdio belongs to the old target, so it must leave before the
    // descriptor is redirected.
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    char name[] = "/tmp/quirn-log-capture-XXXXXX";
    int tmp = ::mkstemp(name);
    // mkstemp fills in the X's within the array, so the path is right only when copied after the
    // call.
    path_ = name;
    ::dup2(tmp, fd_);
    ::close(tmp);
  }
  ~CapturedFd() {
    Restore();
    ::unlink(path_.c_str());
  }
  // Everything written so far; stops the capture.
  std::string Take() {
    // Restoring first also flushes stdio into the capture file, so the read below sees buffered
    // text too.
    Restore();
    auto content = base::ReadFile(path_);
    return content ? *content : "";
  }

 private:
  void Restore() {
    // Take and the destructor both come here; -1 makes the second call do nothing.
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::string path_;
};

class SetupLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "quirn-log-test");
    ASSERT_TRUE(dir) << dir.error().message();
    dir_ = *dir;
    // The .quirn folder does not exist yet, so a set-up with this path has to create it.
    path_ = dir_ + "/.quirn/service.log";
  }
  void TearDown() override {
    // A set-up without destinations closes the open log file before its folder is removed, and
    // leaves a logger that discards.
    ASSERT_TRUE(SetupLogger(false, false, false, ""));
    (void)base::RemoveAll(dir_);
  }
  std::string Read(const std::string& path) {
    auto content = base::ReadFile(path);
    // The marker tells an absent file from an empty one.
    return content ? *content : "<missing>";
  }

  std::string dir_;
  std::string path_;
};

// Matches the time field and the space after it, as in "time=2024-05-01T10:00:00.000+02:00 ". The
// zone may also be a plain Z, so the tests pass in any local zone.
constexpr const char* kLinePrefix =
    "time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
    "(Z|[-+][0-9]{2}:[0-9]{2}) ";

// Attributes from With come before the record's own. The path is quoted for its space, while
// "journal" and 12 stay bare.
TEST_F(SetupLoggerTest, WritesComponentRecordsToTheFileItCreates) {
  ASSERT_TRUE(SetupLogger(false, true, false, path_));
  Logger logger = Default().With("component", "journal");
  logger.Info("Opened journal", {{"path", "/w/x y"}, {"entries", 12}});
  logger.Error("Transaction rollback failed", {{"error", quirn::Error("disk I/O error")}});

  EXPECT_THAT(Read(path_),
              MatchesRegex(std::string(kLinePrefix) +
                           "level=INFO msg=\"Opened journal\" component=journal "
                           "path=\"/w/x y\" entries=12\n" +
                           kLinePrefix +
                           "level=ERROR msg=\"Transaction rollback failed\" component=journal "
                           "error=\"disk I/O error\"\n"));
}

// The second set-up opens the same path again, and the first line must still be there afterwards.
TEST_F(SetupLoggerTest, DebugRecordsAppearOnlyWithDebugSet) {
  ASSERT_TRUE(SetupLogger(false, true, false, path_));
  Debug("hidden debug");
  Info("shown info");
  ASSERT_TRUE(SetupLogger(false, true, true, path_));
  Debug("shown debug");

  const std::string content = Read(path_);
  EXPECT_THAT(content, Not(HasSubstr("hidden debug")));
  EXPECT_THAT(content, HasSubstr("level=INFO msg=\"shown info\"\n"));
  EXPECT_THAT(content, HasSubstr("level=DEBUG msg=\"shown debug\"\n"));
}

// The failing call also asks for console and debug. The pattern has to match the whole file, so a
// debug line let through would fail the test.
TEST_F(SetupLoggerTest, AMissingPathFailsAndLeavesTheSetUpAlone) {
  ASSERT_TRUE(SetupLogger(false, true, false, path_));
  Status status = SetupLogger(true, true, true, "");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "log path is required when logFile is true");
  Debug("still at info");
  Info("still to the file");
  EXPECT_THAT(Read(path_),
              MatchesRegex(std::string(kLinePrefix) + "level=INFO msg=\"still to the file\"\n"));
}

TEST_F(SetupLoggerTest, ReportsFoldersAndFilesItCannotCreate) {
  // A regular file in the place of a parent folder makes creation fail whatever rights the test
  // runs with.
  const std::string blocker = dir_ + "/plain-file";
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "x", 0600));
  Status status = SetupLogger(false, true, false, blocker + "/sub/service.log");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("failed to create log directory: "));

  ASSERT_TRUE(base::MakeDirs(path_, 0755));  // a folder where the file should be
  status = SetupLogger(false, true, false, path_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to open log file: open " + path_ + ": is a directory");
}

TEST_F(SetupLoggerTest, AFailedSetUpClosesTheEarlierFileButKeepsItsLogger) {
  const std::string first = dir_ + "/first.log";
  ASSERT_TRUE(SetupLogger(false, true, false, first));
  Info("before");
  // With a folder at path_, creating the parent succeeds and only the opening fails, by which time
  // the first file is already closed.
  ASSERT_TRUE(base::MakeDirs(path_, 0755));
  ASSERT_FALSE(SetupLogger(false, true, false, path_));
  Info("after");  // the old logger's file is closed: dropped
  EXPECT_THAT(Read(first), HasSubstr("msg=before\n"));
  EXPECT_THAT(Read(first), Not(HasSubstr("after")));
}

TEST_F(SetupLoggerTest, AfterCloseLoggerFileRecordsAreDropped) {
  ASSERT_TRUE(SetupLogger(false, true, false, path_));
  Info("kept");
  CloseLogger();
  Info("dropped");
  CloseLogger();  // nothing open: nothing happens
  EXPECT_THAT(Read(path_), MatchesRegex(std::string(kLinePrefix) + "level=INFO msg=kept\n"));
}

TEST_F(SetupLoggerTest, ConsoleAndFileGetTheSameLines) {
  ASSERT_TRUE(SetupLogger(true, true, false, path_));
  // Capturing after the set-up works because the writer keeps the descriptor number 1, not what it
  // pointed to.
  CapturedFd out(1);
  Default().With("component", "cli").Warn("Both places", {{"n", 1}});
  Print("plain {} line", 1);
  // This text already ends in a newline, so the expected output has no blank line after it.
  Print("already ended\n");
  const std::string console = out.Take();

  const std::string want = std::string(kLinePrefix) +
                           "level=WARN msg=\"Both places\" component=cli n=1\n"
                           "plain 1 line\nalready ended\n";
  EXPECT_THAT(console, MatchesRegex(want));
  EXPECT_THAT(Read(path_), MatchesRegex(want));
}

TEST_F(SetupLoggerTest, WithNoDestinationEverythingIsDropped) {
  ASSERT_TRUE(SetupLogger(false, false, true, ""));
  CapturedFd out(1);
  // Print starts out aimed at standard error, so an empty capture here shows that the set-up
  // replaced that list.
  CapturedFd err(2);
  Error("nowhere");
  Default().With("component", "x").Error("nowhere");
  Print("nowhere");
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "");
  EXPECT_FALSE(base::FileExists(path_));
}

class UserMessageTest : public testing::Test {
 protected:
  void TearDown() override {
    SetSilent(false);
    SetLabelColour(false);
  }
};

TEST_F(UserMessageTest, WritesColouredLabelsAndTheTextUnchanged) {
  SetLabelColour(true);
  CapturedFd err(2);
  UserWarn("disk {} at {}%\n", "full", 99);
  UserError("no {}", "project");
  UserMessage("plain {}", "text");
  // A percent sign means nothing special to {fmt}, so it needs no doubling.
  UserMessage("50% done\n");
  EXPECT_EQ(err.Take(),
            "\033[38;5;208mWarning:\033[0m disk full at 99%\n"
            "\033[91mError:\033[0m no project"
            "plain text"
            "50% done\n");
}

TEST_F(UserMessageTest, LabelsArePlainWhenStandardErrorIsNoTerminal) {
  // Setting the colour explicitly keeps the result independent of the terminal the tests run on.
  SetLabelColour(false);
  CapturedFd err(2);
  UserWarn("w\n");
  UserError("e\n");
  EXPECT_EQ(err.Take(), "Warning: w\nError: e\n");
}

TEST_F(UserMessageTest, SilentMutesAllThree) {
  SetSilent(true);
  EXPECT_TRUE(IsSilent());
  CapturedFd err(2);
  UserWarn("w\n");
  UserError("e\n");
  UserMessage("m\n");
  // Muted messages are dropped, not queued: only the one sent after this call is expected.
  SetSilent(false);
  UserMessage("back\n");
  EXPECT_EQ(err.Take(), "back\n");
}

}  // namespace
}  // namespace quirn::log
