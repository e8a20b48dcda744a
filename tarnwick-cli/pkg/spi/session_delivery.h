// Hands a provider's session snapshots to its callback off the scanning
// thread, one at a time and in the order they were taken. Snapshots of one
// session are whole, so a snapshot still waiting when a newer one of the same
// session arrives is replaced by it: a receiver never gets an older state of
// a session after a newer one.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "pkg/base/task_group.h"
#include "tarnwick-cli/pkg/spi/provider.h"

namespace tarnwick::spi {

class SessionDelivery {
 public:
  // `label` names the provider in the log line of a callback that throws;
  // `panic_message` is that line's message.
  SessionDelivery(SessionCallback callback, std::string label,
                  std::string panic_message = "Session callback panicked");
  ~SessionDelivery();  // waits for the delivery under way
  SessionDelivery(const SessionDelivery&) = delete;
  SessionDelivery& operator=(const SessionDelivery&) = delete;

  void Deliver(AgentChatSession session);
  // Waits until every snapshot handed over so far has been delivered.
  void Wait();

 private:
  void drain();

  const SessionCallback callback_;
  const std::string label_;
  const std::string panic_message_;
  std::mutex mu_;
  std::deque<std::string> order_;                    // sessions waiting, oldest first
  std::map<std::string, AgentChatSession> waiting_;  // newest snapshot per session
  bool draining_ = false;
  quirn::base::TaskGroup tasks_;
};

}  // namespace tarnwick::spi
