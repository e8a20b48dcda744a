#include "pkg/tunnel/tunnel_connection.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/files.h"
#include "pkg/log/log.h"
#include "pkg/tunnel/ssh_transport.h"
#include "pkg/tunnel/ssh_wire.h"
#include "pkg/websocket/conn.h"

namespace quirn::tunnel {
namespace {

using ssh::WireReader;
using ssh::WireWriter;

constexpr char kSubprotocol[] = "chisel-v3";
constexpr std::chrono::seconds kCloseLimit{1};
constexpr std::chrono::seconds kHandshakeLimit{45};
constexpr std::chrono::seconds kWriteLimit{30};
// The most of the SSH stream one WebSocket message carries: what has
// gathered goes at once, so a busy tunnel sends few large messages.
constexpr size_t kMessageBytes = 1024 * 1024;
// Bytes queued for the WebSocket before writers wait.
constexpr size_t kMaxQueued = 4 * 1024 * 1024;
// What the server may send on a channel before we have written it to the
// local socket; granted again once half of it has gone on.
constexpr uint32_t kWindow = 4 * 1024 * 1024;
// The largest data packet we take; the server's own limit is 256 KiB in all.
constexpr uint32_t kMaxChannelPacket = 128 * 1024;
// The most read from a local socket at once.
constexpr size_t kReadChunk = 256 * 1024;

// Channel open refusals (RFC 4254 5.1).
constexpr uint32_t kAdministrativelyProhibited = 1;
constexpr uint32_t kConnectFailed = 2;
constexpr uint32_t kUnknownChannelType = 3;

void Debug(std::string_view msg, std::initializer_list<log::Attr> attrs = {}) {
  log::Default().With("component", "tunnel").Debug(msg, attrs);
}

// A TCP connection to localhost:<port>, whichever of its addresses answers.
Result<base::UniqueFd> DialLocal(uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo("localhost", service.c_str(), &hints, &found); rc != 0) {
    return Fail(fmt::format("resolve localhost: {}", ::gai_strerror(rc)));
  }
  int last_errno = ECONNREFUSED;
  base::UniqueFd out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      out = std::move(fd);
      break;
    }
    last_errno = errno;
  }
  ::freeaddrinfo(found);
  if (out.get() < 0) {
    return Fail(fmt::format("dial localhost:{}: {}", port, std::strerror(last_errno)));
  }
  return out;
}

// The one place that decides what a channel the server opens leads to: a
// "chisel" channel whose target is a TCP "host:port" naming the shared
// port. The host is not dialled; the shared port on localhost is.
std::optional<uint32_t> RefuseTarget(std::string_view type, std::string_view target,
                                     uint16_t local_port) {
  if (type != "chisel") return kUnknownChannelType;
  const size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || target.find('/') != std::string_view::npos) {
    return kAdministrativelyProhibited;  // "socks", "host:port/udp", nonsense
  }
  const std::string_view port_text = target.substr(colon + 1);
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port != local_port) {
    return kAdministrativelyProhibited;
  }
  return std::nullopt;
}

// Gathers the SSH stream into WebSocket messages on a thread of its own.
class Outbox {
 public:
  Status Push(std::string_view bytes) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return closed_ || buf_.size() < kMaxQueued; });
    if (closed_) return Fail("tunnel connection closed");
    // The writer waits only for an empty buffer: one wake-up per batch.
    const bool was_empty = buf_.empty();
    buf_.append(bytes);
    if (was_empty) ready_.notify_one();
    return {};
  }

  void Run(websocket::Conn& conn) {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return closed_ || !buf_.empty(); });
        if (buf_.empty()) return;
        if (buf_.size() <= kMessageBytes) {
          batch.swap(buf_);
          buf_.clear();
        } else {
          batch.assign(buf_, 0, kMessageBytes);
          buf_.erase(0, kMessageBytes);
        }
        space_.notify_all();
      }
      if (!conn.WriteBinary(batch, kWriteLimit)) {
        Close();
        return;
      }
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    buf_.clear();
    ready_.notify_all();
    space_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::string buf_;
  bool closed_ = false;
};

