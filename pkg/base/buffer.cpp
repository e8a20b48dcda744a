#include "pkg/base/buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace quirn::base {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
// Below this the page faults are cheap next to the rest of the work.
constexpr size_t kLargeBuffer = size_t{8} << 20;

}  // namespace

void ReserveLarge(std::string& s, size_t n) {
  s.reserve(n);
  if (s.capacity() < kLargeBuffer) return;
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t to = (begin + s.capacity()) & ~(kHugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace quirn::base
