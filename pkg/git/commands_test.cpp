/*
 * Runs the git commands against real temporary repositories made by TestRepo, and the status
 * parser against fixed strings. A typical case changes files through the fixture, calls one
 * function of the module, then asks git directly, through repo.Git, what was stored. That second
 * route keeps an error in the module from hiding itself. Failure cases compare the start of the
 * message, which names the failed step, and look inside it for git's own words.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/base/files.h"
#include "pkg/git/git.h"
#include "pkg/git/test_repo_for_test.h"

namespace quirn::git {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestRepo;

// The same path is tried as a folder, a regular file, a link without a target and nothing at all.
TEST(IsGitRepoTest, FolderAndLinkFileCountDanglingLinkDoesNot) {
  TestRepo repo;
  EXPECT_TRUE(IsGitRepo(repo.dir()));

  std::string other = base::MakeTempDir("", "quirn-git-file-").value();
  ASSERT_TRUE(base::WriteFileAtomic(other + "/.git", "gitdir: " + repo.dir() + "/.git\n", 0644));
  EXPECT_TRUE(IsGitRepo(other));

  // The file must go first, since symlink fails when the name is already taken.
  ASSERT_TRUE(base::RemoveAll(other + "/.git"));
  ASSERT_EQ(::symlink((other + "/nowhere").c_str(), (other + "/.git").c_str()), 0);
  EXPECT_FALSE(IsGitRepo(other));
  ASSERT_TRUE(base::RemoveAll(other + "/.git"));
  EXPECT_FALSE(IsGitRepo(other));
  (void)base::RemoveAll(other);
}

// Pairs differ in one detail where a prefix mistake would show: "build/" must not cover
// "builder.c", and "src/a.c" must not cover "src/a.cc".
TEST(ParseGitStatusTest, Table) {
  struct Case {
    const char* status;
    const char* path;
    bool dirty;
  };
  const Case cases[] = {
      {"?? build/\n", "build/out.o", true},
      {"?? build/\n", "builder.c", false},
      {" M src/a.c\n", "src/a.c", true},
      {" M src/a.c\n", "src/a.cc", false},
      {"R  old.c -> new.c\n", "old.c", true},
      {"R  old.c -> new.c\n", "new.c", true},
      {"R  a -> b -> c\n", "a -> b -> c", true},
      {" M x\r\n", "x", true},
      {"?? a\n M b", "b", true},  // no final line feed
      {"M x\n", "x", false},      // three bytes: skipped
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseGitStatus(c.status).IsDirty(c.path), c.dirty)
        << "status " << c.status << " path " << c.path;
  }
  GitStatusResult untracked = ParseGitStatus("?? build/\n");
  // An untracked folder belongs in dirtyDirs alone, with its slash kept for the prefix test.
  EXPECT_TRUE(untracked.dirtyFiles.empty());
  EXPECT_EQ(untracked.dirtyDirs, std::vector<std::string>{"build/"});
}

TEST(GitCommandsTest, StatusBranchAndHeadOfARealRepository) {
  TestRepo repo;
  std::string head = repo.Commit("a.txt", "one\n");
  EXPECT_EQ(GetLastCommitSHA(repo.dir()).value(), head);
  EXPECT_EQ(GetCurrentBranch(repo.dir()).value(), "main");
  repo.Write("a.txt", "two\n");
  repo.Write("new/b.txt", "b\n");
  // Git lists the new folder as "new/", so b.txt is found through its folder. The entry for a.txt
  // starts with a blank column, which would be lost if the status text were trimmed.
  std::string status = GetGitStatus(repo.dir()).value();
  GitStatusResult parsed = ParseGitStatus(status);
  EXPECT_TRUE(parsed.IsDirty("a.txt"));
  EXPECT_TRUE(parsed.IsDirty("new/b.txt"));

  repo.Git({"checkout", "-q", "--detach"});
  // Detaching leaves no branch to name, so git answers "HEAD".
  EXPECT_EQ(GetCurrentBranch(repo.dir()).value(), "HEAD");
}

TEST(GitCommandsTest, HeadOfARepositoryWithoutCommitsFails) {
  TestRepo repo;
  auto head = GetLastCommitSHA(repo.dir());
  ASSERT_FALSE(head);
  // The prefix is the context that TrimmedOutput puts before the exit status.
  EXPECT_THAT(head.error().message(), StartsWith("get last commit SHA: exit status"));
}

// Five changes boil down to three paths: the blank one is skipped, and " new.txt " and "new.txt"
// become the same path after trimming.
TEST(StageAndCommitTest, StagesOnlyTheListedPathsAndRecordsDeletions) {
  TestRepo repo;
  repo.Write("keep.txt", "k\n");
  repo.Write("gone.txt", "g\n");
  repo.Write("back.txt", "b\n");
  repo.Git({"add", "."});
  repo.Git({"commit", "-q", "-m", "base"});

  ASSERT_TRUE(base::RemoveAll(repo.Path("gone.txt")));
  repo.Write("back.txt", "b2\n");  // a "delete" whose file is there again
  repo.Write("new.txt", "n\n");
  repo.Write("other.txt", "not listed\n");

  auto result = StageAndCommit(repo.dir(),
                               {{"gone.txt", "delete"},
                                {"back.txt", "delete"},
                                {" new.txt ", "create"},
                                {"new.txt", "modify"},
                                {"   ", "modify"}},
                               "sync");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->CommitSHA, repo.Head());
  EXPECT_EQ(result->Branch, "main");
  std::string files = repo.Git({"show", "--name-status", "--format=", "HEAD"});
  // Back.txt is listed as a deletion yet shows as M, because it was on disk when staged. Keep.txt
  // does not appear, as it did not change.
  EXPECT_EQ(files, "M\tback.txt\nD\tgone.txt\nA\tnew.txt\n");
  EXPECT_THAT(repo.Git({"status", "--porcelain"}), HasSubstr("?? other.txt"));
  // Git stores the message with one line feed at its end, and git log adds another after it.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}), "sync\n\n");
}

// StageAndCommit acts on the given path alone; a caller that wants the old name removed must list
// it as a deletion of its own.
TEST(StageAndCommitTest, RenameStagesItsNewPathOnly) {
  TestRepo repo;
  repo.Commit("old.c", "x\n");
  ASSERT_EQ(::rename(repo.Path("old.c").c_str(), repo.Path("new.c").c_str()), 0);
  ASSERT_TRUE(StageAndCommit(repo.dir(), {{"new.c", "rename"}}, "rename"));
  // The old path is still tracked: only the new one was staged.
  EXPECT_EQ(repo.Git({"show", "--name-status", "--format=", "HEAD"}), "A\tnew.c\n");
  EXPECT_THAT(repo.Git({"status", "--porcelain"}), HasSubstr(" D old.c"));
}

// The first two cases are refused before git runs. The others get as far as git, so their messages
// carry an exit status and git's output.
TEST(StageAndCommitTest, Failures) {
  TestRepo repo;
  repo.Commit("a.txt", "a\n");
  EXPECT_EQ(StageAndCommit(repo.dir(), {}, "m").error().message(), "no files to commit");
  EXPECT_EQ(StageAndCommit(repo.dir(), {{"a.txt", ""}}, "").error().message(),
            "commit message is required");
  // Nothing staged: git commit itself refuses.
  auto blank = StageAndCommit(repo.dir(), {{" ", "modify"}, {"", "create"}}, "m");
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().message(), StartsWith("create commit: exit status 1 (output: "));
  EXPECT_THAT(blank.error().message(), HasSubstr("nothing to commit"));

  auto missing = StageAndCommit(repo.dir(), {{"nope.txt", "modify"}}, "m");
  ASSERT_FALSE(missing);
  // The file is neither on disk nor tracked, so git add has nothing to match and the commit step
  // is never reached.
  EXPECT_THAT(missing.error().message(), StartsWith("stage files with git add: exit status 128"));
  EXPECT_THAT(missing.error().message(), HasSubstr("nope.txt"));
}

TEST(StageAndCommitTest, MessageOverTheArgumentLimitIsStoredWhole) {
  TestRepo repo;
  repo.Write("a.txt", "a\n");
  // At 200 KiB the text exceeds the 128 KiB limit of one argument. Its lines have no trailing
  // blanks and it ends in a line feed, so git's cleanup leaves it unchanged and the comparison can
  // be exact.
  std::string message = "Large sync\n\n";
  while (message.size() < 200 * 1024) message += "a line of the generated message body\n";
  ASSERT_TRUE(StageAndCommit(repo.dir(), {{"a.txt", "create"}}, message));
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}), message + "\n");
}

TEST(NotesTest, WriteReplaceAndReadBack) {
  TestRepo repo;
  std::string head = repo.Commit("a.txt", "a\n");
  const std::string ref = "refs/notes/test";
  // Even the notes ref is absent at this point, and that too must read as "no note" and not as an
  // error.
  EXPECT_EQ(ReadNote(repo.dir(), ref, head).value(), std::nullopt);

  ASSERT_TRUE(WriteNote(repo.dir(), ref, head, R"({"v":1})"));
  // Git ends the stored note with a line feed, so the text read back is one byte longer than the
  // text written.
  EXPECT_EQ(ReadNote(repo.dir(), ref, head).value(), std::optional<std::string>("{\"v\":1}\n"));
  ASSERT_TRUE(WriteNote(repo.dir(), ref, head, R"({"v":2})"));
  // Asking git directly shows that the second write replaced the first and did not append to it.
  EXPECT_EQ(repo.Git({"notes", "--ref", ref, "show", head}), "{\"v\":2}\n");

  // Over one argument's limit: travels on standard input.
  std::string large = "{\"x\":\"" + std::string(300 * 1024, 'y') + "\"}";
  ASSERT_TRUE(WriteNote(repo.dir(), ref, head, large));
  EXPECT_EQ(ReadNote(repo.dir(), ref, head).value(), std::optional<std::string>(large + "\n"));
}

// An absent ref and a folder outside a repository must stay distinct: the first gives an empty
// listing, the second an error.
TEST(NotesTest, ListingNamesEachAnnotatedObject) {
  TestRepo repo;
  std::string head = repo.Commit("a.txt", "a\n");
  const std::string ref = "refs/notes/test";
  EXPECT_EQ(ListNotes(repo.dir(), ref).value(), "");  // no ref yet
  ASSERT_TRUE(WriteNote(repo.dir(), ref, head, "{}"));
  std::string listing = ListNotes(repo.dir(), ref).value();
  // A listing line holds the note's own hash, a blank and the annotated object; the first hash is
  // not checked.
  EXPECT_THAT(listing, ::testing::EndsWith(" " + head + "\n"));

  std::string plain = base::MakeTempDir("", "quirn-git-plain-").value();
  auto outside = ListNotes(plain, ref);
  (void)base::RemoveAll(plain);
  // The folder was removed before this check, so a failure here leaves nothing behind.
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message(), StartsWith("list git notes: exit status"));
}

// "--stage" and "-c" are real options of git ls-files. Without the "--" separator git would obey
// them and succeed, and both would wrongly count as tracked. The file named "-x" shows the
// reverse: it must be found although it looks like an option.
TEST(IsTrackedTest, PathsAreNeverOptions) {
  TestRepo repo;
  repo.Commit("a.txt", "a\n");
  repo.Commit("-x", "x\n");
  repo.Write("new.txt", "n\n");
  struct Case {
    const char* path;
    bool tracked;
  } cases[] = {{"a.txt", true}, {"-x", true},       {"new.txt", false},
               {"gone", false}, {"--stage", false}, {"-c", false}};
  for (const Case& c : cases) EXPECT_EQ(IsTracked(repo.dir(), c.path), c.tracked) << c.path;
}

// Empty arguments are refused before git runs, while names that resolve to no object are refused
// by git. For reading, this must not be mistaken for an object without a note.
TEST(NotesTest, Failures) {
  TestRepo repo;
  std::string head = repo.Commit("a.txt", "a\n");
  EXPECT_EQ(WriteNote(repo.dir(), "", head, "{}").error().message(), "git note ref is required");
  EXPECT_EQ(WriteNote(repo.dir(), "refs/notes/x", "", "{}").error().message(),
            "git object is required");
  auto bad_write = WriteNote(repo.dir(), "refs/notes/x", "0123456789abcdef", "{}");
  ASSERT_FALSE(bad_write);
  EXPECT_THAT(bad_write.error().message(), StartsWith("write git note: exit status"));
  auto bad_read = ReadNote(repo.dir(), "refs/notes/x", "no-such-object");
  ASSERT_FALSE(bad_read);
  EXPECT_THAT(bad_read.error().message(), StartsWith("read git note: exit status"));
  EXPECT_THAT(bad_read.error().message(), HasSubstr("no-such-object"));
}

// The second commit rewrites line two and adds line three, so line one must still point to the
// first commit.
TEST(BlameTest, RealFileGivesEachLineItsCommit) {
  TestRepo repo;
  std::string first = repo.Commit("f.txt", "one\ntwo\n", "first");
  std::string second = repo.Commit("f.txt", "one\n2\nthree\n", "second");
  auto blame = BlameFile(repo.dir(), "f.txt");
  ASSERT_TRUE(blame) << blame.error().message();
  ASSERT_EQ(blame->Lines.size(), 3u);
  EXPECT_EQ(blame->FilePath, "f.txt");
  EXPECT_EQ(blame->Lines[0].CommitSHA, first);
  EXPECT_EQ(blame->Lines[0].Summary, "first");
  EXPECT_EQ(blame->Lines[1].CommitSHA, second);
  EXPECT_EQ(blame->Lines[1].LineNumber, 2);
  EXPECT_EQ(blame->Lines[2].Content, "three");
  EXPECT_EQ(blame->Lines[2].AuthorEmail, "dev@example.com");
  EXPECT_EQ(blame->Lines[2].Author, "Dev Example");
  EXPECT_FALSE(base::IsZero(blame->Lines[2].Timestamp));

  auto missing = BlameFile(repo.dir(), "none.txt");
  ASSERT_FALSE(missing);
  // "fatal:" is the start of git's own message, which shows that standard error reached the
  // caller.
  EXPECT_THAT(missing.error().message(), StartsWith("git blame failed: fatal:"));
}

}  // namespace
}  // namespace quirn::git
