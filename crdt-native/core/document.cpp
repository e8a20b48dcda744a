/*
 * Keeps a replicated document of maps, lists and texts as state built from operations, each named
 * by a counter and an actor. A local write checks its arguments, takes an id from NextId, changes
 * the state and queues a copy through AddPending; map writes and marks change state through
 * ApplyOp, which also serves remote operations, while local sequence edits call Sequence directly.
 * Map keys keep overwritten operations with the ids that replaced them, so Get, Text and Marks can
 * answer for an older View as well as for the present. Reading and writing share caches for the
 * last actor, object, key and text, and a write must refresh or drop them.
 */
#include "crdt-native/core/document.h"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <set>
#include <stdexcept>

#include "crdt-native/core/text_diff.h"
#include "crdt-native/core/utf8.h"

namespace quirn::crdtcore {

// Throws when no random bytes are to be had instead of returning a fixed id: two documents with
// the same actor could give the same OpId to different operations.
ActorId RandomActor() {
  ActorId a;
  if (RAND_bytes(a.data(), static_cast<int>(a.size())) != 1) {
    throw std::runtime_error("system random source failed");
  }
  return a;
}

// The document's own actor is entered first, so self_ is index 0. The root map has to exist before
// any write, because Find looks it up like any other object.
Document::Document() {
  self_ = ActorIndex(RandomActor());
  CreateObject(kRoot, ObjType::kMap);
}

Document::~Document() = default;

// Returns -1 for an actor not in the table and never adds one. The remembered index is only a
// hint: it is compared with the full id before use, so a stale value costs a lookup and nothing
// else.
int64_t Document::FindActor(const ActorId& a) const {
  // Loading and applying meet the same few actors over and over.
  if (last_actor_ < actors_.size() && actors_[last_actor_] == a) return last_actor_;
  auto it = actor_index_.find(std::string(reinterpret_cast<const char*>(a.data()), a.size()));
  if (it == actor_index_.end()) return -1;
  last_actor_ = it->second;
  return it->second;
}

uint32_t Document::ActorIndex(const ActorId& a) {
  if (int64_t known = FindActor(a); known >= 0) return static_cast<uint32_t>(known);
  std::string key(reinterpret_cast<const char*>(a.data()), a.size());
  auto it = actor_index_.find(key);
  if (it != actor_index_.end()) return it->second;
  // Indexes therefore stay below 0xFFFF, which leaves 0xFFFFFFFF free as the mark DecodeObjId uses
  // for an unknown actor.
  if (actors_.size() >= 0xFFFF) throw std::length_error("too many actors");
  uint32_t idx = static_cast<uint32_t>(actors_.size());
  // actors_, actor_changes_ and actor_index_ grow together, so one index fits all of them. Indexes
  // follow the order in which actors were met and mean nothing outside this document.
  actors_.push_back(a);
  actor_changes_.emplace_back();
  actor_index_.emplace(std::move(key), idx);
  return idx;
}

// Total order over operations: higher counter first, then the actor's 16 bytes. The bytes are
// compared and not the indexes, since replicas may number the same actors differently and would
// then pick different winners. Both actor indexes must lie within actors_.
bool Document::Greater(OpId a, OpId b) const {
  if (a.counter != b.counter) return a.counter > b.counter;
  return std::memcmp(actors_[a.actor].data(), actors_[b.actor].data(), 16) > 0;
}

// A map gets no Sequence, so a null seq marks an object as a map; ApplyOp and Length rely on that.
// The object lives on the heap, so references to it survive growth of objects_.
Document::Object& Document::CreateObject(OpId id, ObjType type) {
  auto o = std::make_unique<Object>();
  o->type = type;
  if (type != ObjType::kMap) o->seq = std::make_unique<Sequence>(&actors_, size_hint_);
  Object& ref = *o;
  objects_[ObjKey(id)] = std::move(o);
  last_obj_ = nullptr;  // the map entry may have been another object's
  return ref;
}

// Linear probing from the key's hash. The mask works because the table size is a power of two, and
// the loop ends because FindOrAddKey keeps at least half of the slots empty.
Document::KeyOps* Document::FindKey(const Object& o, std::string_view key) {
  if (o.key_slots.empty()) return nullptr;
  const size_t mask = o.key_slots.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
    KeyEntry* e = o.key_slots[i];
    if (e == nullptr) return nullptr;
    if (e->first == key) return &e->second;
  }
}

// Guesses that keys come in the same order as before. Each entry remembers the key that followed
// it last time: after writing a, b, c once, a later write of a followed by b finds b through a's
// next link without hashing. A wrong guess falls back to FindOrAddKey and the link is set anew.
Document::KeyOps& Document::AddKey(Object& o, std::string_view key) {
  KeyEntry* prev = o.last_key;
  if (prev != nullptr && prev->second.next != nullptr && prev->second.next->first == key) {
    o.last_key = prev->second.next;
    return o.last_key->second;
  }
  KeyEntry* e = FindOrAddKey(o, key);
  if (prev != nullptr) prev->second.next = e;
  o.last_key = e;
  return e->second;
}

