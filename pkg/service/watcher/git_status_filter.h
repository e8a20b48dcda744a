// The git status filter: keeps the bursts of git operations (a checkout, a
// pull, a reset, a stash) out of the journal.
//
// Inside a git repository the first event after a quiet spell passes at once;
// later events of the burst are held, one per path with the last one
// winning, until the tree has been quiet for the debounce window. Then
// removals and renames pass, and every other held event passes only when
// `git status` still reports its path. Outside a git repository every event
// passes at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/notifier.h"
#include "pkg/base/timer.h"
#include "pkg/log/log.h"

namespace quirn::service {

namespace testing {
class GitStatusFilterPeer;
}

class GitStatusFilter {
 public:
  using Handler = std::function<void(const base::FsEvent&)>;

  // Use NewGitStatusFilter.
  GitStatusFilter(std::string project_root, base::Clock::Duration debounce_window, Handler handler,
                  Handler on_clean, std::shared_ptr<base::Clock> clock);
  // Drops a burst still held; call Flush first to deliver it.
  ~GitStatusFilter();
  GitStatusFilter(const GitStatusFilter&) = delete;
  GitStatusFilter& operator=(const GitStatusFilter&) = delete;

  // Passes the event to the handler at once, in the caller's thread, or
  // holds it until the burst ends.
  void Add(const base::FsEvent& event);
  // Decides and delivers every held event in the caller's thread, and waits
  // for a delivery the timer started, so that nothing is held when it
  // returns. The caller must not hold a lock the handler takes.
  void Flush();

  // Whether the event's path holds what the record lacks. A held event of
  // such a path passes even when git reports it clean: after a checkout a
  // file equals HEAD, yet it is not what the record last saw there. Set
  // before the first event.
  using RecordTest = std::function<bool(const base::FsEvent&)>;
  void SetDiffersFromRecord(RecordTest differs) { differs_ = std::move(differs); }

  bool Enabled() const { return enabled_.load(); }
  void SetEnabled(bool enabled);
  const std::string& repoPrefix() const { return repo_prefix_; }

 private:
  friend class testing::GitStatusFilterPeer;
  struct Held {
    base::FsEvent event;
    uint64_t seq = 0;  // arrival order of the latest event of the path
  };

  // Ends the burst of `generation` (a later Add has started another wait,
  // or Flush took the events, when it no longer is the current one).
  void timerFired(uint64_t generation);
  void flush(std::map<std::string, Held> held);
  // The relative paths git reports among those of `events`; every one of
  // them when git cannot tell.
  std::set<std::string> getModifiedFiles(const std::vector<base::FsEvent>& events) const;
  std::string stripRepoPrefix(std::string path) const;

  const std::string project_root_;
  const base::Clock::Duration debounce_window_;
  const Handler handler_;
  const Handler on_clean_;
  RecordTest differs_;
  const std::shared_ptr<base::Clock> clock_;
  const log::Logger logger_;
  std::string repo_prefix_;
  std::atomic<bool> enabled_{false};

  std::mutex mu_;
  std::map<std::string, Held> pending_events_;  // absolute path -> latest event
  base::Timer timer_;
  bool timer_set_ = false;
  uint64_t generation_ = 0;
  uint64_t next_seq_ = 0;
  int timer_flushes_ = 0;  // deliveries the timer started that still run
  std::condition_variable flushes_done_;

  // Last, so that its callbacks end before the members they use go.
  std::unique_ptr<base::TimerService> timers_;
};

// A filter for `project_root`: enabled when the folder lies inside a git
// repository. `handler` gets the events that pass; `on_clean`, when given,
// the held events dropped because git reports their paths clean. An absent
// clock is the real one.
std::unique_ptr<GitStatusFilter> NewGitStatusFilter(std::string project_root,
                                                    base::Clock::Duration debounce_window,
                                                    GitStatusFilter::Handler handler,
                                                    GitStatusFilter::Handler on_clean = nullptr,
                                                    std::shared_ptr<base::Clock> clock = nullptr);

namespace internal {

// True when `git rev-parse --git-dir` succeeds in `dir`.
bool isGitRepo(const std::string& dir);
// `git rev-parse --show-prefix` in `dir`, trimmed; empty when it fails.
std::string getRepoPrefix(const std::string& dir);
// This process's environment with GIT_OPTIONAL_LOCKS=0, so that git never
// takes the index lock a commit or checkout of the user needs.
std::vector<std::string> GitEnvironment();
// A path as git prints it: a C-style quoted name ("a b.txt", "\303\251")
// decoded, any other text as it stands.
std::string UnquoteGitPath(std::string_view text);
// The paths of `git status --porcelain` output, both sides of a rename line,
// decoded and made relative to the project with `strip_prefix`.
std::set<std::string> ParsePorcelainPaths(
    std::string_view output, const std::function<std::string(std::string)>& strip_prefix);
// True when the listed paths report `rel`: listed itself, listed as a folder
// ("dir/"), lying below a listed folder, or a folder with something listed
// below it.
bool ListedCovers(const std::set<std::string>& listed, const std::string& rel);

}  // namespace internal

}  // namespace quirn::service
