// The RPC interface of a real daemon: the built program started with
// `service run-daemon` on a temporary project, reached over its socket by
// raw bytes and by the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/client/rpc_client.h"
#include "pkg/service/testing/manager_test_fixture.h"
#include "pkg/service/testing/rpc_test_fixture_for_test.h"
#include "tests/support/daemon_child.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using ::testing::HasSubstr;
using testing::RawPeer;

// Starts the built daemon as a child process for each test and checks what a peer sees from
// outside: exact reply lines, which malformed input ends a connection, file modes, refusal of
// another user, and what a killed daemon leaves behind. Raw peers are used where the bytes matter,
// the RPC client where its own error texts are checked. Files and the daemon's log serve as
// evidence beside the replies. ModeOf gives the permission bits, or 0 when the path cannot be
// read, so a missing file fails the mode comparisons.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The daemon is not started in a common setup, because some tests first change folder modes or
// expect the start itself to fail.
class RPCDaemonChildTest : public testing::ProjectTest {
 protected:
  std::string Socket() const { return root_ + "/.quirn/daemon.sock"; }
  Result<testsupport::DaemonChild> StartChild() {
    testsupport::DaemonChildOptions options;
    options.Home = home_;
    return testsupport::DaemonChild::Start(root_, options);
  }
  // An unreadable log counts as empty, so a search in it fails as an ordinary test failure.
  std::string Log() const {
    return base::ReadFile(testsupport::DaemonChild::LogFile(root_)).value_or("");
  }
};

TEST_F(RPCDaemonChildTest, EnvelopeCasesOverTheDaemonsSocket) {
  auto child = StartChild();
  ASSERT_TRUE(child) << child.error().message();
  {
    RawPeer peer(Socket());
    ASSERT_TRUE(peer.ok());
    // Replies are compared as whole lines, so key order and the form of the id count too. A method
    // name in the wrong case is refused, while the envelope keys "Method" and "ID" are accepted; a
    // missing id comes back as null, and 1.0 as 1.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"jsonrpc":"2.0","method":"GetHistory","id":1})",
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1})"},
        {R"({"jsonrpc":"2.0 ","method":"getStatus","id":2})",
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":2})"},
        {R"({"jsonrpc":"2.0","Method":"listDocuments","ID":3})",
         R"({"jsonrpc":"2.0","result":[],"id":3})"},
        {R"({"jsonrpc":"2.0","method":"listDocuments"})",
         R"({"jsonrpc":"2.0","result":[],"id":null})"},
        {R"({"jsonrpc":"2.0","method":"listDocuments","id":1.0})",
         R"({"jsonrpc":"2.0","result":[],"id":1})"},
    };
    for (const auto& [request, reply] : cases) {
      SCOPED_TRACE(request);
      peer.Send(std::string(request) + "\n");
      EXPECT_EQ(peer.ReadLine().value_or("<none>"), reply);
    }
    // A slow long poll does not hold up a later fast call.
    peer.Send(
        R"({"jsonrpc":"2.0","method":"journal.follow","params":{"timeoutSeconds":2},"id":10})");
    peer.Send(R"({"jsonrpc":"2.0","method":"remote.status","id":11})");
    // The follow call was sent first and may wait two seconds, yet id 11 has to arrive before id
    // 10: replies on one connection come as they are ready, not in the order of the requests.
    Json fast = peer.ReadReply();
    EXPECT_EQ(fast["id"], 11);
    EXPECT_EQ(fast["result"]["enabled"], false);
    EXPECT_EQ(peer.ReadReply()["id"], 10);
  }
  // A batch array and a numeric version both end the connection, unlike the string "2.0 " above,
  // which gets an error reply and leaves it open.
  for (const char* ender : {R"([{"jsonrpc":"2.0","method":"getStatus","id":2}])",
                            R"({"jsonrpc":2,"method":"getStatus","id":2})"}) {
    SCOPED_TRACE(ender);
    RawPeer peer(Socket());
    // A valid call goes first to show that it is still answered before the connection closes.
    peer.Send(R"({"jsonrpc":"2.0","method":"listDocuments","id":1})");
    peer.Send(ender);
    EXPECT_EQ(peer.ReadReply()["id"], 1);
    EXPECT_TRUE(peer.ClosedByServer());
  }
  // The daemon goes on after every ending.
  RawPeer again(Socket());
  again.Send(R"({"jsonrpc":"2.0","method":"getStatus","id":1})");
  EXPECT_EQ(again.ReadReply()["result"]["running"], true);

  auto stopped = child->Stop();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(fs::exists(Socket()));
}

