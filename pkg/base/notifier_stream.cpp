#include "pkg/base/notifier_stream.h"

#include <utility>

namespace quirn::base {

NotifierStream::NotifierStream(std::shared_ptr<Notifier> notifier)
    : notifier_(std::move(notifier)), pump_(WithCancel(Context::Background())) {
  events_pump_ = std::jthread([this] {
    for (;;) {
      Result<FsEvent> event = notifier_->Events().Receive(pump_.first);
      if (!event) {
        if (event.error().Is(ErrChannelClosed)) {
          merged_.TryPush(NotifierItem{NotifierItem::Kind::kEventsClosed, {}, {}});
        }
        return;
      }
      merged_.TryPush(NotifierItem{NotifierItem::Kind::kEvent, std::move(*event), {}});
    }
  });
  errors_pump_ = std::jthread([this] {
    for (;;) {
      Result<Error> error = notifier_->Errors().Receive(pump_.first);
      if (!error) {
        if (error.error().Is(ErrChannelClosed)) {
          merged_.TryPush(NotifierItem{NotifierItem::Kind::kErrorsClosed, {}, {}});
        }
        return;
      }
      merged_.TryPush(NotifierItem{NotifierItem::Kind::kError, {}, std::move(*error)});
    }
  });
}

NotifierStream::~NotifierStream() {
  pump_.second();
  events_pump_ = {};
  errors_pump_ = {};
}

Result<NotifierItem> NotifierStream::Next(const Context& ctx) { return merged_.Receive(ctx); }

}  // namespace quirn::base
