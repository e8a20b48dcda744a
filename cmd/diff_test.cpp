// The diff command: its text writer and argument split as functions, its
// snapshot and version modes in this process through the client hook, and
// against a real daemon as the built program.
#include "cmd/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/command_runner_for_test.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/process.h"
#include "pkg/client/rpc_client.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

namespace quirn::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The UI refuses to start on output that is not a terminal.
constexpr std::string_view kNoUI =
    "the terminal UI needs a terminal: run quirn from an interactive terminal";

// Both ends are included and each line ends in a newline, so Numbered(1, 30) is thirty complete
// lines and no diff built from it needs the missing-newline marker. A range with from above to
// gives an empty text.
std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("line {}\n", i);
  return text;
}

TEST(UnifiedDiffTextTest, Layout) {
  struct Case {
    std::string name;
    std::optional<std::string> before, after;
    std::string want;
  };
  // The header shared by the rows whose file exists on both sides. The labels go in bare ("abc")
  // and come out in parentheses after the tab.
  const std::string head = "--- a/f.txt\t(abc)\n+++ b/f.txt\t(working)\n";
  std::string thirty = Numbered(1, 30);
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  // Five unchanged lines between two changes keep one hunk; seven make two.
  const std::string five = replace(replace(thirty, "line 16\n", "sixteen\n"), "line 10\n", "ten\n");
  const std::string seven =
      replace(replace(thirty, "line 18\n", "eighteen\n"), "line 10\n", "ten\n");
  // A change far down a long text must still give a small hunk with true line numbers: 220 less
  // three lines of context starts it at 217, and seven lines end it at 223.
  std::string long_before = Numbered(1, 250);
  std::string long_after = replace(long_before, "line 220\n", "changed\n");
  // An absent side and an empty one differ: nullopt turns the name into /dev/null, while "" keeps
  // b/f.txt, though both count as "+0,0" in the hunk header. A count of one is left out, so a
  // single replaced line reads "@@ -1 +1 @@". Where neither side has a line to show, even the
  // header is dropped.
  const std::vector<Case> cases = {
      {"new file", std::nullopt, "a\nb\n",
       "--- /dev/null\t(abc)\n+++ b/f.txt\t(working)\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"deleted file", "a\nb\n", std::nullopt,
       "--- a/f.txt\t(abc)\n+++ /dev/null\t(working)\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"emptied, still there", "a\n", "", head + "@@ -1 +0,0 @@\n-a\n"},
      {"final newline lost", "a\n", "a",
       head + "@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
      {"no final newline on either side", "x\na", "y\na",
       head + "@@ -1,2 +1,2 @@\n-x\n+y\n a\n\\ No newline at end of file\n"},
      {"replaced block", "a\nb\nc\nd\n", "a\nx\ny\nd\n",
       head + "@@ -1,4 +1,4 @@\n a\n-b\n-c\n+x\n+y\n d\n"},
      {"changes five apart", thirty, five,
       head + "@@ -7,13 +7,13 @@\n line 7\n line 8\n line 9\n-line 10\n+ten\n line 11\n line 12\n"
              " line 13\n line 14\n line 15\n-line 16\n+sixteen\n line 17\n line 18\n line 19\n"},
      {"changes seven apart", thirty, seven,
       head + "@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n+ten\n line 11\n line 12\n"
              " line 13\n@@ -15,7 +15,7 @@\n line 15\n line 16\n line 17\n-line 18\n+eighteen\n"
              " line 19\n line 20\n line 21\n"},
      {"more than 200 lines", long_before, long_after,
       head + "@@ -217,7 +217,7 @@\n line 217\n line 218\n line 219\n-line 220\n+changed\n"
              " line 221\n line 222\n line 223\n"},
      {"identical", "same\n", "same\n", ""},
      {"both empty", "", "", ""},
      {"both absent", std::nullopt, std::nullopt, ""},
      // An empty new file has no line for a patch to carry.
      {"new and empty", std::nullopt, "", ""},
  };
  // The row's name goes into the failure message, and EXPECT lets the remaining rows run after one
  // fails.
  for (const Case& c : cases) {
    EXPECT_EQ(unifiedDiffText("f.txt", c.before, c.after, "abc", "working"), c.want) << c.name;
  }
  // Names that would end early or read as two are quoted as git quotes them.
  EXPECT_THAT(unifiedDiffText("tab\there \"q\".txt", "x\n", "y\n", "abc", "working"),
              testing::StartsWith("--- \"a/tab\\there \\\"q\\\".txt\"\t(abc)\n"
                                  "+++ \"b/tab\\there \\\"q\\\".txt\"\t(working)\n"));
  // A blank alone brings no quotes, because the tab before the label already marks where the name
  // ends.
  EXPECT_THAT(unifiedDiffText("with space.txt", "x\n", "y\n", "abc", "working"),
              testing::StartsWith("--- a/with space.txt\t(abc)\n"));
  // Equal texts are a success that leaves the stream untouched, not an error.
  std::ostringstream out;
  ASSERT_TRUE(outputUnifiedDiff(out, "f.txt", "x\n", "x\n", "abc", "working"));
  EXPECT_EQ(out.str(), "");
}

// What the diffs are for: git apply and patch take them, for new, deleted
// and changed files and one that lost its final newline, names with blanks
// included.
TEST(UnifiedDiffTextTest, GitApplyAndPatchTakeTheOutput) {
  // A missing `before` means the file must not be on disk when the patch is applied; a missing
  // `after` means it must be gone afterwards.
  struct File {
    std::string path;
    std::optional<std::string> before, after;
  };
  // All five go into one patch, so each tool must also find where one file's diff ends and the
  // next begins. The two newline cases run in opposite directions, as the marker then belongs to
  // the added line in one and to the removed line in the other.
  const std::vector<File> files = {
      {"changed.txt", "one\ntwo\nthree\n", "one\n2\nthree\n"},
      {"new dir/new file.txt", std::nullopt, "fresh\nlines\n"},
      {"gone.txt", "bye\n", std::nullopt},
      {"no-newline.txt", "end\n", "end"},
      {"gains-newline.txt", "tail", "tail\n"},
  };
  // git apply drops the first path component by default and patch does so with -p1; that is what
  // removes the "a/" and "b/" prefixes.
  for (const std::vector<std::string>& tool :
       {std::vector<std::string>{"git", "apply", "--check", "patch.diff"},
        {"git", "apply", "patch.diff"},
        {"patch", "-p1", "-i", "patch.diff"}}) {
    SCOPED_TRACE(tool[0] + " " + tool[1]);
    // Every tool gets a fresh tree, since a patch that has been applied once no longer fits the
    // files it changed.
    const std::string dir = base::MakeTempDir("", "quirn-patch-").value();
    std::string patch;
    for (const File& f : files) {
      // A file without a `before` is not prepared, nor is its directory, so the tool has to create
      // "new dir" by itself.
      if (f.before) {
        // The trailing "/.." names the directory that holds the file; for changed.txt that is the
        // temporary directory itself.
        ASSERT_TRUE(base::MakeDirs(base::path::Join(dir, f.path + "/.."), 0755));
        ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(dir, f.path), *f.before, 0644));
      }
      // The labels end up in the header lines after the tab, where the tools must not take them
      // for part of the file name.
      patch += unifiedDiffText(f.path, f.before, f.after, "0123abcd", "working");
    }
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(dir, "patch.diff"), patch, 0644));
    // A repository of its own keeps git apply from resolving the paths against some repository
    // that encloses the temporary directory.
    if (tool[0] == "git") {
      auto init = base::Run(base::Context::Background(), {"git", "-C", dir, "init", "-q"});
      ASSERT_TRUE(init && init->exit_code == 0);
    }
    base::ProcessOptions options;
    options.dir = dir;
    options.combined_output = true;
    auto r = base::Run(base::Context::Background(), tool, options);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, 0) << r->stdout_text << "\n" << patch;
    // A --check run only tests whether the patch would apply and leaves the tree as it was, so
    // there is nothing to compare after it.
    if (std::find(tool.begin(), tool.end(), "--check") == tool.end()) {
      // Applied: the files are as after.
      for (const File& f : files) {
        const auto got = base::ReadFile(base::path::Join(dir, f.path));
        // If the file cannot be read, "<missing>" takes its place and the comparison fails with a
        // readable message. For a deleted file the failed read is the wanted result.
        if (f.after) {
          EXPECT_EQ(got.value_or("<missing>"), *f.after) << f.path;
        } else {
          EXPECT_FALSE(got) << f.path;
        }
      }
    }
    (void)base::RemoveAll(dir);
  }
}

