// An ordered map from span starts (actor, counter) to the leaves holding
// them, kept as a list of small sorted blocks: lookups and updates touch two
// short arrays instead of chasing tree nodes, and entries take 24 bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quirn::crdtcore {

class SpanIndex {
 public:
  struct Entry {
    uint64_t counter;
    uint32_t actor;
    void* value;
  };

  // Inserts or replaces the entry for (actor, counter).
  void Set(uint32_t actor, uint64_t counter, void* value) {
    if (blocks_.empty()) {
      blocks_.emplace_back();
      firsts_.push_back({counter, actor, nullptr});
    }
    size_t b = BlockFor(actor, counter);
    auto& items = blocks_[b];
    auto it = std::lower_bound(items.begin(), items.end(), Entry{counter, actor, nullptr}, Less);
    if (it != items.end() && it->actor == actor && it->counter == counter) {
      it->value = value;
      return;
    }
    items.insert(it, Entry{counter, actor, value});
    ++size_;
    firsts_[b] = items.front();
    if (items.size() > kMaxBlock) {
      std::vector<Entry> right(items.begin() + kMaxBlock / 2, items.end());
      items.resize(kMaxBlock / 2);
      firsts_.insert(firsts_.begin() + static_cast<long>(b) + 1, right.front());
      blocks_.insert(blocks_.begin() + static_cast<long>(b) + 1, std::move(right));
    }
  }

  // The entry with the greatest key not above (actor, counter), or null.
  const Entry* Floor(uint32_t actor, uint64_t counter) const {
    if (blocks_.empty()) return nullptr;
    Entry key{counter, actor, nullptr};
    auto bf = std::upper_bound(firsts_.begin(), firsts_.end(), key, Less);
    if (bf == firsts_.begin()) return nullptr;
    const auto& items = blocks_[static_cast<size_t>(bf - firsts_.begin()) - 1];
    auto it = std::upper_bound(items.begin(), items.end(), key, Less);
    if (it == items.begin()) return nullptr;
    return &*(it - 1);
  }

  size_t size() const { return size_; }

 private:
  static constexpr size_t kMaxBlock = 128;
  static bool Less(const Entry& a, const Entry& b) {
    return a.actor != b.actor ? a.actor < b.actor : a.counter < b.counter;
  }
  // The block whose range takes (actor, counter): the last one starting at or
  // before it, or the first.
  size_t BlockFor(uint32_t actor, uint64_t counter) const {
    auto bf =
        std::upper_bound(firsts_.begin(), firsts_.end(), Entry{counter, actor, nullptr}, Less);
    return bf == firsts_.begin() ? 0 : static_cast<size_t>(bf - firsts_.begin()) - 1;
  }

  std::vector<std::vector<Entry>> blocks_;
  std::vector<Entry> firsts_;  // the first key of each block
  size_t size_ = 0;
};

}  // namespace quirn::crdtcore
