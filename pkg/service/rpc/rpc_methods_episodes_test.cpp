// The episode methods: over the socket of a real daemon child, and on a
// server whose daemon has no episodes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/crdt/document.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

using base::json::Json;
using base::json::OrderedJson;
using testing::RawPeer;

// The daemon runs as a child process on the project directory root_, so these tests reach it only
// through its files and its socket. SeedMain writes the `.quirn` directory first, the test then
// starts the child on the same root, and Call sends requests over a RawPeer connected to Socket().
class EpisodeMethodsDaemonTest : public testing::ProjectTest {
 protected:
  std::string Socket() const { return root_ + "/.quirn/daemon.sock"; }

  // Two files in the main episode's documents, written before the daemon
  // starts.
  void SeedMain() {
    auto crdt = crdt::NewManagerWithProjectRoot(root_, root_ + "/.quirn").value();
    ASSERT_TRUE(crdt->SetActiveEpisode("main"));
    // "package b" is 9 bytes long, which is the size the single-file snapshot check expects later
    // on.
    for (const auto& [path, content] :
         {std::pair<std::string, std::string>{"a.txt", "alpha"}, {"src/b.go", "package b"}}) {
      crdt::FileChange c;
      c.FilePath = path;
      c.Content = content;
      c.ChangeType = "create";
      c.ExchangeID = "ex1";
      c.Timestamp = base::FromUnixSeconds(1700000000);
      auto saved = crdt->SaveFileChangeToEpisode(base::Context::Background(), "main", c);
      ASSERT_TRUE(saved) << saved.error().message();
    }
    // This manager has to be closed before the child opens the same `.quirn` directory.
    ASSERT_TRUE(crdt->Shutdown());
  }

  // Sends one request and returns the whole reply.
  Json Call(RawPeer& peer, const std::string& method, const char* params = nullptr) {
    // id_ goes up before the send, so once the call returns it still holds the id of that request.
    // Null params are passed on as an empty view, which is how the tests provoke the "unexpected
    // end of JSON input" reply.
    return peer.Call(method, params ? std::string_view(params) : std::string_view(), ++id_);
  }
  // Gathers the names in a set, so the checks do not depend on the order in which episodes are
  // listed.
  static std::set<std::string> Names(const Json& list) {
    std::set<std::string> names;
    for (const Json& e : list) names.insert(e["name"].get<std::string>());
    return names;
  }
  // Builds the whole error object. Since the tests compare it for equality, an extra member in the
  // reply would fail them too.
  static Json Error(std::string message) {
    return Json{{"code", -32000}, {"message", std::move(message)}};
  }

  int id_ = 0;
};