// A single version lands in Version2 and leaves Version1 empty, which is how "a.txt@3" differs
// from "a.txt@2@3". "head" is filled in only when there is no "@" at all: "a.txt@" gives an empty
// Version2. Pieces after the third are dropped, and a leading "@" leaves the file name empty.
TEST(ParseFileVersionsTest, SplitsAtEveryAt) {
  struct Case {
    std::string arg, file, v1, v2;
  };
  for (const Case& c :
       {Case{"a.txt", "a.txt", "", "head"}, Case{"a.txt@3", "a.txt", "", "3"},
        Case{"a.txt@", "a.txt", "", ""}, Case{"a.txt@2@3", "a.txt", "2", "3"},
        Case{"a.txt@1@2@3", "a.txt", "1", "2"}, Case{"@scope/p@head~1", "", "scope/p", "head~1"}}) {
    const FileVersions got = parseFileVersions(c.arg);
    EXPECT_EQ(got.File, c.file) << c.arg;
    EXPECT_EQ(got.Version1, c.v1) << c.arg;
    EXPECT_EQ(got.Version2, c.v2) << c.arg;
  }
}

// A project directory with a file outside it, a link out of it and one
// inside it; the process works in the project.
class DiffProjectTest : public testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path itself are resolved first, so that the links made below are the
    // only ones between root_ and the files in it.
    dir_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-diff-")).string();
    root_ = base::path::Join(dir_, "p");
    ASSERT_TRUE(testsupport::MakeDaemonProject(root_));
    ASSERT_TRUE(base::MakeDirs(base::path::Join(root_, "src"), 0755));
    ASSERT_TRUE(base::MakeDirs(base::path::Join(dir_, "out"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(dir_, "outside.txt"), "SECRET\n", 0600));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(dir_, "out/s.txt"), "SECRET\n", 0600));
    ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(root_, "src/in.txt"), "new\n", 0644));
    // "away/s.txt" has no ".." and is not absolute, yet it ends outside the root. Only resolving
    // the links of the path can tell.
    std::filesystem::create_directory_symlink(base::path::Join(dir_, "out"),
                                              base::path::Join(root_, "away"));
    std::filesystem::create_symlink(base::path::Join(dir_, "outside.txt"),
                                    base::path::Join(root_, "leak.txt"));
    // A link whose target stays in the project has to remain readable, so links cannot simply be
    // refused altogether.
    std::filesystem::create_symlink("src/in.txt", base::path::Join(root_, "ok-link.txt"));
    // The working directory belongs to the whole process, so the old one is kept for TearDown to
    // restore.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Leaving the project comes before removing it, so the process does not stand in a deleted
    // directory. The two hooks are globals and would otherwise carry a test's fakes, with their
    // references to dead locals, into the next test.
    std::filesystem::current_path(old_cwd_);
    diffFindDaemon = findRunningDaemon;
    newDiffRPCClient = saved_maker_;
    (void)base::RemoveAll(dir_);
  }

  std::string dir_, root_;
  std::filesystem::path old_cwd_;
  // Copied while the fixture is constructed, before a test body can replace the hook, so it holds
  // the maker that was in place beforehand.
  decltype(newDiffRPCClient) saved_maker_ = newDiffRPCClient;
};