class Connection;

// One forwarded connection: a channel and its local socket, moved both
// ways by a thread of its own.
struct Channel {
  uint32_t id = 0;
  uint32_t remote_id = 0;
  base::UniqueFd socket;
  base::UniqueFd wake;

  std::mutex mu;
  std::string to_socket;       // from the server, not yet written
  uint64_t remote_window = 0;  // what the server lets us send
  uint32_t remote_max = 0;     // its largest packet
  uint32_t granted = kWindow;  // what the server may still send us
  uint32_t consumed = 0;       // written to the socket since the last grant
  bool remote_eof = false;
  bool remote_closed = false;
  bool close_sent = false;

  std::atomic<bool> done{false};
  std::thread thread;

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }

  // Under mu: what to grant the server again, once half the window has gone
  // on to the socket (0: nothing yet).
  uint32_t TakeGrant() {
    if (consumed < kWindow / 2 || remote_eof) return 0;
    const uint32_t grant = consumed;
    consumed = 0;
    granted += grant;
    return grant;
  }

  // Under mu: hands on what the socket takes at once of `data` (only when
  // nothing waits before it), keeping the rest for the channel's thread.
  void Deliver(std::string_view data) {
    if (to_socket.empty() && socket.get() >= 0) {
      const ssize_t n = ::send(socket.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        consumed += static_cast<uint32_t>(n);
      }
    }
    if (data.empty()) return;
    to_socket.append(data);
    Wake();
  }
};

class Connection {
 public:
  Connection(const Settings& raw, const ParsedSettings& p, base::Clock& clock,
             const base::Context& ctx, base::CancelFunc cancel)
      : raw_(raw), p_(p), clock_(clock), ctx_(ctx), cancel_(std::move(cancel)) {}

  Status Run(const std::function<void()>& on_up);

 private:
  Status Login();
  Status Dispatch(std::string_view msg, const std::function<void()>& on_up);
  Status OnChannelOpen(WireReader& r);
  std::shared_ptr<Channel> Find(uint32_t id);
  void Forget(uint32_t id);
  void Pump(const std::shared_ptr<Channel>& ch);
  void FinishChannel(Channel& ch);
  void KeepAlive();
  void Reap(bool all);

  enum class Pending { kConfig, kPing };

  const Settings& raw_;
  const ParsedSettings& p_;
  base::Clock& clock_;
  const base::Context& ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<websocket::Conn> conn_;
  Outbox outbox_;
  std::unique_ptr<ssh::Transport> transport_;

  std::mutex mu_;
  std::deque<Pending> pending_;
  bool up_ = false;
  Status keeper_error_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  std::list<std::shared_ptr<Channel>> threads_;  // every channel whose thread may run
  uint32_t next_id_ = 0;
};

