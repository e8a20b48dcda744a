// The sync client's connection: tokens, dials and their fallback, the
// reconnection waits on the fake clock, the blocking failures, Start and
// Stop, the status record, and TLS against a test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/remote/sync_test_fixture_for_test.h"
#include "tests/support/test_ca.h"

namespace quirn::remote {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeSyncServer;
using testsupport::FakeUpgrade;
using testsupport::FakeUpgradeReply;

// The version part comes from buildinfo, so a version bump needs no edit here. The platform part
// is a literal, and the tests compare the whole header with it.
std::string UserAgent() {
  return "quirn-cli/" + std::string(buildinfo::Version()) + " (linux; amd64)";
}

// Binding to port 0 lets the system pick a free port. The acceptor is closed when the function
// returns, so a dial to the returned number finds no listener.
uint16_t ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Builds a reply that refuses the upgrade with this HTTP status. A default FakeUpgradeReply{} is
// the opposite case, the one the tests use to let a dial succeed.
FakeUpgradeReply Declined(int status, testsupport::FakeHeaders headers = {}) {
  return FakeUpgradeReply{.Status = status, .Headers = std::move(headers)};
}

TEST_F(SyncTest, AgentTokenIsTheBearerAndTheTokenEndpointIsNeverCalled) {
  UseAgentToken("agent-secret-1");
  FakeSyncServer server;
  auto sync = MakeSync(server.RemoteURL("team/p1"));
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  auto upgrades = server.Upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  // The path of the remote URL, "team/p1", is placed behind "/ws/" to form the upgrade target.
  EXPECT_EQ(upgrades[0].Target, "/ws/team/p1");
  EXPECT_EQ(upgrades[0].Header("Authorization"), "Bearer agent-secret-1");
  EXPECT_EQ(upgrades[0].Header("X-Client-Version"), buildinfo::Version());
  EXPECT_EQ(upgrades[0].Header("User-Agent"), UserAgent());
  // An agent token goes into the header as it is. Only a stored sign-in is exchanged for a sync
  // token at this endpoint.
  EXPECT_TRUE(account_.Requests("/api/v1/websocket-token").empty());
  EXPECT_TRUE(sync->IsConnected());
  // The accessor gives the bare token, without the "Bearer " prefix seen in the header.
  EXPECT_EQ(sync->GetAuthToken(base::Context::Background()).value(), "agent-secret-1");
}

TEST_F(SyncTest, RejectedAgentTokenBlocksWithoutRefresh) {
  UseAgentToken("agent-secret-2");
  // With a stored sign-in present a refresh would be possible, so the empty device-refresh list
  // below shows that an agent token rules it out, not that credentials were lacking.
  StoreCredentials();
  FakeSyncServer server;
  server.SetUpgradeReplies([](const FakeUpgrade&, int) { return Declined(401); });
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateBlocked));
  RemoteStatus status = sync->GetStatus();
  EXPECT_EQ(status.Error, "agent token rejected by server");
  EXPECT_FALSE(status.Connected);
  // A single upgrade means that neither the fallback address nor a second attempt follows the
  // refusal.
  EXPECT_EQ(server.Upgrades().size(), 1u);
  EXPECT_TRUE(account_.Requests("/api/v1/device-refresh").empty());
  EXPECT_EQ(Logged("WebSocket connection rejected"), 1u);
  EXPECT_EQ(Logged("Authentication failed — run 'quirn login'"), 1u);
}

TEST_F(SyncTest, NoStoredCredentialsBlockBeforeAnyTrafficToTheServer) {
  FakeSyncServer server;
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateBlocked));
  EXPECT_EQ(sync->GetStatus().Error, "not logged in — run 'quirn login'");
  // The log keeps the underlying cause while the status carries the instruction for the user.
  // Exactly one record also shows that the client did not try again.
  EXPECT_THAT(LoggedAttr("Primary connection failed", "error"),
              ElementsAre("missing cloud access token"));
  // The token is obtained before the socket is dialled, so without credentials the sync server
  // sees no upgrade and the account service no request.
  EXPECT_TRUE(server.Upgrades().empty());
  EXPECT_TRUE(account_.Requests("/api/v1/websocket-token").empty());
}

