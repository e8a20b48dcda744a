// The digest methods over the RPC server's socket, with a real document
// manager in a temporary project, fake session summaries and a fake
// analyzer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/uuid.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RawPeer;
using ::testing::UnorderedElementsAre;

// The parse result is unwrapped with no check, so pass only literals that are valid RFC 3339, such
// as "2026-01-01T10:00:00Z".
base::Time At(const std::string& text) { return base::ParseRFC3339(text).value(); }

// Answers from a list fixed at construction. The list is const, so server threads can read it
// without a lock. A test that wants a session with no summary simply leaves its id out of the
// list.
class FakeSessions final : public enrichment::SessionHistoryReader {
 public:
  explicit FakeSessions(std::vector<enrichment::SessionEnrichment> sessions)
      : sessions_(std::move(sessions)) {}
  Result<enrichment::SessionEnrichment> GetSessionEnrichment(const base::Context&,
                                                             const std::string& id) override {
    // Linear search in list order, so the first entry wins if an id is listed twice.
    for (const auto& s : sessions_) {
      if (s.SessionID == id) return s;
    }
    return Fail("no such session");
  }
  // The filter is ignored: the whole list comes back whatever was asked for, so a test cannot use
  // this fake to check filtering.
  Result<std::vector<enrichment::SessionEnrichment>> ListSessions(
      const base::Context&, const enrichment::SessionFilter&) override {
    return sessions_;
  }
  Result<std::vector<enrichment::SessionEnrichment>> GetSessionEnrichmentHistory(
      const base::Context&, const std::string&) override {
    return std::vector<enrichment::SessionEnrichment>{};
  }

 private:
  const std::vector<enrichment::SessionEnrichment> sessions_;
};

// Builds a summary whose title and intent are derived from the id, so "s1" is titled "title of s1"
// and a test can tell whose summary was used. Leave the times at zero where the test does not
// depend on when the session ran.
enrichment::SessionEnrichment Summary(std::string id, int64_t exchanges,
                                      std::vector<std::string> technologies,
                                      std::vector<std::string> decisions,
                                      base::Time started = base::kZeroTime,
                                      base::Time last = base::kZeroTime) {
  enrichment::SessionEnrichment s;
  s.SessionID = std::move(id);
  // Reads the field and not the parameter, because id has just been moved from.
  s.Title = "title of " + s.SessionID;
  s.Intent = "intent of " + s.SessionID;
  s.ExchangeCount = exchanges;
  s.Technologies = std::move(technologies);
  s.KeyDecisions = std::move(decisions);
  s.AgentType = "claude";
  s.StartedAt = started;
  s.LastExchangeAt = last;
  return s;
}

// Runs every analysis on a thread of its own. Each one waits until
// `together` analyses have started, reads "a.txt" at the digest's current
// snapshot through the provider it was given, and reports through the
// callback as the real analyzer does.
class FakeAnalyzer final : public digest::Analyzer {
 public:
  // With `together` at 1 an analysis goes straight on. With 2 the first one blocks until a second
  // has started, so a test that passes 2 must start two, or Wait() and the destructor never
  // return. `fail` changes only the final status; the file is still read.
  explicit FakeAnalyzer(int together = 1, bool fail = false) : together_(together), fail_(fail) {}
  // The threads use this object's members, and destroying a std::thread that is still joinable
  // ends the process, so they are joined before the members go.
  ~FakeAnalyzer() override { Wait(); }

  void AnalyzeDigestAsync(const base::Context& ctx, const digest::Digest& d,
                          std::shared_ptr<digest::DiffProvider> provider,
                          digest::UpdateCallback callback) override {
    std::lock_guard lock(mu_);
    // The context, digest, provider and callback are captured by value because the thread outlives
    // this call; the shared_ptr copy keeps the provider alive until the analysis ends. The new
    // thread cannot pass its first lock before this method releases mu_.
    threads_.emplace_back([this, ctx, d, provider, callback] {
      {
        // This lock covers only the counting and the wait. It is released before the callback and
        // the read, so analyses that were held back together can then overlap.
        std::unique_lock lock(mu_);
        ++started_;
        cv_.notify_all();
        // The test is >= and not == because started_ never goes down: with `together` at 1, a
        // second analysis sees 2 and must still pass.
        cv_.wait(lock, [&] { return started_ >= together_; });
      }
      (void)callback(ctx, d.DigestID,
                     {{"analysis", automerge::ValueMap{{"status", "generating"}}}});
      // Comes after the wait, so with `together` at 2 both analyses hold their provider before
      // either reads. Text from the wrong episode would then show up in read_.
      auto content = provider->GetFileContent(ctx, d.CurrentSnapshotID, "a.txt");
      {
        std::lock_guard lock(mu_);
        // A failed read is kept as text in place of the content, so the test's comparison prints
        // the cause.
        read_[d.DigestID] = content ? *content : "error: " + content.error().message();
      }
      (void)callback(ctx, d.DigestID,
                     {{"analysis", automerge::ValueMap{{"status", fail_ ? "failed" : "complete"},
                                                       {"generatedBy", "fake"}}}});
    });
  }

