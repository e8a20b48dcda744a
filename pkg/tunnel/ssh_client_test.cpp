#include "pkg/tunnel/ssh_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/base/clock.h"
#include "pkg/base/socket.h"
#include "pkg/log/log_capture_for_test.h"
#include "tests/support/echo_server.h"
#include "tests/support/loopback_tunnel_server.h"

namespace quirn::tunnel {
namespace {

using testsupport::EchoServer;
using testsupport::LoopbackTunnelServer;
using ::testing::HasSubstr;

constexpr char kSecret[] = "s3cr3t-tunnel-password";

base::UniqueFd Connect(uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{20, 0};  // a broken tunnel fails the test instead of hanging it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Everything the peer sends until it ends its side.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `bytes`, ends the sending side and answers what came back.
std::string RoundTrip(uint16_t port, const std::string& bytes) {
  base::UniqueFd fd = Connect(port);
  EXPECT_TRUE(base::SendAll(fd.get(), bytes));
  ::shutdown(fd.get(), SHUT_WR);
  return ReadToEnd(fd.get());
}

Settings SettingsFor(const LoopbackTunnelServer& server, uint16_t local_port,
                     const std::string& secret = kSecret) {
  return Settings{.Server = server.URL(),
                  .Auth = "user:" + secret,
                  .Remotes = {fmt::format("R:{}:localhost:{}", server.ListenPort(), local_port)}};
}

TEST(TunnelSettings, EndpointsAndRemotes) {
  struct Case {
    std::string server;
    std::string remote;
    std::string error;  // empty: accepted
    bool tls = false;
    uint16_t port = 0;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"https://tunnel.example/", "R:9000:localhost:3000", "", true, 443, "/"},
      {"wss://tunnel.example:8443/ws?x=1", "R:9000:localhost:3000", "", true, 8443, "/ws?x=1"},
      {"http://127.0.0.1:8080", "R:9000:localhost:3000", "", false, 8080, "/"},
      {"http://localhost/t", "R:9000:localhost:3000", "", false, 80, "/t"},
      {"ws://[::1]:81/", "R:9000:localhost:3000", "", false, 81, "/"},
      {"ws://[0:0:0:0:0:0:0:1]:82/", "R:9000:localhost:3000", "", false, 82, "/"},
      {"http://example.invalid/tunnel", "R:9000:localhost:3000",
       "tunnel endpoint must use TLS: \"http://example.invalid/tunnel\"", false, 0, ""},
      {"ws://10.0.0.5/", "R:9000:localhost:3000", "tunnel endpoint must use TLS", false, 0, ""},
      {"ftp://tunnel.example/", "R:9000:localhost:3000", "scheme not supported", false, 0, ""},
      {"https://tunnel.example/", "R:9000:example.com:3000", "invalid remote", false, 0, ""},
      {"https://tunnel.example/", "R:0:localhost:3000", "invalid remote", false, 0, ""},
      {"https://tunnel.example/", "L:9000:localhost:3000", "invalid remote", false, 0, ""},
      {"https://tunnel.example/", "R:9000:localhost:70000", "invalid remote", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.remote);
    auto parsed = ParseSettings({.Server = c.server, .Auth = "user:pw", .Remotes = {c.remote}});
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->TLS, c.tls);
    EXPECT_EQ(parsed->Port, c.port);
    EXPECT_EQ(parsed->Target, c.target);
    EXPECT_EQ(parsed->ListenPort, 9000);
    EXPECT_EQ(parsed->LocalPort, 3000);
  }
}

TEST(TunnelSettings, CredentialsSplitAtTheFirstColonAndAreNeverEchoed) {
  auto parsed = ParseSettings(
      {.Server = "https://t.example/", .Auth = "user:a:b", .Remotes = {"R:1:localhost:2"}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->User, "user");
  EXPECT_EQ(parsed->Password, "a:b");
  auto bad = ParseSettings(
      {.Server = "https://t.example/", .Auth = "nocolon-secret", .Remotes = {"R:1:localhost:2"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::Not(HasSubstr("nocolon-secret")));
}

TEST(TunnelSettings, RefusedEndpointMakesNoConnection) {
  // Building fails before anything is dialled.
  auto built = NewSSHClient({.Server = "http://example.invalid/t", .Auth = "user:x",
                             .Remotes = {"R:1:localhost:2"}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "tunnel endpoint must use TLS: \"http://example.invalid/t\"");
}

TEST(TunnelRetry, WaitsDoubleUpToTheLimit) {
  std::vector<int64_t> waits;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    waits.push_back(
        std::chrono::duration_cast<std::chrono::seconds>(RetryWait(attempt, std::chrono::seconds(30)))
            .count());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
}

TEST(TunnelClient, ForwardsConnectionsToTheLocalPort) {
  log::testing::LogCapture logs;
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(server, echo.Port()));
  ASSERT_TRUE(client) << client.error().message();
  Status started = (*client)->Start(base::Context::Background());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(server.Forwards(), 1);

  EXPECT_EQ(RoundTrip(server.ListenPort(), "hello through the tunnel"), "hello through the tunnel");

  // Ten at once, each with its own bytes.
  std::vector<std::string> got(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      got[i] = RoundTrip(server.ListenPort(), std::string(200000 + i, static_cast<char>('a' + i)));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i], std::string(200000 + i, static_cast<char>('a' + i))) << "connection " << i;
  }

  (*client)->Close();
  EXPECT_TRUE((*client)->Wait());
  for (const auto level : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn,
                           log::Level::kError}) {
    for (const auto& record : logs.AtLevel(level)) {
      EXPECT_THAT(record.message, ::testing::Not(HasSubstr(kSecret)));
      for (const auto& [key, value] : record.attrs) {
        EXPECT_THAT(value, ::testing::Not(HasSubstr(kSecret))) << key;
      }
    }
  }
}

TEST(TunnelClient, CarriesBulkBytesBothWaysAtOnce) {
  // Sending and reading back at the same time fills both ends' windows at
  // once; neither end may then wait on the other.
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(server, echo.Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  std::string bytes(32 * 1024 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  base::UniqueFd fd = Connect(server.ListenPort());
  std::thread writer([&] {
    EXPECT_TRUE(base::SendAll(fd.get(), bytes));
    ::shutdown(fd.get(), SHUT_WR);
  });
  const std::string back = ReadToEnd(fd.get());
  ::shutdown(fd.get(), SHUT_RDWR);  // a writer stuck on a stalled tunnel ends too
  writer.join();
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes);
  (*client)->Close();
  EXPECT_TRUE((*client)->Wait());
}

TEST(TunnelClient, WrongSecretFailsStartWithTheRefusal) {
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(server, echo.Port(), "not-the-secret"));
  ASSERT_TRUE(client);
  Status started = (*client)->Start(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("ssh authentication"));
  EXPECT_THAT(started.error().message(), ::testing::Not(HasSubstr("not-the-secret")));
  EXPECT_GE(server.FailedLogins(), 1);
  EXPECT_EQ(server.Forwards(), 0);
}

TEST(TunnelClient, LocalSideClosingEndsOnlyThatConnection) {
  LoopbackTunnelServer server("user", kSecret);
  EchoServer closer(/*close_after_first_read=*/true);
  auto client = NewSSHClient(SettingsFor(server, closer.Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  for (int i = 0; i < 2; ++i) {
    base::UniqueFd fd = Connect(server.ListenPort());
    ASSERT_TRUE(base::SendAll(fd.get(), "ping"));
    // The local server closed without answering: the forwarded connection
    // ends, with the sending side of the test still open.
    EXPECT_EQ(ReadToEnd(fd.get()), "");
  }
  EXPECT_EQ(closer.Accepted(), 2);
  (*client)->Close();
  EXPECT_TRUE((*client)->Wait());
}

TEST(TunnelClient, ChannelsGoOnlyToTheSharedPort) {
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  EchoServer decoy;  // stands for another service of this machine, such as port 22
  auto client = NewSSHClient(SettingsFor(server, echo.Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));

  // A channel naming another address for our forward still goes to the
  // shared port.
  server.NameChannels("127.0.0.1", server.ListenPort());
  EXPECT_EQ(RoundTrip(server.ListenPort(), "named"), "named");
  // A channel for a forward never requested is refused.
  server.NameChannels("127.0.0.1", decoy.Port());
  EXPECT_EQ(RoundTrip(server.ListenPort(), "steered"), "");
  EXPECT_EQ(decoy.Accepted(), 0);
  EXPECT_EQ(echo.Accepted(), 1);
  // The tunnel is still up.
  server.NameChannels("0.0.0.0", server.ListenPort());
  EXPECT_EQ(RoundTrip(server.ListenPort(), "again"), "again");
  (*client)->Close();
}

TEST(TunnelClient, CancelledContextEndsLikeClose) {
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(server, echo.Port()));
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*client)->Start(ctx));
  cancel();
  EXPECT_TRUE((*client)->Wait());
  (*client)->Close();
}

