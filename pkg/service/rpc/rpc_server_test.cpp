// The wire protocol, connection life and access rules of the RPC server,
// over a real socket in a temporary project.
#include "pkg/service/rpc/rpc_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/latch.h"

#include "pkg/service/testing/log_capture_for_test.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"

namespace quirn::service {
namespace {

using base::json::Json;
using ::testing::HasSubstr;
using testing::RawPeer;

class RPCServerTest : public testing::RPCServerFixture {};

struct EnvelopeCase {
  const char* name;
  const char* request;
  // Exactly the reply line expected.
  const char* reply;
};

TEST_F(RPCServerTest, EnvelopeCasesGetTheirReplies) {
  StartServer();
  // Every listed name has its handler now; one left without stands for a
  // method not part of this program.
  server_->SetHandlerForTest("digest.analyze", nullptr);
  const EnvelopeCase cases[] = {
      {"method names differ by case", R"({"jsonrpc":"2.0","method":"GetHistory","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":7})"},
      {"version with a trailing blank", R"({"jsonrpc":"2.0 ","method":"listDocuments","id":"a"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":"a"})"},
      {"version tested before the method", R"({"method":"nope","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":3})"},
      {"envelope keys match without case", R"({"JSONRPC":"2.0","Method":"listDocuments","ID":4})",
       R"({"jsonrpc":"2.0","result":[],"id":4})"},
      {"a request without id is answered with null",
       R"({"jsonrpc":"2.0","method":"listDocuments"})",
       R"({"jsonrpc":"2.0","result":[],"id":null})"},
      {"a numeric id comes back by value", R"({"jsonrpc":"2.0","method":"listDocuments","id":1.0})",
       R"({"jsonrpc":"2.0","result":[],"id":1})"},
      {"null in place of a request", "null",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":null})"},
      {"a known name whose handler is not built",
       R"({"jsonrpc":"2.0","method":"digest.analyze","id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":5})"},
      {"no method at all", R"({"jsonrpc":"2.0","id":6})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":6})"},
  };
  // All on one connection, each value framed differently: white space or
  // none between values, a value across lines.
  RawPeer peer(socket_);
  ASSERT_TRUE(peer.ok());
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Send(c.request);
    peer.Send(" \n\t");
    EXPECT_EQ(peer.ReadLine().value_or("<none>"), c.reply);
  }
  peer.Send("{\"jsonrpc\":\n\"2.0\",\"method\":\"listDocuments\",\n\"id\":9}{\"jsonrpc\":\"2.0\",");
  peer.Send("\"method\":\"listDocuments\",\"id\":10}");
  // Both run at once: they come back in the order they finish.
  std::set<std::string> replies = {peer.ReadLine().value_or(""), peer.ReadLine().value_or("")};
  EXPECT_THAT(replies, ::testing::ElementsAre(R"({"jsonrpc":"2.0","result":[],"id":10})",
                                              R"({"jsonrpc":"2.0","result":[],"id":9})"));
}

TEST_F(RPCServerTest, UndecodableInputEndsConnectionAfterEarlierRepliesWithoutOneOfItsOwn) {
  StartServer();
  const char* enders[] = {
      R"([{"jsonrpc":"2.0","method":"listDocuments","id":2}])",  // a batch
      R"({"jsonrpc":2,"method":"listDocuments","id":2})",        // wrong JSON type
      R"({"jsonrpc":"2.0","method":7,"id":2})",
      "{nonsense}",
      "42 ",
  };
  for (const char* ender : enders) {
    SCOPED_TRACE(ender);
    RawPeer peer(socket_);
    ASSERT_TRUE(peer.ok());
    peer.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":1})");
    peer.Send(ender);
    EXPECT_EQ(peer.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":[],"id":1})");
    EXPECT_TRUE(peer.ClosedByServer());
  }
}

TEST_F(RPCServerTest, SlowRequestHoldsUpNoLaterOneOnItsConnection) {
  StartServer();
  RawPeer peer(socket_);
  peer.Send(R"({"jsonrpc":"2.0","method":"journal.follow","params":{"timeoutSeconds":2},"id":1})");
  peer.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":2})");
  Json first = peer.ReadReply();
  Json second = peer.ReadReply();
  EXPECT_EQ(first["id"], 2);
  EXPECT_EQ(second["id"], 1);
  EXPECT_EQ(second["result"]["timeout"], true);
}