// The steps build on each other: "feat" is a child of "main", "old" is created without a source
// and archived, and the later list, diff and error checks rely on both. The switch comes last
// because it restarts the episode services under the open connection.
TEST_F(EpisodeMethodsDaemonTest, EpisodeMethodsOverTheDaemonsSocket) {
  SeedMain();
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  auto child = testsupport::DaemonChild::Start(root_, options);
  ASSERT_TRUE(child) << child.error().message();
  RawPeer peer(Socket());
  ASSERT_TRUE(peer.ok());

  // The reply is stored first because id_ is read in the comparison, and the order in which
  // function arguments are evaluated is unspecified.
  Json created = Call(peer, "episode.create", R"({"name":"feat","from":"main","description":"d"})");
  EXPECT_EQ(created, (Json{{"jsonrpc", "2.0"},
                           {"result", {{"status", "created"}, {"name", "feat"}}},
                           {"id", id_}}));
  ASSERT_TRUE(Call(peer, "episode.create", R"({"name":"old"})").contains("result"));
  EXPECT_EQ(Call(peer, "episode.archive", R"({"name":"old"})")["result"],
            (Json{{"status", "archived"}, {"name", "old"}}));

  Json listed = Call(peer, "episode.list")["result"];
  EXPECT_EQ(listed["active"], "main");
  EXPECT_EQ(Names(listed["episodes"]), (std::set<std::string>{"feat", "main"}));
  Json all = Call(peer, "episode.list", R"({"includeArchived":true})")["result"];
  EXPECT_EQ(Names(all["episodes"]), (std::set<std::string>{"feat", "main", "old"}));
  // The name check above has already shown that "feat" and "main" are in the list, so these
  // conditions do not hide a missing entry.
  for (const Json& e : all["episodes"]) {
    if (e["name"] == "feat") {
      EXPECT_EQ(e["parentEpisode"], "main");
      EXPECT_EQ(e["description"], "d");
      EXPECT_EQ(e["status"], "active");
    }
    if (e["name"] == "main") {
      EXPECT_FALSE(e.contains("parentEpisode"));
    }
  }

  // Absent params fail while decoding, whereas a blank episode name decodes well and is then
  // refused as missing.
  EXPECT_EQ(Call(peer, "episode.snapshot")["error"],
            Error("decode params: unexpected end of JSON input"));
  EXPECT_EQ(Call(peer, "episode.snapshot", R"({"episode":"  "})")["error"],
            Error("episode is required"));
  // Without `file` the reply lists each path with size 0 and no content; naming a file brings its
  // real size and text.
  EXPECT_EQ(
      Call(peer, "episode.snapshot", R"({"episode":"main"})")["result"],
      (Json{{"episode", "main"},
            {"files", {{{"path", "a.txt"}, {"size", 0}}, {{"path", "src/b.go"}, {"size", 0}}}}}));
  EXPECT_EQ(Call(peer, "episode.snapshot", R"({"episode":"main","file":"src/b.go"})")["result"],
            (Json{{"episode", "main"},
                  {"files", {{{"path", "src/b.go"}, {"size", 9}, {"content", "package b"}}}}}));
  // An unknown file is no error: the call succeeds with an empty list.
  EXPECT_EQ(Call(peer, "episode.snapshot", R"({"episode":"main","file":"nope"})")["result"],
            (Json{{"episode", "main"}, {"files", Json::array()}}));

  // Only a source: compared with the running episode.
  Json diff = Call(peer, "episode.diff", R"({"source":"feat"})")["result"];
  EXPECT_EQ(diff["Left"], "feat");
  EXPECT_EQ(diff["Right"], "main");
  EXPECT_EQ(diff["Identical"], (Json{"a.txt", "src/b.go"}));
  EXPECT_EQ(diff["Files"], Json::array());
  // "old" has no documents of its own, so both files of "main" are only on the right. OnlyRight
  // names both although `file` is a.txt, and an archived episode still serves as a source.
  Json against_old = Call(peer, "episode.diff", R"({"source":"old","file":"a.txt"})")["result"];
  EXPECT_EQ(against_old["OnlyRight"], (Json{"a.txt", "src/b.go"}));
  EXPECT_EQ(Call(peer, "episode.diff", R"({})")["error"], Error("source episode is required"));

  EXPECT_EQ(Call(peer, "episode.create", R"({"name":"main","from":"feat"})")["error"],
            Error("create episode: cannot create \"main\" episode with parent"));
  EXPECT_EQ(Call(peer, "episode.create", R"({"name":"feat"})")["error"],
            Error("create episode: episode already exists: feat"));
  EXPECT_EQ(Call(peer, "episode.create", R"({"name":""})")["error"], Error("name required"));
  EXPECT_EQ(Call(peer, "episode.create", R"({"name":7})")["error"],
            Error("decode params: parameter \"name\" is not a string"));
  EXPECT_EQ(Call(peer, "episode.archive", R"({"name":"main"})")["error"],
            Error("archive episode: cannot archive \"main\" episode"));
  EXPECT_EQ(Call(peer, "episode.switch", R"({"episode":"nope"})")["error"],
            Error("set active episode: cannot activate unknown episode \"nope\""));

  // The spaces around the name are trimmed, as the archive error below shows by quoting "feat".
  EXPECT_EQ(Call(peer, "episode.switch", R"({"episode":" feat "})")["result"],
            (Json{{"status", "ok"}}));
  // The file names the new episode at once; the daemon follows it.
  EXPECT_EQ(Call(peer, "episode.archive", R"({"name":"feat"})")["error"],
            Error("archive episode: cannot archive currently active episode \"feat\""));
  // The restart of the episode services takes the socket down and up
  // again, so each look is a connection of its own.
  std::string current;
  // 600 rounds of 50 ms give the restart at least 30 seconds before the test gives up.
  for (int i = 0; i < 600 && current != "feat"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string line;
    {
      RawPeer look(Socket());
      if (!look.ok()) continue;
      look.Send(R"({"jsonrpc":"2.0","method":"episode.current","id":1})"
                "\n");
      // A timeout yields an empty line, which does not parse, so the loop simply tries again.
      line = look.ReadLine(std::chrono::seconds(2)).value_or("");
    }
    auto reply = base::json::Parse(line);
    // For an error reply, operator[] adds null members to this local value, is_string() is then
    // false and polling goes on.
    if (reply && (*reply)["result"]["episode"].is_string()) {
      current = (*reply)["result"]["episode"].get<std::string>();
    }
  }
  // On failure the daemon's log is printed, as the child's own output is the best clue to a
  // restart that did not finish.
  EXPECT_EQ(current, "feat")
      << base::ReadFile(testsupport::DaemonChild::LogFile(root_)).value_or("");
  RawPeer after(Socket());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(Call(after, "episode.list")["result"]["active"], "feat");

  ASSERT_TRUE(child->Stop());
}

class EpisodeMethodsWithoutEpisodesTest : public testing::RPCServerFixture {};

// Requests go straight into HandleRequest, so the reply is inspected as a struct and no socket
// client is involved.
TEST_F(EpisodeMethodsWithoutEpisodesTest, EveryMethodAnswersEpisodesNotEnabled) {
  StartServer();
  const char* methods[] = {"episode.list",   "episode.snapshot", "episode.diff",   "episode.switch",
                           "episode.create", "episode.current",  "episode.archive"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    RPCRequest request;
    request.JSONRPC = "2.0";
    request.Method = method;
    // One set of params carries the names the different methods ask for, so a complaint about a
    // missing parameter cannot take the place of the expected error.
    request.Params = OrderedJson{{"episode", "main"}, {"name", "x"}, {"source", "main"}};
    request.ID = 1;
    RPCResponse reply = server_->HandleRequest(request);
    // This must be an ASSERT, because the next lines dereference Error.
    ASSERT_TRUE(reply.Error);
    EXPECT_EQ(reply.Error->Code, -32000);
    EXPECT_EQ(reply.Error->Message, "episodes not enabled");
  }
  // Nor without a daemon at all.
  auto bare = NewRPCServer(RPCServerOptions{.Daemon = nullptr,
                                            .SocketPath = root_ + "/.quirn/other.sock",
                                            .CRDT = crdt_,
                                            .GitMetadata = {}});
  RPCRequest request;
  request.JSONRPC = "2.0";
  request.Method = "episode.current";
  request.ID = 2;
  RPCResponse reply = bare->HandleRequest(request);
  ASSERT_TRUE(reply.Error);
  EXPECT_EQ(reply.Error->Message, "episodes not enabled");
}

}  // namespace
}  // namespace quirn::service