Document::KeyEntry* Document::FindOrAddKey(Object& o, std::string_view key) {
  if (!o.key_slots.empty()) {
    const size_t mask = o.key_slots.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(key)&mask;; i = (i + 1) & mask) {
      KeyEntry* e = o.key_slots[i];
      if (e == nullptr) break;
      if (e->first == key) return e;
    }
  }
  KeyEntry* added = &*o.keys.emplace(std::string(key), KeyOps{}).first;
  // Grows once more than half of the slots would be in use. The first key makes 8 slots; the fifth
  // (2 * 5 > 8) makes bit_ceil(20) = 32. The slots are refilled from o.keys, which already holds
  // the new key, so it needs no separate insertion on this path.
  if (2 * o.keys.size() > o.key_slots.size()) {
    o.key_slots.assign(std::bit_ceil(std::max<size_t>(8, 4 * o.keys.size())), nullptr);
    const size_t mask = o.key_slots.size() - 1;
    for (auto& e : o.keys) {
      size_t i = std::hash<std::string_view>{}(e.first) & mask;
      while (o.key_slots[i] != nullptr) i = (i + 1) & mask;
      // Slots point at entries owned by o.keys, so those entries must keep their addresses while
      // the table exists.
      o.key_slots[i] = &e;
    }
    return added;
  }
  const size_t mask = o.key_slots.size() - 1;
  size_t i = std::hash<std::string_view>{}(key)&mask;
  while (o.key_slots[i] != nullptr) i = (i + 1) & mask;
  o.key_slots[i] = added;
  return added;
}

Result<Document::Object*> Document::Find(OpId obj) {
  // Turns away ids whose actor is outside the table, including the 0xFFFFFFFF that DecodeObjId
  // gives for an unknown actor. The root has no actor to check.
  if (!obj.IsNone() && obj.actor >= actors_.size()) return std::unexpected("object not found");
  auto it = objects_.find(ObjKey(obj));
  if (it == objects_.end()) return std::unexpected("object not found");
  return it->second.get();
}

Result<const Document::Object*> Document::Find(OpId obj) const {
  if (!obj.IsNone() && obj.actor >= actors_.size()) return std::unexpected("object not found");
  auto it = objects_.find(ObjKey(obj));
  if (it == objects_.end()) return std::unexpected("object not found");
  return it->second.get();
}

Result<ObjType> Document::TypeOf(OpId obj) const {
  auto o = Find(obj);
  if (!o) return std::unexpected(o.error());
  return (*o)->type;
}

// ---- object ids ----
// Byte form: 0x10 for the root; otherwise 0x01, the 16 actor bytes and the
// counter as LEB128.

