/*
 * Sets and tests bits through one shared routine, Probe, so a lookup visits exactly the positions
 * that adding the same hash set.
 */
#include "crdt-native/core/bloom.h"

namespace quirn::crdtcore {

namespace {

uint32_t Word(const ChangeHash& h, int i) {
  return static_cast<uint32_t>(h[4 * i]) | static_cast<uint32_t>(h[4 * i + 1]) << 8 |
         static_cast<uint32_t>(h[4 * i + 2]) << 16 | static_cast<uint32_t>(h[4 * i + 3]) << 24;
}

}  // namespace

BloomFilter::BloomFilter(std::span<const ChangeHash> hashes)
    : entries_(hashes.size()), bits_(ByteSize(hashes.size(), kBitsPerEntry), 0) {
  for (const ChangeHash& h : hashes) {
    Probe(h, [&](uint64_t bit) { bits_[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7)); });
  }
}

BloomFilter::BloomFilter(uint64_t entries, uint8_t bits_per_entry, uint8_t probes,
                         std::vector<uint8_t> bits)
    : entries_(entries), bits_per_entry_(bits_per_entry), probes_(probes), bits_(std::move(bits)) {}

template <typename F>
void BloomFilter::Probe(const ChangeHash& h, F&& f) const {
  uint64_t m = entries_ * bits_per_entry_;
  if (m == 0) return;
  uint64_t x = Word(h, 0) % m, y = Word(h, 1) % m, z = Word(h, 2) % m;
  f(x);
  for (uint8_t i = 1; i < probes_; ++i) {
    // The step y itself grows by z: with m = 30, x = 5, y = 7 and z = 2, the probes are 5, 12, 21,
    // 2.
    x = (x + y) % m;
    y = (y + z) % m;
    f(x);
  }
}

bool BloomFilter::Contains(const ChangeHash& h) const {
  // Without entries Probe visits no bit, so `all` would stay true and every hash would seem
  // present.
  if (entries_ == 0) return false;
  bool all = true;
  Probe(h, [&](uint64_t bit) { all = all && ((bits_[bit >> 3] >> (bit & 7)) & 1) != 0; });
  return all;
}

}  // namespace quirn::crdtcore
