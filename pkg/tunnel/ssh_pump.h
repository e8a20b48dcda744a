// Moves bytes between SSH channels and local TCP sockets on the one thread
// that owns an SSH session (libssh sessions are not thread-safe). Both ends
// of a tunnel use it: the client for the connections the server forwards,
// the tests' tunnel server for the connections it accepts.
//
//   ChannelPump pump(session);
//   pump.Add(channel, std::move(socket));
//   while (running) QUIRN_RETURN_IF_ERROR(pump.RunOnce(-1));
//
// Each direction ends on its own: the socket's end of input becomes the
// channel's EOF and the channel's EOF shuts the socket's writing side, so a
// half-closed connection stays usable the other way. A link ends when both
// directions have ended, on any error of its socket, or when the peer closes
// its channel.
#pragma once

#include <libssh/libssh.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/error.h"
#include "pkg/base/files.h"

namespace quirn::tunnel {

// The connected Unix stream sockets an SSH session runs over: the session's
// end first, the end its bytes are copied from and to second. Their buffers
// hold many packets, so the copying side wakes once for several of them.
Result<std::pair<base::UniqueFd, base::UniqueFd>> SessionSocketPair();

class ChannelPump {
 public:
  explicit ChannelPump(ssh_session session);
  // Closes and frees every channel still linked.
  ~ChannelPump();
  ChannelPump(const ChannelPump&) = delete;
  ChannelPump& operator=(const ChannelPump&) = delete;

  // Takes the channel and the socket; they are copied both ways from the
  // next round on.
  void Add(ssh_channel channel, base::UniqueFd socket);

  // Watches `fd` for input in every round; `on_ready` runs on this thread
  // after the round's wait. The descriptor stays the caller's.
  void Watch(int fd, std::function<void()> on_ready);

  // Makes a RunOnce that is waiting return; safe from any thread.
  void Wake();

  // Waits up to `timeout_ms` (-1: until something happens) for the session,
  // a linked socket or a watched descriptor, then moves what can be moved.
  // Fails once the SSH connection has ended.
  Status RunOnce(int timeout_ms);

  size_t Links() const { return links_.size(); }

 private:
  struct Link;
  struct Watched;
  void Pump(Link& link);
  void Finish(Link& link);

  ssh_session session_;
  ssh_event event_;
  base::UniqueFd wake_;
  std::list<std::unique_ptr<Link>> links_;
  std::list<std::unique_ptr<Watched>> watched_;
  bool buffered_ = false;            // some link still holds bytes it could not hand on
  std::unique_ptr<char[]> scratch_;  // what a channel read lands in, a window's worth
};

}  // namespace quirn::tunnel
