/*
 * Two threads each block on one notifier channel and forward what they receive into a single
 * merged channel that Next reads, so nothing fixes the order between an event and an error
 * arriving together.
 */
#include "tarnwick-cli/pkg/providers/claudecode/notifier_stream.h"

#include <utility>

namespace tarnwick::claudecode {

NotifierStream::NotifierStream(std::shared_ptr<quirn::base::Notifier> notifier)
    : notifier_(std::move(notifier)),
      pump_(quirn::base::WithCancel(quirn::base::Context::Background())) {
  events_pump_ = std::jthread([this] {
    for (;;) {
      quirn::Result<quirn::base::FsEvent> event = notifier_->Events().Receive(pump_.first);
      if (!event) {
        // Cancelling pump_ also fails the receive, but that is no end of the channel, so the
        // thread then leaves without an item.
        if (event.error().Is(quirn::base::ErrChannelClosed)) {
          merged_.TryPush(NotifierItem{NotifierItem::Kind::kEventsClosed, {}, {}});
        }
        return;
      }
      merged_.TryPush(NotifierItem{NotifierItem::Kind::kEvent, std::move(*event), {}});
    }
  });
  errors_pump_ = std::jthread([this] {
    for (;;) {
      quirn::Result<quirn::Error> error = notifier_->Errors().Receive(pump_.first);
      if (!error) {
        if (error.error().Is(quirn::base::ErrChannelClosed)) {
          merged_.TryPush(NotifierItem{NotifierItem::Kind::kErrorsClosed, {}, {}});
        }
        return;
      }
      merged_.TryPush(NotifierItem{NotifierItem::Kind::kError, {}, std::move(*error)});
    }
  });
}

NotifierStream::~NotifierStream() {
  // Must come first: assigning an empty jthread joins the old one, and the lambdas take no stop
  // token, so a pump blocked in Receive would hold up the join.
  pump_.second();
  events_pump_ = {};
  errors_pump_ = {};
}

quirn::Result<NotifierItem> NotifierStream::Next(const quirn::base::Context& ctx) {
  return merged_.Receive(ctx);
}

}  // namespace tarnwick::claudecode
