// The sync protocol against a scripted fake server: the session opening,
// sync batches keyed by episode and document, the handling of the server's
// messages with the stuck-round breaker and the reset re-sync, routing by
// document type, and the worker pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "pkg/base/hash.h"
#include "pkg/remote/sync_test_fixture_for_test.h"

namespace quirn::remote {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testsupport::FakeSyncServer;

// A file document as the daemon's engine writes one.
void SaveLocal(automerge::AutomergeEngine& engine, const std::string& episode,
               const std::string& path, const std::string& content,
               const std::string& change_type = "create") {
  // Goes through the engine's named call. A failed ASSERT in this helper returns from the helper
  // only, and the test carries on with the failure recorded.
  auto saved = engine.Call("save_file_change", automerge::ValueMap{{"episodeName", episode},
                                                                   {"filePath", path},
                                                                   {"content", content},
                                                                   {"changeType", change_type}});
  ASSERT_TRUE(saved) << saved.error().message();
}

// The content of the engine's document for `path`; empty when it has none.
std::string LocalContent(automerge::AutomergeEngine& engine, const std::string& path) {
  // Looks up the document's ID by path and then the document by ID, in episode "main" only. Each
  // step that fails gives "", so the function can be polled until the expected content appears.
  auto id = engine.Call("get_document_id_for_file",
                        automerge::ValueMap{{"episodeName", "main"}, {"filePath", path}});
  if (!id) return "";
  auto doc =
      engine.Call("get_document_by_id",
                  automerge::ValueMap{{"episodeName", "main"},
                                      {"documentId", automerge::GetText(*id, "documentId")}});
  if (!doc) return "";
  // Points into *doc, so doc has to stay alive until the content is copied out.
  const auto* fields = automerge::FindAs<automerge::ValueMap>(*doc, "document");
  return fields == nullptr ? "" : automerge::GetText(*fields, "content");
}

// Builds a frame as the server would send one. The bytes need not be a real sync message: tests
// that replace the engine's receiver pass a single byte.
std::string SyncFrame(const std::string& id, const std::string& episode, const std::string& bytes) {
  Json j = {{"type", "automerge-sync"},
            {"documentId", id},
            {"episodeName", episode},
            {"syncMessage", base::Base64Encode(bytes)}};
  return base::json::Encode(j);
}

// Adds to the base fixture a client that is already connected, and ways to see what it did:
// TypedFrames reads what reached the server, Rounds what the client logged. Both look at the
// current state only, so tests poll them.
class SyncProtocolTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    UseAgentToken("agent-protocol");
  }

  std::shared_ptr<episode::Manager> Episodes() {
    auto episodes = episode::NewManagerWithCRDT(base::path::Join(root_, ".quirn"), nullptr);
    EXPECT_TRUE(episodes) << episodes.error().message();
    return *episodes;
  }

  // Starts a client against `server` and waits for its "sync-request".
  std::shared_ptr<Sync> Connect(FakeSyncServer& server, SyncOptions options,
                                std::shared_ptr<episode::Manager> episodes = nullptr) {
    auto sync = MakeSync(server.RemoteURL(), std::move(options), std::move(episodes));
    EXPECT_TRUE(sync->Start(base::Context::Background()));
    // conn_ is set after this wait, when the server has the connection. On return the sync-request
    // has arrived too, so the frames of the session opening can be examined at once.
    EXPECT_TRUE(InState(sync, kStateConnected));
    conn_ = server.LastConnection();
    EXPECT_TRUE(server.WaitFor([&] { return !TypedFrames(server, "sync-request").empty(); }));
    return sync;
  }
  std::shared_ptr<Sync> Connect(FakeSyncServer& server) { return Connect(server, Options()); }

  // The client's frames of one type, parsed.
  std::vector<Json> TypedFrames(FakeSyncServer& server, const std::string& type) {
    std::vector<Json> out;
    for (const auto& f : server.FramesOf(conn_)) {
      // Frames that do not parse or are not objects are skipped, not reported.
      auto j = base::json::Parse(f.Text);
      if (j && j->is_object() && base::json::GetString(*j, "type") == type) out.push_back(*j);
    }
    return out;
  }

  // (documentId, episode) of every round the client started.
  std::multiset<std::pair<std::string, std::string>> Rounds() {
    // A multiset, so a document synced twice shows up twice. syncDocument writes this log line
    // before anything can fail, which means that rounds without a sent message are included.
    std::multiset<std::pair<std::string, std::string>> out;
    for (const auto& r : logs_.WithMessage("Starting document sync")) {
      out.emplace(r.attrs.at("documentId"), r.attrs.at("episode"));
    }
    return out;
  }

  // The server's number for the connection under test. Tests that start a client without Connect
  // have to set it before they use TypedFrames.
  int conn_ = 0;
};