  // Takes the threads out under the lock but joins them without it: an analysis needs mu_ to count
  // itself and to store what it read, so joining with the lock held would deadlock. A second call
  // finds an empty list and returns at once, which lets the destructor follow a test's own Wait().
  void Wait() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }
  // Returns a copy made under the lock. Call Wait() first, or entries of analyses still running
  // may be missing.
  std::map<std::string, std::string> read() {
    std::lock_guard lock(mu_);
    return read_;
  }

 private:
  const int together_;
  const bool fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts analyses over the whole life of the fake and is guarded by mu_, as are the two members
  // below.
  int started_ = 0;
  std::vector<std::thread> threads_;
  std::map<std::string, std::string> read_;  // digest id -> what it read
};

// Requests go over the socket through peer_, while crdt_ writes and reads the store directly.
// Tests use the second way to set up states and times the methods would not produce, and to check
// what was stored behind an answer.
class DigestMethodsTest : public testing::RPCServerFixture {
 protected:
  // The order matters: the base prepares the environment, then the server starts, and only then
  // can the peer connect to its socket. A failed assertion here keeps the test body from running.
  void SetUp() override {
    RPCServerFixture::SetUp();
    StartServer();
    peer_ = std::make_unique<RawPeer>(socket_);
    ASSERT_TRUE(peer_->ok());
  }
  // Drops the client connection before the base takes down what it is connected to.
  void TearDown() override {
    peer_.reset();
    RPCServerFixture::TearDown();
  }

  // The id is raised before use, so requests are numbered from 1 and no two on this connection
  // share an id.
  Json Call(std::string_view method, const Json& params) {
    return peer_->Call(method, params.dump(), ++id_);
  }
  // For calls that must succeed. The check is non-fatal because gtest's fatal assertions need a
  // function returning void; the whole response is printed, so an unexpected error shows its
  // message.
  Json Result(std::string_view method, const Json& params) {
    Json r = Call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << ": " << r.dump();
    return r["result"];
  }
  // The counterpart of Result: here an answer that carries a result fails the test.
  Json Error(std::string_view method, const Json& params) {
    Json r = Call(method, params);
    EXPECT_TRUE(r.contains("error")) << method << ": " << r.dump();
    return r["error"];
  }