// The refusals cover a climb by "..", an absolute path, a path that enters src before climbing
// out, a linked directory, a linked file and the parent itself. The message must repeat the path
// as it was given, not as it was resolved.
TEST_F(DiffProjectTest, WorkingCopyStaysInsideTheRoot) {
  for (const std::string& path :
       {std::string("../outside.txt"), base::path::Join(dir_, "outside.txt"),
        std::string("src/../../outside.txt"), std::string("away/s.txt"), std::string("leak.txt"),
        std::string("..")}) {
    auto got = readWorkingCopy(root_, path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "path " + path + " escapes project root");
  }
  using Text = std::optional<std::string>;
  // A failed read gives "?" here, which keeps it apart from both a file's text and the empty
  // optional of a file that does not exist.
  EXPECT_EQ(readWorkingCopy(root_, "src/in.txt").value_or("?"), Text("new\n"));
  EXPECT_EQ(readWorkingCopy(root_, "ok-link.txt").value_or("?"), Text("new\n"));
  // There is no src/x, so opening the path as written would fail; "x/.." has to be folded away
  // before the file system is asked.
  EXPECT_EQ(readWorkingCopy(root_, "src/./x/../in.txt").value_or("?"), Text("new\n"));
  EXPECT_EQ(readWorkingCopy(root_, "gone.txt").value_or("?"), Text());  // not there
  EXPECT_FALSE(readWorkingCopy(root_, "src"));  // a directory is no text
  // A FIFO is refused at once: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo(base::path::Join(root_, "pipe").c_str(), 0644), 0);
  auto fifo = readWorkingCopy(root_, "pipe");
  ASSERT_FALSE(fifo);
  EXPECT_THAT(fifo.error().message(), HasSubstr("not a regular file"));
}