// While the daemon starts, the status answers and the rest waits for the
// release; a stop ends what waits.
TEST_F(RPCServerTest, HeldRequestsWaitForTheReleaseWhileTheStatusAnswers) {
  StartServer();
  server_->HoldRequests();
  RawPeer peer(socket_);
  peer.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":1})");
  peer.Send(R"({"jsonrpc":"2.0","method":"getStatus","id":2})");
  EXPECT_EQ(peer.ReadReply()["id"], 2);
  server_->ReleaseRequests();
  Json held = peer.ReadReply();
  EXPECT_EQ(held["id"], 1);
  EXPECT_TRUE(held.contains("result")) << held.dump();

  server_->HoldRequests();
  RawPeer waiting(socket_);
  waiting.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":3})");
  waiting.Send(R"({"jsonrpc":"2.0","method":"getStatus","id":4})");
  EXPECT_EQ(waiting.ReadReply()["id"], 4);
  ASSERT_TRUE(server_->Stop());
  EXPECT_TRUE(waiting.ClosedByServer());
}

TEST_F(RPCServerTest, ClientThatClosesItsSendingSideStillGetsEveryReply) {
  StartServer();
  RawPeer peer(socket_);
  peer.Send(R"({"jsonrpc":"2.0","method":"journal.follow","params":{"timeoutSeconds":1},"id":1})");
  peer.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":2})");
  ::shutdown(peer.fd(), SHUT_WR);
  EXPECT_EQ(peer.ReadReply()["id"], 2);
  EXPECT_EQ(peer.ReadReply()["id"], 1);
  EXPECT_TRUE(peer.ClosedByServer());
}

TEST_F(RPCServerTest, HandlerFaultIsAnsweredAndTheConnectionGoesOn) {
  StartServer();
  server_->SetHandlerForTest("getStatus",
                             [](const base::Context&, const RPCRequest&) -> RPCResponse {
                               throw std::runtime_error("status exploded");
                             });
  RawPeer peer(socket_);
  peer.Send(R"({"jsonrpc":"2.0","method":"getStatus","id":1})");
  EXPECT_EQ(peer.ReadLine().value_or(""),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"status exploded"},"id":1})");
  peer.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":2})");
  EXPECT_EQ(peer.ReadReply()["id"], 2);
}

TEST_F(RPCServerTest, StopClosesConnectionsAndRemovesTheSocket) {
  StartServer();
  RawPeer idle(socket_);
  RawPeer busy(socket_);
  busy.Send(R"({"jsonrpc":"2.0","method":"journal.follow","params":{"timeoutSeconds":1},"id":1})");
  ASSERT_TRUE(server_->Stop());
  struct stat st {};
  EXPECT_NE(::stat(socket_.c_str(), &st), 0) << "socket file still there";
  EXPECT_TRUE(idle.ClosedByServer());
  EXPECT_TRUE(busy.ClosedByServer());
  EXPECT_EQ(testing::DialUnix(socket_), -1);
  // A new server listens again on the same path.
  server_.reset();
  StartServer();
  RawPeer again(socket_);
  again.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":1})");
  EXPECT_EQ(again.ReadReply()["id"], 1);
}

TEST_F(RPCServerTest, SocketPathTooLongFailsTheStart) {
  std::string deep = root_ + "/" + std::string(120, 'd') + ".sock";
  auto server = NewRPCServer(
      RPCServerOptions{.Daemon = daemon_, .SocketPath = deep, .CRDT = crdt_, .GitMetadata = {}});
  Status st = server->Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to create unix socket: "));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(RPCServerTest, SocketAndDataFolderAreTheOwnersOnly) {
  ASSERT_EQ(::chmod((root_ + "/.quirn").c_str(), 0755), 0);
  testing::LogCapture logs;
  StartServer();
  EXPECT_EQ(ModeOf(socket_), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/.quirn"), 0700u);
  auto warned = logs.WithMessage("Restricted data folder permissions");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["oldMode"], "0755");
}

