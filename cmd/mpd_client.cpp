#include "cmd/mpd_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/socket.h"
#include "pkg/log/log.h"
#include "pkg/service/daemon_identity.h"
#include "pkg/ui/ui.h"

namespace quirn::cmd {
namespace {

using base::json::Json;
using Clock = std::chrono::steady_clock;

int PidfdOpen(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

bool PidfdSignal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// A pidfd is readable once its process has ended; a zombie has ended too,
// although signal 0 still reaches it.
bool ProcessEnded(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&fd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// The whole text as a positive decimal process id; no white space allowed.
std::optional<pid_t> ParseWholePid(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `deadline`; "i/o timeout" when it passes.
Status WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n > 0) return Ok();
    if (n == 0) return Fail("i/o timeout");
    if (errno != EINTR) return Fail(base::SysError("poll", errno));
  }
}

Result<base::UniqueFd> Dial(const std::string& path, std::chrono::milliseconds timeout) {
  QUIRN_ASSIGN_OR_RETURN(sockaddr_un addr, base::UnixAddress(path));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(base::SysError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return Fail(base::PathError("dial unix", path, errno));
    }
    QUIRN_RETURN_IF_ERROR(WaitFd(fd.get(), POLLOUT, Clock::now() + timeout));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return Fail(base::PathError("dial unix", path, so_error));
  }
  return fd;
}

// The first JSON value the connection carries.
Result<Json> ReadFirstValue(int fd, Clock::time_point deadline) {
  base::json::Decoder decoder;
  char chunk[4096];
  for (;;) {
    QUIRN_ASSIGN_OR_RETURN(std::optional<Json> value, decoder.Next());
    if (value) return std::move(*value);
    QUIRN_RETURN_IF_ERROR(WaitFd(fd, POLLIN, deadline));
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      decoder.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    } else if (n == 0) {
      decoder.Finish();
      QUIRN_ASSIGN_OR_RETURN(std::optional<Json> last, decoder.Next());
      if (last) return std::move(*last);
      return Fail(decoder.Idle() ? "EOF" : "unexpected EOF");
    } else if (errno != EINTR && errno != EAGAIN) {
      return Fail(base::SysError("read", errno));
    }
  }
}

// The default text form of a status field: a text as it is, a missing or
// null value as "<nil>".
std::string DefaultText(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return fmt::format("{}", it->get<double>());
  return base::json::Encode(*it);
}

std::string TextField(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t CountField(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number()) return 0;
  double value = std::trunc(it->get<double>());
  // Out of range would be undefined as a conversion; such counts are nonsense.
  if (!(value > -9.2e18 && value < 9.2e18)) return 0;
  return static_cast<int64_t>(value);
}

// The rows are the command's result: standard output.
void PlainGreyLine(const std::string& line) {
  log::UserResult("{}\n", ui::ColorsEnabled() ? ui::Muted(line) : line);
}

}  // namespace

std::optional<service::RunningDaemon> checkMPDRunning(const std::string& pid_file) {
  auto text = base::ReadFile(pid_file);
  if (!text) return std::nullopt;
  std::optional<pid_t> pid = ParseWholePid(*text);
  if (!pid) return std::nullopt;
  base::UniqueFd pidfd(PidfdOpen(*pid));
  // The pidfd comes before the identity test: should the id be handed on in
  // between, the process the pidfd holds has ended and the last test fails.
  if (pidfd.get() < 0 || !service::IsMPDProcess(*pid) || ProcessEnded(pidfd.get()) ||
      !PidfdSignal(pidfd.get(), 0)) {
    (void)::unlink(pid_file.c_str());
    return std::nullopt;
  }
  return service::RunningDaemon{.PID = *pid, .Pidfd = std::move(pidfd)};
}

