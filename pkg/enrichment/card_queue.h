// CardQueue: when and on which threads decision cards are written.
//
// A matched file change only names its exchange here; the card is written
// once the exchange has been quiet for a while (no further change matched),
// so it sees all of the exchange's files and its closing reply. Cards run on
// the queue's own threads, never on the caller's: an outbox worker that
// hands an exchange over is free at once, however slow the model is. The
// exchanges waiting for their card are kept in a file, so a stop or a crash
// loses none of them.
//
// Session summaries run on a queue of their own of the same kind, keyed by
// session: a summary asked for while the session's summary is being written
// is written again afterwards, so it sees the exchange that came meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/timer.h"

namespace quirn::enrichment {

// As many exchanges wait as the queue holds: the caller should offer the
// exchange again later.
inline const ErrorKind ErrCardQueueFull{"decision card queue is full"};

struct CardQueueOptions {
  // Null: the system clocks.
  std::shared_ptr<base::Clock> Clock{};
  // How long an exchange must have had no new matched change before its
  // card is written.
  std::chrono::nanoseconds QuietInterval = std::chrono::seconds(5);
  // Cards written at the same time.
  size_t Workers = 2;
  // Exchanges waiting or being carded at most.
  size_t Capacity = 1000;
  // Where the waiting exchanges are kept; empty: only in memory.
  std::string StatePath{};
  // What one run writes, as errors and logs name it.
  std::string Name = "decision card";
  // The state file's key for the list of waiting ids.
  std::string StateKey = "exchanges";
  // Whether an id scheduled while its run is under way is run again (after
  // a quiet interval) once that run returns; otherwise it is not taken.
  bool RerunIfScheduledWhileRunning = false;
};

class CardQueue {
 public:
  // Writes the card of one exchange; the context ends when the queue stops.
  using Runner = std::function<void(const base::Context& ctx, const std::string& exchange_id)>;

  // Starts the workers and schedules the exchanges the state file still
  // holds from an earlier run (each after a quiet interval). An unreadable
  // state file is started over empty.
  static std::shared_ptr<CardQueue> Start(Runner run, CardQueueOptions options);
  ~CardQueue();
  CardQueue(const CardQueue&) = delete;
  CardQueue& operator=(const CardQueue&) = delete;

  // Records the exchange (in the state file before it returns) and starts
  // its quiet interval again. An exchange whose card is being written is
  // not scheduled a second time (unless RerunIfScheduledWhileRunning).
  // ErrCardQueueFull at capacity; an error when the state cannot be written
  // or the queue has stopped.
  Status Schedule(const std::string& exchange_id);

  // Cancels the cards being written, waits for their runs to return and
  // ends the workers. What still waits stays in the state file. Idempotent;
  // must not be called from a runner.
  void Stop();

  // Exchanges waiting or being carded.
  size_t Size() const;

 private:
  explicit CardQueue(Runner run, CardQueueOptions options);
  void work();
  void due(const std::string& exchange_id, uint64_t generation);
  // (Re)starts the quiet interval of an id waiting; call with mu_ held.
  void armLocked(const std::string& exchange_id);
  // Writes the exchanges waiting or running; call with mu_ held.
  Status saveLocked();
  size_t sizeLocked() const;

  const Runner run_;
  const CardQueueOptions options_;
  base::Clock& clock_;
  base::TimerService timers_;
  // Every run's context; cancelled by Stop.
  std::pair<base::Context, base::CancelFunc> lifetime_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  struct Waiting {
    base::Timer timer;
    uint64_t generation = 0;
  };
  std::map<std::string, Waiting> waiting_;
  std::deque<std::string> ready_;
  std::set<std::string> running_;
  // Running ids scheduled again meanwhile (RerunIfScheduledWhileRunning).
  std::set<std::string> again_;
  uint64_t next_generation_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace quirn::enrichment
