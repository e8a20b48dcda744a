/*
 * Keeps the latest problem text of each subject in an ordered map. Each method holds the mutex for
 * its whole run, so look-up and change are one step: if two threads report the same new problem at
 * once, just one of them gets true.
 */
#include "tarnwick-cli/pkg/log/problem_log.h"

namespace tarnwick::log {

bool ProblemLog::Report(std::string_view subject, std::string_view problem) {
  std::lock_guard lock(mu_);
  auto it = problems_.find(subject);
  if (it == problems_.end()) {
    problems_.emplace(std::string(subject), std::string(problem));
    return true;
  }
  if (it->second == problem) return false;
  it->second = std::string(problem);
  return true;
}

void ProblemLog::Clear(std::string_view subject) {
  std::lock_guard lock(mu_);
  if (auto it = problems_.find(subject); it != problems_.end()) problems_.erase(it);
}

void ProblemLog::ClearPrefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  // Keys are sorted, so those with the prefix form one unbroken run from here, and the loop can
  // stop at the first key without it. An empty prefix matches each key and clears the map.
  auto it = problems_.lower_bound(prefix);
  while (it != problems_.end() && std::string_view(it->first).starts_with(prefix)) {
    it = problems_.erase(it);
  }
}

}  // namespace tarnwick::log
