// The document sync rounds of one session: a fixed number of worker
// threads fed by a first-in first-out queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quirn::remote {

struct syncQueueItem {
  std::string documentID;
  std::string episodeName;
  std::function<void()> done;  // run once the round finished or was dropped
};

class syncWorkerPool {
 public:
  using Process = std::function<void(const std::string& document_id, const std::string& episode)>;

  // Starts `count` workers at once.
  syncWorkerPool(int count, Process process);
  // Stops the pool.
  ~syncWorkerPool();
  syncWorkerPool(const syncWorkerPool&) = delete;
  syncWorkerPool& operator=(const syncWorkerPool&) = delete;

  // Queues a round; false (after running `done`) once the pool is closed.
  // Items are not merged: one document may be queued, and worked on, twice.
  bool Enqueue(const std::string& document_id, const std::string& episode,
               std::function<void()> done);
  // Closes the pool, runs the `done` of every queued item in queue order and
  // waits for the rounds under way. Later calls do nothing.
  void Stop();

 private:
  void worker();

  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<syncQueueItem> queue_;
  bool closed_ = false;
  bool joined_ = false;
  std::vector<std::thread> workers_;
  Process process_;
};

}  // namespace quirn::remote
