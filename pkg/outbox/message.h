// The outbox's records: a message as delivered, what a publisher enqueues,
// the dispatcher a store hands messages to, and the soft-error marker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::outbox {

using Metadata = std::map<std::string, std::string>;

// A claimed message as handed to the dispatcher.
struct Message {
  int64_t ID = 0;
  std::string Topic;
  std::string Type;
  // Raw JSON bytes (the stored text); empty when there are none.
  std::string Payload;
  // Absent when the stored metadata is NULL, blank or not a JSON object.
  std::optional<outbox::Metadata> Metadata;
  // Deliveries begun, this one included: 1 on the first delivery.
  int64_t Attempts = 0;
  // Whole seconds, UTC.
  base::Time CreatedAt = base::kZeroTime;
};

// What a publisher passes to Enqueue or EnqueueTx.
struct EnqueueParams {
  std::string Topic;
  std::string Type;
  std::string Payload;
  outbox::Metadata Metadata;  // may be empty
};

// Receives every claimed message. Called from several workers at once, so
// implementations must be safe for concurrent use.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual Status Dispatch(const base::Context& ctx, const Message& message) = 0;
  // Delivers the messages one worker claimed together, in id order, and
  // answers with one result per message. Stops early once `ctx` ends: the
  // messages it never reached get no result (the store offers them again).
  // By default each goes through Dispatch on its own.
  virtual std::vector<Status> DispatchBatch(const base::Context& ctx,
                                            std::span<const Message> messages);
};

// A Dispatcher made of one function; an empty function accepts everything.
class DispatcherFunc final : public Dispatcher {
 public:
  using Fn = std::function<Status(const base::Context&, const Message&)>;
  explicit DispatcherFunc(Fn fn) : fn_(std::move(fn)) {}
  Status Dispatch(const base::Context& ctx, const Message& message) override {
    if (!fn_) return Ok();
    return fn_(ctx, message);
  }

 private:
  Fn fn_;
};

// Accepts every message, so each is deleted on its first delivery.
std::shared_ptr<Dispatcher> NoopDispatcher();

// A dispatch error carrying this kind (anywhere in its chain) asks for
// another delivery that does not count as an attempt.
inline const ErrorKind ErrSoftError{"outbox soft error"};

// Marks `err` as soft; its text stays `err`'s text.
// TODO(base): Error cannot carry a kind, a cause and the cause's own text at
// once, so the soft error keeps the text but not `err` as its cause.
Error SoftError(const Error& err);
// A soft error with no cause: "outbox soft error".
Error SoftError();
inline bool IsSoftError(const Error& err) { return err.Is(ErrSoftError); }

}  // namespace quirn::outbox