  // Stores a change directly, without a request. An empty session makes it a manual change. The
  // assertion returns only from this helper, so the test goes on after a failed save.
  void Save(const std::string& path, const std::string& content, const std::string& session,
            const std::string& type = "modify", const std::string& episode = "main") {
    crdt::FileChange change;
    change.FilePath = path;
    change.Content = content;
    change.ChangeType = type;
    // Session "s2" gives exchange "s2:1", the value the range test looks for in exchangeIds.
    // Repeated saves by one session share the same exchange id.
    change.ExchangeID = session.empty() ? "manual-change" : session + ":1";
    change.SessionID = session;
    change.AgentType = session.empty() ? "manual" : "claude";
    change.Timestamp = base::Now();
    ASSERT_TRUE(crdt_->SaveFileChangeToEpisode(base::Context::Background(), episode, change));
  }
  // Takes the snapshot through the server, which stamps its time. An answer without an id gives an
  // empty string.
  std::string Snapshot(const std::string& episode = "main") {
    Json r = Result("snapshot.create", {{"episodeName", episode}});
    return r.value("snapshotId", "");
  }
  // The episode's documents as they stand, at a time of the test's choosing
  // (snapshot.create stamps whole seconds, too coarse for ranges).
  std::string SnapshotAt(base::Time t) {
    auto s = crdt_->SnapshotEpisodeState(base::Context::Background(), "main");
    EXPECT_TRUE(s);
    // The expectation above does not stop the helper, so it must leave here before the failed
    // result is dereferenced.
    if (!s) return "";
    // The captured state gets a fresh id and the chosen time before it is stored, while its
    // document list stays as captured.
    s->SnapshotID = base::NewUuidString();
    s->EpisodeName = "main";
    s->Timestamp = t;
    s->TriggerType = "manual";
    EXPECT_TRUE(crdt_->CreateSnapshot(base::Context::Background(), "main", *s));
    return s->SnapshotID;
  }
  // A snapshot stored as given, for cases the live documents cannot make.
  void StoreSnapshot(const std::string& id, base::Time t,
                     std::vector<snapshot::DocumentHeadRef> heads = {}) {
    // Without heads this is a snapshot of no documents, which is enough for tests that depend only
    // on ids and times.
    snapshot::Snapshot s;
    s.SnapshotID = id;
    s.EpisodeName = "main";
    s.Timestamp = t;
    s.TriggerType = "manual";
    s.DocumentHeads = std::move(heads);
    ASSERT_TRUE(crdt_->CreateSnapshot(base::Context::Background(), "main", s));
  }
  // Bypasses digest.create, so a digest can start out finalized, have a chosen creation time, and
  // name snapshots that are empty or were never stored.
  void StoreDigest(const std::string& id, const std::string& title, const std::string& status,
                   const std::string& baseline, const std::string& current, base::Time created) {
    digest::Digest d;
    d.DigestID = id;
    d.EpisodeName = "main";
    d.Title = title;
    d.Status = status;
    d.BaselineSnapshotID = baseline;
    d.CurrentSnapshotID = current;
    d.CreatedAt = created;
    d.UpdatedAt = created;
    ASSERT_TRUE(crdt_->CreateDigest(base::Context::Background(), "main", d));
  }
  // Keeps two outcomes apart: a lookup that fails also fails the test, while a digest that is not
  // there comes back as nullopt without complaint. Looks only in "main".
  std::optional<digest::Digest> Stored(const std::string& id) {
    auto d = crdt_->GetDigest(base::Context::Background(), "main", id);
    EXPECT_TRUE(d);
    return d ? *d : std::nullopt;
  }
  static std::vector<std::string> Paths(const Json& files) {
    std::vector<std::string> out;
    for (const Json& f : files) out.push_back(f["filePath"].get<std::string>());
    return out;
  }

  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

TEST_F(DigestMethodsTest, CreateRefusesParamsOfNeitherMode) {
  struct Case {
    Json params;
    int code;
    std::string message;
  };
  const std::string no_mode =
      "provide sessionIds, snapshot range (baselineSnapshotId/currentSnapshotId), or sinceLast";
  // The title is checked before the mode, so the second row fails on it although it names
  // sessions, sinceLast and a baseline. An end snapshot alone is no range, and an empty session
  // list counts as no list. A title of the wrong type gets its own message.
  const Case cases[] = {
      {Json::object(), -32602, "title is required"},
      {{{"sessionIds", {"s1"}}, {"sinceLast", true}, {"baselineSnapshotId", "x"}},
       -32602,
       "title is required"},
      {{{"title", "t"}}, -32602, no_mode},
      {{{"title", "t"}, {"currentSnapshotId", "x"}}, -32602, no_mode},
      {{{"title", "t"}, {"sessionIds", Json::array()}}, -32602, no_mode},
      {{{"title", 5}}, -32602, "Invalid params: parameter \"title\" is not a string"},
  };
  for (const Case& c : cases) {
    Json err = Error("digest.create", c.params);
    EXPECT_EQ(err["code"], c.code) << c.params.dump();
    EXPECT_EQ(err["message"], c.message) << c.params.dump();
  }
  // Null params are treated like an empty object and reach the same title check.
  EXPECT_EQ(Error("digest.create", nullptr)["message"], "title is required");
}

TEST_F(DigestMethodsTest, RangeModeListsTheChangedFilesWithTheSessionsOfTheirProvenance) {
  Save("a.txt", "one\n", "s1", "create");
  // Saved before the first snapshot and not touched again, so b.txt must appear in none of the
  // three file lists.
  Save("b.txt", "keep\n", "");
  const std::string before = Snapshot();
  Save("a.txt", "one\ntwo\n", "s2");
  Save("c.txt", "new\n", "s3", "create");
  const std::string after = Snapshot();
  // s1 has no entry: its change to a.txt lies before the baseline, so only s2 and s3 may be
  // reported.
  daemon_->sessions = std::make_shared<FakeSessions>(std::vector<enrichment::SessionEnrichment>{
      Summary("s2", 4, {"go"}, {"split"}), Summary("s3", 1, {"sql", "go"}, {"split", "index"})});

  // With both snapshot ids given the range decides, and the session list passed along has no
  // effect: the count of 2 comes from s2 and s3.
  Json made = Result("digest.create", {{"title", "range"},
                                       {"baselineSnapshotId", before},
                                       {"currentSnapshotId", after},
                                       {"sessionIds", {"ignored"}}});
  EXPECT_EQ(made["status"], "draft");
  EXPECT_EQ(made["baselineSnapshotId"], before);
  EXPECT_EQ(made["currentSnapshotId"], after);
  EXPECT_EQ(made["fileCount"], 2);
  EXPECT_EQ(made["sessionCount"], 2);
  // The length of a UUID in its text form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(made["digestId"].get<std::string>().size(), 36u);

  Json got = Result("digest.get", {{"digestId", made["digestId"]}});
  ASSERT_EQ(got["found"], true);
  const Json& d = got["digest"];
  EXPECT_THAT(Paths(d["filesAdded"]), ElementsAre("c.txt"));
  EXPECT_THAT(Paths(d["filesModified"]), ElementsAre("a.txt"));
  EXPECT_TRUE(d["filesDeleted"].empty());
  EXPECT_EQ(d["filesAdded"][0]["changeType"], "added");
  EXPECT_EQ(d["filesAdded"][0]["sessionIds"], Json({"s3"}));
  EXPECT_EQ(d["filesModified"][0]["sessionIds"], Json({"s2"}));
  // The exchanges behind each file are kept, so the screen can list them.
  EXPECT_EQ(d["filesAdded"][0]["exchangeIds"], Json({"s3:1"}));
  EXPECT_EQ(d["filesModified"][0]["exchangeIds"], Json({"s2:1"}));
  std::set<std::string> sessions;
  for (const Json& s : d["sessions"]) sessions.insert(s["sessionId"].get<std::string>());
  EXPECT_THAT(sessions, UnorderedElementsAre("s2", "s3"));
  // 4 exchanges of s2 plus 1 of s3.
  EXPECT_EQ(d["summary"]["exchangeCount"], 5);
  // Stays 0 although a.txt gained a line and c.txt is new: creating a digest does not fill in the
  // line count.
  EXPECT_EQ(d["summary"]["linesAdded"], 0);
  std::vector<std::string> tech = d["summary"]["technologies"].get<std::vector<std::string>>();
  // Both summaries name "go", and both decide "split"; each is reported once.
  EXPECT_THAT(tech, UnorderedElementsAre("go", "sql"));
  std::vector<std::string> decisions = d["keyDecisions"].get<std::vector<std::string>>();
  std::sort(decisions.begin(), decisions.end());
  EXPECT_THAT(decisions, ElementsAre("index", "split"));
}

TEST_F(DigestMethodsTest, FilesWhoseProvenanceCannotBeReadKeepTheirLastExchangeAndSession) {
  // No live document stands behind these ids, so the exchange and session in the snapshot's own
  // entry are the only source. gone.txt is only in the baseline and counts as deleted; ghost.txt
  // is only in the end snapshot and counts as added.
  StoreSnapshot("base", At("2026-01-01T10:00:00Z"),
                {{"doc-gone", "gone.txt", {"aa"}, "s8:2", "s8", "file"}});
  StoreSnapshot("head", At("2026-01-01T11:00:00Z"),
                {{"doc-ghost", "ghost.txt", {"00ff"}, "s9:3", "s9", "file"}});
  Json made =
      Result("digest.create",
             {{"title", "t"}, {"baselineSnapshotId", "base"}, {"currentSnapshotId", "head"}});
  auto d = Stored(made["digestId"]);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->FilesAdded.size(), 1u);
  EXPECT_EQ(d->FilesAdded[0].FilePath, "ghost.txt");
  EXPECT_THAT(d->FilesAdded[0].SessionIDs, ElementsAre("s9"));
  ASSERT_EQ(d->FilesDeleted.size(), 1u);
  EXPECT_EQ(d->FilesDeleted[0].ChangeType, "deleted");
  EXPECT_THAT(d->FilesDeleted[0].SessionIDs, ElementsAre("s8"));
  std::set<std::string> sessions;
  for (const auto& s : d->Sessions) sessions.insert(s.SessionID);
  EXPECT_THAT(sessions, UnorderedElementsAre("s8", "s9"));
  EXPECT_EQ(made["fileCount"], 2);
}