Status Connection::Run(const std::function<void()>& on_up) {
  const websocket::Endpoint endpoint{.TLS = p_.TLS,
                                     .Host = p_.Host,
                                     .Port = p_.Port,
                                     .HostHeader = p_.HostHeader,
                                     .Target = p_.Target};
  auto dialed = websocket::Dial(
      ctx_, endpoint,
      {.Headers = {{"Sec-WebSocket-Protocol", kSubprotocol}}, .HandshakeTimeout = kHandshakeLimit});
  if (!dialed) {
    // A server that does not take the subprotocol answers as a web server.
    if (dialed.error().Status == 404) {
      return Fail(Wrap(dialed.error().Err,
                       "dial tunnel server (not a chisel-v3 tunnel server at this endpoint)"));
    }
    return Fail(Wrap(dialed.error().Err, "dial tunnel server"));
  }
  conn_ = *dialed;
  std::thread writer([this] { outbox_.Run(*conn_); });
  transport_ = std::make_unique<ssh::Transport>(
      [this]() -> Result<std::string> {
        auto message = conn_->Read(ctx_);
        if (!message) return Fail(message.error());
        return std::move(message->Data);
      },
      [this](std::string_view bytes) { return outbox_.Push(bytes); },
      ssh::TransportOptions{.Fingerprint = raw_.Fingerprint});

  std::thread keeper;
  Status ended = [&]() -> Status {
    QUIRN_RETURN_IF_ERROR(Login());
    {
      std::lock_guard lock(mu_);
      pending_.push_back(Pending::kConfig);
    }
    QUIRN_RETURN_IF_ERROR(transport_->WritePacket(WireWriter()
                                                      .Byte(ssh::kGlobalRequest)
                                                      .String("config")
                                                      .Bool(true)
                                                      .Raw(ConfigPayload(p_, buildinfo::Version()))
                                                      .Take()));
    keeper = std::thread([this] { KeepAlive(); });
    for (;;) {
      auto msg = transport_->ReadPacket();
      if (!msg) return Fail(msg.error());
      QUIRN_RETURN_IF_ERROR(Dispatch(*msg, on_up));
    }
  }();
  cancel_();
  transport_->Close();
  outbox_.Close();
  conn_->Close(1000, "", kCloseLimit);
  if (keeper.joinable()) keeper.join();
  writer.join();
  Reap(/*all=*/true);
  {
    std::lock_guard lock(mu_);
    if (!keeper_error_) ended = keeper_error_;
  }
  return ended;
}

Status Connection::Login() {
  QUIRN_RETURN_IF_ERROR(transport_->Handshake());
  QUIRN_RETURN_IF_ERROR(transport_->WritePacket(
      WireWriter().Byte(ssh::kServiceRequest).String("ssh-userauth").Take()));
  QUIRN_ASSIGN_OR_RETURN(std::string accept, transport_->ReadPacket());
  if (static_cast<uint8_t>(accept[0]) != ssh::kServiceAccept) {
    return Fail("ssh: server refused the authentication service");
  }
  QUIRN_RETURN_IF_ERROR(transport_->WritePacket(WireWriter()
                                                    .Byte(ssh::kUserauthRequest)
                                                    .String(p_.User)
                                                    .String("ssh-connection")
                                                    .String("password")
                                                    .Bool(false)
                                                    .String(p_.Password)
                                                    .Take()));
  for (;;) {
    QUIRN_ASSIGN_OR_RETURN(std::string reply, transport_->ReadPacket());
    switch (static_cast<uint8_t>(reply[0])) {
      case ssh::kUserauthSuccess:
        return {};
      case ssh::kUserauthBanner:
        continue;
      case ssh::kUserauthFailure:
        return Fail("ssh authentication: the server refused the password");
      default:
        return Fail(fmt::format("ssh authentication: unexpected message {}",
                                static_cast<int>(static_cast<uint8_t>(reply[0]))));
    }
  }
}

