// An in-memory daemon for the UI's tests: every call answers from a table
// the test fills (a missing entry answers the daemon's "not found" error)
// and is recorded, in order, as "<Call> <arguments>".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/tui/daemon_client.h"

namespace quirn::tui::testing {

class FakeDaemonClient final : public DaemonClient {
 public:
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace quirn::tui::testing
