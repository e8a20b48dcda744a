// The digest methods over the socket of a real daemon: the built program
// started with `quirn service start` in a temporary git project whose files
// change between snapshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/crdt/document.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/service/testing/daemon_project_fixture_for_test.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::UnorderedElementsAre;

using testing::Eventually;

// Drives a running daemon through its JSON-RPC digest and snapshot methods and checks the replies.
// The helpers send a call and unwrap either its result or its error, so a test states which of the
// two it expects. The tests write files, wait until the daemon has recorded them, take snapshots
// as range ends and build digests between those. Only the stored analysis status is read past the
// daemon, straight from the project's .quirn directory. The order of steps matters: each digest
// that is finalized or deleted changes which ranges later calls may use.
class DigestDaemonTest : public testing::DaemonProjectTest {
 protected:
  DigestDaemonTest() : DaemonProjectTest("quirn-digest-") {}

  // Null params are sent as an empty text, which differs from an empty object, sent as {}.
  Json Call(std::string_view method, const Json& params) {
    return CallText(method, params.is_null() ? "" : params.dump());
  }
  // The check is EXPECT and not ASSERT because a fatal assertion needs a function returning void.
  // After a failure the caller goes on with a null value, and the log holds the method, its params
  // and the whole reply.
  Json Result(std::string_view method, const Json& params) {
    Json r = Call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << params.dump() << ": " << r.dump();
    return r.contains("result") ? r["result"] : Json();
  }
  Json Error(std::string_view method, const Json& params) {
    Json r = Call(method, params);
    EXPECT_TRUE(r.contains("error")) << method << " " << params.dump() << ": " << r.dump();
    return r.contains("error") ? r["error"] : Json();
  }

  // The analysis status of the digest as the daemon stored it, read from
  // its document store by a manager of the test's own; empty without one.
  std::string StoredAnalysisStatus(const std::string& digest_id) {
    // A new manager for each call loads the documents afresh, so a caller that polls sees what the
    // daemon has written since the last try.
    auto documents = crdt::NewManagerWithProjectRoot(repo_.dir(), repo_.dir() + "/.quirn");
    if (!documents) return "";
    auto stored = (*documents)->GetDigest(base::Context::Background(), "main", digest_id);
    (void)(*documents)->Shutdown();
    // A failed read, an unknown digest and a digest without an analysis all give the empty string,
    // so a poll simply tries again.
    if (!stored || !*stored || !(*stored)->Analysis) return "";
    return (*stored)->Analysis->Status;
  }

  // Snapshot and digest times have whole seconds: two ranges that must not
  // share an instant are a second apart.
  static void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  std::string Snapshot() { return Result("snapshot.create", Json::object())["snapshotId"]; }
  // The last snapshot of the whole listing, newest first: the oldest.
  std::string OldestSnapshot() {
    std::string oldest;
    // Each page overwrites the candidate with its last entry, and an empty page leaves it alone.
    // With 62 snapshots, offset 0 yields the 50th newest and offset 50 the 62nd, which is the
    // oldest.
    for (int64_t offset = 0;; offset += 50) {
      Json page = Result("snapshot.list", {{"limit", 50}, {"offset", offset}});
      if (!page["snapshots"].empty()) oldest = page["snapshots"].back()["snapshotId"];
      if (!page["hasMore"].get<bool>()) return oldest;
    }
  }
};