// Opens three sessions: without an episode manager, with an empty one and with two episodes. The
// whole text of the frames is compared where possible, because the key order is part of what is
// tested.
TEST_F(SyncProtocolTest, SessionOpensWithTheCatalogAndThenTheSyncRequest) {
  {
    FakeSyncServer server;
    auto sync = Connect(server);
    auto frames = server.FramesOf(conn_);
    ASSERT_FALSE(frames.empty());
    // Without a manager no catalog is sent, so the request is the very first frame.
    EXPECT_EQ(frames[0].Text, R"({"type":"sync-request"})");
    sync->Stop();
  }
  auto episodes = Episodes();
  {
    FakeSyncServer server;
    auto sync = Connect(server, Options(), episodes);
    auto frames = server.FramesOf(conn_);
    ASSERT_GE(frames.size(), 2u);
    // An empty catalog is still sent, as an empty array and ahead of the request.
    EXPECT_EQ(frames[0].Text, R"({"type":"episode-catalog","episodes":[]})");
    EXPECT_EQ(frames[1].Text, R"({"type":"sync-request"})");
    sync->Stop();
  }
  ASSERT_TRUE(episodes->Create(base::Context::Background(), "main", "", "Main episode"));
  ASSERT_TRUE(episodes->Create(base::Context::Background(), "feature", "main", ""));
  {
    FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
    auto sync = Connect(server, Options(), episodes);
    // Newest first; both were made within one second, so either order.
    const std::string catalog_frame = server.FramesOf(conn_)[0].Text;
    EXPECT_TRUE(catalog_frame.starts_with(R"({"type":"episode-catalog","episodes":[{)"));
    // Each entry is matched as a complete object. This also shows that "main", which has no
    // parent, goes out without a "parentEpisode" key.
    EXPECT_THAT(catalog_frame,
                HasSubstr(R"({"name":"feature","parentEpisode":"main","status":"active"})"));
    EXPECT_THAT(catalog_frame, HasSubstr(R"({"name":"main","status":"active"})"));
    ASSERT_TRUE(Eventually([&] { return Logged("Episode catalog acknowledged") == 1; }));
    // Log attributes are compared as text, so the count is "2". The acknowledgment comes from the
    // server with CRDT switched on.
    EXPECT_THAT(LoggedAttr("Episode catalog acknowledged", "episodes"), ElementsAre("2"));
    auto catalog = sync->EpisodeCatalog(base::Context::Background());
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->size(), 2u);
  }
  EXPECT_EQ(base::json::Encode(ToJson(EpisodeCatalogEntry{.Name = "bare"})), R"({"name":"bare"})");
}

