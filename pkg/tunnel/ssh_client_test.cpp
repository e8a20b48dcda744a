/*
 * Tests the tunnel client from reading its settings to reconnecting after a drop. The settings,
 * retry, payload and fingerprint tests need no server; the others run a real client against a
 * ChiselPeer and are skipped when that peer is not available. Bytes sent to the peer's listen port
 * pass through the tunnel to a local EchoServer and come back the same way. The fake-clock tests
 * move time by hand, after making sure that the client is already waiting on the clock. Outcomes
 * are read from the peer's counters, the captured log and the status of Start and Wait.
 */
#include "pkg/tunnel/ssh_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/clock.h"
#include "pkg/base/socket.h"
#include "pkg/log/log_capture_for_test.h"
#include "pkg/tunnel/ssh_crypto.h"
#include "pkg/tunnel/tunnel_connection.h"
#include "tests/support/chisel_peer.h"
#include "tests/support/echo_server.h"

namespace quirn::tunnel {
namespace {

using ::testing::HasSubstr;
using testsupport::ChiselPeer;
using testsupport::EchoServer;

constexpr char kSecret[] = "s3cr3t-tunnel-password";

// Opens a loopback connection to `port`. A failed connect is recorded by EXPECT_EQ but does not
// stop the caller, which still gets the descriptor. The limit set below holds for each read on its
// own, not for a whole exchange.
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
    // End of stream, a reset and the read limit all end the loop alike, so a caller sees a failure
    // only as missing bytes.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `bytes` and reads as many back. The tunnel server keeps no
// half-open connection, so the sending side stays open until the answer is in.
std::string RoundTrip(uint16_t port, const std::string& bytes) {
  // Writing runs on its own thread because the echo comes back while bytes are still going out.
  // With a large payload, writing everything before the first read could fill the buffers in both
  // directions, and neither side would move again.
  base::UniqueFd fd = Connect(port);
  // A refused channel closes the connection under the writer: what came
  // back tells.
  std::thread writer([&] { (void)base::SendAll(fd.get(), bytes); });
  std::string out;
  char buf[65536];
  while (out.size() < bytes.size()) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A short or empty answer is a result here, not a test failure: the refused-channel test
    // expects exactly an empty string.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_RDWR);  // a writer stuck on a refused channel ends too
  // The writer uses `fd` and `bytes` by reference, so it must have ended before this function
  // returns and closes the descriptor.
  writer.join();
  return out;
}

// Settings for one reverse remote from the peer's listen port to `local_port`: listen port 9000
// and local port 3000 give "R:9000:localhost:3000". Only the wrong-secret test passes its own
// `secret`; the default is the one PeerWith gives the server.
Settings SettingsFor(const ChiselPeer& peer, uint16_t local_port,
                     const std::string& secret = kSecret) {
  return Settings{.Server = peer.URL(),
                  .Auth = "user:" + secret,
                  .Remotes = {fmt::format("R:{}:localhost:{}", peer.ListenPort(), local_port)}};
}

// Fills in the login that SettingsFor uses by default, replacing any Auth already in `o`. Callers
// therefore set only the options their test is about.
ChiselPeer::Options PeerWith(ChiselPeer::Options o = {}) {
  o.Auth = std::string("user:") + kSecret;
  return o;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave the helper and the test would run on.
#define SKIP_WITHOUT_PEER() \
  if (!ChiselPeer::Available()) GTEST_SKIP() << ChiselPeer::SkipReason();

// Each case is one endpoint and one remote. The refusal cases differ from a valid pair in one
// point, so the expected error can be put down to that point.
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
      // The remaining fields of a refused case are placeholders, and there is no parsed value to
      // compare them with.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->TLS, c.tls);
    EXPECT_EQ(parsed->Port, c.port);
    EXPECT_EQ(parsed->Target, c.target);
    // All accepted cases share the remote R:9000:localhost:3000, so these two are constants and
    // not columns of the table.
    EXPECT_EQ(parsed->ListenPort, 9000);
    EXPECT_EQ(parsed->LocalPort, 3000);
  }
}

// A password may itself contain colons: "user:a:b" is user "user" with password "a:b", not
// password "b". Auth without a colon is refused, and since the whole string may be the secret, the
// error must not quote it.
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

// The TLS rule must already hold in NewSSHClient and not first in Start, so that no client object
// exists for a refused endpoint.
TEST(TunnelSettings, RefusedEndpointMakesNoConnection) {
  // Building fails before anything is dialled.
  auto built = NewSSHClient(
      {.Server = "http://example.invalid/t", .Auth = "user:x", .Remotes = {"R:1:localhost:2"}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "tunnel endpoint must use TLS: \"http://example.invalid/t\"");
}

TEST(TunnelRetry, WaitsDoubleUpToTheLimit) {
  std::vector<int64_t> waits;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                        RetryWait(attempt, std::chrono::seconds(30)))
                        .count());
  }
  // The fifth wait is 16 seconds; doubling again would give 32, which the limit cuts to 30. Later
  // attempts stay there, so the value must not overflow or wrap as the attempt number grows.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 30, 30, 30, 30, 30}));
}

