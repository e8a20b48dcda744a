// An HTTP endpoint on 127.0.0.1 for tests of our HTTP clients. Each
// connection carries one request, served on a thread of its own; every
// request is recorded whole (raw text, and parsed: method, target, headers,
// body). A test either gives one fixed reply, or a handler that scripts the
// answer to each request: status, reason, headers and a body, or a body in
// chunks with pauses between them, a delay before the head, a connection
// that never answers, or a body that stalls after its first chunks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/httpclient/status_text.h"

namespace quirn::testsupport {

using LoopbackHeaders = std::vector<std::pair<std::string, std::string>>;

struct LoopbackHTTPRequest {
  std::string Method{};
  std::string Target{};  // path and query as sent
  LoopbackHeaders Headers{};
  std::string Body{};  // de-chunked when sent chunked
  std::string Raw{};   // head and body as they arrived

  // The first value of the header, looked up without regard to case; empty
  // when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
        return true;
      }
    }
    return false;
  }
  std::string Path() const { return Target.substr(0, Target.find('?')); }
  std::string Query() const {
    const size_t q = Target.find('?');
    return q == std::string::npos ? "" : Target.substr(q + 1);
  }
};

struct LoopbackHTTPChunk {
  std::chrono::milliseconds PauseBefore{0};
  std::string Data{};
};

struct LoopbackHTTPResponse {
  int Status = 200;
  std::string Reason{};  // empty: the standard phrase of Status
  LoopbackHeaders Headers{};
  std::string Body{};
  // When not empty, the body is sent chunked, piece by piece, each after its
  // pause; Body is then ignored.
  std::vector<LoopbackHTTPChunk> Chunks{};
  std::chrono::milliseconds Delay{0};  // before the head
  bool Answer = true;  // false: the connection stays open and silent
  bool Stall = false;  // after the chunks, the body neither goes on nor ends
};

using LoopbackHTTPHandler = std::function<LoopbackHTTPResponse(const LoopbackHTTPRequest&)>;

// The fixed reply of the simple form.
struct LoopbackHTTPReply {
  int Status = 200;
  std::string ContentType{};  // no header when empty
  std::string Body{};
  bool Answer = true;
};

class LoopbackHTTPServer {
 public:
  explicit LoopbackHTTPServer(LoopbackHTTPReply reply)
      : LoopbackHTTPServer([reply](const LoopbackHTTPRequest&) {
          LoopbackHTTPResponse r{.Status = reply.Status, .Body = reply.Body, .Answer = reply.Answer};
          if (!reply.ContentType.empty()) r.Headers.emplace_back("Content-Type", reply.ContentType);
          return r;
        }) {}
  explicit LoopbackHTTPServer(LoopbackHTTPHandler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackHTTPServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mu_);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
    ::close(fd_);
  }
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  int Port() const { return port_; }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request so far as it arrived, in order of arrival.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    std::vector<std::string> raw;
    for (const LoopbackHTTPRequest& r : received_) raw.push_back(r.Raw);
    return raw;
  }
  std::vector<LoopbackHTTPRequest> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until `count` requests have arrived; false when `limit` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return wake_.wait_for(lock, limit, [&] { return received_.size() >= count; });
  }

 private:
  void Serve() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, c] { Handle(c); });
    }
  }

  bool Stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }
  // Sleeps for `d` unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !wake_.wait_for(lock, d, [&] { return stop_; });
  }
  static bool Send(int c, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Handle(int c) {
    LoopbackHTTPRequest request;
    if (ReadRequest(c, request)) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(request);
      }
      wake_.notify_all();
      Answer(c, handler_(request));
    }
    ::close(c);
  }

  void Answer(int c, const LoopbackHTTPResponse& r) {
    if (!r.Answer) {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_; });
      return;
    }
    if (r.Delay.count() > 0 && !Pause(r.Delay)) return;
    std::string reason = r.Reason.empty() ? std::string(httpclient::StatusText(r.Status)) : r.Reason;
    std::string head = "HTTP/1.1 " + std::to_string(r.Status) + " " + reason + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : r.Headers) {
      head += k + ": " + v + "\r\n";
      if (::strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
    }
    if (!r.Chunks.empty()) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      head += "Content-Length: " + std::to_string(r.Body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (r.Chunks.empty()) {
      Send(c, head + r.Body);
      return;
    }
    if (!Send(c, head)) return;
    for (const LoopbackHTTPChunk& chunk : r.Chunks) {
      if (chunk.PauseBefore.count() > 0 && !Pause(chunk.PauseBefore)) return;
      if (chunk.Data.empty()) continue;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.Data.size());
      if (!Send(c, size + chunk.Data + "\r\n")) return;
    }
    if (r.Stall) {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_; });
      return;
    }
    Send(c, "0\r\n\r\n");
  }

  // Reads more of the request into `data`; false at its end, on error, or
  // once the server stops.
  bool ReadMore(int c, std::string& data) {
    for (int waited = 0; waited < 10000; waited += 50) {
      if (Stopping()) return false;
      pollfd p{c, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char buf[16384];
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  bool ReadRequest(int c, LoopbackHTTPRequest& request) {
    std::string data;
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(c, data)) return false;
    }
    const std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    request.Method = first.substr(0, sp1);
    request.Target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      const size_t from = line_end + 2;
      line_end = head.find("\r\n", from);
      const std::string line = head.substr(from, line_end == std::string::npos ? std::string::npos
                                                                                : line_end - from);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.Headers.emplace_back(line.substr(0, colon), value);
    }
    if (::strcasecmp(request.Header("Expect").c_str(), "100-continue") == 0) {
      Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    std::string body = data.substr(head_end + 4);
    if (::strcasecmp(request.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
      // size CRLF data CRLF ... 0 CRLF CRLF
      size_t at = 0;
      for (;;) {
        size_t eol;
        while ((eol = body.find("\r\n", at)) == std::string::npos) {
          if (!ReadMore(c, body)) return false;
        }
        const size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        while (body.size() < eol + 2 + size + 2) {
          if (!ReadMore(c, body)) return false;
        }
        request.Body += body.substr(eol + 2, size);
        at = eol + 2 + size + 2;
        if (size == 0) break;
      }
      data.resize(head_end + 4);
      data += body;
    } else {
      const std::string length = request.Header("Content-Length");
      const size_t want = length.empty() ? 0 : std::stoul(length);
      while (body.size() < want) {
        if (!ReadMore(c, body)) return false;
      }
      request.Body = body.substr(0, want);
      data.resize(head_end + 4);
      data += request.Body;
    }
    request.Raw = std::move(data);
    return true;
  }

  LoopbackHTTPHandler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::thread> connections_;
  std::vector<LoopbackHTTPRequest> received_;
};

}  // namespace quirn::testsupport
