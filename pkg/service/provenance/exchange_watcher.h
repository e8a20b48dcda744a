// ExchangeWatcher: one snapshot of the episode's documents at the end of each
// agent exchange. It learns of exchanges through attributed file changes
// (the correlation matches); an exchange counts as finished when a change of
// another exchange is matched ("exchange"), after a quiet spell with no match
// ("exchange_idle"), or when the watcher stops ("exchange_idle").
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/actor/actor.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/timer.h"
#include "pkg/snapshot/service.h"

namespace quirn::service {

// What the outbox subscriber hands to the watcher.
class ExchangeWatcherSink {
 public:
  virtual ~ExchangeWatcherSink() = default;
  virtual void OnCorrelationMatch(const std::string& exchange_id, const std::string& session_id,
                                  const std::string& file_path) = 0;
};

// Names an exchange for its snapshot; empty when it knows no title.
class ExchangeTitleProvider {
 public:
  virtual ~ExchangeTitleProvider() = default;
  virtual std::string GetExchangeTitle(const base::Context& ctx, const std::string& episode,
                                       const std::string& exchange_id,
                                       const std::string& session_id) = 0;
};

inline constexpr std::chrono::seconds kExchangeIdleTimeout{30};

class ExchangeWatcher final : public ExchangeWatcherSink,
                              public std::enable_shared_from_this<ExchangeWatcher> {
 public:
  // `titles` may be null. The idle timer runs on `timers` and reads its
  // clock; the owner of `timers` stops it after the watcher.
  ExchangeWatcher(std::shared_ptr<snapshot::SnapshotCreator> snapshots,
                  std::shared_ptr<ExchangeTitleProvider> titles,
                  std::shared_ptr<actor::Resolver> actor, base::Clock::Duration idle_timeout,
                  std::shared_ptr<base::TimerService> timers);
  ~ExchangeWatcher() override = default;
  ExchangeWatcher(const ExchangeWatcher&) = delete;
  ExchangeWatcher& operator=(const ExchangeWatcher&) = delete;

  void Start();
  // Takes a final snapshot of a tracked exchange. A stopped watcher is not
  // started again.
  void Stop();
  void SetActiveEpisode(const std::string& episode);
  // Snapshots under `ctx` when this match ends the tracked exchange.
  void OnCorrelationMatch(const base::Context& ctx, const std::string& exchange_id,
                          const std::string& session_id, const std::string& file_path);
  void OnCorrelationMatch(const std::string& exchange_id, const std::string& session_id,
                          const std::string& file_path) override;

 private:
  void armIdleTimerLocked(base::Clock::Duration d);
  void onIdleTimeout();
  Status createSnapshotForExchangeLocked(const base::Context& ctx, const std::string& exchange_id,
                                         const std::string& session_id, const std::string& trigger);

  const std::shared_ptr<snapshot::SnapshotCreator> snapshots_;
  const std::shared_ptr<ExchangeTitleProvider> titles_;
  const std::shared_ptr<actor::Resolver> actor_;
  const base::Clock::Duration idle_timeout_;
  const std::shared_ptr<base::TimerService> timers_;

  std::mutex mu_;  // guards everything below; held while snapshotting
  std::string active_episode_;
  std::string last_exchange_id_;
  std::string last_session_id_;
  base::Clock::SteadyTime last_activity_{};
  base::Timer idle_timer_;
  bool has_timer_ = false;
  bool running_ = false;
};

std::shared_ptr<ExchangeWatcher> NewExchangeWatcher(
    std::shared_ptr<snapshot::SnapshotCreator> snapshots,
    std::shared_ptr<ExchangeTitleProvider> titles, std::shared_ptr<actor::Resolver> actor,
    base::Clock::Duration idle_timeout, std::shared_ptr<base::TimerService> timers);

}  // namespace quirn::service
