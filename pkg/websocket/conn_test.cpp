#include "pkg/websocket/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <thread>

#include "pkg/base/files.h"
#include "tests/support/fake_sync_server.h"
#include "tests/support/test_ca.h"

namespace quirn::websocket {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::FakeSyncServer;
using testsupport::FakeUpgrade;
using testsupport::FakeUpgradeReply;

Endpoint To(const FakeSyncServer& server, bool tls = false, std::string host = "127.0.0.1") {
  return Endpoint{.TLS = tls,
                  .Host = host,
                  .Port = server.Port(),
                  .HostHeader = host + ":" + std::to_string(server.Port()),
                  .Target = "/ws/p"};
}

std::shared_ptr<Conn> MustDial(const FakeSyncServer& server, DialOptions options = {}) {
  auto conn = Dial(base::Context::Background(), To(server), options);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().Err.message());
  return conn ? *conn : nullptr;
}

TEST(ConnTest, SendsHeadersAndExchangesFramesBothWays) {
  FakeSyncServer server;
  server.SetOnFrame([&](int conn, const std::string& text) { server.Send(conn, "echo:" + text); });
  auto conn = MustDial(server, DialOptions{.Headers = {{"X-Test", "one"}, {"User-Agent", "ua/1"}}});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->WriteText("hello"));
  auto m = conn->Read(base::Context::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data, "echo:hello");
  EXPECT_EQ(m->Type, MessageType::kText);
  auto upgrades = server.Upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].Target, "/ws/p");
  EXPECT_EQ(upgrades[0].Header("X-Test"), "one");
  EXPECT_EQ(upgrades[0].Header("User-Agent"), "ua/1");
}

TEST(ConnTest, ConcurrentWritersKeepEveryFrameWhole) {
  FakeSyncServer server;
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  constexpr int kThreads = 8;
  constexpr int kFrames = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        // Large enough to need several socket writes each.
        std::string body(100000 + i, static_cast<char>('a' + t));
        EXPECT_TRUE(conn->WriteText(std::to_string(t) + ":" + body, 30s));
      }
    });
  }
  for (auto& w : writers) w.join();
  const int c = server.LastConnection();
  ASSERT_TRUE(server.WaitForFrames(c, kThreads * kFrames));
  std::set<std::string> seen;
  for (const auto& f : server.FramesOf(c)) {
    const size_t colon = f.Text.find(':');
    ASSERT_NE(colon, std::string::npos);
    const int t = std::stoi(f.Text.substr(0, colon));
    const std::string body = f.Text.substr(colon + 1);
    EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
    seen.insert(f.Text.substr(0, colon) + "/" + std::to_string(body.size()));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kFrames));
}

// A write made before any read runs the connection itself; when the peer
// never takes its frame the write still ends at its limit, and the
// connection goes on reading while that frame waits.
TEST(ConnTest, WriteToAPeerThatNeverReadsTimesOutAndReadsGoOn) {
  FakeSyncServer server;
  server.SetReading(false);
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  // Far more than the socket buffers hold.
  const std::string big(64 << 20, 'x');
  Status st = conn->WriteText(big, 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrWriteTimeout));
  server.Send(server.LastConnection(), "still here");
  auto m = conn->Read(base::Context::Background());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Data, "still here");
}

TEST(ConnTest, CancelledReadReturnsAndTheNextReadGetsTheMessage) {
  FakeSyncServer server;
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  auto first = conn->Read(ctx);
  canceller.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(base::ErrCanceled));
  server.Send(server.LastConnection(), "later");
  auto second = conn->Read(base::Context::Background());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Data, "later");
}

TEST(ConnTest, MessageOverTheReadLimitEndsTheConnection) {
  FakeSyncServer server;
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  conn->SetReadLimit(1000);
  server.Send(server.LastConnection(), std::string(999, 'k'));
  auto fits = conn->Read(base::Context::Background());
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->Data.size(), 999u);
  server.Send(server.LastConnection(), std::string(5000, 'k'));
  auto big = conn->Read(base::Context::Background());
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrMessageTooBig));
  EXPECT_THAT(big.error().message(), HasSubstr("more than 1000 bytes"));
  EXPECT_FALSE(conn->Read(base::Context::Background()));
}

TEST(ConnTest, CloseSendsCodeAndReason) {
  FakeSyncServer server;
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  const int c = server.LastConnection();
  EXPECT_TRUE(conn->Close(1000, "client shutting down", 5s));
  ASSERT_TRUE(server.WaitFor([&] { return server.CloseOf(c).has_value(); }));
  EXPECT_EQ(server.CloseOf(c)->Code, 1000);
  EXPECT_EQ(server.CloseOf(c)->Reason, "client shutting down");
  EXPECT_FALSE(conn->WriteText("after close"));
  EXPECT_TRUE(conn->Close(1000, "again", 1s));
}

TEST(ConnTest, CloseToAPeerThatNeverAnswersIsBounded) {
  FakeSyncServer server;
  server.SetReading(false);
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  Status st = conn->Close(1000, "bye", 200ms);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no answer"));
  EXPECT_FALSE(conn->Read(base::Context::Background()));
}

TEST(ConnTest, DeclinedUpgradeKeepsStatusAndHeaders) {
  FakeSyncServer server;
  server.SetUpgradeReplies([](const FakeUpgrade&, int) {
    return FakeUpgradeReply{.Status = 426, .Headers = {{"X-Min-Version", "2.0.0"}}};
  });
  auto conn = Dial(base::Context::Background(), To(server));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Status, 426);
  EXPECT_EQ(conn.error().Header("x-min-version"), "2.0.0");
  EXPECT_THAT(conn.error().Err.message(), HasSubstr("bad handshake (status 426)"));
}

TEST(ConnTest, DialFailuresWithoutAnAnswer) {
  FakeSyncServer server;
  const uint16_t port = server.Port();
  server.Stop();
  Endpoint closed{.Host = "127.0.0.1", .Port = port, .HostHeader = "x", .Target = "/"};
  auto refused = Dial(base::Context::Background(), closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 0);
  EXPECT_THAT(refused.error().Err.message(), HasSubstr("dial tcp 127.0.0.1"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = Dial(ctx, closed);
  ASSERT_FALSE(cancelled);
}

TEST(ConnTest, TLSVerifiesThePeerAgainstTheTrustStore) {
  const std::string dir = base::MakeTempDir("", "ws-tls-").value();
  testsupport::TestCA ca(dir);
  ::setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
  auto good = ca.Issue({"DNS:localhost", "IP:127.0.0.1"});
  FakeSyncServer trusted(FakeSyncServer::Options{.CertPEM = good.CertPEM, .KeyPEM = good.KeyPEM});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = Dial(base::Context::Background(), To(trusted, true, host));
    ASSERT_TRUE(conn) << conn.error().Err.message();
    ASSERT_TRUE((*conn)->WriteText("over tls"));
  }
  testsupport::TestCA stranger(base::MakeTempDir(dir, "s-").value(), "stranger");
  auto bad = stranger.Issue({"IP:127.0.0.1"});
  FakeSyncServer untrusted(FakeSyncServer::Options{.CertPEM = bad.CertPEM, .KeyPEM = bad.KeyPEM});
  auto refused = Dial(base::Context::Background(), To(untrusted, true));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Err.message(), HasSubstr("tls handshake"));
  EXPECT_TRUE(untrusted.Upgrades().empty());
  ::unsetenv("SSL_CERT_FILE");
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace quirn::websocket
