/*
 * Tracks at most one exchange at a time and has it snapshotted when another exchange's match, the
 * idle timer or Stop ends it. Matches count only while the watcher runs; each one stamps the
 * activity time, replaces the tracked ids and re-arms the timer. All three endings meet in
 * createSnapshotForExchangeLocked, which runs under the mutex, so a slow snapshot makes other
 * callers wait. The tracked ids are cleared only after a successful idle snapshot.
 */
#include "pkg/service/provenance/exchange_watcher.h"

#include <utility>

#include "pkg/log/log.h"

namespace quirn::service {
namespace {

// Bounds the idle and final snapshots, which have no caller's context to limit them. Snapshots set
// off by a match run under the context of that match instead.
constexpr std::chrono::seconds kSnapshotDeadline{5};

log::Logger Logger() { return log::Default().With("component", "exchange_watcher"); }

}  // namespace

// A null `actor` is replaced by a default resolver, so actor_ is used without a check later.
// `snapshots` and `timers` are also used unchecked and must not be null.
ExchangeWatcher::ExchangeWatcher(std::shared_ptr<snapshot::SnapshotCreator> snapshots,
                                 std::shared_ptr<ExchangeTitleProvider> titles,
                                 std::shared_ptr<actor::Resolver> actor,
                                 base::Clock::Duration idle_timeout,
                                 std::shared_ptr<base::TimerService> timers)
    : snapshots_(std::move(snapshots)),
      titles_(std::move(titles)),
      actor_(actor ? std::move(actor) : std::make_shared<actor::Resolver>()),
      idle_timeout_(idle_timeout),
      timers_(std::move(timers)) {}

// Shared ownership is required: the idle timer reaches the watcher through weak_from_this, which
// stays empty for an object no shared_ptr owns, and the timer would then do nothing.
std::shared_ptr<ExchangeWatcher> NewExchangeWatcher(
    std::shared_ptr<snapshot::SnapshotCreator> snapshots,
    std::shared_ptr<ExchangeTitleProvider> titles, std::shared_ptr<actor::Resolver> actor,
    base::Clock::Duration idle_timeout, std::shared_ptr<base::TimerService> timers) {
  return std::make_shared<ExchangeWatcher>(std::move(snapshots), std::move(titles),
                                           std::move(actor), idle_timeout, std::move(timers));
}

void ExchangeWatcher::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  Logger().Info("Exchange watcher started");
}

void ExchangeWatcher::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  // Cleared under the mutex, so a timer run already waiting for it returns at once afterwards. It
  // also makes a second Stop return early, which matters because the tracked ids are not cleared
  // here.
  running_ = false;
  if (has_timer_) idle_timer_.Stop();
  has_timer_ = false;
  if (!last_exchange_id_.empty()) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSnapshotDeadline);
    if (Status st = createSnapshotForExchangeLocked(ctx, last_exchange_id_, last_session_id_,
                                                    std::string(snapshot::kTriggerExchangeIdle));
        !st) {
      Logger().Warn("Failed to create final exchange snapshot on stop",
                    {{"exchangeId", last_exchange_id_}, {"error", st.error()}});
    }
    cancel();
  }
  Logger().Info("Exchange watcher stopped");
}

// Does not end the tracked exchange. The episode is read when a snapshot is made, so an exchange
// begun earlier is filed under the episode active at that moment.
void ExchangeWatcher::SetActiveEpisode(const std::string& episode) {
  std::lock_guard lock(mu_);
  active_episode_ = episode;
}

void ExchangeWatcher::OnCorrelationMatch(const std::string& exchange_id,
                                         const std::string& session_id,
                                         const std::string& file_path) {
  OnCorrelationMatch(base::Context::Background(), exchange_id, session_id, file_path);
}

