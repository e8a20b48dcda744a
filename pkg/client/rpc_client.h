// RPCClient: one connection to one project daemon's socket. Any number of
// calls may wait on it at once, from any thread; each reply finds its call
// by id. A client never reconnects: once the daemon closed the connection,
// waiting calls fail at once and later calls fail without writing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace quirn::client {

inline const ErrorKind ErrConnectionClosed{"daemon connection closed"};
inline const ErrorKind ErrRequestTimeout{"request timeout"};

struct RPCError {
  int Code = 0;
  std::string Message;
};

// A reply as the client reads it; `Result` is the raw JSON text, empty
// when the member was absent.
struct RPCResponse {
  std::string JSONRPC;
  std::string Result;
  std::optional<RPCError> Error;
  base::json::Json ID;
};

class RPCClient {
 public:
  // A client for a known socket path; not connected.
  explicit RPCClient(std::string socket_path);
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Dials the socket and starts reading replies.
  Status Connect();
  // Closes the connection; the reading task ends with it.
  Status Close();

  // The generic call, with a 5 s deadline of its own: the result as an
  // object (null gives an empty one).
  Result<base::json::Json> Call(const std::string& method,
                                std::optional<base::json::Json> params = std::nullopt);
  // One request under a fixed 5 s deadline, whatever the caller's context.
  Result<RPCResponse> call(const std::string& method, std::optional<base::json::Json> params);
  // One request under the caller's context.
  Result<RPCResponse> callContext(const base::Context& ctx, const std::string& method,
                                  std::optional<base::json::Json> params);

  const std::string& SocketPath() const { return sock_path_; }

 private:
  using Box = base::Channel<Result<RPCResponse>>;
  void readResponses();
  // Ends every waiting call with "daemon connection closed".
  void failPending();

  const std::string sock_path_;
  int fd_ = -1;
  std::mutex write_mu_;  // one request at a time on the wire
  std::mutex mu_;        // guards pending_ and closed_
  std::map<uint64_t, std::shared_ptr<Box>> pending_;
  bool closed_ = false;  // the reading loop ended
  std::atomic<uint64_t> id_counter_{0};
  std::thread reader_;
};

// Builds a client for <project_root>/.quirn/daemon.sock and connects it.
Result<std::shared_ptr<RPCClient>> NewRPCClient(const std::string& project_root);

// Error replies reach callers as "RPC error: <message>".
Error ReplyError(const RPCResponse& response);

}  // namespace quirn::client
