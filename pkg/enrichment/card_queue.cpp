#include "pkg/enrichment/card_queue.h"

#include <utility>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/log/log.h"

namespace quirn::enrichment {
namespace {

log::Logger QueueLog() { return log::Default().With("component", "enrichment"); }

// The state file: {"exchanges": [...]}. Anything unreadable is no exchange.
std::vector<std::string> LoadState(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  auto parsed = base::json::Parse(*text);
  if (!parsed || !parsed->is_object()) {
    QueueLog().Warn("Ignoring unreadable decision card queue", {{"path", path}});
    return out;
  }
  auto list = parsed->find("exchanges");
  if (list == parsed->end() || !list->is_array()) return out;
  for (const auto& id : *list) {
    if (id.is_string() && !id.get<std::string>().empty()) out.push_back(id.get<std::string>());
  }
  return out;
}

}  // namespace

std::shared_ptr<CardQueue> CardQueue::Start(Runner run, CardQueueOptions options) {
  std::shared_ptr<CardQueue> queue(new CardQueue(std::move(run), std::move(options)));
  for (const std::string& id : LoadState(queue->options_.StatePath)) {
    if (Status st = queue->Schedule(id); !st) {
      QueueLog().Warn("Failed to requeue exchange for its decision card",
                      {{"exchangeId", id}, {"error", st.error()}});
    }
  }
  const size_t workers = queue->options_.Workers > 0 ? queue->options_.Workers : 1;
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
  if (stopped_) return Fail("decision card queue stopped");
  if (running_.contains(exchange_id)) return Ok();
  auto it = waiting_.find(exchange_id);
  const uint64_t generation = ++next_generation_;
  if (it != waiting_.end()) {
    // Another change of the same exchange: its quiet interval starts over.
    it->second.timer.Stop();
  } else {
    bool queued_ready = false;
    for (const std::string& id : ready_) queued_ready = queued_ready || id == exchange_id;
    if (queued_ready) return Ok();
    if (sizeLocked() >= options_.Capacity) return Fail(ErrCardQueueFull);
    it = waiting_.try_emplace(exchange_id).first;
    if (Status st = saveLocked(); !st) {
      waiting_.erase(it);
      return st;
    }
  }
  it->second.generation = generation;
  it->second.timer = timers_.After(
      options_.QuietInterval, [this, exchange_id, generation] { due(exchange_id, generation); });
  return Ok();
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
    running_.insert(id);
    lock.unlock();
    run_(lifetime_.first, id);
    lock.lock();
    // A run that the stop may have cut short stays queued for the next
    // start; a second run of a carded exchange costs no model call.
    if (lifetime_.first.Done()) return;
    running_.erase(id);
    if (Status st = saveLocked(); !st) {
      QueueLog().Warn("Failed to save decision card queue", {{"error", st.error()}});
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
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

size_t CardQueue::Size() const {
  std::lock_guard lock(mu_);
  return sizeLocked();
}

size_t CardQueue::sizeLocked() const { return waiting_.size() + ready_.size() + running_.size(); }

Status CardQueue::saveLocked() {
  if (options_.StatePath.empty()) return Ok();
  base::json::OrderedJson list = base::json::OrderedJson::array();
  for (const std::string& id : running_) list.push_back(id);
  for (const std::string& id : ready_) list.push_back(id);
  for (const auto& [id, w] : waiting_) list.push_back(id);
  base::json::OrderedJson state = base::json::OrderedJson::object();
  state["exchanges"] = std::move(list);
  if (Status st = base::WriteFileAtomic(options_.StatePath, base::json::Encode(state) + "\n", 0600);
      !st) {
    return Fail(Wrap(st.error(), "save decision card queue"));
  }
  return Ok();
}

}  // namespace quirn::enrichment