void ExchangeWatcher::OnCorrelationMatch(const base::Context& ctx, const std::string& exchange_id,
                                         const std::string& session_id,
                                         const std::string& file_path) {
  std::lock_guard lock(mu_);
  if (!running_) return;
  // Taken before any snapshot below, so time spent on that snapshot counts as idle time.
  last_activity_ = timers_->clock().SteadyNow();
  Logger().Debug("Correlation match received", {{"exchangeId", exchange_id},
                                                {"sessionId", session_id},
                                                {"filePath", file_path},
                                                {"lastExchangeId", last_exchange_id_}});
  // An empty id means nothing is tracked. Matches A, A, B give one snapshot, of A, when B arrives;
  // repeated matches of A just refresh the timer.
  if (!last_exchange_id_.empty() && last_exchange_id_ != exchange_id) {
    Logger().Info("New exchange detected, snapshotting previous exchange",
                  {{"previousExchangeId", last_exchange_id_}, {"newExchangeId", exchange_id}});
    if (Status st = createSnapshotForExchangeLocked(ctx, last_exchange_id_, last_session_id_,
                                                    std::string(snapshot::kTriggerExchange));
        !st) {
      Logger().Warn("Failed to create exchange snapshot",
                    {{"exchangeId", last_exchange_id_}, {"error", st.error()}});
    }
  }
  // Done even when the snapshot failed, so the previous exchange is not tried again.
  last_exchange_id_ = exchange_id;
  last_session_id_ = session_id;
  armIdleTimerLocked(idle_timeout_);
}

void ExchangeWatcher::armIdleTimerLocked(base::Clock::Duration d) {
  if (has_timer_) idle_timer_.Stop();
  // The timer may fire after Stop or after a newer match re-armed it; the
  // checks at the start of onIdleTimeout make such runs harmless.
  std::weak_ptr<ExchangeWatcher> weak = weak_from_this();
  // The weak pointer keeps a pending timer from prolonging the watcher's life.
  idle_timer_ = timers_->After(d, [weak] {
    if (auto self = weak.lock()) self->onIdleTimeout();
  });
  has_timer_ = true;
}

void ExchangeWatcher::onIdleTimeout() {
  std::lock_guard lock(mu_);
  if (!running_ || last_exchange_id_.empty()) return;
  const base::Clock::Duration idle = timers_->clock().SteadyNow() - last_activity_;
  // With a 30 s timeout and matches at 0 s and 20 s, a leftover run at 30 s sees 10 s of idleness
  // and takes no snapshot. It re-arms for the full timeout, not for the remainder.
  if (idle < idle_timeout_) {
    armIdleTimerLocked(idle_timeout_);
    return;
  }
  Logger().Info("Idle timeout reached, snapshotting current exchange",
                {{"exchangeId", last_exchange_id_}, {"idleDuration", idle}});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSnapshotDeadline);
  Status st = createSnapshotForExchangeLocked(ctx, last_exchange_id_, last_session_id_,
                                              std::string(snapshot::kTriggerExchangeIdle));
  cancel();
  has_timer_ = false;
  if (!st) {
    // Left tracked with no timer: the next exchange's match or Stop takes it.
    Logger().Warn("Failed to create idle exchange snapshot",
                  {{"exchangeId", last_exchange_id_}, {"error", st.error()}});
    return;
  }
  // The next match then starts afresh. A later match of this same exchange tracks it again and can
  // lead to a further snapshot.
  last_exchange_id_.clear();
  last_session_id_.clear();
}

// The caller holds mu_. A failure is returned unlogged, and each caller logs it in its own words.
Status ExchangeWatcher::createSnapshotForExchangeLocked(const base::Context& ctx,
                                                        const std::string& exchange_id,
                                                        const std::string& session_id,
                                                        const std::string& trigger) {
  const std::string episode = active_episode_.empty() ? "main" : active_episode_;
  const actor::Info actor = actor_->Get();
  std::string title =
      titles_ ? titles_->GetExchangeTitle(ctx, episode, exchange_id, session_id) : std::string();
  // Without a provider's title, the first 8 characters of the id serve, or the whole id if
  // shorter: "abcdefgh-1234" gives "Exchange abcdefgh", plus " (idle)" for the idle trigger. A
  // provider's title gets no suffix.
  if (title.empty()) {
    title = "Exchange " + exchange_id.substr(0, 8);
    if (trigger == snapshot::kTriggerExchangeIdle) title += " (idle)";
  }
  auto created = snapshots_->Create(ctx, snapshot::CreateOptions{.EpisodeName = episode,
                                                                 .TriggerType = trigger,
                                                                 .SessionID = session_id,
                                                                 .Title = title,
                                                                 .ActorUsername = actor.Username,
                                                                 .ActorHost = actor.Hostname});
  if (!created) return Fail(created.error());
  Logger().Info("Created exchange snapshot",
                {{"snapshotId", created->SnapshotID},
                 {"exchangeId", exchange_id},
                 {"trigger", trigger},
                 {"documentCount", static_cast<int64_t>(created->DocumentHeads.size())}});
  return Ok();
}

}  // namespace quirn::service
