/*
 * Exercises the connection end to end over loopback sockets: dialling, frames both ways, size and
 * time limits, cancellation, closing and TLS. Ordinary cases talk to FakeSyncServer, whose
 * handlers and reading switch are set before the dial so the connection meets them from its first
 * frame. Cases about announced frame lengths use a raw-socket server instead, because its frame
 * header can promise more than it sends. The global operator new is replaced for the whole binary
 * and adds up large allocations while a flag is up, which two tests raise around a single Read.
 * Those counters and SSL_CERT_FILE belong to the process, so the tests cannot share it while
 * running in parallel.
 */
#include "pkg/websocket/conn.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <set>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "tests/support/fake_sync_server.h"
#include "tests/support/test_ca.h"

// Large allocations of the whole process while counting: what receiving
// one frame costs in memory. The test's own buffers are made before.
namespace {
// The bound is inclusive: a request of 65536 bytes is counted and one of 65535 is not, which keeps
// small strings and bookkeeping out of the totals.
constexpr size_t kLargeAllocation = 64 * 1024;
// Atomic because allocations on other threads, the connection's I/O thread among them, read the
// flag while the test thread sets it.
std::atomic<bool> g_counting{false};
// A running sum of requested sizes that frees never reduce, so a buffer that is grown by
// reallocating counts once for each size it passes through.
std::atomic<uint64_t> g_large_bytes{0};
}  // namespace

// Replaces the allocator for the whole program; the default operator new[] forwards here, so
// arrays are counted too. It must not allocate through new itself, or it would call itself without
// end.
void* operator new(size_t n) {
  // malloc(0) may return null, which would be taken for exhaustion below; asking for one byte
  // gives a zero-sized new the non-null pointer it must return.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Relaxed order is enough, since the atomics guard no other data and the sum needs only to lose
  // no addition.
  if (n >= kLargeAllocation && g_counting.load(std::memory_order_relaxed)) {
    g_large_bytes.fetch_add(n, std::memory_order_relaxed);
  }
  return p;
}
// Both forms of delete must be replaced along with new: the memory came from malloc, so it has to
// go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. A failed dial gives null, which each caller must check before using
// the connection.
std::shared_ptr<Conn> MustDial(const FakeSyncServer& server, DialOptions options = {}) {
  auto conn = Dial(base::Context::Background(), To(server), options);
  EXPECT_TRUE(conn) << (conn ? "" : conn.error().Err.message());
  return conn ? *conn : nullptr;
}

TEST(ConnTest, SendsHeadersAndExchangesFramesBothWays) {
  FakeSyncServer server;
  // Set before the dial, so no frame can reach the server without its handler. The echo prefix
  // shows that the answer came from the server.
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
      // Thread t sends bodies made of one letter, with lengths 100000 to 100039, so a frame's
      // letter names its writer and its length names the write.
      for (int i = 0; i < kFrames; ++i) {
        // Large enough to need several socket writes each.
        std::string body(100000 + i, static_cast<char>('a' + t));
        // The limit is well above the default because a write may have to wait for the frames of
        // the seven other threads.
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
    // One letter from another thread inside the body means two frames were mixed on the wire.
    EXPECT_EQ(body.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
    // Thread 3's write number 7 becomes "3/100007". The set drops duplicates, so 320 entries prove
    // that every write arrived, and a lost or repeated frame leaves fewer.
    seen.insert(f.Text.substr(0, colon) + "/" + std::to_string(body.size()));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kFrames));
}

// A write made before any read runs the connection itself; when the peer
// never takes its frame the write still ends at its limit, and the
// connection goes on reading while that frame waits.
TEST(ConnTest, WriteToAPeerThatNeverReadsTimesOutAndReadsGoOn) {
  FakeSyncServer server;
  // Must come before the dial and the write, so that the 64 MiB frame fills the socket buffers and
  // stalls.
  server.SetReading(false);
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  // Far more than the socket buffers hold.
  const std::string big(64 << 20, 'x');
  Status st = conn->WriteText(big, 200ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrWriteTimeout));
  // The server can still send while it does not read, and the client must receive this although
  // its own frame is only partly out.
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
  // The cancel may land before Read starts or while it waits; both orders must give ErrCanceled.
  std::thread canceller([cancel = cancel] { cancel(); });
  auto first = conn->Read(ctx);
  // Joined before the assertion, because an ASSERT that returned with the thread still joinable
  // would end the process.
  canceller.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(base::ErrCanceled));
  // Sent after the first Read has returned, so only the second call can deliver it, through the
  // read left under way.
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
  // One byte under the limit of 1000, to show that the limit does not cut messages that fit.
  server.Send(server.LastConnection(), std::string(999, 'k'));
  auto fits = conn->Read(base::Context::Background());
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->Data.size(), 999u);
  server.Send(server.LastConnection(), std::string(5000, 'k'));
  auto big = conn->Read(base::Context::Background());
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrMessageTooBig));
  EXPECT_THAT(big.error().message(), HasSubstr("more than 1000 bytes"));
  // The connection ended with the oversized message, so a further Read fails instead of going on
  // with the next frame.
  EXPECT_FALSE(conn->Read(base::Context::Background()));
}

