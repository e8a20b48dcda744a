/*
 * Recycles fixed-size blocks through one mutex-guarded, process-wide stack, going to the heap only
 * when that stack is empty or full.
 */
#include "crdt-native/core/arena.h"

#include <mutex>

namespace quirn::crdtcore {

namespace {

struct Cache {
  std::mutex mu;
  std::vector<uint8_t*> free;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // outlives every document, even static ones
  return *cache;
}

}  // namespace

uint8_t* BlockCache::Take() {
  Cache& c = TheCache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.free.empty()) {
      uint8_t* p = c.free.back();
      c.free.pop_back();
      return p;
    }
  }
  return new uint8_t[kBlock];
}

void BlockCache::Give(uint8_t* p) {
  if (p == nullptr) return;
  Cache& c = TheCache();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    // Once kKept blocks are held, the surplus one is freed below, after the lock is released.
    if (c.free.size() < kKept) {
      c.free.push_back(p);
      return;
    }
  }
  delete[] p;
}

}  // namespace quirn::crdtcore
