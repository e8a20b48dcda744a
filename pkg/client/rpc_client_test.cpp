// The client against a scripted daemon on a real Unix socket: the test
// decides what the daemon answers, and when.
#include "pkg/client/rpc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"

namespace quirn::client {
namespace {

using base::json::Json;

// Accepts one connection; the test reads requests and writes replies.
class ScriptedDaemon {
 public:
  // The socket is bound and listening when the constructor returns, so a client can dial before
  // Accept is called; the kernel queues the connection.
  explicit ScriptedDaemon(const std::string& path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, as its length is not checked here; the zeroed struct
    // supplies the terminator.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
  }
  // Closing leaves the socket file on disk, so a new daemon on the same path can bind only after
  // an unlink.
  ~ScriptedDaemon() {
    CloseConnection();
    ::close(listen_fd_);
  }
  // Blocks until a client has dialled. An earlier connection is not closed here, so call
  // CloseConnection before accepting again on one object.
  void Accept() { fd_ = ::accept(listen_fd_, nullptr, nullptr); }
  // The next request line, parsed.
  Json ReadRequest() {
    // Buffered bytes are served before the socket is read: two requests arriving in one read are
    // returned by two calls, and a line split over several reads is joined first.
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        last_raw_ = line;
        return Json::parse(line);
      }
      pollfd p{fd_, POLLIN, 0};
      // The wait is bounded, so a request that never comes yields a null Json rather than a hang.
      // Ten seconds also outlasts the client's own 5 s deadline.
      if (::poll(&p, 1, 10000) <= 0) return nullptr;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Write(const std::string& text) {
    // MSG_NOSIGNAL turns a write to a closed peer into a failed assertion; a SIGPIPE would end the
    // whole test process. The assertion leaves only Write, so the calling test runs on.
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // `result_json` is spliced in as raw text and must be valid JSON. The id is echoed from the
  // request, which lets a test answer calls in any order.
  void Answer(const Json& request, const std::string& result_json) {
    Write(R"({"jsonrpc":"2.0","result":)" + result_json + ",\"id\":" + request["id"].dump() +
          "}\n");
  }
  void CloseConnection() {
    if (fd_ >= 0) ::close(fd_);
    // The reset makes a second call, such as the destructor's after a test closed the connection
    // itself, a no-op.
    fd_ = -1;
  }
  const std::string& last_raw() const { return last_raw_; }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  std::string buf_;
  // Kept beside the parsed form because parsing loses the exact text that went over the wire.
  std::string last_raw_;
};

class RPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTempDir("", "rpc-client-").value();
    path_ = dir_ + "/daemon.sock";
    daemon_ = std::make_unique<ScriptedDaemon>(path_);
    client_ = std::make_unique<RPCClient>(path_);
    // Connect succeeds from the listen queue before Accept runs, so both ends can be set up on one
    // thread.
    ASSERT_TRUE(client_->Connect());
    daemon_->Accept();
  }
  void TearDown() override {
    // The client goes first, while the daemon's end is still open; the directory holding the
    // socket file goes last.
    client_.reset();
    daemon_.reset();
    (void)base::RemoveAll(dir_);
  }
  std::string dir_;
  std::string path_;
  std::unique_ptr<ScriptedDaemon> daemon_;
  std::unique_ptr<RPCClient> client_;
};

TEST_F(RPCClientTest, IdsCountFromOneAndReversedRepliesReachTheirCalls) {
  // Call blocks until its reply, so it runs on another thread while the test plays the daemon.
  auto first = std::async(std::launch::async, [&] { return client_->Call("getStatus"); });
  // Reading the first request before starting the second call fixes which call gets id 1 and which
  // gets id 2.
  Json r1 = daemon_->ReadRequest();
  auto second = std::async(std::launch::async,
                           [&] { return client_->Call("listDocuments", Json::object()); });
  Json r2 = daemon_->ReadRequest();
  EXPECT_EQ(r1["id"], 1);
  EXPECT_EQ(r2["id"], 2);
  daemon_->Answer(r2, R"({"who":"second"})");
  daemon_->Answer(r1, R"({"who":"first"})");
  EXPECT_EQ(first.get().value()["who"], "first");
  EXPECT_EQ(second.get().value()["who"], "second");
}

TEST_F(RPCClientTest, CallSendsNoParamsWhenGivenNone) {
  auto call = std::async(std::launch::async, [&] { return client_->Call("remote.status"); });
  Json request = daemon_->ReadRequest();
  // The raw line shows what a parsed request could hide: `params` is left out altogether, not sent
  // as null.
  EXPECT_EQ(daemon_->last_raw(), R"({"id":1,"jsonrpc":"2.0","method":"remote.status"})");
  daemon_->Answer(request, "null");
  // A null result is an empty object.
  EXPECT_EQ(call.get().value(), Json::object());
}

TEST_F(RPCClientTest, ReplyErrorsAndBadResultsReachTheCaller) {
  struct Case {
    const char* reply_tail;  // after {"jsonrpc":"2.0",
    const char* want;
  } cases[] = {
      {R"("error":{"code":-32000,"message":"episodes not enabled"})",
       "RPC error: episodes not enabled"},
      {R"("result":[1,2])", "failed to unmarshal response: result is not an object"},
  };
  // Both cases share one connection, so the second also shows that an error reply does not end the
  // reading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto call = std::async(std::launch::async, [&] { return client_->Call("episode.list"); });
    Json request = daemon_->ReadRequest();
    daemon_->Write(std::string(R"({"jsonrpc":"2.0",)") + c.reply_tail +
                   ",\"id\":" + request["id"].dump() + "}\n");
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST_F(RPCClientTest, LateReplyGivesRequestTimeoutAndIsDropped) {
  auto slow = std::async(std::launch::async, [&] { return client_->Call("journal.list"); });
  Json late = daemon_->ReadRequest();
  auto got = slow.get();  // after the call's own 5 s
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "request timeout");
  // This reply carries id 1, whose call has already given up. It must neither end the reading nor
  // reach the next call, which would then see `late` as true.
  daemon_->Answer(late, R"({"late":true})");
  auto next = std::async(std::launch::async, [&] { return client_->Call("getStatus"); });
  Json request = daemon_->ReadRequest();
  EXPECT_EQ(request["id"], 2);
  daemon_->Answer(request, R"({"late":false})");
  EXPECT_EQ(next.get().value()["late"], false);
}

TEST_F(RPCClientTest, CancellingTheCallersContextEndsACallerCall) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture copies the context because C++17 lambdas cannot capture a structured binding
  // directly.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return client_->callContext(ctx, "journal.follow", {});
  });
  (void)daemon_->ReadRequest();
  // The request has already arrived, so the cancellation ends the wait for a reply and not the
  // sending.
  cancel();
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST_F(RPCClientTest, ClosedConnectionFailsWaitingAndLaterCalls) {
  auto waiting = std::async(std::launch::async, [&] {
    return client_->callContext(base::Context::Background(), "journal.follow", {});
  });
  (void)daemon_->ReadRequest();
  daemon_->CloseConnection();
  auto got = waiting.get();  // no deadline: only the closing can end it
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "daemon connection closed");
  auto later = client_->Call("getStatus");
  ASSERT_FALSE(later);
  // The prefix tells the two failures apart: this call fails at the sending step, while the
  // waiting one had already sent its request.
  EXPECT_EQ(later.error().message(), "failed to send request: daemon connection closed");
}

