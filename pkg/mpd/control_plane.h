// ControlPlaneServer: the multi-project daemon's control socket,
// ~/Quirn/.mpd.sock, speaking JSON-RPC 2.0. Requests are read as a stream of
// JSON values, one at a time per connection; each reply is one compact JSON
// text and a newline. Only processes of the daemon's own user are served.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/task_group.h"

namespace quirn::mpd {

class Controller;

inline const ErrorKind ErrSocketInUse{"socket is already in use"};

// Clears a leftover socket file: when a server answers on `path` the file
// stays and the error is ErrSocketInUse ("socket <path> is already in use");
// otherwise the file is removed (the removal's error, if any).
Status removeSocket(const std::string& path);

class ControlPlaneServer {
 public:
  // `controller` owns the server and outlives it.
  ControlPlaneServer(Controller* controller, std::string sock_path);
  // Stop()s, and waits for a shutdown it launched.
  ~ControlPlaneServer();
  ControlPlaneServer(const ControlPlaneServer&) = delete;
  ControlPlaneServer& operator=(const ControlPlaneServer&) = delete;

  // Binds the socket (owner-only) and starts accepting.
  Status Start();
  // Ends accepting, closes every connection, waits for their tasks and
  // removes the socket file. Idempotent.
  void Stop();

  // The reply to one request (a JSON object, or null for an empty one).
  nlohmann::ordered_json dispatch(const nlohmann::ordered_json& request);

 private:
  void acceptLoop();
  void handleConnection(int fd);
  nlohmann::ordered_json handleSetEnabled(bool enabled, const nlohmann::ordered_json* params);
  void launchShutdown();

  Controller* const controller_;
  const std::string sockPath_;
  base::UniqueFd listener_;
  base::UniqueFd stop_fd_;  // eventfd that ends the accept wait
  std::set<int> clients_;   // under mu_
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::thread accept_thread_;
  base::TaskGroup connections_;
  std::mutex shutdown_mu_;  // guards shutdown_thread_
  std::thread shutdown_thread_;
  std::once_flag stop_once_;
};

}  // namespace quirn::mpd
