// Rebuilder: derives an episode's CRDT documents again from its journal,
// replaying every recorded file change and restore in journal order and
// reporting each file's progress as it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/journal/journal.h"

namespace quirn::blob {
class Cache;
}  // namespace quirn::blob

namespace quirn::crdt {
class Manager;
}  // namespace quirn::crdt

namespace quirn::journal {

struct RebuildOptions {
  // Report what would be replayed; change nothing.
  bool DryRun = false;
  // Check each replayed file's history against what was replayed.
  bool Verify = false;
  // Clear each file's document before replaying. Not supported: every file
  // then fails with a "clear" report and is left alone.
  bool ClearExisting = false;
  // When not empty, only the entries whose file path equals it exactly.
  std::string FileFilter;
};

// Phases of one file's reports, in the order one file can produce them.
inline constexpr std::string_view kPhaseStart = "start";
inline constexpr std::string_view kPhaseDryRun = "dry-run";
inline constexpr std::string_view kPhaseClear = "clear";
inline constexpr std::string_view kPhaseReplay = "replay";  // the replay failed
inline constexpr std::string_view kPhaseReplayed = "replayed";
inline constexpr std::string_view kPhaseVerify = "verify";  // the check failed
inline constexpr std::string_view kPhaseVerified = "verified";

// One progress report.
struct RebuildProgress {
  std::string FilePath;
  // Journal entries of the file in "start", "dry-run" and "replayed"
  // reports; 0 in the others.
  int64_t EventCount = 0;
  std::string Phase;
  std::string Message;  // not set by the rebuild
  // The failure, in "clear", "replay" and "verify" reports only.
  std::optional<Error> Err;
};

using RebuildProgressFeed = std::shared_ptr<base::Channel<RebuildProgress>>;
// Holds the run's single result (an empty Status on success) once the run
// has ended.
using RebuildResultFeed = std::shared_ptr<base::Channel<Status>>;

// One run: its feeds and the task that does it.
class RebuildRun {
 public:
  RebuildRun(const RebuildRun&) = delete;
  RebuildRun& operator=(const RebuildRun&) = delete;
  // Waits for the task; a run nobody reads still ends, as its reports queue.
  ~RebuildRun();

  const RebuildProgressFeed& Progress() const { return progress_; }
  const RebuildResultFeed& Result() const { return result_; }
  // Cancels the run, closes its progress feed and waits for the task.
  void Stop();

 private:
  friend class Rebuilder;
  RebuildRun(base::CancelFunc cancel, RebuildProgressFeed progress, RebuildResultFeed result);

  base::CancelFunc cancel_;
  RebuildProgressFeed progress_;
  RebuildResultFeed result_;
  std::jthread task_;
};

class Rebuilder {
 public:
  // A run without journal or manager fails with "rebuilder not initialised".
  // The blob cache (may be null) tells blob changes, whose processed entries
  // keep only the blob reference as content hash, and gives their size.
  // `active_episode` is the episode the run replays into (the manager's
  // active one when empty), fixed for the whole run.
  Rebuilder(std::shared_ptr<Journal> journal, std::shared_ptr<crdt::Manager> crdt,
            std::string active_episode, std::shared_ptr<const blob::Cache> blobs = nullptr);
  Rebuilder(const Rebuilder&) = delete;
  Rebuilder& operator=(const Rebuilder&) = delete;
  // Waits for the runs that Rebuild started.
  ~Rebuilder();

  // Starts a run in a task of its own and returns at once. The caller takes
  // reports until the progress feed is closed, then the one result. The task
  // puts the result, closes the result feed, then the progress feed. A caller
  // that closes the progress feed early ends the run at its next report. A
  // cancelled run still reports every file, then gives the context's error.
  std::pair<RebuildProgressFeed, RebuildResultFeed> Rebuild(const base::Context& ctx,
                                                            const RebuildOptions& options) const;
  // As Rebuild, handing the run to the caller instead of keeping it.
  std::unique_ptr<RebuildRun> Start(const base::Context& ctx, const RebuildOptions& options) const;
  // Stops every run that Rebuild started.
  void Stop();

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::string active_episode_;
  std::shared_ptr<const blob::Cache> blobs_;
  mutable std::mutex runs_mu_;
  mutable std::vector<std::unique_ptr<RebuildRun>> runs_;
};

}  // namespace quirn::journal