Status Connection::Dispatch(std::string_view msg, const std::function<void()>& on_up) {
  WireReader r(msg);
  const uint8_t type = r.Byte();
  switch (type) {
    case ssh::kGlobalRequest: {
      const std::string_view name = r.String();
      const bool want_reply = r.Bool();
      if (!r.Ok()) return Fail("ssh: malformed global request");
      if (!want_reply) return {};
      if (name == "ping") {
        return transport_->WritePacket(WireWriter().Byte(ssh::kRequestSuccess).Raw("pong").Take());
      }
      return transport_->WritePacket(WireWriter().Byte(ssh::kRequestFailure).Take());
    }
    case ssh::kRequestSuccess:
    case ssh::kRequestFailure: {
      const std::string_view data = r.Rest();
      Pending what;
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return Fail("ssh: reply to no request");
        what = pending_.front();
        pending_.pop_front();
      }
      if (what == Pending::kConfig) {
        if (type == ssh::kRequestFailure) {
          return Fail(fmt::format("tunnel server refused the forward: {}",
                                  data.empty() ? "no reason given" : data));
        }
        {
          std::lock_guard lock(mu_);
          up_ = true;
        }
        Debug("tunnel connected", {{"listenPort", p_.ListenPort}, {"localPort", p_.LocalPort}});
        on_up();
        return {};
      }
      // A keep-alive: a success must carry "pong"; a failure without data
      // also shows the server alive.
      if (type == ssh::kRequestSuccess ? data != "pong" : !data.empty()) {
        return Fail("tunnel keep-alive answered wrongly");
      }
      return {};
    }
    case ssh::kChannelOpen:
      return OnChannelOpen(r);
    case ssh::kChannelData: {
      const uint32_t id = r.U32();
      const std::string_view data = r.String();
      if (!r.Ok()) return Fail("ssh: malformed channel data");
      auto ch = Find(id);
      if (!ch) return {};
      uint32_t grant = 0;
      {
        std::lock_guard lock(ch->mu);
        if (data.size() > ch->granted) return Fail("ssh: channel data beyond the window");
        ch->granted -= static_cast<uint32_t>(data.size());
        if (ch->close_sent) return {};
        // Straight to the socket when it keeps up: no hand-over to the
        // channel's thread for each packet.
        ch->Deliver(data);
        grant = ch->TakeGrant();
      }
      if (grant == 0) return {};
      return transport_->WritePacket(
          WireWriter().Byte(ssh::kChannelWindowAdjust).U32(ch->remote_id).U32(grant).Take());
    }
    case ssh::kChannelExtendedData: {
      // Not used by the server; taken off the window and dropped.
      const uint32_t id = r.U32();
      r.U32();
      const std::string_view data = r.String();
      auto ch = Find(id);
      if (!ch || !r.Ok()) return {};
      std::lock_guard lock(ch->mu);
      if (data.size() > ch->granted) return Fail("ssh: channel data beyond the window");
      ch->granted -= static_cast<uint32_t>(data.size());
      return {};
    }
    case ssh::kChannelWindowAdjust: {
      const uint32_t id = r.U32();
      const uint32_t add = r.U32();
      auto ch = Find(id);
      if (!ch || !r.Ok()) return {};
      std::lock_guard lock(ch->mu);
      ch->remote_window = std::min<uint64_t>(ch->remote_window + add, UINT32_MAX);
      ch->Wake();
      return {};
    }
    case ssh::kChannelEof:
    case ssh::kChannelClose: {
      auto ch = Find(r.U32());
      if (!ch) return {};
      bool forget = false;
      {
        std::lock_guard lock(ch->mu);
        if (type == ssh::kChannelEof) {
          ch->remote_eof = true;
        } else {
          ch->remote_closed = true;
          forget = ch->close_sent;
        }
        ch->Wake();
      }
      if (forget) Forget(ch->id);
      return {};
    }
    case ssh::kChannelRequest: {
      const uint32_t id = r.U32();
      r.String();
      const bool want_reply = r.Bool();
      auto ch = Find(id);
      if (!ch || !want_reply) return {};
      return transport_->WritePacket(
          WireWriter().Byte(ssh::kChannelFailure).U32(ch->remote_id).Take());
    }
    default:
      return {};  // nothing the server sends here needs an answer
  }
}

