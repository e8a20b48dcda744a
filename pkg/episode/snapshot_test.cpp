/*
 * Checks snapshots, diffs, size texts and JSON forms at two levels. The diff, size and record
 * tests use values built by hand, with no store behind them. The fixture tests save file changes
 * through a CRDT manager and then take snapshots, which covers the way from a recorded change to a
 * listed file. Several expectations compare encoded JSON text, so they pin key order and left-out
 * keys as well as values.
 */
#include "pkg/episode/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/crdt/manager_test_fixture.h"

namespace quirn::episode {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets the public fields only. The private content index stays empty, so Content() would find
// nothing here, but DiffSnapshots reads Files and is not affected.
EpisodeSnapshot Snap(std::string episode, std::vector<FileSnapshot> files) {
  EpisodeSnapshot s;
  s.Episode = std::move(episode);
  s.Files = std::move(files);
  return s;
}

FileSnapshot File(std::string path, std::string content) {
  FileSnapshot f;
  f.Path = std::move(path);
  // Has to be read before the next statement moves content away, after which its length is
  // unspecified.
  f.Size = static_cast<int64_t>(content.size());
  f.Content = std::move(content);
  return f;
}

// One path for each outcome except Identical: a is only on the left, c only on the right, and b is
// on both with different texts.
TEST(EpisodeDiffTest, ClassifiesEveryPathAndLabelsBothSides) {
  EpisodeSnapshot left = Snap("feature", {File("a", "1"), File("b", "left")});
  // Listed out of path order, which makes no difference to the result, as DiffSnapshots gathers
  // the paths in a sorted map.
  EpisodeSnapshot right = Snap("main", {File("c", "3"), File("b", "right")});
  EpisodeDiff diff = DiffSnapshots(&left, &right).value();
  EXPECT_EQ(diff.Left, "feature");
  EXPECT_EQ(diff.Right, "main");
  EXPECT_THAT(diff.OnlyLeft, ElementsAre("a"));
  EXPECT_THAT(diff.OnlyRight, ElementsAre("c"));
  EXPECT_THAT(diff.Identical, IsEmpty());
  // ASSERT ends the test on a wrong count, where EXPECT would go on to index an empty vector.
  ASSERT_EQ(diff.Files.size(), 1u);
  const FileDiff& b = diff.Files[0];
  EXPECT_EQ(b.Path, "b");
  EXPECT_EQ(b.LeftContent, "left");
  EXPECT_EQ(b.RightContent, "right");
  EXPECT_TRUE(b.LeftExists);
  EXPECT_TRUE(b.RightExists);
  EXPECT_EQ(b.LeftLabel(), "source");
  EXPECT_EQ(b.RightLabel(), "target");
  // Both flags are false by default. DiffSnapshots makes no such entry, since each path comes from
  // at least one side, so the labels are checked on a bare value.
  FileDiff absent;
  EXPECT_EQ(absent.LeftLabel(), "<absent>");
  EXPECT_EQ(absent.RightLabel(), "<absent>");

  EXPECT_EQ(base::json::Encode(ToJson(diff)),
            R"({"Left":"feature","Right":"main","Files":[{"Path":"b","LeftContent":"left",)"
            R"("RightContent":"right","LeftExists":true,"RightExists":true}],)"
            R"("OnlyLeft":["a"],"OnlyRight":["c"],"Identical":[]})");

  EXPECT_EQ(DiffSnapshots(nullptr, &right).error().message(), "snapshots required");
  EXPECT_EQ(DiffSnapshots(&left, nullptr).error().message(), "snapshots required");
}

// One object can serve as both sides because DiffSnapshots only reads through its const pointers.
// The expected text holds [] for each list, where a default JSON value could have come out as
// null.
TEST(EpisodeDiffTest, EmptySnapshotsGiveEmptyArrays) {
  EpisodeSnapshot none = Snap("e", {});
  EXPECT_EQ(base::json::Encode(ToJson(DiffSnapshots(&none, &none).value())),
            R"({"Left":"e","Right":"e","Files":[],"OnlyLeft":[],"OnlyRight":[],"Identical":[]})");
  EXPECT_EQ(base::json::Encode(ToJson(none)), R"({"episode":"e","files":[]})");
}

// The rows sit at the edges: 1023 and 1024 around the first unit, 1075 and 1126 around the first
// tenth shown, 1048575 one byte short of 1 MB. The 5.5 GB row is 5 GB plus 512 MB, and its LL
// suffixes keep the products in 64 bits, as 5 * 1024^3 does not fit a 32-bit int.
TEST(FormatFileSizeTest, Table) {
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "-5 B"},        {0, "0 B"},
      {1023, "1023 B"},    {1024, "1 KB"},
      {1075, "1 KB"},      {1126, "1.1 KB"},
      {1536, "1.5 KB"},    {1048575, "1024 KB"},
      {1048576, "1 MB"},   {5LL * 1024 * 1024 * 1024 + 512LL * 1024 * 1024, "5.5 GB"},
      {1LL << 50, "1 PB"}, {1LL << 60, "1024 PB"},  // no unit above PB
  };
  for (const auto& [bytes, want] : cases) {
    // The streamed value names the failing row, which the loop would otherwise hide.
    EXPECT_EQ(FormatFileSize(bytes), want) << bytes;
  }
}