TEST_F(DigestDaemonTest, CreateReadChangeAndAnalyzeDigests) {
  // Nothing finalized and no snapshot yet: a draft with an empty baseline.
  if (Result("snapshot.list", Json::object())["snapshots"].empty()) {
    Json first = Result("digest.create", {{"title", "start"}, {"sinceLast", true}});
    EXPECT_EQ(first["status"], "draft");
    EXPECT_EQ(first["baselineSnapshotId"], "");
    EXPECT_NE(first["currentSnapshotId"], "");
  }

  Write("a.txt", "one changed\n");
  Write("b.txt", "keep changed\n");
  // The expected count follows the writes: a.txt is at 1 here and at 2 after its second write.
  // Waiting for it before each snapshot puts every change on the intended side of s1 and s2.
  ASSERT_TRUE(Recorded("a.txt", 1));
  ASSERT_TRUE(Recorded("b.txt", 1));
  const std::string s1 = Snapshot();
  NextSecond();
  Write("a.txt", "one changed again\n");
  Write("c.txt", "new\n");
  ASSERT_TRUE(Recorded("a.txt", 2));
  ASSERT_TRUE(Recorded("c.txt", 1));
  const std::string s2 = Snapshot();

  // None of the three has a title, yet the second names a full range and the third names sessions.
  // All get the same error, so the title is checked before the mode is chosen.
  for (const Json& params :
       {Json::object(), Json{{"baselineSnapshotId", s1}, {"currentSnapshotId", s2}},
        Json{{"sessionIds", {"x"}}, {"sinceLast", true}}}) {
    EXPECT_EQ(Error("digest.create", params),
              Json({{"code", -32602}, {"message", "title is required"}}));
  }
  // An end without a baseline does not count as a range, so no mode is left to choose.
  EXPECT_EQ(Error("digest.create", {{"title", "t"}, {"currentSnapshotId", s2}})["message"],
            "provide sessionIds, snapshot range (baselineSnapshotId/currentSnapshotId), or "
            "sinceLast");
  EXPECT_EQ(Error("digest.create",
                  {{"title", "t"}, {"baselineSnapshotId", "nope"}, {"currentSnapshotId", s2}}),
            Json({{"code", -32602},
                  {"message",
                   "Cannot create digest: failed to get baseline snapshot time: snapshot not "
                   "found: nope"}}));

  Json range =
      Result("digest.create",
             {{"title", "Range <one>"}, {"baselineSnapshotId", s1}, {"currentSnapshotId", s2}});
  EXPECT_EQ(range["status"], "draft");
  EXPECT_EQ(range["episodeName"], "main");
  const std::string range_id = range["digestId"];
  // Twelve characters of the id are enough to find the digest; the reply carries the full id.
  Json detail = Result("digest.get", {{"digestId", range_id.substr(0, 12)}});
  ASSERT_EQ(detail["found"], true);
  const Json& d = detail["digest"];
  EXPECT_EQ(d["digestId"], range_id);
  // c.txt is the one file first written between s1 and s2. The modified list is only checked for
  // containing a.txt, so other paths there do not fail the test.
  EXPECT_EQ(Paths(d["filesAdded"]), std::set<std::string>{"c.txt"});
  EXPECT_TRUE(Paths(d["filesModified"]).contains("a.txt")) << d.dump();
  // Nothing was deleted, and the list is still an array, while the technologies and key decisions
  // below are null. Clients see that difference, so both forms are pinned.
  EXPECT_TRUE(d["filesDeleted"].is_array());
  EXPECT_EQ(d["summary"]["fileCount"], range["fileCount"]);
  // Pins the number of top-level fields: adding or dropping one in the reply fails here.
  EXPECT_EQ(d.size(), 17u) << d.dump();
  EXPECT_TRUE(d["summary"]["technologies"].is_null());
  EXPECT_TRUE(d["keyDecisions"].is_null());

  // Session mode ends at a snapshot of its own.
  Json by_session = Result(
      "digest.create",
      {{"title", "sessions"}, {"sessionIds", {"sess-1", "sess-1"}}, {"currentSnapshotId", s2}});
  // The same session id given twice counts as two, and the s2 passed along is not used as the end.
  EXPECT_EQ(by_session["sessionCount"], 2);
  ASSERT_NE(by_session["currentSnapshotId"], s2);
  Json own = Result("snapshot.get", {{"snapshotId", by_session["currentSnapshotId"]}});
  EXPECT_EQ(own["snapshot"]["title"],
            "Digest: " + by_session["digestId"].get<std::string>().substr(0, 8));

  // Finalized, its range is closed to others; the next one starts at its end.
  EXPECT_EQ(
      Result("digest.update", {{"digestId", range_id}, {"updates", {{"status", "finalized"}}}}),
      Json({{"status", "ok"}, {"digestId", range_id}}));
  Json refused = Error("digest.create",
                       {{"title", "again"}, {"baselineSnapshotId", s1}, {"currentSnapshotId", s2}});
  EXPECT_EQ(refused["code"], -32602);
  // The times depend on the run, so they are matched by shape, down to the minute. The title must
  // appear with its angle brackets unescaped.
  EXPECT_THAT(refused["message"].get<std::string>(),
              ::testing::MatchesRegex("Cannot create digest: snapshot range overlaps with "
                                      "finalized digest \"Range <one>\" \\(range "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} to "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\\)"));
  Json next = Result("digest.create", {{"title", "next"}, {"sinceLast", true}});
  // The session digest ended at a later snapshot but is still a draft; only the finalized range
  // moves the starting point, so the baseline is s2.
  EXPECT_EQ(next["baselineSnapshotId"], s2);

  Json all = Result("digest.list", nullptr);
  EXPECT_EQ(all["total"], all["digests"].size());
  // The range, session and next digests make three; the draft from the top of the test is a fourth
  // when that block ran.
  EXPECT_GE(all["total"].get<int64_t>(), 3);
  Json finalized = Result("digest.list", {{"status", "finalized"}});
  ASSERT_EQ(finalized["total"], 1);
  EXPECT_EQ(finalized["digests"][0]["digestId"], range_id);

  // Reading an unknown id is a normal reply with found false, whereas analyzing one, below, is an
  // error.
  EXPECT_EQ(Result("digest.get", {{"digestId", "00000000-0000-4000-8000-000000000000"}}),
            Json({{"found", false}}));
  EXPECT_EQ(Error("digest.update", {{"digestId", range_id}, {"updates", Json::object()}}),
            Json({{"code", -32602}, {"message", "updates cannot be empty"}}));
  EXPECT_EQ(Error("digest.analyze", {{"digestId", "ghost"}}),
            Json({{"code", -32602}, {"message", "Digest not found"}}));
  // The analyzer is there; without an LLM the analysis fails, and the
  // detail says so as the stored digest does.
  EXPECT_EQ(Result("digest.analyze", {{"digestId", range_id.substr(0, 10)}}),
            Json({{"status", "analyzing"}, {"digestId", range_id.substr(0, 10)}}));
  EXPECT_TRUE(Eventually([&] { return StoredAnalysisStatus(range_id) == "failed"; }))
      << StoredAnalysisStatus(range_id);
  EXPECT_EQ(Result("digest.get", {{"digestId", range_id}})["digest"]["analysis"],
            Json({{"status", "failed"}}));
  // A plain delete only archives. With hardDelete the digest is gone, and a later get no longer
  // finds it.
  EXPECT_EQ(Result("digest.delete", {{"digestId", next["digestId"]}})["status"], "archived");
  EXPECT_EQ(Result("digest.delete",
                   {{"digestId", by_session["digestId"]}, {"hardDelete", true}})["status"],
            "deleted");
  EXPECT_EQ(Result("digest.get", {{"digestId", by_session["digestId"]}}), Json({{"found", false}}));
}

