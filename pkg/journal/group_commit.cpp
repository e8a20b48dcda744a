#include "pkg/journal/group_commit.h"

#include "pkg/journal/bus_internal.h"

namespace quirn::journal::internal {
namespace {

Status RunCached(sqlite::Connection& conn, const char* sql) {
  auto stmt = conn.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  return stmt->Run();
}

}  // namespace

Status GroupCommit::Run(const base::Context& ctx, const Work& work) {
  Waiter me;
  me.ctx = &ctx;
  me.work = &work;
  std::unique_lock lock(mu_);
  queued_.push_back(&me);
  if (writing_) {
    me.cv.wait(lock, [&] { return me.done || me.lead; });
  } else {
    writing_ = true;
  }
  if (!me.done) {
    // This caller writes: everything queued, its own work among it, then
    // whatever queued meanwhile.
    for (int round = 0; !queued_.empty() && round < kMaxRounds; ++round) {
      if (round > 0 && ctx.Done()) break;
      std::vector<Waiter*> group;
      group.swap(queued_);
      lock.unlock();
      // The later rounds carry only other callers' work: this caller's
      // context must not end or time out theirs. A failure there still
      // sends each of them to run alone under its own.
      writeGroup(round == 0 ? ctx : base::Context::Background(), group);
      lock.lock();
      // Each finished caller may return (and its waiter go) once the lock
      // is released; none is touched after.
      for (Waiter* w : group) {
        w->done = true;
        if (w != &me) w->cv.notify_one();
      }
    }
    if (queued_.empty()) {
      writing_ = false;
    } else {
      Waiter* next = queued_.front();
      next->lead = true;
      next->cv.notify_one();
    }
  }
  lock.unlock();
  if (me.alone) return WithTransaction(ctx, *db_, work);
  return me.result;
}

void GroupCommit::writeGroup(const base::Context& ctx, const std::vector<Waiter*>& group) {
  if (group.size() == 1) {
    Waiter* w = group.front();
    w->result = WithTransaction(*w->ctx, *db_, *w->work);
    return;
  }
  Status committed = WithTransaction(ctx, *db_, [&](sqlite::Transaction& tx) -> Status {
    sqlite::Connection& conn = tx.conn();
    for (Waiter* w : group) {
      QUIRN_RETURN_IF_ERROR(RunCached(conn, "SAVEPOINT journal_write"));
      w->result = (*w->work)(tx);
      if (!w->result) QUIRN_RETURN_IF_ERROR(RunCached(conn, "ROLLBACK TO journal_write"));
      QUIRN_RETURN_IF_ERROR(RunCached(conn, "RELEASE journal_write"));
    }
    return Ok();
  });
  // Nothing of the group is stored: each caller runs its work again alone.
  if (!committed) {
    for (Waiter* w : group) w->alone = true;
  }
}

}  // namespace quirn::journal::internal