TEST_F(DigestMethodsTest, SessionModeCountsRepeatsAndAlwaysEndsAtANewSnapshot) {
  Save("a.txt", "one\n", "s1", "create");
  // An hour ahead puts both sessions' starts after the snapshot taken next, which can then serve
  // as their baseline.
  const base::Time soon = base::Now() + std::chrono::hours(1);
  const std::string before = Snapshot();
  daemon_->sessions = std::make_shared<FakeSessions>(std::vector<enrichment::SessionEnrichment>{
      Summary("s1", 3, {"go", "sql"}, {"a", "b"}, soon, soon + std::chrono::minutes(5)),
      Summary("s2", 2, {"sql", "rust"}, {"b", "c", "a"}, soon + std::chrono::minutes(1))});

  // An end snapshot without a baseline does not make this a range request. The given id must not
  // become the end of the digest either, which the check on currentSnapshotId below confirms.
  Json made = Result("digest.create", {{"title", "sessions"},
                                       {"sessionIds", {"s1", "s2", "s1", "unknown"}},
                                       {"currentSnapshotId", before}});
  const std::string id = made["digestId"];
  // Counts the list as sent: the repeated s1 and the id without a summary are both included.
  EXPECT_EQ(made["sessionCount"], 4);
  EXPECT_EQ(made["baselineSnapshotId"], before);
  ASSERT_NE(made["currentSnapshotId"], before);
  Json snap = Result("snapshot.get", {{"snapshotId", made["currentSnapshotId"]}});
  // The first 8 characters of the digest id name the digest in the title of the snapshot made for
  // it.
  EXPECT_EQ(snap["snapshot"]["title"], "Digest: " + id.substr(0, 8));

  auto d = Stored(id);
  ASSERT_TRUE(d);
  // s1 counts twice: 3 + 2 + 3 = 8, and "unknown" adds nothing.
  EXPECT_EQ(d->Summary.ExchangeCount, 8);
  EXPECT_EQ(d->Summary.SessionCount, 4);
  EXPECT_THAT(d->Summary.Technologies, UnorderedElementsAre("go", "sql", "rust"));
  // s1 brings a and b, s2 brings b, c and a. Repeats are dropped and the order is fixed, unlike
  // for the technologies above.
  EXPECT_THAT(d->KeyDecisions, ElementsAre("a", "b", "c"));
  ASSERT_EQ(d->Sessions.size(), 4u);
  EXPECT_EQ(d->Sessions[0].Title, "title of s1");
  // The end time comes from the summary's last exchange and keeps whole seconds only, so the
  // expected value is rounded down to match.
  EXPECT_EQ(d->Sessions[0].EndedAt,
            std::chrono::floor<std::chrono::seconds>(soon + std::chrono::minutes(5)));
  // A session without a summary is kept, with its id and an empty title.
  EXPECT_EQ(d->Sessions[3].SessionID, "unknown");
  EXPECT_EQ(d->Sessions[3].Title, "");
}

