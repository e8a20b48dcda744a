#include "pkg/tunnel/ssh_pump.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quirn::tunnel {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Bytes a link takes from its channel before the socket has accepted them
// (a read that grants the window may take up to a window's worth at once);
// past that the channel's window stays closed, so a slow local reader slows
// the sender instead of filling memory.
constexpr size_t kMaxBuffered = 1024 * 1024;
// Bytes a channel's peer may send before this side has read them, granted
// only to a link whose socket has taken all it was given. libssh's own
// 1.25 MiB, topped up once less than half is left, is too little through a
// WebSocket: the adjustment queues behind the other way's data, and the
// sender sat idle for much of each round trip.
constexpr uint32_t kWindow = 4 * 1024 * 1024;
// Each way of a session's socket pair: a WebSocket message's worth.
constexpr int kSocketPairBuffer = 1 << 20;
// How often a round looks again at links that still hold bytes.
constexpr int kBufferedRetryMs = 5;

int MarkReady(socket_t, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

}  // namespace

Result<std::pair<base::UniqueFd, base::UniqueFd>> SessionSocketPair() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(fmt::format("socketpair: {}", std::strerror(errno)));
  }
  for (const int fd : pair) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketPairBuffer, sizeof kSocketPairBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketPairBuffer, sizeof kSocketPairBuffer);
  }
  return std::pair{base::UniqueFd(pair[0]), base::UniqueFd(pair[1])};
}

struct ChannelPump::Link {
  ssh_channel channel = nullptr;
  base::UniqueFd socket;
  std::string to_socket;
  bool readable = false;
  bool watching = false;
  bool socket_eof = false;   // the socket sent its last byte
  bool channel_eof = false;  // the channel sent its last byte
  bool shut_socket = false;
  bool failed = false;
  size_t read_since_grant = kWindow;  // the first read grants the window
};

struct ChannelPump::Watched {
  int fd = -1;
  std::function<void()> on_ready;
  bool ready = false;
};

ChannelPump::ChannelPump(ssh_session session)
    : session_(session),
      event_(ssh_event_new()),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      scratch_(std::make_unique_for_overwrite<char[]>(kWindow)) {
  ssh_event_add_session(event_, session_);
  Watch(wake_.get(), [this] {
    uint64_t count = 0;
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
  });
}

ChannelPump::~ChannelPump() {
  while (!links_.empty()) {
    Finish(*links_.front());
    links_.pop_front();
  }
  for (const auto& w : watched_) ssh_event_remove_fd(event_, w->fd);
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
}

void ChannelPump::Add(ssh_channel channel, base::UniqueFd socket) {
  auto link = std::make_unique<Link>();
  link->channel = channel;
  link->socket = std::move(socket);
  ssh_event_add_fd(event_, link->socket.get(), POLLIN, MarkReady, &link->readable);
  link->watching = true;
  links_.push_back(std::move(link));
}

void ChannelPump::Watch(int fd, std::function<void()> on_ready) {
  auto w = std::make_unique<Watched>();
  w->fd = fd;
  w->on_ready = std::move(on_ready);
  ssh_event_add_fd(event_, fd, POLLIN, MarkReady, &w->ready);
  watched_.push_back(std::move(w));
}

void ChannelPump::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

