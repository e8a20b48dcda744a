#include "pkg/remote/sync_worker_pool.h"

#include <utility>

namespace quirn::remote {

syncWorkerPool::syncWorkerPool(int count, Process process) : process_(std::move(process)) {
  workers_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) workers_.emplace_back([this] { worker(); });
}

syncWorkerPool::~syncWorkerPool() { Stop(); }

bool syncWorkerPool::Enqueue(const std::string& document_id, const std::string& episode,
                             std::function<void()> done) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    if (done) done();
    return false;
  }
  queue_.push_back(syncQueueItem{document_id, episode, std::move(done)});
  cond_.notify_one();
  return true;
}

void syncWorkerPool::worker() {
  for (;;) {
    std::unique_lock lock(mu_);
    cond_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;
    syncQueueItem item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    process_(item.documentID, item.episodeName);
    if (item.done) item.done();
  }
}

void syncWorkerPool::Stop() {
  std::deque<syncQueueItem> taken;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      if (joined_) return;
    } else {
      closed_ = true;
      taken.swap(queue_);
      cond_.notify_all();
    }
  }
  for (syncQueueItem& item : taken) {
    if (item.done) item.done();
  }
  // Joined once, by the first caller; a second caller meanwhile finds the
  // threads gone or being joined and returns.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (joined_) return;
    joined_ = true;
    workers.swap(workers_);
  }
  for (std::thread& t : workers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace quirn::remote
