// A tunnel server on 127.0.0.1 for tests of the tunnel client: a WebSocket
// endpoint whose binary messages feed a libssh server session (host key
// made when the server starts). It accepts only the expected user and
// password, listens on 127.0.0.1 for each reverse-forward request, and opens
// a forwarded channel to the client for every TCP connection it accepts
// there. The listen port is taken when the server starts, so a test knows it
// before any client asks for it, and the same port serves reconnections.
//
// A test can drop every WebSocket connection at once, decline new upgrades,
// make the channels name another address and port than the forward's, and
// count keep-alives and failed logins.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/socket.h"
#include "pkg/tunnel/ssh_pump.h"

namespace quirn::testsupport {

class LoopbackTunnelServer {
 public:
  LoopbackTunnelServer(std::string user, std::string password)
      : user_(std::move(user)),
        password_(std::move(password)),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    port_ = acceptor_.local_endpoint().port();
    listen_fd_ = Listen(0, &listen_port_);
    bind_ = ssh_bind_new();
    ssh_key key = nullptr;
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns it
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackTunnelServer() {
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
    DropAll();
    boost::asio::ip::tcp::socket poke(ioc_);
    boost::system::error_code ec;
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    accept_thread_.join();
    std::list<std::thread> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(session_threads_);
    }
    for (auto& t : sessions) t.join();
    ssh_bind_free(bind_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  LoopbackTunnelServer(const LoopbackTunnelServer&) = delete;
  LoopbackTunnelServer& operator=(const LoopbackTunnelServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  uint16_t Port() const { return port_; }
  // The port a client should ask to be forwarded.
  uint16_t ListenPort() const { return listen_port_; }

  // Upgrades from now on are declined with 503 (false) or accepted (true).
  void AcceptUpgrades(bool accept) { accept_ = accept; }
  // Channels opened from now on name this address and port instead of the
  // forward's own.
  void NameChannels(std::string host, int port) {
    std::lock_guard lock(mu_);
    channel_host_ = std::move(host);
    channel_port_ = port;
  }

  // Breaks every WebSocket connection at its TCP socket, as a lost network
  // would.
  void DropAll() {
    std::lock_guard lock(mu_);
    for (const auto& weak : live_) {
      if (auto link = weak.lock()) link->Drop();
    }
  }

  int Upgrades() const { return upgrades_; }
  int KeepAlives() const { return keep_alives_; }
  int FailedLogins() const { return failed_logins_; }
  int Forwards() const { return forwards_; }

  // Polls (in real time) until `pred` holds or 20 s pass; true when it held.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  // The WebSocket of one connection and the copying between it and the
  // socketpair end the SSH session reads.
  struct WsLink : std::enable_shared_from_this<WsLink> {
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
    base::UniqueFd pump;
    boost::beast::flat_buffer in;
    std::deque<std::string> out;
    bool writing = false;

    // The socket moves onto this link's own io_context, which runs its
    // asynchronous reads and writes.
    explicit WsLink(boost::asio::ip::tcp::socket s) : ws(ioc) {
      boost::system::error_code ec;
      const auto protocol = s.local_endpoint(ec).protocol();
      ws.next_layer().assign(protocol, s.release(), ec);
      // SSH packets go out as they come, as the client's side sends them.
      ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    }

    void Drop() {
      boost::asio::post(ioc, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        boost::system::error_code ec;
        self->ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        self->ws.next_layer().close(ec);
      });
    }
    void ReadNext() {
      ws.async_read(in, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
        if (ec) {
          ::shutdown(self->pump.get(), SHUT_RDWR);
          return;
        }
        const auto data = self->in.cdata();
        const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
        if (!base::SendAll(self->pump.get(), bytes)) return;
        self->in.consume(self->in.size());
        self->ReadNext();
      });
    }
    void Send(std::string bytes) {
      out.push_back(std::move(bytes));
      if (!writing) WriteNext();
    }
    void WriteNext() {
      if (out.empty()) {
        writing = false;
        return;
      }
      writing = true;
      ws.binary(true);
      ws.async_write(boost::asio::buffer(out.front()),
                     [self = shared_from_this()](boost::beast::error_code ec, size_t) {
                       if (ec) return;
                       self->out.pop_front();
                       self->WriteNext();
                     });
    }
  };

  static int Listen(uint16_t port, uint16_t* bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *bound = ntohs(addr.sin_port);
    return fd;
  }

