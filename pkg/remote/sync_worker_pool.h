// The document sync rounds of one session: at most a fixed number of
// worker threads fed by a first-in first-out queue.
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

  // A pool of `count` workers. They start as rounds arrive (a new one only
  // when more rounds wait than workers are idle), so opening a session
  // costs no thread starts; at most `count` rounds are in flight.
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
  const int count_;
  int idle_ = 0;
  std::vector<std::thread> workers_;
  Process process_;
};

}  // namespace quirn::remote
