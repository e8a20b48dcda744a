#include "pkg/base/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace quirn::base {
namespace {

TEST(SendAllTest, LargeWritesArriveWholeAndAGonePeerIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Far beyond the socket buffer, so the send is split into several writes.
  const std::string payload(4 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  ASSERT_TRUE(SendAll(fds[0], payload));
  ::shutdown(fds[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(received.size(), payload.size());

  ::close(fds[1]);
  Status st = SendAll(fds[0], "after the peer closed");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("send"), std::string::npos) << st.error().message();
  ::close(fds[0]);
}

}  // namespace
}  // namespace quirn::base
