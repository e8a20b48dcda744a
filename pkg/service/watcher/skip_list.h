// The skip list: the daemon's record of its own coming writes into the
// working tree, which the file watcher asks about every event so that it does
// not journal the echo of such a write.
//
// A writer announces a path (the absolute path the watcher watches) before it
// writes. An event is the echo of the write when its content has the
// announced MD5, inside the entry's window (2 s by default) and afterwards,
// until a sweep once a second drops entries 60 s past their window; any other
// content is the user's, even a moment after the write. Events without
// content (a removal, a rename) are echoes only of an announced removal, and
// only inside the window. Paths are compared as exact texts. Safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/time.h"
#include "pkg/service/types/write_announcer.h"

namespace quirn::service {

// One announced write.
struct SkipEntry {
  std::string Path;
  // 32 lower-case hex digits of the MD5 of the announced content; empty for
  // an entry made without content (AddPath).
  std::string ContentHash;
  base::Time Timestamp;  // wall time of the announcement
  base::Clock::Duration SkipDuration{};
  // The clock's steady time of the announcement, from which elapsed time is
  // measured, so that setting the wall clock moves no window.
  base::Clock::SteadyTime SteadyTimestamp;
  // Announced without content (AddPath, or Add with absent content): a
  // removal, whose own events carry no content either.
  bool Removal = false;
};

// The watcher side of the WriteAnnouncer seam the working-tree writers use.
class SkipList final : public WriteAnnouncer {
 public:
  static constexpr base::Clock::Duration kDefaultSkipDuration = std::chrono::seconds(2);
  static constexpr base::Clock::Duration kSweepInterval = std::chrono::seconds(1);
  // How long an entry outlives its window before the sweep drops it.
  static constexpr base::Clock::Duration kSweepGrace = std::chrono::seconds(60);

  // Use NewSkipList. A null clock is the real one.
  explicit SkipList(std::shared_ptr<base::Clock> clock);
  // Stops the sweep.
  ~SkipList() override;
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // The daemon is about to write `content` to `path` (absolute). Absent
  // content, as for a removal announced by remote sync, is hashed as empty
  // content. Replaces the path's earlier entry.
  void Add(std::string_view path, std::optional<std::string_view> content) override;
  // A write announced without content (the removal of a file or folder): the
  // entry's hash is empty, so it matches nothing after its window.
  void AddPath(std::string_view path) override;
  // As Add, with its own window.
  void AddWithDuration(std::string_view path, std::optional<std::string_view> content,
                       base::Clock::Duration window);

  // Whether an event on `path` is the echo of an announced write: its
  // content has the announced hash (inside the window or after it), or it
  // has no content and the entry announced a removal and is inside its
  // window. Present but empty content is content.
  bool ShouldSkip(std::string_view path, std::optional<std::string_view> content) const;

  // Drops the path's entry, if any.
  void Remove(std::string_view path) override;
  size_t Size() const;

  // Ends the sweep task and waits for it. Entries stay and keep answering
  // ShouldSkip; nothing sweeps them any more. Idempotent; called by the
  // destructor and by the service manager when it stops.
  void Stop();

 private:
  void Put(std::string_view path, std::string hash, base::Clock::Duration window, bool removal);
  void SweepLoop(const base::Context& ctx);
  void Sweep();

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::shared_ptr<base::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SkipEntry, TextHash, std::equal_to<>> entries_;
  const base::Clock::Duration default_skip_duration_ = kDefaultSkipDuration;

  std::mutex stop_mu_;
  base::CancelFunc cancel_sweep_;
  std::thread sweeper_;
};

// An empty skip list with the 2 s window whose sweep task runs until Stop.
// A null clock is the real one.
std::shared_ptr<SkipList> NewSkipList(std::shared_ptr<base::Clock> clock = nullptr);

// The last time a change that came from the file system (not from another
// peer) was seen for each path. Safe for concurrent use.
class LocalChangeTracker {
 public:
  // A null clock is the real one.
  explicit LocalChangeTracker(std::shared_ptr<base::Clock> clock = nullptr);

  // Sets the path's time to now.
  void RecordLocalChange(std::string_view path);
  // True when the path has a recorded time and less than `window` has passed
  // since it.
  bool HasRecentLocalChange(std::string_view path, base::Clock::Duration window) const;
  // Removes every entry whose time lies before now minus `max_age`; an entry
  // exactly `max_age` old stays.
  void Cleanup(base::Clock::Duration max_age);
  size_t Size() const;

 private:
  struct Change {
    base::Time wall;
    base::Clock::SteadyTime steady;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::shared_ptr<base::Clock> clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Change, TextHash, std::equal_to<>> changes_;
};

std::shared_ptr<LocalChangeTracker> NewLocalChangeTracker(
    std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace quirn::service