// The expected chain is access-old, exchanged for sync-1, refused with 401; then refresh-1 buys
// access-refreshed, which is exchanged for sync-2, and that one is accepted.
TEST_F(SyncTest, RejectedSyncTokenIsRefreshedOnceAndRedialled) {
  StoreCredentials("access-old", "refresh-1");
  Secret("sync-1");
  Secret("sync-2");
  Secret("access-refreshed");
  FakeSyncServer server;
  // Attempts count from 0, so just the first upgrade is refused and the redial goes through.
  server.SetUpgradeReplies([](const FakeUpgrade&, int attempt) {
    return attempt == 0 ? Declined(401) : FakeUpgradeReply{};
  });
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));

  auto upgrades = server.Upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].Header("Authorization"), "Bearer sync-1");
  EXPECT_EQ(upgrades[1].Header("Authorization"), "Bearer sync-2");
  auto refreshes = account_.Requests("/api/v1/device-refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh request authenticates with the refresh token, not with the access token that led
  // to the refused dial.
  EXPECT_EQ(refreshes[0].Header("Authorization"), "Bearer refresh-1");
  auto tokens = account_.Requests("/api/v1/websocket-token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].Header("Authorization"), "Bearer access-old");
  // The second exchange has to use the new access token; repeating access-old here would mean the
  // refresh result was not carried into the redial.
  EXPECT_EQ(tokens[1].Header("Authorization"), "Bearer access-refreshed");
  for (const auto& t : tokens) {
    EXPECT_EQ(t.Header("X-Ambrel-Client"), "cli");
    EXPECT_EQ(t.Header("Accept"), "application/json");
    EXPECT_EQ(t.Header("User-Agent"), UserAgent());
    EXPECT_EQ(t.Header("X-Client-Version"), buildinfo::Version());
  }
  // Read back from storage rather than from the client, to prove that the refreshed sign-in was
  // saved. The two checks tell a failed load from a load that found no sign-in.
  auto saved = auth::LoadAuth();
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ((*saved)->CloudAccess->Token, "access-refreshed");
  EXPECT_EQ(Logged("Reconnected after token refresh"), 1u);
}

TEST_F(SyncTest, SecondRejectionAfterRefreshBlocks) {
  StoreCredentials("access-a", "refresh-a");
  Secret("sync-1");
  Secret("sync-2");
  FakeSyncServer server;
  // 403 takes the same path as 401: one refresh, one redial, then the client blocks.
  server.SetUpgradeReplies([](const FakeUpgrade&, int) { return Declined(403); });
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateBlocked));
  EXPECT_EQ(sync->GetStatus().Error,
            "authentication failed after token refresh — run 'quirn login'");
  // Two upgrades and one refresh bound the sequence: the second refusal must not start another
  // refresh, or a server that keeps refusing would cause an endless loop.
  EXPECT_EQ(server.Upgrades().size(), 2u);
  EXPECT_EQ(account_.Requests("/api/v1/device-refresh").size(), 1u);
}

TEST_F(SyncTest, TokenEndpointFailuresAreOrdinaryAndRetried) {
  StoreCredentials("access-b", "refresh-b");
  Secret("sync-3");
  // Two requests per attempt (the primary and the fallback dial each ask).
  account_.SetTokenReplies([](int n) -> FakeAccountService::Reply {
    // Request 0 is a success without a token, request 1 a server error with an oversized body, and
    // from request 2 on the endpoint works. The first attempt uses up both failures, so the second
    // can connect.
    if (n == 0) return {200, R"({"expiresAt":"2099-01-01T00:00:00Z"})"};
    if (n == 1) return {500, std::string(2000, 'x') + "\x1b[31m"};
    return {200, R"({"token":"sync-3"})"};
  });
  FakeSyncServer server;
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Logged("Connection attempt failed") == 1; }));
  EXPECT_THAT(LoggedAttr("Primary connection failed", "error"),
              ElementsAre("websocket-token response missing token"));
  auto fallback = LoggedAttr("Fallback connection failed", "error");
  ASSERT_EQ(fallback.size(), 1u);
  // The wording up to the body is 52 bytes; with 512 bytes of body that makes 564, under the 600
  // checked below. The escape sequence sits after 2000 bytes of filler and is cut off with the
  // rest.
  EXPECT_THAT(fallback[0], HasSubstr("ambrel-server token request failed with status 500: xxx"));
  // The body is cut to 512 bytes before the wording around it.
  EXPECT_LT(fallback[0].size(), 600u);
  EXPECT_TRUE(server.Upgrades().empty());

  // The manager must already be waiting on the fake clock before it is advanced. Advancing earlier
  // would leave the wait to start from the later time, and the retry would not come.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(1s);
  ASSERT_TRUE(InState(sync, kStateConnected));
  ASSERT_EQ(server.Upgrades().size(), 1u);
  EXPECT_EQ(server.Upgrades()[0].Header("Authorization"), "Bearer sync-3");
}