// Answers from a table; records nothing but what the command asks.
class FakeDiffClient : public diffRPCClient {
 public:
  client::SnapshotDiffResponse diff;
  // A failure unless a test sets a history, so a test that forgets to do so sees "boom" and not an
  // empty list, which the command reports differently.
  Result<client::HistoryResponse> history = Fail("boom");
  Status Close() override { return Ok(); }
  Status Connect() override { return Ok(); }
  Result<client::SnapshotDiffResponse> DiffSnapshots(const base::Context&, const std::string&,
                                                     const std::string&) override {
    return diff;
  }
  Result<client::HistoryResponse> GetHistory(const base::Context&, const std::string&) override {
    return history;
  }
  // Any snapshot holds "old\n" for any path, while the fixture's src/in.txt holds "new\n", so a
  // working copy that gets read always shows up as a change.
  Result<client::SnapshotFileState> GetSnapshotDocument(const base::Context&, const std::string&,
                                                        const std::string& path) override {
    client::SnapshotFileState state;
    state.FilePath = path;
    state.Content = "old\n";
    return state;
  }
  // Version i (0 the oldest) reads "v<i+1>".
  Result<client::DocumentResponse> GetDocumentAtVersion(const base::Context&, const std::string&,
                                                        int64_t index) override {
    // The index counts from 0 and the command's versions from 1: "a.txt@1" asks for index 0 and
    // reads "v1". No range is checked here, so a refusal of version 3 must come from the command.
    client::DocumentResponse doc;
    doc.Content = fmt::format("v{}\n", index + 1);
    return doc;
  }
};

// `out` is what went through std::cout; the messages on stderr and the command's status are in
// `run`.
struct Captured {
  InProcessRun run;
  std::string out;
};
// Swaps the buffer of std::cout for the length of the run. It has to be put back before `out` goes
// out of scope, or std::cout would keep writing to a destroyed buffer. Text is caught only if it
// goes through std::cout of this process.
Captured RunCapturingStdout(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
  Captured c{RunInProcess(args), ""};
  std::cout.rdbuf(saved);
  c.out = out.str();
  return c;
}

TEST_F(DiffProjectTest, PathsFromTheDaemonThatLeaveTheRootAreNotRead) {
  const std::string absolute = base::path::Join(dir_, "outside.txt");
  // Nothing has to listen on this socket path, because the fake's Connect succeeds without using
  // it.
  diffFindDaemon = [this](const std::string&) -> Result<FoundDaemon> {
    return FoundDaemon{"/nonexistent.sock", root_};
  };
  // The caller takes ownership of the client, so each call builds a new one. The references
  // captured here hold only as long as the test body, in which both runs take place.
  newDiffRPCClient = [&](const std::string&) -> Result<std::unique_ptr<diffRPCClient>> {
    auto fake = std::make_unique<FakeDiffClient>();
    fake->diff.Found = true;
    // The one readable path comes last, so its diff in the output shows that the command went on
    // after three refusals.
    for (const std::string& path : {std::string("../outside.txt"), absolute,
                                    std::string("away/s.txt"), std::string("src/in.txt")}) {
      client::SnapshotFileDiff file;
      file.FilePath = path;
      fake->diff.FilesModified.push_back(file);
    }
    return std::unique_ptr<diffRPCClient>(std::move(fake));
  };

  // Ids longer than eight characters are cut for the label: 0123456789 becomes 01234567 in the
  // expected header.
  Captured c = RunCapturingStdout({"diff", "--from", "0123456789"});
  for (const std::string& path :
       {std::string("../outside.txt"), absolute, std::string("away/s.txt")}) {
    EXPECT_THAT(c.run.stderr_text,
                HasSubstr("Failed to read " + path + ": path " + path + " escapes project root"));
  }
  EXPECT_THAT(c.out, Not(HasSubstr("SECRET")));
  EXPECT_EQ(c.out,
            "--- a/src/in.txt\t(01234567)\n+++ b/src/in.txt\t(working)\n"
            "@@ -1 +1 @@\n-old\n+new\n");
  // Some files could not be read: the status says so once all are out.
  ASSERT_FALSE(c.run.outcome);
  // The reasons were already written to stderr file by file, so the error carries only the failed
  // status.
  EXPECT_TRUE(c.run.outcome.error().Is(errSilent));

  // One file named: the command fails with the refusal.
  c = RunCapturingStdout({"diff", "--from", "0123456789", "../outside.txt"});
  ASSERT_FALSE(c.run.outcome);
  // With a single file the refusal comes back as the command's own error, with a different prefix
  // from the per-file lines of the listing above.
  EXPECT_EQ(c.run.outcome.error().message(),
            "failed to read working copy: path ../outside.txt escapes project root");
  EXPECT_EQ(c.out, "");
}