TEST(TunnelConfig, PayloadIsTheRemoteAsTheServerDecodesIt) {
  auto parsed = ParseSettings(
      {.Server = "https://t.example/", .Auth = "user:pw", .Remotes = {"R:8080:localhost:3000"}});
  ASSERT_TRUE(parsed);
  // Local and remote are seen from the server: the port it listens on, 8080, is LocalPort, and the
  // port on the client's machine, 3000, is RemotePort. Ports are JSON strings. The text is
  // compared exactly, so field order counts as well.
  EXPECT_EQ(ConfigPayload(*parsed, "1.11.5"),
            R"({"Version":"1.11.5","Remotes":[{"LocalHost":"0.0.0.0","LocalPort":"8080",)"
            R"("LocalProto":"tcp","RemoteHost":"localhost","RemotePort":"3000",)"
            R"("RemoteProto":"tcp","Socks":false,"Reverse":true,"Stdio":false}]})");
}

TEST(TunnelHostKey, FingerprintsMatchAsTheServerAndOpenSSHPrintThem) {
  const std::string blob = "\0\0\0\x0bssh-ed25519";
  const std::string padded = ssh::HostKeyFingerprint(blob);
  // A SHA-256 digest has 32 bytes. Base64 turns the first 30 into 40 characters and the last 2
  // into three characters and one "=", 44 in all, so the bare form below is the first 43.
  ASSERT_EQ(padded.size(), 44u);
  ASSERT_TRUE(padded.ends_with("="));
  const std::string bare = padded.substr(0, 43);
  EXPECT_TRUE(ssh::FingerprintMatches(padded, padded));
  EXPECT_TRUE(ssh::FingerprintMatches(bare, padded));              // OpenSSH drops the padding
  EXPECT_TRUE(ssh::FingerprintMatches("SHA256:" + bare, padded));  // and names the hash
  EXPECT_FALSE(ssh::FingerprintMatches("", padded));
  // Padding is stripped before the comparison, so a lone "=" becomes empty and has to be refused
  // like the empty string above.
  EXPECT_FALSE(ssh::FingerprintMatches("=", padded));
  EXPECT_FALSE(ssh::FingerprintMatches(bare.substr(1), padded));
  EXPECT_FALSE(ssh::FingerprintMatches(ssh::HostKeyFingerprint(blob + "x"), padded));
}

// Searches every captured level, both messages and attribute values, for the password. The
// attribute's key is printed on failure to show which field leaked it.
void ExpectNoSecretLogged(const log::testing::LogCapture& logs) {
  for (const auto level :
       {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn, log::Level::kError}) {
    for (const auto& record : logs.AtLevel(level)) {
      EXPECT_THAT(record.message, ::testing::Not(HasSubstr(kSecret)));
      for (const auto& [key, value] : record.attrs) {
        EXPECT_THAT(value, ::testing::Not(HasSubstr(kSecret))) << key;
      }
    }
  }
}

