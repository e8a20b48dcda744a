/*
 * Tests computeSnapshotDiff and resolveSnapshotID. The diff tests build snapshots in memory with
 * Ref and With, compare two of them and look at the lists of added, removed and modified files.
 * The resolver tests put snapshots into a FakeStore through the fixture, resolve a full identifier
 * or a prefix against it, and use the store's listing counter and error texts to see which store
 * calls were made and what came back. The diff tests need no store; each resolver test gets a
 * fresh one, since gtest builds a new fixture per test.
 */
#include "pkg/snapshot/compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace quirn::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty doc gives an identifier made from the path, so "f" becomes "doc-f". Designated
// initializers run in the order written, so the path is read for DocumentID before it is moved
// into FilePath.
DocumentHeadRef Ref(std::string path, std::vector<std::string> heads, std::string doc = "") {
  return DocumentHeadRef{.DocumentID = doc.empty() ? "doc-" + path : doc,
                         .FilePath = std::move(path),
                         .Heads = std::move(heads)};
}

Snapshot With(std::vector<DocumentHeadRef> refs) {
  return Snapshot{.SnapshotID = "s", .DocumentHeads = std::move(refs)};
}

// Sorts the paths, so expectations list them alphabetically and do not depend on the order in
// which the diff reports files.
std::vector<std::string> Paths(const std::vector<DocumentHeadRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.FilePath);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ComputeSnapshotDiffTest, HeadsAreComparedAsSets) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    std::vector<std::string> target;
    bool modified;
  };
  const Case cases[] = {
      {"same", {"a", "b"}, {"a", "b"}, false},
      {"reordered", {"a", "b"}, {"b", "a"}, false},
      {"extra head in target", {"a"}, {"a", "b"}, true},
      {"extra head in base", {"a", "b"}, {"a"}, true},
      {"one head replaced", {"a", "b"}, {"a", "c"}, true},
      {"both empty", {}, {}, false},
  };
  for (const Case& c : cases) {
    // The two sides carry different document identifiers in each case, so a case that expects no
    // change also shows that the identifier alone does not make a file modified.
    SnapshotDiff d = computeSnapshotDiff(With({Ref("f", c.base, "old-id")}),
                                         With({Ref("f", c.target, "new-id")}));
    EXPECT_THAT(d.FilesAdded, IsEmpty()) << c.name;
    EXPECT_THAT(d.FilesRemoved, IsEmpty()) << c.name;
    if (!c.modified) {
      EXPECT_THAT(d.FilesModified, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(d.FilesModified.size(), 1u) << c.name;
    // The heads are expected in their given order, not sorted: comparing them as sets must not
    // rewrite what the diff reports.
    EXPECT_EQ(
        d.FilesModified[0],
        (FileDiff{
            .FilePath = "f", .DocumentID = "new-id", .BaseHeads = c.base, .NewHeads = c.target}))
        << c.name;
  }
}

TEST(ComputeSnapshotDiffTest, AddedRemovedAndModifiedByPath) {
  Snapshot base = With({Ref("kept", {"k"}), Ref("changed", {"c1"}), Ref("gone", {"g"}),
                        Ref("moved/old", {"m"}, "doc-m")});
  Snapshot target = With({Ref("kept", {"k"}), Ref("changed", {"c2"}), Ref("new", {"n"}),
                          Ref("moved/new", {"m"}, "doc-m")});
  SnapshotDiff d = computeSnapshotDiff(base, target);
  // A moved document is matched by path alone.
  EXPECT_THAT(Paths(d.FilesAdded), ElementsAre("moved/new", "new"));
  EXPECT_THAT(Paths(d.FilesRemoved), ElementsAre("gone", "moved/old"));
  ASSERT_EQ(d.FilesModified.size(), 1u);
  EXPECT_EQ(d.FilesModified[0].FilePath, "changed");
  EXPECT_EQ(d.BaseSnapshot, base);
  EXPECT_EQ(d.TargetSnapshot, target);

  SnapshotDiff self = computeSnapshotDiff(base, base);
  EXPECT_THAT(self.FilesAdded, IsEmpty());
  EXPECT_THAT(self.FilesRemoved, IsEmpty());
  EXPECT_THAT(self.FilesModified, IsEmpty());
}

TEST(ComputeSnapshotDiffTest, LaterEntryOfAPathWins) {
  // The last entry for "f" holds x, so base counts as {x} and equals target in both directions;
  // against target2, whose last entry holds old, it is x against old and one file is modified.
  Snapshot base = With({Ref("f", {"old"}), Ref("f", {"x"})});
  Snapshot target = With({Ref("f", {"x"})});
  EXPECT_THAT(computeSnapshotDiff(base, target).FilesModified, IsEmpty());
  EXPECT_EQ(computeSnapshotDiff(target, base).FilesModified.size(), 0u);
  Snapshot target2 = With({Ref("f", {"x"}), Ref("f", {"old"})});
  EXPECT_EQ(computeSnapshotDiff(base, target2).FilesModified.size(), 1u);
}

TEST(ComputeSnapshotDiffTest, DocumentsWithoutAPathAreNoFiles) {
  // Session documents and stored snapshots carry no path; a newer snapshot
  // holds one more of them than the one before.
  Snapshot base = With({Ref("f", {"a"}), Ref("", {"s1"}, "snapshot-1")});
  Snapshot target = With({Ref("f", {"a"}), Ref("", {"s1"}, "snapshot-1"),
                          Ref("", {"s2"}, "snapshot-2"), Ref("", {"x"}, "session-doc")});
  SnapshotDiff d = computeSnapshotDiff(base, target);
  EXPECT_THAT(d.FilesAdded, IsEmpty());
  EXPECT_THAT(d.FilesModified, IsEmpty());
  // Here the base holds three entries without a path and the target none, yet nothing may be
  // listed as removed.
  EXPECT_THAT(computeSnapshotDiff(target, With({Ref("f", {"a"})})).FilesRemoved, IsEmpty());
}

// A store of snapshots listed in insertion order that counts its listings.
class FakeStore : public CRDTManager {
 public:
  Status CreateSnapshot(const base::Context&, const std::string&, const Snapshot& s) override {
    stored.push_back(s);
    return Ok();
  }
  Result<FileState> GetDocumentAtSnapshot(const base::Context&, const std::string&,
                                          const std::string&, const std::string&) override {
    return Fail("not used");
  }
  Result<std::optional<Snapshot>> GetSnapshot(const base::Context&, const std::string&,
                                              const std::string& id) override {
    if (!get_error.empty()) return Fail(get_error);
    for (const Snapshot& s : stored) {
      if (s.SnapshotID == id) return s;
    }
    return std::nullopt;
  }
  Result<SnapshotPage> ListSnapshots(const base::Context&, const std::string&, int64_t limit,
                                     int64_t offset) override {
    ++listings;
    if (!list_error.empty()) return Fail(list_error);
    SnapshotPage page;
    // With 101 stored, limit 100 and offset 0 this copies indexes 0 to 99, and HasMore is true
    // because 100 < 101.
    for (int64_t i = offset; i < static_cast<int64_t>(stored.size()) && i < offset + limit; ++i) {
      page.Snapshots.push_back(stored[static_cast<size_t>(i)]);
    }
    page.HasMore = offset + limit < static_cast<int64_t>(stored.size());
    return page;
  }
  Result<Snapshot> SnapshotEpisodeState(const base::Context&, const std::string&) override {
    return Snapshot{};
  }

  std::vector<Snapshot> stored;
  int listings = 0;
  // A non-empty text makes the matching call fail with it; empty lets the call go through.
  std::string get_error;
  std::string list_error;
};

class ResolveSnapshotIDTest : public ::testing::Test {
 protected:
  void Add(std::string id) { store_.stored.push_back(Snapshot{.SnapshotID = std::move(id)}); }
  Result<std::optional<Snapshot>> Resolve(const std::string& id) {
    return resolveSnapshotID(base::Context::Background(), store_, "main", id);
  }
  FakeStore store_;
};

TEST_F(ResolveSnapshotIDTest, FullIdentifierOrUniquePrefix) {
  Add("aaaaaaaa-0000-4000-8000-000000000001");
  Add("aaaaaaaa-0000-4000-8000-000000000002");
  Add("bbbbbbbb-0000-4000-8000-000000000003");

  auto full = Resolve("aaaaaaaa-0000-4000-8000-000000000002");
  // Two layers: the Result tells whether the resolving worked, the optional inside whether a
  // snapshot matched.
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->SnapshotID, "aaaaaaaa-0000-4000-8000-000000000002");
  // A full identifier is answered by GetSnapshot, so no listing may be made.
  EXPECT_EQ(store_.listings, 0);

  auto unique = Resolve("bb");
  ASSERT_TRUE(unique && *unique);
  EXPECT_EQ((*unique)->SnapshotID, "bbbbbbbb-0000-4000-8000-000000000003");

  auto ambiguous = Resolve("aaaa");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(), "ambiguous snapshot prefix 'aaaa' matches 2 snapshots");

  // Byte-wise and case-sensitive.
  auto upper = Resolve("BB");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(*upper);
}