TEST_F(DiffProjectTest, VersionModeFailuresEndInError) {
  diffFindDaemon = [this](const std::string&) -> Result<FoundDaemon> {
    return FoundDaemon{"/nonexistent.sock", root_};
  };
  // The maker below captures this by reference and copies it into each new client, so assigning to
  // it between runs changes what the next run is told.
  Result<client::HistoryResponse> history = Fail("boom");
  newDiffRPCClient = [&](const std::string&) -> Result<std::unique_ptr<diffRPCClient>> {
    auto fake = std::make_unique<FakeDiffClient>();
    fake->history = history;
    return std::unique_ptr<diffRPCClient>(std::move(fake));
  };
  InProcessRun r = RunInProcess({"diff", "a.txt"});
  ASSERT_FALSE(r.outcome);
  EXPECT_TRUE(r.outcome.error().Is(errSilent));
  EXPECT_THAT(r.stderr_text, HasSubstr("Failed to get file history: boom"));

  client::HistoryResponse two;
  // Two default entries are enough: the range check needs their number only, and the texts come
  // from GetDocumentAtVersion.
  two.History.resize(2);
  history = two;
  struct Case {
    std::string arg, want;
  };
  // One argument fails on its form and the other on its range; each message says which of the two
  // versions was at fault. With two entries the valid numbers are 1 and 2.
  for (const Case& c : {Case{"a.txt@x@1", "Invalid version1: unsupported version format: x"},
                        Case{"a.txt@1@3", "Invalid version2: version 3 out of range (1-2)"}}) {
    r = RunInProcess({"diff", c.arg});
    ASSERT_FALSE(r.outcome) << c.arg;
    EXPECT_TRUE(r.outcome.error().Is(errSilent)) << c.arg;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.want));
  }
  // A substituted client cannot drive the terminal UI.
  r = RunInProcess({"diff", "a.txt@1@2"});
  ASSERT_FALSE(r.outcome);
  EXPECT_EQ(r.outcome.error().message(), "interactive diff requires RPC client");

  // With --no-tui the versions come out as a unified diff: two versions,
  // or a version and the working copy.
  ASSERT_TRUE(base::WriteFileAtomic(base::path::Join(root_, "a.txt"), "mine\n", 0644));
  struct Printed {
    std::string arg, want;
  };
  // A bare name means the newest version, v2 of two, against the working copy; one version is also
  // set against the working copy, and two are set against each other. The same version twice
  // prints nothing and still succeeds.
  for (const Printed& p :
       {Printed{"a.txt@1@2", "--- a/a.txt\t(v1)\n+++ b/a.txt\t(v2)\n@@ -1 +1 @@\n-v1\n+v2\n"},
        Printed{"a.txt", "--- a/a.txt\t(v2)\n+++ b/a.txt\t(working)\n@@ -1 +1 @@\n-v2\n+mine\n"},
        Printed{"a.txt@1", "--- a/a.txt\t(v1)\n+++ b/a.txt\t(working)\n@@ -1 +1 @@\n-v1\n+mine\n"},
        Printed{"a.txt@2@2", ""}}) {
    Captured c = RunCapturingStdout({"diff", p.arg, "--no-tui"});
    ASSERT_TRUE(c.run.outcome) << p.arg << ": " << c.run.outcome.error().message();
    EXPECT_EQ(c.out, p.want) << p.arg;
    EXPECT_EQ(c.run.stderr_text, "") << p.arg;
  }
  // Without the file on disk the working side is absent rather than empty, so the diff must name
  // /dev/null.
  ASSERT_EQ(::unlink(base::path::Join(root_, "a.txt").c_str()), 0);
  Captured gone = RunCapturingStdout({"diff", "a.txt", "--no-tui"});
  EXPECT_EQ(gone.out, "--- a/a.txt\t(v2)\n+++ /dev/null\t(working)\n@@ -1 +0,0 @@\n-v2\n");

  // A successful answer with no entries, as opposed to the failed call at the start: the command
  // fails as well, but says that the file may not be tracked.
  history = client::HistoryResponse{};
  r = RunInProcess({"diff", "a.txt"});
  ASSERT_FALSE(r.outcome);
  EXPECT_TRUE(r.outcome.error().Is(errSilent));
  EXPECT_THAT(r.stderr_text, HasSubstr("No history found for a.txt"));
  EXPECT_THAT(r.stderr_text, HasSubstr("File may not have been tracked yet"));
}