// Adds a short way of saving file versions to the shared fixture, which supplies manager_.
class EpisodeSnapshotTest : public crdt::testing::ManagerTestFixture {
 protected:
  EpisodeSnapshotTest() : ManagerTestFixture("episode-snapshot-") {}

  // Records one version of one file. Exchange ID and timestamp are the same in every call, so the
  // tests count on the order of the calls, not on time, to decide which version is newest.
  void Save(const std::string& episode, const std::string& path, const std::string& content,
            const std::string& change_type = "modify") {
    crdt::FileChange c;
    c.FilePath = path;
    c.Content = content;
    c.ChangeType = change_type;
    c.ExchangeID = "ex";
    c.Timestamp = base::FromUnixSeconds(1700000000);
    auto saved = manager_->SaveFileChangeToEpisode(base::Context::Background(), episode, c);
    // A failing ASSERT returns from this helper only. The calling test is marked as failed but
    // runs on, so later failures may follow from this one.
    ASSERT_TRUE(saved) << saved.error().message();
  }
};

// Five saves make three files: a.txt has two versions, and gone.txt has a text followed by a
// deletion. They are saved out of path order, so the expected order comes from the snapshot's
// sorting.
TEST_F(EpisodeSnapshotTest, ListsFilesByPathWithOrWithoutTheirNewestText) {
  Save("main", "src/b.go", "package b");
  Save("main", "a.txt", "first");
  Save("main", "a.txt", "second");
  Save("main", "gone.txt", "was here");
  Save("main", "gone.txt", "", "delete");

  // The delete mark appears even without contents, because it is taken from the version list and
  // not from the text.
  EpisodeSnapshot bare = NewEpisodeSnapshot(manager_.get(), "main", false).value();
  EXPECT_EQ(base::json::Encode(ToJson(bare)),
            R"({"episode":"main","files":[{"path":"a.txt","size":0},)"
            R"({"path":"gone.txt","size":0,"changeType":4},{"path":"src/b.go","size":0}]})");
  // a.txt is listed in Files, yet Content reports it as not found, since the index is filled only
  // while loading texts.
  EXPECT_EQ(bare.Content("a.txt"), (std::pair<std::string, bool>{"", false}));

  EpisodeSnapshot full = NewEpisodeSnapshot(manager_.get(), "main", true).value();
  ASSERT_EQ(full.Files.size(), 3u);
  EXPECT_EQ(full.Files[0].Path, "a.txt");
  EXPECT_EQ(full.Files[0].Content, "second");
  // "second" has 6 bytes; the size of the older "first" would be 5.
  EXPECT_EQ(full.Files[0].Size, 6);
  // A file whose deletion was recorded stays listed, marked; the others
  // carry no mark.
  EXPECT_EQ(full.Files[1].Path, "gone.txt");
  EXPECT_EQ(full.Files[1].Change, kChangeDeleted);
  EXPECT_EQ(full.Files[0].Change, 0);
  EXPECT_EQ(full.Files[2].Change, 0);
  EXPECT_EQ(full.Files[2].Content, "package b");
  EXPECT_EQ(full.Content("src/b.go"), (std::pair<std::string, bool>{"package b", true}));
  EXPECT_EQ(full.Content("nope"), (std::pair<std::string, bool>{"", false}));
  // Written again after its deletion: no longer marked.
  Save("main", "gone.txt", "back", "create");
  // Index 1 is still gone.txt, which sorts between a.txt and src/b.go.
  EXPECT_EQ(NewEpisodeSnapshot(manager_.get(), "main", false).value().Files[1].Change, 0);

  // An episode without documents.
  EXPECT_EQ(base::json::Encode(ToJson(NewEpisodeSnapshot(manager_.get(), "other", true).value())),
            R"({"episode":"other","files":[]})");
  EXPECT_EQ(NewEpisodeSnapshot(nullptr, "main", true).error().message(),
            "CRDT manager not initialised");
}

