#include "crdt-native/core/span_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>

namespace quirn::crdtcore {
namespace {

using Key = std::pair<uint32_t, uint64_t>;

// Floor by the plain ordered map: the greatest key not above (actor, counter).
const std::pair<const Key, void*>* ModelFloor(const std::map<Key, void*>& model, uint32_t actor,
                                              uint64_t counter) {
  auto it = model.upper_bound({actor, counter});
  if (it == model.begin()) return nullptr;
  return &*std::prev(it);
}

// Sets in the orders a sequence makes them (runs of ascending ids as typing
// and splitting leaves do, ids far apart, the same id set again) mixed with
// lookups, against an ordered map, over enough entries to split many blocks.
TEST(SpanIndex, MatchesOrderedMapUnderMixedSetsAndLookups) {
  std::mt19937_64 rng(2024);
  SpanIndex index;
  std::map<Key, void*> model;
  auto value = [&] { return reinterpret_cast<void*>(static_cast<uintptr_t>(rng() | 1)); };
  auto set = [&](uint32_t actor, uint64_t counter) {
    void* v = value();
    index.Set(actor, counter, v);
    model[{actor, counter}] = v;
  };
  for (int round = 0; round < 4000; ++round) {
    const auto actor = static_cast<uint32_t>(rng() % 3);
    switch (rng() % 4) {
      case 0: {  // a run of ascending ids
        uint64_t start = rng() % 100000;
        int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; ++i) set(actor, start + static_cast<uint64_t>(i) * (1 + rng() % 3));
        break;
      }
      case 1:  // one id anywhere
        set(actor, rng() % 100000);
        break;
      case 2: {  // ids already there, again with new values
        if (model.empty()) break;
        auto it = model.lower_bound({actor, rng() % 100000});
        for (int i = 0; i < 20 && it != model.end(); ++i, ++it) {
          void* v = value();
          index.Set(it->first.first, it->first.second, v);
          it->second = v;
        }
        break;
      }
      default: {  // lookups around a point
        uint64_t at = rng() % 100000;
        for (uint64_t c = at; c < at + 8; ++c) {
          const SpanIndex::Entry* got = index.Floor(actor, c);
          const auto* want = ModelFloor(model, actor, c);
          ASSERT_EQ(got == nullptr, want == nullptr) << actor << ":" << c;
          if (got == nullptr) continue;
          ASSERT_EQ(got->actor, want->first.first);
          ASSERT_EQ(got->counter, want->first.second);
          ASSERT_EQ(got->value, want->second);
        }
      }
    }
  }
  ASSERT_EQ(index.size(), model.size());
  for (const auto& [key, v] : model) {
    const SpanIndex::Entry* got = index.Floor(key.first, key.second);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->counter, key.second);
    EXPECT_EQ(got->value, v);
  }
}

}  // namespace
}  // namespace quirn::crdtcore