TEST_F(RPCServerTest, PeerOfAnotherUserIsClosedUnanswered) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::LogCapture logs;
  StartServer();
  // Opened to everyone, so only the peer check stands in the way.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/.quirn").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0777), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = testing::DialUnix(socket_);
    if (fd < 0) ::_exit(11);
    const char req[] = "{\"jsonrpc\":\"2.0\",\"method\":\"listDocuments\",\"id\":1}\n";
    (void)::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::_exit(n == 0 || n < 0 ? 0 : 12);  // closed without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto warned = logs.WithMessage("Rejected RPC connection from another user");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs["uid"], "65534");
  EXPECT_EQ(warned[0].attrs["pid"], std::to_string(child));
}

// The threads of this process, as the kernel counts them.
int64_t ThreadCount() {
  const std::string status = base::ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find("Threads:");
  if (at == std::string::npos) return -1;
  return std::stoll(status.substr(at + 8));
}

std::string Request(int64_t id, std::string_view method = "getStatus") {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","id":)" +
         std::to_string(id) + "}\n";
}

// A client that pipelines requests and never reads: the daemon stops
// reading it instead of starting a thread per request, and once the client
// reads, every request is answered.
TEST_F(RPCServerTest, AClientThatNeverReadsHoldsABoundedNumberOfThreads) {
  StartServer();
  // Replies of some size fill the client's receive buffer sooner.
  const std::string padding(4096, 'x');
  server_->SetHandlerForTest("getStatus", [&](const base::Context&, const RPCRequest& request) {
    return RPCResponse{
        .Result = base::json::OrderedJson{{"pad", padding}}, .Error = std::nullopt, .ID = request.ID};
  });
  RawPeer peer(socket_);
  ASSERT_TRUE(peer.ok());
  const int64_t before = ThreadCount();
  ASSERT_GT(before, 0);
  ASSERT_EQ(::fcntl(peer.fd(), F_SETFL, ::fcntl(peer.fd(), F_GETFL) | O_NONBLOCK), 0);

  // Far more than the buffers between the two hold: the sending stops when
  // the daemon stops reading, or after all of them.
  constexpr int64_t kRequests = 20000;
  int64_t sent = 0;
  std::string pending;
  while (sent < kRequests) {
    if (pending.empty()) pending = Request(sent + 1);
    ssize_t n = ::send(peer.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending.erase(0, static_cast<size_t>(n));
      if (pending.empty()) ++sent;
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd p{peer.fd(), POLLOUT, 0};
    // Not writable for a while: the daemon has stopped reading this client.
    if (::poll(&p, 1, 5000) == 0) break;
  }
  ASSERT_LT(sent, kRequests) << "the daemon read every request of a client that never reads";

  // A reader, a writer and the requests in flight. The thread of a finished
  // request waits a while for its next task, and on a loaded machine the
  // reader may start another before that one is back, so a few more can be
  // alive; without the bound it was a thread per request sent.
  EXPECT_LE(ThreadCount(), before + 2 * RPCServerImpl::kMaxInFlightPerConnection + 16);

  // Once the client reads, every request it sent is answered.
  ASSERT_EQ(::fcntl(peer.fd(), F_SETFL, ::fcntl(peer.fd(), F_GETFL) & ~O_NONBLOCK), 0);
  std::set<int64_t> answered;
  const int64_t total = sent + (pending.empty() ? 0 : 1);
  // The request cut short by the full buffer goes out whole, beside the
  // reading that makes room for it.
  std::thread rest([&] {
    while (!pending.empty()) {
      ssize_t n = ::send(peer.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      pending.erase(0, static_cast<size_t>(n));
    }
  });
  while (static_cast<int64_t>(answered.size()) < total) {
    std::optional<std::string> line = peer.ReadLine(std::chrono::minutes(2));
    ASSERT_TRUE(line) << answered.size() << " of " << total << " answered";
    Json reply = Json::parse(*line);
    answered.insert(reply["id"].get<int64_t>());
  }
  rest.join();
  EXPECT_EQ(*answered.begin(), 1);
  EXPECT_EQ(*answered.rbegin(), total);
}

TEST_F(RPCServerTest, ConnectionsBeyondTheLimitAreRefusedAndTheOthersServed) {
  testing::LogCapture logs;
  StartServer();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (size_t i = 0; i < RPCServerImpl::kMaxConnections; ++i) {
    peers.push_back(std::make_unique<RawPeer>(socket_));
    // Answered, so the daemon holds it.
    ASSERT_EQ(peers.back()->Call("listDocuments", {}, static_cast<int>(i))["id"], i);
  }
  for (int i = 0; i < 3; ++i) {
    RawPeer extra(socket_);
    EXPECT_TRUE(extra.ClosedByServer()) << i;
  }
  EXPECT_EQ(logs.WithMessage("Refusing RPC connection: too many open").size(), 1u);
  EXPECT_EQ(peers.front()->Call("listDocuments", {}, 7)["id"], 7);

  // One closes; a new client gets its place once the daemon has let go.
  peers.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 600 && !served; ++attempt) {
    RawPeer next(socket_);
    // Refused ones are closed at once, so the send itself may fail.
    const std::string request = Request(1, "listDocuments");
    if (::send(next.fd(), request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      if (auto line = next.ReadLine(std::chrono::seconds(10))) {
        served = Json::parse(*line)["id"] == 1;
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
}

TEST_F(RPCServerTest, ARequestLargerThanTheLimitEndsItsConnection) {
  StartServer();
  // A large request that stays under the limit is served.
  {
    RawPeer peer(socket_);
    const std::string big(1 << 20, 'a');
    EXPECT_EQ(peer.Call("listDocuments", "{\"note\":\"" + big + "\"}", 3)["id"], 3);
  }
  // An unterminated value past it is not buffered on.
  RawPeer peer(socket_);
  peer.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":1,"params":")");
  const std::string chunk(1 << 20, 'b');
  size_t written = 0;
  while (written < RPCServerImpl::kMaxRequestBytes + 2 * chunk.size()) {
    ssize_t n = ::send(peer.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // closed by the daemon
    written += static_cast<size_t>(n);
  }
  EXPECT_TRUE(peer.ClosedByServer());
  // The daemon goes on.
  RawPeer after(socket_);
  EXPECT_EQ(after.Call("listDocuments", {}, 2)["id"], 2);
}

TEST_F(RPCServerTest, AThreadThatCannotStartIsAnErrorNotACrash) {
  StartServer();
  std::mutex mu;
  bool allow = true;
  server_->SetThreadStarterForTest([&](std::function<void()> body) {
    {
      std::lock_guard lock(mu);
      if (!allow) return false;
    }
    std::thread(std::move(body)).detach();
    return true;
  });
  // A handler that holds its thread, so the next request needs a new one.
  base::Latch started;
  base::Latch release;
  server_->SetHandlerForTest("getStatus", [&](const base::Context&, const RPCRequest& request) {
    started.Set();
    (void)release.Wait(base::Context::Background());
    return RPCResponse{
        .Result = base::json::OrderedJson::object(), .Error = std::nullopt, .ID = request.ID};
  });
  RawPeer peer(socket_);
  peer.Send(Request(1));
  // The reader, the writer and the held request have their threads.
  ASSERT_TRUE(started.Wait(base::Context::Background()));
  {
    std::lock_guard lock(mu);
    allow = false;
  }
  // Both needs of a new thread fail: a request and a connection.
  peer.Send(Request(2));
  EXPECT_EQ(ErrorOf(peer.ReadReply()),
            "-32603 Server busy: could not start a thread for the request");
  RawPeer refused(socket_);
  EXPECT_TRUE(refused.ClosedByServer());
  {
    std::lock_guard lock(mu);
    allow = true;
  }
  release.Set();
  EXPECT_EQ(peer.ReadReply()["id"], 1);
  peer.Send(Request(3, "listDocuments"));
  EXPECT_EQ(peer.ReadReply()["id"], 3);
}

TEST(RPCMethodNamesTest, DispatchKnowsSixtyDistinctNames) {
  std::set<std::string_view> names(RPCMethodNames().begin(), RPCMethodNames().end());
  EXPECT_EQ(names.size(), 60u);
}

}  // namespace
}  // namespace quirn::service
