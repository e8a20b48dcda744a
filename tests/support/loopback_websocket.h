// A WebSocket endpoint on 127.0.0.1 for tests of our WebSocket clients, on
// Boost.Beast: it records every upgrade request (target and headers), and
// either accepts the upgrade and records the client's close frame, or
// declines it with a fixed status and extra headers.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quirn::testsupport {

struct LoopbackWebSocketReply {
  // 101 accepts the upgrade; anything else declines it with that status.
  int Status = 101;
  std::map<std::string, std::string> Headers;
};

struct LoopbackUpgrade {
  std::string Target;
  std::map<std::string, std::string> Headers;  // last value per name, as sent
  // The close frame the client sent after an accepted upgrade.
  std::optional<int> CloseCode;
  std::string CloseReason;
};

class LoopbackWebSocketServer {
 public:
  explicit LoopbackWebSocketServer(LoopbackWebSocketReply reply = {})
      : reply_(std::move(reply)), acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackWebSocketServer() {
    stop_ = true;
    // Wakes the blocking accept.
    boost::asio::ip::tcp::socket poke(ioc_);
    boost::system::error_code ec;
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
  LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<LoopbackUpgrade> Upgrades() {
    std::lock_guard lock(mu_);
    return upgrades_;
  }
  // The upgrades once `count` have been recorded (the server records one
  // after its connection ended), or those there are after 20 s.
  std::vector<LoopbackUpgrade> WaitForUpgrades(size_t count) {
    std::unique_lock lock(mu_);
    recorded_.wait_for(lock, std::chrono::seconds(20), [&] { return upgrades_.size() >= count; });
    return upgrades_;
  }

 private:
  void Serve() {
    namespace beast = boost::beast;
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) break;
      // A client that never finishes must not hang the test's end.
      timeval limit{10, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      LoopbackUpgrade upgrade;
      upgrade.Target = std::string(request.target());
      for (const auto& field : request) {
        upgrade.Headers[std::string(field.name_string())] = std::string(field.value());
      }
      if (reply_.Status != 101) {
        http::response<http::string_body> response{static_cast<http::status>(reply_.Status),
                                                   request.version()};
        for (const auto& [name, value] : reply_.Headers) response.set(name, value);
        response.body() = "declined";
        response.prepare_payload();
        http::write(socket, response, ec);
        Record(std::move(upgrade));
        continue;
      }
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept(request, ec);
      if (!ec) {
        beast::flat_buffer frames;
        for (;;) {
          ws.read(frames, ec);
          if (ec) break;
          frames.consume(frames.size());
        }
        if (ec == websocket::error::closed) {
          upgrade.CloseCode = static_cast<int>(ws.reason().code);
          upgrade.CloseReason = std::string(ws.reason().reason.c_str());
        }
      }
      Record(std::move(upgrade));
    }
  }

  void Record(LoopbackUpgrade upgrade) {
    std::lock_guard lock(mu_);
    upgrades_.push_back(std::move(upgrade));
    recorded_.notify_all();
  }

  const LoopbackWebSocketReply reply_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable recorded_;
  std::vector<LoopbackUpgrade> upgrades_;
  std::thread thread_;
};

}  // namespace quirn::testsupport