TEST(TunnelClient, ClosedBeforeStartEndsWithoutDialling) {
  LoopbackTunnelServer server("user", kSecret);
  auto client = NewSSHClient(SettingsFor(server, 1));
  ASSERT_TRUE(client);
  (*client)->Close();
  EXPECT_TRUE((*client)->Wait());
  Status started = (*client)->Start(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "tunnel client closed");
  EXPECT_EQ(server.Upgrades(), 0);
}

TEST(TunnelClientOnFakeClock, KeepAliveEveryInterval) {
  base::FakeClock clock;
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(server, echo.Port()), {.Clock = &clock});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  for (int sent = 1; sent <= 3; ++sent) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(std::chrono::seconds(25) - std::chrono::milliseconds(1));
    EXPECT_EQ(server.KeepAlives(), sent - 1);
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(LoopbackTunnelServer::Eventually([&] { return server.KeepAlives() == sent; }));
  }
  (*client)->Close();
}

TEST(TunnelClientOnFakeClock, ReconnectsWithGrowingWaitsThenGivesUp) {
  log::testing::LogCapture logs;
  base::FakeClock clock;
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(server, echo.Port()), {.Clock = &clock});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));

  // A drop while the server still takes connections: one wait, back up.
  server.DropAll();
  ASSERT_TRUE(LoopbackTunnelServer::Eventually(
      [&] { return logs.Count("tunnel reconnecting") == 1; }));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(LoopbackTunnelServer::Eventually([&] { return server.Forwards() == 2; }));
  EXPECT_EQ(RoundTrip(server.ListenPort(), "back"), "back");

  // Now every attempt fails: the waits grow from one second again, and the
  // tenth failure ends the client.
  server.AcceptUpgrades(false);
  const int upgrades = server.Upgrades();
  server.DropAll();
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(LoopbackTunnelServer::Eventually(
        [&] { return logs.Count("tunnel reconnecting") == i + 2; }));
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(std::chrono::seconds(waits[i]) - std::chrono::milliseconds(1));
    EXPECT_EQ(server.Upgrades(), upgrades + static_cast<int>(i));
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(LoopbackTunnelServer::Eventually(
        [&] { return server.Upgrades() == upgrades + static_cast<int>(i) + 1; }));
  }
  Status ended = (*client)->Wait();
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().message(), HasSubstr("503"));
  EXPECT_EQ(logs.Count("tunnel reconnecting"), waits.size() + 1);
}

TEST(TunnelClientOnFakeClock, CloseDuringAReconnectionWaitReturnsAtOnce) {
  log::testing::LogCapture logs;
  base::FakeClock clock;
  LoopbackTunnelServer server("user", kSecret);
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(server, echo.Port()), {.Clock = &clock});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  server.AcceptUpgrades(false);
  server.DropAll();
  ASSERT_TRUE(LoopbackTunnelServer::Eventually(
      [&] { return logs.Count("tunnel reconnecting") == 1; }));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  (*client)->Close();  // the clock never moves: only the stop ends the wait
  EXPECT_TRUE((*client)->Wait());
}

}  // namespace
}  // namespace quirn::tunnel
