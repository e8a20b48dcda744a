#include "pkg/base/task_group.h"

#include <algorithm>
#include <utility>

namespace quirn::base {

TaskGroup::TaskGroup() : TaskGroup(Context::Background()) {}

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

uint64_t TaskGroup::Spawn(std::function<void(const Context&)> fn) {
  std::unique_lock lock(mu_);
  // Long-lived groups spawn many short tasks; join the finished ones so
  // their threads do not pile up until the group ends.
  ReapLocked(lock);
  uint64_t id = next_id_++;
  ++running_;
  auto [task_ctx, task_cancel] = WithCancel(ctx_);
  threads_.emplace(id, std::jthread([this, id, fn = std::move(fn), task_ctx = task_ctx,
                                     task_cancel = task_cancel] {
                     fn(task_ctx);
                     task_cancel();  // releases the child's registration with the group
                     {
                       std::lock_guard lock(mu_);
                       finished_.push_back(id);
                       --running_;
                     }
                     done_cv_.notify_all();
                   }));
  return id;
}

void TaskGroup::Join(uint64_t id) {
  std::unique_lock lock(mu_);
  auto finished = [&] {
    return std::find(finished_.begin(), finished_.end(), id) != finished_.end();
  };
  done_cv_.wait(lock, [&] { return !threads_.contains(id) || finished(); });
  auto it = threads_.find(id);
  if (it == threads_.end()) return;  // joined by Wait or a reap meanwhile
  std::jthread thread = std::move(it->second);
  threads_.erase(it);
  std::erase(finished_, id);
  lock.unlock();
  thread.join();
}

void TaskGroup::Cancel() { cancel_(); }

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  while (!threads_.empty()) {
    auto threads = std::move(threads_);
    threads_.clear();
    lock.unlock();
    for (auto& [id, thread] : threads) thread.join();
    lock.lock();
  }
  finished_.clear();
}

bool TaskGroup::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!done_cv_.wait_for(lock, timeout, [&] { return running_ == 0; })) return false;
  ReapLocked(lock);
  return true;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::ReapLocked(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::jthread> done;
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;  // already taken by Wait
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
  // A finished task's thread only has to return; join it without the lock,
  // which that thread just released.
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
}

}  // namespace quirn::base