Status ChannelPump::RunOnce(int timeout_ms) {
  if (buffered_ && (timeout_ms < 0 || timeout_ms > kBufferedRetryMs)) {
    timeout_ms = kBufferedRetryMs;
  }
  const int rc = ssh_event_dopoll(event_, timeout_ms);
  if (rc == SSH_ERROR || !ssh_is_connected(session_)) {
    return Fail(fmt::format("ssh connection lost: {}", ssh_get_error(session_)));
  }
  for (const auto& w : watched_) {
    if (!w->ready) continue;
    w->ready = false;
    w->on_ready();
  }
  buffered_ = false;
  for (auto it = links_.begin(); it != links_.end();) {
    Link& link = **it;
    Pump(link);
    const bool done = link.failed || ssh_channel_is_closed(link.channel) ||
                      (link.socket_eof && link.channel_eof && link.to_socket.empty());
    if (done) {
      Finish(link);
      it = links_.erase(it);
      continue;
    }
    if (!link.to_socket.empty()) buffered_ = true;
    ++it;
  }
  // Last, as any libssh call of the round may have taken in a window
  // adjustment: a socket is watched exactly while its channel's window is
  // open, so a shut window neither spins the round nor misses its opening.
  for (const auto& link : links_) {
    if (link->socket_eof) continue;
    const bool open = ssh_channel_window_size(link->channel) > 0;
    if (!open && link->watching) {
      ssh_event_remove_fd(event_, link->socket.get());
      link->watching = false;
    } else if (open && !link->watching) {
      ssh_event_add_fd(event_, link->socket.get(), POLLIN, MarkReady, &link->readable);
      link->watching = true;
    }
  }
  if (!ssh_is_connected(session_)) {
    return Fail(fmt::format("ssh connection lost: {}", ssh_get_error(session_)));
  }
  return {};
}

void ChannelPump::Pump(Link& link) {
  char buf[kChunk];
  // Socket to channel, never more than the channel's window takes: a write
  // that waits for window space stops this thread reading every channel, and
  // two ends both sending that way would wait on each other for ever.
  const size_t room = std::min<size_t>(sizeof buf, ssh_channel_window_size(link.channel));
  if (link.readable && link.watching && !link.socket_eof && room > 0) {
    link.readable = false;
    const ssize_t n = ::recv(link.socket.get(), buf, room, MSG_DONTWAIT);
    if (n > 0) {
      if (ssh_channel_write(link.channel, buf, static_cast<uint32_t>(n)) != n) {
        link.failed = true;
        return;
      }
      // The write's flush may have taken in packets for other links too:
      // look at them again soon rather than waiting for input.
      buffered_ = true;
    } else if (n == 0) {
      link.socket_eof = true;
      ssh_channel_send_eof(link.channel);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      link.failed = true;
      return;
    }
    if (link.socket_eof && link.watching) {
      ssh_event_remove_fd(event_, link.socket.get());
      link.watching = false;
    }
  }
  // Channel to socket. Once half the window has been read, a read that asks
  // for a whole window's worth has libssh grant the peer that much again:
  // one adjustment for every 2 MiB, and only while the socket keeps up.
  while (!link.channel_eof && link.to_socket.size() < kMaxBuffered) {
    const bool grant = link.read_since_grant >= kWindow / 2 && link.to_socket.empty() &&
                       ssh_channel_is_open(link.channel);
    const uint32_t want = grant ? kWindow : kChunk;
    const int n = ssh_channel_read_timeout(link.channel, scratch_.get(), want, 0, 0);
    if (n == SSH_ERROR) {
      link.failed = true;
      return;
    }
    if (grant) link.read_since_grant = 0;
    if (n > 0) {
      link.read_since_grant += static_cast<size_t>(n);
      link.to_socket.append(scratch_.get(), static_cast<size_t>(n));
      continue;
    }
    if (ssh_channel_is_eof(link.channel)) link.channel_eof = true;
    break;
  }
  // What went out is dropped once, after the last send: dropping it after
  // each send would move the rest of the buffer every time.
  size_t sent = 0;
  while (sent < link.to_socket.size()) {
    const ssize_t n = ::send(link.socket.get(), link.to_socket.data() + sent,
                             link.to_socket.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    link.failed = true;
    return;
  }
  link.to_socket.erase(0, sent);
  if (link.channel_eof && link.to_socket.empty() && !link.shut_socket) {
    ::shutdown(link.socket.get(), SHUT_WR);
    link.shut_socket = true;
  }
}

void ChannelPump::Finish(Link& link) {
  if (link.watching) ssh_event_remove_fd(event_, link.socket.get());
  link.watching = false;
  if (!ssh_channel_is_closed(link.channel)) ssh_channel_close(link.channel);
  ssh_channel_free(link.channel);
  link.channel = nullptr;
  link.socket.Reset();
}

}  // namespace quirn::tunnel
