/*
 * Keeps the order of one object's elements the same on all replicas, with deleted elements left in
 * place as tombstones. Local edits come in by live position and are resolved by FindLive; edits by
 * id are resolved by Find, which tries two remembered leaves before the index. Both then cut spans
 * where needed and finish in TryExtend, PlaceSpan or DeletePiece. Three records must change
 * together: the live counts in leaf, inner nodes and live_, the index entry of each span start,
 * and the leaf links. Room is made in a leaf before its spans are shifted, and a position held
 * across that step must be the one EnsureRoom updated.
 */
#include "crdt-native/core/sequence.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "crdt-native/core/utf8.h"

namespace quirn::crdtcore {

// The size hint is clamped, so 0 still gives a first block of kFirstBlock values and a huge
// document starts with one of kBlock.
Sequence::Sequence(const std::vector<ActorId>* actors, size_t first_block)
    : actors_(actors), next_block_(std::clamp<size_t>(first_block, kFirstBlock, kBlock)) {
  first_ = NewNode<Leaf>();
  ++leaves_;
  root_ = first_;
}

Sequence::~Sequence() = default;

// Ties on the counter are broken by the bytes of the actor ids, not by their indexes, which only
// mean something within this actors_ table. Equal ids give false.
bool Sequence::Greater(OpId a, OpId b) const {
  if (a.counter != b.counter) return a.counter > b.counter;
  return std::memcmp((*actors_)[a.actor].data(), (*actors_)[b.actor].data(), 16) > 0;
}

// Descends from the root, taking from pos the live elements it passes. With child counts 5 and 3,
// position 6 skips the first child and becomes position 1 in the second.
Sequence::Pos Sequence::FindLive(uint64_t pos) const {
  if (pos >= live_) throw std::out_of_range("sequence position out of range");
  const Node* n = root_;
  while (!n->is_leaf) {
    const Inner* in = static_cast<const Inner*>(n);
    uint32_t i = 0;
    // The last child is taken without a test: pos is below live_, so if no earlier child holds it,
    // that one must.
    for (; i + 1 < in->n; ++i) {
      if (pos < in->live[i]) break;
      pos -= in->live[i];
    }
    n = in->child[i];
  }
  Leaf* l = const_cast<Leaf*>(static_cast<const Leaf*>(n));
  for (uint32_t i = 0; i < l->n; ++i) {
    // A tombstone span has a live length of 0, so it is stepped over without changing pos.
    uint64_t live = l->spans[i].LiveLen();
    if (pos < live) return {l, i, static_cast<uint32_t>(pos)};
    pos -= live;
  }
  throw std::logic_error("sequence live counts are inconsistent");
}

bool Sequence::FindIn(const Leaf* l, OpId id, Pos* out, uint32_t from, uint32_t to) {
  if (to > l->n) to = l->n;
  for (uint32_t i = from; i < to; ++i) {
    const Span& s = l->spans[i];
    // The subtraction is unsigned and wraps when the id lies before the span; the last test
    // rejects that case. A span from counter 10 with length 4 holds id 12 at offset 2.
    if (s.actor == id.actor && id.counter - s.counter < s.len && id.counter >= s.counter) {
      *out = {const_cast<Leaf*>(l), i, static_cast<uint32_t>(id.counter - s.counter)};
      return true;
    }
  }
  return false;
}

bool Sequence::Find(OpId id, Pos* out) const {
  // Replays and remote edits mostly touch the leaves of the last few edits
  // (the element they follow and the ones they delete or mark), near where
  // the last element was found in each: the spans around those places are
  // tried first, then the two leaves whole, then the index.
  auto found = [&](int k) {
    // A hit in the older leaf swaps the pair, so index 0 is again the most recent one. A stale
    // place costs only time, since FindIn compares the ids themselves.
    if (k == 1) {
      std::swap(hints_[0], hints_[1]);
      std::swap(hint_at_[0], hint_at_[1]);
    }
    hint_at_[0] = out->idx;
    return true;
  };
  for (int k = 0; k < 2; ++k) {
    const uint32_t at = hint_at_[k];
    // A line edited again and again gathers tombstones: the next change
    // deletes what the last one inserted a few spans before where it
    // stood, so the window reaches further back than it did.
    if (hints_[k] != nullptr && FindIn(hints_[k], id, out, at > 6 ? at - 6 : 0, at + 6)) {
      return found(k);
    }
  }
  for (int k = 0; k < 2; ++k) {
    if (hints_[k] != nullptr && FindIn(hints_[k], id, out, 0, kLeafCap)) return found(k);
  }
  // The entry found may belong to another actor, or its span may end before the id, so both are
  // checked before the element counts as found.
  const SpanIndex::Entry* e = index_.Floor(id.actor, id.counter);
  if (e == nullptr || e->actor != id.actor) return false;
  const Leaf* l = static_cast<const Leaf*>(e->value);
  if (!FindIn(l, id, out, 0, kLeafCap)) return false;
  hints_[1] = hints_[0];
  hint_at_[1] = hint_at_[0];
  hints_[0] = out->leaf;
  hint_at_[0] = out->idx;
  return true;
}

Sequence::Pos Sequence::Locate(OpId id) const {
  Pos p;
  if (!Find(id, &p)) throw std::invalid_argument("element not found in sequence");
  return p;
}

bool Sequence::Contains(OpId id) const {
  Pos p;
  return Find(id, &p);
}

// The count stops at the end of the span that holds the id, even if the next id starts another
// span: offset 3 in a span of 10 gives 7. The second lookup is cheap because the first left its
// place in the hints.
uint64_t Sequence::KnownRun(OpId id) const {
  if (!Contains(id)) return 0;
  Pos p = Locate(id);
  return p.leaf->spans[p.idx].len - p.off;
}

// Every change in live elements passes through here once the span is in its leaf. A negative delta
// works on the unsigned counts because the addition wraps.
void Sequence::AddLive(Leaf* l, int64_t delta) {
  if (delta == 0) return;
  l->live += delta;
  live_ += delta;
  Node* c = l;
  for (Inner* p = l->parent; p != nullptr; c = p, p = p->parent) p->live[c->slot] += delta;
}

// Links c in directly after `after`, whose entry in the parent still includes the `live` elements
// that c now holds. Counts are only moved between neighbours, so the ancestors' totals stay right.
void Sequence::InsertChild(Inner* parent, Node* after, Node* c, uint64_t live) {
  if (parent == nullptr) {
    // `after` was the root: grow the tree by one level.
    Inner* root = NewNode<Inner>();
    ++inners_;
    root->is_leaf = false;
    root->n = 2;
    root->child[0] = after;
    root->child[1] = c;
    uint64_t total = live_;
    root->live[0] = total - live;
    root->live[1] = live;
    after->parent = root;
    after->slot = 0;
    c->parent = root;
    c->slot = 1;
    root_ = root;
    return;
  }
  // Read before the split below, which renumbers the slots of the children it moves.
  uint32_t i = after->slot;
  if (parent->n == kInnerCap) {
    // Split the inner node; its right half moves to a new sibling.
    Inner* right = NewNode<Inner>();
    ++inners_;
    right->is_leaf = false;
    uint32_t half = parent->n / 2;
    uint64_t moved = 0;
    for (uint32_t k = half; k < parent->n; ++k) {
      right->child[k - half] = parent->child[k];
      right->live[k - half] = parent->live[k];
      parent->child[k]->parent = right;
      parent->child[k]->slot = k - half;
      moved += parent->live[k];
    }
    right->n = parent->n - half;
    parent->n = half;
    if (parent->parent != nullptr) {
      // pp still counts `moved` under `parent`; InsertChild moves it.
      InsertChild(parent->parent, parent, right, moved);
    } else {
      InsertChild(nullptr, parent, right, moved);
    }
    // The split may have carried `after` into the right half. With 32 children, slot 20 becomes
    // slot 4 of the new node.
    if (i >= half) {
      parent = right;
      i -= half;
    }
  }
  for (uint32_t k = parent->n; k > i + 1; --k) {
    parent->child[k] = parent->child[k - 1];
    parent->child[k]->slot = k;
    parent->live[k] = parent->live[k - 1];
  }
  parent->child[i + 1] = c;
  parent->live[i + 1] = live;
  // Takes from `after` what was just credited to c, so the node's sum is unchanged.
  parent->live[i] -= live;
  parent->n++;
  c->parent = parent;
  c->slot = i + 1;
}

// Moves the upper half of the spans to a new leaf on the right. Callers split only leaves that are
// nearly full, so neither half ends up empty.
Sequence::Leaf* Sequence::SplitLeaf(Leaf* l) {
  Leaf* r = NewNode<Leaf>();
  ++leaves_;
  uint32_t half = l->n / 2;
  uint64_t moved = 0;
  for (uint32_t k = half; k < l->n; ++k) {
    r->spans[k - half] = l->spans[k];
    moved += l->spans[k].LiveLen();
    // The index names the leaf of each span, so every moved span must be entered again or lookups
    // would search the old leaf.
    index_.Set(l->spans[k].actor, l->spans[k].counter, r);
  }
  r->n = l->n - half;
  l->n = half;
  r->live = moved;
  l->live -= moved;
  r->next = l->next;
  if (r->next != nullptr) r->next->prev = r;
  r->prev = l;
  l->next = r;
  // The parent still counts `moved` under l; InsertChild moves it to r.
  InsertChild(l->parent, l, r, moved);
  return r;
}

void Sequence::EnsureRoom(Pos* p, uint32_t need) {
  if (p->leaf->n + need <= kLeafCap) return;
  uint32_t half = p->leaf->n / 2;
  Leaf* r = SplitLeaf(p->leaf);
  // The slot follows its span: in a full leaf of 32, slot 20 becomes slot 4 of the right leaf.
  if (p->idx >= half) {
    p->leaf = r;
    p->idx -= half;
  }
}

// Needs 0 < k < len and one free slot in the leaf. Cutting a span of counters 10 to 14 at k = 2
// leaves 10 and 11, and starts a span at 12 whose origin is 11. The payload is shared, not copied.
void Sequence::SplitSpanAt(const Pos& p, uint32_t k) {
  Span& s = p.leaf->spans[p.idx];
  Span right = s;
  right.counter = s.counter + k;
  right.origin_counter = s.counter + k - 1;
  right.origin_actor = s.actor;
  right.payload = s.payload + k;
  right.len = s.len - k;
  // Each part needs a list of its own, or a later delete of one part would also be recorded for
  // the other.
  right.extra_del = CopyExtra(s.extra_del);
  s.len = k;
  Leaf* l = p.leaf;
  for (uint32_t i = l->n; i > p.idx + 1; --i) l->spans[i] = l->spans[i - 1];
  l->spans[p.idx + 1] = right;
  l->n++;
  index_.Set(right.actor, right.counter, l);
}

uint32_t Sequence::CopyExtra(uint32_t extra) {
  if (extra == 0) return 0;
  std::vector<OpId> copy = extra_dels_[extra - 1];
  extra_dels_.push_back(std::move(copy));
  // The size after the push is the 1-based index of the new list, which keeps 0 free for "none".
  return static_cast<uint32_t>(extra_dels_.size());
}

void Sequence::PlaceSpan(Pos p, const Span& s) {
  EnsureRoom(&p, 1);
  Leaf* l = p.leaf;
  for (uint32_t i = l->n; i > p.idx; --i) l->spans[i] = l->spans[i - 1];
  l->spans[p.idx] = s;
  l->n++;
  index_.Set(s.actor, s.counter, l);
  // Shifting only for a different leaf keeps the two hints on distinct leaves.
  if (hints_[0] != l) {
    hints_[1] = hints_[0];
    hint_at_[1] = hint_at_[0];
    hints_[0] = l;
  }
  hint_at_[0] = p.idx;
  // Counted last, because a split in EnsureRoom divides the existing counts and relies on live_
  // matching them.
  AddLive(l, s.LiveLen());
}

uint32_t* Sequence::AppendPayload(const uint32_t* payload, uint32_t n) {
  uint32_t* out;
  // The current block stays as it is, so small insertions can go on filling it afterwards.
  if (n > kBlock / 4) {
    // A large insertion gets a block of its own.
    blocks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(n));
    out = blocks_.back().get();
    arena_bytes_ += n * sizeof(uint32_t);
  } else {
    if (block_used_ + n > block_cap_) {
      // Small texts keep small blocks; a growing one doubles them.
      size_t cap = std::max<size_t>(next_block_, n);
      next_block_ = std::min(kBlock, next_block_ * 2);
      if (cap == kBlock) {
        cached_.emplace_back(BlockCache::Take());
        block_ = reinterpret_cast<uint32_t*>(cached_.back().get());
      } else {
        blocks_.push_back(std::make_unique_for_overwrite<uint32_t[]>(cap));
        block_ = blocks_.back().get();
      }
      block_used_ = 0;
      block_cap_ = cap;
      arena_bytes_ += cap * sizeof(uint32_t);
    }
    out = block_ + block_used_;
    block_used_ += n;
  }
  if (payload != nullptr) {
    std::memcpy(out, payload, n * sizeof(uint32_t));
  } else {
    std::memset(out, 0, n * sizeof(uint32_t));
  }
  return out;
}

