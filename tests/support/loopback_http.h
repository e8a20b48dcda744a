// A one-request-per-connection HTTP endpoint on 127.0.0.1 for tests of our
// HTTP clients: it records each request whole (head and body) and answers
// with a fixed status and body, or, when told not to answer, keeps the
// connection open and silent so a client's deadline can be seen.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quirn::testsupport {

struct LoopbackHTTPReply {
  int Status = 200;
  std::string ContentType;  // no header when empty
  std::string Body;
  bool Answer = true;
};

class LoopbackHTTPServer {
 public:
  explicit LoopbackHTTPServer(LoopbackHTTPReply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHTTPServer() {
    stop_ = true;
    thread_.join();
    for (int c : open_) ::close(c);
    ::close(fd_);
  }
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request = ReadRequest(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      if (!reply_.Answer) {
        open_.push_back(c);
        continue;
      }
      std::string reply = "HTTP/1.1 " + std::to_string(reply_.Status) + " X\r\n";
      if (!reply_.ContentType.empty()) reply += "Content-Type: " + reply_.ContentType + "\r\n";
      reply += "Content-Length: " + std::to_string(reply_.Body.size()) +
               "\r\nConnection: close\r\n\r\n" + reply_.Body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  // Reads until the head and a body of its Content-Length have arrived.
  static std::string ReadRequest(int c) {
    std::string data;
    char buf[4096];
    for (;;) {
      const size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        const size_t at = data.find("Content-Length: ");
        if (at != std::string::npos) length = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) return data;
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return data;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  LoopbackHTTPReply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
};

}  // namespace quirn::testsupport
