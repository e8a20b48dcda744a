// Waiting for a spawned child to run its program. Between fork and exec the
// child's command line is still its parent's, so a test that tells processes
// apart by their command line (as daemon liveness does) must wait for the
// exec, which a loaded machine or a sanitizer runtime can delay for long.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/base/files.h"

namespace quirn::testsupport {

// True once /proc/<pid>/cmdline starts with `program` as its first argument;
// false when that does not happen within `timeout` (or the child is gone).
inline bool WaitForProgram(pid_t pid, const std::string& program,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto cmdline = base::ReadFile(file);
    if (!cmdline) return false;
    if (cmdline->substr(0, cmdline->find('\0')) == program) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quirn::testsupport
