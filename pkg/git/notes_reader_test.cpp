/*
 * Checks the reading of a commit's exchanges note against real repositories built with the git
 * command line. A missing ref, a missing note, a malformed id and a note under another ref must
 * all give an empty optional, not an error, while a folder that holds no repository must give an
 * error. A larger import makes git fan the notes tree out, to show that notes are found there too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/git/git.h"
#include "pkg/git/test_repo_for_test.h"

namespace quirn::git {
namespace {

using ::testing::StartsWith;
using testing::TestRepo;

TEST(ProvenanceFromNotesTest, NothingWithoutTheRefOrTheNote) {
  TestRepo repo;
  std::string first = repo.Commit("a.txt", "a\n");
  EXPECT_EQ(ProvenanceFromNotes(repo.dir(), first).value(), std::nullopt);
  std::string second = repo.Commit("a.txt", "b\n");
  ASSERT_TRUE(WriteNote(repo.dir(), std::string(kExchangesNotesRef), second, "{\"n\":2}"));
  EXPECT_EQ(ProvenanceFromNotes(repo.dir(), first).value(), std::nullopt);
  // The text was handed over without a newline and is expected with one: the reader returns the
  // blob's bytes as stored and trims nothing.
  EXPECT_EQ(ProvenanceFromNotes(repo.dir(), second).value(),
            std::optional<std::string>("{\"n\":2}\n"));
  EXPECT_EQ(ProvenanceFromNotes(repo.dir(), "not-an-id").value(), std::nullopt);
  // Another ref's notes are not read.
  ASSERT_TRUE(WriteNote(repo.dir(), std::string(kMetadataNotesRef), first, "{}"));
  EXPECT_EQ(ProvenanceFromNotes(repo.dir(), first).value(), std::nullopt);
}

TEST(ProvenanceFromNotesTest, FindsEveryNoteInAFanOutTree) {
  TestRepo repo;
  // 300 commits through fast-import, each with its note: git stores a notes
  // tree this large in two-digit fan-out folders.
  std::string stream;
  for (int i = 1; i <= 300; ++i) {
    std::string content = "v" + std::to_string(i) + "\n";
    std::string msg = "c" + std::to_string(i) + "\n";
    // The data counts are exact byte lengths, newline included: for i = 7 the message "c7\n"
    // counts 3. A commit without a parent line continues the branch's tip, so the commits form one
    // chain in mark order.
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) +
              "\ncommitter Dev <dev@example.com> " + std::to_string(1700000000 + i) +
              " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg +
              "M 100644 inline f.txt\ndata " + std::to_string(content.size()) + "\n" + content +
              "\n";
  }
  stream +=
      "commit refs/notes/ambrel/exchanges\ncommitter Dev <dev@example.com> 1700000999 "
      "+0000\ndata 6\nnotes\n";
  for (int i = 1; i <= 300; ++i) {
    std::string note = "{\"i\":" + std::to_string(i) + "}";
    stream += "N inline :" + std::to_string(i) + "\ndata " + std::to_string(note.size()) + "\n" +
              note + "\n";
  }
  repo.Git({"fast-import", "--quiet"}, stream);
  std::string tree = repo.Git({"ls-tree", "refs/notes/ambrel/exchanges"});
  ASSERT_THAT(tree, StartsWith("040000 tree"));  // fanned out

  std::string log = repo.Git({"log", "--format=%H", "main"});
  std::vector<std::string> ids;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    ids.push_back(log.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(ids.size(), 300u);
  for (size_t k = 0; k < ids.size(); ++k) {
    // The log lists the newest commit first, so ids[0] carries note 300 and ids[299] note 1. No
    // newline is expected, since the imported data count stops before it.
    std::string expected = "{\"i\":" + std::to_string(300 - k) + "}";
    auto note = ProvenanceFromNotes(repo.dir(), ids[k]);
    ASSERT_TRUE(note) << note.error().message();
    ASSERT_EQ(*note, std::optional<std::string>(expected)) << ids[k];
  }
}

TEST(ProvenanceFromNotesTest, AFolderWithoutRepositoryFails) {
  std::string dir = base::MakeTempDir("", "quirn-git-none-").value();
  auto note = ProvenanceFromNotes(dir, std::string(40, 'a'));
  ASSERT_FALSE(note);
  EXPECT_THAT(note.error().message(), StartsWith("open repo: "));
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace quirn::git