// The three cases cover each host key type once and, between them, both named ciphers; an empty
// cipher leaves the peer's choice open. A fresh peer, echo server and client per case keep the
// counters and ports apart.
TEST(TunnelClient, ForwardsConnectionsThroughEveryHostKeyAndCipher) {
  SKIP_WITHOUT_PEER();
  struct Case {
    const char* key;
    const char* cipher;
  };
  for (const Case c :
       {Case{"ecdsa", ""}, Case{"ed25519", "aes128-ctr"}, Case{"rsa", "aes128-gcm@openssh.com"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.key, c.cipher));
    log::testing::LogCapture logs;
    ChiselPeer peer(PeerWith({.Key = c.key, .Cipher = c.cipher}));
    ASSERT_TRUE(peer.Started());
    EchoServer echo;
    auto client = NewSSHClient(SettingsFor(peer, echo.Port()));
    ASSERT_TRUE(client) << client.error().message();
    Status started = (*client)->Start(base::Context::Background());
    ASSERT_TRUE(started) << started.error().message();
    // The peer keeps the configuration text it received. It must equal, byte for byte, the payload
    // built here from the same settings and this build's version.
    EXPECT_EQ(peer.Stats()["lastConfig"],
              ConfigPayload(*ParseSettings(SettingsFor(peer, echo.Port())), buildinfo::Version()));
    EXPECT_EQ(RoundTrip(peer.ListenPort(), "hello through the tunnel"), "hello through the tunnel");

    // Ten at once, each with its own bytes.
    std::vector<std::string> got(10);
    // `got` has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed.
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] {
        // Length and letter both depend on i: connection 3 sends 200003 times "d". Bytes that
        // strayed into another channel, or a lost tail, would show in the comparison below.
        got[i] = RoundTrip(peer.ListenPort(), std::string(200000 + i, static_cast<char>('a' + i)));
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(got[i], std::string(200000 + i, static_cast<char>('a' + i))) << "connection " << i;
    }
    // The server's own keep-alive is answered.
    EXPECT_EQ(peer.Control("/ping"), "true pong");
    (*client)->Close();
    // Wait reports success after Close, because an end that the caller asked for is not an error.
    EXPECT_TRUE((*client)->Wait());
    ExpectNoSecretLogged(logs);
  }
}

TEST(TunnelClient, CarriesBulkBytesBothWaysAcrossKeyReExchanges) {
  SKIP_WITHOUT_PEER();
  // Sending and reading back at the same time fills both ends' windows at
  // once; the server also re-keys every 4 MiB, which holds every sender
  // while it runs.
  ChiselPeer peer(PeerWith({.Rekey = 4 * 1024 * 1024}));
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  std::string bytes(32 * 1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two block
  // sizes. A chunk that was dropped, repeated or swapped would therefore change the bytes and not
  // go unnoticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  const std::string back = RoundTrip(peer.ListenPort(), bytes);
  // The size is compared on its own so that a cut-off transfer reports a number. The contents go
  // through EXPECT_TRUE because EXPECT_EQ would print up to 32 MiB twice on failure.
  EXPECT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes);
  (*client)->Close();
  EXPECT_TRUE((*client)->Wait());
}

TEST(TunnelClient, PinnedFingerprintIsChecked) {
  SKIP_WITHOUT_PEER();
  ChiselPeer peer(PeerWith({.Key = "ed25519"}));
  EchoServer echo;
  Settings good = SettingsFor(peer, echo.Port());
  good.Fingerprint = peer.Fingerprint();
  auto client = NewSSHClient(good);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  EXPECT_EQ(RoundTrip(peer.ListenPort(), "pinned"), "pinned");
  (*client)->Close();

  // Copying the working settings leaves the fingerprint as the only difference, so the refusal
  // below can have no other cause.
  Settings wrong = good;
  wrong.Fingerprint = "AAAAC3NzaC1lZDI1NTE5AAAAIObhcLqlQMv7Cqg9iYh9ZMy9dwYdbHlSvUG8Zx0PtbY=";
  auto refused = NewSSHClient(wrong);
  ASSERT_TRUE(refused);
  Status started = (*refused)->Start(base::Context::Background());
  ASSERT_FALSE(started);
  // The error quotes the fingerprint the server really presented, not the configured one, so that
  // a user can compare the two.
  EXPECT_THAT(started.error().message(),
              HasSubstr("invalid host key fingerprint (" + peer.Fingerprint() + ")"));
  EXPECT_EQ(peer.Stat("configs"), 1);  // the refused one never logged in
}

