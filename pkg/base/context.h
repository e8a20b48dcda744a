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
// One carried value and the values of the context it was added to.
struct ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> parent;
};
}  // namespace internal

// A key for a value carried in a context. Each key is its own constant, so
// two packages never read each other's values; the type fixes what it holds.
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  constexpr const char* name() const { return name_; }

 private:
  const char* name_;
};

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

  // The value carried under `key` by this context or the nearest ancestor
  // that carries one; null when none does. The value lives as long as any
  // context that carries it.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    for (const internal::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

 private:
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  explicit Context(std::shared_ptr<internal::ContextState> state,
                   std::shared_ptr<const internal::ValueNode> values = nullptr)
      : state_(std::move(state)), values_(std::move(values)) {}

  std::shared_ptr<internal::ContextState> state_;  // null for Background
  // Carried with the handle, not the cancellation state: a child made by
  // WithValue shares its parent's cancellation.
  std::shared_ptr<const internal::ValueNode> values_;
};

// A context that carries `value` under `key` and is done when `parent` is.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto node = std::make_shared<const internal::ValueNode>(internal::ValueNode{
      &key, std::make_shared<const T>(std::move(value)), parent.values_});
  return Context(parent.state_, std::move(node));
}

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
