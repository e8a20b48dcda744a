/*
 * Runs queued document syncs on up to a fixed number of threads, which are started only as demand
 * requires. Enqueue adds an item and a worker takes it from the front, processes it and then calls
 * its completion callback. Stop closes the queue, completes items not yet begun without processing
 * them, and joins the threads. A callback, when given, thus runs whether the item is processed,
 * dropped or refused.
 */
#include "pkg/remote/sync_worker_pool.h"

#include <utility>

namespace quirn::remote {

syncWorkerPool::syncWorkerPool(int count, Process process)
    : count_(count), process_(std::move(process)) {
  workers_.reserve(static_cast<size_t>(count));
}

syncWorkerPool::~syncWorkerPool() { Stop(); }

bool syncWorkerPool::Enqueue(const std::string& document_id, const std::string& episode,
                             std::function<void()> done) {
  std::unique_lock lock(mu_);
  if (closed_) {
    // Released first because the callback may call back into the pool, which would block on mu_.
    lock.unlock();
    if (done) done();
    return false;
  }
  queue_.push_back(syncQueueItem{document_id, episode, std::move(done)});
  // Compares with the whole queue because a notified worker counts as idle until it wakes: with
  // one idle worker, a second item queued before then makes 2 > 1 and starts another thread if the
  // count allows.
  if (queue_.size() > static_cast<size_t>(idle_) && static_cast<int>(workers_.size()) < count_) {
    // Started under the lock: Stop, which takes the list under it, joins it.
    workers_.emplace_back([this] { worker(); });
  } else {
    cond_.notify_one();
  }
  return true;
}

void syncWorkerPool::worker() {
  for (;;) {
    std::unique_lock lock(mu_);
    ++idle_;
    cond_.wait(lock, [&] { return !queue_.empty() || closed_; });
    --idle_;
    // An empty queue here means the pool is closed, as the wait ends for no other reason.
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
    // A thread cannot join itself, so when Stop is called from a worker, that one is detached and
    // the others are joined.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace quirn::remote
