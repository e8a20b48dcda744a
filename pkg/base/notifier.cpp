/*
 * Turns the kernel's inotify records into path-based events on a channel. One reader thread polls
 * the inotify descriptor and a stop eventfd, reads records in batches and translates each
 * descriptor back to its path. Two maps, guarded by one mutex, link descriptors and paths; callers
 * change them while the reader looks them up. Closing signals the eventfd, joins the reader, and
 * only then releases the descriptors and ends the channels.
 */
#include "pkg/base/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"

namespace quirn::base {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

// A rename inside a watched folder arrives as two records: the old name maps to Rename, the new
// one to Create. Bits without a mapping give 0, which Dispatch skips.
FsOp OpOf(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= static_cast<uint32_t>(FsOp::Create);
  if (mask & IN_MODIFY) op |= static_cast<uint32_t>(FsOp::Write);
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= static_cast<uint32_t>(FsOp::Remove);
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= static_cast<uint32_t>(FsOp::Rename);
  if (mask & IN_ATTRIB) op |= static_cast<uint32_t>(FsOp::Chmod);
  return static_cast<FsOp>(op);
}

}  // namespace

std::string FsOpString(FsOp op) {
  static constexpr std::pair<FsOp, const char*> kNames[] = {
      {FsOp::Create, "CREATE"}, {FsOp::Write, "WRITE"}, {FsOp::Remove, "REMOVE"},
      {FsOp::Rename, "RENAME"}, {FsOp::Chmod, "CHMOD"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    // Each bit is tested on its own: Create and Write together are 3, which passes the tests for 1
    // and 2 and gives "CREATE|WRITE". A value of 0 gives an empty string.
    if ((op & bit) != bit) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

std::string FsEvent::String() const { return FsOpString(op) + " " + Quote(name); }

Result<std::shared_ptr<Notifier>> NewNotifier() {
  int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) return Fail(SysError("inotify_init1", errno));
  int stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    // Saved first because close may overwrite errno.
    int saved = errno;
    ::close(inotify_fd);
    return Fail(SysError("eventfd", saved));
  }
  return std::shared_ptr<Notifier>(new Notifier(inotify_fd, stop_fd));
}

Notifier::Notifier(int inotify_fd, int stop_fd) : inotify_fd_(inotify_fd), stop_fd_(stop_fd) {
  // Started in the body, once every member the loop uses has been constructed.
  reader_ = std::jthread([this] { ReadLoop(); });
}

Notifier::~Notifier() { Close(); }

Status Notifier::Add(const std::string& dir) {
  // Add and Remove clean the path the same way, so different spellings such as "a/" and "a" can
  // meet at one map key.
  const std::string watched = path::Clean(dir);
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrNotifierClosed);
  int wd = ::inotify_add_watch(inotify_fd_, watched.c_str(), kWatchMask);
  if (wd < 0) return Fail(PathError("watch", watched, errno));
  // The same folder under another name gets the same descriptor: keep the newest name.
  if (auto it = paths_.find(wd); it != paths_.end() && it->second != watched) {
    watches_.erase(it->second);
  }
  paths_[wd] = watched;
  watches_[watched] = wd;
  return Ok();
}

Status Notifier::Remove(const std::string& dir) {
  const std::string watched = path::Clean(dir);
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrNotifierClosed);
  auto it = watches_.find(watched);
  if (it == watches_.end()) {
    return Fail(
        Error(ErrNonExistentWatch, fmt::format("{}: {}", ErrNonExistentWatch.message(), watched)));
  }
  int wd = it->second;
  // Both entries go before the kernel call, so records still queued for this descriptor find no
  // path in Dispatch and are dropped.
  watches_.erase(it);
  paths_.erase(wd);
  // EINVAL: the kernel already dropped the watch (the folder is gone).
  if (::inotify_rm_watch(inotify_fd_, wd) != 0 && errno != EINVAL) {
    return Fail(PathError("remove watch", watched, errno));
  }
  return Ok();
}