std::vector<uint8_t> Document::EncodeObjId(OpId obj) const {
  if (obj.IsNone()) return {0x10};
  std::vector<uint8_t> out;
  out.push_back(0x01);
  const ActorId& a = actors_[obj.actor];
  out.insert(out.end(), a.begin(), a.end());
  uint64_t v = obj.counter;
  while (v >= 0x80) {
    // Low seven bits first, with the top bit saying that more follow. Counter 300 becomes 0xAC
    // 0x02: 300 & 0x7f is 0x2C, plus 0x80, then 300 >> 7 is 2.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

Result<OpId> Document::DecodeObjId(const uint8_t* p, size_t n) const {
  // A null or empty id stands for the root, so callers can leave it out.
  if (p == nullptr || n == 0 || (n == 1 && p[0] == 0x10)) return kRoot;
  if (p[0] != 0x01) return std::unexpected("unknown object id format");
  // The shortest form is 18 bytes: the tag, 16 actor bytes and one counter byte.
  if (n < 18) return std::unexpected("truncated object id");
  uint64_t counter = 0;
  size_t i = 17;
  int shift = 0;
  // Takes at most ten counter bytes, with shifts 0 to 63. Running out of input and an eleventh
  // byte end in the same error.
  for (;; ++i, shift += 7) {
    if (i >= n || shift >= 64) return std::unexpected("truncated object id");
    counter |= static_cast<uint64_t>(p[i] & 0x7f) << shift;
    if ((p[i] & 0x80) == 0) break;
  }
  if (i + 1 != n) return std::unexpected("trailing bytes in object id");
  // NextId starts from max_op_ + 1, so no operation carries counter zero.
  if (counter == 0) return std::unexpected("object id counter is zero");
  std::string key(reinterpret_cast<const char*>(p + 1), 16);
  auto it = actor_index_.find(key);
  // An id of an actor we never saw names no object here; reads and writes
  // report it as not found. The actor index past the table marks that.
  if (it == actor_index_.end()) return OpId{counter, 0xFFFFFFFFu};
  return OpId{counter, it->second};
}

// ---- pending change ----

OpId Document::NextId(uint64_t width) {
  if (pending_.empty()) pending_start_ = max_op_ + 1;
  OpId id{max_op_ + 1, self_};
  max_op_ += width;
  return id;
}

// Returns an offset, not a pointer, because pending_strings_ may move as it grows. The limit keeps
// each offset and length within the 32-bit fields of PendingOp.
uint32_t Document::PendingString(std::string_view s) {
  if (pending_strings_.size() + s.size() > 0xFFFFFFFFu) throw std::length_error("change too large");
  auto at = static_cast<uint32_t>(pending_strings_.size());
  pending_strings_.append(s);
  return at;
}

// Copies what the operation refers to into the pending buffers, since its key, text and
// predecessors belong to the caller and may be gone before the change is complete. Operations must
// come in the order in which their ids were taken.
void Document::AddPending(const OpView& op) {
  if (op.type == OpType::kInsertText && !pending_.empty()) {
    PendingOp& last = pending_.back();
    // Typing: one op per run of consecutive characters. The last op's code
    // points are the last in pending_text_, so they grow in place.
    if (last.type == OpType::kInsertText && last.obj == op.obj &&
        last.id.counter + last.n == op.id.counter &&
        op.ref == OpId{last.id.counter + last.n - 1, self_}) {
      pending_text_.insert(pending_text_.end(), op.text, op.text + op.text_len);
      last.n += op.text_len;
      return;
    }
  }
  PendingOp p{};
  p.type = op.type;
  p.kind = op.kind;
  p.obj_type = op.obj_type;
  p.expand = op.expand;
  p.id = op.id;
  p.obj = op.obj;
  p.ref = op.ref;
  p.i = op.i;
  switch (op.type) {
    case OpType::kPut:
    case OpType::kDelete:
      p.key_len = static_cast<uint32_t>(op.key.size());
      p.key = PendingString(op.key);
      p.str_len = static_cast<uint32_t>(op.s.size());
      p.str = PendingString(op.s);
      p.ids = static_cast<uint32_t>(pending_ids_.size());
      p.nids = static_cast<uint32_t>(op.npred);
      // Predecessors go to the shared pending_ids_ as a slice given by start and count.
      pending_ids_.insert(pending_ids_.end(), op.pred, op.pred + op.npred);
      break;
    case OpType::kInsertText:
      p.text = pending_text_.size();
      p.n = op.text_len;
      pending_text_.insert(pending_text_.end(), op.text, op.text + op.text_len);
      break;
    case OpType::kInsertMap:
      break;
    case OpType::kDeleteSeq:
      p.n = op.count;
      break;
    case OpType::kMark:
      p.key_len = static_cast<uint32_t>(op.key.size());
      p.key = PendingString(op.key);
      p.str_len = static_cast<uint32_t>(op.s.size());
      p.str = PendingString(op.s);
      p.start_kind = op.start.kind;
      p.end_kind = op.end.kind;
      p.ids = static_cast<uint32_t>(pending_ids_.size());
      // A mark uses the same slice for its two anchor elements, start first. For head and tail
      // anchors the stored kind decides and the element carries no meaning.
      p.nids = 2;
      pending_ids_.push_back(op.start.elem);
      pending_ids_.push_back(op.end.elem);
      break;
  }
  pending_.Add(p);
}

// Called by Sequence::LocalDelete for each piece it removes. Returns the id that the deletion goes
// by, which is the previous operation's id when the piece extends it, so holding down a delete key
// adds one operation and not one per character.
OpId Document::DeleteOp(OpId obj, OpId target, uint64_t count) {
  if (!pending_.empty()) {
    PendingOp& last = pending_.back();
    if (last.type == OpType::kDeleteSeq && last.obj == obj && last.ref.actor == target.actor) {
      // A delete covering counters 5 and 6 (ref 5, n 2) followed by target 7 becomes ref 5, n 3.
      if (last.ref.counter + last.n == target.counter) {  // forward delete
        last.n += count;
        return last.id;
      }
      // Here the range grows downwards: ref 5, n 2 followed by target 4 with count 1 becomes ref
      // 4, n 3, so ref has to move to the lower end.
      if (target.counter + count == last.ref.counter) {  // backspace
        last.ref = target;
        last.n += count;
        return last.id;
      }
    }
  }
  OpView op;
  op.type = OpType::kDeleteSeq;
  op.obj = obj;
  op.id = NextId();
  op.ref = target;
  op.count = count;
  AddPending(op);
  return op.id;
}

// ---- map writes ----

bool Document::OverwrittenIn(const MapOp& m, const View* view) const {
  if (m.succ.IsNone()) return false;
  if (InView(m.succ, view)) return true;
  if (m.more == 0) return false;
  for (const OpId& s : extra_succ_[m.more - 1]) {
    if (InView(s, view)) return true;
  }
  return false;
}

// Without a view only k.visible needs checking. It holds more than one entry when concurrent puts
// did not see each other, and the greatest id then wins on every replica.
const Document::MapOp* Document::Winner(const KeyOps& k, const View* view) const {
  if (view == nullptr) {
    const MapOp* best = nullptr;
    for (uint32_t i : k.visible) {
      if (best == nullptr || Greater(k.ops[i].id, best->id)) best = &k.ops[i];
    }
    return best;
  }
  // The greatest op of the view that no op of the view overwrote: ops are in
  // Lamport order and an overwriting op is greater than what it overwrote,
  // so the walk starts below the view's highest counter and usually stops at
  // the first op it meets.
  uint64_t top = 0;
  for (uint64_t c : view->clock) top = std::max(top, c);
  // The ops with counters up to `top` come first.
  size_t end = FirstAbove(k, top);
  for (size_t i = end; i > 0;) {
    const MapOp& m = k.ops[--i];
    if (!InView(m.id, view) || OverwrittenIn(m, view)) continue;
    return &m;
  }
  return nullptr;
}

// Binary search for the first operation with a counter greater than the given one; returns the
// size if there is none. For counters 3, 5, 5, 9 and the argument 5 the answer is 3. It needs
// k.ops sorted by counter, which ApplyOp maintains.
size_t Document::FirstAbove(const KeyOps& k, uint64_t counter) {
  size_t lo = 0, hi = k.ops.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (k.ops[mid].id.counter <= counter) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int64_t Document::FindMapOp(const KeyOps& k, OpId id) {
  // Starts at the first operation with this counter and scans those that share it, one per actor.
  // Counter zero is handled apart because subtracting one would wrap around.
  for (size_t i = id.counter == 0 ? 0 : FirstAbove(k, id.counter - 1);
       i < k.ops.size() && k.ops[i].id.counter == id.counter; ++i) {
    if (k.ops[i].id.actor == id.actor) return static_cast<int64_t>(i);
  }
  return -1;
}

// The ids of the ops that hold a map key's visible values: a new put or
// delete of the key overwrites exactly these.
std::vector<OpId> Document::VisiblePreds(const Object& o, std::string_view key) const {
  std::vector<OpId> preds;
  const KeyOps* k = FindKey(o, key);
  if (k == nullptr) return preds;
  for (uint32_t i : k->visible) preds.push_back(k->ops[i].id);
  return preds;
}

// Common path of the map writes. The predecessors are collected before ApplyOp, which takes them
// out of the visible list. The checks come before NextId, so a refused write uses up no counter.
Status Document::PutValue(OpId obj, std::string_view key, OpView op, OpId* made) {
  auto o = Find(obj);
  if (!o) return std::unexpected(o.error());
  if ((*o)->type != ObjType::kMap) return std::unexpected("object is not a map");
  std::vector<OpId> preds = VisiblePreds(**o, key);
  // Deleting a key that holds nothing changes nothing.
  if (op.type == OpType::kDelete && preds.empty()) return {};
  op.obj = obj;
  op.key = key;
  op.pred = preds.data();
  op.npred = preds.size();
  op.id = NextId();
  if (made != nullptr) *made = op.id;
  ApplyOp(op);
  AddPending(op);
  return {};
}

Status Document::PutString(OpId obj, std::string_view key, std::string_view value) {
  OpView op;
  op.kind = Value::Kind::kStr;
  op.s = value;
  return PutValue(obj, key, op, nullptr);
}

Status Document::PutInt(OpId obj, std::string_view key, int64_t value) {
  OpView op;
  op.kind = Value::Kind::kInt;
  op.i = value;
  return PutValue(obj, key, op, nullptr);
}

Result<OpId> Document::PutObject(OpId obj, std::string_view key, ObjType type) {
  OpView op;
  op.kind = Value::Kind::kObject;
  op.obj_type = type;
  OpId made;
  auto st = PutValue(obj, key, op, &made);
  if (!st) return std::unexpected(st.error());
  // ApplyOp created the new object under the id of the put itself, so this id can be passed
  // straight to other calls.
  return made;
}

Status Document::Delete(OpId obj, std::string_view key) {
  OpView op;
  op.type = OpType::kDelete;
  return PutValue(obj, key, op, nullptr);
}

Result<OpId> Document::InsertMap(OpId list, uint64_t index) {
  auto o = Find(list);
  if (!o) return std::unexpected(o.error());
  if ((*o)->type != ObjType::kList) return std::unexpected("object is not a list");
  Sequence& seq = *(*o)->seq;
  if (index > seq.LiveLength()) {
    return std::unexpected("index " + std::to_string(index) + " is beyond the end (length " +
                           std::to_string(seq.LiveLength()) + ")");
  }
  OpView op;
  op.type = OpType::kInsertMap;
  op.obj = list;
  op.id = NextId();
  // The list element and the map it holds share one id, which is why ListObjectAt can return an
  // element id as an object id.
  op.ref = seq.LocalInsert(index, op.id, nullptr, 1);
  CreateObject(op.id, ObjType::kMap);
  AddPending(op);
  return op.id;
}

// ---- text writes ----

Status Document::SpliceCodePoints(Object& o, OpId obj, uint64_t pos, uint64_t del,
                                  const uint32_t* cps, uint32_t n) {
  Sequence& seq = *o.seq;
  if (pos > seq.LiveLength()) {
    return std::unexpected("position " + std::to_string(pos) + " is beyond the end (length " +
                           std::to_string(seq.LiveLength()) + ")");
  }
  // A delete that runs past the end is cut short: at position 8 of a text of length 10, a count of
  // 5 becomes 2. The check on pos above keeps the subtraction from wrapping.
  del = std::min<uint64_t>(del, seq.LiveLength() - pos);
  if (del == 0 && n == 0) return {};
  TextChanged(o);
  // Deletion goes first. If the insertion came first, deleting at pos would remove the new text.
  // The order also makes the ids match the order in pending_, as the deletes take theirs before
  // NextId(n) below.
  if (del > 0) {
    seq.LocalDelete(pos, del,
                    [&](OpId target, uint64_t count) { return DeleteOp(obj, target, count); });
  }
  if (n > 0) {
    OpView op;
    op.type = OpType::kInsertText;
    op.obj = obj;
    // One counter per code point, so that every character has its own id for later inserts,
    // deletes and marks to refer to.
    op.id = NextId(n);
    op.ref = seq.LocalInsert(pos, op.id, cps, n);
    op.text = cps;
    op.text_len = n;
    AddPending(op);
  }
  return {};
}

Status Document::SpliceText(OpId obj, uint64_t pos, int64_t del, std::string_view text) {
  auto o = Find(obj);
  if (!o) return std::unexpected(o.error());
  if ((*o)->type != ObjType::kText) return std::unexpected("object is not a text");
  if (del < 0) return std::unexpected("negative delete count");
  uint32_t small[64];
  std::vector<uint32_t> big;
  const uint32_t* cps = small;
  size_t n = 0;
  // Each code point takes at least one byte, so 64 bytes never overfill small, and short ASCII
  // edits need no heap memory.
  if (text.size() <= 64) {
    for (size_t i = 0; i < text.size();) {
      auto c = static_cast<uint8_t>(text[i]);
      if (c < 0x80) {
        small[n++] = c;
        ++i;
      } else {
        std::vector<uint32_t> tmp;
        size_t w = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        DecodeUtf8(text.substr(i, w), &tmp);
        small[n++] = tmp[0];
        i += w;
      }
    }
  } else {
    DecodeUtf8(text, &big);
    cps = big.data();
    n = big.size();
  }
  if (n > 0xFFFFFFFFu) return std::unexpected("text too long");
  return SpliceCodePoints(**o, obj, pos, static_cast<uint64_t>(del), cps, static_cast<uint32_t>(n));
}

// Turns a whole new text into small edits, so characters that did not change keep their ids, and
// with them their marks and concurrent edits. Returns the inserted ranges as positions in the new
// text.
Result<std::vector<InsertedRange>> Document::UpdateText(OpId obj, std::string_view text) {
  auto found = Find(obj);
  if (!found) return std::unexpected(found.error());
  Object& o = **found;
  if (o.type != ObjType::kText) return std::unexpected("object is not a text");
  std::string current;
  if (o.cache_valid) {
    current = std::move(o.text_cache);
    // The buffer has been moved out, so the cache must count as invalid until it is refilled at
    // the end; an error return in between leaves it to be rebuilt from the sequence.
    o.cache_valid = false;
  } else {
    o.seq->AppendUtf8(&current);
  }
  std::vector<TextEdit> edits = DiffText(current, text);
  std::vector<InsertedRange> inserted;
  // Edits give positions in the old text, and shift carries them over to the text as edited so
  // far. After an edit that deletes 1 and inserts 3, shift is 2, and an edit at old position 10 is
  // made at 12. This needs the edits in ascending order, which also keeps earlier ranges valid.
  int64_t shift = 0;
  std::vector<uint32_t> cps;
  for (const TextEdit& e : edits) {
    cps.clear();
    DecodeUtf8(e.insert, &cps);
    uint64_t pos = static_cast<uint64_t>(static_cast<int64_t>(e.pos) + shift);
    auto st = SpliceCodePoints(o, obj, pos, e.del, cps.data(), static_cast<uint32_t>(cps.size()));
    if (!st) return std::unexpected(st.error());
    if (!cps.empty()) inserted.push_back({pos, pos + cps.size()});
    shift += static_cast<int64_t>(cps.size()) - static_cast<int64_t>(e.del);
  }
  // Keep the buffer that already holds a text of this size.
  current.assign(text);
  o.text_cache = std::move(current);
  o.cache_valid = true;
  return inserted;
}

// Ties the mark to character ids and not to positions, so it follows its text through other edits.
// For [1, 4) without expansion the anchors are before character 1 and after character 3; with
// kAfter the end becomes before character 4, or the tail if the text ends there.
Status Document::Mark(OpId obj, std::string_view name, uint64_t start, uint64_t end, Expand expand,
                      std::string_view value) {
  auto found = Find(obj);
  if (!found) return std::unexpected(found.error());
  Object& o = **found;
  if (o.type != ObjType::kText) return std::unexpected("object is not a text");
  uint64_t len = o.seq->LiveLength();
  if (start > end || end > len) {
    return std::unexpected("mark range [" + std::to_string(start) + ", " + std::to_string(end) +
                           ") does not fit a text of length " + std::to_string(len));
  }
  if (start == end) return {};  // covers nothing
  OpView op;
  op.type = OpType::kMark;
  op.obj = obj;
  op.key = name;
  op.kind = Value::Kind::kStr;
  op.s = value;
  op.expand = expand;
  bool grow_start = expand == Expand::kBefore || expand == Expand::kBoth;
  bool grow_end = expand == Expand::kAfter || expand == Expand::kBoth;
  // Text typed at an expanding boundary lands on the mark's side of it.
  if (grow_start) {
    op.start = start == 0 ? Anchor{Anchor::Kind::kHead, {}}
                          : Anchor{Anchor::Kind::kAfter, o.seq->IdAtLive(start - 1)};
  } else {
    op.start = Anchor{Anchor::Kind::kBefore, o.seq->IdAtLive(start)};
  }
  if (grow_end) {
    op.end = end == len ? Anchor{Anchor::Kind::kTail, {}}
                        : Anchor{Anchor::Kind::kBefore, o.seq->IdAtLive(end)};
  } else {
    op.end = Anchor{Anchor::Kind::kAfter, o.seq->IdAtLive(end - 1)};
  }
  // Taken after the range checks and the empty-range return, so those paths use no counter.
  op.id = NextId();
  ApplyOp(op);
  AddPending(op);
  return {};
}

// ---- applying ops (local and remote alike) ----

void Document::ApplyOp(const OpView& op) {
  // Moves the counter past every id the operation covers, so that the next local id is greater
  // than anything seen so far.
  max_op_ = std::max(max_op_, op.id.counter + op.Width() - 1);
  // Runs of ops name the same object; objects are never removed.
  if (last_obj_ == nullptr || !(op.obj == last_obj_id_)) {
    auto found = Find(op.obj);
    // Find returns its errors as values, but a bad operation throws here: local writes have
    // checked object and type before this point.
    if (!found) throw std::invalid_argument("operation on an unknown object");
    last_obj_ = *found;
    last_obj_id_ = op.obj;
  }
  Object& o = *last_obj_;
  switch (op.type) {
    case OpType::kPut:
    case OpType::kDelete: {
      if (o.type != ObjType::kMap) throw std::invalid_argument("map operation on a sequence");
      KeyOps& k = AddKey(o, op.key);
      // A value that a put writes again keeps the bytes it had.
      const char* same = nullptr;
      for (size_t pi = 0; pi < op.npred; ++pi) {
        const OpId& p = op.pred[pi];
        // A put nearly always overwrites what is visible.
        int64_t i = -1;
        for (uint32_t v : k.visible) {
          if (k.ops[v].id == p) {
            i = v;
            break;
          }
        }
        // Reached when the predecessor was already overwritten by a concurrent operation. One that
        // is not found at all is passed over.
        if (i < 0) i = FindMapOp(k, p);
        if (i < 0) continue;
        MapOp& m = k.ops[static_cast<size_t>(i)];
        if (op.kind == Value::Kind::kStr && m.value.kind == Value::Kind::kStr &&
            m.value.str() == op.s) {
          same = m.value.p;
        }
        if (m.succ.IsNone()) {
          m.succ = op.id;
          std::erase(k.visible, static_cast<uint32_t>(i));
        } else {
          // The first successor stays in succ and later ones go to the extra list. Both are kept
          // because a view may include one overwrite and not the other.
          if (m.more == 0) {
            extra_succ_.emplace_back();
            m.more = static_cast<uint32_t>(extra_succ_.size());
          }
          extra_succ_[m.more - 1].push_back(op.id);
        }
      }
      if (op.type == OpType::kPut) {
        // Ops of one actor come in counter order, so the new op nearly
        // always goes last.
        size_t at = k.ops.size();
        while (at > 0 && Greater(k.ops[at - 1].id, op.id)) --at;
        if (at != k.ops.size()) {
          // visible holds indexes into k.ops, so an insertion in the middle must move those at or
          // after it. With visible {0, 2} and at = 1 they become {0, 3}, and 1 is then added for
          // the new value.
          for (uint32_t& v : k.visible) v += v >= at ? 1 : 0;
        }
        StoredValue value;
        value.kind = op.kind;
        value.obj_type = op.obj_type;
        if (op.kind == Value::Kind::kStr) {
          value.len = op.s.size();
          value.p = same != nullptr || op.s.empty() ? same : store_.Store(op.s).data();
        } else if (op.kind == Value::Kind::kInt) {
          value.i = op.i;
        }
        if (at == k.ops.size()) {
          k.ops.push_back(MapOp{op.id, value, {}, 0});
        } else {
          k.ops.insert(at, MapOp{op.id, value, {}, 0});
        }
        k.visible.push_back(static_cast<uint32_t>(at));
        // CreateObject clears last_obj_, but o and k stay usable because the existing object
        // itself does not move.
        if (op.kind == Value::Kind::kObject) CreateObject(op.id, op.obj_type);
      }
      break;
    }
    case OpType::kInsertText:
      if (o.type != ObjType::kText) throw std::invalid_argument("text insert into a non-text");
      TextChanged(o);
      // ref names the element the text was inserted after at its origin, so the place is found by
      // id even if the text here has changed since.
      o.seq->Integrate(op.ref, op.id, op.text, static_cast<uint32_t>(op.text_len));
      break;
    case OpType::kInsertMap:
      if (o.type != ObjType::kList) throw std::invalid_argument("list insert into a non-list");
      o.seq->Integrate(op.ref, op.id, nullptr, 1);
      CreateObject(op.id, ObjType::kMap);
      break;
    case OpType::kDeleteSeq:
      if (!o.seq) throw std::invalid_argument("sequence delete on a map");
      TextChanged(o);
      o.seq->DeleteRange(op.ref, op.count, op.id);
      break;
    case OpType::kMark: {
      if (o.type != ObjType::kText) throw std::invalid_argument("mark on a non-text");
      // Checked before the mark is stored, so Marks can count on every element anchor being
      // present in the sequence.
      for (const Anchor* a : {&op.start, &op.end}) {
        bool needs_elem = a->kind == Anchor::Kind::kBefore || a->kind == Anchor::Kind::kAfter;
        if (needs_elem && !o.seq->Contains(a->elem)) {
          throw std::invalid_argument("mark anchored to an unknown element");
        }
      }
      // Marks of one object mostly share their name, and the marks of one
      // change their value.
      const MarkRec* prev = o.marks.empty() ? nullptr : &o.marks.back();
      std::string_view name =
          prev != nullptr && prev->name == op.key ? prev->name : store_.Store(op.key);
      std::string_view value =
          prev != nullptr && prev->value == op.s ? prev->value : store_.Store(op.s);
      o.marks.push_back({op.id, name, value, op.start, op.end});
      break;
    }
  }
}

// ---- reads ----

Result<std::optional<Document::Found>> Document::Get(OpId obj, std::string_view key,
                                                     const View* view) const {
  auto o = Find(obj);
  if (!o) return std::unexpected(o.error());
  if ((*o)->type != ObjType::kMap) return std::unexpected("object is not a map");
  const KeyOps* k = FindKey(**o, key);
  if (k == nullptr) return std::optional<Found>{};
  const MapOp* w = Winner(*k, view);
  if (w == nullptr) return std::optional<Found>{};
  // The result points into the key's stored operations and not at a copy, so read it before the
  // key gets another write.
  return std::optional<Found>{Found{w->value.kind, &w->value, w->id}};
}

Result<const std::string*> Document::CurrentText(OpId obj) const {
  auto found = Find(obj);
  if (!found) return std::unexpected(found.error());
  const Object& o = **found;
  if (o.type != ObjType::kText) return std::unexpected("object is not a text");
  // Kept, so that the update that usually follows a read does not rebuild it.
  if (!o.cache_valid) {
    o.text_cache.clear();
    o.seq->AppendUtf8(&o.text_cache);
    o.cache_valid = true;
  }
  // Points at the cache itself, so it holds this text only until the next change to it.
  return &o.text_cache;
}

Result<std::string> Document::Text(OpId obj, const View* view) const {
  auto found = Find(obj);
  if (!found) return std::unexpected(found.error());
  const Object& o = **found;
  if (o.type != ObjType::kText) return std::unexpected("object is not a text");
  if (view == nullptr) {
    auto current = CurrentText(obj);
    if (!current) return std::unexpected(current.error());
    return **current;
  }
  std::string out;
  std::vector<OpId> dels;
  o.seq->ForEachSpan([&](const Span& s) {
    // An actor beyond the end of the clock was unknown to the view and counts as zero.
    uint64_t clock = s.actor < view->clock.size() ? view->clock[s.actor] : 0;
    if (clock < s.counter) return;
    // A character deleted today still belongs to the older text unless one of its deleters is in
    // the view.
    if (!s.Live()) {
      o.seq->Deleters(s, &dels);
      for (const OpId& d : dels) {
        if (InView(d, view)) return;
      }
    }
    // A span has consecutive counters of one actor, so the view holds a prefix of it. With counter
    // 10, length 5 and clock 12, three characters are taken: 10, 11 and 12.
    uint64_t n = std::min<uint64_t>(s.len, clock - s.counter + 1);
    const uint32_t* p = o.seq->Payload(s);
    for (uint64_t i = 0; i < n; ++i) AppendCodePoint(&out, p[i]);
  });
  return out;
}

// Turns anchors into positions, then cuts overlapping marks of the same name into pieces with one
// value each. Ranges are half-open and count the characters visible in the view.
Result<std::vector<MarkOut>> Document::Marks(OpId obj, const View* view) const {
  auto found = Find(obj);
  if (!found) return std::unexpected(found.error());
  const Object& o = **found;
  if (o.type != ObjType::kText) return std::unexpected("object is not a text");
  std::vector<const MarkRec*> recs;
  o.marks.ForEach([&](const MarkRec& m) {
    if (InView(m.id, view)) recs.push_back(&m);
  });
  std::vector<MarkOut> out;
  if (recs.empty()) return out;

  // Resolve every anchor to a position in one pass over the sequence: per
  // actor, the anchored element counters in order, each with its slot.
  struct Want {
    uint64_t counter;
    size_t slot;  // 2*mark + (0 start, 1 end)
  };
  std::unordered_map<uint32_t, std::vector<Want>> wants;
  std::vector<uint64_t> pos(recs.size() * 2, 0);
  uint64_t total = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Anchor* as[2] = {&recs[i]->start, &recs[i]->end};
    for (int k = 0; k < 2; ++k) {
      if (as[k]->kind == Anchor::Kind::kBefore || as[k]->kind == Anchor::Kind::kAfter) {
        wants[as[k]->elem.actor].push_back({as[k]->elem.counter, 2 * i + k});
      }
    }
  }
  for (auto& [_, v] : wants) {
    // Sorted so that each span can find its anchors by binary search, without testing every mark
    // against every span.
    std::sort(v.begin(), v.end(),
              [](const Want& a, const Want& b) { return a.counter < b.counter; });
  }
  std::vector<OpId> dels;
  o.seq->ForEachSpan([&](const Span& s) {
    // Visible elements of this span in the view: a prefix of it, or none.
    uint64_t visible;
    if (view == nullptr) {
      visible = s.LiveLen();
    } else {
      uint64_t clock = s.actor < view->clock.size() ? view->clock[s.actor] : 0;
      visible = clock < s.counter ? 0 : std::min<uint64_t>(s.len, clock - s.counter + 1);
      if (visible > 0 && !s.Live()) {
        o.seq->Deleters(s, &dels);
        for (const OpId& d : dels) {
          if (InView(d, view)) {
            visible = 0;
            break;
          }
        }
      }
    }
    auto it = wants.find(s.actor);
    if (it != wants.end()) {
      auto& v = it->second;
      auto w = std::lower_bound(v.begin(), v.end(), s.counter,
                                [](const Want& a, uint64_t c) { return a.counter < c; });
      for (; w != v.end() && w->counter < s.counter + s.len; ++w) {
        uint64_t off = w->counter - s.counter;
        // Counts the visible characters ahead of the anchored one. With total 7 and a fully
        // visible span starting at counter 20, an anchor on 22 gives 9, or 10 if it is an after
        // anchor. If the character is not visible, both kinds give the same place, so the mark
        // shrinks with its text.
        uint64_t before = total + std::min(off, visible);
        const MarkRec* m = recs[w->slot / 2];
        const Anchor& a = (w->slot % 2 == 0) ? m->start : m->end;
        pos[w->slot] = a.kind == Anchor::Kind::kBefore ? before : before + (off < visible ? 1 : 0);
      }
    }
    total += visible;
  });
  // Done after the pass because the tail is known only once total is complete.
  for (size_t i = 0; i < recs.size(); ++i) {
    if (recs[i]->start.kind == Anchor::Kind::kHead) pos[2 * i] = 0;
    if (recs[i]->start.kind == Anchor::Kind::kTail) pos[2 * i] = total;
    if (recs[i]->end.kind == Anchor::Kind::kHead) pos[2 * i + 1] = 0;
    if (recs[i]->end.kind == Anchor::Kind::kTail) pos[2 * i + 1] = total;
  }

  // Per name, the latest mark wins where marks overlap; equal neighbours join.
  std::map<std::string_view, std::vector<size_t>> by_name;
  for (size_t i = 0; i < recs.size(); ++i) {
    // Marks whose text is all gone cover nothing and are dropped. The sweep below relies on every
    // remaining mark ending after it starts.
    if (pos[2 * i] < pos[2 * i + 1]) by_name[recs[i]->name].push_back(i);
  }
  for (auto& [name, idxs] : by_name) {
    std::vector<uint64_t> cuts;
    for (size_t i : idxs) {
      cuts.push_back(pos[2 * i]);
      cuts.push_back(pos[2 * i + 1]);
    }
    // The value can change only at a start or an end. Marks [0, 5) with x and a later [3, 8) with
    // y give the cuts 0, 3, 5, 8 and the pieces x, y, y, which join into [0, 3) x and [3, 8) y.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // One sweep over the cuts with the marks covering the current piece
    // ordered by id: a file marked by every recorded change has thousands of
    // marks and cuts, too many to test every mark against every piece.
    std::vector<size_t> by_start = idxs, by_end = idxs;
    std::sort(by_start.begin(), by_start.end(),
              [&](size_t x, size_t y) { return pos[2 * x] < pos[2 * y]; });
    std::sort(by_end.begin(), by_end.end(),
              [&](size_t x, size_t y) { return pos[2 * x + 1] < pos[2 * y + 1]; });
    // Orders the set by operation id, so its last entry is the latest mark and all replicas choose
    // the same one.
    auto older = [&](size_t x, size_t y) { return Greater(recs[y]->id, recs[x]->id); };
    std::set<size_t, decltype(older)> covering(older);
    size_t next_start = 0, next_end = 0;
    MarkOut* open = nullptr;
    std::string_view open_value;
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
      uint64_t a = cuts[c], b = cuts[c + 1];
      // Starts and ends are cuts, so a mark covers [a, b) when it starts at
      // or before a and ends after a.
      for (; next_start < by_start.size() && pos[2 * by_start[next_start]] <= a; ++next_start) {
        covering.insert(by_start[next_start]);
      }
      // A mark ending at a started at an earlier cut and is already in the set, so each erase
      // finds its entry.
      for (; next_end < by_end.size() && pos[2 * by_end[next_end] + 1] <= a; ++next_end) {
        covering.erase(by_end[next_end]);
      }
      const MarkRec* best = covering.empty() ? nullptr : recs[*covering.rbegin()];
      if (best == nullptr) {
        // A gap ends the open range, so equal values on both sides of it stay apart.
        open = nullptr;
        continue;
      }
      if (open != nullptr && open->end == a && open_value == best->value) {
        open->end = b;
        continue;
      }
      out.push_back({a, b, std::string(name), std::string(best->value)});
      // Taken again after each push_back, which may have moved the elements of out.
      open = &out.back();
      open_value = best->value;
    }
  }
  std::sort(out.begin(), out.end(), [](const MarkOut& a, const MarkOut& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.name != b.name) return a.name < b.name;
    return a.end < b.end;
  });
  return out;
}