TEST_F(SyncTest, UpgradeRequiredBlocksWithTheVersionMessage) {
  UseAgentToken("agent-secret-3");
  const std::string version(buildinfo::Version());
  struct Case {
    const char* name;
    testsupport::FakeHeaders headers;
    std::string message;
  };
  // In the last case the header value is cut to 512 raw bytes first: one 9, the tab and 510 more
  // nines. Escaping comes afterwards and turns the tab into the four characters \x09, so the text
  // in the message is 515 characters long.
  const Case cases[] = {
      {"with minimum",
       {{"X-Min-Version", "0.9.0"}},
       "Quirn CLI " + version + " is too old (minimum required: 0.9.0). Please upgrade at " +
           std::string(kReleasePageURL)},
      {"without minimum",
       {},
       "Quirn CLI " + version + " is too old. Please upgrade at " + std::string(kReleasePageURL)},
      {"hostile minimum",
       {{"X-Min-Version", "9\t" + std::string(700, '9')}},
       "Quirn CLI " + version + " is too old (minimum required: 9\\x09" + std::string(510, '9') +
           "). Please upgrade at " + std::string(kReleasePageURL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSyncServer server;
    server.SetUpgradeReplies(
        [&](const FakeUpgrade&, int) { return Declined(426, c.headers); });
    auto sync = MakeSync(server.RemoteURL());
    ASSERT_TRUE(sync->Start(base::Context::Background()));
    ASSERT_TRUE(InState(sync, kStateBlocked));
    EXPECT_EQ(sync->GetStatus().Error, c.message);
    // The JSON form must carry the same text as the status record, with no second round of
    // escaping on the value.
    EXPECT_EQ(ToJson(sync->GetStatus())["error"], c.message);
    // No fallback after a version block.
    EXPECT_EQ(server.Upgrades().size(), 1u);
    sync->Stop();
  }
}

TEST_F(SyncTest, ServerDownIsRetriedWithDoublingWaitsUpToAMinute) {
  UseAgentToken("agent-secret-4");
  // Nothing listens there, so the primary and the fallback dial both fail and each attempt ends in
  // a wait.
  const uint16_t port = ClosedPort();
  auto sync = MakeSync("quirn://127.0.0.1:" + std::to_string(port) + "/p");
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  // Each wait doubles the one before; after 32 s the doubled value of 64 s is capped at 60 s. The
  // second 60 s checks that the wait stays at the cap.
  const std::vector<std::chrono::seconds> waits = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    EXPECT_EQ(Logged("Attempting primary connection"), i + 1);
    // Stops 1 ms short of the deadline. For the 4 s wait that is 3999 ms, and the attempt count
    // must not have moved; the last millisecond then releases it.
    clock_->Advance(waits[i] - 1ms);
    // Still waiting: not a moment before its time.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    EXPECT_EQ(Logged("Attempting primary connection"), i + 1);
    clock_->Advance(1ms);
    // The next attempt runs on the manager's thread, so its record is polled for. In round 0 the
    // count goes from 1, the attempt made by Start, to 2.
    ASSERT_TRUE(Eventually([&] { return Logged("Attempting primary connection") == i + 2; }));
  }
  // A superset match, because the attempt released by the last round may or may not have logged
  // its own failure yet.
  EXPECT_THAT(LoggedAttr("Connection attempt failed", "nextBackoff"),
              testing::IsSupersetOf({"1s", "2s", "4s", "8s", "16s", "32s", "1m0s"}));
  // No session has ever been open, so the state stays "connecting"; "reconnecting" is for a
  // session that ended.
  EXPECT_EQ(sync->GetStatus().State, kStateConnecting);
}

TEST_F(SyncTest, EndedSessionIsFollowedByAnAttemptAfterOneSecond) {
  UseAgentToken("agent-secret-5");
  FakeSyncServer server;
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  // The server ends the session itself, which must lead to a reconnect and not to "blocked" or
  // "disconnected".
  server.Close(server.LastConnection(), 1001, "going away");
  ASSERT_TRUE(InState(sync, kStateReconnecting));
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_THAT(LoggedAttr("Disconnected, scheduling reconnect", "backoff"), ElementsAre("1s"));
  // 999 ms leaves the upgrade count at 1; the remaining millisecond completes the 1 s wait and
  // allows the second dial.
  clock_->Advance(999ms);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_EQ(server.Upgrades().size(), 1u);
  clock_->Advance(1ms);
  ASSERT_TRUE(InState(sync, kStateConnected));
  EXPECT_EQ(server.Upgrades().size(), 2u);
}

TEST_F(SyncTest, StartTwiceRunsOneManagerAndStopStartBeginsAfresh) {
  UseAgentToken("agent-secret-6");
  FakeSyncServer server;
  // Atomic because the test changes it while the server's reply callback may read it.
  std::atomic<bool> blocked{true};
  server.SetUpgradeReplies([&](const FakeUpgrade&, int) {
    return blocked ? Declined(426, {{"X-Min-Version", "9.0.0"}}) : FakeUpgradeReply{};
  });
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  // A repeated Start succeeds without effect; the log count below proves that no second manager
  // was launched.
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateBlocked));
  // Blocked is final while started.
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  EXPECT_EQ(Logged("Starting connection manager"), 1u);
  EXPECT_EQ(server.Upgrades().size(), 1u);
  EXPECT_THAT(sync->GetStatus().Error, HasSubstr("minimum required: 9.0.0"));

  sync->Stop();
  EXPECT_EQ(sync->GetStatus().State, kStateDisconnected);
  // Changed between Stop and Start, while no manager is running, so that the first dial of the new
  // run is already accepted.
  blocked = false;
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  // Start itself clears the error of the earlier block; the text must be gone without waiting for
  // a connection.
  EXPECT_EQ(sync->GetStatus().Error, "");
  ASSERT_TRUE(InState(sync, kStateConnected));
  EXPECT_EQ(Logged("Starting connection manager"), 2u);
}

