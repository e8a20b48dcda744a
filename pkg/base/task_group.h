// TaskGroup: background threads that share one cancellation and are joined together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/context.h"

namespace quirn::base {

class TaskGroup {
 public:
  // A group whose context is a child of `parent` (Background by default).
  TaskGroup();
  explicit TaskGroup(const Context& parent);
  // Cancels the group and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on its own thread with a context that is a child of the
  // group's, so Cancel (or the parent ending) reaches it. After Cancel the
  // task still starts, with a context that is already done.
  // Returns the task's id for Join.
  uint64_t Spawn(std::function<void(const Context&)> fn);

  // Cancels the group's context and so every task's. Does not wait.
  void Cancel();
  // Joins every task, including those spawned while waiting. Must not be
  // called from one of the group's own tasks.
  void Wait();
  // Waits for one task to finish and joins its thread, so a long-lived group
  // leaves no finished thread behind. Must not be called from that task.
  void Join(uint64_t id);
  // Waits up to `timeout` for every task to finish; true when all did (they
  // are then joined). Tasks still running are left running.
  bool WaitFor(std::chrono::steady_clock::duration timeout);

  const Context& context() const { return ctx_; }
  // The number of tasks that have not finished yet.
  size_t Running() const;

 private:
  explicit TaskGroup(std::pair<Context, CancelFunc> ctx);
  // Joins the threads of tasks that finished; called with the lock held.
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> finished_;
  uint64_t next_id_ = 1;
  size_t running_ = 0;
};

}  // namespace quirn::base
