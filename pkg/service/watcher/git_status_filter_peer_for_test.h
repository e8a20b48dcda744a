// For tests: a look at what the git status filter holds.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/service/watcher/git_status_filter.h"

namespace quirn::service::testing {

class GitStatusFilterPeer {
 public:
  explicit GitStatusFilterPeer(GitStatusFilter& filter) : f_(filter) {}

  // The absolute paths held in the current burst.
  std::vector<std::string> Held() {
    std::lock_guard lock(f_.mu_);
    std::vector<std::string> paths;
    for (const auto& [path, held] : f_.pending_events_) paths.push_back(path);
    return paths;
  }
  // No burst under way and no delivery running.
  bool Quiet() {
    std::lock_guard lock(f_.mu_);
    return f_.pending_events_.empty() && !f_.timer_set_ && f_.timer_flushes_ == 0;
  }
  // Nothing held and no delivery running (a burst may still be open).
  bool NothingHeld() {
    std::lock_guard lock(f_.mu_);
    return f_.pending_events_.empty() && f_.timer_flushes_ == 0;
  }

 private:
  GitStatusFilter& f_;
};

}  // namespace quirn::service::testing