std::vector<std::string> Notifier::WatchList() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> list;
  list.reserve(watches_.size());
  for (const auto& [path, wd] : watches_) list.push_back(path);
  std::sort(list.begin(), list.end());
  return list;
}

void Notifier::Close() { CloseImpl(false); }

void Notifier::CloseAfterQueued() { CloseImpl(true); }

void Notifier::CloseImpl(bool read_queued) {
  // Held for the whole shutdown: a second caller waits until the first has finished, then returns
  // at the closed_ check. The first call therefore decides whether queued events are read.
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    read_queued_ = read_queued;
  }
  uint64_t one = 1;
  // The eventfd stays readable once written, so the reader sees the stop at its next poll even if
  // it is busy dispatching now.
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // Joined without holding mu_, which the reader takes itself; holding it here could deadlock. The
  // descriptors must stay open until the reader is gone.
  if (reader_.joinable()) reader_.join();
  ::close(inotify_fd_);  // drops every watch
  ::close(stop_fd_);
  {
    std::lock_guard lock(mu_);
    paths_.clear();
    watches_.clear();
  }
  events_.Close();
  errors_.Close();
}

void Notifier::ReadLoop() {
  // Aligned because Dispatch reads the records in place through inotify_event pointers.
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      errors_.TryPush(SysError("poll inotify", errno));
      break;
    }
    // The stop is checked before the inotify descriptor, so a plain Close does not read what is
    // still queued. Returning leaves it to CloseImpl to close the channels after the join.
    if (fds[1].revents != 0) {
      bool read_queued = false;
      {
        std::lock_guard lock(mu_);
        read_queued = read_queued_;
      }
      // Events queued before the stop are read once more: the watches are
      // still in place, so nothing new is added after this read.
      if (read_queued) (void)ReadAvailable(buffer, sizeof buffer);
      return;
    }
    if (fds[0].revents == 0) continue;
    if (!ReadAvailable(buffer, sizeof buffer)) break;
  }
  // The kernel queue cannot be read any more: end both streams so consumers notice.
  events_.Close();
  errors_.Close();
}

bool Notifier::ReadAvailable(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor is non-blocking, so EAGAIN means the queue is empty, which is the normal
      // end.
      if (errno == EAGAIN) return true;
      errors_.TryPush(SysError("read inotify", errno));
      return false;
    }
    Dispatch(buffer, static_cast<size_t>(n));
  }
}

void Notifier::Dispatch(const char* buffer, size_t size) {
  for (size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
    // Advanced before any continue, so a skipped record cannot stall the loop. With a 16-byte
    // header and a len of 16, the next record starts 32 bytes further on.
    offset += sizeof(inotify_event) + ev->len;

    // An overflow record belongs to no watch, so it must be handled before the path lookup, which
    // would discard it.
    if (ev->mask & IN_Q_OVERFLOW) {
      errors_.TryPush(Error(ErrEventOverflow));
      continue;
    }
    std::string path;
    {
      std::lock_guard lock(mu_);
      auto it = paths_.find(ev->wd);
      if (it == paths_.end()) continue;  // removed meanwhile
      path = it->second;
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (folder deleted or unmounted). The
        // path may be watched again already, under a new descriptor.
        if (auto w = watches_.find(path); w != watches_.end() && w->second == ev->wd) {
          watches_.erase(w);
        }
        paths_.erase(it);
        continue;
      }
    }
    FsOp op = OpOf(ev->mask);
    if (static_cast<uint32_t>(op) == 0) continue;
    // A len of 0 means the record concerns the watched path itself, which is then reported
    // unchanged.
    if (ev->len > 0) {
      // The name is padded with NULs up to `len`.
      std::string_view name(ev->name, ::strnlen(ev->name, ev->len));
      // The root already ends in a slash: "/" and "etc" give "/etc", not "//etc".
      path = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
    }
    events_.TryPush(FsEvent{std::move(path), op});
  }
}

}  // namespace quirn::base
