// Group commit of the journal's writes: concurrent writers of one journal
// (appends, entry marks, cursor moves) share transactions. The first caller
// that finds nobody writing writes its own work and everything queued
// behind it in one transaction, each caller's work in a savepoint of its
// own, so one work's failure rolls back that work alone; when the shared
// transaction itself fails (the begin, a savepoint, the commit), every
// caller runs its work again alone under its own context. Each Run returns
// once its work has committed (or failed).
//
// The writing caller keeps writing the groups that queued behind it while it
// wrote (a few rounds at most, so its own return is not held up for long),
// and then hands the writing to the first caller still waiting: the next
// commit never waits for a thread to wake up. Each waiter has a wake-up of
// its own, so a commit wakes only the callers it finished.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/sqlite/pool.h"

namespace quirn::journal::internal {

class GroupCommit {
 public:
  using Work = std::function<Status(sqlite::Transaction&)>;

  explicit GroupCommit(std::shared_ptr<sqlite::Pool> db) : db_(std::move(db)) {}

  Status Run(const base::Context& ctx, const Work& work);

 private:
  struct Waiter {
    const base::Context* ctx = nullptr;  // the caller's own
    const Work* work = nullptr;
    Status result = Ok();
    bool done = false;
    bool alone = false;  // the shared transaction failed: run alone
    bool lead = false;   // handed the writing by the caller before
    std::condition_variable cv;
  };
  // Rounds one caller writes before it hands over.
  static constexpr int kMaxRounds = 8;
  // Writes `group` in one transaction under `ctx`; a group of one under its
  // caller's own context.
  void writeGroup(const base::Context& ctx, const std::vector<Waiter*>& group);

  const std::shared_ptr<sqlite::Pool> db_;
  std::mutex mu_;
  std::vector<Waiter*> queued_;  // guarded by mu_
  bool writing_ = false;         // guarded by mu_
};

}  // namespace quirn::journal::internal
