// A Bloom filter over change hashes. The hashes are SHA-256 outputs, so their
// bytes already are uniform: the probe positions come from three 32-bit words
// of the hash by double hashing, with no further hashing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crdt-native/core/types.h"

namespace quirn::crdtcore {

class BloomFilter {
 public:
  static constexpr uint8_t kBitsPerEntry = 10;
  static constexpr uint8_t kProbes = 7;

  BloomFilter() = default;
  explicit BloomFilter(std::span<const ChangeHash> hashes);
  // A filter read from a message; the caller has checked the sizes.
  BloomFilter(uint64_t entries, uint8_t bits_per_entry, uint8_t probes, std::vector<uint8_t> bits);

  bool Contains(const ChangeHash& h) const;
  uint64_t entries() const { return entries_; }
  uint8_t bits_per_entry() const { return bits_per_entry_; }
  uint8_t probes() const { return probes_; }
  const std::vector<uint8_t>& bits() const { return bits_; }

  // Bytes of the bit array for a filter of this shape.
  static uint64_t ByteSize(uint64_t entries, uint8_t bits_per_entry) {
    return (entries * bits_per_entry + 7) / 8;
  }

 private:
  template <typename F>
  void Probe(const ChangeHash& h, F&& f) const;

  uint64_t entries_ = 0;
  uint8_t bits_per_entry_ = kBitsPerEntry;
  uint8_t probes_ = kProbes;
  std::vector<uint8_t> bits_;
};

}  // namespace quirn::crdtcore