// Four rounds are expected: a@e1 and a@e2 from the server's list, b@main and c@e2 from the local
// documents. The document in "old" stays out because that episode is archived.
TEST_F(SyncProtocolTest, BatchSyncsEveryEpisodeCopyAndTheLocalDocumentsOfActiveEpisodes) {
  auto episodes = Episodes();
  ASSERT_TRUE(episodes->Create(base::Context::Background(), "main", "", ""));
  ASSERT_TRUE(episodes->Create(base::Context::Background(), "e1", "", ""));
  ASSERT_TRUE(episodes->Create(base::Context::Background(), "e2", "", ""));
  ASSERT_TRUE(episodes->Create(base::Context::Background(), "old", "", ""));
  ASSERT_TRUE(episodes->Archive(base::Context::Background(), "old"));
  SaveLocal(*engine_, "main", "b.txt", "local b\n");
  SaveLocal(*engine_, "e2", "c.txt", "offline change in another episode\n");
  SaveLocal(*engine_, "old", "d.txt", "archived\n");
  const std::string b = engine_->ListAllDocumentIDs("main").value().at(0);
  const std::string c = engine_->ListAllDocumentIDs("e2").value().at(0);

  FakeSyncServer server;
  std::atomic<int> fired{0};
  auto sync = MakeSync(server.RemoteURL(), Options(), episodes);
  // Set before Start, since a batch takes its copy of the callback when it is queued and one set
  // later could miss it.
  sync->SetOnInitialSyncDone([&] { ++fired; });
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  conn_ = server.LastConnection();
  const std::string a = automerge::GenerateDocumentID();
  // Five entries: one repeats a@e1, one has an empty ID and one is not an object. The last two are
  // dropped while reading, so 3 are logged as received. The repeat goes next, leaving 2, and two
  // local documents bring the batch to 4.
  server.Send(conn_, base::json::Encode(Json{
                         {"type", "sync-response"},
                         {"documents", Json::array({{{"documentId", a}, {"episodeName", "e1"}},
                                                    {{"documentId", a}, {"episodeName", "e2"}},
                                                    {{"documentId", a}, {"episodeName", "e1"}},
                                                    {{"documentId", ""}, {"episodeName", "e1"}},
                                                    "not an object"})}}));
  ASSERT_TRUE(Eventually([&] { return fired == 1; }));
  // The rounds are compared as a whole, so a round too many, such as one for the archived
  // document, fails the test just like a missing one.
  EXPECT_EQ(Rounds(), (std::multiset<std::pair<std::string, std::string>>{
                          {a, "e1"}, {a, "e2"}, {b, "main"}, {c, "e2"}}));
  EXPECT_THAT(LoggedAttr("Received sync-response from server", "documentCount"), ElementsAre("3"));
  EXPECT_THAT(LoggedAttr("Starting sync batch", "docCount"), ElementsAre("4"));
  // The local documents went out, keys in sorted order, base64 padded; the
  // batch is done once they are written, maybe before the server read them.
  auto went_out = [&](const std::string& key) {
    for (const Json& j : TypedFrames(server, "automerge-sync")) {
      if (base::json::GetString(j, "documentId") + "@" + base::json::GetString(j, "episodeName") ==
          key) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(server.WaitFor([&] { return went_out(b + "@main") && went_out(c + "@e2"); }));
  auto syncs = TypedFrames(server, "automerge-sync");
  std::set<std::string> sent;
  for (const auto& f : server.FramesOf(conn_)) {
    if (f.Text.find("automerge-sync") == std::string::npos) continue;
    EXPECT_TRUE(f.Text.starts_with(R"({"documentId":")")) << f.Text;
    // The key order is checked on the raw text, because a parsed object would not show how it was
    // written.
    EXPECT_LT(f.Text.find("\"episodeName\""), f.Text.find("\"syncMessage\""));
    EXPECT_LT(f.Text.find("\"syncMessage\""), f.Text.find("\"type\""));
  }
  for (const Json& j : syncs) {
    const std::string message = base::json::GetString(j, "syncMessage");
    // Padded base64 has a length that is a multiple of four.
    EXPECT_EQ(message.size() % 4, 0u);
    EXPECT_TRUE(base::Base64Decode(message));
    sent.insert(base::json::GetString(j, "documentId") + "@" +
                base::json::GetString(j, "episodeName"));
  }
  EXPECT_TRUE(sent.contains(b + "@main"));
  EXPECT_TRUE(sent.contains(c + "@e2"));

  // A second batch runs its rounds but never fires the callback again.
  server.Send(conn_, R"({"type":"sync-response","documents":[]})");
  ASSERT_TRUE(Eventually([&] { return Logged("Starting sync batch") == 2; }));
  // The server's list is empty this time, so only the two local documents are synced again: 4
  // rounds before and 2 now make 6.
  ASSERT_TRUE(Eventually([&] { return Rounds().size() == 6; }));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Logged("Initial sync batch complete"), 1u);
}

// Covers the two edges of a batch: a response without "documents", which leaves the local
// documents alone to sync, and a batch with nothing in it, which has to complete without any round
// ending.
TEST_F(SyncProtocolTest, MissingDocumentListSyncsEveryLocalDocumentAndAnEmptyBatchFiresAtOnce) {
  SaveLocal(*engine_, "main", "x.txt", "x");
  SaveLocal(*engine_, "main", "y.txt", "y");
  FakeSyncServer server;
  std::atomic<int> fired{0};
  auto sync = MakeSync(server.RemoteURL());
  sync->SetOnInitialSyncDone([&] { ++fired; });
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  conn_ = server.LastConnection();
  server.Send(conn_, R"({"type":"sync-response"})");
  ASSERT_TRUE(Eventually([&] { return fired == 1; }));
  EXPECT_EQ(Rounds().size(), 2u);

  // A second engine in a folder of its own, so its client has no local documents although it
  // shares the test's server.
  auto empty_engine =
      std::make_shared<automerge::AutomergeEngine>(base::path::Join(root_, "empty/.quirn"));
  auto other = NewSync(server.RemoteURL(), std::nullopt, empty_engine, nullptr, "main", nullptr,
                       nullptr, Options());
  ASSERT_TRUE(other);
  std::atomic<int> other_fired{0};
  (*other)->SetOnInitialSyncDone([&] { ++other_fired; });
  ASSERT_TRUE((*other)->Start(base::Context::Background()));
  ASSERT_TRUE(InState(*other, kStateConnected));
  // The second client connected last, so this reaches it and not the first one.
  server.Send(server.LastConnection(), R"({"type":"sync-response","documents":[]})");
  ASSERT_TRUE(Eventually([&] { return other_fired == 1; }));
  // Both clients log to the same place, in the order their batches completed: two documents, then
  // none.
  EXPECT_THAT(LoggedAttr("Initial sync batch complete", "docCount"), ElementsAre("2", "0"));
  (*other)->Stop();
  // This engine was made by the test itself, so the test also shuts it down, after the client that
  // uses it has stopped.
  empty_engine->Shutdown();
}

// Sends one message for each way the handling can turn a message away, then checks that each was
// logged, that no frame was sent in return and that the session survived.
TEST_F(SyncProtocolTest, MalformedAndUnknownServerMessagesAreLoggedAndAnsweredWithNothing) {
  FakeSyncServer server;
  auto sync = Connect(server);
  const std::string id = automerge::GenerateDocumentID();
  // The frames of the session opening are already in; any frame beyond this number would be an
  // answer to one of the messages below.
  const size_t before = server.FramesOf(conn_).size();
  server.Send(conn_, "{not json");
  server.Send(conn_, R"({"type":"automerge-sync","episodeName":"main","syncMessage":"AAAA"})");
  server.Send(conn_,
              R"({"type":"automerge-sync","documentId":")" + id + R"(","syncMessage":"AAAA"})");
  server.Send(conn_,
              R"({"type":"automerge-sync","documentId":")" + id + R"(","episodeName":"main"})");
  // A number in place of the text counts as missing, so together with the message before it the
  // warning about syncMessage appears twice.
  server.Send(conn_, R"({"type":"automerge-sync","documentId":")" + id +
                         R"(","episodeName":"main","syncMessage":7})");
  server.Send(conn_, R"({"type":"automerge-sync","documentId":")" + id +
                         R"(","episodeName":"main","syncMessage":"not base64!"})");
  server.Send(conn_, R"({"type":"error","error":"quota exceeded","code":"E42"})");
  server.Send(conn_, R"({"type":"error","error":"plain"})");
  server.Send(conn_, R"({"type":"mystery"})");
  server.Send(conn_, R"({"no":"type"})");
  // Serves as an end marker. The client handles messages in order, so once this one is logged all
  // the earlier ones have been dealt with.
  server.Send(conn_, R"({"type":"automerge-sync-ack"})");
  ASSERT_TRUE(Eventually([&] { return Logged("Received sync acknowledgment from server") == 1; }));
  EXPECT_EQ(Logged("Failed to parse server message"), 1u);
  EXPECT_EQ(Logged("Received automerge-sync without documentId"), 1u);
  EXPECT_EQ(Logged("Received automerge-sync without episodeName"), 1u);
  EXPECT_EQ(Logged("Received automerge-sync without syncMessage"), 2u);
  EXPECT_EQ(Logged("Failed to decode sync message"), 1u);
  auto errors = logs_.WithMessage("Remote sync error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].attrs["code"], "E42");
  EXPECT_EQ(errors[0].attrs["message"], "quota exceeded");
  // Without a code the attribute is absent, not empty.
  EXPECT_FALSE(errors[1].attrs.contains("code"));
  EXPECT_EQ(errors[1].attrs["message"], "plain");
  // The second entry comes from the message that has no "type" member.
  EXPECT_THAT(LoggedAttr("Received unknown message type", "type"), ElementsAre("mystery", ""));
  EXPECT_EQ(server.FramesOf(conn_).size(), before);
  EXPECT_TRUE(sync->IsConnected());
}