TEST_F(ResolveSnapshotIDTest, UnknownFullIdentifierIsNotFoundWithoutAListing) {
  Add("aaaaaaaa-0000-4000-8000-000000000001");
  auto r = Resolve("aaaaaaaa-0000-4000-8000-00000000000");  // 35 characters: a prefix
  ASSERT_TRUE(r && *r);
  // The prefix above was resolved through a listing; starting again from zero leaves the count to
  // the full identifier below.
  store_.listings = 0;
  auto unknown = Resolve("cccccccc-0000-4000-8000-000000000001");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(store_.listings, 0);
}

TEST_F(ResolveSnapshotIDTest, OnlyTheFirstHundredListedTakePart) {
  // Identifiers starting 00000000 to 00000099 fill the first hundred places, so the one starting
  // with zz sits at index 100, just past what takes part.
  for (int i = 0; i < 100; ++i) Add(fmt::format("{:08d}-0000-4000-8000-000000000000", i));
  Add("zzzzzzzz-0000-4000-8000-000000000000");
  auto r = Resolve("zz");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(ResolveSnapshotIDTest, StoreErrorsComeBackUnchanged) {
  Add("aaaaaaaa-0000-4000-8000-000000000001");
  store_.list_error = "listing broke";
  auto listing = Resolve("aa");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "listing broke");
  store_.get_error = "lookup broke";
  // Both errors are set now and the lookup's comes back, which shows that GetSnapshot is asked
  // before the listing even for a two-letter prefix.
  auto lookup = Resolve("aa");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message(), "lookup broke");
}

}  // namespace
}  // namespace quirn::snapshot