Status Connection::OnChannelOpen(WireReader& r) {
  const std::string_view type = r.String();
  const uint32_t sender = r.U32();
  const uint32_t window = r.U32();
  const uint32_t max_packet = r.U32();
  const std::string_view target = r.Rest();
  if (!r.Ok()) return Fail("ssh: malformed channel open");
  auto refuse = [&](uint32_t code, std::string_view why) {
    Debug("refused a channel", {{"type", std::string(type)}, {"reason", std::string(why)}});
    return transport_->WritePacket(WireWriter()
                                       .Byte(ssh::kChannelOpenFailure)
                                       .U32(sender)
                                       .U32(code)
                                       .String(why)
                                       .String("")
                                       .Take());
  };
  bool up = false;
  {
    std::lock_guard lock(mu_);
    up = up_;
  }
  if (!up) return refuse(kAdministrativelyProhibited, "Denied outbound connection");
  if (auto code = RefuseTarget(type, target, p_.LocalPort)) {
    return refuse(*code, *code == kUnknownChannelType ? "unknown channel type"
                                                      : "Denied outbound connection");
  }
  if (max_packet == 0) return refuse(kAdministrativelyProhibited, "bad maximum packet size");
  auto local = DialLocal(p_.LocalPort);
  if (!local) {
    Debug("local service unreachable", {{"error", local.error().message()}});
    return refuse(kConnectFailed, "local service unreachable");
  }
  Reap(/*all=*/false);
  auto ch = std::make_shared<Channel>();
  ch->remote_id = sender;
  ch->remote_window = window;
  ch->remote_max = std::min(max_packet, kMaxChannelPacket);
  ch->socket = std::move(*local);
  ch->wake = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  {
    std::lock_guard lock(mu_);
    ch->id = next_id_++;
    channels_[ch->id] = ch;
    threads_.push_back(ch);
  }
  QUIRN_RETURN_IF_ERROR(transport_->WritePacket(WireWriter()
                                                    .Byte(ssh::kChannelOpenConfirmation)
                                                    .U32(sender)
                                                    .U32(ch->id)
                                                    .U32(kWindow)
                                                    .U32(kMaxChannelPacket)
                                                    .Take()));
  ch->thread = std::thread([this, ch] { Pump(ch); });
  return {};
}

std::shared_ptr<Channel> Connection::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

void Connection::Forget(uint32_t id) {
  std::lock_guard lock(mu_);
  channels_.erase(id);
}

// Joins the threads of channels that have ended (all of them at the end of
// the connection, when the stop has reached them).
void Connection::Reap(bool all) {
  std::list<std::shared_ptr<Channel>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ch : ended) {
    ch->Wake();
    if (ch->thread.joinable()) ch->thread.join();
  }
}