// Follows the breaker over 27 messages: it trips at the 5th, then a change restarts the count, and
// three more trips exhaust the fresh starts. The replaced receiver decides whether a message
// counts as a change, so the counts do not depend on real document contents.
TEST_F(SyncProtocolTest, UnchangedRoundsTripTheBreakerOnTheFifthReply) {
  // Each server message leaves the document as it is and asks for a reply,
  // unless the script says otherwise.
  auto changes = std::make_shared<std::vector<bool>>();
  // The receiver runs on the client's side while the test refills the script, so both take this
  // mutex.
  auto mu = std::make_shared<std::mutex>();
  engine_->SetSyncReceiverForTesting(
      [changes, mu](automerge::ffi::Doc&, automerge::ffi::SyncState&,
                    const automerge::Bytes&) -> Result<automerge::ffi::SyncResult> {
        std::lock_guard lock(*mu);
        bool changed = false;
        // The script is used up from the front, one entry per message. Once it is empty, every
        // message counts as unchanged.
        if (!changes->empty()) {
          changed = changes->front();
          changes->erase(changes->begin());
        }
        // The reply only has to be non-empty for the breaker to count toward a trip; the client
        // passes the bytes on without reading them.
        return automerge::ffi::SyncResult{changed, automerge::Bytes{1, 2, 3}};
      });
  SaveLocal(*engine_, "main", "stuck.txt", "stuck");
  const std::string id = engine_->ListAllDocumentIDs("main").value().at(0);
  FakeSyncServer server;
  auto sync = Connect(server);
  auto replies = [&] {
    size_t n = 0;
    for (const Json& j : TypedFrames(server, "automerge-sync")) {
      // The comparison adds 1 for a match and 0 otherwise.
      n += base::json::GetString(j, "documentId") == id;
    }
    return n;
  };
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) server.Send(conn_, SyncFrame(id, "main", "\x01"));
  };
  // Replies one to four carry the receiver's bytes. The fifth message trips the breaker, and its
  // reply is the opening message of the fresh state, so five frames go out all the same.
  send(5);
  ASSERT_TRUE(Eventually([&] { return Logged("Received automerge-sync message") == 5; }));
  // The fifth reply is replaced by the opening message of a fresh state,
  // which tells the server all this side has; nothing is called
  // synchronized.
  ASSERT_TRUE(Eventually([&] { return Logged("Sent sync response") == 5; }));
  ASSERT_TRUE(Eventually([&] { return replies() >= 5u; }));
  EXPECT_EQ(replies(), 5u);
  EXPECT_THAT(
      LoggedAttr("Breaking stuck sync loop — document unchanged for too many rounds", "rounds"),
      ElementsAre("5"));
  EXPECT_EQ(Logged("Document synchronized"), 0u);
  // The count starts again; a changing message in between restarts it too.
  {
    std::lock_guard lock(*mu);
    *changes = {false, false, true};
  }
  // The count runs 1, 2, back to nothing at the change, then 1, 2, 3, 4. It stays below five, so
  // the breaker does not trip, and it stands at 4 when the next part begins.
  send(7);
  ASSERT_TRUE(Eventually([&] { return Logged("Received automerge-sync message") == 12; }));
  ASSERT_TRUE(Eventually([&] { return Logged("Sent sync response") == 12; }));
  ASSERT_TRUE(Eventually([&] { return replies() >= 12u; }));
  EXPECT_EQ(Logged("Breaking stuck sync loop — document unchanged for too many rounds"), 1u);
  // A loop that comes back after three fresh starts is given up for the
  // session rather than reported synchronized.
  send(15);
  // With the count at 4, the 1st, 6th and 11th of the fifteen messages trip the breaker. Those are
  // trips two, three and four, and the fourth is over the limit of three.
  ASSERT_TRUE(Eventually([&] { return Logged("Received automerge-sync message") == 27; }));
  ASSERT_TRUE(Eventually([&] {
    return Logged("Document not in step with the server; giving up until the next session") == 1;
  }));
  EXPECT_EQ(Logged("Breaking stuck sync loop — document unchanged for too many rounds"), 4u);
  // The frame can reach the server before its log line is written.
  ASSERT_TRUE(Eventually([&] { return replies() >= 26u; }));
  ASSERT_TRUE(Eventually([&] { return Logged("Sent sync response") >= 26u; }));
  // 27 messages came in and each got one reply, except the one at which the client gave up: 26.
  EXPECT_EQ(Logged("Sent sync response"), 26u);
  EXPECT_EQ(replies(), 26u);
  EXPECT_EQ(Logged("Document synchronized"), 0u);
}