// Grows a span in place when the new ids, their origin and their payload all continue it. The
// span's start does not change, so the index needs no update.
bool Sequence::TryExtend(Leaf* l, uint32_t idx, OpId origin, OpId first, const uint32_t* payload,
                         uint32_t n) {
  Span& s = l->spans[idx];
  // A deleted span cannot grow, since its deleters apply to all its elements. A live span of
  // counters 10 to 14 accepts only first id 15 with origin 14 from the same actor.
  if (!s.Live() || s.actor != first.actor || s.counter + s.len != first.counter) return false;
  if (s.counter + s.len - 1 != origin.counter || s.actor != origin.actor) return false;
  // The span's payload must be the last thing in the current block, with room.
  if (n > kBlock / 4 || block_used_ == 0 || s.payload + s.len != block_ + block_used_ ||
      block_used_ + n > block_cap_) {
    return false;
  }
  // The result can be ignored: the test above made sure the values land right behind the span's
  // own.
  AppendPayload(payload, n);
  s.len += n;
  AddLive(l, n);
  return true;
}

OpId Sequence::LocalInsert(uint64_t pos, OpId first, const uint32_t* payload, uint32_t n) {
  if (pos > live_) throw std::out_of_range("insert position out of range");
  if (n == 0) return {};
  Span s;
  s.counter = first.counter;
  s.actor = first.actor;
  s.len = n;
  // The head has no origin, and the new span goes before any tombstones at the start.
  if (pos == 0) {
    s.payload = AppendPayload(payload, n);
    PlaceSpan({first_, 0, 0}, s);
    return {};
  }
  Pos p = FindLive(pos - 1);
  Span& at = p.leaf->spans[p.idx];
  // Taken by value before EnsureRoom, which may move the span to another leaf.
  OpId origin = at.Id(p.off);
  if (p.off + 1 == at.len) {
    if (TryExtend(p.leaf, p.idx, origin, first, payload, n)) return origin;
  } else {
    // Reserves two slots, one for the split-off right part and one for the new span, so PlaceSpan
    // need not split the leaf again.
    EnsureRoom(&p, 2);
    SplitSpanAt(p, p.off + 1);
  }
  s.origin_counter = origin.counter;
  s.origin_actor = origin.actor;
  s.payload = AppendPayload(payload, n);
  // Unlike Integrate, this skips no greater ids. Both agree on the place only if `first` sorts
  // above the element that follows, so a local id must be newer than those already here.
  PlaceSpan({p.leaf, p.idx + 1, 0}, s);
  return origin;
}

