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
#include "pkg/git/test_repo_for_test.h"
#include "pkg/service/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::UnorderedElementsAre;

bool Eventually(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class DigestDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = base::MakeTempDir("", "quirn-digest-home-").value();
    ASSERT_TRUE(testsupport::MakeDaemonProject(repo_.dir()));
    repo_.Commit("a.txt", "one\n");
    repo_.Commit("b.txt", "keep\n");
    auto start = Quirn({"service", "start"});
    ASSERT_EQ(start.exit_code, 0) << start.stderr_text << start.stdout_text;
    started_ = true;
    ASSERT_TRUE(
        Eventually([&] { return peer_ = std::make_unique<RawPeer>(Socket()), peer_->ok(); }));
  }
  void TearDown() override {
    peer_.reset();
    if (started_) (void)Quirn({"service", "stop"});
    (void)base::RemoveAll(home_);
  }

  // Written in place: an atomic save's temporary name would be recorded too.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream out(repo_.Path(rel), std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string Socket() const { return repo_.dir() + "/.quirn/daemon.sock"; }

  base::ProcessResult Quirn(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUIRN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.dir = repo_.dir();
    options.env = testsupport::ChildEnv(home_, {"TERM=dumb"});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
    auto result = base::Run(ctx, argv, options);
    cancel();
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : base::ProcessResult{};
  }

  Json Call(std::string_view method, const Json& params) {
    return peer_->Call(method, params.is_null() ? "" : params.dump(), ++id_);
  }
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

  bool Recorded(const std::string& path, size_t versions) {
    return Eventually([&] {
      Json r = Call("getHistory", Json{{"filePath", path}});
      return r["result"]["history"].is_array() && r["result"]["history"].size() >= versions;
    });
  }
  // Snapshot and digest times have whole seconds: two ranges that must not
  // share an instant are a second apart.
  static void NextSecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  std::string Snapshot() { return Result("snapshot.create", Json::object())["snapshotId"]; }
  // The last snapshot of the whole listing, newest first: the oldest.
  std::string OldestSnapshot() {
    std::string oldest;
    for (int64_t offset = 0;; offset += 50) {
      Json page = Result("snapshot.list", {{"limit", 50}, {"offset", offset}});
      if (!page["snapshots"].empty()) oldest = page["snapshots"].back()["snapshotId"];
      if (!page["hasMore"].get<bool>()) return oldest;
    }
  }
  static std::set<std::string> Paths(const Json& files) {
    std::set<std::string> out;
    for (const Json& f : files) out.insert(f["filePath"].get<std::string>());
    return out;
  }

  git::testing::TestRepo repo_{"quirn-digest-proj-"};
  std::string home_;
  bool started_ = false;
  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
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
  ASSERT_TRUE(Recorded("a.txt", 1));
  ASSERT_TRUE(Recorded("b.txt", 1));
  const std::string s1 = Snapshot();
  NextSecond();
  Write("a.txt", "one changed again\n");
  Write("c.txt", "new\n");
  ASSERT_TRUE(Recorded("a.txt", 2));
  ASSERT_TRUE(Recorded("c.txt", 1));
  const std::string s2 = Snapshot();

  for (const Json& params :
       {Json::object(), Json{{"baselineSnapshotId", s1}, {"currentSnapshotId", s2}},
        Json{{"sessionIds", {"x"}}, {"sinceLast", true}}}) {
    EXPECT_EQ(Error("digest.create", params),
              Json({{"code", -32602}, {"message", "title is required"}}));
  }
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
  Json detail = Result("digest.get", {{"digestId", range_id.substr(0, 12)}});
  ASSERT_EQ(detail["found"], true);
  const Json& d = detail["digest"];
  EXPECT_EQ(d["digestId"], range_id);
  EXPECT_EQ(Paths(d["filesAdded"]), std::set<std::string>{"c.txt"});
  EXPECT_TRUE(Paths(d["filesModified"]).contains("a.txt")) << d.dump();
  EXPECT_TRUE(d["filesDeleted"].is_array());
  EXPECT_EQ(d["summary"]["fileCount"], range["fileCount"]);
  EXPECT_EQ(d.size(), 17u) << d.dump();
  EXPECT_TRUE(d["summary"]["technologies"].is_null());
  EXPECT_TRUE(d["keyDecisions"].is_null());

  // Session mode ends at a snapshot of its own.
  Json by_session = Result(
      "digest.create",
      {{"title", "sessions"}, {"sessionIds", {"sess-1", "sess-1"}}, {"currentSnapshotId", s2}});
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
  EXPECT_THAT(refused["message"].get<std::string>(),
              ::testing::MatchesRegex("Cannot create digest: snapshot range overlaps with "
                                      "finalized digest \"Range <one>\" \\(range "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} to "
                                      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}\\)"));
  Json next = Result("digest.create", {{"title", "next"}, {"sinceLast", true}});
  EXPECT_EQ(next["baselineSnapshotId"], s2);

  Json all = Result("digest.list", nullptr);
  EXPECT_EQ(all["total"], all["digests"].size());
  EXPECT_GE(all["total"].get<int64_t>(), 3);
  Json finalized = Result("digest.list", {{"status", "finalized"}});
  ASSERT_EQ(finalized["total"], 1);
  EXPECT_EQ(finalized["digests"][0]["digestId"], range_id);

  EXPECT_EQ(Result("digest.get", {{"digestId", "00000000-0000-4000-8000-000000000000"}}),
            Json({{"found", false}}));
  EXPECT_EQ(Error("digest.update", {{"digestId", range_id}, {"updates", Json::object()}}),
            Json({{"code", -32602}, {"message", "updates cannot be empty"}}));
  EXPECT_EQ(Error("digest.analyze", {{"digestId", "ghost"}}),
            Json({{"code", -32602}, {"message", "Digest not found"}}));
  EXPECT_EQ(
      Error("digest.analyze", {{"digestId", range_id.substr(0, 10)}}),
      Json({{"code", -32603}, {"message", "Digest analyzer not available (LLM not configured)"}}));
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
  for (int i = 0; i < 60; ++i) {
    std::string s = Snapshot();
    Result("digest.create", {{"title", "draft " + std::to_string(i)},
                             {"baselineSnapshotId", last},
                             {"currentSnapshotId", s}});
    last = s;
  }
  ASSERT_TRUE(Result("digest.list", Json::object())["hasMore"].get<bool>());
  ASSERT_TRUE(Result("snapshot.list", Json::object())["hasMore"].get<bool>());
  Json refused = Error("digest.create",
                       {{"title", "t"}, {"baselineSnapshotId", s1}, {"currentSnapshotId", s2}});
  EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("finalized digest \"closed\""));

  Result("digest.delete", {{"digestId", closed["digestId"]}, {"hardDelete", true}});
  const std::string oldest = OldestSnapshot();
  Json since = Result("digest.create", {{"title", "since"}, {"sinceLast", true}});
  EXPECT_EQ(since["baselineSnapshotId"], oldest);
}

}  // namespace
}  // namespace quirn::service
