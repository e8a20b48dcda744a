/*
 * Tests digests through the Manager on two levels. DigestManagerTest writes digests with the
 * fixture's manager and reads them back, so it covers what is kept, updated, listed and deleted.
 * DigestReplyTest puts a ScriptedBridge under the Manager instead, which lets a test feed it odd
 * replies and look at the parameters it sent. The last test hands ParseDigestData a malformed map
 * directly.
 */
#include "pkg/crdt/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/crdt/manager_test_fixture.h"

namespace quirn::crdt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

base::Time At(const char* text) { return base::ParseRFC3339(text).value(); }

// As the tests below show, a limit of 0 asks for the default page size and an empty status means
// no filter.
digest::ListDigestOpts Opts(int64_t limit, int64_t offset, std::string status = "") {
  digest::ListDigestOpts o;
  o.Limit = limit;
  o.Offset = offset;
  o.Status = std::move(status);
  return o;
}

// Fills most of the record so that a field lost in storage shows up when the whole digest is
// compared. The nested records are initialized by position, so they depend on the field order of
// their structs. The angle brackets and ampersand in the title are characters some JSON encoders
// escape; they must come back unchanged.
digest::Digest MakeDigest(std::string id, std::string status, const char* created_at) {
  digest::Digest d;
  d.DigestID = std::move(id);
  d.EpisodeName = "main";
  d.Title = "Login <flow> & tokens";
  d.Description = "what changed";
  d.Status = std::move(status);
  d.BaselineSnapshotID = "snap-a";
  d.CurrentSnapshotID = "snap-b";
  d.Sessions = {{"sess-1", "first", 3, 2, At("2026-01-01T08:00:00Z"), At("2026-01-01T09:00:00Z"),
                 "intent", "scope", "claude", "doc-1"}};
  d.FilesAdded = {{"src/new.go", "doc-2", "create", 10, 0, {"sess-1:1"}, {"sess-1"}}};
  d.FilesModified = {
      {"src/old.go", "doc-3", "modify", 4, 2, {"sess-1:2", "sess-2:1"}, {"sess-1", "sess-2"}}};
  d.Summary = {"overview", {"go", "sql"}, "auth", 1, 3, 2, 14, 2};
  d.KeyDecisions = {"use tokens"};
  d.CreatedAt = At(created_at);
  d.UpdatedAt = At(created_at);
  d.CreatedBy = {"ann", "box"};
  return d;
}

class DigestManagerTest : public testing::ManagerTestFixture {
 protected:
  DigestManagerTest() : ManagerTestFixture("crdt-digest-", "") {}

  // A failed listing is recorded as a test failure and yields an empty list, since the page cannot
  // be read then; has_more keeps its old value in that case.
  std::vector<std::string> ListedIDs(digest::ListDigestOpts opts, bool* has_more = nullptr) {
    auto page = manager_->ListDigests(ctx_, "", opts);
    EXPECT_TRUE(page) << (page ? "" : page.error().message());
    if (!page) return {};
    if (has_more != nullptr) *has_more = page->HasMore;
    std::vector<std::string> ids;
    for (const auto& d : page->Digests) ids.push_back(d.DigestID);
    return ids;
  }

  base::Context ctx_ = base::Context::Background();
};

