/*
 * Keeps a tunnel connection up on a thread of its own and dials again after a loss, with growing
 * waits. NewSSHClient has ParseSettings check the settings before it builds a client; nothing is
 * dialled until Start. Start blocks until the first connection is up or has failed, Run then
 * repeats RunConnection, and End publishes the outcome that Wait returns. The mutex guards the
 * flags, the cancel function, the thread and the final result, while two latches signal the first
 * outcome and the end. A client can be started once, and not after Close.
 */
#include "pkg/tunnel/ssh_client.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <thread>

#include "pkg/base/format.h"
#include "pkg/base/latch.h"
#include "pkg/base/socket.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/tunnel/tunnel_connection.h"

namespace quirn::tunnel {
namespace {

void Debug(std::string_view msg, std::initializer_list<log::Attr> attrs = {}) {
  log::Default().With("component", "tunnel").Debug(msg, attrs);
}

// The whole text must be a decimal number from 1 to 65535. An empty text, "80x", "0" and "65536"
// all give nullopt, as does a number too large for int.
std::optional<uint16_t> ParsePort(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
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
      // Started under the lock, so a concurrent Close sees either no run at all or one with both
      // its cancel function and its thread in place.
      thread_ = std::jthread([this, run_ctx = run_ctx] { Run(run_ctx); });
    }
    // The lock is released by now, so Close can still cancel the run. No caller context is needed
    // here: Run sets the latch on success and on failure, and the caller's cancellation reaches it
    // through run_ctx.
    first_.Wait(base::Context::Background());
    // Read without the lock: Run writes it only before setting first_, and this comes after the
    // wait.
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
    // Joined outside the lock, because End takes the same mutex on the run's thread and the two
    // would wait for each other. The thread was moved out above, so a second Close finds nothing
    // to join.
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
    // A first connection that never came up is not retried: Start returns its error, and the run
    // ends with an empty result for Wait.
    if (!up) {
      first_result_ = last;
      first_.Set();
      End({});
      return;
    }
    int failures = 0;
    while (!ctx.Done()) {
      Debug("tunnel connection lost", {{"error", last ? std::string() : last.error().message()}});
      // Counts failures in a row. With MaxRetryCount 3 and an interval of 4 seconds or more, a
      // lost connection is retried after 1, 2 and 4 seconds and then given up; with 0 the first
      // loss ends the run.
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
      // A connection that came up restores the full number of retries and the shortest wait.
      if (again) failures = 0;
    }
    // A stop (Close, or the caller's context) ends the client without error.
    End(ctx.Done() ? Status{} : last);
  }

  void End(Status result) {
    {
      std::lock_guard lock(mu_);
      // Stored before the latch is set, so Wait cannot return a result that is not there yet.
      result_ = std::move(result);
    }
    ended_.Set();
  }

  const Settings raw_;
  const ParsedSettings parsed_;
  // Not owned; it must outlive the client, whose run sleeps on it.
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
  // Attempts count from 1: with a max of 5 seconds the waits are 1, 2, 4, 5, 5. Doubling stops
  // once max is reached, so a high attempt number cannot overflow the wait.
  for (int i = 1; i < attempt && wait < max; ++i) wait *= 2;
  return std::min(wait, max);
}

Result<ParsedSettings> ParseSettings(const Settings& settings) {
  ParsedSettings p;
  auto url = httpclient::ParseURL(settings.Server);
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

  // Split at the first colon, so "u:a:b" is user u with password a:b. An empty password passes, an
  // empty user does not.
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
  // Empty pieces are kept, so a doubled colon changes the number of parts and cannot shift a port
  // into another's place. "R:8080:localhost:3000" gives four parts, with listen port 8080 and
  // local port 3000.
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
