#include "pkg/tunnel/ssh_client.h"

#include <fmt/format.h>
#include <libssh/server.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/latch.h"
#include "pkg/base/socket.h"
#include "pkg/log/log.h"
#include "pkg/remote/url.h"
#include "pkg/tunnel/ssh_pump.h"
#include "pkg/websocket/conn.h"

namespace quirn::tunnel {
namespace {

constexpr std::chrono::seconds kCloseLimit{1};
constexpr long kSSHTimeoutSeconds = 15;
// The most of the SSH stream one WebSocket message carries: each message
// costs hand-overs between threads on both sides, so a busy tunnel sends
// what has gathered at once rather than 64 KiB at a time.
constexpr size_t kMessageBytes = 1024 * 1024;
constexpr char kCiphers[] =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";

void Debug(std::string_view msg, std::initializer_list<log::Attr> attrs = {}) {
  log::Default().With("component", "tunnel").Debug(msg, attrs);
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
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

struct SessionDeleter {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;

// What the message callback needs of the connection it serves.
struct ForwardState {
  const ParsedSettings* settings = nullptr;
  int listen_port = 0;  // as the server bound it
  ChannelPump* pump = nullptr;
};

// The one place that decides what a channel the server opens leads to. A
// standard server opens "forwarded-tcpip" naming the address and port it
// accepted the connection on: only our own forward is taken, and whatever
// address the server names, the channel goes to localhost:<local port>.
int OnServerMessage(ssh_session, ssh_message msg, void* userdata) {
  auto& state = *static_cast<ForwardState*>(userdata);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP || state.pump == nullptr) {
    return 1;  // refused
  }
  const int port = ssh_message_channel_request_open_destination_port(msg);
  if (port != state.listen_port) {
    Debug("refused a channel for a forward not requested", {{"port", port}});
    return 1;
  }
  auto local = DialLocal(state.settings->LocalPort);
  if (!local) {
    Debug("local service unreachable", {{"error", local.error().message()}});
    return 1;
  }
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
  if (channel == nullptr) return 0;
  state.pump->Add(channel, std::move(*local));
  return 0;
}

// One connection from dial to its end: the error that ended it, or the
// context's once it is done. `on_up` runs once the forward is in place.
Status RunConnection(const base::Context& parent, const Settings& raw, const ParsedSettings& p,
                     base::Clock& clock, const std::function<void()>& on_up) {
  auto [ctx, cancel] = base::WithCancel(parent);
  const websocket::Endpoint endpoint{
      .TLS = p.TLS, .Host = p.Host, .Port = p.Port, .HostHeader = p.HostHeader, .Target = p.Target};
  auto dialed = websocket::Dial(ctx, endpoint);
  if (!dialed) {
    cancel();
    return Fail(Wrap(dialed.error().Err, "dial tunnel server"));
  }
  std::shared_ptr<websocket::Conn> conn = *dialed;

  auto pair = SessionSocketPair();
  if (!pair) {
    cancel();
    conn->Close(1000, "", kCloseLimit);
    return Fail(pair.error());
  }
  base::UniqueFd ssh_end = std::move(pair->first);
  base::UniqueFd pump_end = std::move(pair->second);
  const int pump_fd = pump_end.get();

  // WebSocket to SSH. Its end (the server dropped us, or a stop) shows the
  // SSH session an end of input, so a wait inside libssh returns.
  std::jthread inbound([&conn, &ctx, pump_fd] {
    for (;;) {
      auto message = conn->Read(ctx);
      if (!message) break;
      if (message->Type != websocket::MessageType::kBinary) continue;
      if (!base::SendAll(pump_fd, message->Data)) break;
    }
    ::shutdown(pump_fd, SHUT_RDWR);
  });
  // SSH to WebSocket.
  std::jthread outbound([&conn, &ctx, pump_fd] {
    std::string buf(kMessageBytes, '\0');
    pollfd fds[2] = {{pump_fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(pump_fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (!conn->WriteBinary(std::string_view(buf.data(), static_cast<size_t>(n)),
                             std::chrono::seconds(30))) {
        break;
      }
    }
    ::shutdown(pump_fd, SHUT_RDWR);
  });
  auto finish = [&](Status st) -> Status {
    cancel();
    ::shutdown(pump_fd, SHUT_RDWR);
    conn->Close(1000, "", kCloseLimit);
    inbound.join();
    outbound.join();
    if (parent.Done()) return parent.Err();
    return st;
  };

  SessionPtr session(ssh_new());
  if (!session) return finish(Fail("ssh: cannot create a session"));
  ssh_session s = session.get();
  const int verbosity = SSH_LOG_NOLOG;
  const int no = 0;
  const long timeout = kSSHTimeoutSeconds;
  socket_t fd = ssh_end.Release();  // the session owns it from here on
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  ssh_options_set(s, SSH_OPTIONS_HOST, p.Host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, p.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  // Nothing of the user's own SSH set-up applies to this session.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  // The secure ciphers libssh offers by default, AES-GCM first: with the
  // AES instructions of current processors it costs well under what
  // ChaCha20-Poly1305 does per byte, and every byte is sealed and opened on
  // each side. A server without it still meets the client on the others.
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  if (ssh_connect(s) != SSH_OK) {
    return finish(Fail(fmt::format("ssh handshake: {}", ssh_get_error(s))));
  }
  // The server's identity is the TLS certificate's (or a loopback address).
  if (ssh_userauth_password(s, nullptr, p.Password.c_str()) != SSH_AUTH_SUCCESS) {
    return finish(Fail(fmt::format("ssh authentication: {}", ssh_get_error(s))));
  }
  int bound = 0;
  if (ssh_channel_listen_forward(s, "0.0.0.0", p.ListenPort, &bound) != SSH_OK) {
    return finish(
        Fail(fmt::format("request forward of port {}: {}", p.ListenPort, ssh_get_error(s))));
  }
  ForwardState state{.settings = &p, .listen_port = bound != 0 ? bound : p.ListenPort};
  Debug("tunnel connected", {{"listenPort", state.listen_port}, {"localPort", p.LocalPort}});
  on_up();

  Status ended;
  {
    ChannelPump pump(s);
    state.pump = &pump;
    ssh_set_message_callback(s, OnServerMessage, &state);
    std::atomic<bool> keep_alive_due{false};
    pump.Watch(ctx.Fd(), [] {});
    std::jthread keeper([&] {
      while (clock.SleepFor(ctx, raw.KeepAlive)) {
        keep_alive_due = true;
        pump.Wake();
      }
    });
    while (!ctx.Done()) {
      if (Status st = pump.RunOnce(-1); !st) {
        ended = st;
        break;
      }
      if (keep_alive_due.exchange(false)) {
        Debug("keep-alive");
        ssh_send_keepalive(s);
      }
    }
    cancel();
    keeper.join();
    ssh_set_message_callback(s, nullptr, nullptr);
  }
  return finish(ended);
}

class SSHClient final : public Client {
 public:
  SSHClient(Settings raw, ParsedSettings parsed, base::Clock& clock)
      : raw_(std::move(raw)), parsed_(std::move(parsed)), clock_(clock) {}
  ~SSHClient() override { Close(); }

  Status Start(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("tunnel client closed");
      if (started_) return Fail("tunnel client already started");
      started_ = true;
      auto [run_ctx, cancel] = base::WithCancel(ctx);
      cancel_ = cancel;
      thread_ = std::jthread([this, run_ctx = run_ctx] { Run(run_ctx); });
    }
    first_.Wait(base::Context::Background());
    if (!first_result_) {
      Close();
      return first_result_;
    }
    return {};
  }

  Status Wait() override {
    ended_.Wait(base::Context::Background());
    std::lock_guard lock(mu_);
    return result_;
  }

  void Close() override {
    std::jthread thread;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      started = started_;
      if (cancel_) cancel_();
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
    // A client never started has no run to end it.
    if (!started) ended_.Set();
  }

 private:
  void Run(const base::Context& ctx) {
    bool up = false;
    Status last = RunConnection(ctx, raw_, parsed_, clock_, [&] {
      up = true;
      first_.Set();
    });
    if (!up) {
      first_result_ = last;
      first_.Set();
      End({});
      return;
    }
    int failures = 0;
    while (!ctx.Done()) {
      Debug("tunnel connection lost", {{"error", last ? std::string() : last.error().message()}});
      if (failures >= raw_.MaxRetryCount) break;
      ++failures;
      const auto wait = RetryWait(failures, raw_.MaxRetryInterval);
      Debug("tunnel reconnecting",
            {{"attempt", failures},
             {"waitSeconds", static_cast<int64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(wait).count())}});
      if (!clock_.SleepFor(ctx, wait)) break;
      bool again = false;
      last = RunConnection(ctx, raw_, parsed_, clock_, [&] { again = true; });
      if (again) failures = 0;
    }
    // A stop (Close, or the caller's context) ends the client without error.
    End(ctx.Done() ? Status{} : last);
  }

  void End(Status result) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
    }
    ended_.Set();
  }

  const Settings raw_;
  const ParsedSettings parsed_;
  base::Clock& clock_;
  std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
  base::CancelFunc cancel_;
  std::jthread thread_;
  base::Latch first_;
  Status first_result_;
  base::Latch ended_;
  Status result_;
};

}  // namespace

base::Clock::Duration RetryWait(int attempt, std::chrono::seconds max) {
  std::chrono::seconds wait{1};
  for (int i = 1; i < attempt && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

Result<ParsedSettings> ParseSettings(const Settings& settings) {
  ParsedSettings p;
  auto url = remote::ParseURL(settings.Server);
  if (!url) return Fail(Wrap(url.error(), "tunnel endpoint"));
  if (url->Scheme == "https" || url->Scheme == "wss") {
    p.TLS = true;
  } else if (url->Scheme != "http" && url->Scheme != "ws") {
    return Fail(fmt::format("tunnel endpoint scheme not supported: {}", base::Quote(url->Scheme)));
  }
  p.Host = url->Hostname();
  if (p.Host.empty()) {
    return Fail(fmt::format("tunnel endpoint has no host: {}", base::Quote(settings.Server)));
  }
  // Nothing else vouches for the server that takes the secret and every
  // forwarded byte, so only a loopback host may go without TLS.
  if (!p.TLS && !base::IsLoopbackHost(p.Host)) {
    return Fail(fmt::format("tunnel endpoint must use TLS: {}", base::Quote(settings.Server)));
  }
  if (const std::string port = url->Port(); port.empty()) {
    p.Port = p.TLS ? 443 : 80;
  } else if (auto parsed = ParsePort(port)) {
    p.Port = *parsed;
  } else {
    return Fail(fmt::format("tunnel endpoint port out of range: {}", base::Quote(port)));
  }
  p.HostHeader = url->Host;
  p.Target = url->EscapedPath().empty() ? "/" : url->EscapedPath();
  if (!url->RawQuery.empty()) p.Target += "?" + url->RawQuery;

  const size_t colon = settings.Auth.find(':');
  if (colon == std::string::npos || colon == 0) {
    return Fail("tunnel credentials must read user:password");  // the text itself is not shown
  }
  p.User = settings.Auth.substr(0, colon);
  p.Password = settings.Auth.substr(colon + 1);

  if (settings.Remotes.size() != 1) {
    return Fail(fmt::format("tunnel needs exactly one remote, got {}", settings.Remotes.size()));
  }
  const std::string& remote = settings.Remotes[0];
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = remote.find(':', start);
    parts.emplace_back(std::string_view(remote).substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  auto listen = parts.size() == 4 ? ParsePort(parts[1]) : std::nullopt;
  auto local = parts.size() == 4 ? ParsePort(parts[3]) : std::nullopt;
  if (parts.size() != 4 || parts[0] != "R" || parts[2] != "localhost" || !listen || !local) {
    return Fail(fmt::format("invalid remote {}: want R:<listen port>:localhost:<port>",
                            base::Quote(remote)));
  }
  p.ListenPort = *listen;
  p.LocalPort = *local;
  return p;
}

Result<std::unique_ptr<Client>> NewSSHClient(const Settings& settings, ClientOptions options) {
  QUIRN_ASSIGN_OR_RETURN(ParsedSettings parsed, ParseSettings(settings));
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  return std::unique_ptr<Client>(std::make_unique<SSHClient>(settings, std::move(parsed), clock));
}

}  // namespace quirn::tunnel