void Connection::Pump(const std::shared_ptr<Channel>& ch) {
  std::string buf(kReadChunk, '\0');
  bool socket_eof = false;
  bool shut_wr = false;
  for (;;) {
    short events = 0;
    bool finish = false;
    {
      std::lock_guard lock(ch->mu);
      if (ch->remote_eof && ch->to_socket.empty() && !shut_wr) {
        ::shutdown(ch->socket.get(), SHUT_WR);
        shut_wr = true;
      }
      // The server keeps no half-open connection: either end finishes it.
      finish = ch->remote_closed || (socket_eof && shut_wr);
      if (!socket_eof && ch->remote_window > 0) events |= POLLIN;
      if (!ch->to_socket.empty()) events |= POLLOUT;
    }
    if (finish || ctx_.Done()) break;
    pollfd fds[3] = {{events != 0 ? ch->socket.get() : -1, events, 0},
                     {ch->wake.get(), POLLIN, 0},
                     {ctx_.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      while (::read(ch->wake.get(), &count, sizeof count) > 0) {
      }
    }
    const short ready = fds[0].revents;
    if (ready & (POLLOUT | POLLERR | POLLHUP)) {
      std::unique_lock lock(ch->mu);
      if (!ch->to_socket.empty()) {
        const ssize_t n = ::send(ch->socket.get(), ch->to_socket.data(), ch->to_socket.size(),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (n > 0) {
          ch->to_socket.erase(0, static_cast<size_t>(n));
          ch->consumed += static_cast<uint32_t>(n);
        }
      }
      if (const uint32_t grant = ch->TakeGrant(); grant != 0) {
        lock.unlock();
        if (!transport_->WritePacket(WireWriter()
                                         .Byte(ssh::kChannelWindowAdjust)
                                         .U32(ch->remote_id)
                                         .U32(grant)
                                         .Take())) {
          break;
        }
      }
    }
    if ((ready & (POLLIN | POLLERR | POLLHUP)) && !socket_eof) {
      size_t room = 0;
      uint32_t max = 0;
      {
        std::lock_guard lock(ch->mu);
        room = static_cast<size_t>(std::min<uint64_t>(ch->remote_window, buf.size()));
        max = ch->remote_max;
      }
      if (room == 0) continue;
      const ssize_t n = ::recv(ch->socket.get(), buf.data(), room, MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (n == 0) {
        socket_eof = true;
        if (!transport_->WritePacket(
                WireWriter().Byte(ssh::kChannelEof).U32(ch->remote_id).Take())) {
          break;
        }
      }
      if (n > 0) {
        {
          std::lock_guard lock(ch->mu);
          ch->remote_window -= static_cast<uint64_t>(n);
        }
        bool sent = true;
        for (size_t at = 0; at < static_cast<size_t>(n) && sent; at += max) {
          const std::string_view part =
              std::string_view(buf).substr(at, std::min<size_t>(max, static_cast<size_t>(n) - at));
          sent = static_cast<bool>(transport_->WritePacket(
              WireWriter().Byte(ssh::kChannelData).U32(ch->remote_id).String(part).Take()));
        }
        if (!sent) break;
      }
    }
  }
  FinishChannel(*ch);
}

void Connection::FinishChannel(Channel& ch) {
  bool send_close = false;
  bool forget = false;
  {
    std::lock_guard lock(ch.mu);
    send_close = !ch.close_sent;
    ch.close_sent = true;
    forget = ch.remote_closed;
    ch.to_socket.clear();
    ch.socket.Reset();  // under the lock: the reader hands data to it too
  }
  if (send_close && !ctx_.Done()) {
    (void)transport_->WritePacket(WireWriter().Byte(ssh::kChannelClose).U32(ch.remote_id).Take());
  }
  if (forget) Forget(ch.id);
  ch.done = true;
}

// Pings every interval. A ping still unanswered when the next one is due
// means the server (or the way to it) is gone: the connection ends.
void Connection::KeepAlive() {
  while (clock_.SleepFor(ctx_, raw_.KeepAlive)) {
    {
      std::lock_guard lock(mu_);
      if (!up_) continue;
      if (std::find(pending_.begin(), pending_.end(), Pending::kPing) != pending_.end()) {
        keeper_error_ = Fail("tunnel keep-alive unanswered");
        cancel_();
        return;
      }
      pending_.push_back(Pending::kPing);
    }
    Debug("keep-alive");
    if (!transport_->WritePacket(
            WireWriter().Byte(ssh::kGlobalRequest).String("ping").Bool(true).Take())) {
      return;
    }
  }
}

}  // namespace

std::string ConfigPayload(const ParsedSettings& p, std::string_view version) {
  nlohmann::ordered_json remote = {{"LocalHost", "0.0.0.0"},
                                   {"LocalPort", std::to_string(p.ListenPort)},
                                   {"LocalProto", "tcp"},
                                   {"RemoteHost", "localhost"},
                                   {"RemotePort", std::to_string(p.LocalPort)},
                                   {"RemoteProto", "tcp"},
                                   {"Socks", false},
                                   {"Reverse", true},
                                   {"Stdio", false}};
  nlohmann::ordered_json config = {{"Version", std::string(version)}, {"Remotes", {remote}}};
  return config.dump();
}

Status RunConnection(const base::Context& parent, const Settings& raw, const ParsedSettings& p,
                     base::Clock& clock, const std::function<void()>& on_up) {
  auto [ctx, cancel] = base::WithCancel(parent);
  Connection connection(raw, p, clock, ctx, cancel);
  Status ended = connection.Run(on_up);
  cancel();
  if (parent.Done()) return parent.Err();
  return ended;
}

}  // namespace quirn::tunnel