// The server loses its storage, changes a document while the client is
// away, and loses a frame in a drop: every new session starts from fresh
// sync states, so each round sends what the server lacks and fetches what it
// has.
class SyncSessionTest : public SyncProtocolTest {
 protected:
  bool ServerHas(FakeSyncServer& server, const std::string& path, const std::string& content) {
    // The document may not exist on the server yet, so the ID is looked up afresh on each check.
    return server.WaitFor([&] {
      const std::string id = server.DocumentForPath("main", path);
      return !id.empty() && server.DocumentText("main", id, "content") == content;
    });
  }
  // Waits for the session to end and lets the 1 s wait before the next pass.
  void Reconnect(FakeSyncServer& server, const std::shared_ptr<Sync>& sync, size_t upgrades) {
    // Works only after something has ended the session. The upgrades argument is the total number
    // of connections the server should have seen, the first one included: 2 after the first
    // reconnect.
    ASSERT_TRUE(InState(sync, kStateReconnecting));
    // The clock may move only once the client is waiting on it. An advance before that would pass
    // unnoticed and the client would then wait on a clock that stands still.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(1s);
    ASSERT_TRUE(server.WaitForUpgrades(upgrades));
    ASSERT_TRUE(InState(sync, kStateConnected));
  }
};

// The client had already sent everything, so a sync state kept across the restart would leave it
// with nothing to say. Each document can return to the empty server only because the new session
// forgets those states.
TEST_F(SyncSessionTest, AServerThatRestartsEmptyGetsEveryDocumentBack) {
  const std::vector<std::string> paths = {"a.txt", "b.txt", "dir/c.txt"};
  for (const std::string& p : paths) SaveLocal(*engine_, "main", p, "content of " + p);
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  auto sync = Connect(server);
  for (const std::string& p : paths) ASSERT_TRUE(ServerHas(server, p, "content of " + p)) << p;

  // Done twice, since the session after a restart must itself be able to recover from another one.
  // The first connection and the restarts add up to 2 and then 3 upgrades.
  for (size_t restart = 1; restart <= 2; ++restart) {
    server.RestartEmpty();
    Reconnect(server, sync, 1 + restart);
    for (const std::string& p : paths) {
      ASSERT_TRUE(ServerHas(server, p, "content of " + p)) << p << " after restart " << restart;
    }
  }
  // Each round found something to send; a round on a stale state could have come up empty.
  EXPECT_EQ(Logged("No sync message generated; document may not exist locally"), 0u);
}

