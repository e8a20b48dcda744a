/*
 * Merges a notifier's two channels into one queue by running a blocking receive loop per channel.
 * Order is kept within each channel, while events and errors interleave as the pumps happen to
 * run. A closed channel becomes a closing item, and these items tell Drain when nothing more can
 * come.
 */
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
        // Cancelling the pump context also ends Receive, but then no closing item is pushed, as
        // the channel itself has not ended.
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
  // Assigning an empty jthread joins the old one, so the cancel must come first or a pump blocked
  // in Receive would never finish.
  events_pump_ = {};
  errors_pump_ = {};
}

Result<NotifierItem> NotifierStream::Next(const Context& ctx) {
  Result<NotifierItem> item = merged_.Receive(ctx);
  // The flags are plain bools without a lock, so Next and Drain must not run at the same time.
  if (item && item->kind == NotifierItem::Kind::kEventsClosed) events_ended_ = true;
  if (item && item->kind == NotifierItem::Kind::kErrorsClosed) errors_ended_ = true;
  return item;
}

void NotifierStream::Drain(const std::function<void(const FsEvent&)>& each) {
  notifier_->CloseAfterQueued();
  // If Next already returned the events' end, only the errors' end is awaited; waiting for both
  // again would block forever.
  while (!events_ended_ || !errors_ended_) {
    // Each pump ends with a closing item once the notifier is closed.
    Result<NotifierItem> item = merged_.Receive(Context::Background());
    if (!item) return;
    switch (item->kind) {
      case NotifierItem::Kind::kEvent:
        each(item->event);
        break;
      case NotifierItem::Kind::kError:
        // Errors are dropped here, since only events are handed on.
        break;
      case NotifierItem::Kind::kEventsClosed:
        events_ended_ = true;
        break;
      case NotifierItem::Kind::kErrorsClosed:
        errors_ended_ = true;
        break;
    }
  }
}

}  // namespace quirn::base
