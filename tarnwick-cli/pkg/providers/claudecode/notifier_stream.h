// One ordered stream over a Notifier's event and error channels, so a watch
// loop can wait on both (and on its context) with a single call.
//
// TODO(base): a wait on several channels at once belongs in pkg/base
// (channel.h or notifier.h); until then two pump threads merge them here.
#pragma once

#include <memory>
#include <thread>
#include <utility>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/notifier.h"

namespace tarnwick::claudecode {

struct NotifierItem {
  enum class Kind { kEvent, kError, kEventsClosed, kErrorsClosed };
  Kind kind = Kind::kEvent;
  quirn::base::FsEvent event;
  quirn::Error error;
};

class NotifierStream {
 public:
  explicit NotifierStream(std::shared_ptr<quirn::base::Notifier> notifier);
  // Stops and joins the pumps; the notifier itself is left as it is.
  ~NotifierStream();
  NotifierStream(const NotifierStream&) = delete;
  NotifierStream& operator=(const NotifierStream&) = delete;

  // The next event, error or end of one of the two channels (each end is
  // reported once); the context's error when it ends first.
  quirn::Result<NotifierItem> Next(const quirn::base::Context& ctx);

 private:
  std::shared_ptr<quirn::base::Notifier> notifier_;
  quirn::base::Channel<NotifierItem> merged_;
  // The pumps' own context, cancelled when the stream goes away.
  std::pair<quirn::base::Context, quirn::base::CancelFunc> pump_;
  std::jthread events_pump_;
  std::jthread errors_pump_;
};

}  // namespace tarnwick::claudecode