TEST_F(DigestMethodsTest, SessionModeWithoutSummariesHasNoBaselineAndNoFiles) {
  Save("a.txt", "one\n", "s1", "create");
  Snapshot();
  // No session reader is set in this test, so there is no start time to choose a baseline by,
  // although a snapshot exists. Without a baseline no files are compared, and the digest reports
  // none even though a.txt was saved.
  Json made = Result("digest.create", {{"title", "bare"}, {"sessionIds", {"s1", "s1"}}});
  EXPECT_EQ(made["baselineSnapshotId"], "");
  EXPECT_NE(made["currentSnapshotId"], "");
  EXPECT_EQ(made["fileCount"], 0);
  EXPECT_EQ(made["sessionCount"], 2);
  Json d = Result("digest.get", {{"digestId", made["digestId"]}})["digest"];
  EXPECT_EQ(d["sessions"][0]["sessionId"], "s1");
  EXPECT_EQ(d["sessions"][0]["title"], "");
  // Lists that were never filled are answered as null and not as an empty array.
  EXPECT_TRUE(d["summary"]["technologies"].is_null());
  EXPECT_TRUE(d["keyDecisions"].is_null());
}

TEST_F(DigestMethodsTest, AFinalizedDigestBlocksOverlapsAndBoundsTheNextOne) {
  const base::Time t0 = At("2026-01-01T10:00:00Z");
  Save("a.txt", "one\n", "s1", "create");
  const std::string s1 = SnapshotAt(t0);
  Save("a.txt", "two\n", "s1");
  // 90 minutes after 10:00 gives the 11:30 that the overlap message below must print.
  const std::string s2 = SnapshotAt(t0 + std::chrono::minutes(90));
  // The quotes in the title are there to check that the overlap message escapes them.
  Json first =
      Result("digest.create",
             {{"title", "First \"one\""}, {"baselineSnapshotId", s1}, {"currentSnapshotId", s2}});
  Json ok = Result("digest.update",
                   {{"digestId", first["digestId"]}, {"updates", {{"status", "finalized"}}}});
  EXPECT_EQ(ok, Json({{"status", "ok"}, {"digestId", first["digestId"]}}));

  // The same range that passed a moment ago is now refused: what changed is that the first digest
  // is finalized.
  Json err = Error("digest.create",
                   {{"title", "again"}, {"baselineSnapshotId", s1}, {"currentSnapshotId", s2}});
  EXPECT_EQ(err["code"], -32602);
  EXPECT_EQ(err["message"],
            "Cannot create digest: snapshot range overlaps with finalized digest "
            "\"First \\\"one\\\"\" (range 2026-01-01 10:00 to 2026-01-01 11:30)");

  Save("a.txt", "three\n", "s2");
  // sinceLast wins over the baseline sent with it: the new digest starts at s2, where the
  // finalized one ends, and not at s1. Sharing that one snapshot does not count as an overlap.
  Json next =
      Result("digest.create", {{"title", "next"}, {"sinceLast", true}, {"baselineSnapshotId", s1}});
  EXPECT_EQ(next["baselineSnapshotId"], s2);
  EXPECT_NE(next["currentSnapshotId"], s2);
  // Only a.txt changed after s2, from "two" to "three".
  EXPECT_EQ(next["fileCount"], 1);
}

TEST_F(DigestMethodsTest, UnknownBaselineIsRefusedWithTheLookupCause) {
  const std::string s1 = Snapshot();
  // The end snapshot is real, so the refusal can only come from the baseline. The message keeps
  // the lookup's own cause at its end.
  Json err = Error("digest.create",
                   {{"title", "t"}, {"baselineSnapshotId", "nope"}, {"currentSnapshotId", s1}});
  EXPECT_EQ(err["code"], -32602);
  EXPECT_EQ(err["message"],
            "Cannot create digest: failed to get baseline snapshot time: snapshot not found: nope");
}

