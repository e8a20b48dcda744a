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
  Waiter me{&work};
  {
    std::unique_lock lock(mu_);
    queued_.push_back(&me);
    while (!me.done) {
      if (writing_) {
        cv_.wait(lock);
        continue;
      }
      // Nobody writes: this caller writes everything queued, its own work
      // among it.
      writing_ = true;
      std::vector<Waiter*> group;
      group.swap(queued_);
      lock.unlock();
      writeGroup(ctx, group);
      lock.lock();
      writing_ = false;
      for (Waiter* w : group) w->done = true;
      cv_.notify_all();
    }
  }
  if (me.alone) return WithTransaction(ctx, *db_, work);
  return me.result;
}

void GroupCommit::writeGroup(const base::Context& ctx, const std::vector<Waiter*>& group) {
  if (group.size() == 1) {
    group.front()->result = WithTransaction(ctx, *db_, *group.front()->work);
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