TEST_F(DigestManagerTest, CreatedDigestReadsBackWhole) {
  auto d = MakeDigest("d1", "draft", "2026-01-02T10:00:00Z");
  ASSERT_TRUE(manager_->CreateDigest(ctx_, "", d));
  // Created under an empty episode name and read under "main": with no active episode set, the two
  // must mean the same.
  auto got = manager_->GetDigest(ctx_, "main", "d1");
  ASSERT_TRUE(got) << got.error().message();
  // The answer has two layers: the Result tells whether the call worked, the optional whether the
  // digest exists. Hence the double dereference below.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, d);

  // An unknown id is an empty success here, whereas UpdateDigest and DeleteDigest report it as an
  // error.
  auto missing = manager_->GetDigest(ctx_, "", "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(DigestManagerTest, TwoUpdatesAreBothKept) {
  ASSERT_TRUE(manager_->CreateDigest(ctx_, "", MakeDigest("d1", "draft", "2026-01-02T10:00:00Z")));
  // The two updates name different fields, so the second must leave the first one's status in
  // place.
  ASSERT_TRUE(manager_->UpdateDigest(ctx_, "", "d1", {{"status", "reviewed"}}));
  // Keys are the stored names, such as videoId for VideoID, and times travel as RFC 3339 text.
  // Nested records are given as maps.
  ASSERT_TRUE(manager_->UpdateDigest(
      ctx_, "", "d1",
      {{"videoId", "vid-7"},
       {"reviewedAt", "2026-01-03T12:00:00Z"},
       {"reviewedBy", ValueMap{{"username", "bo"}, {"hostname", "lap"}}},
       {"analysis", ValueMap{{"status", "done"},
                             {"generatedAt", "2026-01-03T12:30:00Z"},
                             {"userFlow", ValueMap{{"hasChanges", true}, {"narrative", "n"}}},
                             {"codeExplain", ValueMap{{"overview", "ov"}}}}}}));

  auto got = manager_->GetDigest(ctx_, "", "d1").value().value();
  EXPECT_EQ(got.Status, "reviewed");
  EXPECT_EQ(got.VideoID, "vid-7");
  EXPECT_EQ(got.ReviewedAt, At("2026-01-03T12:00:00Z"));
  EXPECT_EQ(got.ReviewedBy, (digest::ActorInfo{"bo", "lap"}));
  ASSERT_TRUE(got.Analysis.has_value());
  EXPECT_EQ(got.Analysis->Status, "done");
  EXPECT_EQ(got.Analysis->GeneratedAt, At("2026-01-03T12:30:00Z"));
  // Parts that userFlow did not name read as empty text, while a section that was not sent at all,
  // such as DataFlow, stays unset.
  EXPECT_EQ(got.Analysis->UserFlow, (digest::FlowAnalysis{true, "", "", "n", ""}));
  EXPECT_FALSE(got.Analysis->DataFlow.has_value());
  EXPECT_EQ(got.Analysis->CodeExplain, (digest::CodeExplanation{"ov", "", ""}));
  // What no update named is as created.
  EXPECT_EQ(got.Title, "Login <flow> & tokens");
  EXPECT_EQ(got.Summary.LinesAdded, 14);

  // Updating an unknown id fails; it does not create a digest.
  auto missing = manager_->UpdateDigest(ctx_, "", "ghost", {{"status", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "digest not found: ghost");
}

TEST_F(DigestManagerTest, ListFiltersByStatusNewestFirst) {
  // Created oldest first, so a listing in insertion order would fail the newest-first checks.
  ASSERT_TRUE(
      manager_->CreateDigest(ctx_, "", MakeDigest("a", "finalized", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(manager_->CreateDigest(ctx_, "", MakeDigest("b", "draft", "2026-01-02T00:00:00Z")));
  ASSERT_TRUE(
      manager_->CreateDigest(ctx_, "", MakeDigest("c", "finalized", "2026-01-03T00:00:00Z")));

  EXPECT_THAT(ListedIDs({}), ElementsAre("c", "b", "a"));
  EXPECT_THAT(ListedIDs(Opts(0, 0, "finalized")), ElementsAre("c", "a"));
  bool more = false;
  // From c, b, a an offset of 1 skips c and a limit of 1 takes b; a is left over, so HasMore must
  // be true.
  EXPECT_THAT(ListedIDs(Opts(1, 1), &more), ElementsAre("b"));
  EXPECT_TRUE(more);
}

TEST_F(DigestManagerTest, ArchiveKeepsTheDigestHardDeleteRemovesIt) {
  ASSERT_TRUE(
      manager_->CreateDigest(ctx_, "", MakeDigest("keep", "finalized", "2026-01-01T00:00:00Z")));
  ASSERT_TRUE(
      manager_->CreateDigest(ctx_, "", MakeDigest("gone", "draft", "2026-01-02T00:00:00Z")));

  // Without hardDelete the record stays and its status becomes "archived", replacing "finalized".
  ASSERT_TRUE(manager_->DeleteDigest(ctx_, "", "keep", false));
  EXPECT_EQ(manager_->GetDigest(ctx_, "", "keep").value().value().Status, "archived");
  EXPECT_THAT(ListedIDs(Opts(0, 0, "archived")), ElementsAre("keep"));

  ASSERT_TRUE(manager_->DeleteDigest(ctx_, "", "gone", true));
  EXPECT_FALSE(manager_->GetDigest(ctx_, "", "gone").value().has_value());
  // The unfiltered listing still includes archived digests, so "keep" remains while "gone" does
  // not.
  EXPECT_THAT(ListedIDs({}), ElementsAre("keep"));
  auto again = manager_->DeleteDigest(ctx_, "", "gone", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "digest not found: gone");
}

// Answers every call with one scripted reply and remembers what it was sent.
class ScriptedBridge final : public BridgeClient {
 public:
  // May hold a failure as well as a map, which is how the tests simulate an engine error.
  Result<ValueMap> reply = ValueMap{};
  std::string method;
  ValueMap params;

  Result<ValueMap> Call(std::string_view m, const ValueMap& p) override {
    // Goes through CallContext so that both entry points record the call alike.
    return CallContext(base::Context::Background(), m, p);
  }
  // The context is ignored, so timeouts and cancellation have no effect on a scripted call.
  Result<ValueMap> CallContext(const base::Context&, std::string_view m,
                               const ValueMap& p) override {
    // Just the latest call is kept; each one overwrites the method and parameters before it.
    method = m;
    params = p;
    return reply;
  }
  Status FlushEpisodeDocuments(const std::string&) override { return Ok(); }
  Status Shutdown() override { return Ok(); }
};

class DigestReplyTest : public ::testing::Test {
 protected:
  DigestReplyTest() {
    auto bridge = std::make_unique<ScriptedBridge>();
    // The plain pointer must be taken before the move, because the local unique_ptr is empty
    // afterwards.
    bridge_ = bridge.get();
    manager_ = std::make_unique<Manager>(std::move(bridge), nullptr, "/nonexistent");
  }
  base::Context ctx_ = base::Context::Background();
  // Not owned: the bridge belongs to manager_, so this is valid as long as that manager lives.
  ScriptedBridge* bridge_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(DigestReplyTest, SuccessAnswersOfEitherFormAreAcceptedOthersFail) {
  struct Case {
    std::string op;
    ValueMap reply;
    std::string error;  // empty: success
  };
  // "exists" counts as success for create, and delete accepts "archived", "deleted" and "ok". The
  // empty reply has no status, which reads as empty text, so that message ends right after the
  // colon.
  const std::vector<Case> cases = {
      {"create", {{"status", "ok"}}, ""},
      {"create", {{"status", "exists"}}, ""},
      {"create", {}, "create digest failed with status: "},
      {"update", {{"status", "ok"}}, ""},
      {"update", {{"status", "not_found"}}, "digest not found: d1"},
      {"update", {{"status", "error"}}, "update digest failed with status: error"},
      {"delete", {{"status", "archived"}}, ""},
      {"delete", {{"status", "deleted"}}, ""},
      {"delete", {{"status", "ok"}}, ""},
      {"delete", {{"status", "not_found"}}, "digest not found: d1"},
      {"delete", {{"status", "odd"}}, "delete digest failed with status: odd"},
  };
  for (const auto& c : cases) {
    bridge_->reply = c.reply;
    // Any op other than "create" or "update" falls through to delete, so a misspelt row would test
    // the wrong call.
    Status st = c.op == "create"
                    ? manager_->CreateDigest(ctx_, "", MakeDigest("d1", "", "2026-01-01T00:00:00Z"))
                : c.op == "update" ? manager_->UpdateDigest(ctx_, "", "d1", {{"a", "b"}})
                                   : manager_->DeleteDigest(ctx_, "", "d1", true);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.op << " " << GetText(c.reply, "status");
  }
}

TEST_F(DigestReplyTest, EngineFailuresAreWrappedAndRepliesChecked) {
  // The failure comes from the bridge, so every operation must add its own prefix to the same
  // "boom", even with empty arguments.
  bridge_->reply = Fail("boom");
  EXPECT_EQ(manager_->GetDigest(ctx_, "", "d1").error().message(), "failed to get digest: boom");
  EXPECT_EQ(manager_->ListDigests(ctx_, "", {}).error().message(), "failed to list digests: boom");
  EXPECT_EQ(manager_->CreateDigest(ctx_, "", {}).error().message(),
            "failed to create digest: boom");
  EXPECT_EQ(manager_->UpdateDigest(ctx_, "", "d1", {}).error().message(),
            "failed to update digest: boom");
  EXPECT_EQ(manager_->DeleteDigest(ctx_, "", "d1", false).error().message(),
            "failed to delete digest: boom");

  // found is true but the digest is not a map, which is an error. Below, a found that is text
  // rather than a boolean counts as not found instead.
  bridge_->reply = ValueMap{{"found", true}, {"digest", "not a map"}};
  EXPECT_EQ(manager_->GetDigest(ctx_, "", "d1").error().message(), "invalid digest data format");
  bridge_->reply = ValueMap{{"found", "yes"}};
  EXPECT_FALSE(manager_->GetDigest(ctx_, "", "d1").value().has_value());
}

TEST_F(DigestReplyTest, ListSendsDefaultsAndTheStatusOnlyWhenSet) {
  // The limit of 0 goes out as 50 and the empty episode as "main". With no filter the status key
  // is left out rather than sent empty, and comparing the whole map proves it.
  ASSERT_TRUE(manager_->ListDigests(ctx_, "", Opts(0, 4)));
  EXPECT_EQ(bridge_->method, "list_digests");
  EXPECT_EQ(bridge_->params,
            (ValueMap{{"episodeName", "main"}, {"limit", int64_t{50}}, {"offset", int64_t{4}}}));
  ASSERT_TRUE(manager_->ListDigests(ctx_, "ep2", Opts(7, 0, "draft")));
  EXPECT_EQ(bridge_->params, (ValueMap{{"episodeName", "ep2"},
                                       {"limit", int64_t{7}},
                                       {"offset", int64_t{0}},
                                       {"status", "draft"}}));
  (void)manager_->DeleteDigest(ctx_, "", "d1", true);
  // Just the sent parameters matter; the bridge records them before it answers, whatever the
  // delete makes of the empty reply.
  EXPECT_EQ(bridge_->params.at("hardDelete"), Value(true));
}

TEST(ParseDigestDataTest, ReadsWhatItCanAndSkipsTheRest) {
  // Every entry but the technologies has something of an unexpected type or form, and parsing must
  // still succeed.
  ValueMap m{
      {"sessions",
       ValueList{Value(1.0), Value(ValueMap{{"exchangeCount", 2.9}, {"fileCount", int64_t{4}}})}},
      {"keyDecisions", ValueList{Value("keep"), Value(3.0)}},
      {"reviewedAt", "yesterday"},
      {"createdAt", "not a time"},
      {"filesDeleted", "not a list"},
      {"summary", ValueMap{{"technologies", ValueList{Value("c++")}}}}};
  auto d = ParseDigestData(&m).value();
  // The bare number in the list is no map, so it is dropped and one session remains.
  ASSERT_EQ(d.Sessions.size(), 1u);
  // The fraction is cut off, not rounded: 2.9 reads as 2.
  EXPECT_EQ(d.Sessions[0].ExchangeCount, 2);
  // Integers are taken as they are: a count must not read as 0 because of
  // the form a number came in.
  EXPECT_EQ(d.Sessions[0].FileCount, 4);
  // Unlike a bad session, a decision that is not text keeps its place as an empty string.
  EXPECT_THAT(d.KeyDecisions, ElementsAre("keep", ""));
  // Unreadable times differ by field: the optional ReviewedAt stays unset, while CreatedAt falls
  // back to the zero time.
  EXPECT_FALSE(d.ReviewedAt.has_value());
  EXPECT_TRUE(base::IsZero(d.CreatedAt));
  EXPECT_THAT(d.FilesDeleted, IsEmpty());
  EXPECT_THAT(d.Summary.Technologies, ElementsAre("c++"));
  EXPECT_FALSE(d.Analysis.has_value());
  // No map at all gives no digest, rather than one with default fields.
  EXPECT_FALSE(ParseDigestData(nullptr).has_value());
}

}  // namespace
}  // namespace quirn::crdt
