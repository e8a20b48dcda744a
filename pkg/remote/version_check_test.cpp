/*
 * Runs the version check against loopback servers that accept, refuse or never answer the upgrade,
 * plus inputs that need no network. The tests of CheckServerVersion see its rule that a version
 * block or an unusable address fails while other dial failures pass; the cancellation test calls
 * dialForVersionCheck instead, because that rule would hide its error. Expected messages are built
 * from the build's own version, so a release does not change them.
 */
#include "pkg/remote/version_check.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "internal/buildinfo/buildinfo.h"
#include "tests/support/loopback_websocket.h"

namespace quirn::remote {
namespace {

using testsupport::LoopbackWebSocketReply;
using testsupport::LoopbackWebSocketServer;

std::string URLFor(uint16_t port, std::string_view path = "/team-1/p") {
  return "quirn://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// A loopback port nothing listens on.
uint16_t ClosedPort() {
  // Binding port 0 makes the system pick a free port; the acceptor closes on return, which leaves
  // that port without a listener.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(CheckServerVersionTest, AcceptedUpgradeSendsIdentityAndClosesNormally) {
  LoopbackWebSocketServer server;
  ASSERT_TRUE(
      CheckServerVersion(base::Context::Background(), URLFor(server.Port()), server.Port()));
  auto upgrades = server.WaitForUpgrades(1);
  ASSERT_EQ(upgrades.size(), 1u);
  // The address given has the path /team-1/p; the /ws prefix is expected to be added on the way to
  // the request.
  EXPECT_EQ(upgrades[0].Target, "/ws/team-1/p");
  EXPECT_EQ(upgrades[0].Headers["X-Client-Version"], buildinfo::Version());
  EXPECT_EQ(upgrades[0].Headers["User-Agent"],
            "quirn-cli/" + std::string(buildinfo::Version()) + " (linux; amd64)");
  EXPECT_FALSE(upgrades[0].Headers.contains("Authorization"));
  EXPECT_EQ(upgrades[0].CloseCode, 1000);
  EXPECT_EQ(upgrades[0].CloseReason, "version check complete");
}

TEST(CheckServerVersionTest, UpgradeRequiredIsAVersionBlock) {
  const std::string version(buildinfo::Version());
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string message;
  };
  const Case cases[] = {
      {"with minimum",
       {{"X-Min-Version", "0.8.0"}},
       "Quirn CLI " + version + " is too old (minimum required: 0.8.0). Please upgrade at " +
           std::string(kReleasePageURL)},
      {"without minimum",
       {},
       "Quirn CLI " + version + " is too old. Please upgrade at " + std::string(kReleasePageURL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, since the reply is handed to the constructor.
    LoopbackWebSocketServer server(LoopbackWebSocketReply{.Status = 426, .Headers = c.headers});
    Status st =
        CheckServerVersion(base::Context::Background(), URLFor(server.Port()), std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrVersionBlocked));
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(CheckServerVersionTest, OnlyAVersionBlockFails) {
  // Refused credentials or a server that is down are for the daemon to
  // report later; the probe lets the clone go on.
  LoopbackWebSocketServer refusing(LoopbackWebSocketReply{.Status = 401, .Headers = {}});
  // The dial fails for both addresses, and CheckServerVersion drops the errors as neither is a
  // version block.
  EXPECT_TRUE(
      CheckServerVersion(base::Context::Background(), URLFor(refusing.Port()), std::nullopt));
  const uint16_t closed = ClosedPort();
  EXPECT_TRUE(CheckServerVersion(base::Context::Background(), URLFor(closed), closed));
}

TEST(CheckServerVersionTest, UnusableURLFailsBeforeDialling) {
  // 70000 is above 65535, so parsing the address fails and the error carries the prefix given to
  // Wrap; no dial is made.
  Status st = CheckServerVersion(base::Context::Background(), "quirn://127.0.0.1:70000/p", 70000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "invalid remote URL: port must be between 1 and 65535 (got: 70000)");
  EXPECT_FALSE(st.error().Is(ErrVersionBlocked));
}

TEST(CheckServerVersionTest, CancelledContextEndsTheProbe) {
  // A listener that never answers the handshake: only the context ends it.
  boost::asio::io_context ioc;
  // The system completes the TCP connection from the listen backlog, but nobody reads the upgrade
  // request, so the probe stays pending until RunProbe sees the cancelled context after its first
  // slice.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Status st = dialForVersionCheck(
      ctx, "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws/p");
  EXPECT_FALSE(st);
}

TEST(VersionBlockedFromResponseTest, OnlyStatus426Blocks) {
  // The status alone decides: a minimum version on a 400 changes nothing, and a 426 without one
  // still blocks.
  EXPECT_FALSE(VersionBlockedFromResponse(400, "0.8.0"));
  EXPECT_FALSE(VersionBlockedFromResponse(403, ""));
  ASSERT_TRUE(VersionBlockedFromResponse(426, ""));
}

}  // namespace
}  // namespace quirn::remote