  void AcceptLoop() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) break;
      std::lock_guard lock(mu_);
      session_threads_.emplace_back(
          [this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    ++upgrades_;
    if (!accept_) {
      http::response<http::string_body> response{http::status::service_unavailable,
                                                 request.version()};
      response.body() = "declined";
      response.prepare_payload();
      http::write(socket, response, ec);
      return;
    }
    auto link = std::make_shared<WsLink>(std::move(socket));
    link->ws.accept(request, ec);
    if (ec) return;
    // Each chunk of the SSH stream goes out as one frame, not in 4 KiB pieces.
    link->ws.auto_fragment(false);
    auto pair = tunnel::SessionSocketPair();
    if (!pair) return;
    link->pump = std::move(pair->second);
    {
      std::lock_guard lock(mu_);
      live_.push_back(link);
    }
    link->ReadNext();
    std::thread io([link] { link->ioc.run(); });
    std::thread reader([link] {
      // As the client's side: what has gathered goes out as one message.
      std::string buf(1024 * 1024, '\0');
      for (;;) {
        const ssize_t n = ::read(link->pump.get(), buf.data(), buf.size());
        if (n <= 0) break;
        // Handlers left queued after the last read must not keep the link
        // (and its io_context) alive.
        boost::asio::post(link->ioc,
                          [weak = std::weak_ptr<WsLink>(link),
                           bytes = std::string(buf.data(), static_cast<size_t>(n))]() mutable {
                            if (auto self = weak.lock()) self->Send(std::move(bytes));
                          });
      }
      link->Drop();
    });
    RunSSH(pair->first.Release());
    ::shutdown(link->pump.get(), SHUT_RDWR);
    link->Drop();
    reader.join();
    // Runs out of work once the closed socket has failed the pending read.
    io.join();
  }

  struct Forward {
    LoopbackTunnelServer* server;
    std::string host;
    int port = 0;
  };

  // Global requests once the forward is in place: keep-alives are counted.
  static void OnGlobalRequest(ssh_session, ssh_message msg, void* userdata) {
    auto* self = static_cast<LoopbackTunnelServer*>(userdata);
    if (ssh_message_subtype(msg) == SSH_GLOBAL_REQUEST_KEEPALIVE) ++self->keep_alives_;
    ssh_message_global_request_reply_success(msg, 0);
  }

  void RunSSH(int fd) {
    ssh_session s = ssh_new();
    int accepted;
    {
      std::lock_guard lock(bind_mu_);
      accepted = ssh_bind_accept_fd(bind_, s, fd);
    }
    if (accepted != SSH_OK || ssh_handle_key_exchange(s) != SSH_OK) {
      ssh_free(s);
      return;
    }
    // Log-in, then the forward request.
    bool authed = false;
    std::optional<Forward> forward;
    int listener = -1;
    bool own_listener = false;
    while (!forward && !stop_) {
      ssh_message msg = ssh_message_get(s);
      if (msg == nullptr) break;
      const int type = ssh_message_type(msg);
      if (!authed && type == SSH_REQUEST_AUTH) {
        if (ssh_message_subtype(msg) == SSH_AUTH_METHOD_PASSWORD) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
          const char* password = ssh_message_auth_password(msg);
#pragma GCC diagnostic pop
          if (user_ == ssh_message_auth_user(msg) && password != nullptr && password_ == password) {
            ssh_message_auth_reply_success(msg, 0);
            authed = true;
            ssh_message_free(msg);
            continue;
          }
          ++failed_logins_;
        }
        ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(msg);
      } else if (authed && type == SSH_REQUEST_GLOBAL &&
                 ssh_message_subtype(msg) == SSH_GLOBAL_REQUEST_TCPIP_FORWARD) {
        const int want = ssh_message_global_request_port(msg);
        uint16_t bound = 0;
        if (want == listen_port_) {
          listener = listen_fd_;
          bound = listen_port_;
        } else {
          listener = Listen(static_cast<uint16_t>(want), &bound);
          own_listener = true;
        }
        if (listener < 0) {
          ssh_message_reply_default(msg);
        } else {
          ssh_message_global_request_reply_success(msg, bound);
          const char* address = ssh_message_global_request_address(msg);
          forward = Forward{this, address != nullptr ? address : "", bound};
          ++forwards_;
        }
      } else {
        ssh_message_reply_default(msg);
      }
      ssh_message_free(msg);
    }
    if (forward) Pump(s, *forward, listener);
    if (own_listener && listener >= 0) ::close(listener);
    ssh_disconnect(s);
    ssh_free(s);
  }

  void Pump(ssh_session s, const Forward& forward, int listener) {
    tunnel::ChannelPump pump(s);
    ssh_callbacks_struct callbacks{};
    callbacks.userdata = this;
    callbacks.global_request_function = OnGlobalRequest;
    ssh_callbacks_init(&callbacks);
    ssh_set_callbacks(s, &callbacks);
    pump.Watch(stop_fd_.get(), [] {});
    pump.Watch(listener, [&] {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      base::UniqueFd conn(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                                    SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) return;
      std::string host = forward.host;
      int port = forward.port;
      {
        std::lock_guard lock(mu_);
        if (channel_host_) {
          host = *channel_host_;
          port = channel_port_;
        }
      }
      ssh_channel channel = ssh_channel_new(s);
      if (ssh_channel_open_reverse_forward(channel, host.c_str(), port, "127.0.0.1",
                                           ntohs(peer.sin_port)) != SSH_OK) {
        ssh_channel_free(channel);
        return;  // refused: the connection is closed
      }
      pump.Add(channel, std::move(conn));
    });
    while (!stop_) {
      if (!pump.RunOnce(-1)) break;
    }
  }

  const std::string user_;
  const std::string password_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  uint16_t listen_port_ = 0;
  int listen_fd_ = -1;
  base::UniqueFd stop_fd_;
  std::mutex bind_mu_;
  ssh_bind bind_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accept_{true};
  std::atomic<int> upgrades_{0};
  std::atomic<int> keep_alives_{0};
  std::atomic<int> failed_logins_{0};
  std::atomic<int> forwards_{0};
  std::mutex mu_;
  std::optional<std::string> channel_host_;
  int channel_port_ = 0;
  std::list<std::weak_ptr<WsLink>> live_;
  std::list<std::thread> session_threads_;
  std::thread accept_thread_;
};

}  // namespace quirn::testsupport