TEST_F(SyncSessionTest, AChangeMadeElsewhereDuringAnOutageIsFetchedAtTheReconnect) {
  SaveLocal(*engine_, "main", "x.txt", "one\n");
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  auto sync = Connect(server);
  ASSERT_TRUE(ServerHas(server, "x.txt", "one\n"));
  const std::string id = server.DocumentForPath("main", "x.txt");
  // Waits until the first exchange is finished, so the edit below is the only difference between
  // the two sides.
  ASSERT_TRUE(Eventually([&] { return Logged("Document synchronized") >= 1; }));

  // The edit is made while the server is stopped, so no live session can carry it. The client can
  // learn of it only from the exchange at the reconnect.
  server.Stop();
  server.EditDocument("main", id, [](automerge::ffi::Doc& doc) {
    auto [text, ok] = doc.GetObjID(automerge::ffi::kRoot, "content");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(doc.UpdateText(text, "one\ntwo from elsewhere\n"));
  });
  server.Start();
  Reconnect(server, sync, 2);
  EXPECT_TRUE(Eventually([&] {
    return LocalContent(*engine_, "x.txt") == "one\ntwo from elsewhere\n";
  })) << LocalContent(*engine_, "x.txt");
}

TEST_F(SyncSessionTest, AChangeWhoseFrameIsLostInADropAndTheNextOneBothArrive) {
  SaveLocal(*engine_, "main", "f.txt", "v1");
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  auto sync = Connect(server);
  ASSERT_TRUE(ServerHas(server, "f.txt", "v1"));
  const std::string id = server.DocumentForPath("main", "f.txt");

  auto lost = std::make_shared<std::atomic<int>>(0);
  // Loses exactly the first sync frame from here on: fetch_add returns the old value, which is 0
  // once. Other frames fail the first test and are not counted.
  server.SetLoseFrames([lost](int, const std::string& text) {
    return text.find("automerge-sync") != std::string::npos && lost->fetch_add(1) == 0;
  });
  SaveLocal(*engine_, "main", "f.txt", "v2", "modify");
  sync->SyncDocument(id, "main");
  ASSERT_TRUE(server.WaitFor([&] { return lost->load() >= 1; }));
  // The lost frame comes with a dropped connection, so the client has to reconnect. Its new
  // session sends v2 again, although the client had written it once already.
  Reconnect(server, sync, 2);
  EXPECT_TRUE(ServerHas(server, "f.txt", "v2"));

  // A further change on top of the one that was lost. It shows that the exchange is sound again
  // and did not recover for v2 alone.
  SaveLocal(*engine_, "main", "f.txt", "v3", "modify");
  sync->SyncDocument(id, "main");
  EXPECT_TRUE(ServerHas(server, "f.txt", "v3"));
}

