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
    const Entry key{counter, actor, nullptr};
    const size_t b = BlockFor(actor, counter);
    auto& items = blocks_[b];
    // A splitting leaf re-points its spans mostly in id order, and typing
    // adds the span after the last one: the slot after the last one set is
    // tried before searching.
    size_t at = pos_ + 1;
    if (b != pos_block_ || at > items.size() || (at > 0 && !Less(items[at - 1], key)) ||
        (at < items.size() && Less(items[at], key))) {
      at = static_cast<size_t>(std::lower_bound(items.begin(), items.end(), key, Less) -
                               items.begin());
    }
    pos_block_ = b;
    pos_ = at;
    if (at < items.size() && items[at].actor == actor && items[at].counter == counter) {
      items[at].value = value;
      return;
    }
    items.insert(items.begin() + static_cast<long>(at), Entry{counter, actor, value});
    ++size_;
    firsts_[b] = items.front();
    if (items.size() > kMaxBlock) {
      pos_block_ = kNone;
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
    size_t b = BlockFor(actor, counter);
    if (b == 0 && Less(key, firsts_[0])) return nullptr;
    const auto& items = blocks_[b];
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
  // before it, or the first. Lookups come in runs near each other (a leaf's
  // spans re-pointed as it splits, the spans around an edit), so the block
  // of the last one is tried before searching.
  size_t BlockFor(uint32_t actor, uint64_t counter) const {
    const Entry key{counter, actor, nullptr};
    const size_t h = hint_;
    if (h < firsts_.size() && (h == 0 || !Less(key, firsts_[h])) &&
        (h + 1 == firsts_.size() || Less(key, firsts_[h + 1]))) {
      return h;
    }
    auto bf = std::upper_bound(firsts_.begin(), firsts_.end(), key, Less);
    hint_ = bf == firsts_.begin() ? 0 : static_cast<size_t>(bf - firsts_.begin()) - 1;
    return hint_;
  }

  std::vector<std::vector<Entry>> blocks_;
  std::vector<Entry> firsts_;  // the first key of each block
  size_t size_ = 0;
  mutable size_t hint_ = 0;  // the block of the last lookup
  // Where the last Set found or put its entry (kNone: nowhere known).
  static constexpr size_t kNone = ~size_t{0};
  size_t pos_block_ = kNone, pos_ = 0;
};

}  // namespace quirn::crdtcore