// The first Start must return the refused login as its error instead of retrying in the
// background, and the message must not contain the password that was tried.
TEST(TunnelClient, WrongSecretFailsStartWithTheRefusal) {
  SKIP_WITHOUT_PEER();
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(peer, echo.Port(), "not-the-secret"));
  ASSERT_TRUE(client);
  Status started = (*client)->Start(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("ssh authentication"));
  EXPECT_THAT(started.error().message(), ::testing::Not(HasSubstr("not-the-secret")));
  EXPECT_GE(peer.Stat("failedLogins"), 1);
  // The configuration is sent only after a login, so the peer must not have seen one.
  EXPECT_EQ(peer.Stat("configs"), 0);
}

TEST(TunnelClient, ARefusedConfigFailsStartWithTheServersReason) {
  SKIP_WITHOUT_PEER();
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  // Something else already listens where the server is asked to.
  base::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(peer.ListenPort());
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port has to be occupied before Start, because the server tries to listen there while it
  // handles the client's configuration.
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()));
  ASSERT_TRUE(client);
  Status started = (*client)->Start(base::Context::Background());
  ASSERT_FALSE(started);
  // The text after "refused the forward: " is the server's own reason. Comparing the whole message
  // also checks that both ports arrived as configured.
  EXPECT_EQ(started.error().message(),
            fmt::format("tunnel server refused the forward: server: Server cannot listen on "
                        "R:{}=>localhost:{}",
                        peer.ListenPort(), echo.Port()));
}

TEST(TunnelClient, LocalSideClosingEndsOnlyThatConnection) {
  SKIP_WITHOUT_PEER();
  ChiselPeer peer(PeerWith());
  EchoServer closer(/*close_after_first_read=*/true);
  auto client = NewSSHClient(SettingsFor(peer, closer.Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  // The second round is the point of the test: it can reach the local server only if the tunnel
  // outlived the end of the first connection.
  for (int i = 0; i < 2; ++i) {
    base::UniqueFd fd = Connect(peer.ListenPort());
    ASSERT_TRUE(base::SendAll(fd.get(), "ping"));
    // The local server closed without answering: the forwarded connection
    // ends, with the sending side of the test still open.
    EXPECT_EQ(ReadToEnd(fd.get()), "");
  }
  EXPECT_EQ(closer.Accepted(), 2);
  (*client)->Close();
  EXPECT_TRUE((*client)->Wait());
}

// The server chooses the type and target of every channel it opens, so the client has to check
// both. Here the peer is told to open channels that a client limited to one shared port must turn
// down.
TEST(TunnelClient, ChannelsGoOnlyToTheSharedPort) {
  SKIP_WITHOUT_PEER();
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  EchoServer decoy;  // stands for another service of this machine, such as port 22
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));

  const std::string shared = std::to_string(echo.Port());
  const std::string other = std::to_string(decoy.Port());
  // The first three have a channel type other than "chisel". The rest have the right type but a
  // target that is not the shared TCP port: another port, a UDP suffix, a SOCKS request, a port
  // with a sign in front, or no port at all.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"forwarded-tcpip", ""},
      {"direct-tcpip", ""},
      {"session", ""},
      {"chisel", "localhost:" + other},
      {"chisel", "127.0.0.1:" + other},
      {"chisel", "localhost:" + shared + "/udp"},
      {"chisel", "socks"},
      {"chisel", "localhost:+" + shared},
      {"chisel", "localhost"},
  };
  int64_t refusals = peer.Stat("refused");
  for (const auto& [type, target] : refused) {
    SCOPED_TRACE(type + " " + target);
    peer.NameChannels(type, target);
    EXPECT_EQ(RoundTrip(peer.ListenPort(), "steered"), "");
    // The count must rise by exactly one per case. An empty answer alone would not tell a refusal
    // from a connection that failed for another reason.
    EXPECT_EQ(peer.Stat("refused"), ++refusals);
  }
  // Neither server accepted a connection, so the channels were refused before anything was dialled
  // locally.
  EXPECT_EQ(decoy.Accepted(), 0);
  EXPECT_EQ(echo.Accepted(), 0);
  // Whatever host the server names, the shared port on localhost is dialled.
  peer.NameChannels("chisel", "example.com:" + shared);
  EXPECT_EQ(RoundTrip(peer.ListenPort(), "named"), "named");
  // The tunnel is still up.
  peer.NameChannels("chisel", "");
  EXPECT_EQ(RoundTrip(peer.ListenPort(), "again"), "again");
  // Only the "named" and "again" round trips reached the echo server.
  EXPECT_EQ(echo.Accepted(), 2);
  (*client)->Close();
}