// Two resets arrive before the clock moves, so they have to share a single re-sync. Time is driven
// by hand to pin the delay to exactly 200 ms.
TEST_F(SyncProtocolTest, SyncStateResetReSyncsOnce200msLater) {
  engine_->SetSyncReceiverForTesting(
      [](automerge::ffi::Doc&, automerge::ffi::SyncState&,
         const automerge::Bytes&) -> Result<automerge::ffi::SyncResult> {
        // The engine reports a failure with this text as a reset sync state, which is the error
        // the client recovers from.
        return Fail("receive: PatchLogMismatch");
      });
  SaveLocal(*engine_, "main", "reset.txt", "reset");
  const std::string id = engine_->ListAllDocumentIDs("main").value().at(0);
  FakeSyncServer server;
  auto sync = Connect(server);
  server.Send(conn_, SyncFrame(id, "main", "\x01"));
  server.Send(conn_, SyncFrame(id, "main", "\x02"));
  ASSERT_TRUE(Eventually([&] { return Logged("Sync state reset, re-sync already pending") == 1; }));
  EXPECT_EQ(Logged("Sync state reset, re-initiating sync"), 1u);
  EXPECT_TRUE(Rounds().empty());
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  // One millisecond short of the delay: the timer must still be waiting and no round may have
  // started. The next advance completes the 200 ms.
  clock_->Advance(199ms);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_TRUE(Rounds().empty());
  clock_->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Rounds().size() == 1; }));
  EXPECT_EQ(*Rounds().begin(), std::make_pair(id, std::string("main")));
  // The pending mark is gone: the next reset schedules again.
  ASSERT_TRUE(Eventually([&] { return Logged("Sent sync message") == 1; }));
  server.Send(conn_, SyncFrame(id, "main", "\x03"));
  ASSERT_TRUE(Eventually([&] { return Logged("Sync state reset, re-initiating sync") == 2; }));
}

// What the routing step hands documents to.
class RecordingHandlers : public FileDocumentHandler, public SessionDocumentHandler {
 public:
  // Calls come from the client's side while the test reads them, so the list is guarded by mu.
  Status HandleFileDocument(const std::string& id, const std::string& ep, bool changed) override {
    std::lock_guard lock(mu);
    calls.push_back("file " + id + " " + ep + (changed ? " changed" : ""));
    return Ok();
  }
  Status HandleSessionDocument(const std::string& id, const std::string& ep) override {
    std::lock_guard lock(mu);
    calls.push_back("session " + id + " " + ep);
    // Fails on purpose, to show that a failing handler is logged and does not stop the exchange.
    return Fail("mapping file is read-only");
  }
  std::vector<std::string> Calls() {
    // Returns a copy, so the test can examine the calls without holding the lock.
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(SyncProtocolTest, ReceivedDocumentsAreRoutedByTheirType) {
  FakeSyncServer server(FakeSyncServer::Options{.CRDT = true});
  const std::string file_id = automerge::GenerateDocumentID();
  const std::string session_id = automerge::GenerateDocumentID();
  server.PutFileDocument({.ID = file_id, .Path = "a.txt", .Content = "from server"});
  server.PutSessionDocument("main", session_id, "s-1");

  auto handlers = std::make_shared<RecordingHandlers>();
  // Only a session handler: the file is not applied, and its round goes on.
  {
    auto sync = MakeSync(server.RemoteURL());
    // No file handler is set. The session handler alone is enough for documents to be routed by
    // type.
    sync->SetPostSyncSessionHandler(handlers);
    ASSERT_TRUE(sync->Start(base::Context::Background()));
    ASSERT_TRUE(Eventually([&] { return handlers->Calls().size() >= 1; }));
    ASSERT_TRUE(Eventually([&] { return Logged("Failed to update session mapping") >= 1; }));
    // The handler may be called several times for the same document, once per message, so each
    // call is checked and not their number. The wait above makes sure there is at least one.
    EXPECT_THAT(handlers->Calls(), ::testing::Each("session " + session_id + " main"));
    // The engine knows the type, so the file document was received and merged even though nobody
    // applied it.
    ASSERT_TRUE(Eventually(
        [&] { return engine_->GetDocumentType("main", file_id).value_or("") == "file"; }));
    sync->Stop();
  }
  EXPECT_EQ(Logged("PostSync applying file document"), 0u);
  EXPECT_GE(Logged("Successfully handled file document") + Logged("Document synchronized") +
                Logged("Sent sync response"),
            1u);
}

TEST_F(SyncProtocolTest, SyncDocumentWhileDisconnectedSendsNothingEver) {
  SaveLocal(*engine_, "main", "later.txt", "later");
  const std::string id = engine_->ListAllDocumentIDs("main").value().at(0);
  FakeSyncServer server;
  auto sync = MakeSync(server.RemoteURL());
  // Not connected yet, so the call returns without queueing anything.
  sync->SyncDocument(id, "main");
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  conn_ = server.LastConnection();
  // Once the request is in, the opening is over. The server sends no sync-response here, so a
  // round could only come from the call made before Start.
  ASSERT_TRUE(server.WaitFor([&] { return !TypedFrames(server, "sync-request").empty(); }));
  EXPECT_TRUE(TypedFrames(server, "automerge-sync").empty());
  EXPECT_TRUE(Rounds().empty());
  // Connected, the same call queues a round.
  sync->SyncDocument(id, "main");
  ASSERT_TRUE(server.WaitFor([&] { return TypedFrames(server, "automerge-sync").size() == 1; }));
}

// Two messages have an episode name that points out of its folder and two have such a document ID.
// The engine must refuse each of them before anything is created on disk.
TEST_F(SyncProtocolTest, ServerChosenNamesNeverLeaveTheEpisodesFolder) {
  FakeSyncServer server;
  auto sync = Connect(server);
  // A real document supplies a valid sync message, so the names are the only thing left that can
  // make the messages fail.
  auto donor = automerge::ffi::NewDoc();
  ASSERT_TRUE(donor->PutString(automerge::ffi::kRoot, "filePath", "x"));
  ASSERT_TRUE(donor->Commit("{}", 0));
  auto state = automerge::ffi::NewSyncState();
  auto message = donor->GenerateSyncMessage(*state).value();
  const std::string bytes(message.begin(), message.end());
  const std::string outside = base::path::Join(root_, "outside");
  ASSERT_TRUE(base::MakeDirs(outside, 0755));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {automerge::GenerateDocumentID(), "../x"},
      {automerge::GenerateDocumentID(), "../../outside"},
      {"../../../etc/x", "main"},
      {"../../../../outside/y", "main"},
  };
  for (const auto& [id, episode] : cases) server.Send(conn_, SyncFrame(id, episode, bytes));
  // All four fail in the engine's receive step, which comes before the episode is ensured and the
  // document routed, so neither of those sees the names.
  ASSERT_TRUE(Eventually([&] { return Logged("Failed to process sync message") == 4; }));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_FALSE(std::filesystem::exists(base::path::Join(root_, ".quirn/x")));
  EXPECT_FALSE(std::filesystem::exists(base::path::Join(root_, "x")));
  // A refused message costs only itself; the session goes on.
  EXPECT_TRUE(sync->IsConnected());
}

TEST_F(SyncProtocolTest, FrameOverTheLimitEndsTheSession) {
  FakeSyncServer server;
  SyncOptions options = Options();
  // Low enough for a small test frame to exceed it, while the ordinary messages of the session
  // still fit.
  options.MaxIncomingFrameBytes = 4096;
  auto sync = Connect(server, options);
  server.Send(conn_, R"({"type":"automerge-sync-ack"})");
  // The content does not matter: the read fails on the size before the text is parsed.
  server.Send(conn_, std::string(5000, ' '));
  ASSERT_TRUE(InState(sync, kStateReconnecting));
  // The smaller message sent first was still handled, so the limit ends the session only at the
  // frame that breaks it.
  EXPECT_EQ(Logged("Received sync acknowledgment from server"), 1u);
  auto records = logs_.WithMessage("Remote sync message too large");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::kError);
  EXPECT_EQ(records[0].attrs["limit"], "4096");
  EXPECT_THAT(records[0].attrs["error"], HasSubstr("more than 4096 bytes"));
  EXPECT_FALSE(sync->IsConnected());
}