Result<Json> mpdRPCCallOnConn(int fd, std::string_view method, const Json& params,
                              const MPDRPCOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.ReadTimeout;
  base::json::OrderedJson request;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  if (!params.is_null()) request["params"] = base::json::OrderedJson::parse(params.dump());
  request["id"] = 1;
  if (Status st = base::SendAll(fd, base::json::Encode(request) + "\n"); !st) {
    return Fail(Wrap(st.error(), "send RPC request"));
  }
  auto response = ReadFirstValue(fd, deadline);
  if (!response) return Fail(Wrap(response.error(), "read RPC response"));
  if (!response->is_object()) {
    return Fail(
        Wrap(Error(fmt::format("cannot decode {} as a response object", response->type_name())),
             "read RPC response"));
  }
  auto error = response->find("error");
  if (error != response->end() && !error->is_null()) {
    return Failf("RPC error {}: {}", CountField(*error, "code"), TextField(*error, "message"));
  }
  auto result = response->find("result");
  return result == response->end() ? Json() : *result;
}

Result<Json> mpdRPCCall(const std::string& mroot, std::string_view method, const Json& params,
                        const MPDRPCOptions& options) {
  auto conn = Dial(base::path::Join(mroot, ".mpd.sock"), options.ConnectTimeout);
  if (!conn) return Fail(Wrap(conn.error(), "connect to MPD"));
  return mpdRPCCallOnConn(conn->get(), method, params, options);
}

Result<std::vector<projectRow>> projectRowsFromStatus(const Json& result) {
  if (!result.is_object()) return Fail("unexpected status response shape");
  std::vector<projectRow> rows;
  auto projects = result.find("projects");
  if (projects == result.end() || !projects->is_array()) return rows;
  for (const Json& p : *projects) {
    if (!p.is_object()) continue;
    auto scheduled = p.find("retryScheduled");
    rows.push_back({
        .key = DefaultText(p, "key"),
        .state = DefaultText(p, "state"),
        .err = TextField(p, "error"),
        .retryCount = CountField(p, "retryCount"),
        .maxRetryCount = CountField(p, "maxRetryCount"),
        .currentBackoff = TextField(p, "currentBackoff"),
        .retryScheduled = scheduled != p.end() && scheduled->is_boolean() && scheduled->get<bool>(),
        .lastFailureAt = TextField(p, "lastFailureAt"),
    });
  }
  return rows;
}

Result<std::vector<projectRow>> fetchProjectRowsFromMPD(const std::string& mroot,
                                                        const MPDRPCOptions& options) {
  QUIRN_ASSIGN_OR_RETURN(Json result, mpdRPCCall(mroot, "mpd.status", nullptr, options));
  return projectRowsFromStatus(result);
}

void renderProjectRows(const std::vector<projectRow>& rows) {
  for (const projectRow& row : rows) {
    if (row.state == "error") {
      ui::Out(ui::ErrorLine("  {} — {}{}", row.key, row.state,
                            row.err.empty() ? "" : " (" + row.err + ")"));
    } else if (row.state == "running") {
      ui::Out(ui::SuccessLine("  {} — {}", row.key, row.state));
    } else if (row.state == "disabled" || row.state == "not running") {
      PlainGreyLine(fmt::format("  – {} — {}", row.key, row.state));
    } else {
      PlainGreyLine(fmt::format("  · {} — {}", row.key, row.state));
    }
    if (row.retryCount > 0) {
      std::string line = fmt::format("    retries: {}/{}", row.retryCount, row.maxRetryCount);
      if (row.retryScheduled && !row.currentBackoff.empty()) {
        line += fmt::format(" (next backoff: {})", row.currentBackoff);
      } else if (row.maxRetryCount > 0 && row.retryCount >= row.maxRetryCount) {
        line += " (retries exhausted)";
      }
      PlainGreyLine(line);
    }
    // The daemon sends the zero time for a project that never failed.
    if (!row.lastFailureAt.empty() && !row.lastFailureAt.starts_with("0001-01-01"))
      PlainGreyLine("    last failure: " + row.lastFailureAt);
  }
}

}  // namespace quirn::cmd
