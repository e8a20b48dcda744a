// For tests of code that keeps files in the user's home: HOME points at a
// new empty folder while the object lives; the old HOME comes back and the
// folder is removed afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "pkg/base/files.h"

namespace quirn::testsupport {

class TempHome {
 public:
  TempHome() : path_(base::MakeTempDir("", "quirn-home-").value()) {
    if (const char* old = ::getenv("HOME")) old_ = old;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    (void)base::RemoveAll(path_);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

}  // namespace quirn::testsupport
