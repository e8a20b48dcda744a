// A search path of the test's own holding scripts that stand in for
// programs: each notes its arguments, one a line, in "<name>.args" beside
// it, and exits with the code it was given. PATH points at it for the
// life of the object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/files.h"
#include "tests/support/scoped_env.h"

namespace quirn::testsupport {

class FakePrograms {
 public:
  FakePrograms()
      : dir_(base::MakeTempDir("", "quirn-programs-").value()),
        path_(std::make_unique<ScopedEnv>("PATH", dir_)) {}
  ~FakePrograms() {
    path_.reset();
    (void)base::RemoveAll(dir_);
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Written to a temporary name and moved into place, so a reader never
  // sees half of it.
  bool Program(const std::string& name, int exit_code = 0) const {
    return base::WriteFileAtomic(dir_ + "/" + name,
                                 "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                     dir_ + "/" + name + ".args.tmp\n/bin/mv " + dir_ + "/" + name +
                                     ".args.tmp " + dir_ + "/" + name + ".args\nexit " +
                                     std::to_string(exit_code) + "\n",
                                 0755)
        .has_value();
  }
  bool Remove(const std::string& name) const {
    return base::RemoveAll(dir_ + "/" + name).has_value();
  }
  // Forgets what the program got, so a later run can be told apart.
  void Forget(const std::string& name) const { (void)base::RemoveAll(dir_ + "/" + name + ".args"); }
  // The arguments the program got once it has run, waiting up to a minute
  // when `wait`; empty while it has not.
  std::string Args(const std::string& name, bool wait) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      if (auto text = base::ReadFile(dir_ + "/" + name + ".args")) return *text;
      if (!wait || std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace quirn::testsupport
