/*
 * Checks sending over a real socket pair, both to a live reader and to a closed peer, and runs the
 * loopback test over a table of host spellings.
 */
#include "pkg/base/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quirn::base {
namespace {

TEST(SendAllTest, LargeWritesArriveWholeAndAGonePeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Far beyond the socket buffer, so the send is split into several writes.
  const std::string payload(4 << 20, 'x');
  std::string received;
  // The reader must run alongside SendAll, which would otherwise block for good once the socket
  // buffer is full.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  ASSERT_TRUE(SendAll(fds[0], payload));
  ::shutdown(fds[0], SHUT_WR);
  // The shutdown above gives the reader its end of file; after the join, received can be read
  // without a race.
  reader.join();
  EXPECT_EQ(received.size(), payload.size());

  ::close(fds[1]);
  Status st = SendAll(fds[0], "after the peer closed");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("send"), std::string::npos) << st.error().message();
  ::close(fds[0]);
}

TEST(IsLoopbackHostTest, NamesAndAddresses) {
  // The bracketed form is false because brackets are not stripped, and "localhost.example" shows
  // that the name must match whole.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"128.0.0.1", false},
      {"10.0.0.5", false},
      {"::2", false},
      {"[::1]", false},
      {"localhost.example", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsLoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace quirn::base
