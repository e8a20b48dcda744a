// One ordered stream over a Notifier's event and error channels, so a watch
// loop can wait on both (and on its context) with a single call.
// Two pump threads merge the channels.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/notifier.h"

namespace quirn::base {

struct NotifierItem {
  enum class Kind { kEvent, kError, kEventsClosed, kErrorsClosed };
  Kind kind = Kind::kEvent;
  FsEvent event;
  Error error;
};

class NotifierStream {
 public:
  explicit NotifierStream(std::shared_ptr<Notifier> notifier);
  // Stops and joins the pumps; the notifier itself is left as it is.
  ~NotifierStream();
  NotifierStream(const NotifierStream&) = delete;
  NotifierStream& operator=(const NotifierStream&) = delete;

  // The next event, error or end of one of the two channels (each end is
  // reported once); the context's error when it ends first.
  Result<NotifierItem> Next(const Context& ctx);

  // Ends the watch without losing what it has seen: closes the notifier once
  // it has read the kernel's queue and hands every event still on the way to
  // `each`, in order, returning when both channels have ended. For a watch
  // loop whose stop signal fired before it read the events of the last
  // changes.
  void Drain(const std::function<void(const FsEvent&)>& each);

 private:
  std::shared_ptr<Notifier> notifier_;
  Channel<NotifierItem> merged_;
  // The pumps' own context, cancelled when the stream goes away.
  std::pair<Context, CancelFunc> pump_;
  std::jthread events_pump_;
  std::jthread errors_pump_;
  // Which ends Next has reported already, so that Drain does not wait for them.
  bool events_ended_ = false;
  bool errors_ended_ = false;
};

}  // namespace quirn::base
