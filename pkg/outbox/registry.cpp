/*
 * Hands messages to named handlers by way of an immutable table that is copied and swapped on each
 * change. Registration builds a new table under the lock; a dispatch takes the current pointer and
 * runs its handlers without the lock, so handlers can register others without deadlock. Both
 * dispatch paths share the same durable and ephemeral steps and differ in when the ephemeral ones
 * run.
 */
#include "pkg/outbox/registry.h"

namespace quirn::outbox {

// Starts with an empty table rather than a null pointer, as every user of snapshot() dereferences
// it unchecked.
Registry::Registry() : table_(std::make_shared<const Table>()) {}

std::shared_ptr<const Registry::Table> Registry::snapshot() const {
  std::lock_guard lock(mu_);
  return table_;
}

// The lock covers copy, change and swap together, so two registrations at once cannot lose one
// another's change. `change` must not call back into the registry: the mutex is not recursive.
void Registry::update(const std::function<void(Table&)>& change) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Table>(*table_);
  change(*next);
  table_ = std::move(next);
}

void Registry::RegisterDurable(const std::string& name, Handler handler) {
  update([&](Table& t) {
    if (handler) {
      t.durable[name] = std::move(handler);
    } else {
      t.durable.erase(name);
    }
  });
}

void Registry::RegisterEphemeral(const std::string& name, Handler handler) {
  update([&](Table& t) {
    if (handler) {
      t.ephemeral[name] = std::move(handler);
    } else {
      t.ephemeral.erase(name);
    }
  });
}

void Registry::SetDurableScope(DurableScope scope) {
  update([&](Table& t) { t.durable_scope = std::move(scope); });
}

void Registry::SetBatchScope(BatchScope scope) {
  update([&](Table& t) { t.batch_scope = std::move(scope); });
}

Status Registry::Dispatch(const base::Context& ctx, const Message& message) {
  return dispatchWith(*snapshot(), ctx, message);
}

std::vector<Status> Registry::DispatchBatch(const base::Context& ctx,
                                            std::span<const Message> messages) {
  // One table serves the whole batch; a handler registered midway is first used by a later
  // dispatch.
  std::shared_ptr<const Table> table = snapshot();
  std::vector<Status> results;
  results.reserve(messages.size());
  if (!table->batch_scope) {
    for (const Message& message : messages) {
      if (ctx.Done()) break;
      results.push_back(dispatchWith(*table, ctx, message));
    }
    return results;
  }
  auto run = [&] {
    for (const Message& message : messages) {
      if (ctx.Done()) break;
      results.push_back(runDurable(*table, ctx, message));
    }
  };
  if (Status st = table->batch_scope(ctx, run); !st) {
    for (Status& result : results) {
      // Only successes are overwritten, so a message that already failed keeps its own, more
      // specific error.
      if (result) result = st;
    }
    return results;
  }
  // The batch's cursor moves are committed only now: an ephemeral handler
  // sees every durable subscriber's progress on the message it is handed.
  for (size_t i = 0; i < results.size(); ++i) {
    // The loop is bounded by results, not messages, since the run may have stopped early;
    // results[i] belongs to messages[i]. A message with a durable failure is passed over.
    if (results[i]) results[i] = runEphemeral(*table, ctx, messages[i]);
  }
  return results;
}

Status Registry::runDurable(const Table& table, const base::Context& ctx, const Message& message) {
  auto durable = [&]() -> Status {
    // std::map iterates by name, so handlers run in name order, not in order of registration.
    for (const auto& [name, handler] : table.durable) {
      if (Status st = handler(ctx, message); !st) {
        return Fail(Wrapf(st.error(), "durable handler {}", name));
      }
    }
    return Ok();
  };
  if (table.durable_scope) return table.durable_scope(ctx, message, durable);
  return durable();
}

Status Registry::runEphemeral(const Table& table, const base::Context& ctx,
                              const Message& message) {
  for (const auto& [name, handler] : table.ephemeral) {
    if (Status st = handler(ctx, message); !st) {
      return Fail(Wrapf(st.error(), "ephemeral handler {}", name));
    }
  }
  return Ok();
}

Status Registry::dispatchWith(const Table& table, const base::Context& ctx,
                              const Message& message) {
  QUIRN_RETURN_IF_ERROR(runDurable(table, ctx, message));
  return runEphemeral(table, ctx, message);
}

size_t Registry::DurableCount() const { return snapshot()->durable.size(); }

size_t Registry::EphemeralCount() const { return snapshot()->ephemeral.size(); }

}  // namespace quirn::outbox