TEST_F(SyncTest, StatusRecordBeforeAndAfterASession) {
  UseAgentToken("agent-secret-7");
  FakeSyncServer server;
  auto sync = MakeSync(server.RemoteURL());
  RemoteStatus before = sync->GetStatus();
  EXPECT_TRUE(before.Enabled);
  EXPECT_EQ(before.URL, server.RemoteURL());
  EXPECT_EQ(before.State, kStateNotInitialized);
  EXPECT_FALSE(before.Connected);
  // The "error" key is left out while there is no error, and the zero time is written in UTC,
  // whatever the local offset.
  EXPECT_EQ(base::json::Encode(ToJson(before)),
            R"({"enabled":true,"url":")" + server.RemoteURL() +
                R"(","state":"not_initialized","connected":false,)"
                R"("lastConnectAt":"0001-01-01T00:00:00Z"})");

  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  // Polled separately, so the test does not depend on the state and the time being set in one
  // step.
  ASSERT_TRUE(Eventually([&] { return !base::IsZero(sync->GetStatus().LastConnectAt); }));
  // An exact match is possible because the fake clock stands still until a test advances it.
  EXPECT_EQ(sync->GetStatus().LastConnectAt, clock_->Now());
  EXPECT_TRUE(sync->GetStatus().Connected);
}

