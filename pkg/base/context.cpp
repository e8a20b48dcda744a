/*
 * Implements cancellation as a tree of shared states, each moving once from no error to a final
 * one. Finish makes that move, wakes waiters, signals the eventfd and runs callbacks. A child
 * registers a callback with its parent, so ending a parent runs down the tree on the same thread.
 * Deadlines go to one detached thread that calls Finish when they pass. Callbacks and the deadline
 * queue refer to states weakly and so do not keep them alive; a null state stands for Background.
 */
#include "pkg/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace quirn::base {
namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  const ErrorKind* err = nullptr;  // set once when done
  // Set only while WithCancel or WithDeadline builds the context, which is why Deadline reads it
  // without the lock.
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because CancelRegistration uses id 0 to mean that it holds nothing.
  uint64_t next_id = 1;
  int fd = -1;
  // Keeps this child registered with its parent until it is done.
  CancelRegistration parent_registration;

  ~ContextState() {
    if (fd >= 0) ::close(fd);
  }

  // Marks the state done with `kind`; runs callbacks outside the lock.
  void Finish(const ErrorKind& kind) {
    // Both are declared outside the locked scope so that they are destroyed after mu is released;
    // destroying released locks the parent's mutex.
    std::map<uint64_t, std::function<void()>> to_run;
    CancelRegistration released;
    {
      std::lock_guard lock(mu);
      // The first end wins: a cancel after the deadline leaves ErrDeadlineExceeded in place and
      // runs no callback twice.
      if (err != nullptr) return;
      err = &kind;
      to_run.swap(callbacks);
      released = std::move(parent_registration);
      if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      }
    }
    // Members are still used after unlocking, so the caller must hold a shared_ptr to this state
    // throughout.
    cv.notify_all();
    for (auto& [id, fn] : to_run) fn();
  }
};

namespace {

// One thread serves every context deadline, so deadlines cost no thread each.
class DeadlineService {
 public:
  static DeadlineService& Instance() {
    static auto* service = new DeadlineService();  // lives for the process
    return *service;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<ContextState> state) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      // The thread sleeps until the earliest deadline; only a new earliest
      // one needs to wake it, which spares a dial or a request the wake-up
      // of another thread.
      earliest = queue_.empty() || when < queue_.top().when;
      // Cancelling does not remove an entry. It stays until its time comes, when the weak pointer
      // is empty or Finish returns early.
      queue_.push(Item{when, std::move(state)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    if (earliest) cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Copied because the wait releases the lock, and an Add meanwhile may move the heap's items.
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Item item = queue_.top();
      queue_.pop();
      // Callbacks run by Finish may create deadlines and so call Add, which needs mu_. A slow
      // callback delays all later deadlines.
      lock.unlock();
      if (auto state = item.state.lock()) state->Finish(ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // std::greater turns the default largest-first order around, so top is the earliest deadline.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace internal

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // Unregisters the callback held so far. Clearing the source's id afterwards keeps its
    // destructor from erasing the moved one.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mu);
    // Finds nothing if Finish has already taken the callbacks, so a callback may still be running,
    // or yet to run, after Reset returns.
    state->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->err != nullptr;
}

Status Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  if (state_->err == nullptr) return {};
  return Fail(*state_->err);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends; block forever as a cancelled wait would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err != nullptr; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

bool Context::WaitUntil(Clock::time_point when) const {
  if (!state_) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock lock(state_->mu);
  // The predicate is checked once more at the timeout, so a context that ended just then still
  // gives true.
  return state_->cv.wait_until(lock, when, [&] { return state_->err != nullptr; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    // Check and insert share one lock; otherwise Finish could take the callbacks in between and
    // this one would never run.
    std::lock_guard lock(state_->mu);
    if (state_->err == nullptr) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

int Context::Fd() const {
  if (!state_) return -1;
  std::lock_guard lock(state_->mu);
  if (state_->fd < 0) {
    // A context that is already done starts the counter at 1, readable at once, since Finish will
    // not write again.
    state_->fd = ::eventfd(state_->err != nullptr ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->fd;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<internal::ContextState>();
  if (parent.state_) state->deadline = parent.state_->deadline;
  std::weak_ptr<internal::ContextState> weak = state;
  if (parent.state_) {
    // The parent holds only a weak reference, so a dropped child is freed.
    std::weak_ptr<internal::ContextState> weak_parent = parent.state_;
    CancelRegistration reg = parent.OnCancel([weak, weak_parent] {
      auto s = weak.lock();
      if (!s) return;
      const ErrorKind* kind = &ErrCanceled;
      if (auto p = weak_parent.lock()) {
        std::lock_guard lock(p->mu);
        if (p->err != nullptr) kind = p->err;
      }
      // Runs after the parent's lock is released, because Finish drops the registration and that
      // locks the parent again.
      s->Finish(*kind);
    });
    std::unique_lock lock(state->mu);
    // The parent may have finished the child already. Then reg is not stored and unregisters
    // itself at the end of this block, after the lock is gone.
    if (state->err == nullptr) state->parent_registration = std::move(reg);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Finish(ErrCanceled);
  };
  return {Context(std::move(state), parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline) {
  auto parent_deadline = parent.Deadline();
  // With 5s left on the parent and 10s asked for, the child reports the parent's deadline and ends
  // through it.
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first; the child needs no deadline of its own.
    return WithCancel(parent);
  }
  auto [ctx, cancel] = WithCancel(parent);
  ctx.state_->deadline = deadline;
  // A deadline already past ends the child before it is returned, without waiting for the service
  // thread.
  if (Context::Clock::now() >= deadline) {
    ctx.state_->Finish(ErrDeadlineExceeded);
  } else {
    internal::DeadlineService::Instance().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Status SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace quirn::base