TEST_F(RPCClientTest, AReconnectingClientDialsARestartedDaemon) {
  // The fake clock moves only through Advance, so the test steps through the back-off without
  // sleeping.
  base::FakeClock clock;
  client_->EnableReconnect(clock);
  auto waiting = std::async(std::launch::async, [&] { return client_->Call("getStatus"); });
  (void)daemon_->ReadRequest();
  // The daemon stops: the waiting call fails, and so does a call while
  // nothing listens; the next dial waits out the back-off.
  daemon_.reset();
  ASSERT_FALSE(waiting.get());
  EXPECT_TRUE(client_->Closed());
  // The first dial is allowed at once, finds no listener and starts the 250 ms back-off.
  auto down = client_->Call("getStatus");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "failed to send request: daemon connection closed");
  // The old socket file outlives its listener, and bind fails on a path that exists.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  daemon_ = std::make_unique<ScriptedDaemon>(path_);
  // A daemon listens again, but the clock still stands at the failed dial, so this call must fail
  // without dialling.
  EXPECT_FALSE(client_->Call("getStatus"));
  // Exactly the first back-off step, after which the next call may dial.
  clock.Advance(std::chrono::milliseconds(250));
  auto again = std::async(std::launch::async, [&] { return client_->Call("getStatus"); });
  daemon_->Accept();
  Json request = daemon_->ReadRequest();
  daemon_->Answer(request, R"({"running":true})");
  auto got = again.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["running"], true);
  EXPECT_FALSE(client_->Closed());
  // Closed by its owner, it stays closed.
  ASSERT_TRUE(client_->Close());
  daemon_->CloseConnection();
  // Five seconds exceeds the 2 s back-off limit, so only the owner's Close can explain why the
  // last call does not reconnect.
  clock.Advance(std::chrono::seconds(5));
  while (!client_->Closed()) std::this_thread::yield();
  EXPECT_FALSE(client_->Call("getStatus"));
}

TEST_F(RPCClientTest, UndecodableReplyEndsTheReadingAndFailsTheWaitingCall) {
  auto waiting = std::async(std::launch::async, [&] {
    return client_->callContext(base::Context::Background(), "getStatus", {});
  });
  (void)daemon_->ReadRequest();
  // Valid JSON, but `jsonrpc` is a number where a string belongs. With no id, the reply cannot be
  // tied to one call, so the waiting call ends only because the reading does.
  daemon_->Write("{\"jsonrpc\":2}\n");
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "daemon connection closed");
}

TEST(RPCClientConnectTest, NoDaemonFailsToConnect) {
  std::string dir = base::MakeTempDir("", "rpc-client-").value();
  // The fresh directory has no .quirn/daemon.sock, so the dial itself fails.
  auto got = NewRPCClient(dir);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("failed to connect to daemon: "));
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace quirn::client
