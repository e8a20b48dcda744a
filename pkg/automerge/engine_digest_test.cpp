/*
 * Runs the digest operations of AutomergeEngine through its Call interface: create, get, update,
 * delete and list, then the ways they fail. The fixture's helpers use the same engine: Create
 * stores a digest, Record reads it back, ListedIDs lists, and RootKeys looks at the document
 * underneath. A digest lives in a document named "digest-" plus its id, with texts as root keys
 * and the record as JSON under digestJSON. Tests that need the state on disk put a new engine on
 * the same dir_, which starts without the documents the old one had loaded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/automerge/engine.h"
#include "pkg/automerge/engine_test_fixture.h"
#include "pkg/automerge/storage.h"
#include "pkg/base/files.h"
#include "pkg/base/time.h"

namespace quirn::automerge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class EngineDigestTest : public testing::EngineTestFixture {
 protected:
  EngineDigestTest() : EngineTestFixture("automerge-digest-") {}

  // An empty id still gives a digestId key, with empty text; the test that creates without an id
  // relies on that. fileCount goes in as an integer and is expected back as a double, since the
  // record passes through JSON.
  static ValueMap DigestMap(std::string id, std::string status, std::string created_at) {
    return {{"digestId", id},
            {"title", "Work on " + id},
            {"status", std::move(status)},
            {"createdAt", std::move(created_at)},
            {"summary", ValueMap{{"overview", "o"}, {"fileCount", int64_t{3}}}},
            {"keyDecisions", ValueList{Value("a"), Value("b")}}};
  }
  // Uses EXPECT, so a failed create is reported but the test runs on. Tests about order pass their
  // own created_at; otherwise all digests made here share one time.
  void Create(const std::string& id, std::string status = "draft",
              std::string created_at = "2026-01-01T10:00:00Z") {
    auto r = Call(
        "create_digest",
        {{"digestId", id}, {"digest", DigestMap(id, std::move(status), std::move(created_at))}});
    EXPECT_EQ(GetText(r, "status"), "ok");
  }
  // The record that get_digest answers, or an empty map when not found.
  ValueMap Record(const std::string& id) {
    auto r = Call("get_digest", {{"digestId", id}});
    // An answer whose "digest" is no map also ends as an empty map, so an empty Record alone does
    // not tell that case from a missing digest.
    if (r["found"] != Value(true)) return {};
    const auto* m = r["digest"].get_if<ValueMap>();
    return m == nullptr ? ValueMap{} : *m;
  }
  std::vector<std::string> RootKeys(const std::string& document_id) {
    // The lock lasts until the function returns, so the keys are read while the document is held
    // and later calls do not wait for it.
    auto locked = engine_->GetOrLoadDocLocked("main", document_id).value();
    return locked.doc->Keys(ffi::kRoot).value();
  }
  // Keeps the order of the answer, so that ElementsAre can check the sorting. has_more is written
  // only when a pointer is given.
  std::vector<std::string> ListedIDs(ValueMap params, bool* has_more = nullptr) {
    auto r = Call("list_digests", std::move(params));
    if (has_more != nullptr) *has_more = r["hasMore"] == Value(true);
    std::vector<std::string> ids;
    if (const auto* list = r["digests"].get_if<ValueList>()) {
      for (const auto& d : *list) ids.push_back(GetText(*d.get_if<ValueMap>(), "digestId"));
    }
    return ids;
  }
};

TEST_F(EngineDigestTest, WriteStoresTextsAndMapsOnlyAndCommitsOnce) {
  // The integer and the boolean must leave no root key behind. The map named "digest" must come
  // out as text under "digestJSON", with its keys sorted and the angle brackets escaped.
  auto r = Call("create_digest", {{"digestId", "d1"},
                                  {"title", "A <b> & c"},
                                  {"count", int64_t{4}},
                                  {"flag", true},
                                  {"digest", ValueMap{{"z", "<x>"}, {"a", int64_t{1}}}}});
  EXPECT_EQ(r, (ValueMap{{"status", "ok"}, {"documentId", "digest-d1"}, {"digestId", "d1"}}));
  EXPECT_THAT(RootKeys("digest-d1"),
              UnorderedElementsAre("type", "digestId", "title", "digestJSON"));
  EXPECT_EQ(Root("digest-d1", "type"), "digest");
  EXPECT_EQ(Root("digest-d1", "title"), "A <b> & c");
  EXPECT_EQ(Root("digest-d1", "digestJSON"), R"({"a":1,"z":"\u003cx\u003e"})");
  auto locked = engine_->GetOrLoadDocLocked("main", "digest-d1").value();
  auto history = locked.doc->History(0, 0).value();
  // Four root keys were written, yet there is one change in the history: the write is committed as
  // a whole.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Message, "digest_update");
  // The time must lie within the last 60,000 ms. A timestamp counted in seconds would be about a
  // thousand times too small and fail here.
  EXPECT_GT(history[0].Timestamp, base::UnixMillis(base::Now()) - 60'000);
}

TEST_F(EngineDigestTest, SecondWriteKeepsKeysItDoesNotName) {
  // Texts given beside the id become root keys of their own, so this looks at merging between root
  // keys, not within digestJSON.
  Call("create_digest", {{"digestId", "d1"}, {"title", "t"}, {"note", "n"}});
  Call("create_digest", {{"digestId", "d1"}, {"title", "t2"}});
  EXPECT_EQ(Root("digest-d1", "title"), "t2");
  EXPECT_EQ(Root("digest-d1", "note"), "n");
  EXPECT_EQ(Root("digest-d1", "type"), "digest");
}

TEST_F(EngineDigestTest, CreateWithoutIdGeneratesOneAndReadsBack) {
  // No digestId parameter is passed and the one inside the record is empty, so the engine has to
  // make up the id.
  auto r = Call("create_digest", {{"digest", DigestMap("", "draft", "2026-01-01T10:00:00Z")}});
  std::string id = GetText(r, "digestId");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(GetText(r, "documentId"), "digest-" + id);
  // A generated id is not written as a root key; only an id passed as a parameter shows up there,
  // as in the first test.
  EXPECT_THAT(RootKeys("digest-" + id), UnorderedElementsAre("type", "digestJSON"));
  // The record names the id it is stored under even though the map had none.
  EXPECT_EQ(GetText(Record(id), "digestId"), id);
}

TEST_F(EngineDigestTest, GetAnswersFoundWithTheRecordAndTheFlatMap) {
  Create("d1");
  auto r = Call("get_digest", {{"digestId", "d1"}});
  EXPECT_EQ(r["status"], Value("ok"));
  EXPECT_EQ(r["found"], Value(true));
  EXPECT_EQ(r["documentId"], Value("digest-d1"));
  EXPECT_EQ(r["type"], Value("digest"));
  // The answer carries the record twice: as the stored JSON text among the flat root texts, and
  // decoded under "digest".
  EXPECT_TRUE(r.contains("digestJSON"));
  const auto& record = *r["digest"].get_if<ValueMap>();
  EXPECT_EQ(GetText(record, "title"), "Work on d1");
  // Numbers come back in decoded-JSON form.
  EXPECT_EQ(record.at("summary").get_if<ValueMap>()->at("fileCount"), Value(3.0));
  EXPECT_EQ(record.at("keyDecisions"), Value(ValueList{Value("a"), Value("b")}));

  // Compared as a whole map, so a not-found answer may hold nothing besides these two keys.
  EXPECT_EQ(Call("get_digest", {{"digestId", "nope"}}),
            (ValueMap{{"status", "not_found"}, {"found", false}}));
}

TEST_F(EngineDigestTest, UpdatesMergeIntoTheStoredRecord) {
  Create("d1");
  auto r =
      Call("update_digest", {{"digestId", "d1"}, {"updates", ValueMap{{"status", "reviewed"}}}});
  EXPECT_EQ(GetText(r, "status"), "ok");
  // The second update does not name status, so "reviewed" below shows that it was merged into the
  // result of the first and not into the record as created.
  Call("update_digest",
       {{"digestId", "d1"}, {"updates", ValueMap{{"videoId", "v9"}, {"reviewNote", "fine"}}}});
  auto record = Record("d1");
  EXPECT_EQ(GetText(record, "status"), "reviewed");
  EXPECT_EQ(GetText(record, "videoId"), "v9");
  EXPECT_EQ(GetText(record, "reviewNote"), "fine");
  EXPECT_EQ(GetText(record, "title"), "Work on d1");
  EXPECT_TRUE(record.contains("summary"));
  // Survives a restart: the merged record is what was saved.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  EXPECT_EQ(GetText(Record("d1"), "videoId"), "v9");
}

TEST_F(EngineDigestTest, ConcurrentUpdatesAreAllKept) {
  Create("d1");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes a key of its own, k0 to k7. If reading, merging and storing were not one
    // step per document, two threads could start from the same record and the later store would
    // lose the other's key.
    threads.emplace_back([this, i] {
      auto r = engine_->Call("update_digest",
                             {{"episodeName", "main"},
                              {"digestId", "d1"},
                              {"updates", ValueMap{{"k" + std::to_string(i), int64_t{i}}}}});
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : threads) t.join();
  auto record = Record("d1");
  for (int i = 0; i < 8; ++i) {
    // The integers were stored as JSON, so k3 is compared with 3.0. Indexing with a missing key
    // gives a value that does not match, and the index is printed with the failure.
    EXPECT_EQ(record["k" + std::to_string(i)], Value(static_cast<double>(i))) << i;
  }
}

TEST_F(EngineDigestTest, UpdateOfAMissingDigestIsNotFoundAndCreatesNothing) {
  auto r = Call("update_digest", {{"digestId", "ghost"}, {"updates", ValueMap{{"status", "x"}}}});
  EXPECT_EQ(GetText(r, "status"), "not_found");
  // Looks at the disk as well, because an update that began by making an empty document would
  // leave a file behind.
  EXPECT_FALSE(base::FileExists(DocumentPath(dir_, "main", "digest-ghost").value()));
  EXPECT_TRUE(Record("ghost").empty());
}

TEST_F(EngineDigestTest, UpdatesKeptBesideTheRecordAreFoldedIn) {
  // Older versions stored each update whole as "updatesJSON" next to the record.
  Call("create_digest", {{"digestId", "d1"},
                         {"digest", DigestMap("d1", "draft", "2026-01-01T10:00:00Z")},
                         {"updates", ValueMap{{"status", "reviewed"}}}});
  // The record itself still says "draft"; reading must lay the kept updates over it.
  EXPECT_EQ(GetText(Record("d1"), "status"), "reviewed");

  Call("update_digest", {{"digestId", "d1"}, {"updates", ValueMap{{"videoId", "v"}}}});
  auto record = Record("d1");
  EXPECT_EQ(GetText(record, "status"), "reviewed");
  EXPECT_EQ(GetText(record, "videoId"), "v");
  // The next update writes the folded result into digestJSON and drops updatesJSON. Were that key
  // left, its old values would be laid over newer ones at each read.
  EXPECT_THAT(RootKeys("digest-d1"), UnorderedElementsAre("type", "digestId", "digestJSON"));
}

TEST_F(EngineDigestTest, ArchiveMarksAndKeepsHardDeleteRemoves) {
  Create("soft");
  Create("hard");
  EXPECT_EQ(Call("delete_digest", {{"digestId", "soft"}, {"hardDelete", false}}),
            (ValueMap{{"status", "archived"}}));
  EXPECT_EQ(GetText(Record("soft"), "status"), "archived");
  // Archiving sets the status inside the record and also a deletedAt text at the root, which must
  // parse as an RFC 3339 time.
  EXPECT_TRUE(base::ParseRFC3339(Root("digest-soft", "deletedAt")));

  EXPECT_EQ(Call("delete_digest", {{"digestId", "hard"}, {"hardDelete", true}}),
            (ValueMap{{"status", "deleted"}}));
  EXPECT_FALSE(base::FileExists(DocumentPath(dir_, "main", "digest-hard").value()));
  EXPECT_TRUE(Record("hard").empty());
  // An archived digest still appears in an unfiltered list; a removed one does not.
  EXPECT_THAT(ListedIDs({}), ElementsAre("soft"));
  EXPECT_EQ(GetText(Call("delete_digest", {{"digestId", "hard"}, {"hardDelete", true}}), "status"),
            "not_found");
  EXPECT_EQ(
      GetText(Call("update_digest", {{"digestId", "hard"}, {"updates", ValueMap{{"status", "x"}}}}),
              "status"),
      "not_found");

  // The id can be used again, for a digest with no trace of the old one.
  Call("create_digest", {{"digestId", "hard"}, {"title", "new"}});
  // Neither digestJSON nor deletedAt may come back, so the new document does not build on the
  // removed one.
  EXPECT_THAT(RootKeys("digest-hard"), UnorderedElementsAre("type", "digestId", "title"));
}

TEST_F(EngineDigestTest, ListFiltersByStatusRunsNewestFirstAndPages) {
  Create("old", "finalized", "2026-01-01T10:00:00Z");
  Create("mid", "draft", "2026-01-02T10:00:00Z");
  Create("new", "finalized", "2026-01-03T10:00:00Z");
  // A snapshot in the same episode must not turn up among the digests.
  Call("create_snapshot", {{"snapshotId", "s1"}, {"snapshot", ValueMap{{"title", "x"}}}});

  EXPECT_THAT(ListedIDs({}), ElementsAre("new", "mid", "old"));
  EXPECT_THAT(ListedIDs({{"status", "finalized"}}), ElementsAre("new", "old"));
  EXPECT_THAT(ListedIDs({{"status", "archived"}}), IsEmpty());

  struct Case {
    int64_t limit, offset;
    std::vector<std::string> want;
    bool more;
  };
  // With three digests, limit 2 leaves one more to fetch, and offset 2 then gives the last one
  // with nothing after it. Offset 5 lies past the end and gives an empty page, not an error.
  for (const Case& c : std::vector<Case>{{2, 0, {"new", "mid"}, true},
                                         {2, 2, {"old"}, false},
                                         {50, 0, {"new", "mid", "old"}, false},
                                         {1, 5, {}, false}}) {
    bool more = false;
    EXPECT_EQ(ListedIDs({{"limit", c.limit}, {"offset", c.offset}}, &more), c.want)
        << c.limit << "/" << c.offset;
    EXPECT_EQ(more, c.more) << c.limit << "/" << c.offset;
  }
}

TEST_F(EngineDigestTest, ListOfAnEpisodeWithoutStoreIsEmpty) {
  // Nothing was ever stored for this episode, and the listing still has to answer "ok".
  auto r = engine_->Call("list_digests", {{"episodeName", "fresh"}}).value();
  EXPECT_EQ(r, (ValueMap{{"status", "ok"}, {"digests", ValueList{}}, {"hasMore", false}}));
}

TEST_F(EngineDigestTest, AWriteThatCannotBeStoredFails) {
  Create("d1");
  // A closed handle refuses every write, as after a shut-down raced the call.
  engine_->GetOrLoadDocLocked("main", "digest-d1").value().doc->Close();
  // Goes to the engine directly, since the Result with its error is needed here and the fixture's
  // Call hands back the answer map.
  auto create =
      engine_->Call("create_digest", {{"episodeName", "main"}, {"digestId", "d1"}, {"title", "t"}});
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().message(), HasSubstr("digest CRUD: put"));
  auto update = engine_->Call(
      "update_digest",
      {{"episodeName", "main"}, {"digestId", "d1"}, {"updates", ValueMap{{"status", "x"}}}});
  EXPECT_FALSE(update);
  EXPECT_FALSE(engine_->Call("delete_digest", {{"episodeName", "main"}, {"digestId", "d1"}}));
}

// A stored digest that cannot be read is an error, never "not_found": the
// caller would take the digest for absent and could write a new one over it.
TEST_F(EngineDigestTest, UnreadableDigestFailsRatherThanReportNotFound) {
  Create("d1");
  // A new engine has not loaded d1, so the next operation must read the file that is overwritten
  // below.
  engine_ = std::make_unique<AutomergeEngine>(dir_);
  ASSERT_TRUE(
      base::WriteFileAtomic(DocumentPath(dir_, "main", "digest-d1").value(), "garbage", 0600));
  for (std::string_view op : {"get_digest", "update_digest", "delete_digest"}) {
    // The same parameters serve all three operations; "updates" matters to update_digest.
    auto r = engine_->Call(
        op, {{"episodeName", "main"}, {"digestId", "d1"}, {"updates", ValueMap{{"a", "b"}}}});
    // The message reads *r, which works because it is evaluated only when the assertion fails, and
    // then r holds an answer.
    ASSERT_FALSE(r) << op << " answered " << GetText(*r, "status");
    EXPECT_THAT(r.error().message(), HasSubstr("parse document digest-d1")) << op;
  }
  // A digest that really is absent still gets its ordinary answer, though a broken one lies in the
  // same episode.
  auto missing = engine_->Call("get_digest", {{"episodeName", "main"}, {"digestId", "d2"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(GetText(*missing, "status"), "not_found");
}

TEST_F(EngineDigestTest, AfterShutDownOperationsFailRatherThanReportNotFound) {
  Create("d1");
  ASSERT_TRUE(engine_->Shutdown());
  // d1 was stored before the shut-down, so a "not_found" here would be plainly untrue.
  for (std::string_view op : {"create_digest", "get_digest", "update_digest", "delete_digest"}) {
    auto r = engine_->Call(
        op, {{"episodeName", "main"}, {"digestId", "d1"}, {"updates", ValueMap{{"a", "b"}}}});
    ASSERT_FALSE(r) << op;
    EXPECT_THAT(r.error().message(), HasSubstr("automerge: engine is shut down")) << op;
  }
  auto create = engine_->Call("create_digest", {{"episodeName", "main"}, {"digestId", "d1"}});
  // Compares the full text, so the "digest CRUD: " prefix must be there exactly once.
  EXPECT_EQ(create.error().message(), "digest CRUD: automerge: engine is shut down");
}

}  // namespace
}  // namespace quirn::automerge
