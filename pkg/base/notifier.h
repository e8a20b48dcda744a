// Notifier: file-system change events from inotify. Watches are per folder
// and not recursive; a reader thread drains the kernel queue into unbounded
// channels so the kernel's queue never overflows while consumers are busy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/error.h"

namespace quirn::base {

// What happened to a path; one event may carry several operations.
enum class FsOp : uint32_t {
  Create = 1u << 0,
  Write = 1u << 1,
  Remove = 1u << 2,
  Rename = 1u << 3,
  Chmod = 1u << 4,
};

constexpr FsOp operator|(FsOp a, FsOp b) {
  return static_cast<FsOp>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr FsOp operator&(FsOp a, FsOp b) {
  return static_cast<FsOp>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// "CREATE|WRITE"-style names of the operations set in `op`.
std::string FsOpString(FsOp op);

struct FsEvent {
  std::string name;  // full path: the watched folder joined with the entry name
  FsOp op;

  bool Has(FsOp o) const { return (op & o) == o && static_cast<uint32_t>(o) != 0; }
  // `CREATE "/tmp/x/a.txt"`, for logs.
  std::string String() const;
};

inline const ErrorKind ErrNotifierClosed{"notifier closed"};
// Reported on the error channel when the kernel dropped events.
inline const ErrorKind ErrEventOverflow{"inotify event queue overflow"};
inline const ErrorKind ErrNonExistentWatch{"can't remove non-existent watch"};

class Notifier {
 public:
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts watching the entries of `dir` (or a single file). Adding a watched
  // path again is harmless.
  Status Add(const std::string& dir);
  // Stops watching `dir`; ErrNonExistentWatch when it is not watched.
  Status Remove(const std::string& dir);
  // The watched paths, sorted.
  std::vector<std::string> WatchList() const;

  // Events and errors, in arrival order. Both are closed by Close (remaining
  // items are still delivered) or when reading the kernel queue fails.
  Channel<FsEvent>& Events() { return events_; }
  Channel<Error>& Errors() { return errors_; }

  // Stops the reader thread, drops every watch and closes both channels.
  // Idempotent; later Add and Remove calls fail with ErrNotifierClosed.
  void Close();
  // Close, but what the kernel has queued until now is read into the
  // channels first: a consumer that reads on to their end misses no change
  // made before the call.
  void CloseAfterQueued();

 private:
  friend Result<std::shared_ptr<Notifier>> NewNotifier();
  Notifier(int inotify_fd, int stop_fd);

  void CloseImpl(bool read_queued);
  void ReadLoop();
  // Reads the kernel queue until it is empty; false when reading failed.
  bool ReadAvailable(char* buffer, size_t size);
  void Dispatch(const char* buffer, size_t size);

  const int inotify_fd_;
  const int stop_fd_;
  Channel<FsEvent> events_;
  Channel<Error> errors_;

  mutable std::mutex mu_;
  bool closed_ = false;
  // Set by CloseAfterQueued before the reader stops.
  bool read_queued_ = false;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> path
  std::unordered_map<std::string, int> watches_;

  std::mutex close_mu_;  // serialises Close with itself
  std::jthread reader_;
};

Result<std::shared_ptr<Notifier>> NewNotifier();

}  // namespace quirn::base
