/*
 * Moves each scheduled id from a timed wait to a ready list and then to a worker thread, with one
 * mutex guarding all of that state. Schedule puts an id in waiting_, its timer calls due, which
 * moves it to ready_, and work holds it in running_ while the runner executes without the lock.
 * The state file is rewritten when an id enters or is finished, not when it moves between those
 * stages. Stop ends the timers before the workers and joins them.
 */
#include "pkg/enrichment/card_queue.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/log/log.h"

namespace quirn::enrichment {
namespace {

log::Logger QueueLog() { return log::Default().With("component", "enrichment"); }

// The state file: {"<key>": [...]}. Anything unreadable is no id.
std::vector<std::string> LoadState(const std::string& path, const std::string& name,
                                   const std::string& key) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  // No file is the normal first start, so it passes without the warning that text which does not
  // parse gets.
  auto text = base::ReadFile(path);
  if (!text) return out;
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) {
    QueueLog().Warn(fmt::format("Ignoring unreadable {} queue", name), {{"path", path}});
    return out;
  }
  auto list = parsed->find(key);
  if (list == parsed->end() || !list->is_array()) return out;
  for (const auto& id : *list) {
    if (id.is_string() && !id.get<std::string>().empty()) out.push_back(id.get<std::string>());
  }
  return out;
}

}  // namespace

std::shared_ptr<CardQueue> CardQueue::Start(Runner run, CardQueueOptions options) {
  std::shared_ptr<CardQueue> queue(new CardQueue(std::move(run), std::move(options)));
  const CardQueueOptions& o = queue->options_;
  // Goes through Schedule like any new id, so a duplicate in the file only restarts its own
  // interval, and ids beyond Capacity are logged and not taken.
  for (const std::string& id : LoadState(o.StatePath, o.Name, o.StateKey)) {
    if (Status st = queue->Schedule(id); !st) {
      QueueLog().Warn(fmt::format("Failed to requeue {}", o.Name),
                      {{"id", id}, {"error", st.error()}});
    }
  }
  const size_t workers = queue->options_.Workers > 0 ? queue->options_.Workers : 1;
  // New workers block on mu_ until workers_ is filled. They hold a plain pointer, since a shared
  // one would keep the queue alive and its destructor, which joins them, would never run.
  std::lock_guard lock(queue->mu_);
  for (size_t i = 0; i < workers; ++i)
    queue->workers_.emplace_back([q = queue.get()] { q->work(); });
  return queue;
}

CardQueue::CardQueue(Runner run, CardQueueOptions options)
    : run_(std::move(run)),
      options_(std::move(options)),
      clock_(options_.Clock ? *options_.Clock : base::RealClock()),
      timers_(clock_),
      lifetime_(base::WithCancel(base::Context::Background())) {}

CardQueue::~CardQueue() { Stop(); }

Status CardQueue::Schedule(const std::string& exchange_id) {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(fmt::format("{} queue stopped", options_.Name));
  if (running_.contains(exchange_id)) {
    // Already in the state file as running.
    if (options_.RerunIfScheduledWhileRunning) again_.insert(exchange_id);
    return Ok();
  }
  auto it = waiting_.find(exchange_id);
  if (it == waiting_.end()) {
    bool queued_ready = false;
    // An id already due keeps its place; arming it again would put it in waiting_ and ready_ at
    // once and count it twice.
    for (const std::string& id : ready_) queued_ready = queued_ready || id == exchange_id;
    if (queued_ready) return Ok();
    if (sizeLocked() >= options_.Capacity) {
      return Fail(Error(ErrCardQueueFull, fmt::format("{} queue is full", options_.Name)));
    }
    // Inserted before the save because saveLocked writes what the containers hold; a failed save
    // takes it out again, so the caller's error means nothing was queued.
    it = waiting_.try_emplace(exchange_id).first;
    if (Status st = saveLocked(); !st) {
      waiting_.erase(it);
      return st;
    }
  }
  // A new id, or another change of a waiting one: its quiet interval starts
  // over.
  armLocked(exchange_id);
  return Ok();
}

void CardQueue::armLocked(const std::string& exchange_id) {
  Waiting& w = waiting_[exchange_id];
  w.timer.Stop();
  // The counter is shared by all ids and never reset, so a late timer cannot match an entry that
  // was erased and created anew. With generations 1 and then 2 for one id, a callback carrying 1
  // returns from due without effect.
  const uint64_t generation = ++next_generation_;
  w.generation = generation;
  w.timer = timers_.After(options_.QuietInterval,
                          [this, exchange_id, generation] { due(exchange_id, generation); });
}

void CardQueue::due(const std::string& exchange_id, uint64_t generation) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(exchange_id);
  // A later change restarted the interval after this timer had fired.
  if (it == waiting_.end() || it->second.generation != generation) return;
  waiting_.erase(it);
  ready_.push_back(exchange_id);
  wake_.notify_one();
}

void CardQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || !ready_.empty(); });
    if (stopped_) return;
    std::string id = std::move(ready_.front());
    ready_.pop_front();
    // Entered before the lock is released, so that Schedule sees the run and saves made meanwhile
    // still list the id.
    running_.insert(id);
    lock.unlock();
    run_(lifetime_.first, id);
    lock.lock();
    // A run that the stop may have cut short stays queued for the next
    // start; a second run of a carded exchange costs no model call.
    if (stopped_ || lifetime_.first.Done()) return;
    running_.erase(id);
    // Scheduled again while it ran: it waits once more, still in the state
    // file.
    if (again_.erase(id) > 0) {
      armLocked(id);
      continue;
    }
    // After a failed save the file still names the finished id, which a restart would run again
    // unless a later save succeeds.
    if (Status st = saveLocked(); !st) {
      QueueLog().Warn(fmt::format("Failed to save {} queue", options_.Name),
                      {{"error", st.error()}});
    }
  }
}

void CardQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // The timers first: a firing one takes mu_.
  timers_.Stop();
  lifetime_.second();
  wake_.notify_all();
  // Joined without mu_, which each worker needs again when its run returns.
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

size_t CardQueue::Size() const {
  std::lock_guard lock(mu_);
  return sizeLocked();
}

// An id is in just one of the three at a time, so the sum counts it once; again_ only marks ids
// already in running_.
size_t CardQueue::sizeLocked() const { return waiting_.size() + ready_.size() + running_.size(); }

Status CardQueue::saveLocked() {
  if (options_.StatePath.empty()) return Ok();
  base::json::OrderedJson list = base::json::OrderedJson::array();
  for (const std::string& id : running_) list.push_back(id);
  for (const std::string& id : ready_) list.push_back(id);
  for (const auto& [id, w] : waiting_) list.push_back(id);
  base::json::OrderedJson state = base::json::OrderedJson::object();
  state[options_.StateKey] = std::move(list);
  if (Status st = base::WriteFileAtomic(options_.StatePath, base::json::Encode(state) + "\n", 0600);
      !st) {
    return Fail(Wrap(st.error(), fmt::format("save {} queue", options_.Name)));
  }
  return Ok();
}

}  // namespace quirn::enrichment
