// Registry: the dispatcher the daemon gives to the store. It holds the
// subscribers by name and hands every message to all of them in turn: the
// durable handlers first, then the ephemeral ones, stopping at the first
// failure (the store then offers the whole message again).
//
// A durable scope, when set, wraps the durable handlers' run of every
// dispatch (the daemon writes all the cursor moves of one message in one
// transaction there, before any ephemeral handler runs). A batch scope, when
// set, wraps the dispatch of every message of one claimed batch (the daemon
// collects the cursor moves of the whole batch there and writes them in one
// transaction at its end); its failure fails every message of the batch.
// With a batch scope the ephemeral handlers run after it has returned, for
// the messages whose durable handlers all succeeded.
//
// Durable handlers with a progress cursor skip a message they already
// handled. The durable handlers without a cursor (the materializer and the
// materialized-files tracker) and every ephemeral handler run again on a
// second delivery and must tolerate it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/outbox/message.h"

namespace quirn::outbox {

// One subscriber: success, or the error that makes the delivery fail.
using Handler = std::function<Status(const base::Context&, const Message&)>;

class Registry final : public Dispatcher {
 public:
  // Runs `run` (the durable handlers of `message`) and returns what it
  // returned, or its own failure.
  using DurableScope = std::function<Status(const base::Context&, const Message&,
                                            const std::function<Status()>& run)>;
  // Runs `run` (the dispatch of a batch) and returns its own failure.
  using BatchScope = std::function<Status(const base::Context&, const std::function<void()>& run)>;

  Registry();

  // Replaces the durable scope; an empty one runs the handlers bare.
  void SetDurableScope(DurableScope scope);
  // Replaces the batch scope; an empty one dispatches a batch message by
  // message.
  void SetBatchScope(BatchScope scope);

  // Stores `handler` under `name`, replacing any earlier one; an empty
  // handler removes `name`. Never waits for dispatches under way (they keep
  // the handlers they started with), so it may be called from a handler or
  // under a lock that handlers take.
  void RegisterDurable(const std::string& name, Handler handler);
  void RegisterEphemeral(const std::string& name, Handler handler);

  // Calls every durable handler, then every ephemeral one; the first failure
  // ends the dispatch as "durable handler <name>: <error>" (or "ephemeral
  // handler ..."), its cause still inspectable.
  Status Dispatch(const base::Context& ctx, const Message& message) override;
  // Each message as Dispatch does: the durable handlers of all of them
  // inside the batch scope, then the ephemeral ones.
  std::vector<Status> DispatchBatch(const base::Context& ctx,
                                    std::span<const Message> messages) override;

  size_t DurableCount() const;
  size_t EphemeralCount() const;

 private:
  // Replaced as a whole on every registration; a dispatch holds the table it
  // started with.
  struct Table {
    std::map<std::string, Handler> durable;
    std::map<std::string, Handler> ephemeral;
    DurableScope durable_scope;
    BatchScope batch_scope;
  };
  static Status dispatchWith(const Table& table, const base::Context& ctx, const Message& message);
  static Status runDurable(const Table& table, const base::Context& ctx, const Message& message);
  static Status runEphemeral(const Table& table, const base::Context& ctx, const Message& message);

  std::shared_ptr<const Table> snapshot() const;
  void update(const std::function<void(Table&)>& change);

  mutable std::mutex mu_;  // guards table_ (the pointer, never the handlers' run)
  std::shared_ptr<const Table> table_;
};

}  // namespace quirn::outbox
