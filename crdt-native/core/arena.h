// Storage that only grows and never moves what it holds: a byte arena for
// strings and change bytes, and a list of blocks for records. Both free
// everything at once, with their owner.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace quirn::crdtcore {

// Blocks of kBlock bytes that freed documents leave for the next ones (up
// to kKept of them): a load then writes into memory that is mapped already
// instead of faulting fresh pages in one by one, which costs more than the
// load's own work. Shared by every thread.
class BlockCache {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  static constexpr size_t kKept = 512;  // 32 MiB
  static uint8_t* Take();
  static void Give(uint8_t* p);
};

struct CachedBlockDeleter {
  void operator()(uint8_t* p) const { BlockCache::Give(p); }
};
using CachedBlock = std::unique_ptr<uint8_t[], CachedBlockDeleter>;

// Bytes in blocks that are never moved or freed before the arena: what it
// hands out stays valid as long as the arena lives. Small owners keep small
// blocks; a growing one doubles them up to the cache's block size.
class Arena {
 public:
  uint8_t* Alloc(size_t n, size_t align = 1) {
    if (n > kLarge) {
      // A large request gets a block of its own.
      own_.push_back(std::make_unique_for_overwrite<uint8_t[]>(n));
      bytes_ += n;
      return own_.back().get();
    }
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (block_ == nullptr || at + n > cap_) {
      NewBlock(n);
      at = 0;
    }
    used_ = at + n;
    return block_ + at;
  }
  std::string_view Store(std::string_view s) {
    if (s.empty()) return "";
    auto* p = Alloc(s.size());
    std::memcpy(p, s.data(), s.size());
    return {reinterpret_cast<const char*>(p), s.size()};
  }
  // Objects of a trivially copyable type, copied in.
  template <typename T>
  const T* StoreArray(const T* items, size_t n) {
    if (n == 0) return nullptr;
    static_assert(alignof(T) == 1, "the arena hands out unaligned bytes");
    auto* p = reinterpret_cast<T*>(Alloc(n * sizeof(T)));
    std::uninitialized_copy_n(items, n, p);
    return std::launder(p);
  }
  size_t MemoryBytes() const { return bytes_; }

 private:
  static constexpr size_t kLarge = BlockCache::kBlock / 4;
  void NewBlock(size_t need) {
    size_t cap = std::max<size_t>(1024, 2 * cap_);
    while (cap < need) cap *= 2;
    if (cap >= BlockCache::kBlock) {
      cached_.emplace_back(BlockCache::Take());
      block_ = cached_.back().get();
      cap = BlockCache::kBlock;
    } else {
      own_.push_back(std::make_unique_for_overwrite<uint8_t[]>(cap));
      block_ = own_.back().get();
    }
    cap_ = cap;
    used_ = 0;
    bytes_ += cap;
  }
  std::vector<std::unique_ptr<uint8_t[]>> own_;
  std::vector<CachedBlock> cached_;
  uint8_t* block_ = nullptr;
  size_t used_ = 0, cap_ = 0, bytes_ = 0;
};

// Records appended to blocks that never move: adding one never copies
// those before it. Blocks start small and double up to kMaxBlock records.
template <typename T>
class BlockList {
 public:
  T& Add(const T& v) {
    if (blocks_.empty() || last_used_ == blocks_.back().cap) {
      size_t cap = blocks_.empty() ? kFirstBlock : std::min(kMaxBlock, 2 * blocks_.back().cap);
      blocks_.push_back({std::make_unique_for_overwrite<T[]>(cap), cap});
      last_used_ = 0;
    }
    T& slot = blocks_.back().items[last_used_++];
    slot = v;
    ++size_;
    return slot;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& back() { return blocks_.back().items[last_used_ - 1]; }
  // Forgets every record, keeping the first block for the next ones.
  void clear() {
    if (blocks_.size() > 1) blocks_.resize(1);
    last_used_ = 0;
    size_ = 0;
  }
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      size_t n = b + 1 == blocks_.size() ? last_used_ : blocks_[b].cap;
      for (size_t i = 0; i < n; ++i) f(blocks_[b].items[i]);
    }
  }
  size_t MemoryBytes() const {
    size_t n = 0;
    for (const auto& b : blocks_) n += b.cap * sizeof(T);
    return n;
  }

 private:
  static constexpr size_t kFirstBlock = 8;
  static constexpr size_t kMaxBlock = 4096;
  struct Block {
    std::unique_ptr<T[]> items;
    size_t cap;
  };
  std::vector<Block> blocks_;
  size_t last_used_ = 0;
  size_t size_ = 0;
};

}  // namespace quirn::crdtcore