TEST(SyncWorkerPoolTest, StopRunsTheDoneOfQueuedRoundsAndWaitsForRunningOnes) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  // Two workers, both held in the wait until release is set. This fixes which rounds are running
  // and which are still queued when Stop is called.
  syncWorkerPool pool(2, [&](const std::string&, const std::string&) {
    ++running;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    ++finished;
  });
  std::vector<std::string> done;
  std::mutex done_mu;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pool.Enqueue("doc" + std::to_string(i), "main", [&, i] {
      std::lock_guard lock(done_mu);
      done.push_back("doc" + std::to_string(i));
    }));
  }
  while (running < 2) std::this_thread::yield();
  // Stop blocks until the running rounds are done, and these wait for the test, so it has to run
  // on another thread.
  std::thread stopper([&] { pool.Stop(); });
  // The ten queued rounds are dropped, in queue order, before the running
  // two finish.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(done_mu);
      if (done.size() == 10) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(done_mu);
    // The workers took doc0 and doc1, so the queued rest runs from doc2 to doc11.
    EXPECT_EQ(done.front(), "doc2");
    EXPECT_EQ(done.back(), "doc11");
  }
  // The callbacks of the dropped rounds ran while both workers were still held, so Stop does not
  // wait for the workers before it empties the queue.
  EXPECT_EQ(finished, 0);
  {
    std::lock_guard lock(mu);
    // Set under the mutex the workers wait with, so neither can miss it between testing the flag
    // and going to sleep.
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(finished, 2);
  // Ten dropped rounds and two finished ones: the callback ran once for each queued round,
  // whichever way the round ended.
  EXPECT_EQ(done.size(), 12u);
  bool ran = false;
  // A stopped pool refuses the round but runs its callback before returning. The sync batch relies
  // on this: its countdown would otherwise never reach zero.
  EXPECT_FALSE(pool.Enqueue("late", "main", [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quirn::remote
