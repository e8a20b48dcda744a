// The session summaries of a real daemon: the built program started with
// `quirn service start` in a temporary git project whose session documents,
// file documents and journal versions were written through the document
// manager and the journal before the start; the session methods and the
// timeline asked over the daemon's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/enrichment/session_records.h"
#include "pkg/git/test_repo_for_test.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/testing/daemon_project_fixture_for_test.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/child_env.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using testing::Eventually;
using testing::RawPeer;

// Seeds a temporary git project, starts the built program as its daemon and checks over the socket
// which store each session method answers from. The order matters: both stores are written and
// closed before the daemon starts, and the socket is dialled only after that. Document and journal
// titles differ on purpose in the seed data, so a title in a reply tells its source. One
// connection and one request counter serve all calls of a test.
const base::Time kStart = base::Now() - std::chrono::hours(2);

// Seed times count from two hours before the run, so even the latest, At(20), lies an hour and
// forty minutes in the past.
base::Time At(int minutes) { return kStart + std::chrono::minutes(minutes); }

class SessionDaemonTest : public ::testing::Test {
 protected:
  SessionDaemonTest() : repo_("quirn-sessions-proj-") {}

  void SetUp() override {
    home_ = base::MakeTempDir("", "quirn-sessions-home-").value();
    ASSERT_TRUE(testsupport::MakeDaemonProject(repo_.dir()));
    repo_.Commit("a.txt", "one\n");
    // An ASSERT inside Seed returns only from Seed; this wrapper makes SetUp stop as well, so no
    // daemon starts on half-written data.
    ASSERT_NO_FATAL_FAILURE(Seed());
    auto start = Quirn({"service", "start"});
    ASSERT_EQ(start.exit_code, 0) << start.stderr_text << start.stdout_text;
    // Set before waiting for the socket, so TearDown stops the daemon even when no connection is
    // ever made.
    started_ = true;
    // The socket may not accept connections at once, so each try dials with a new peer until one
    // connects.
    ASSERT_TRUE(Eventually([&] {
      peer_ = std::make_unique<RawPeer>(repo_.dir() + "/.quirn/daemon.sock");
      return peer_->ok();
    }));
  }
  void TearDown() override {
    // The connection is closed before the daemon is asked to stop.
    peer_.reset();
    if (started_) (void)Quirn({"service", "stop"});
    (void)base::RemoveAll(home_);
  }

  // Two exchanges of session "sess-doc" (their files, their session
  // document with summary version 2, versions 1 and 2 in the journal) and
  // a session "sess-journal" that only the journal knows.
  void Seed() {
    const base::Context ctx = base::Context::Background();
    auto documents = crdt::NewManagerWithProjectRoot(repo_.dir(), repo_.dir() + "/.quirn").value();
    // SaveFileChange takes no episode argument, so the active one is set first. It has to be the
    // "main" that the session calls and the journal path below name outright.
    ASSERT_TRUE(documents->SetActiveEpisode("main"));
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"sess-doc:0", "Write the parser"}, {"sess-doc:1", "Test the parser"}};
    // The first round gives parser.go in sess-doc:0 at minute 0, the second parser_test.go in
    // sess-doc:1 at minute 10.
    for (size_t i = 0; i < exchanges.size(); ++i) {
      crdt::FileChange change;
      change.FilePath = i == 0 ? "parser.go" : "parser_test.go";
      change.Content = "package parser // " + std::to_string(i) + "\n";
      change.ExchangeID = exchanges[i].first;
      change.ChangeType = "create";
      change.Timestamp = At(static_cast<int>(i) * 10);
      change.SessionID = "sess-doc";
      change.AgentType = "claude-code";
      change.UserPrompt = exchanges[i].second;
      ASSERT_TRUE(documents->SaveFileChange(change));
      // The same content goes into the working tree, so the files on disk agree with their
      // documents when the daemon starts.
      repo_.Write(change.FilePath, change.Content);

      crdt::SessionExchange x;
      // Shares its id, time and prompt with the file change above, so the file document and the
      // session document describe the same exchange.
      x.ExchangeID = exchanges[i].first;
      x.Timestamp = change.Timestamp;
      x.UserPrompt = exchanges[i].second;
      x.AgentType = "claude-code";
      x.Files = {{change.FilePath, "create"}};
      ASSERT_TRUE(documents->SaveSessionEnrichmentExchange(ctx, "main", "sess-doc", x));
    }
    crdt::SessionEnrichment summary;
    summary.Version = 2;
    // Differs from the journal's "sess-doc version 2" although both carry version 2; the test
    // tells the two stores apart by this.
    summary.Title = "A parser with its tests";
    ASSERT_TRUE(documents->UpdateSessionEnrichmentMetadata(ctx, "main", "sess-doc", summary));
    // Closes the document manager before the daemon opens the same project.
    ASSERT_TRUE(documents->Shutdown());

    auto journal =
        journal::NewSQLiteJournal(repo_.dir() + "/.quirn/episodes/main/db/journal.db").value();
    // Appends one summary version to the journal. For example, ("sess-doc", 2, 15) is titled
    // "sess-doc version 2" and generated at minute 15; the start is minute 0 for all of them.
    auto version = [&](std::string session, int64_t v, int minutes) {
      enrichment::SessionEnrichment s;
      s.SessionID = std::move(session);
      s.EpisodeID = "main";
      s.Version = v;
      s.Title = s.SessionID + " version " + std::to_string(v);
      s.AgentType = "claude-code";
      s.StartedAt = At(0);
      s.GeneratedAt = At(minutes);
      ASSERT_TRUE(
          journal::AppendWithOutbox(ctx, nullptr, *journal, enrichment::SessionEnrichmentEntry(s)));
    };
    version("sess-doc", 1, 5);
    version("sess-doc", 2, 15);
    // This session gets no document, which makes it the case for the fallback to the journal.
    version("sess-journal", 1, 20);
    ASSERT_TRUE(journal->Close(ctx));
  }

  // Runs the built program in the project folder with the test's own home, for at most 90 seconds.
  // If it cannot be run, the failure is recorded and a default result returned, so the caller
  // still goes on to its own checks.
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

  // Raises the counter before use, so ids start at 1 and no two calls of a test share one.
  Json Call(std::string_view method, const Json& params) {
    return peer_->Call(method, params.dump(), ++id_);
  }
  // Mostly feeds failure messages; a missing log gives a marker text, not an error.
  std::string Log() const {
    return base::ReadFile(repo_.dir() + "/.quirn/service.log").value_or("<no log>");
  }

  git::testing::TestRepo repo_;
  std::string home_;
  bool started_ = false;
  std::unique_ptr<RawPeer> peer_;
  int id_ = 0;
};

