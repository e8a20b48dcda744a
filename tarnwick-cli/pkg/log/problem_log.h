// Remembers which lasting problems have been reported, so that a broken file
// or folder that every rescan or poll meets again is logged once, and again
// only when its problem changes or after it was healthy in between.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::log {

class ProblemLog {
 public:
  // True when `subject` had no problem on record or a different one; the
  // caller then logs. `problem` is recorded either way.
  bool Report(std::string_view subject, std::string_view problem);
  // The subject is healthy again: a later problem is reported anew.
  void Clear(std::string_view subject);
  // Forgets every subject that starts with `prefix`.
  void ClearPrefix(std::string_view prefix);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> problems_;
};

}  // namespace tarnwick::log