Result<uint64_t> Document::Length(OpId obj) const {
  auto found = Find(obj);
  if (!found) return std::unexpected(found.error());
  const Object& o = **found;
  if (o.seq) return o.seq->LiveLength();
  uint64_t n = 0;
  // A deleted key keeps its entry in o.keys for the sake of older views, so the size of o.keys
  // would count too many.
  for (const auto& [k, ops] : o.keys) n += Winner(ops, nullptr) != nullptr;
  return n;
}

Result<std::vector<std::string>> Document::Keys(OpId obj) const {
  auto found = Find(obj);
  if (!found) return std::unexpected(found.error());
  const Object& o = **found;
  std::vector<std::string> keys;
  for (const auto& [k, ops] : o.keys) {
    if (Winner(ops, nullptr) != nullptr) keys.push_back(k);
  }
  return keys;
}

Result<std::optional<OpId>> Document::ListObjectAt(OpId list, uint64_t index) const {
  auto found = Find(list);
  if (!found) return std::unexpected(found.error());
  const Object& o = **found;
  if (o.type != ObjType::kList) return std::unexpected("object is not a list");
  // Reading past the end gives an empty result and not an error, unlike InsertMap with an index
  // that is too large.
  if (index >= o.seq->LiveLength()) return std::optional<OpId>{};
  return std::optional<OpId>{o.seq->IdAtLive(index)};
}

// An estimate that counts buffers by capacity, including room not yet used, and leaves out map
// nodes and the actor tables.
size_t Document::MemoryBytes() const {
  size_t n = 0;
  for (const auto& [_, o] : objects_) {
    n += sizeof(Object);
    if (o->seq) n += o->seq->MemoryBytes();
    n += o->text_cache.capacity() + o->marks.capacity() * sizeof(MarkRec);
    n += o->key_slots.capacity() * sizeof(KeyEntry*);
    for (const auto& [key, k] : o->keys) {
      n += key.capacity() + k.ops.capacity() * sizeof(MapOp) +
           k.visible.capacity() * sizeof(uint32_t);
    }
  }
  n += store_.MemoryBytes() + changes_.capacity() * sizeof(Change);
  n += pending_.MemoryBytes() + pending_text_.capacity() * sizeof(uint32_t) +
       pending_strings_.capacity() + pending_ids_.capacity() * sizeof(OpId);
  if (saved_body_) n += saved_body_->frame.capacity();
  return n;
}

}  // namespace quirn::crdtcore
