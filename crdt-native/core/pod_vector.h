// A sequence of trivially copyable records in blocks that never move:
// growing never copies the records already there, which loading a long
// history does for every map key and every marked text, and a record is
// still found by its index in constant time. Blocks double from 4 records
// up to half a cache block, then are cache blocks (BlockCache) of a fixed
// number of records.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <vector>

#include "crdt-native/core/arena.h"

namespace quirn::crdtcore {

template <typename T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

 public:
  PodVector() = default;
  ~PodVector() {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      if (b < kSmall) {
        std::free(blocks_[b]);
      } else {
        BlockCache::Give(reinterpret_cast<uint8_t*>(blocks_[b]));
      }
    }
  }
  PodVector(const PodVector&) = delete;
  PodVector& operator=(const PodVector&) = delete;
  PodVector(PodVector&& o) noexcept
      : blocks_(std::move(o.blocks_)), n_(o.n_), next_(o.next_), limit_(o.limit_) {
    o.n_ = 0;
    o.next_ = o.limit_ = nullptr;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  size_t capacity() const {
    size_t b = blocks_.size();
    return b <= kSmall ? kFirst * ((size_t{1} << b) - 1) : kSmallTotal + (b - kSmall) * kBig;
  }
  T& operator[](size_t i) {
    if (i < kSmallTotal) {
      // Block b holds kFirst << b records and starts at kFirst * (2^b - 1).
      size_t b = std::bit_width(i / kFirst + 1) - 1;
      return blocks_[b][i - kFirst * ((size_t{1} << b) - 1)];
    }
    i -= kSmallTotal;
    return blocks_[kSmall + i / kBig][i % kBig];
  }
  const T& operator[](size_t i) const { return const_cast<PodVector*>(this)->operator[](i); }
  T& back() { return (*this)[n_ - 1]; }
  const T& back() const { return (*this)[n_ - 1]; }

  [[gnu::always_inline]] void push_back(const T& v) {
    if (next_ == limit_) [[unlikely]] {
      AddBlock();
    }
    *next_++ = v;
    ++n_;
  }
  // Rare (records that arrive out of order): shifts those after `at` up.
  void insert(size_t at, const T& v) {
    push_back(v);
    for (size_t i = n_ - 1; i > at; --i) (*this)[i] = (*this)[i - 1];
    (*this)[at] = v;
  }

  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < n_; ++i) f((*this)[i]);
  }

 private:
  static constexpr size_t kFirst = 4;
  // Records of a cache block, and how many doubling blocks come first.
  static constexpr size_t kBig = BlockCache::kBlock / sizeof(T);
  static constexpr size_t SmallBlocks() {
    size_t b = 0;
    while ((kFirst << b) * sizeof(T) <= BlockCache::kBlock / 2) ++b;
    return b;
  }
  static constexpr size_t kSmall = SmallBlocks();
  static constexpr size_t kSmallTotal = kFirst * ((size_t{1} << kSmall) - 1);

  [[gnu::noinline]] void AddBlock() {
    size_t b = blocks_.size();
    void* p = b < kSmall ? std::malloc((kFirst << b) * sizeof(T)) : BlockCache::Take();
    if (p == nullptr) throw std::bad_alloc();
    blocks_.push_back(static_cast<T*>(p));
    next_ = static_cast<T*>(p);
    limit_ = next_ + (b < kSmall ? kFirst << b : kBig);
  }
  std::vector<T*> blocks_;
  size_t n_ = 0;
  // Where the next record goes, and the end of its block: appending does
  // not work out the block of an index.
  T* next_ = nullptr;
  T* limit_ = nullptr;
};

}  // namespace quirn::crdtcore
