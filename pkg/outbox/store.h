// Store: the transactional outbox of one episode database. Publishers write
// messages (alone, or inside their own transaction); worker tasks claim the
// oldest due messages (a small batch at a time), hand them to the dispatcher
// in id order and delete the delivered ones.
//
// Delivery is at least once: a message is deleted only after its dispatch
// succeeded, a delivery cut off by a stop or a crash is offered again, and a
// failed delivery comes back after a growing delay. Subscribers must tolerate
// a second delivery (durable ones skip it through their cursor).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "pkg/outbox/message.h"
#include "pkg/sqlite/pool.h"

namespace quirn::outbox {

// Runs `work` in a write transaction and commits it.
using WriteRunner =
    std::function<Status(const base::Context&, const std::function<Status(sqlite::Transaction&)>&)>;

struct Config {
  int WorkerCount = 0;  // <= 0: 1
  // The delay before a soft-failed message is offered again, and the idle
  // workers' poll when IdlePollInterval is not set. <= 0: 200 ms.
  std::chrono::milliseconds PollInterval{0};
  // How long an idle worker waits for work when nothing wakes it: an
  // enqueue wakes a worker as soon as its transaction commits, and a retry
  // coming due ends the wait at its time, so this poll is only a safety net
  // (for messages written by another process). <= 0: PollInterval.
  std::chrono::milliseconds IdlePollInterval{0};
  int MaxRetries = 0;                                // < 0: 0, which never dead-letters
  std::optional<log::Logger> Logger = std::nullopt;  // absent: the default logger
  // Wait before the retry that follows the first failed delivery; each later
  // failure doubles it, up to RetryMaxDelay. <= 0: 1 s and 5 min.
  std::chrono::milliseconds RetryBaseDelay{0};
  std::chrono::milliseconds RetryMaxDelay{0};
  // Decides when a retried message is due and drives the idle waits.
  // Absent: the real clock.
  std::shared_ptr<base::Clock> Clock = nullptr;
  // Runs a write transaction for the workers' claims and deletes. The
  // journal passes its group commit, so a claim shares its commit with the
  // appends, marks and cursor moves written at the same moment. Absent, or
  // when it fails: a transaction of the store's own.
  WriteRunner WriteTx = nullptr;
};

// What Store::GetStatus reports.
struct StoreStatus {
  bool Enabled = false;   // workers started
  int WorkerCount = 0;    // the effective configured count
  int ActiveWorkers = 0;  // worker tasks running now
  int64_t Pending = 0;    // messages waiting to be claimed
  std::string LastError;  // empty when none
  base::Time LastErrorAt = base::kZeroTime;
};

class Store : public std::enable_shared_from_this<Store> {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Starts the workers once. Messages left claimed by a delivery that never
  // finished (a crash, a stop) return to pending first.
  void Start(const base::Context& ctx);
  // Cancels the workers and waits for them until `ctx` is done. Workers still
  // inside a dispatch finish in the background; their final statement runs
  // under its own short deadline, so the message is settled either way.
  void Shutdown(const base::Context& ctx);

  // Writes one message on its own; returns its id.
  Result<int64_t> Enqueue(const base::Context& ctx, const EnqueueParams& params);
  // Writes several messages in one transaction, in order: all of them or
  // none. Returns their ids.
  Result<std::vector<int64_t>> EnqueueBatch(const base::Context& ctx,
                                            std::span<const EnqueueParams> batch);
  // Writes one message inside the caller's open transaction, so it exists
  // exactly when the caller commits.
  Result<int64_t> EnqueueTx(const base::Context& ctx, sqlite::Transaction* tx,
                            const EnqueueParams& params);

  Result<StoreStatus> GetStatus(const base::Context& ctx);

  // Wakes an idle worker: there may be a message to claim. Enqueue and
  // EnqueueTx call it once the message is committed; a writer of messages
  // that goes around the store calls it after its commit.
  void Notify();

  const Config& config() const { return cfg_; }

