// Cancellation contexts: every operation that can block takes one first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/error.h"

namespace quirn::base {

inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

namespace internal {
struct ContextState;
}

// Unregisters a cancel callback when destroyed (or on Reset).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<internal::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }

  void Reset();

 private:
  std::weak_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

// A cheap, copyable handle on a cancellation state shared with its children.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty Status before.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done. Returns at once for a done context; never for Background.
  void Wait() const;
  // Blocks until done or the timeout passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point when) const;

  // Runs `fn` once when the context is done (at once, on this thread, when it
  // already is). `fn` runs on the cancelling thread and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // An eventfd that becomes readable when the context is done, for poll();
  // -1 for a context that can never be done. Owned by the context.
  int Fd() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::ContextState> state_;  // null for Background
};

using CancelFunc = std::function<void()>;

// A child that is done when `cancel` is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at the deadline (ErrDeadlineExceeded).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Clock::duration timeout);

// Sleeps for `d` unless the context ends first; returns the context's error then.
Status SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace quirn::base