// The two episodes share only b.txt. What is saved to one does not show in the other, so a.txt and
// c.txt each end up on one side.
TEST_F(EpisodeSnapshotTest, EpisodeDiffedWithItselfIsIdenticalAndAgainstAnotherShowsChanges) {
  Save("main", "a.txt", "one");
  Save("main", "b.txt", "two");
  Save("feature", "b.txt", "two, changed");
  Save("feature", "c.txt", "three");
  EpisodeSnapshot main = NewEpisodeSnapshot(manager_.get(), "main", true).value();
  EpisodeDiff same = DiffSnapshots(&main, &main).value();
  EXPECT_THAT(same.Identical, ElementsAre("a.txt", "b.txt"));
  EXPECT_THAT(same.Files, IsEmpty());
  EXPECT_THAT(same.OnlyLeft, IsEmpty());
  EXPECT_THAT(same.OnlyRight, IsEmpty());

  EpisodeSnapshot feature = NewEpisodeSnapshot(manager_.get(), "feature", true).value();
  // feature is the left side, the source. Swapping the arguments would exchange OnlyLeft and
  // OnlyRight, and the two texts of b.txt with them.
  EpisodeDiff diff = DiffSnapshots(&feature, &main).value();
  EXPECT_THAT(diff.OnlyLeft, ElementsAre("c.txt"));
  EXPECT_THAT(diff.OnlyRight, ElementsAre("a.txt"));
  ASSERT_EQ(diff.Files.size(), 1u);
  EXPECT_EQ(diff.Files[0].LeftContent, "two, changed");
  EXPECT_EQ(diff.Files[0].RightContent, "two");

  // Without contents every common path compares equal.
  EpisodeSnapshot bare_main = NewEpisodeSnapshot(manager_.get(), "main", false).value();
  EpisodeSnapshot bare_feature = NewEpisodeSnapshot(manager_.get(), "feature", false).value();
  // Only b.txt is expected, as a.txt and c.txt are still told apart: being on one side shows
  // without any text.
  EXPECT_THAT(DiffSnapshots(&bare_feature, &bare_main)->Identical, ElementsAre("b.txt"));
}

// The two times lie 60 seconds apart, so mixing up the fields would show as 22:13:20 against
// 22:14:20. Whole seconds are written without a fraction.
TEST(EpisodeMetadataJsonTest, LeavesOutEmptyParentAndDescription) {
  Metadata m;
  m.ID = "id-1";
  m.Name = "main";
  m.Status = "active";
  m.CreatedAt = base::FromUnixSeconds(1700000000);
  m.UpdatedAt = base::FromUnixSeconds(1700000060);
  EXPECT_EQ(base::json::Encode(ToJson(m)),
            R"({"id":"id-1","name":"main","status":"active",)"
            R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:14:20Z"})");
  m.ParentEpisode = "base";
  m.Description = "try";
  // Once the fields are filled, the same record gains both keys.
  EXPECT_EQ(ToJson(m)["parentEpisode"], "base");
  EXPECT_EQ(ToJson(m)["description"], "try");
}

}  // namespace
}  // namespace quirn::episode