TEST_F(DigestMethodsTest, SinceLastWithNothingToStartFromStoresADraftWithAnEmptyBaseline) {
  // There is neither a snapshot nor a digest to start from. That is not an error: an end snapshot
  // is still made, and the digest has no files or sessions.
  Json made = Result("digest.create", {{"title", "first"}, {"sinceLast", true}});
  EXPECT_EQ(made["baselineSnapshotId"], "");
  EXPECT_NE(made["currentSnapshotId"], "");
  EXPECT_EQ(made["fileCount"], 0);
  EXPECT_EQ(made["sessionCount"], 0);
  EXPECT_EQ(Stored(made["digestId"])->Status, "draft");
}

// The overlap check reads every page of digests: the finalized one is the
// oldest of 61, past the first page of 50.
TEST_F(DigestMethodsTest, AFinalizedDigestPastTheFirstPageStillBlocks) {
  StoreSnapshot("s1", At("2026-01-01T10:00:00Z"));
  StoreSnapshot("s2", At("2026-01-01T11:00:00Z"));
  StoreDigest("old-final", "Oldest", "finalized", "s1", "s2", At("2026-01-02T00:00:00Z"));
  for (int i = 0; i < 60; ++i) {
    // Each draft is a minute newer than the one before, and all are newer than the finalized
    // digest, which therefore comes last in a newest-first listing.
    StoreDigest(fmt::format("draft-{:02}", i), "draft", "draft", "s1", "s2",
                At("2026-01-03T00:00:00Z") + std::chrono::minutes(i));
  }
  // Guards the premise of the test: if the list fitted on one page, the check below would pass
  // even without reading further pages.
  ASSERT_TRUE(Result("digest.list", Json::object())["hasMore"].get<bool>());
  Json err = Error("digest.create",
                   {{"title", "t"}, {"baselineSnapshotId", "s1"}, {"currentSnapshotId", "s2"}});
  EXPECT_THAT(
      err["message"].get<std::string>(),
      HasSubstr("finalized digest \"Oldest\" (range 2026-01-01 10:00 to 2026-01-01 11:00)"));
}

// Without finalized digests sinceLast starts at the oldest of all snapshots,
// not at the oldest of the first page.
TEST_F(DigestMethodsTest, SinceLastTakesTheOldestOfAllSnapshots) {
  for (int i = 0; i < 60; ++i) {
    // Ids follow the times, from snap-00 at 10:00 to snap-59 at 10:59, so the expected baseline
    // can be named outright.
    StoreSnapshot(fmt::format("snap-{:02}", i),
                  At("2026-01-01T10:00:00Z") + std::chrono::minutes(i));
  }
  Json made = Result("digest.create", {{"title", "all"}, {"sinceLast", true}});
  EXPECT_EQ(made["baselineSnapshotId"], "snap-00");
}

TEST_F(DigestMethodsTest, ListFiltersByStatusAndCountsWhatItAnswers) {
  StoreDigest("d-1", "one", "draft", "", "", At("2026-01-01T10:00:00Z"));
  StoreDigest("d-2", "two", "finalized", "", "", At("2026-01-01T11:00:00Z"));
  StoreDigest("d-3", "three", "finalized", "", "", At("2026-01-01T12:00:00Z"));
  Json all = Result("digest.list", nullptr);
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(all["hasMore"], false);
  // The newest creation time comes first, though d-3 was also stored last.
  EXPECT_EQ(all["digests"][0]["digestId"], "d-3");
  EXPECT_EQ(all["digests"][0]["createdAt"], "2026-01-01T12:00:00Z");
  Json finalized = Result("digest.list", {{"status", "finalized"}});
  EXPECT_EQ(finalized["total"], 2);
  for (const Json& d : finalized["digests"]) EXPECT_EQ(d["status"], "finalized");
  Json page = Result("digest.list", {{"limit", 2}, {"offset", 0}});
  // total counts the digests in this answer, not all that match: 3 are stored, the limit lets 2
  // through, and hasMore tells of the rest.
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["hasMore"], true);
}

TEST_F(DigestMethodsTest, GetFindsByUniquePrefixAndAnswersEveryKey) {
  StoreDigest("abc11111-0000-0000-0000-000000000000", "one", "draft", "b", "c",
              At("2026-01-01T10:00:00Z"));
  StoreDigest("abc22222-0000-0000-0000-000000000000", "two", "draft", "", "",
              At("2026-01-01T11:00:00Z"));
  // "abc1" fits only the first digest. Further down, "zzz" fits none and gives found false without
  // an error, while "abc" fits both and is an error.
  Json got = Result("digest.get", {{"digestId", "abc1"}});
  ASSERT_EQ(got["found"], true);
  const Json& d = got["digest"];
  EXPECT_EQ(d["digestId"], "abc11111-0000-0000-0000-000000000000");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // Pins the exact set of keys for a digest without analysis, video or review. Those keys are
  // absent altogether, whereas reviewNote is present although it was never set.
  EXPECT_THAT(keys, UnorderedElementsAre("digestId", "episodeName", "title", "description",
                                         "status", "baselineSnapshotId", "currentSnapshotId",
                                         "sessions", "filesAdded", "filesModified", "filesDeleted",
                                         "summary", "keyDecisions", "createdAt", "updatedAt",
                                         "createdBy", "reviewNote"));
  EXPECT_TRUE(d["summary"]["technologies"].is_null());
  EXPECT_TRUE(d["keyDecisions"].is_null());
  EXPECT_TRUE(d["sessions"].is_array());

  EXPECT_EQ(Result("digest.get", {{"digestId", "zzz"}}), Json({{"found", false}}));
  Json err = Error("digest.get", {{"digestId", "abc"}});
  EXPECT_EQ(err["code"], -32603);
  EXPECT_EQ(err["message"],
            "Failed to get digest: ambiguous digest prefix 'abc' matches 2 digests");
}

