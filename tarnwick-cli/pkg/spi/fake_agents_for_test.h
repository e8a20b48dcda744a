// For tests: a temporary folder of fake agent programs (shell scripts) that is
// the whole $PATH for the test's life, so no real agent or helper is found.
// The Codex search's environment variables are unset meanwhile.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/files.h"

namespace tarnwick::testing {

class FakeAgents {
 public:
  FakeAgents() {
    for (const char* name : {"PATH", "HOMEBREW_PREFIX", "NVM_BIN", "NVM_DIR"}) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    dir_ = *quirn::base::MakeTempDir("", "fake-agents-");
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakeAgents() {
    for (const char* name : {"PATH", "HOMEBREW_PREFIX", "NVM_BIN", "NVM_DIR"}) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    (void)quirn::base::RemoveAll(dir_);
  }
  FakeAgents(const FakeAgents&) = delete;
  FakeAgents& operator=(const FakeAgents&) = delete;

  const std::string& dir() const { return dir_; }

  // Writes a /bin/sh script named `name` on the fake PATH and returns its
  // path. Scripts see only this folder on PATH: use builtins or full paths.
  std::string Add(std::string_view name, std::string_view body, mode_t mode = 0755) const {
    return WriteScript(dir_ + "/" + std::string(name), body, mode);
  }

  static std::string WriteScript(const std::string& path, std::string_view body,
                                 mode_t mode = 0755) {
    (void)quirn::base::WriteFileAtomic(path, "#!/bin/sh\n" + std::string(body) + "\n", mode);
    return path;
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> saved_;
};

}  // namespace tarnwick::testing