// Past one page of 50: a finalized digest created first still blocks an
// overlapping range, and sinceLast without finalized digests takes the
// oldest of all snapshots.
TEST_F(DigestDaemonTest, EveryPageTakesPart) {
  Write("a.txt", "one changed\n");
  ASSERT_TRUE(Recorded("a.txt", 1));
  const std::string s1 = Snapshot();
  NextSecond();
  const std::string s2 = Snapshot();
  Json closed =
      Result("digest.create",
             {{"title", "closed"}, {"baselineSnapshotId", s1}, {"currentSnapshotId", s2}});
  Result("digest.update",
         {{"digestId", closed["digestId"]}, {"updates", {{"status", "finalized"}}}});
  NextSecond();  // the drafts list before it
  std::string last = s2;
  // Sixty drafts, each starting where the one before ended, push the finalized digest off the
  // first page of 50. The first starts at s2, the closed range's own end, and is accepted, so
  // touching ranges do not overlap.
  for (int i = 0; i < 60; ++i) {
    std::string s = Snapshot();
    Result("digest.create", {{"title", "draft " + std::to_string(i)},
                             {"baselineSnapshotId", last},
                             {"currentSnapshotId", s}});
    last = s;
  }
  // Without a second page in both listings the checks below would prove nothing about paging.
  ASSERT_TRUE(Result("digest.list", Json::object())["hasMore"].get<bool>());
  ASSERT_TRUE(Result("snapshot.list", Json::object())["hasMore"].get<bool>());
  Json refused = Error("digest.create",
                       {{"title", "t"}, {"baselineSnapshotId", s1}, {"currentSnapshotId", s2}});
  EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("finalized digest \"closed\""));

  // Removes the only finalized digest, so sinceLast has no end to continue from and must fall back
  // to the oldest snapshot.
  Result("digest.delete", {{"digestId", closed["digestId"]}, {"hardDelete", true}});
  const std::string oldest = OldestSnapshot();
  Json since = Result("digest.create", {{"title", "since"}, {"sinceLast", true}});
  EXPECT_EQ(since["baselineSnapshotId"], oldest);
}

}  // namespace
}  // namespace quirn::service