TEST_F(SessionDaemonTest, TheSessionMethodsAndTheTimelineAnswerFromTheStoredSummaries) {
  // The session documents answer the listing; the journal-only session is
  // not among them.
  Json list = Call("session.list", Json::object());
  ASSERT_TRUE(list.contains("result")) << list.dump() << Log();
  ASSERT_EQ(list["result"].size(), 1u) << list.dump();
  EXPECT_EQ(list["result"][0]["sessionId"], "sess-doc");
  EXPECT_EQ(list["result"][0]["title"], "A parser with its tests");
  // The ids come in the order the exchanges happened, minute 0 before minute 10.
  EXPECT_EQ(list["result"][0]["exchangeIds"], Json({"sess-doc:0", "sess-doc:1"}));

  Json got = Call("session.get", {{"sessionId", "sess-doc"}});
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(got["result"]["version"], 2);
  // The seed never sets a count; 2 follows from the two exchanges saved into the session document.
  EXPECT_EQ(got["result"]["exchangeCount"], 2);
  // Without a document the journal's newest version answers.
  got = Call("session.get", {{"sessionId", "sess-journal"}});
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(got["result"]["title"], "sess-journal version 1");

  Json history = Call("session.history", {{"sessionId", "sess-doc"}});
  ASSERT_TRUE(history.contains("result")) << history.dump();
  ASSERT_EQ(history["result"].size(), 2u);
  // History reads the journal, newest version first, so its titles are the journal's and not the
  // document's.
  EXPECT_EQ(history["result"][0]["title"], "sess-doc version 2");
  EXPECT_EQ(history["result"][1]["title"], "sess-doc version 1");

  Json detail = Call("getSessionEnrichment", {{"sessionId", "sess-doc"}});
  ASSERT_TRUE(detail.contains("result")) << detail.dump();
  // The detail call gives the document's title, unlike the history above for the same session.
  EXPECT_EQ(detail["result"]["enrichment"]["title"], "A parser with its tests");
  ASSERT_EQ(detail["result"]["exchanges"].size(), 2u) << detail.dump();
  EXPECT_EQ(detail["result"]["exchanges"][0]["userPrompt"], "Write the parser");

  // An unknown session: not found, as the methods answer it.
  EXPECT_EQ(Call("session.get", {{"sessionId", "ghost"}})["error"],
            Json({{"code", -32602}, {"message", "Session ghost not found"}}));
  // The same unknown id gives a different code and text here than in session.get, while the
  // history below answers with an empty list and no error.
  EXPECT_EQ(Call("getSessionEnrichment", {{"sessionId", "ghost"}})["error"],
            Json({{"code", -32603}, {"message", "Session not found"}}));
  EXPECT_EQ(Call("session.history", {{"sessionId", "ghost"}})["result"], Json::array());

  // The timeline shows the session, its exchanges nested inside it.
  Json timeline = Call("timeline.get", {{"expandSessions", true}});
  ASSERT_TRUE(timeline.contains("result")) << timeline.dump();
  std::vector<std::string> sessions;
  for (const Json& e : timeline["result"]["Entries"]) {
    // The timeline may hold entries of other types, so only session entries are collected.
    if (e["Type"] != "session") continue;
    sessions.push_back(e["SessionID"]);
    // Both the count and the nested list are checked, since expandSessions asks for the exchanges
    // themselves.
    EXPECT_EQ(e["ExchangeCount"], 2) << e.dump();
    EXPECT_EQ(e["Exchanges"].size(), 2u) << e.dump();
  }
  // Exactly one match is required, so the session known only to the journal must not appear in the
  // timeline.
  EXPECT_THAT(sessions, ElementsAre("sess-doc")) << timeline.dump();

  // The log has to show that the daemon set up the session service and joined the timeline to it.
  const std::string log = Log();
  EXPECT_NE(log.find("Session enrichment service initialized"), std::string::npos) << log;
  EXPECT_NE(log.find("Timeline service wired to session enricher"), std::string::npos);
}

}  // namespace
}  // namespace quirn::service