// A server on a raw socket that accepts the upgrade and then sends the
// header of a frame announcing `announced` bytes, and `payload` (kept by
// the caller, and sent without a copy).
class AnnouncingServer {
 public:
  // The payload is held as a view, so the caller's bytes must outlive the server; the default is a
  // literal and lasts for the whole program.
  explicit AnnouncingServer(uint64_t announced, std::string_view payload = "0123456789")
      : payload_(payload) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the system picks a free one, and getsockname reads it back below for
    // Port().
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and the port is known. A client that connects before
    // accept runs waits in the backlog.
    thread_ = std::thread([this, announced] { Serve(announced); });
  }
  // The shutdowns wake the thread from a blocking accept, read or write so that join can return.
  // The descriptors are closed only after the join, or their numbers could be reused while the
  // thread still works with them.
  ~AnnouncingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (client_ >= 0) ::close(client_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Serve(uint64_t announced) {
    client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    std::string request;
    char buf[4096];
    // The request may arrive in pieces, so reading goes on until the blank line that ends the
    // headers.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string marker = "Sec-WebSocket-Key: ";
    const size_t at = request.find(marker);
    if (at == std::string::npos) return;
    // Takes the text between the marker and the end of its line. With the marker at 100 and the
    // line end at 143, the length is 143 - 100 - 19 = 24 characters.
    const std::string key =
        request.substr(at + marker.size(), request.find("\r\n", at) - at - marker.size());
    // The client accepts the upgrade only if the answer holds the Base64 of the SHA-1 of its own
    // key joined to this fixed WebSocket GUID.
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string accept =
        base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    // A final text frame. The next byte, 127, says that a 64-bit length follows, and its clear top
    // bit marks the frame as unmasked, as a server's frames must be.
    out += '\x81';
    out += static_cast<char>(127);
    // The length goes out with its highest byte first: 400 MiB is 0x19000000 and becomes 00 00 00
    // 00 19 00 00 00.
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((announced >> shift) & 0xff);
    (void)::write(client_, out.data(), out.size());
    // A write may take only part of a large payload, so the loop goes on from the first unsent
    // byte.
    for (size_t sent = 0; sent < payload_.size();) {
      const ssize_t n = ::write(client_, payload_.data() + sent, payload_.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // Holds the connection open (only the header tells the client the
    // size) until the client's close, which it answers as a peer would.
    for (;;) {
      const ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) return;
      // 0x88 opens a close frame. The answer is an empty close frame, then the end of the sending
      // side, while the loop goes on reading until the client hangs up.
      if (static_cast<unsigned char>(buf[0]) == 0x88) {
        (void)::write(client_, "\x88\x00", 2);
        ::shutdown(client_, SHUT_WR);
      }
    }
  }

  std::string_view payload_;
  int fd_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ConnTest, AFrameAnnouncingMoreThanTheLimitIsRefusedByItsHeader) {
  // 400 MiB is above the 384 MiB limit set below, yet only ten payload bytes are sent, so a client
  // that counted received bytes would never notice.
  AnnouncingServer server(uint64_t{400} << 20);
  auto conn = Dial(base::Context::Background(),
                   Endpoint{.Host = "127.0.0.1",
                            .Port = server.Port(),
                            .HostHeader = "127.0.0.1:" + std::to_string(server.Port()),
                            .Target = "/ws/p"});
  ASSERT_TRUE(conn) << conn.error().Err.message();
  (*conn)->SetReadLimit(uint64_t{384} << 20);
  // Waiting for the 400 MiB that never come would end only with the context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto got = (*conn)->Read(ctx);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrMessageTooBig)) << got.error().message();
}

TEST(ConnTest, AReceivedFrameCostsAboutItsOwnSizeInMemory) {
  const std::string payload(size_t{8} << 20, 'x');
  AnnouncingServer server(payload.size(), payload);
  auto conn = Dial(base::Context::Background(),
                   Endpoint{.Host = "127.0.0.1",
                            .Port = server.Port(),
                            .HostHeader = "127.0.0.1:" + std::to_string(server.Port()),
                            .Target = "/ws/p"});
  ASSERT_TRUE(conn) << conn.error().Err.message();
  (*conn)->SetReadLimit(uint64_t{384} << 20);
  // Reset after the payload is built and the dial is done, so that neither is part of the measured
  // cost.
  g_large_bytes = 0;
  g_counting = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto got = (*conn)->Read(ctx);
  cancel();
  g_counting = false;
  ASSERT_TRUE(got) << got.error().message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(got->Data == payload);
  // For 8 MiB the bound of 1.2 allows about 10 million bytes. A second full copy, or a buffer that
  // grows by doubling, comes to about 2 and fails.
  const double ratio = static_cast<double>(g_large_bytes.load()) / payload.size();
  std::printf("bytes allocated to receive one frame of %zu bytes: %llu (%.2f times its size)\n",
              payload.size(), static_cast<unsigned long long>(g_large_bytes.load()), ratio);
  // One buffer of the frame's size, and the first chunk read before the
  // frame's length was known.
  EXPECT_LT(ratio, 1.2);
}

TEST(ConnTest, AFrameThatAnnouncesMoreThanItSendsIsNotHeldInAdvance) {
  AnnouncingServer server(uint64_t{300} << 20);  // under the limit; 10 bytes come
  auto conn = Dial(base::Context::Background(),
                   Endpoint{.Host = "127.0.0.1",
                            .Port = server.Port(),
                            .HostHeader = "127.0.0.1:" + std::to_string(server.Port()),
                            .Target = "/ws/p"});
  ASSERT_TRUE(conn) << conn.error().Err.message();
  (*conn)->SetReadLimit(uint64_t{384} << 20);
  g_large_bytes = 0;
  g_counting = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  // The missing bytes never come, so the read ends with the one-second context.
  EXPECT_FALSE((*conn)->Read(ctx));
  cancel();
  g_counting = false;
  // Reserving the announced 300 MiB up front would pass this 64 MiB bound at once; the buffer has
  // to grow with what really arrives.
  EXPECT_LT(g_large_bytes.load(), uint64_t{64} << 20);
}

TEST(ConnTest, CloseSendsCodeAndReason) {
  FakeSyncServer server;
  auto conn = MustDial(server);
  ASSERT_TRUE(conn);
  const int c = server.LastConnection();
  EXPECT_TRUE(conn->Close(1000, "client shutting down", 5s));
  // Waits until the server has recorded the close, since CloseOf is empty until then and is
  // dereferenced below.
  ASSERT_TRUE(server.WaitFor([&] { return server.CloseOf(c).has_value(); }));
  EXPECT_EQ(server.CloseOf(c)->Code, 1000);
  EXPECT_EQ(server.CloseOf(c)->Reason, "client shutting down");
  EXPECT_FALSE(conn->WriteText("after close"));
  // A repeated Close reports success, and the first code and reason stand.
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
  // Giving up on the answer drops the TCP connection, so Read fails at once instead of waiting for
  // the silent peer.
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
  // Asked for in lower case on purpose: header lookup must ignore case.
  EXPECT_EQ(conn.error().Header("x-min-version"), "2.0.0");
  EXPECT_THAT(conn.error().Err.message(), HasSubstr("bad handshake (status 426)"));
}

TEST(ConnTest, DialFailuresWithoutAnAnswer) {
  FakeSyncServer server;
  const uint16_t port = server.Port();
  // Stopping the server leaves a port that was just in use with no listener, so the dial is
  // refused.
  server.Stop();
  Endpoint closed{.Host = "127.0.0.1", .Port = port, .HostHeader = "x", .Target = "/"};
  auto refused = Dial(base::Context::Background(), closed);
  ASSERT_FALSE(refused);
  // Zero means that no HTTP answer came, which tells a network failure from a declined upgrade.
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
  // Lists both the DNS name and the address, as the loop below dials by each and the certificate
  // must match the host dialled.
  auto good = ca.Issue({"DNS:localhost", "IP:127.0.0.1"});
  FakeSyncServer trusted(FakeSyncServer::Options{.CertPEM = good.CertPEM, .KeyPEM = good.KeyPEM});
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = Dial(base::Context::Background(), To(trusted, true, host));
    ASSERT_TRUE(conn) << conn.error().Err.message();
    ASSERT_TRUE((*conn)->WriteText("over tls"));
  }
  testsupport::TestCA stranger(base::MakeTempDir(dir, "s-").value(), "stranger");
  // The address matches what is dialled, so the unknown issuer is the one reason left to refuse
  // this certificate.
  auto bad = stranger.Issue({"IP:127.0.0.1"});
  FakeSyncServer untrusted(FakeSyncServer::Options{.CertPEM = bad.CertPEM, .KeyPEM = bad.KeyPEM});
  auto refused = Dial(base::Context::Background(), To(untrusted, true));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Err.message(), HasSubstr("tls handshake"));
  // The refusal must come during the TLS handshake, before the upgrade request and its headers are
  // sent to the peer.
  EXPECT_TRUE(untrusted.Upgrades().empty());
  ::unsetenv("SSL_CERT_FILE");
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace quirn::websocket
