// A TCP server on 127.0.0.1 for tests and benchmarks of forwarded
// connections: it echoes every byte back on each connection, one thread per
// connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/socket.h"

namespace quirn::testsupport {

// Echoes (or, when told to, closes each connection after its first bytes).
class EchoServer {
 public:
  explicit EchoServer(bool close_after_first_read = false) : close_first_(close_after_first_read) {
    // Port 0 in the zeroed address lets the kernel pick a free port, which Listen reads back
    // through getsockname.
    uint16_t port = 0;
    fd_.Reset(Listen(&port));
    port_ = port;
    // Started last, since Loop uses fd_ as soon as it runs.
    thread_ = std::thread([this] { Loop(); });
  }
  ~EchoServer() {
    // The shutdown below makes a blocked accept4 fail, which ends Loop.
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    // Loop appends to conns_, so it is walked only after thread_ has been joined. Each join waits
    // for that connection to end, so a client still holding one open blocks the destructor.
    for (auto& t : conns_) t.join();
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }

  // The caller owns the returned descriptor.
  static int Listen(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
  }

 private:
  void Loop() {
    while (!stop_) {
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ++accepted_;
      // Both values are copied, so the thread doesn't touch the server object.
      conns_.emplace_back([c, close_first = close_first_] {
        base::UniqueFd conn(c);
        char buf[65536];
        for (;;) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          // The bytes just read are dropped: a client that sends 5 gets none back.
          if (close_first) break;
          if (!base::SendAll(c, std::string_view(buf, static_cast<size_t>(n)))) break;
        }
      });
    }
  }

  const bool close_first_;
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace quirn::testsupport
