/*
 * Deliver stores a snapshot under its session id and starts a drain task unless one is running;
 * drain takes sessions from the front of the queue until none is left. order_ and waiting_ change
 * together under mu_, so an id is queued exactly while it has a waiting snapshot. The callback
 * runs with mu_ released, so Deliver can be called meanwhile.
 */
#include "tarnwick-cli/pkg/spi/session_delivery.h"

#include <exception>
#include <utility>

#include "pkg/log/log.h"

namespace tarnwick::spi {

SessionDelivery::SessionDelivery(SessionCallback callback, std::string label,
                                 std::string panic_message)
    : callback_(std::move(callback)),
      label_(std::move(label)),
      panic_message_(std::move(panic_message)) {}

SessionDelivery::~SessionDelivery() { tasks_.Wait(); }

void SessionDelivery::Deliver(AgentChatSession session) {
  if (!callback_) return;
  std::lock_guard lock(mu_);
  // Copied first, because the session is moved from in the next statement.
  const std::string id = session.SessionID;
  auto [it, fresh] = waiting_.insert_or_assign(id, std::move(session));
  // A replaced snapshot keeps its session's place in the queue.
  if (fresh) order_.push_back(id);
  if (draining_) return;
  draining_ = true;
  tasks_.Spawn([this](const quirn::base::Context&) { drain(); });
}

void SessionDelivery::drain() {
  for (;;) {
    AgentChatSession next;
    {
      std::lock_guard lock(mu_);
      if (order_.empty()) {
        // Cleared under the lock that saw the queue empty: a concurrent Deliver either queued its
        // snapshot before this check or starts a new task.
        draining_ = false;
        return;
      }
      auto it = waiting_.find(order_.front());
      order_.pop_front();
      next = std::move(it->second);
      waiting_.erase(it);
    }
    try {
      callback_(next);
    } catch (const std::exception& e) {
      quirn::log::Error(
          panic_message_,
          {{"component", label_}, {"panic", e.what()}, {"sessionId", next.SessionID}});
    } catch (...) {
      quirn::log::Error(
          panic_message_,
          {{"component", label_}, {"panic", "unknown exception"}, {"sessionId", next.SessionID}});
    }
  }
}

void SessionDelivery::Wait() { tasks_.Wait(); }

}  // namespace tarnwick::spi