 private:
  friend Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<sqlite::Pool> db,
                                                 std::shared_ptr<Dispatcher> dispatcher,
                                                 Config cfg);
  // Joined by Shutdown; kept apart from the store so a worker can drop its
  // hold on the store before it reports that it ended.
  struct WaitGroup {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    void Add() {
      std::lock_guard lock(mu);
      ++running;
    }
    void Done() {
      {
        std::lock_guard lock(mu);
        --running;
      }
      cv.notify_all();
    }
  };

  Store(std::shared_ptr<sqlite::Pool> db, std::shared_ptr<Dispatcher> dispatcher, Config cfg);

  void runWorker(const base::Context& ctx, int worker);
  // Waits up to the idle poll (less when a retry comes due sooner), or up
  // to `limit` when given, unless a Notify came after `seen`; false once
  // `ctx` ended.
  bool idleWait(const base::Context& ctx, uint64_t seen,
                std::optional<std::chrono::microseconds> limit = std::nullopt);
  // Wakes one idle worker, if one waits.
  void wakeOne();
  void wakeLocked();  // with wake_mu_ held
  // The earliest time (unix micros) a pending message comes due; 0 for none.
  Result<int64_t> nextDue(const base::Context& ctx);
  // The lowest due messages, up to a batch, in id order; none when nothing
  // is due.
  Result<std::vector<Message>> claimBatch(const base::Context& ctx);
  // Deletes `delivered` and claims the next batch in one transaction; when
  // that fails, one after the other.
  Result<std::vector<Message>> settleAndClaim(const base::Context& ctx, int worker,
                                              const std::vector<int64_t>& delivered);
  Result<std::vector<Message>> claimWith(sqlite::Connection& conn);
  // Deletes `delivered` on its own under the final statements' deadline,
  // recording a failure.
  void settle(int worker, const std::vector<int64_t>& delivered);
  Status deleteDelivered(sqlite::Connection& conn, const std::vector<int64_t>& ids);
  // Deletes the delivered messages `ids` in one statement.
  Status handleSuccess(const base::Context& ctx, const std::vector<int64_t>& ids);
  // `cut_off`: the workers' context ended during the dispatch.
  Status handleFailure(const base::Context& ctx, const Message* message, const Error* cause,
                       bool cut_off);
  Status resetClaimed(const base::Context& ctx);
  Result<int64_t> pendingCount(const base::Context& ctx);
  void recordError(const Error& err);
  bool isStarted() const;
  void logf(const std::string& text) const;
  std::chrono::milliseconds retryDelay(int64_t attempts) const;
  int64_t nowMicros() const;

  std::shared_ptr<sqlite::Pool> db_;
  std::shared_ptr<Dispatcher> dispatcher_;
  Config cfg_;
  std::atomic<int32_t> active_{0};
  std::shared_ptr<WaitGroup> workers_ = std::make_shared<WaitGroup>();

  mutable std::shared_mutex last_err_mu_;
  std::optional<Error> last_err_;
  base::Time last_err_at_ = base::kZeroTime;

  // Wake-ups: every Notify raises the generation; idle workers wait on
  // contexts of their own that a wake-up cancels.
  std::mutex wake_mu_;
  uint64_t wake_gen_ = 0;                                       // guarded by wake_mu_
  uint64_t next_waiter_ = 0;                                    // guarded by wake_mu_
  std::vector<std::pair<uint64_t, base::CancelFunc>> waiters_;  // guarded by wake_mu_
  // Workers woken that have not begun their next claim: a message committed
  // meanwhile is in that claim, so it needs no wake-up of its own.
  int pending_wakes_ = 0;  // guarded by wake_mu_

  mutable std::mutex state_mu_;
  bool started_ = false;
  base::CancelFunc cancel_;
  std::optional<base::Context> runtime_ctx_;
};

// Builds a stopped store on the journal's pool (which it never closes),
// applying the schema migrations first. A null dispatcher accepts everything.
Result<std::shared_ptr<Store>> NewStore(std::shared_ptr<sqlite::Pool> db,
                                        std::shared_ptr<Dispatcher> dispatcher, Config cfg);

}  // namespace quirn::outbox
