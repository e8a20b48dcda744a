// Records and helpers of the document manager's network methods.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/base/latch.h"

namespace quirn::crdt {

// How often the manager hands queued outgoing network messages on.
inline constexpr std::chrono::milliseconds kMessagePollInterval{100};

// One background thread that calls `poll` every `interval` until `stop` is
// set. Destroying it sets `stop` and waits for the thread, so nothing the
// poll reaches is freed under it.
class PollingTask {
 public:
  PollingTask(std::shared_ptr<base::Latch> stop, std::chrono::milliseconds interval,
              std::function<void()> poll);
  ~PollingTask();
  PollingTask(const PollingTask&) = delete;
  PollingTask& operator=(const PollingTask&) = delete;

 private:
  std::shared_ptr<base::Latch> stop_;
  std::thread thread_;
};

}  // namespace quirn::crdt