TEST_F(RPCDaemonChildTest, SocketAndDataFolderAreTheOwnersOnly) {
  // Loosened before the start so that the daemon has something to tighten and to log.
  ASSERT_EQ(::chmod((root_ + "/.quirn").c_str(), 0755), 0);
  auto child = StartChild();
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(ModeOf(Socket()), 0600u);
  EXPECT_EQ(ModeOf(root_ + "/.quirn"), 0700u);
  EXPECT_THAT(Log(), HasSubstr("msg=\"Restricted data folder permissions\""));
  EXPECT_THAT(Log(), HasSubstr("oldMode=0755"));

  // Only root can become another user, so other runs skip this part.
  if (::getuid() == 0) {
    // Opened to everyone: only the peer check stands between.
    ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
    // The other user needs search permission on the folders along the path and write permission on
    // the socket to connect. The daemon set its folder to 0700 at the start, so these modes are
    // opened after it.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root_ + "/.quirn").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(Socket().c_str(), 0777), 0);
    // The forked child reports through its exit code, and leaves by _exit so that it does not run
    // the test program's exit handlers.
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      // The group is changed first, since after setuid the process no longer has the right to
      // change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      int fd = testing::DialUnix(Socket());
      if (fd < 0) ::_exit(11);
      const char req[] = "{\"jsonrpc\":\"2.0\",\"method\":\"getStatus\",\"id\":1}\n";
      (void)::send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL);
      char buf[256];
      // Both an end of stream (0) and a read error (-1) count as refused; a single byte of reply
      // gives exit code 12.
      ssize_t n = ::read(fd, buf, sizeof(buf));
      ::_exit(n <= 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 12: answered";
    // The log is written by another process and may lag behind the child's exit, so it is polled
    // for up to 100 times 20 ms, about two seconds.
    for (int i = 0; i < 100 && Log().find("Rejected RPC connection") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_THAT(Log(), HasSubstr("uid=65534 pid=" + std::to_string(other)));
  }
  ASSERT_TRUE(child->Stop());
}

TEST_F(RPCDaemonChildTest, KilledDaemonFailsWaitingCallsAndItsSocketIsClearedAtTheNextStart) {
  auto child = StartChild();
  ASSERT_TRUE(child) << child.error().message();
  client::RPCClient client(Socket());
  ASSERT_TRUE(client.Connect());
  // Runs on its own thread because the call blocks; its 25 seconds leave it pending when the
  // daemon is killed.
  auto waiting = std::async(std::launch::async, [&] {
    return client.callContext(base::Context::Background(), "journal.follow",
                              Json{{"timeoutSeconds", 25}});
  });
  // The call is on the wire once the daemon answers one sent after it.
  ASSERT_TRUE(client.Call("getStatus"));
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "daemon connection closed");
  // The pending call fails with the bare closing error, but a call made afterwards fails while
  // sending, hence the longer message.
  auto later = client.Call("getStatus");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "failed to send request: daemon connection closed");
  (void)child->Stop();  // reaps it

  ASSERT_TRUE(fs::exists(fs::symlink_status(Socket())));  // left behind
  // SIGKILL gives the daemon no chance to clean up. The PID file is removed by hand, so the stale
  // socket is what the next start has to clear.
  ASSERT_TRUE(base::RemoveAll(testsupport::DaemonChild::PidFile(root_)));
  auto next = StartChild();
  ASSERT_TRUE(next) << next.error().message();
  client::RPCClient fresh(Socket());
  ASSERT_TRUE(fresh.Connect());
  auto status = fresh.Call("getStatus");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ((*status)["running"], true);
  ASSERT_TRUE(next->Stop());
}

TEST_F(RPCDaemonChildTest, SocketPathTooLongFailsTheStart) {
  // <root>/.quirn/daemon.sock beyond the 107 bytes of a socket address.
  std::string deep = root_ + "/" + std::string(110, 'p');
  // The folder name alone has 110 characters, and with its slash and the 19 of
  // "/.quirn/daemon.sock" it adds 130 to the root, so the limit is passed however short the
  // temporary root is.
  ASSERT_TRUE(testsupport::MakeDaemonProject(deep));
  testsupport::DaemonChildOptions options;
  options.Home = home_;
  options.StartTimeout = std::chrono::seconds(60);
  auto child = testsupport::DaemonChild::Start(deep, options);
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error().message(),
              HasSubstr("failed to start RPC server: failed to create unix socket: "));
}

}  // namespace
}  // namespace quirn::service
