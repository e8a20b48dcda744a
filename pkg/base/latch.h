// Latch: an event that is set once and releases every waiter, now and later.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::base {

namespace internal {
struct LatchState;
}

class Latch {
 public:
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Sets the latch and wakes every waiter. Later calls do nothing.
  void Set();
  bool IsSet() const;

  // Blocks until the latch is set; the context's error when it ends first.
  Status Wait(const Context& ctx) const;
  // Blocks until the latch is set or `timeout` passes; true when set.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  std::shared_ptr<internal::LatchState> state_;
};

}  // namespace quirn::base