// What digest.analyze, finalize and review store comes back from digest.get.
TEST_F(DigestMethodsTest, GetAnswersTheAnalysisVideoAndReview) {
  const std::string id = "abc11111-0000-0000-0000-000000000000";
  StoreDigest(id, "one", "draft", "b", "c", At("2026-01-01T10:00:00Z"));
  Json generating = Json::parse(R"({"analysis": {"status": "generating"}})");
  ASSERT_TRUE(Result("digest.update", {{"digestId", id}, {"updates", generating}}).is_object());
  Json got = Result("digest.get", {{"digestId", id}})["digest"];
  // Compares the whole object, so sections and fields that are not set yet must be left out and
  // not sent empty.
  EXPECT_EQ(got["analysis"], Json({{"status", "generating"}})) << got.dump();

  Json done = Json::parse(R"({
    "analysis": {"status": "complete", "generatedAt": "2026-01-02T10:00:00Z",
                 "generatedBy": "claude-sonnet-4-5-20250929",
                 "userFlow": {"hasChanges": true, "before": "b", "after": "a",
                              "narrative": "Users now sign in first.", "diagram": ""},
                 "codeExplain": {"overview": "A parser", "components": "lexer",
                                 "algorithms": "recursive descent"}},
    "videoId": "vid-1",
    "reviewedAt": "2026-01-03T10:00:00Z",
    "reviewedBy": {"username": "ann", "hostname": "box"},
    "reviewNote": "fine"})");
  ASSERT_TRUE(Result("digest.update", {{"digestId", id}, {"updates", done}}).is_object());
  got = Result("digest.get", {{"digestId", id}})["digest"];
  EXPECT_EQ(got["videoId"], "vid-1");
  EXPECT_EQ(got["reviewNote"], "fine");
  EXPECT_EQ(got["reviewedAt"], "2026-01-03T10:00:00Z");
  EXPECT_EQ(got["reviewedBy"], Json({{"username", "ann"}, {"hostname", "box"}}));
  const Json& a = got["analysis"];
  EXPECT_EQ(a["status"], "complete");
  EXPECT_EQ(a["generatedAt"], "2026-01-02T10:00:00Z");
  EXPECT_EQ(a["generatedBy"], "claude-sonnet-4-5-20250929");
  EXPECT_EQ(a["userFlow"]["narrative"], "Users now sign in first.");
  EXPECT_EQ(a["userFlow"]["hasChanges"], true);
  // The update sent userFlow and codeExplain but no dataFlow, so that key must be missing.
  EXPECT_FALSE(a.contains("dataFlow"));
  EXPECT_EQ(a["codeExplain"]["algorithms"], "recursive descent");
}

TEST_F(DigestMethodsTest, UpdateAndDeleteCheckTheirParamsAndPassTheIdAsGiven) {
  StoreDigest("d-1", "one", "draft", "", "", At("2026-01-01T10:00:00Z"));
  StoreDigest("d-2", "two", "draft", "", "", At("2026-01-01T11:00:00Z"));
  struct Case {
    std::string method;
    Json params;
    int code;
    std::string message;
  };
  // Missing or empty params give -32602, while an id that names no digest gives -32603. "d-" is a
  // prefix of both stored ids, yet update answers not found: unlike digest.get, it takes the id
  // literally.
  const Case cases[] = {
      {"digest.get", Json::object(), -32602, "digestId is required"},
      {"digest.update", {{"updates", {{"status", "x"}}}}, -32602, "digestId is required"},
      {"digest.update", {{"digestId", "d-1"}}, -32602, "updates cannot be empty"},
      {"digest.update",
       {{"digestId", "d-1"}, {"updates", nullptr}},
       -32602,
       "updates cannot be empty"},
      {"digest.update",
       {{"digestId", "d-1"}, {"updates", Json::object()}},
       -32602,
       "updates cannot be empty"},
      {"digest.update",
       {{"digestId", "d-"}, {"updates", {{"status", "x"}}}},
       -32603,
       "Failed to update digest: digest not found: d-"},
      {"digest.delete", Json::object(), -32602, "digestId is required"},
      {"digest.delete",
       {{"digestId", "ghost"}},
       -32603,
       "Failed to delete digest: digest not found: ghost"},
      {"digest.analyze", Json::object(), -32602, "digestId is required"},
  };
  for (const Case& c : cases) {
    Json err = Error(c.method, c.params);
    EXPECT_EQ(err["code"], c.code) << c.method << " " << c.params.dump();
    EXPECT_EQ(err["message"], c.message) << c.method << " " << c.params.dump();
  }

  Result("digest.update", {{"digestId", "d-1"}, {"updates", {{"status", "finalized"}}}});
  EXPECT_EQ(Stored("d-1")->Status, "finalized");
  // A plain delete only changes the status, so the digest can still be read afterwards.
  // hardDelete, tried on d-2, removes it.
  EXPECT_EQ(Result("digest.delete", {{"digestId", "d-1"}}),
            Json({{"status", "archived"}, {"digestId", "d-1"}}));
  EXPECT_EQ(Stored("d-1")->Status, "archived");
  EXPECT_EQ(Result("digest.delete", {{"digestId", "d-2"}, {"hardDelete", true}}),
            Json({{"status", "deleted"}, {"digestId", "d-2"}}));
  EXPECT_FALSE(Stored("d-2").has_value());
}