void Sequence::Integrate(OpId origin, OpId first, const uint32_t* payload, uint32_t n) {
  if (n == 0) return;
  Leaf* l = first_;
  uint32_t idx = 0;
  if (!origin.IsNone()) {
    Pos p = Locate(origin);
    Span& s = p.leaf->spans[p.idx];
    if (p.off + 1 < s.len) {
      // If the element after the origin is greater, it stays ahead of ours, and so does the rest
      // of its span, which chains from it with rising counters. The search then starts behind that
      // span.
      if (!Greater(s.Id(p.off + 1), first)) {
        // The new elements go between two elements of one span.
        EnsureRoom(&p, 2);
        SplitSpanAt(p, p.off + 1);
        Span ns;
        ns.counter = first.counter;
        ns.actor = first.actor;
        ns.len = n;
        ns.origin_counter = origin.counter;
        ns.origin_actor = origin.actor;
        ns.payload = AppendPayload(payload, n);
        PlaceSpan({p.leaf, p.idx + 1, 0}, ns);
        return;
      }
    }
    l = p.leaf;
    idx = p.idx + 1;
  }
  // Skip the elements that sort before ours: every later span whose first id
  // is greater (its elements and their descendants all are).
  for (;;) {
    if (idx == l->n) {
      if (l->next == nullptr) break;
      l = l->next;
      idx = 0;
      continue;
    }
    // With siblings 9 and 7 after the origin, a new 8 passes 9 and stops at 7, so replicas reach
    // the same order whichever arrives first.
    if (!Greater(l->spans[idx].Id(0), first)) break;
    ++idx;
  }
  if (idx > 0) {
    if (TryExtend(l, idx - 1, origin, first, payload, n)) return;
  } else if (l->prev != nullptr) {
    // The insertion point is the start of a leaf, so the span before it is the last of the
    // previous one. That leaf is not empty: spans are never removed, and splits leave some on both
    // sides.
    if (TryExtend(l->prev, l->prev->n - 1, origin, first, payload, n)) return;
  }
  Span ns;
  ns.counter = first.counter;
  ns.actor = first.actor;
  ns.len = n;
  ns.origin_counter = origin.counter;
  ns.origin_actor = origin.actor;
  ns.payload = AppendPayload(payload, n);
  PlaceSpan({l, idx, 0}, ns);
}