// Polls every 100 ms on the steady clock, which changes to the system time do not disturb. The
// last check after the deadline catches a condition that came true during the final sleep, and
// gives a limit of zero one try.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// The built program against a real daemon on a temporary git project.
class DiffCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::canonical(*base::MakeTempDir("", "quirn-diff-cmd-")).string();
  }
  void TearDown() override {
    // The daemons are stopped before their directories disappear beneath them. A project is listed
    // even when its start failed an expectation, so the result of stopping it is ignored.
    for (const std::string& project : started_) (void)Run({"service", "stop"}, project);
    (void)base::RemoveAll(home_);
  }

  base::ProcessResult Run(const std::vector<std::string>& args, const std::string& dir) {
    return RunQuirn(args, dir, home_);
  }

  // A git project with its .quirn and a running daemon; the one place that
  // sets a project up, so it can become `quirn init` later.
  std::string StartProject(std::string_view name) {
    // Failures here are EXPECTs because gtest's ASSERT macros need a function that returns void; a
    // caller gets the root back even if a step failed.
    const std::string root = base::path::Join(home_, name);
    EXPECT_TRUE(base::MakeDirs(root, 0755));
    auto git = base::Run(base::Context::Background(), {"git", "-C", root, "init", "-q"});
    EXPECT_TRUE(git && git->exit_code == 0);
    EXPECT_TRUE(testsupport::MakeDaemonProject(root));
    const auto r = Run({"service", "start"}, root);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    started_.push_back(root);
    return root;
  }

  // Opens and closes a connection of its own for each request, so calls share no state. A failed
  // Connect is returned as the result; a failed Close is ignored, as the reply is already there.
  static Result<base::json::Json> Call(const std::string& root, const std::string& method,
                                       base::json::Json params) {
    client::RPCClient rpc(base::path::Join(root, ".quirn/daemon.sock"));
    QUIRN_RETURN_IF_ERROR(rpc.Connect());
    auto reply = rpc.Call(method, std::move(params));
    (void)rpc.Close();
    return reply;
  }

  // Returns an empty id when the call fails, which the length check in SnapshotMode turns into a
  // stop.
  static std::string Snapshot(const std::string& root) {
    auto reply = Call(root, "snapshot.create", base::json::Json::object());
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
    return reply ? (*reply)["snapshotId"].get<std::string>() : "";
  }

  // -1 stands for no usable answer, whether the call failed or the reply holds no history array.
  // That keeps it apart from a history with no entries.
  static int64_t Versions(const std::string& root, const std::string& file) {
    auto reply = Call(root, "getHistory", base::json::Json{{"filePath", file}});
    if (!reply || !(*reply)["history"].is_array()) return -1;
    return static_cast<int64_t>((*reply)["history"].size());
  }

  // Writes the file and waits until the daemon holds one more version.
  // Changes closer together than the manual attribution window make one
  // version, so the write is made again until it counts.
  void Write(const std::string& root, const std::string& file, const std::string& content) {
    // The -1 of an unknown file is raised to 0 first, so its first version is awaited as 1 and not
    // as 0, which an empty history would already satisfy.
    const int64_t want = std::max<int64_t>(Versions(root, file), 0) + 1;
    for (int attempt = 0; attempt < 6; ++attempt) {
      // The stream is closed before the wait so that the content has left its buffer when the
      // polling starts. Six attempts of 15 seconds bound the wait at about a minute and a half.
      std::ofstream out(base::path::Join(root, file), std::ios::binary | std::ios::trunc);
      out << content;
      out.close();
      if (Eventually([&] { return Versions(root, file) >= want; }, 15s)) return;
    }
    // FAIL returns from this helper only: the calling test is marked as failed but runs on.
    FAIL() << "not recorded: " << file;
  }

  std::string home_;
  std::vector<std::string> started_;
};

