// The Cursor CLI watch: Cursor writes its sessions into SQLite stores, so the
// watch polls. On every tick it counts the blobs of each session store of the
// project; a session whose count grew is read, converted and delivered whole.
// A session's count is remembered only once its growth was delivered, so a
// read that fails is tried again at the next tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "tarnwick-cli/pkg/spi/session_delivery.h"
#include "tarnwick-cli/pkg/providers/cursorcli/convert.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::cursorcli {

inline constexpr std::chrono::seconds kPollInterval{5};

// What a watch waits on; tests pass a fake clock or a short interval.
struct WatchOptions {
  quirn::base::Clock* clock = nullptr;  // the real clock when null
  quirn::base::Clock::Duration poll_interval = kPollInterval;
};

class CursorWatcher {
 public:
  CursorWatcher(const CursorWatcher&) = delete;
  CursorWatcher& operator=(const CursorWatcher&) = delete;
  // Stops the watch if it still runs.
  ~CursorWatcher();

  // The blob counts of the sessions present at start (only their growth is
  // delivered) and a session to deliver at its first check with content
  // even though it is known (empty for none). Called before Start.
  void SetInitialState(std::map<std::string, int64_t> known_counts, std::string resumed_session_id);

  // Starts the poll task and returns at once.
  quirn::Status Start();

  // Makes one last check, stops the poll task and waits for it and for every
  // delivery still running. Later calls do nothing.
  void Stop();

  // One pass over the project's sessions.
  void checkForChanges();

  const std::string& hashDir() const { return hash_dir_; }

 private:
  friend quirn::Result<std::unique_ptr<CursorWatcher>> NewCursorWatcher(
      std::string project_path, bool debug_raw, spi::SessionCallback callback,
      WatchOptions options);
  CursorWatcher(std::string project_path, std::string hash_dir, bool debug_raw,
                spi::SessionCallback callback, WatchOptions options);

  void watchForDirectory(const quirn::base::Context& ctx);
  void watchLoop(const quirn::base::Context& ctx);
  // The new blob count when the session grew since its last delivery.
  std::optional<int64_t> hasSessionChanged(const std::string& session_id,
                                           const std::string& store_path);
  void processSessionChanges(const std::string& session_id, const std::string& store_path,
                             int64_t count);

  const std::string project_path_;
  const std::string hash_dir_;
  const bool debug_raw_;
  const spi::SessionCallback callback_;
  quirn::base::Clock& clock_;
  const quirn::base::Clock::Duration poll_interval_;

  // Checks run one at a time: the poll task's and Stop's last one.
  std::mutex check_mu_;
  std::shared_mutex mu_;  // guards the three below
  std::map<std::string, int64_t> last_counts_;
  std::map<std::string, int64_t> known_counts_;  // sessions present at start
  std::string resumed_session_;

  MessageTimestampCache ts_cache_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool stopped_ = false;
  // Declared last: destroyed (joined) first.
  // One delivery at a time, in check order: an older snapshot of a session
  // never lands after a newer one.
  tarnwick::spi::SessionDelivery deliveries_{callback_, "cursorcli"};
  quirn::base::TaskGroup poll_tasks_;
};

// A new watcher of the project's hash folder, not yet started; fails with
// "failed to get project hash directory: %w".
quirn::Result<std::unique_ptr<CursorWatcher>> NewCursorWatcher(std::string project_path,
                                                               bool debug_raw,
                                                               spi::SessionCallback callback,
                                                               WatchOptions options = {});

}  // namespace tarnwick::cursorcli