TEST(TunnelClient, CancelledContextEndsLikeClose) {
  SKIP_WITHOUT_PEER();
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()));
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*client)->Start(ctx));
  cancel();
  // Cancelling the context given to Start ends the client with success, just as Close does. The
  // Close that follows finds it already ended and must be harmless.
  EXPECT_TRUE((*client)->Wait());
  (*client)->Close();
}

TEST(TunnelClient, ClosedBeforeStartEndsWithoutDialling) {
  SKIP_WITHOUT_PEER();
  ChiselPeer peer(PeerWith());
  // Port 1 is arbitrary: nothing is dialled in this test, so no local server is needed.
  auto client = NewSSHClient(SettingsFor(peer, 1));
  ASSERT_TRUE(client);
  (*client)->Close();
  EXPECT_TRUE((*client)->Wait());
  // Close is final. A later Start must fail with its own message and not open a connection.
  Status started = (*client)->Start(base::Context::Background());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "tunnel client closed");
  EXPECT_EQ(peer.Stat("upgrades"), 0);
}

TEST(TunnelClientOnFakeClock, PingsEveryIntervalAndEndsWhenOneGoesUnanswered) {
  SKIP_WITHOUT_PEER();
  log::testing::LogCapture logs;
  base::FakeClock clock;
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()), {.Clock = &clock});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  for (int sent = 1; sent <= 3; ++sent) {
    // The client must already be waiting before the clock moves. Otherwise it would begin its 25
    // seconds from the later time, and the ping would not come when expected.
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(std::chrono::seconds(25) - std::chrono::milliseconds(1));
    // One millisecond before the interval is over the count is unchanged; the step after it
    // completes the 25 seconds.
    EXPECT_EQ(peer.Stat("pings"), sent - 1);
    clock.Advance(std::chrono::milliseconds(1));
    // The ping is sent by the client's own threads over a real socket, so its arrival is polled
    // for even though the clock is fake.
    EXPECT_TRUE(ChiselPeer::Eventually([&] { return peer.Stat("pings") == sent; }));
  }
  // A ping still unanswered when the next is due: the connection is gone.
  peer.AnswerPings(false);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(std::chrono::seconds(25));
  ASSERT_TRUE(ChiselPeer::Eventually([&] { return peer.Stat("pings") == 4; }));
  // At 100 fake seconds the fourth ping has only just gone out, so the connection still counts as
  // up. It is given up at 125 seconds, when the next ping falls due without an answer.
  EXPECT_EQ(logs.Count("tunnel reconnecting"), 0u);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(std::chrono::seconds(25));
  EXPECT_TRUE(ChiselPeer::Eventually([&] { return logs.Count("tunnel reconnecting") == 1; }));
  (*client)->Close();
}

