#include "pkg/outbox/message.h"

namespace quirn::outbox {

std::shared_ptr<Dispatcher> NoopDispatcher() {
  return std::make_shared<DispatcherFunc>(DispatcherFunc::Fn());
}

Error SoftError(const Error& err) { return Error(ErrSoftError, err.message()); }

Error SoftError() { return Error(ErrSoftError); }

}  // namespace quirn::outbox
