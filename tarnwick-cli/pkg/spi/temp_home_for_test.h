// For tests: a temporary home folder (its real path) set as $HOME for the
// test's life, so that no provider reads or writes the machine's own agent
// stores; $HOME is restored and the folder removed afterwards.
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/files.h"

namespace tarnwick::testing {

class TempHome {
 public:
  explicit TempHome(std::string_view prefix = "tarnwick-home-") {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    const std::string made = *quirn::base::MakeTempDir("", prefix);
    char resolved[PATH_MAX];
    path_ = ::realpath(made.c_str(), resolved) != nullptr ? resolved : made;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    (void)quirn::base::RemoveAll(path_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::optional<std::string> saved_;
  std::string path_;
};

}  // namespace tarnwick::testing