TEST(TunnelClientOnFakeClock, ADropWhileAPingIsPendingIsNoticedAtOnce) {
  SKIP_WITHOUT_PEER();
  log::testing::LogCapture logs;
  base::FakeClock clock;
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()), {.Clock = &clock});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  peer.AnswerPings(false);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(std::chrono::seconds(25));
  ASSERT_TRUE(ChiselPeer::Eventually([&] { return peer.Stat("pings") == 1; }));

  peer.Drop();  // the clock does not move: only the broken stream can show it
  ASSERT_TRUE(ChiselPeer::Eventually([&] { return logs.Count("tunnel reconnecting") == 1; }));
  // Waiting for zero live connections first makes the later check for one prove a new connection
  // and not the old one.
  ASSERT_TRUE(ChiselPeer::Eventually([&] { return peer.Stat("live") == 0; }));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // One second is the first reconnection wait, far below the 25-second ping interval.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(ChiselPeer::Eventually([&] { return peer.Stat("live") == 1; }));
  // The first "tunnel connected" came from Start, the second from the reconnection. The round trip
  // then shows that forwarding works on the new connection.
  ASSERT_TRUE(ChiselPeer::Eventually([&] { return logs.Count("tunnel connected") == 2; }));
  EXPECT_EQ(RoundTrip(peer.ListenPort(), "back"), "back");
  (*client)->Close();
}

TEST(TunnelClientOnFakeClock, ReconnectsWithGrowingWaitsThenGivesUp) {
  SKIP_WITHOUT_PEER();
  log::testing::LogCapture logs;
  base::FakeClock clock;
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()), {.Clock = &clock});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));

  // Every attempt fails: the waits grow from one second, and the tenth
  // failure ends the client.
  peer.AcceptUpgrades(false);
  // Taken after the first connection is up. The peer counts refused attempts under "declined"
  // instead, so this number must be the same at the end.
  const int64_t upgrades = peer.Stat("upgrades");
  peer.Drop();
  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30, 30, 30, 30};
  for (size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    // The log line marks the start of wait i + 1. Moving the clock before it appears could mix one
    // attempt with the next.
    ASSERT_TRUE(ChiselPeer::Eventually([&] { return logs.Count("tunnel reconnecting") == i + 1; }));
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(std::chrono::seconds(waits[i]) - std::chrono::milliseconds(1));
    // After wait[i] less one millisecond, only the i earlier attempts have been declined; the last
    // millisecond triggers the next one. In the third round that is 3.999 seconds with two
    // declined, then a third.
    EXPECT_EQ(peer.Stat("declined"), static_cast<int64_t>(i));
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(ChiselPeer::Eventually(
        [&] { return peer.Stat("declined") == static_cast<int64_t>(i) + 1; }));
  }
  Status ended = (*client)->Wait();
  ASSERT_FALSE(ended);
  // The final error carries the HTTP status with which the peer declined the upgrade.
  EXPECT_THAT(ended.error().message(), HasSubstr("503"));
  // Exactly ten waits were announced: no eleventh follows the tenth failure.
  EXPECT_EQ(logs.Count("tunnel reconnecting"), waits.size());
  EXPECT_EQ(peer.Stat("upgrades"), upgrades);
}

TEST(TunnelClientOnFakeClock, CloseDuringAReconnectionWaitReturnsAtOnce) {
  SKIP_WITHOUT_PEER();
  log::testing::LogCapture logs;
  base::FakeClock clock;
  ChiselPeer peer(PeerWith());
  EchoServer echo;
  auto client = NewSSHClient(SettingsFor(peer, echo.Port()), {.Clock = &clock});
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Start(base::Context::Background()));
  peer.AcceptUpgrades(false);
  peer.Drop();
  ASSERT_TRUE(ChiselPeer::Eventually([&] { return logs.Count("tunnel reconnecting") == 1; }));
  // Makes sure the client is inside the reconnection wait, so that Close has to interrupt it and
  // does not merely arrive before it.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  (*client)->Close();  // the clock never moves: only the stop ends the wait
  EXPECT_TRUE((*client)->Wait());
}

}  // namespace
}  // namespace quirn::tunnel