TEST_F(SyncTest, StopAgainstAPeerThatNeverAnswersTheClose) {
  UseAgentToken("agent-secret-8");
  FakeSyncServer server;
  // The server stops reading, so it never sees the close frame and never answers it.
  server.SetReading(false);
  {
    SyncOptions options = Options();
    // The fake clock is not advanced while Stop waits, so this limit has to run on real time for
    // Stop to return.
    options.StopCloseLimit = 300ms;
    auto sync = MakeSync(server.RemoteURL(), options);
    ASSERT_TRUE(sync->Start(base::Context::Background()));
    ASSERT_TRUE(InState(sync, kStateConnected));
    sync->Stop();
    EXPECT_EQ(sync->GetStatus().State, kStateDisconnected);
    EXPECT_FALSE(sync->IsConnected());
    EXPECT_EQ(Logged("Error closing WebSocket connection"), 1u);
  }
  // While the close waits, the status is still answered.
  SyncOptions options = Options();
  // Long enough that the limit plays no part in the checks below; the wait is ended by the dropped
  // connection.
  options.StopCloseLimit = 120s;
  auto sync = MakeSync(server.RemoteURL(), options);
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  std::atomic<bool> stopped{false};
  // Stop blocks until the close is settled, so it needs its own thread while the test thread reads
  // the status.
  std::thread stopper([&] {
    sync->Stop();
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return sync->GetStatus().State == kStateDisconnected; }));
  EXPECT_FALSE(sync->IsConnected());
  // State and connection flag have already changed although Stop has not returned: they are
  // updated before the wait for the server, not after it.
  EXPECT_FALSE(stopped);
  // Losing the connection ends the wait for the answer; without this the join could last the full
  // 120 s.
  server.Drop(server.LastConnection());
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST_F(SyncTest, StopSendsTheShutdownClose) {
  UseAgentToken("agent-secret-9");
  FakeSyncServer server;
  auto sync = MakeSync(server.RemoteURL());
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  // Taken before Stop, so the checks refer to the connection that Stop closes.
  const int conn = server.LastConnection();
  sync->Stop();
  // The server records the close on its own schedule, so its arrival is awaited before code and
  // reason are read.
  ASSERT_TRUE(server.WaitFor([&] { return server.CloseOf(conn).has_value(); }));
  EXPECT_EQ(server.CloseOf(conn)->Code, 1000);
  EXPECT_EQ(server.CloseOf(conn)->Reason, "client shutting down");
  EXPECT_EQ(Logged("Remote sync disconnected"), 1u);
}

// 127.0.0.2 is a loopback address that is not on the local list: wss is
// dialled first and a plain fallback needs the setting.
class SyncTLSTest : public SyncTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: the CA below is created under root_, and the agent token
    // helper belongs to the base fixture as well.
    SyncTest::SetUp();
    ca_ = std::make_unique<testsupport::TestCA>(root_);
    ::setenv("SSL_CERT_FILE", ca_->CertFile().c_str(), 1);
    UseAgentToken("agent-secret-tls");
  }
  // Supplying the certificate and key makes the fake server speak TLS; the address is the
  // non-local one described above.
  FakeSyncServer::Options TLSOptions(const testsupport::TestCertificate& cert) {
    return FakeSyncServer::Options{.Address = "127.0.0.2",
                                   .CertPEM = cert.CertPEM,
                                   .KeyPEM = cert.KeyPEM};
  }
  std::unique_ptr<testsupport::TestCA> ca_;
};

TEST_F(SyncTest, ASilentlyDeadServerIsNoticedByTheKeepAliveAndDialledAgain) {
  UseAgentToken("agent-keepalive");
  FakeSyncServer server;
  // A server that never reads never answers a ping either.
  server.SetReading(false);
  SyncOptions options = Options();
  // The ping is due after 100 ms of silence and the session ends after 200 ms. The test does not
  // advance the fake clock for this, so both run on real time.
  options.KeepAlive = 200ms;
  auto sync = MakeSync(server.RemoteURL(), options);
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Logged("Remote sync read error") >= 1; }));
  ASSERT_TRUE(InState(sync, kStateReconnecting));
  EXPECT_FALSE(sync->GetStatus().Connected);
  // Reading resumes before the redial, so that the new session gets its pongs and is not ended by
  // the same limit. Until the clock is advanced, the client stays in its 1 s wait.
  server.SetReading(true);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(1s);
  ASSERT_TRUE(server.WaitForUpgrades(2));
  EXPECT_TRUE(InState(sync, kStateConnected));
}