// Cuts [off, off + take) out as a span of its own, then marks it. In a span of 10, offset 3 and
// take 4 leave spans of 3, 4 and 3. The piece must lie within one span, and the deleter's counter
// must not be 0, which means live.
void Sequence::DeletePiece(Pos p, uint64_t take, OpId deleter) {
  if (p.off > 0) {
    EnsureRoom(&p, 1);
    SplitSpanAt(p, p.off);
    p.idx++;
    p.off = 0;
  }
  if (take < p.leaf->spans[p.idx].len) {
    EnsureRoom(&p, 1);
    SplitSpanAt(p, static_cast<uint32_t>(take));
  }
  Span& s = p.leaf->spans[p.idx];
  // Only the first delete lowers the live counts. Later ones by other operations are just
  // recorded, and a repeated one changes nothing.
  if (s.Live()) {
    s.del_counter = deleter.counter;
    s.del_actor = deleter.actor;
    AddLive(p.leaf, -static_cast<int64_t>(s.len));
  } else if (!(s.del_counter == deleter.counter && s.del_actor == deleter.actor)) {
    if (s.extra_del == 0) {
      extra_dels_.emplace_back();
      s.extra_del = static_cast<uint32_t>(extra_dels_.size());
    }
    auto& extra = extra_dels_[s.extra_del - 1];
    bool known = false;
    for (const OpId& d : extra) known |= d == deleter;
    if (!known) extra.push_back(deleter);
  }
}