TEST_F(DigestMethodsTest, AnalyzeFindsTheDigestBeforeAskingForTheAnalyzer) {
  StoreDigest("abcdef00-0000-0000-0000-000000000000", "one", "draft", "", "",
              At("2026-01-01T10:00:00Z"));
  // No analyzer is set in this test, so the two errors show the order of the checks: an unknown id
  // fails on the lookup, and only an id that is found gets as far as the missing analyzer.
  Json err = Error("digest.analyze", {{"digestId", "ghost"}});
  EXPECT_EQ(err, Json({{"code", -32602}, {"message", "Digest not found"}}));
  err = Error("digest.analyze", {{"digestId", "abcdef"}});
  EXPECT_EQ(err, Json({{"code", -32603},
                       {"message", "Digest analyzer not available (LLM not configured)"}}));
}

TEST_F(DigestMethodsTest, AnAnalysisStartedByPrefixWritesItsStatusToTheFullId) {
  const std::string full = "abcdef00-0000-0000-0000-000000000000";
  StoreDigest(full, "one", "draft", "", "", At("2026-01-01T10:00:00Z"));
  // Both rounds use the same digest, so the second also shows that "failed" replaces the
  // "complete" left by the first.
  for (bool fail : {false, true}) {
    auto analyzer = std::make_shared<FakeAnalyzer>(1, fail);
    daemon_->analyzer = analyzer;
    // The answer repeats the id as it was sent, here the prefix, while the analysis itself must
    // work with the full id.
    EXPECT_EQ(Result("digest.analyze", {{"digestId", "abcdef"}}),
              Json({{"status", "analyzing"}, {"digestId", "abcdef"}}));
    // The request is answered while the analysis may still be running, so the stored status is
    // final only after this.
    analyzer->Wait();
    auto d = Stored(full);
    ASSERT_TRUE(d && d->Analysis);
    EXPECT_EQ(d->Analysis->Status, fail ? "failed" : "complete");
    EXPECT_FALSE(Stored("abcdef").has_value());
  }
}

TEST_F(DigestMethodsTest, TwoAnalysesAtOnceReadOnlyThroughTheirOwnProvider) {
  Save("a.txt", "main text\n", "s1", "create");
  // The same path with different text in another episode, so the content alone tells which episode
  // a provider read from.
  Save("a.txt", "other text\n", "s2", "create", "other");
  const std::string main_snap = Snapshot("main");
  const std::string other_snap = Snapshot("other");
  Json d1 = Result("digest.create", {{"title", "m"},
                                     {"episodeName", "main"},
                                     {"sinceLast", true},
                                     {"currentSnapshotId", main_snap}});
  Json d2 = Result("digest.create", {{"title", "o"},
                                     {"episodeName", "other"},
                                     {"sinceLast", true},
                                     {"currentSnapshotId", other_snap}});
  // 2 makes each analysis wait for the other, so both are under way before either reads its file.
  auto analyzer = std::make_shared<FakeAnalyzer>(2);
  daemon_->analyzer = analyzer;
  // This call must return before its analysis ends: that analysis waits for the second one, which
  // is only requested on the next line.
  Result("digest.analyze", {{"digestId", d1["digestId"]}});
  Result("digest.analyze", {{"digestId", d2["digestId"]}, {"episodeName", "other"}});
  analyzer->Wait();
  std::map<std::string, std::string> read = analyzer->read();
  EXPECT_EQ(read[d1["digestId"]], "main text\n");
  EXPECT_EQ(read[d2["digestId"]], "other text\n");
  // Read directly because Stored looks only in "main". The status shows that the callback, too,
  // wrote to the digest's own episode.
  auto other = crdt_->GetDigest(base::Context::Background(), "other", d2["digestId"]).value();
  ASSERT_TRUE(other && other->Analysis);
  EXPECT_EQ(other->Analysis->Status, "complete");
}

}  // namespace
}  // namespace quirn::service