TEST_F(DiffCommandTest, SnapshotMode) {
  const std::string root = StartProject("p");
  Write(root, "m.txt", "one\n");
  Write(root, "gone.txt", "bye\n");
  const std::string s1 = Snapshot(root);
  // 36 characters is the length of a UUID in its usual text form. ASSERT also stops the test on
  // the empty id of a failed Snapshot, before substr and the labels rely on it.
  ASSERT_EQ(s1.size(), 36u);
  const std::string l1 = s1.substr(0, 8);

  // Nothing was written since the snapshot. The notice goes to stderr and stdout stays empty, so
  // piped output never contains anything but a diff.
  auto r = Run({"diff", "--from", s1}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("No changes between snapshots"));
  EXPECT_EQ(r.stdout_text, "");

  Write(root, "m.txt", "two\n");
  const std::string m_diff =
      "--- a/m.txt\t(" + l1 + ")\n+++ b/m.txt\t(working)\n" + "@@ -1 +1 @@\n-one\n+two\n";
  r = Run({"diff", "--from", s1}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, m_diff);
  // The "Comparing" line is absent here, with neither --no-tui nor --to given; the runs below that
  // pass one of them without --silent expect it.
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("Comparing")));
  // --silent mutes the messages, not the diff.
  r = Run({"diff", "--from", s1, "--no-tui", "--silent"}, root);
  EXPECT_EQ(r.stdout_text, m_diff);
  EXPECT_EQ(r.stderr_text, "");
  // A prefix shorter than eight characters is accepted and serves as the label just as it was
  // typed.
  r = Run({"diff", "--from", s1.substr(0, 5), "--no-tui"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("Comparing " + s1.substr(0, 5) + "...working\n\n"));
  EXPECT_EQ(r.stdout_text, "--- a/m.txt\t(" + s1.substr(0, 5) + ")\n+++ b/m.txt\t(working)\n" +
                               "@@ -1 +1 @@\n-one\n+two\n");

  // Added before modified, between two snapshots. A file deleted from disk
  // keeps its document, which then reads as modified.
  Write(root, "new.txt", "a\nb\n");
  // Counted before the unlink, since the daemon records the deletion as a further version. Waiting
  // for that version makes sure the second snapshot is taken after it.
  const int64_t gone_versions = Versions(root, "gone.txt");
  ASSERT_EQ(::unlink(base::path::Join(root, "gone.txt").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return Versions(root, "gone.txt") > gone_versions; }));
  const std::string s2 = Snapshot(root);
  const std::string l2 = s2.substr(0, 8);
  r = Run({"diff", "--from", s1, "--to", s2}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("Comparing " + l1 + "..." + l2 + "\n"));
  // starts_with pins the order: new.txt, the only added file, must come before the two modified
  // ones.
  EXPECT_TRUE(r.stdout_text.starts_with("--- /dev/null\t(" + l1 + ")\n+++ b/new.txt\t(" + l2 +
                                        ")\n@@ -0,0 +1,2 @@\n+a\n+b\n"))
      << r.stdout_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("--- a/m.txt\t(" + l1 + ")\n+++ b/m.txt\t(" + l2 +
                                       ")\n@@ -1 +1 @@\n-one\n+two\n"));
  // Only the header is checked: gone.txt keeps its name on the second side, where a file absent
  // from the snapshot would read /dev/null.
  EXPECT_THAT(r.stdout_text,
              HasSubstr("--- a/gone.txt\t(" + l1 + ")\n+++ b/gone.txt\t(" + l2 + ")\n"));

  // One named file; one that did not change.
  r = Run({"diff", "--from", s1, "--to", s2, "new.txt"}, root);
  EXPECT_EQ(r.stdout_text, "--- /dev/null\t(" + l1 + ")\n+++ b/new.txt\t(" + l2 +
                               ")\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  // A snapshot compared with itself has no changes, so any file named is an unchanged one; that is
  // a notice and not a failure.
  r = Run({"diff", "--from", s2, "--to", s2, "m.txt"}, root);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.stderr_text, HasSubstr("File m.txt was not changed between these snapshots"));

  // Deleted from disk: a deletion, against /dev/null.
  ASSERT_EQ(::unlink(base::path::Join(root, "m.txt").c_str()), 0);
  // No wait for the daemon is needed: m.txt already differed from the first snapshot, "two"
  // against "one", and the missing working copy decides the second side.
  r = Run({"diff", "--from", s1, "m.txt"}, root);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "--- a/m.txt\t(" + l1 + ")\n+++ /dev/null\t(working)\n@@ -1 +0,0 @@\n-one\n");

  // A snapshot that is not there: the command did not compare anything.
  r = Run({"diff", "--from", "ffffffff-0000-0000-0000-000000000000"}, root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_THAT(r.stderr_text, HasSubstr("Snapshot not found"));

  // A prefix two snapshots share is refused by the daemon.
  std::vector<std::string> ids = {s1, s2};
  std::string shared;
  // Ids begin with one of sixteen hex digits, so a first digit must repeat after at most sixteen
  // new snapshots. The bound of 40 ends the loop if Snapshot keeps failing: two empty ids match,
  // but leave `shared` empty.
  while (shared.empty() && ids.size() < 40) {
    const std::string id = Snapshot(root);
    for (const std::string& other : ids) {
      if (other[0] == id[0]) shared = id.substr(0, 1);
    }
    ids.push_back(id);
  }
  ASSERT_FALSE(shared.empty());
  r = Run({"diff", "--from", shared}, root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("failed to diff snapshots: "));
  EXPECT_THAT(r.stderr_text, HasSubstr("ambiguous snapshot prefix '" + shared + "'"));
}