// The ids may be scattered over many spans, so each round finds the next one afresh, as the
// previous piece may have split spans and leaves. An unknown id throws, with the pieces before it
// already marked.
void Sequence::DeleteRange(OpId target, uint64_t count, OpId deleter) {
  while (count > 0) {
    Pos p = Locate(target);
    uint64_t take = std::min<uint64_t>(count, p.leaf->spans[p.idx].len - p.off);
    DeletePiece(p, take, deleter);
    target.counter += take;
    count -= take;
  }
}

OpId Sequence::IdAtLive(uint64_t pos) const {
  Pos p = FindLive(pos);
  return p.leaf->spans[p.idx].Id(p.off);
}

// Replaces what `out` held; the first deleter recorded comes first, and a live span gives an empty
// list.
void Sequence::Deleters(const Span& s, std::vector<OpId>* out) const {
  out->clear();
  if (s.Live()) return;
  out->push_back({s.del_counter, s.del_actor});
  if (s.extra_del != 0) {
    const auto& extra = extra_dels_[s.extra_del - 1];
    out->insert(out->end(), extra.begin(), extra.end());
  }
}

void Sequence::AppendUtf8(std::string* out) const {
  // Two tight passes, the exact size and then the bytes, instead of growing
  // the string a character at a time.
  size_t bytes = 0;
  ForEachSpan([&](const Span& s) {
    if (!s.Live()) return;
    for (uint32_t i = 0; i < s.len; ++i) {
      uint32_t c = s.payload[i];
      // Each threshold passed adds one byte: 0x20AC passes two and takes 3. These must match the
      // branches of the second pass, which writes without checking for room.
      bytes += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    }
  });
  const size_t old = out->size();
  out->resize(old + bytes);
  auto* d = reinterpret_cast<unsigned char*>(out->data() + old);
  ForEachSpan([&](const Span& s) {
    if (!s.Live()) return;
    for (uint32_t i = 0; i < s.len; ++i) {
      uint32_t c = s.payload[i];
      if (c < 0x80) {
        *d++ = static_cast<unsigned char>(c);
      } else if (c < 0x800) {
        *d++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *d++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *d++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *d++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else {
        *d++ = static_cast<unsigned char>(0xF0 | (c >> 18));
        *d++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *d++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      }
    }
  });
}

size_t Sequence::SpanCount() const {
  size_t n = 0;
  for (const Leaf* l = first_; l != nullptr; l = l->next) n += l->n;
  return n;
}

// An estimate: payload blocks count at full capacity, used or not, while the storage behind each
// list of further deleters is left out.
size_t Sequence::MemoryBytes() const {
  return leaves_ * sizeof(Leaf) + inners_ * sizeof(Inner) + arena_bytes_ +
         index_.size() * sizeof(SpanIndex::Entry) +
         extra_dels_.capacity() * sizeof(std::vector<OpId>);
}

}  // namespace quirn::crdtcore
