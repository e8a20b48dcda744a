// The element order of one list or text object: an RGA sequence stored as
// run-length spans in an insert-only B-tree whose inner nodes count the live
// elements below them, so that a live position is found in O(log n) and a run
// of typing extends one span instead of adding elements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "crdt-native/core/arena.h"
#include "crdt-native/core/span_index.h"
#include "crdt-native/core/types.h"

namespace quirn::crdtcore {

// A run of elements with consecutive ids from one actor, each inserted right
// after the one before it, all deleted by the same operations (or live).
struct Span {
  uint64_t counter = 0;         // id of the first element
  uint64_t origin_counter = 0;  // origin of the first element; 0: the head
  uint64_t del_counter = 0;     // first deleting op; 0: live
  uint32_t actor = 0;
  uint32_t origin_actor = 0;
  uint32_t del_actor = 0;
  uint32_t len = 0;
  uint32_t extra_del = 0;       // 1-based index of further deleting ops, 0: none
  uint32_t* payload = nullptr;  // the elements' payload, inside the arena

  bool Live() const { return del_counter == 0; }
  uint64_t LiveLen() const { return Live() ? len : 0; }
  OpId Id(uint32_t off) const { return {counter + off, actor}; }
};

class Sequence {
 public:
  // `first_block`: payload elements the first arena block holds (the size
  // of a document being loaded); blocks grow from there to kBlock.
  explicit Sequence(const std::vector<ActorId>* actors, size_t first_block = 0);
  ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  uint64_t LiveLength() const { return live_; }

  // Inserts n elements with ids first..first+n-1 so that the first lands at
  // live position pos; `payload` holds one value per element (code points for
  // text) or is null. Returns the origin (the element it follows; none: head).
  OpId LocalInsert(uint64_t pos, OpId first, const uint32_t* payload, uint32_t n);

  // Places elements made by any replica after `origin` by the RGA rule.
  void Integrate(OpId origin, OpId first, const uint32_t* payload, uint32_t n);

  // Deletes the live elements [pos, pos+n); each run of consecutive ids is
  // deleted by the op that `deleter(target, count)` names.
  template <typename Deleter>
  void LocalDelete(uint64_t pos, uint64_t n, Deleter deleter) {
    while (n > 0) {
      Pos p = FindLive(pos);
      const Span& s = p.leaf->spans[p.idx];
      uint64_t take = std::min<uint64_t>(n, s.len - p.off);
      OpId target = s.Id(p.off);
      DeletePiece(p, take, deleter(target, take));
      n -= take;
    }
  }

  // Deletes `count` elements with consecutive ids from `target`.
  void DeleteRange(OpId target, uint64_t count, OpId deleter);

  // Id of the element at live position pos (pos < LiveLength()).
  OpId IdAtLive(uint64_t pos) const;

  bool Contains(OpId id) const;
  // How many consecutive ids from `id` (same actor) are elements here; 0
  // when `id` is none of them.
  uint64_t KnownRun(OpId id) const;
  // All deleting ops of a span.
  void Deleters(const Span& s, std::vector<OpId>* out) const;

  const uint32_t* Payload(const Span& s) const { return s.payload; }

  // Calls f(const Span&) for every span in sequence order, tombstones included.
  template <typename F>
  void ForEachSpan(F&& f) const {
    for (const Leaf* l = first_; l != nullptr; l = l->next) {
      for (uint32_t i = 0; i < l->n; ++i) f(l->spans[i]);
    }
  }

  // Live text as UTF-8.
  void AppendUtf8(std::string* out) const;

  size_t SpanCount() const;
  size_t MemoryBytes() const;

 private:
  static constexpr uint32_t kLeafCap = 32;
  static constexpr uint32_t kInnerCap = 32;
  struct Inner;
  struct Node {
    Inner* parent = nullptr;
    uint32_t n = 0;
    uint32_t slot = 0;  // index in parent->child
    bool is_leaf = true;
  };
  struct Leaf : Node {
    Leaf* next = nullptr;
    Leaf* prev = nullptr;
    uint64_t live = 0;
    Span spans[kLeafCap];
  };
  struct Inner : Node {
    Node* child[kInnerCap];
    uint64_t live[kInnerCap];
  };
  struct Pos {
    Leaf* leaf;
    uint32_t idx;
    uint32_t off;
  };
  using Key = std::pair<uint32_t, uint64_t>;

  bool Greater(OpId a, OpId b) const;
  Pos FindLive(uint64_t pos) const;
  Pos Locate(OpId id) const;
  // Where the element `id` is, if it is here.
  bool Find(OpId id, Pos* out) const;
  // Looks among the spans [from, to) of `l`.
  static bool FindIn(const Leaf* l, OpId id, Pos* out, uint32_t from, uint32_t to);
  void AddLive(Leaf* l, int64_t delta);
  // Makes room for `need` more spans in p.leaf, splitting it when full; p
  // keeps naming the same span (or insertion slot).
  void EnsureRoom(Pos* p, uint32_t need);
  Leaf* SplitLeaf(Leaf* l);
  void InsertChild(Inner* parent, Node* after, Node* c, uint64_t live);
  // Splits the span at p at offset k; the right part keeps the tree's live count.
  void SplitSpanAt(const Pos& p, uint32_t k);
  void PlaceSpan(Pos p, const Span& s);
  bool TryExtend(Leaf* l, uint32_t idx, OpId origin, OpId first, const uint32_t* payload,
                 uint32_t n);
  uint32_t* AppendPayload(const uint32_t* payload, uint32_t n);
  void DeletePiece(Pos p, uint64_t take, OpId deleter);
  uint32_t CopyExtra(uint32_t extra);

  const std::vector<ActorId>* actors_;
  Node* root_;
  Leaf* first_;
  // The leaves of the last elements found or placed, most recent first.
  mutable Leaf* hints_[2] = {nullptr, nullptr};
  mutable uint32_t hint_at_[2] = {0, 0};  // where in each the last one was
  uint64_t live_ = 0;
  // Payloads live in blocks that never move, so growing the text never
  // copies it; a block of kBlock code points is a cache block.
  static constexpr size_t kBlock = BlockCache::kBlock / sizeof(uint32_t);
  std::vector<std::unique_ptr<uint32_t[]>> blocks_;
  std::vector<CachedBlock> cached_;
  static constexpr size_t kFirstBlock = 256;
  uint32_t* block_ = nullptr;  // the block small payloads are appended to
  size_t block_used_ = 0, block_cap_ = 0;
  size_t next_block_ = kFirstBlock;
  size_t arena_bytes_ = 0;
  std::vector<std::vector<OpId>> extra_dels_;
  // Span starts to their leaves.
  SpanIndex index_;
  // Leaves and inner nodes (trivially destructible) live in the arena.
  template <typename T>
  T* NewNode() {
    return new (nodes_.Alloc(sizeof(T), alignof(T))) T();
  }
  Arena nodes_;
  size_t leaves_ = 0, inners_ = 0;
};

}  // namespace quirn::crdtcore
