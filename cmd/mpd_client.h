// The command line's side of the multi-project daemon: whether it runs, a
// one-request JSON-RPC client for its control socket, and the project rows
// that `mpd status` and `mpd projects` print.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/service/daemon.h"

namespace quirn::cmd {

inline const ErrorKind errMPDNotRunning{"MPD is not running"};

// The daemon named by the pid file, or none. The whole file must be the
// decimal id; a file that cannot be read or parsed is left alone, one that
// names a gone process or a program other than `mpd run-daemon` is deleted.
// The pidfd held in the result keeps later signals on that very process.
std::optional<service::RunningDaemon> checkMPDRunning(const std::string& pid_file);

struct MPDRPCOptions {
  std::chrono::milliseconds ConnectTimeout{5000};
  // From before the request is written until the answer has been read.
  std::chrono::milliseconds ReadTimeout{50000};
};

// One request on a fresh connection to <mroot>/.mpd.sock; the result value,
// or "RPC error <code>: <message>" when the daemon answered with an error.
// `params` null: the request has no params key.
Result<base::json::Json> mpdRPCCall(const std::string& mroot, std::string_view method,
                                    const base::json::Json& params = nullptr,
                                    const MPDRPCOptions& options = {});
// The exchange on an open connection `fd`, which stays open.
Result<base::json::Json> mpdRPCCallOnConn(int fd, std::string_view method,
                                          const base::json::Json& params = nullptr,
                                          const MPDRPCOptions& options = {});

struct projectRow {
  std::string key{};
  std::string state{};
  std::string err{};
  int64_t retryCount = 0;
  int64_t maxRetryCount = 0;
  std::string currentBackoff{};
  bool retryScheduled = false;
  std::string lastFailureAt{};
};

// The rows of a live daemon's mpd.status, in its order.
Result<std::vector<projectRow>> fetchProjectRowsFromMPD(const std::string& mroot,
                                                        const MPDRPCOptions& options = {});
// The rows of one mpd.status result (fetchProjectRowsFromMPD after the call).
Result<std::vector<projectRow>> projectRowsFromStatus(const base::json::Json& result);

// Prints each row and its retry and last-failure lines through the user
// message writer.
void renderProjectRows(const std::vector<projectRow>& rows);

}  // namespace quirn::cmd
