// Channel<T>: a queue between threads, bounded or unbounded, closable, with
// blocking operations that end when their context does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::base {

// What Receive gives once a closed channel is drained, and Push on a closed channel.
inline const ErrorKind ErrChannelClosed{"channel closed"};

namespace internal {

// Shared with cancel callbacks, which may still run after the wait that
// registered them returned and the channel is gone.
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  size_t capacity;
  bool closed = false;

  explicit ChannelState(size_t cap) : capacity(cap) {}
  bool FullLocked() const { return items.size() >= capacity; }
};

// Wakes the channel's waiters when `ctx` ends. Taking the lock before
// notifying orders the wake-up after any waiter's check of Done(), so none is lost.
template <typename T>
CancelRegistration WakeOnCancel(const Context& ctx, const std::shared_ptr<ChannelState<T>>& state) {
  std::weak_ptr<ChannelState<T>> weak = state;
  return ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard lock(s->mu); }
      s->not_empty.notify_all();
      s->not_full.notify_all();
    }
  });
}

}  // namespace internal

template <typename T>
class Channel {
  using State = internal::ChannelState<T>;

 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // An unbounded channel, or one holding at most `capacity` items (at least one).
  explicit Channel(size_t capacity = kUnbounded)
      : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Each operation below holds its own reference to the state, so one whose
  // item lets another thread finish and destroy the channel stays safe while
  // it notifies.

  // Adds `value`, waiting for room while the channel is full. ErrChannelClosed
  // once closed; the context's error when it ends first (checked before room).
  Status Push(const Context& ctx, T value) {
    std::shared_ptr<State> state = state_;
    State& s = *state;
    {
      std::unique_lock lock(s.mu);
      if (s.closed) return Fail(ErrChannelClosed);
      if (ctx.Done()) return ctx.Err();
      if (!s.FullLocked()) return PushLocked(s, lock, std::move(value));
    }
    // Registered without the lock: OnCancel calls back at once when ctx is done.
    CancelRegistration registration = internal::WakeOnCancel(ctx, state);
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.closed) return Fail(ErrChannelClosed);
      if (ctx.Done()) {
        // A notification meant for a pusher may have woken this one; pass it on.
        if (!s.FullLocked()) s.not_full.notify_one();
        return ctx.Err();
      }
      if (!s.FullLocked()) return PushLocked(s, lock, std::move(value));
      s.not_full.wait(lock);
    }
  }

  // Adds `value` when there is room; false (and `value` dropped) when the
  // channel is full or closed.
  bool TryPush(T value) {
    std::shared_ptr<State> state = state_;
    std::unique_lock lock(state->mu);
    if (state->closed || state->FullLocked()) return false;
    PushLocked(*state, lock, std::move(value));
    return true;
  }

  // Takes the oldest item, waiting while the channel is empty. After Close the
  // remaining items are still delivered, then ErrChannelClosed. The context's
  // error when it ends first (checked before items).
  Result<T> Receive(const Context& ctx) {
    std::shared_ptr<State> state = state_;
    State& s = *state;
    {
      std::unique_lock lock(s.mu);
      if (ctx.Done()) return Fail(ctx.Err().error());
      if (!s.items.empty()) return PopLocked(s, lock);
      if (s.closed) return Fail(ErrChannelClosed);
    }
    CancelRegistration registration = internal::WakeOnCancel(ctx, state);
    std::unique_lock lock(s.mu);
    for (;;) {
      if (ctx.Done()) {
        if (!s.items.empty()) s.not_empty.notify_one();
        return Fail(ctx.Err().error());
      }
      if (!s.items.empty()) return PopLocked(s, lock);
      if (s.closed) return Fail(ErrChannelClosed);
      s.not_empty.wait(lock);
    }
  }

  // The oldest item, or nothing when the channel is empty (closed or not).
  std::optional<T> TryReceive() {
    std::shared_ptr<State> state = state_;
    std::unique_lock lock(state->mu);
    if (state->items.empty()) return std::nullopt;
    return PopLocked(*state, lock);
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void Close() {
    std::shared_ptr<State> state = state_;
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
    }
    state->not_empty.notify_all();
    state->not_full.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  // The number of items waiting to be received.
  size_t Size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  size_t Capacity() const { return state_->capacity; }

 private:
  static Status PushLocked(State& s, std::unique_lock<std::mutex>& lock, T value) {
    s.items.push_back(std::move(value));
    lock.unlock();
    s.not_empty.notify_one();
    return {};
  }

  static T PopLocked(State& s, std::unique_lock<std::mutex>& lock) {
    T value = std::move(s.items.front());
    s.items.pop_front();
    lock.unlock();
    s.not_full.notify_one();
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace quirn::base