TEST_F(DiffCommandTest, VersionModeAndTheDaemonOfAParent) {
  // No file and no --from: the error comes before any daemon is looked for.
  const std::string bare = base::path::Join(home_, "bare");
  // The project is laid out but no daemon is started, so a search for one would leave its
  // complaint in stderr, which the last check rules out.
  ASSERT_TRUE(testsupport::MakeDaemonProject(bare));
  auto r = Run({"diff"}, bare);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text,
              HasSubstr("File argument required (or use --from for snapshot comparison)"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("No running Quirn daemon found")));

  const std::string root = StartProject("p");
  Write(root, "a.txt", "1\n");
  Write(root, "a.txt", "2\n");
  r = Run({"diff", "a.txt@0"}, root);
  EXPECT_EQ(r.exit_code, 1);
  // A lone version is parsed as the second one, hence "version2". The upper bound is left open
  // because Write waits for at least one more version and the daemon may hold further ones.
  EXPECT_THAT(r.stderr_text, HasSubstr("Invalid version2: version 0 out of range (1-"));
  // The third version is dropped, a bare name is valid, and --to without --from does not switch to
  // snapshot mode, so all three get as far as the UI. It refuses because the program's output is
  // captured here and is not a terminal.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"diff", "a.txt@1@2@3"},
                                               {"diff", "a.txt"},
                                               {"diff", "a.txt", "--to", "X"}}) {
    r = Run(args, root);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_THAT(r.stderr_text, HasSubstr(kNoUI)) << args[1];
  }

  // A directory with its own .quirn whose daemon does not answer.
  const std::string sub = base::path::Join(root, "sub");
  ASSERT_TRUE(testsupport::MakeDaemonProject(sub));
  // The search must go past the nearer project, whose daemon was never started, and settle on the
  // parent's; the message names the root it found.
  r = Run({"diff", "a.txt"}, sub);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_text, HasSubstr("Connected to Quirn daemon at: " + root + "\n\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr(kNoUI));
}

}  // namespace
}  // namespace quirn::cmd
