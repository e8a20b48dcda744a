#include "pkg/base/latch.h"

#include <condition_variable>
#include <mutex>

namespace quirn::base {
namespace internal {

// Shared with cancel callbacks, which may still run after a wait returned.
struct LatchState {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

}  // namespace internal

Latch::Latch() : state_(std::make_shared<internal::LatchState>()) {}
Latch::~Latch() = default;

void Latch::Set() {
  // A released waiter may destroy the latch before the notify below.
  std::shared_ptr<internal::LatchState> state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->set) return;
    state->set = true;
  }
  state->cv.notify_all();
}

bool Latch::IsSet() const {
  std::lock_guard lock(state_->mu);
  return state_->set;
}

Status Latch::Wait(const Context& ctx) const {
  if (IsSet()) return {};
  // Registered without the lock: OnCancel calls back at once when ctx is done.
  // Taking the lock in the callback orders it after a waiter's check of Done().
  std::weak_ptr<internal::LatchState> weak = state_;
  CancelRegistration registration = ctx.OnCancel([weak] {
    if (auto state = weak.lock()) {
      { std::lock_guard lock(state->mu); }
      state->cv.notify_all();
    }
  });
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->set) return {};
    if (ctx.Done()) return ctx.Err();
    state_->cv.wait(lock);
  }
}

bool Latch::WaitFor(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->set; });
}

}  // namespace quirn::base
