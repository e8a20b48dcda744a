// Word-at-a-time byte tests: eight bytes of text checked in a few
// instructions, for scanners that copy long runs of ordinary bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace quirn::base {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ull;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ull;

// The eight bytes at `p` as one word.
inline uint64_t LoadWord(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Non-zero when a byte of `v` equals `b`.
constexpr uint64_t WordHasByte(uint64_t v, unsigned char b) {
  const uint64_t x = v ^ (kByteOnes * b);
  return (x - kByteOnes) & ~x & kByteHighs;
}

// Non-zero when a byte of `v` is below `n` (n at most 0x80).
constexpr uint64_t WordHasByteBelow(uint64_t v, unsigned char n) {
  return (v - kByteOnes * n) & ~v & kByteHighs;
}

// Non-zero when a byte of `v` is 0x80 or above.
constexpr uint64_t WordHasHighByte(uint64_t v) { return v & kByteHighs; }

}  // namespace quirn::base