TEST_F(SyncTLSTest, TrustedCertificateOfANonLocalHostConnects) {
  // The client dials a bare IP address, so the certificate has to name that address as an IP
  // entry.
  FakeSyncServer server(TLSOptions(ca_->Issue({"IP:127.0.0.2"})));
  auto sync = MakeSync(server.RemoteURL("p"));
  ASSERT_TRUE(sync->Start(base::Context::Background()));
  ASSERT_TRUE(InState(sync, kStateConnected));
  // The single record shows that the primary dial used wss and succeeded, so the fallback was not
  // needed.
  EXPECT_THAT(LoggedAttr("Primary connection successful", "url"),
              ElementsAre("wss://127.0.0.2:" + std::to_string(server.Port()) + "/ws/p"));
  EXPECT_EQ(server.Upgrades()[0].Header("Authorization"), "Bearer agent-secret-tls");
}

TEST_F(SyncTLSTest, UntrustedOrMismatchedCertificatesFailAndThePlainFallbackIsRefused) {
  // A second CA in a directory of its own, so that its files stay apart from those of ca_. Its
  // certificate names the right address, which leaves the issuer as the only reason to refuse it.
  testsupport::TestCA other(base::MakeTempDir(root_, "other-").value(), "someone else");
  struct Case {
    const char* name;
    testsupport::TestCertificate cert;
  };
  const Case cases[] = {
      {"untrusted issuer", other.Issue({"IP:127.0.0.2"})},
      {"other address", ca_->Issue({"IP:127.0.0.3", "DNS:example.test"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSyncServer server(TLSOptions(c.cert));
    auto sync = MakeSync(server.RemoteURL("p"));
    // Log records add up across the cases, so the second case has to wait for a failure beyond
    // those already counted.
    const size_t failures = Logged("Connection attempt failed");
    ASSERT_TRUE(sync->Start(base::Context::Background()));
    ASSERT_TRUE(Eventually([&] { return Logged("Connection attempt failed") > failures; }));
    EXPECT_FALSE(sync->IsConnected());
    // The TLS handshake fails before the HTTP upgrade is sent, so the bearer token in its header
    // never reaches the server.
    EXPECT_TRUE(server.Upgrades().empty());
    auto fallback = LoggedAttr("Fallback connection failed", "error");
    ASSERT_FALSE(fallback.empty());
    // The last record is compared, because the one from the previous case is still in the log with
    // that server's port.
    EXPECT_EQ(fallback.back(), "plain WebSocket fallback to ws://127.0.0.2:" +
                                   std::to_string(server.Port()) +
                                   "/ws/p refused (set remote.allowInsecureFallback to allow it)");
    sync->Stop();
  }
}

TEST_F(SyncTLSTest, PlainListenerIsReachedOnlyWithTheSetting) {
  // No certificate is given, so this listener speaks plain WebSocket and the wss primary dial
  // cannot succeed against it.
  FakeSyncServer server(FakeSyncServer::Options{.Address = "127.0.0.2"});
  auto refused = MakeSync(server.RemoteURL("p"));
  ASSERT_TRUE(refused->Start(base::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return Logged("Connection attempt failed") == 1; }));
  // The first client is stopped before the second starts; otherwise its retries would mix with the
  // log and upgrade counts below.
  refused->Stop();
  EXPECT_TRUE(server.Upgrades().empty());

  SyncOptions options = Options();
  options.AllowInsecureFallback = true;
  auto allowed = MakeSync(server.RemoteURL("p"), options);
  ASSERT_TRUE(allowed->Start(base::Context::Background()));
  ASSERT_TRUE(InState(allowed, kStateConnected));
  EXPECT_EQ(Logged("Fallback connection successful"), 1u);
  // The failed wss dial leaves no upgrade behind, so the only one recorded is that of the plain
  // fallback.
  ASSERT_EQ(server.Upgrades().size(), 1u);
  EXPECT_EQ(server.Upgrades()[0].Target, "/ws/p");
}

TEST(SafeServerTextTest, CutsAtACharacterBoundaryAndEscapesControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\nb\x1b[0m\x7f", "a\\x0ab\\x1b[0m\\x7f"},
      {"bad \xff byte", "bad \\xff byte"},
      {"c1 \xc2\x9b", "c1 \\u009b"},
      {std::string(511, 'x') + "é", std::string(511, 'x')},
      {std::string(600, 'y'), std::string(512, 'y')},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeServerText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quirn::remote
