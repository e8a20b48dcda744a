/*
 * Delivers a batch by default as one Dispatch call per message until the context ends, so the
 * results match the leading messages by position. It also builds the accept-all dispatcher and
 * soft errors.
 */
#include "pkg/outbox/message.h"

namespace quirn::outbox {

std::shared_ptr<Dispatcher> NoopDispatcher() {
  return std::make_shared<DispatcherFunc>(DispatcherFunc::Fn());
}

std::vector<Status> Dispatcher::DispatchBatch(const base::Context& ctx,
                                              std::span<const Message> messages) {
  std::vector<Status> results;
  results.reserve(messages.size());
  for (const Message& message : messages) {
    if (ctx.Done()) break;
    results.push_back(Dispatch(ctx, message));
  }
  return results;
}

Error SoftError(const Error& err) { return Error(ErrSoftError, err.message()); }

Error SoftError() { return Error(ErrSoftError); }

}  // namespace quirn::outbox
