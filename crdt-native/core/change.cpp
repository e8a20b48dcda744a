// Changes: the canonical encoding that names them, commits, heads, views,
// applying changes made elsewhere, and the save format.
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "crdt-native/core/bytes.h"
#include "crdt-native/core/document.h"
#include "crdt-native/core/sha256.h"
#include "crdt-native/core/utf8.h"

namespace quirn::crdtcore {

namespace {

constexpr uint8_t kChangeVersion = 1;
constexpr uint8_t kSaveMagic[4] = {'Q', 'C', 'R', 'D'};
constexpr uint8_t kSaveVersion = 1;
constexpr uint8_t kSameObj = 0x80;

// Maps document actor indexes to the change's own actor table (0 = author).
class ActorMap {
 public:
  ActorMap(uint32_t self, size_t n) : local_(n, 0) {
    local_[self] = 1;
    order_.push_back(self);
  }
  uint64_t Local(uint32_t actor) {
    if (local_[actor] == 0) {
      order_.push_back(actor);
      local_[actor] = static_cast<uint32_t>(order_.size());
    }
    return local_[actor] - 1;
  }
  const std::vector<uint32_t>& order() const { return order_; }

 private:
  std::vector<uint32_t> local_;  // 1-based local index, 0: not yet used
  std::vector<uint32_t> order_;
};

}  // namespace

struct Document::DecodedChange {
  Change change;                   // `actor` unset until applied; `message` borrowed
  std::vector<ChangeHash> deps;    // for change.deps once applied
  std::span<const uint8_t> bytes;  // borrowed
  std::vector<ActorId> actors;     // the change's actor table; [0] is its author
  size_t ops_offset = 0;           // where the operations start in bytes
  uint64_t num_ops = 0;
};

ChangeBytes Document::EncodePending(const Change& c) {
  ActorMap map(c.actor, actors_.size());
  // Both parts are written into buffers the thread keeps, and joined once
  // into the document's store.
  thread_local ByteWriter w, h;
  w.Clear();
  h.Clear();
  auto id = [&](OpId v) {
    if (v.IsNone()) {
      w.Uleb(0);
      return;
    }
    w.Uleb(map.Local(v.actor) + 1);
    w.Uleb(v.counter);
  };
  auto ref = [&](OpId v, uint64_t own) {
    if (v.IsNone()) {
      w.Uleb(0);
      return;
    }
    w.Uleb(map.Local(v.actor) + 1);
    w.Sleb(static_cast<int64_t>(own - v.counter));
  };
  auto anchor = [&](Anchor::Kind kind, OpId elem) {
    w.U8(static_cast<uint8_t>(kind));
    if (kind == Anchor::Kind::kBefore || kind == Anchor::Kind::kAfter) id(elem);
  };
  auto str = [&](uint32_t at, uint32_t len) {
    w.Str(std::string_view(pending_strings_).substr(at, len));
  };
  OpId prev_obj{~0ull, 0};
  std::string utf8;
  pending_.ForEach([&](const PendingOp& op) {
    bool same = op.obj == prev_obj;
    w.U8(static_cast<uint8_t>(op.type) | (same ? kSameObj : 0));
    if (!same) id(op.obj);
    prev_obj = op.obj;
    switch (op.type) {
      case OpType::kPut:
      case OpType::kDelete:
        str(op.key, op.key_len);
        w.Uleb(op.nids);
        for (uint32_t k = 0; k < op.nids; ++k) id(pending_ids_[op.ids + k]);
        if (op.type == OpType::kPut) {
          w.U8(static_cast<uint8_t>(op.kind));
          switch (op.kind) {
            case Value::Kind::kStr:
              str(op.str, op.str_len);
              break;
            case Value::Kind::kInt:
              w.Sleb(op.i);
              break;
            case Value::Kind::kObject:
              w.U8(static_cast<uint8_t>(op.obj_type));
              break;
            case Value::Kind::kNull:
              break;
          }
        }
        break;
      case OpType::kInsertText:
        ref(op.ref, op.id.counter);
        utf8.clear();
        for (uint64_t k = 0; k < op.n; ++k) AppendCodePoint(&utf8, pending_text_[op.text + k]);
        w.Str(utf8);
        break;
      case OpType::kInsertMap:
        ref(op.ref, op.id.counter);
        break;
      case OpType::kDeleteSeq:
        ref(op.ref, op.id.counter);
        w.Uleb(op.n);
        break;
      case OpType::kMark:
        str(op.key, op.key_len);
        str(op.str, op.str_len);
        w.U8(static_cast<uint8_t>(op.expand));
        anchor(op.start_kind, pending_ids_[op.ids]);
        anchor(op.end_kind, pending_ids_[op.ids + 1]);
        break;
    }
  });
  h.U8(kChangeVersion);
  h.Raw(actors_[c.actor].data(), 16);
  h.Uleb(c.seq);
  h.Uleb(c.start_op);
  h.Sleb(c.time);
  h.U8(c.message.has_value() ? 1 : 0);
  if (c.message) h.Str(*c.message);
  h.Uleb(c.deps.size());
  for (const ChangeHash& d : c.deps) h.Raw(d.data(), 32);
  h.Uleb(map.order().size() - 1);
  for (size_t i = 1; i < map.order().size(); ++i) h.Raw(actors_[map.order()[i]].data(), 16);
  h.Uleb(pending_.size());
  uint8_t* out = store_.Alloc(h.size() + w.size());
  std::memcpy(out, h.bytes().data(), h.size());
  if (w.size() > 0) std::memcpy(out + h.size(), w.bytes().data(), w.size());
  const size_t n = h.size() + w.size();
  // A very large change (a long typing session) gives its buffer back.
  if (w.bytes().capacity() > (4u << 20)) std::vector<uint8_t>().swap(w.bytes());
  return {out, n};
}

Result<Document::DecodedChange> Document::DecodeChange(std::span<const uint8_t> bytes) const {
  DecodedChange d;
  try {
    ByteReader r(bytes.data(), bytes.size());
    if (r.U8() != kChangeVersion) throw DecodeError("unknown change version");
    ActorId author;
    std::memcpy(author.data(), r.Raw(16), 16);
    d.actors.push_back(author);
    Change& c = d.change;
    c.seq = r.Uleb();
    c.start_op = r.Uleb();
    if (c.seq == 0 || c.start_op == 0) throw DecodeError("change sequence or start is zero");
    c.time = r.Sleb();
    uint8_t has_msg = r.U8();
    if (has_msg > 1) throw DecodeError("bad message flag");
    if (has_msg == 1) {
      std::string_view m = r.Str();
      if (!IsUtf8(m)) throw DecodeError("message is not UTF-8");
      c.message = m;
    }
    uint64_t ndeps = r.Count(32);
    d.deps.resize(ndeps);
    for (uint64_t i = 0; i < ndeps; ++i) std::memcpy(d.deps[i].data(), r.Raw(32), 32);
    uint64_t nothers = r.Count(16);
    for (uint64_t i = 0; i < nothers; ++i) {
      ActorId a;
      std::memcpy(a.data(), r.Raw(16), 16);
      d.actors.push_back(a);
    }
    d.num_ops = r.Count(1);
    if (d.num_ops == 0) throw DecodeError("change without operations");
    d.ops_offset = bytes.size() - r.Remaining();
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("malformed change: ") + e.what());
  }
  d.change.hash = Sha256(bytes.data(), bytes.size());
  d.bytes = bytes;
  return d;
}

template <typename F>
uint64_t Document::DecodeOps(const DecodedChange& d, F&& f) const {
  ByteReader r(d.bytes.data() + d.ops_offset, d.bytes.size() - d.ops_offset);
  const uint64_t nactors = d.actors.size();
  auto id = [&]() -> OpId {
    uint64_t a = r.Uleb();
    if (a == 0) return {};
    if (a > nactors) throw DecodeError("actor reference out of range");
    uint64_t counter = r.Uleb();
    if (counter == 0) throw DecodeError("zero counter");
    return {counter, static_cast<uint32_t>(a - 1)};
  };
  auto ref = [&](uint64_t own) -> OpId {
    uint64_t a = r.Uleb();
    if (a == 0) return {};
    if (a > nactors) throw DecodeError("actor reference out of range");
    int64_t delta = r.Sleb();
    uint64_t counter = own - static_cast<uint64_t>(delta);
    if (counter == 0 || (delta > 0 && counter > own) || (delta < 0 && counter < own)) {
      throw DecodeError("bad element reference");
    }
    return {counter, static_cast<uint32_t>(a - 1)};
  };
  auto str = [&]() -> std::string_view {
    std::string_view s = r.Str();
    if (!IsUtf8(s)) throw DecodeError("string is not UTF-8");
    return s;
  };
  auto anchor = [&]() {
    Anchor a;
    uint8_t k = r.U8();
    if (k > 3) throw DecodeError("bad mark anchor");
    a.kind = static_cast<Anchor::Kind>(k);
    if (a.kind == Anchor::Kind::kBefore || a.kind == Anchor::Kind::kAfter) {
      a.elem = id();
      if (a.elem.IsNone()) throw DecodeError("mark anchor without element");
    }
    return a;
  };
  // Predecessors and code points go to buffers kept by the document, which
  // the view borrows until the next op.
  std::vector<OpId>& preds = decode_preds_;
  std::vector<uint32_t>& text = decode_text_;
  uint64_t counter = d.change.start_op;
  OpId obj{~0ull, 0};
  for (uint64_t i = 0; i < d.num_ops; ++i) {
    OpView op;
    uint8_t t = r.U8();
    uint8_t type = t & ~kSameObj;
    if (type < 1 || type > 6) throw DecodeError("unknown operation type");
    op.type = static_cast<OpType>(type);
    if ((t & kSameObj) == 0) {
      obj = id();
    } else if (obj.counter == ~0ull) {
      throw DecodeError("first operation names no object");
    }
    op.obj = obj;
    op.id = {counter, 0};
    switch (op.type) {
      case OpType::kPut:
      case OpType::kDelete: {
        op.key = str();
        uint64_t npred = r.Count(1);
        preds.clear();
        for (uint64_t k = 0; k < npred; ++k) {
          preds.push_back(id());
          if (preds.back().IsNone()) throw DecodeError("empty predecessor");
        }
        op.pred = preds.data();
        op.npred = preds.size();
        if (op.type == OpType::kPut) {
          uint8_t kind = r.U8();
          if (kind > 3) throw DecodeError("unknown value kind");
          op.kind = static_cast<Value::Kind>(kind);
          if (op.kind == Value::Kind::kStr) op.s = str();
          if (op.kind == Value::Kind::kInt) op.i = r.Sleb();
          if (op.kind == Value::Kind::kObject) {
            uint8_t ot = r.U8();
            if (ot > 2) throw DecodeError("unknown object type");
            op.obj_type = static_cast<ObjType>(ot);
          }
        }
        break;
      }
      case OpType::kInsertText: {
        op.ref = ref(counter);
        std::string_view s = r.Str();
        if (s.empty() || !IsUtf8(s)) throw DecodeError("bad inserted text");
        text.clear();
        DecodeUtf8(s, &text);
        op.text = text.data();
        op.text_len = text.size();
        break;
      }
      case OpType::kInsertMap:
        op.ref = ref(counter);
        break;
      case OpType::kDeleteSeq:
        op.ref = ref(counter);
        if (op.ref.IsNone()) throw DecodeError("delete without target");
        op.count = r.Uleb();
        if (op.count == 0) throw DecodeError("empty delete");
        break;
      case OpType::kMark: {
        op.key = str();
        op.kind = Value::Kind::kStr;
        op.s = str();
        uint8_t e = r.U8();
        if (e > 3) throw DecodeError("bad expand mode");
        op.expand = static_cast<Expand>(e);
        op.start = anchor();
        op.end = anchor();
        break;
      }
    }
    counter += op.Width();
    f(op);
  }
  if (!r.AtEnd()) throw DecodeError("trailing bytes after change");
  return counter - d.change.start_op;
}

Status Document::CheckApplicable(const DecodedChange& d) const {
  // Actors new to this document get indexes past the table.
  std::vector<uint32_t> map;
  for (size_t i = 0; i < d.actors.size(); ++i) {
    std::string key(reinterpret_cast<const char*>(d.actors[i].data()), 16);
    auto it = actor_index_.find(key);
    map.push_back(it != actor_index_.end() ? it->second
                                           : static_cast<uint32_t>(actors_.size() + i));
  }
  const uint32_t author = map[0];
  std::unordered_map<uint64_t, ObjType> made;  // objects made by this change
  // Elements inserted by this change, per object: (first counter, count).
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> inserted;
  auto type_of = [&](OpId obj) -> std::optional<ObjType> {
    if (obj.IsNone()) return ObjType::kMap;
    if (obj.actor == author) {
      auto it = made.find(ObjKey(obj));
      if (it != made.end()) return it->second;
    }
    if (obj.actor >= actors_.size()) return std::nullopt;
    auto o = Find(obj);
    if (!o) return std::nullopt;
    return (*o)->type;
  };
  // Consecutive ids from `id` that are elements of `obj`.
  auto run = [&](OpId obj, OpId id) -> uint64_t {
    if (id.actor == author) {
      auto it = inserted.find(ObjKey(obj));
      if (it != inserted.end()) {
        // Ops take increasing counters, so the runs are sorted.
        const auto& runs = it->second;
        auto r = std::upper_bound(runs.begin(), runs.end(), id.counter,
                                  [](uint64_t c, const auto& x) { return c < x.first; });
        if (r != runs.begin()) {
          --r;
          if (id.counter < r->first + r->second) return r->first + r->second - id.counter;
        }
      }
    }
    if (id.actor >= actors_.size() || (obj.actor == author && made.contains(ObjKey(obj)))) {
      return 0;
    }
    auto o = Find(obj);
    if (!o || !(*o)->seq) return 0;
    return (*o)->seq->KnownRun(id);
  };
  std::string fault;
  try {
    DecodeOps(d, [&](OpView& op) {
      if (!fault.empty()) return;
      auto fix = [&](OpId& id) {
        if (!id.IsNone()) id.actor = map[id.actor];
      };
      op.id.actor = author;
      fix(op.obj);
      fix(op.ref);
      fix(op.start.elem);
      fix(op.end.elem);
      auto type = type_of(op.obj);
      if (!type) {
        fault = "operation on an unknown object";
        return;
      }
      switch (op.type) {
        case OpType::kPut:
        case OpType::kDelete:
          if (*type != ObjType::kMap) fault = "map operation on a sequence";
          if (op.type == OpType::kPut && op.kind == Value::Kind::kObject) {
            made[ObjKey(op.id)] = op.obj_type;
          }
          break;
        case OpType::kInsertText:
        case OpType::kInsertMap:
          if (*type != (op.type == OpType::kInsertText ? ObjType::kText : ObjType::kList)) {
            fault = "insert into an object of another kind";
          } else if (!op.ref.IsNone() && run(op.obj, op.ref) == 0) {
            fault = "insert after an unknown element";
          } else {
            inserted[ObjKey(op.obj)].push_back({op.id.counter, op.Width()});
            if (op.type == OpType::kInsertMap) made[ObjKey(op.id)] = ObjType::kMap;
          }
          break;
        case OpType::kDeleteSeq: {
          if (*type == ObjType::kMap) {
            fault = "sequence delete on a map";
            break;
          }
          OpId at = op.ref;
          for (uint64_t left = op.count; left > 0;) {
            uint64_t n = run(op.obj, at);
            if (n == 0) {
              fault = "delete of an unknown element";
              break;
            }
            n = std::min(n, left);
            left -= n;
            at.counter += n;
          }
          break;
        }
        case OpType::kMark:
          if (*type != ObjType::kText) {
            fault = "mark on a non-text";
            break;
          }
          for (const Anchor* a : {&op.start, &op.end}) {
            bool elem = a->kind == Anchor::Kind::kBefore || a->kind == Anchor::Kind::kAfter;
            if (elem && run(op.obj, a->elem) == 0) fault = "mark anchored to an unknown element";
          }
          break;
      }
    });
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("malformed change: ") + e.what());
  }
  if (!fault.empty()) return std::unexpected("invalid change: " + fault);
  return {};
}

Status Document::Validate(DecodedChange* d) const {
  try {
    d->change.num_counters = DecodeOps(*d, [](const OpView&) {});
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("malformed change: ") + e.what());
  }
  return {};
}

void Document::AddChange(Change&& c, const uint32_t* dep_index) {
  uint32_t idx = static_cast<uint32_t>(changes_.size());
  if (dep_index == nullptr) by_hash_.Insert(c.hash, idx);  // else the loader added it
  actor_changes_[c.actor].push_back(idx);
  // Dependencies by index, for walks that must not look every hash up.
  if (dep_index != nullptr) {
    dep_index_.insert(dep_index_.end(), dep_index, dep_index + c.deps.size());
  } else {
    for (const ChangeHash& d : c.deps) {
      int64_t i = by_hash_.Find(d);
      if (i >= 0) dep_index_.push_back(static_cast<uint32_t>(i));
    }
  }
  dep_end_.push_back(static_cast<uint32_t>(dep_index_.size()));
  if (heads_.size() == 1 && c.deps.size() == 1 && c.deps[0] == heads_[0]) {
    heads_[0] = c.hash;  // a change on top of the only head
  } else {
    std::erase_if(heads_, [&](const ChangeHash& h) {
      return std::find(c.deps.begin(), c.deps.end(), h) != c.deps.end();
    });
    heads_.insert(std::lower_bound(heads_.begin(), heads_.end(), c.hash), c.hash);
  }
  changes_.push_back(std::move(c));
}

void Document::Commit(std::optional<std::string_view> message, int64_t time) {
  if (pending_.empty()) return;
  Change c;
  c.actor = self_;
  c.seq = actor_changes_[self_].size() + 1;
  c.start_op = pending_start_;
  c.num_counters = max_op_ - pending_start_ + 1;
  c.time = time;
  if (message) c.message = store_.Store(*message);
  c.deps = HashList(store_.StoreArray(heads_.data(), heads_.size()), heads_.size());
  c.bytes = EncodePending(c);
  c.hash = Sha256(c.bytes.data(), c.bytes.size());
  pending_.clear();
  pending_text_.clear();
  pending_strings_.clear();
  pending_ids_.clear();
  // A long typing session leaves large buffers: give them back.
  if (pending_text_.capacity() > 4096) std::vector<uint32_t>().swap(pending_text_);
  if (pending_strings_.capacity() > 16384) std::string().swap(pending_strings_);
  if (pending_ids_.capacity() > 4096) std::vector<OpId>().swap(pending_ids_);
  AddChange(std::move(c));
}

std::vector<ChangeHash> Document::Heads() {
  Commit(std::nullopt, 0);
  return heads_;
}

const std::vector<Change>& Document::History() {
  Commit(std::nullopt, 0);
  return changes_;
}

const std::vector<Change>& Document::Changes() {
  Commit(std::nullopt, 0);
  if (unbuilt_ > 0) RebuildBytes();
  return changes_;
}

View Document::ViewAt(std::span<const ChangeHash> heads) const {
  // Reads of one version ask for the same view many times over.
  if (view_cache_changes_ == changes_.size() && view_cache_actors_ == actors_.size() &&
      std::equal(heads.begin(), heads.end(), view_cache_heads_.begin(), view_cache_heads_.end())) {
    return view_cache_;
  }
  View v;
  v.clock.assign(actors_.size(), 0);
  std::vector<uint32_t> stack;
  for (const ChangeHash& h : heads) {
    int64_t i = by_hash_.Find(h);
    if (i >= 0) stack.push_back(static_cast<uint32_t>(i));
  }
  std::vector<char> seen(changes_.size(), 0);
  while (!stack.empty()) {
    uint32_t i = stack.back();
    stack.pop_back();
    if (seen[i]) continue;
    seen[i] = 1;
    const Change& c = changes_[i];
    v.clock[c.actor] = std::max(v.clock[c.actor], c.MaxOp());
    for (uint32_t k = i == 0 ? 0 : dep_end_[i - 1]; k < dep_end_[i]; ++k) {
      if (!seen[dep_index_[k]]) stack.push_back(dep_index_[k]);
    }
  }
  view_cache_heads_.assign(heads.begin(), heads.end());
  view_cache_changes_ = changes_.size();
  view_cache_actors_ = actors_.size();
  view_cache_ = v;
  return v;
}

bool Document::Ready(const DecodedChange& d) const {
  for (const ChangeHash& h : d.deps) {
    if (!by_hash_.Contains(h)) return false;
  }
  int64_t actor = FindActor(d.actors[0]);
  uint64_t have = actor < 0 ? 0 : actor_changes_[static_cast<size_t>(actor)].size();
  return d.change.seq == have + 1;
}

void Document::ApplyDecoded(DecodedChange&& d, const uint32_t* dep_index, bool keep) {
  std::vector<uint32_t>& map = decode_actors_;
  map.clear();
  for (const ActorId& a : d.actors) map.push_back(ActorIndex(a));
  Change& c = d.change;
  c.actor = map[0];
  const auto& prior = actor_changes_[c.actor];
  if (!prior.empty() && c.start_op <= changes_[prior.back()].MaxOp()) {
    throw std::invalid_argument("change reuses operation ids of its actor");
  }
  auto fix = [&](OpId& id) {
    if (!id.IsNone()) id.actor = map[id.actor];
  };
  c.num_counters = DecodeOps(d, [&](OpView& op) {
    op.id.actor = c.actor;
    fix(op.obj);
    fix(op.ref);
    for (size_t k = 0; k < op.npred; ++k) fix(op.pred[k]);
    fix(op.start.elem);
    fix(op.end.elem);
    ApplyOp(op);
  });
  // What the change borrowed goes to the document's store.
  if (c.message) c.message = store_.Store(*c.message);
  c.deps = HashList(store_.StoreArray(d.deps.data(), d.deps.size()), d.deps.size());
  if (keep) {
    uint8_t* p = store_.Alloc(d.bytes.size());
    std::memcpy(p, d.bytes.data(), d.bytes.size());
    c.bytes = {p, d.bytes.size()};
  }
  AddChange(std::move(c), dep_index);
}

Status Document::ApplyChanges(const std::vector<std::vector<uint8_t>>& changes) {
  Commit(std::nullopt, 0);
  for (const auto& bytes : changes) {
    auto d = DecodeChange(bytes);
    if (!d) return std::unexpected(d.error());
    if (auto st = Validate(&*d); !st) return st;
    if (by_hash_.Contains(d->change.hash)) continue;
    bool queued = false;
    for (const auto& q : queue_) queued |= q == bytes;
    if (!queued) {
      queue_.push_back(bytes);
      queue_dirty_ = true;
    }
  }
  Status first_error;
  bool progress = true;
  while (progress) {
    progress = false;
    for (size_t i = 0; i < queue_.size(); ++i) {
      auto d = DecodeChange(queue_[i]);
      if (!d) return std::unexpected(d.error());
      if (by_hash_.Contains(d->change.hash)) {
        queue_dirty_ = true;
        queue_.erase(queue_.begin() + static_cast<long>(i));
        --i;
        continue;
      }
      if (!Ready(*d)) continue;
      // A change that cannot apply is dropped, so it does not block the rest.
      Status st = Validate(&*d);
      if (st) st = CheckApplicable(*d);
      if (st) {
        try {
          ApplyDecoded(std::move(*d));
        } catch (const std::invalid_argument& e) {
          st = std::unexpected(std::string("invalid change: ") + e.what());
        }
      }
      queue_.erase(queue_.begin() + static_cast<long>(i));
      queue_dirty_ = true;
      --i;
      if (!st) {
        if (first_error) first_error = st;
        continue;
      }
      progress = true;
    }
  }
  return first_error;
}

int64_t Document::HashIndex::Find(const ChangeHash& h) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  const uint64_t bits = Bits(h);
  const auto tag = static_cast<uint32_t>(bits >> 32);
  for (size_t i = bits & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.index_plus_one == 0) return -1;
    if (s.tag == tag && HashAt(s.index_plus_one - 1) == h) return s.index_plus_one - 1;
  }
}

bool Document::HashIndex::Insert(const ChangeHash& h, uint32_t index) {
  if (2 * (size_ + 1) > slots_.size()) Grow(std::max<size_t>(16, 2 * slots_.size()));
  // One probe both looks the hash up and finds the free slot.
  const size_t mask = slots_.size() - 1;
  const uint64_t bits = Bits(h);
  const auto tag = static_cast<uint32_t>(bits >> 32);
  size_t i = bits & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.index_plus_one == 0) break;
    if (s.tag == tag && HashAt(s.index_plus_one - 1) == h) return false;
  }
  if (index >= changes_->size()) pending_ = h;
  slots_[i] = {index + 1, tag};
  ++size_;
  return true;
}

void Document::HashIndex::Reserve(size_t n) {
  if (2 * n > slots_.size()) Grow(std::bit_ceil(std::max<size_t>(16, 2 * n)));
}

void Document::HashIndex::Grow(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{0, 0});
  const size_t mask = slots - 1;
  for (const Slot& s : old) {
    if (s.index_plus_one == 0) continue;
    size_t i = Bits(HashAt(s.index_plus_one - 1)) & mask;
    while (slots_[i].index_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// ---- save format ----
// A stored document is a saved document followed by any number of chunks.
//
// Saved document: "QCRD", a version byte, then one zstd frame (with its
// content checksum). Version 1 holds the changes in the order they were
// applied and then the changes still waiting for dependencies, each as a
// length and its canonical bytes. Version 2 holds the same changes split into
// columns (see ColumnWriter): operation types, integers, map keys and
// values, inserted text, and 32- and 16-byte values, with dependencies and
// actors named by their index among the earlier ones, which compresses to
// far fewer bytes; loading joins each change back to its canonical bytes, so
// hashes are the same.
//
// Chunk (what an incremental save adds): "QCRI", the body's length (u32
// little-endian), the first 8 bytes of the body's SHA-256, and the body: the
// changes applied since the previous save (a count, then each as a length and
// its bytes) and a flag byte, 1 when the waiting changes follow (count,
// lengths and bytes; they replace those loaded before). A torn chunk (cut
// short, or bytes that do not match the checksum) is never applied.

namespace {

// The level of whole saves; most saves of a stored document are chunks.
constexpr int kSaveLevel = 3;
constexpr uint8_t kSaveVersionColumns = 2;
constexpr uint8_t kChunkMagic[4] = {'Q', 'C', 'R', 'I'};
constexpr size_t kChunkHeader = 16;

size_t UlebSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// One compression context per thread, kept between saves: making one costs
// more than compressing a small document.
ZSTD_CCtx* SaveContext(int level) {
  struct Holder {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ~Holder() { ZSTD_freeCCtx(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_reset(holder.ctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(holder.ctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(holder.ctx, ZSTD_c_checksumFlag, 1);
  return holder.ctx;
}

void PutUleb(std::vector<uint8_t>* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<uint8_t>(v));
}

void PutSleb(std::vector<uint8_t>* out, int64_t v) {
  PutUleb(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// The columns of a version 2 body.
// Integers go to three columns by role (actor numbers, counters and
// distances, lengths and counts), which compress far better apart.
enum Col : size_t { kHdr, kTypes, kActs, kInts, kLens, kKeys, kText, kWide, kRaw, kCols };

// Splits canonical change bytes into the columns. Only changes whose header
// re-encodes to the same bytes and whose counters are minimal LEB128 are
// split; any other goes whole into the raw column, so every change comes
// back byte for byte.
class ColumnWriter {
 public:
  std::vector<uint8_t> col[kCols];

  // Goes on from the columns of `count` changes that a writer wrote before,
  // with the state it ended in: what follows is what it would have written.
  void Prime(const uint8_t* const* cols, const size_t* lens, const std::vector<ActorId>& actors,
             int64_t prev_time, uint64_t prev_ref, uint64_t count) {
    for (size_t i = 0; i < kCols; ++i) col[i].assign(cols[i], cols[i] + lens[i]);
    for (const ActorId& a : actors) {
      std::string key(reinterpret_cast<const char*>(a.data()), 16);
      actors_.emplace(key, actors_.size());
      order_.push_back(std::move(key));
    }
    prev_time_ = prev_time;
    prev_ref_ = prev_ref;
    count_ = count;
  }
  // Where the writer stands: its actor table in order, the time and the
  // element reference the next change is written against.
  std::vector<ActorId> Actors() const {
    std::vector<ActorId> out(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) std::memcpy(out[i].data(), order_[i].data(), 16);
    return out;
  }
  int64_t PrevTime() const { return prev_time_; }
  uint64_t PrevRef() const { return prev_ref_; }

  void Add(const Change& c, const ActorId& author, const std::vector<ActorId>& others,
           const std::function<int64_t(const ChangeHash&)>& index_of, uint64_t ops_offset,
           uint64_t num_ops) {
    size_t mark[kCols];
    for (size_t i = 0; i < kCols; ++i) mark[i] = col[i].size();
    const size_t known = order_.size();
    const uint64_t prev_ref = prev_ref_;
    if (TrySplit(c, author, others, index_of, ops_offset, num_ops)) {
      prev_time_ = c.time;
      ++count_;
      return;
    }
    // Back to the state before the attempt.
    for (size_t i = 0; i < kCols; ++i) col[i].resize(mark[i]);
    while (order_.size() > known) {
      actors_.erase(order_.back());
      order_.pop_back();
    }
    prev_ref_ = prev_ref;
    col[kHdr].push_back(0);
    PutUleb(&col[kHdr], c.bytes.size());
    col[kRaw].insert(col[kRaw].end(), c.bytes.begin(), c.bytes.end());
    ++count_;
  }

 private:
  uint64_t Actor(const ActorId& a) {
    std::string key(reinterpret_cast<const char*>(a.data()), 16);
    auto [it, added] = actors_.try_emplace(key, actors_.size());
    if (added) {
      col[kWide].insert(col[kWide].end(), a.begin(), a.end());
      order_.push_back(key);
    }
    return it->second;
  }

  bool TrySplit(const Change& c, const ActorId& author, const std::vector<ActorId>& others,
                const std::function<int64_t(const ChangeHash&)>& index_of, uint64_t ops_offset,
                uint64_t num_ops) {
    std::vector<uint8_t>& h = col[kHdr];
    // The header as the canonical encoder writes it.
    ByteWriter check;
    check.U8(1);
    check.Raw(author.data(), 16);
    check.Uleb(c.seq);
    check.Uleb(c.start_op);
    check.Sleb(c.time);
    check.U8(c.message ? 1 : 0);
    if (c.message) check.Str(*c.message);
    check.Uleb(c.deps.size());
    for (const ChangeHash& d : c.deps) check.Raw(d.data(), 32);
    check.Uleb(others.size());
    for (const ActorId& a : others) check.Raw(a.data(), 16);
    check.Uleb(num_ops);
    if (check.size() != ops_offset ||
        std::memcmp(check.bytes().data(), c.bytes.data(), ops_offset) != 0) {
      return false;
    }
    h.push_back(1);
    PutUleb(&h, Actor(author));
    PutUleb(&h, c.seq);
    PutUleb(&h, c.start_op);
    PutSleb(&h, c.time - prev_time_);
    if (c.message) {
      PutUleb(&h, c.message->size() + 1);
      col[kKeys].insert(col[kKeys].end(), c.message->begin(), c.message->end());
    } else {
      PutUleb(&h, 0);
    }
    PutUleb(&h, c.deps.size());
    for (const ChangeHash& d : c.deps) {
      int64_t i = index_of(d);
      // Distance back to an earlier change of this body, or 0 and the hash.
      PutUleb(&h, i < 0 ? 0 : count_ - static_cast<uint64_t>(i));
      if (i < 0) col[kWide].insert(col[kWide].end(), d.begin(), d.end());
    }
    PutUleb(&h, others.size());
    for (const ActorId& a : others) PutUleb(&h, Actor(a));
    PutUleb(&h, num_ops);
    try {
      return SplitOps(c.bytes.data() + ops_offset, c.bytes.size() - ops_offset, c.start_op,
                      num_ops);
    } catch (const DecodeError&) {
      return false;
    }
  }

  bool SplitOps(const uint8_t* p, size_t n, uint64_t own, uint64_t num_ops) {
    ByteReader r(p, n);
    auto raw_uleb = [&](std::vector<uint8_t>& to) -> uint64_t {
      const uint8_t* start = p + (n - r.Remaining());
      uint64_t v = r.Uleb();
      const uint8_t* end = p + (n - r.Remaining());
      to.insert(to.end(), start, end);
      return v;
    };
    bool minimal = true;
    // An id whose counter, for ids near the op's own, goes as a distance.
    auto id = [&](bool relative) {
      uint64_t a = raw_uleb(col[kActs]);
      if (a == 0) return;
      if (!relative) {
        raw_uleb(col[kInts]);
        return;
      }
      size_t before = r.Remaining();
      uint64_t v = r.Uleb();
      if (before - r.Remaining() != UlebSize(v)) minimal = false;
      PutSleb(&col[kInts], static_cast<int64_t>(own - v));
    };
    // An insertion's origin or a deletion's target, as the distance from
    // the previous one: editing moves a cursor, so they stay close.
    auto ref = [&] {
      if (raw_uleb(col[kActs]) == 0) return;
      size_t before = r.Remaining();
      int64_t delta = r.Sleb();
      uint64_t u = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
      if (before - r.Remaining() != UlebSize(u)) minimal = false;
      uint64_t target = own - static_cast<uint64_t>(delta);
      PutSleb(&col[kInts], static_cast<int64_t>(target - prev_ref_));
      prev_ref_ = target;
    };
    auto str = [&](Col to) -> std::string_view {
      uint64_t len = raw_uleb(col[kLens]);
      if (len > r.Remaining()) throw DecodeError("truncated string");
      const uint8_t* b = r.Raw(len);
      col[to].insert(col[to].end(), b, b + len);
      return {reinterpret_cast<const char*>(b), static_cast<size_t>(len)};
    };
    auto anchor = [&] {
      uint8_t k = r.U8();
      col[kTypes].push_back(k);
      if (k == 1 || k == 2) id(true);
    };
    for (uint64_t i = 0; i < num_ops; ++i) {
      uint8_t t = r.U8();
      col[kTypes].push_back(t);
      if ((t & kSameObj) == 0) id(false);
      uint64_t width = 1;
      switch (static_cast<OpType>(t & ~kSameObj)) {
        case OpType::kPut:
        case OpType::kDelete: {
          str(kKeys);
          uint64_t npred = raw_uleb(col[kLens]);
          for (uint64_t k = 0; k < npred; ++k) id(true);
          if ((t & ~kSameObj) == static_cast<uint8_t>(OpType::kPut)) {
            uint8_t kind = r.U8();
            col[kTypes].push_back(kind);
            if (kind == 1) str(kKeys);
            if (kind == 2) raw_uleb(col[kLens]);
            if (kind == 3) col[kTypes].push_back(r.U8());
          }
          break;
        }
        case OpType::kInsertText: {
          ref();
          std::string_view s = str(kText);
          width = 0;
          for (unsigned char ch : s) width += (ch & 0xC0) != 0x80;
          break;
        }
        case OpType::kInsertMap:
          ref();
          break;
        case OpType::kDeleteSeq:
          ref();
          raw_uleb(col[kLens]);
          break;
        case OpType::kMark:
          str(kKeys);
          str(kKeys);
          col[kTypes].push_back(r.U8());
          anchor();
          anchor();
          break;
        default:
          return false;
      }
      own += width;
    }
    return minimal && r.AtEnd();
  }

  std::unordered_map<std::string, uint64_t> actors_;
  std::vector<std::string> order_;  // actors_ keys in the order they came
  int64_t prev_time_ = 0;
  uint64_t prev_ref_ = 0;
  uint64_t count_ = 0;
};

// Takes the place of the writer when a change's hash is known already:
// reading the columns then writes nothing.
struct NullWriter {
  void U8(uint8_t) {}
  void Uleb(uint64_t) {}
  void Sleb(int64_t) {}
  void Raw(const void*, size_t) {}
};

// Joins the columns back into canonical change bytes, one change at a time.
class ColumnReader {
 public:
  ColumnReader(const uint8_t* const* cols, const size_t* lens)
      : hdr_(cols[kHdr], lens[kHdr]),
        types_(cols[kTypes], lens[kTypes]),
        acts_(cols[kActs], lens[kActs]),
        ints_(cols[kInts], lens[kInts]),
        lens_(cols[kLens], lens[kLens]),
        keys_(cols[kKeys], lens[kKeys]),
        text_(cols[kText], lens[kText]),
        wide_(cols[kWide], lens[kWide]),
        raw_(cols[kRaw], lens[kRaw]),
        keys_utf8_(Utf8Column(cols[kKeys], lens[kKeys])),
        text_utf8_(Utf8Column(cols[kText], lens[kText])) {}

  bool AtEnd() const {
    return hdr_.AtEnd() && types_.AtEnd() && acts_.AtEnd() && ints_.AtEnd() && lens_.AtEnd() &&
           keys_.AtEnd() && text_.AtEnd() && wide_.AtEnd() && raw_.AtEnd();
  }

  // The next change's form: 0 kept whole, 1 split into the columns.
  uint8_t Mode() { return hdr_.U8(); }
  // The bytes of a change kept whole.
  std::span<const uint8_t> Whole() {
    uint64_t len = hdr_.Uleb();
    if (len > raw_.Remaining()) throw DecodeError("truncated change");
    return {raw_.Raw(len), static_cast<size_t>(len)};
  }

  // The header of a split change, as read and as its canonical bytes.
  struct Header {
    uint64_t seq = 0, start_op = 0;
    int64_t time = 0;
    std::optional<std::string_view> message;
    // Per dependency, the index of the earlier change it names, or -1 with
    // the hash in `wide_deps`.
    std::vector<int64_t> deps;
    std::vector<ChangeHash> wide_deps;
    // The change's actors as numbers into the body's actor table; [0] is
    // its author.
    std::vector<uint64_t> actors;
    uint64_t num_ops = 0;
  };
  // Reads a split change's header and writes its canonical bytes;
  // `changes` holds those before it, the change being number `index`.
  template <typename W>
  void ReadHeader(const std::vector<Change>& changes, uint64_t index, W* w, Header* h) {
    h->deps.clear();
    h->wide_deps.clear();
    h->actors.clear();
    w->U8(1);
    h->actors.push_back(hdr_.Uleb());
    w->Raw(ActorAt(h->actors[0]).data(), 16);
    h->seq = hdr_.Uleb();
    w->Uleb(h->seq);
    h->start_op = hdr_.Uleb();
    w->Uleb(h->start_op);
    prev_time_ += hdr_.Sleb();
    h->time = prev_time_;
    w->Sleb(prev_time_);
    uint64_t msg = hdr_.Uleb();
    w->U8(msg == 0 ? 0 : 1);
    h->message.reset();
    if (msg > 0) {
      if (msg - 1 > keys_.Remaining()) throw DecodeError("truncated message");
      w->Uleb(msg - 1);
      const uint8_t* m = keys_.Raw(msg - 1);
      w->Raw(m, msg - 1);
      h->message = std::string_view(reinterpret_cast<const char*>(m), msg - 1);
    }
    uint64_t ndeps = hdr_.Count(1);
    w->Uleb(ndeps);
    for (uint64_t i = 0; i < ndeps; ++i) {
      uint64_t back = hdr_.Uleb();
      if (back == 0) {
        ChangeHash d;
        std::memcpy(d.data(), wide_.Raw(32), 32);
        w->Raw(d.data(), 32);
        h->deps.push_back(-1);
        h->wide_deps.push_back(d);
      } else {
        if (back > index) throw DecodeError("dependency out of range");
        w->Raw(changes[index - back].hash.data(), 32);
        h->deps.push_back(static_cast<int64_t>(index - back));
      }
    }
    uint64_t nothers = hdr_.Count(1);
    w->Uleb(nothers);
    for (uint64_t i = 0; i < nothers; ++i) {
      h->actors.push_back(hdr_.Uleb());
      w->Raw(ActorAt(h->actors.back()).data(), 16);
    }
    h->num_ops = hdr_.Count(0);
    w->Uleb(h->num_ops);
  }

  // Reads a split change's operations, writing their canonical bytes and
  // handing each to `f` as the canonical decoder would (actors as numbers
  // into the change's own table, checked as strictly); returns the
  // counters they take.
  template <typename W, typename F>
  uint64_t ReadOps(W* w, const Header& h, F&& f) {
    const uint64_t nactors = h.actors.size();
    const uint64_t start = h.start_op;
    uint64_t own = start;
    auto actor = [&]() -> uint64_t {
      uint64_t a = CopyUleb(acts_, w);
      if (a > nactors) throw DecodeError("actor reference out of range");
      return a;
    };
    auto id = [&](bool relative) -> OpId {
      uint64_t a = actor();
      if (a == 0) return {};
      uint64_t counter;
      if (relative) {
        counter = own - static_cast<uint64_t>(ints_.Sleb());
        w->Uleb(counter);
      } else {
        counter = CopyUleb(ints_, w);
      }
      if (counter == 0) throw DecodeError("zero counter");
      return {counter, static_cast<uint32_t>(a - 1)};
    };
    auto ref = [&]() -> OpId {
      uint64_t a = actor();
      if (a == 0) return {};
      uint64_t target = prev_ref_ + static_cast<uint64_t>(ints_.Sleb());
      prev_ref_ = target;
      int64_t delta = static_cast<int64_t>(own - target);
      w->Sleb(delta);
      if (target == 0 || (delta > 0 && target > own) || (delta < 0 && target < own)) {
        throw DecodeError("bad element reference");
      }
      return {target, static_cast<uint32_t>(a - 1)};
    };
    auto str = [&](ByteReader& from) -> std::string_view {
      uint64_t len = CopyUleb(lens_, w);
      if (len > from.Remaining()) throw DecodeError("truncated string");
      const uint8_t* b = from.Raw(len);
      w->Raw(b, len);
      return {reinterpret_cast<const char*>(b), static_cast<size_t>(len)};
    };
    auto text = [&](ByteReader& from) -> std::string_view {
      std::string_view s = str(from);
      if (!IsKeysUtf8(s)) throw DecodeError("string is not UTF-8");
      return s;
    };
    auto anchor = [&] {
      Anchor a;
      uint8_t k = types_.U8();
      w->U8(k);
      if (k > 3) throw DecodeError("bad mark anchor");
      a.kind = static_cast<Anchor::Kind>(k);
      if (k == 1 || k == 2) {
        a.elem = id(true);
        if (a.elem.IsNone()) throw DecodeError("mark anchor without element");
      }
      return a;
    };
    OpId obj{~0ull, 0};
    // One view for all the ops, reset field by field: a fresh one per op
    // is zeroed with a string store that stalls the reads after it.
    OpView op;
    for (uint64_t i = 0; i < h.num_ops; ++i) {
      op.Reset();
      uint8_t t = types_.U8();
      w->U8(t);
      uint8_t type = t & ~kSameObj;
      if (type < 1 || type > 6) throw DecodeError("unknown operation type");
      op.type = static_cast<OpType>(type);
      if ((t & kSameObj) == 0) {
        obj = id(false);
      } else if (obj.counter == ~0ull) {
        throw DecodeError("first operation names no object");
      }
      op.obj = obj;
      op.id = {own, 0};
      switch (op.type) {
        case OpType::kPut:
        case OpType::kDelete: {
          op.key = text(keys_);
          uint64_t npred = CopyUleb(lens_, w);
          if (npred > acts_.Remaining()) throw DecodeError("count exceeds data");
          // Written field by field: a whole id read back from the stack
          // right after its two halves were stored stalls every put.
          preds_.resize(npred);
          for (uint64_t k = 0; k < npred; ++k) {
            const OpId p = id(true);
            if (p.IsNone()) throw DecodeError("empty predecessor");
            preds_[k].counter = p.counter;
            preds_[k].actor = p.actor;
          }
          op.pred = preds_.data();
          op.npred = preds_.size();
          if (op.type == OpType::kPut) {
            uint8_t kind = types_.U8();
            w->U8(kind);
            if (kind > 3) throw DecodeError("unknown value kind");
            op.kind = static_cast<Value::Kind>(kind);
            if (kind == 1) op.s = text(keys_);
            if (kind == 2) {
              uint64_t u = CopyUleb(lens_, w);
              op.i = static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
            }
            if (kind == 3) {
              uint8_t ot = types_.U8();
              w->U8(ot);
              if (ot > 2) throw DecodeError("unknown object type");
              op.obj_type = static_cast<ObjType>(ot);
            }
          }
          break;
        }
        case OpType::kInsertText: {
          op.ref = ref();
          std::string_view s = str(text_);
          if (s.empty() || !text_utf8_.Holds(s)) throw DecodeError("bad inserted text");
          code_points_.clear();
          DecodeUtf8(s, &code_points_);
          op.text = code_points_.data();
          op.text_len = code_points_.size();
          break;
        }
        case OpType::kInsertMap:
          op.ref = ref();
          break;
        case OpType::kDeleteSeq:
          op.ref = ref();
          if (op.ref.IsNone()) throw DecodeError("delete without target");
          op.count = CopyUleb(lens_, w);
          if (op.count == 0) throw DecodeError("empty delete");
          break;
        case OpType::kMark: {
          op.key = text(keys_);
          op.kind = Value::Kind::kStr;
          op.s = text(keys_);
          uint8_t e = types_.U8();
          w->U8(e);
          if (e > 3) throw DecodeError("bad expand mode");
          op.expand = static_cast<Expand>(e);
          op.start = anchor();
          op.end = anchor();
          break;
        }
      }
      own += op.Width();
      f(op);
    }
    return own - start;
  }

 private:
  const ActorId& ActorAt(uint64_t i) {
    if (i == actors_.size()) {
      ActorId a;
      std::memcpy(a.data(), wide_.Raw(16), 16);
      actors_.push_back(a);
    }
    if (i >= actors_.size()) throw DecodeError("actor out of range");
    return actors_[i];
  }

  // Whether a column is valid UTF-8 as a whole: then a string read from it
  // is valid exactly when it starts and ends on character boundaries, which
  // spares checking every short key and value again. A column that is not
  // checks each string by itself, so a fault is found in the change that
  // holds it.
  struct Utf8Column {
    Utf8Column(const uint8_t* p, size_t n) : end(p + n), valid(Check(p, n)) {}
    static bool Check(const uint8_t* p, size_t n) {
      // ASCII 64 bytes at a time, the rest by the full rules.
      size_t i = 0;
      for (; i + 64 <= n; i += 64) {
        uint64_t w[8];
        std::memcpy(w, p + i, 64);
        if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ull) !=
            0) {
          break;
        }
      }
      return i == n || IsUtf8({reinterpret_cast<const char*>(p + i), n - i});
    }
    static bool Continuation(uint8_t c) { return (c & 0xC0) == 0x80; }
    bool Holds(std::string_view s) const {
      if (!valid) return IsUtf8(s);
      if (s.empty()) return true;
      const auto* b = reinterpret_cast<const uint8_t*>(s.data());
      return !Continuation(b[0]) && (b + s.size() == end || !Continuation(b[s.size()]));
    }
    const uint8_t* end;
    bool valid;
  };

 public:
  // Whether a string read from the keys column (a key, a value, a mark's
  // name or value, a message) is valid UTF-8.
  bool IsKeysUtf8(std::string_view s) const { return keys_utf8_.Holds(s); }

 private:
  // Copies one LEB128 integer as it stands.
  template <typename W>
  [[gnu::always_inline]] static uint64_t CopyUleb(ByteReader& from, W* w) {
    if (!from.AtEnd() && *from.Pos() < 0x80) [[likely]] {
      uint8_t b = from.U8();
      w->U8(b);
      return b;
    }
    return CopyUlebLong(from, w);
  }
  template <typename W>
  [[gnu::noinline]] static uint64_t CopyUlebLong(ByteReader& from, W* w) {
    const uint8_t* start = from.Pos();
    uint64_t v = from.Uleb();
    size_t n = static_cast<size_t>(from.Pos() - start);
    if (n == 1) {
      w->U8(*start);
    } else {
      w->Raw(start, n);
    }
    return v;
  }

 public:
  const ActorId& BodyActor(uint64_t i) const { return actors_[i]; }
  // Where a writer of these columns stood after them (ColumnWriter::Prime).
  const std::vector<ActorId>& Actors() const { return actors_; }
  int64_t PrevTime() const { return prev_time_; }
  uint64_t PrevRef() const { return prev_ref_; }

 private:
  ByteReader hdr_, types_, acts_, ints_, lens_, keys_, text_, wide_, raw_;
  Utf8Column keys_utf8_, text_utf8_;
  std::vector<ActorId> actors_;
  std::vector<OpId> preds_;
  std::vector<uint32_t> code_points_;
  int64_t prev_time_ = 0;
  uint64_t prev_ref_ = 0;
};

// What the other buffers a thread keeps for saves and loads may hold.
constexpr size_t kKeptRaw = 4u << 20;

// What a thread keeps of the buffer a load decompresses into: fresh memory
// of a document's size at every load costs more than the load's own work.
constexpr size_t kKeptBody = 16u << 20;

// A decompressed body, in memory that is never zeroed first.
struct BodyBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap = 0;
  // Room for `n` bytes, the first `keep` of them kept.
  uint8_t* Reserve(size_t n, size_t keep) {
    if (n > cap) {
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(n);
      if (keep > 0) std::memcpy(grown.get(), bytes.get(), keep);
      bytes = std::move(grown);
      cap = n;
    }
    return bytes.get();
  }
};

// One decompression context per thread, kept between loads.
ZSTD_DCtx* LoadContext() {
  struct Holder {
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    ~Holder() { ZSTD_freeDCtx(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx == nullptr) throw std::bad_alloc();
  ZSTD_DCtx_reset(holder.ctx, ZSTD_reset_session_and_parameters);
  return holder.ctx;
}

// Decompresses one frame into `body`. The size the frame claims is taken up front only when it is
// one that compression can reach; a larger claim (damaged bytes) is
// decompressed in steps, so that only data that really decompresses takes
// memory. The frame's checksum is checked either way.
Result<std::span<const uint8_t>> Decompress(const uint8_t* z, size_t zlen, BodyBuffer& body) {
  unsigned long long size = ZSTD_getFrameContentSize(z, zlen);
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return std::unexpected("corrupt compressed data: no content size");
  }
  ZSTD_DCtx* dctx = LoadContext();
  if (size <= 64ull * zlen + (1u << 20)) {
    uint8_t* out = body.Reserve(std::max<size_t>(size, 1), 0);
    size_t n = ZSTD_decompressDCtx(dctx, out, size, z, zlen);
    if (ZSTD_isError(n)) {
      return std::unexpected(std::string("corrupt compressed data: ") + ZSTD_getErrorName(n));
    }
    if (n != size) return std::unexpected("corrupt compressed data: size mismatch");
    return std::span<const uint8_t>(out, n);
  }
  size_t got = 0;
  ZSTD_inBuffer in{z, zlen, 0};
  size_t ret = 1;
  bool stalled = false;
  while (ret != 0) {
    if (got > size) break;
    size_t step = std::max<size_t>(ZSTD_DStreamOutSize(), got);
    if (got + step > body.cap) body.Reserve(got + step, got);
    ZSTD_outBuffer out{body.bytes.get() + got, step, 0};
    ret = ZSTD_decompressStream(dctx, &out, &in);
    got += out.pos;
    if (ZSTD_isError(ret)) break;
    if (ret != 0 && in.pos == in.size && out.pos == 0) {
      stalled = true;  // the frame ends early
      break;
    }
  }
  if (ZSTD_isError(ret)) {
    return std::unexpected(std::string("corrupt compressed data: ") + ZSTD_getErrorName(ret));
  }
  if (stalled) return std::unexpected("corrupt compressed data: truncated frame");
  if (got != size) return std::unexpected("corrupt compressed data: size mismatch");
  return std::span<const uint8_t>(body.bytes.get(), got);
}

// The columns of a version 2 body: the change count, then where each
// column lies; `r` is left after them.
struct Columns {
  uint64_t n = 0;
  const uint8_t* cols[kCols];
  size_t lens[kCols];
};

Columns ReadColumns(ByteReader& r) {
  Columns c;
  c.n = r.Uleb();
  for (size_t& l : c.lens) {
    uint64_t v = r.Uleb();
    if (v > r.Remaining()) throw DecodeError("column exceeds data");
    l = static_cast<size_t>(v);
  }
  for (size_t i = 0; i < kCols; ++i) c.cols[i] = r.Raw(c.lens[i]);
  if (c.n > c.lens[kHdr]) throw DecodeError("count exceeds data");
  return c;
}

// The writer of canonical bytes for loaded changes, kept by the thread.
FastWriter& ThreadWriter() {
  thread_local FastWriter w;
  return w;
}

void Checksum8(const uint8_t* p, size_t n, uint8_t out[8]) {
  ChangeHash h = Sha256(p, n);
  std::memcpy(out, h.data(), 8);
}

// The change hashes of the saved bodies this process has loaded, by the
// SHA-256 of the compressed body. The engine lets go of clean documents and
// loads them again, mostly from the same saved document (with more chunks
// after it); such a load takes the hashes from here instead of joining
// every change back to its canonical bytes and hashing them one by one.
// A change's hash is a function of the body's bytes alone, so it is the one
// the load would compute. Bounded by the memory held (an entry's own
// bookkeeping counted too, as most bodies are small); the body used least
// recently goes first.
class BodyHashes {
 public:
  using List = std::shared_ptr<const std::vector<ChangeHash>>;

  static List Find(const ChangeHash& body) {
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.by_body.find(body);
    if (it == st.by_body.end()) return nullptr;
    st.lru.splice(st.lru.begin(), st.lru, it->second);
    return it->second->hashes;
  }

  static void Clear() {
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mu);
    st.by_body.clear();
    st.lru.clear();
    st.held = 0;
  }

  static void Add(const ChangeHash& body, List hashes) {
    if (Bytes(*hashes) > kMaxHeld) return;
    State& st = TheState();
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.by_body.contains(body)) return;
    st.held += Bytes(*hashes);
    st.lru.push_front({body, std::move(hashes)});
    st.by_body.emplace(body, st.lru.begin());
    while (st.held > kMaxHeld) {
      const Entry& last = st.lru.back();
      st.held -= Bytes(*last.hashes);
      st.by_body.erase(last.body);
      st.lru.pop_back();
    }
  }

 private:
  static constexpr size_t kMaxHeld = size_t{16} << 20;
  // What an entry holds: its hashes, and for its list and map nodes, the
  // shared count and the vector about as much as eight hashes.
  static size_t Bytes(const std::vector<ChangeHash>& hashes) {
    return (hashes.size() + 8) * sizeof(ChangeHash);
  }
  struct Entry {
    ChangeHash body;
    List hashes;
  };
  struct Bits {
    size_t operator()(const ChangeHash& h) const {
      size_t v;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };
  struct State {
    std::mutex mu;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<ChangeHash, std::list<Entry>::iterator, Bits> by_body;
    size_t held = 0;
  };
  static State& TheState() {
    static State* state = new State;  // outlives every document, even static ones
    return *state;
  }
};

}  // namespace

size_t Document::SaveTo(const std::function<uint8_t*(size_t)>& alloc) {
  Commit(std::nullopt, 0);
  ColumnWriter cols;
  size_t first = 0;
  if (saved_body_) {
    // The changes of the last whole save (or of the loaded one) are in its
    // columns already: go on from them.
    BodyBuffer buffer;
    auto body = Decompress(saved_body_->frame.data(), saved_body_->frame.size(), buffer);
    if (!body) throw std::runtime_error("saved body: " + body.error());
    ByteReader r(body->data(), body->size());
    Columns c = ReadColumns(r);
    cols.Prime(c.cols, c.lens, saved_body_->actors, saved_body_->prev_time, saved_body_->prev_ref,
               c.n);
    first = saved_body_->changes;
  }
  {
    std::vector<ActorId> others;
    for (size_t i = first; i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      // The actor table and the start of the operations, from the header.
      ByteReader r(c.bytes.data(), c.bytes.size());
      others.clear();
      uint64_t num_ops = 0;
      size_t ops_offset = 0;
      try {
        SkipChangeHeaderToDeps(r);
        uint64_t nd = r.Count(32);
        r.Raw(32 * nd);
        uint64_t no = r.Count(16);
        for (uint64_t k = 0; k < no; ++k) {
          ActorId a;
          std::memcpy(a.data(), r.Raw(16), 16);
          others.push_back(a);
        }
        num_ops = r.Uleb();
        ops_offset = c.bytes.size() - r.Remaining();
      } catch (const DecodeError&) {
        ops_offset = 0;  // cannot happen for an applied change; kept whole
      }
      cols.Add(
          c, actors_[c.actor], others,
          [&](const ChangeHash& h) -> int64_t {
            int64_t at = by_hash_.Find(h);
            return at < 0 || static_cast<size_t>(at) >= i ? -1 : at;
          },
          ops_offset, num_ops);
    }
  }
  // The uncompressed body goes to a buffer kept by the thread: fresh memory
  // of a document's size at every save costs more than copying into it.
  thread_local std::vector<uint8_t> raw;
  raw.clear();
  size_t total = 32;
  for (const auto& c : cols.col) total += c.size() + 10;
  for (const auto& q : queue_) total += UlebSize(q.size()) + q.size();
  raw.reserve(total);
  PutUleb(&raw, changes_.size());
  for (const auto& c : cols.col) PutUleb(&raw, c.size());
  for (const auto& c : cols.col) raw.insert(raw.end(), c.begin(), c.end());
  PutUleb(&raw, queue_.size());
  for (const auto& q : queue_) {
    PutUleb(&raw, q.size());
    raw.insert(raw.end(), q.begin(), q.end());
  }
  const size_t cap = 5 + ZSTD_compressBound(raw.size());
  uint8_t* out = alloc(cap);
  std::memcpy(out, kSaveMagic, 4);
  out[4] = kSaveVersionColumns;
  size_t n = ZSTD_compress2(SaveContext(kSaveLevel), out + 5, cap - 5, raw.data(), raw.size());
  if (raw.capacity() > kKeptRaw) std::vector<uint8_t>().swap(raw);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("compress: ") + ZSTD_getErrorName(n));
  // The next save goes on from this one.
  auto saved = std::make_unique<SavedBody>();
  saved->frame.assign(out + 5, out + 5 + n);
  saved->changes = changes_.size();
  saved->actors = cols.Actors();
  saved->prev_time = cols.PrevTime();
  saved->prev_ref = cols.PrevRef();
  saved_body_ = std::move(saved);
  saved_changes_ = changes_.size();
  queue_dirty_ = false;
  return 5 + n;
}

std::vector<uint8_t> Document::Save() {
  std::vector<uint8_t> out;
  size_t n = SaveTo([&](size_t cap) {
    out.resize(cap);
    return out.data();
  });
  out.resize(n);
  return out;
}

std::vector<uint8_t> Document::SaveIncremental() {
  Commit(std::nullopt, 0);
  std::vector<uint8_t> out;
  if (saved_changes_ == changes_.size() && !queue_dirty_) return out;
  out.resize(kChunkHeader);
  PutUleb(&out, changes_.size() - saved_changes_);
  for (size_t i = saved_changes_; i < changes_.size(); ++i) {
    const auto& b = changes_[i].bytes;
    PutUleb(&out, b.size());
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(queue_dirty_ ? 1 : 0);
  if (queue_dirty_) {
    PutUleb(&out, queue_.size());
    for (const auto& q : queue_) {
      PutUleb(&out, q.size());
      out.insert(out.end(), q.begin(), q.end());
    }
  }
  const size_t body = out.size() - kChunkHeader;
  if (body > 0xFFFFFFFFu) throw std::length_error("chunk too large");
  std::memcpy(out.data(), kChunkMagic, 4);
  PutU32(out.data() + 4, static_cast<uint32_t>(body));
  Checksum8(out.data() + kChunkHeader, body, out.data() + 8);
  saved_changes_ = changes_.size();
  queue_dirty_ = false;
  return out;
}

Status Document::LoadChangeBytes(std::span<const uint8_t> bytes, std::string_view where, uint64_t i,
                                 bool keep) {
  // Named only when something is wrong: most loads name nothing.
  auto what = [&] { return std::string(where) + "change " + std::to_string(i); };
  auto d = DecodeChange(bytes);
  if (!d) return std::unexpected(what() + ": " + d.error());
  // A loaded document is thrown away on any fault, so the change may be
  // indexed before it is checked.
  if (!by_hash_.Insert(d->change.hash, static_cast<uint32_t>(changes_.size()))) {
    return std::unexpected(what() + " appears twice");
  }
  std::vector<uint32_t>& deps = load_deps_;
  deps.clear();
  bool ready = true;
  for (const ChangeHash& h : d->deps) {
    int64_t at = by_hash_.Find(h);
    if (at < 0 || static_cast<size_t>(at) == changes_.size()) {
      ready = false;
      break;
    }
    deps.push_back(static_cast<uint32_t>(at));
  }
  if (ready) {
    int64_t actor = FindActor(d->actors[0]);
    uint64_t have = actor < 0 ? 0 : actor_changes_[static_cast<size_t>(actor)].size();
    ready = d->change.seq == have + 1;
  }
  if (!ready) return std::unexpected(what() + " depends on a change that is not in the document");
  try {
    ApplyDecoded(std::move(*d), deps.data(), keep);
  } catch (const std::invalid_argument& e) {
    return std::unexpected(what() + " is invalid: " + e.what());
  } catch (const std::out_of_range& e) {
    return std::unexpected(what() + " is invalid: " + e.what());
  }
  return {};
}

Status Document::LoadColumns(const uint8_t* const* cols, const size_t* lens, uint64_t n,
                             std::span<const uint8_t> frame) {
  ColumnReader reader(cols, lens);
  by_hash_.Reserve(n);
  changes_.reserve(n);
  dep_end_.reserve(n);
  dep_index_.reserve(n);
  ColumnReader::Header h;
  // The body's actors as document actors (-1: not met yet), and the
  // current change's.
  std::vector<int64_t> body_actors;
  std::vector<uint32_t>& local = decode_actors_;
  std::vector<uint32_t>& deps = load_deps_;
  std::vector<ChangeHash>& hashes = load_hashes_;
  // The canonical bytes of one change at a time, to hash; they are not kept.
  // A body loaded before has its hashes known, and nothing is written.
  FastWriter& w = ThreadWriter();
  NullWriter none;
  const ChangeHash body = Sha256(frame.data(), frame.size());
  BodyHashes::List known = BodyHashes::Find(body);
  if (known != nullptr && known->size() != n) known = nullptr;
  // One split change; `out` is the writer or `none`.
  auto split = [&](uint64_t i, auto* out) -> Status {
    auto what = [&] { return "change " + std::to_string(i); };
    Change c;
    reader.ReadHeader(changes_, i, out, &h);
    // What decoding the canonical bytes checks of the header.
    if (h.seq == 0 || h.start_op == 0) {
      return std::unexpected(what() + ": malformed change: change sequence or start is zero");
    }
    if (h.message && !reader.IsKeysUtf8(*h.message)) {
      return std::unexpected(what() + ": malformed change: message is not UTF-8");
    }
    if (h.num_ops == 0) {
      return std::unexpected(what() + ": malformed change: change without operations");
    }
    local.clear();
    for (uint64_t a : h.actors) {
      if (a >= body_actors.size()) body_actors.resize(a + 1, -1);
      if (body_actors[a] < 0) body_actors[a] = ActorIndex(reader.BodyActor(a));
      local.push_back(static_cast<uint32_t>(body_actors[a]));
    }
    c.actor = local[0];
    c.seq = h.seq;
    c.start_op = h.start_op;
    c.time = h.time;
    if (h.message) c.message = store_.Store(*h.message);
    // Dependencies named by index are changes loaded before; the others
    // must be in the document.
    deps.clear();
    hashes.clear();
    size_t wide = 0;
    for (int64_t d : h.deps) {
      if (d >= 0) {
        deps.push_back(static_cast<uint32_t>(d));
        hashes.push_back(changes_[static_cast<size_t>(d)].hash);
        continue;
      }
      const ChangeHash& hash = h.wide_deps[wide++];
      int64_t at = by_hash_.Find(hash);
      if (at < 0) {
        return std::unexpected(what() + " depends on a change that is not in the document");
      }
      deps.push_back(static_cast<uint32_t>(at));
      hashes.push_back(hash);
    }
    c.deps = HashList(store_.StoreArray(hashes.data(), hashes.size()), hashes.size());
    const auto& prior = actor_changes_[c.actor];
    if (c.seq != prior.size() + 1) {
      return std::unexpected(what() + " depends on a change that is not in the document");
    }
    if (!prior.empty() && c.start_op <= changes_[prior.back()].MaxOp()) {
      return std::unexpected(what() + " is invalid: change reuses operation ids of its actor");
    }
    try {
      c.num_counters = reader.ReadOps(out, h, [&](OpView& op) {
        auto fix = [&](OpId& id) {
          if (!id.IsNone()) id.actor = local[id.actor];
        };
        op.id.actor = c.actor;
        fix(op.obj);
        fix(op.ref);
        for (size_t k = 0; k < op.npred; ++k) fix(op.pred[k]);
        fix(op.start.elem);
        fix(op.end.elem);
        ApplyOp(op);
      });
    } catch (const std::invalid_argument& e) {
      return std::unexpected(what() + " is invalid: " + e.what());
    } catch (const std::out_of_range& e) {
      return std::unexpected(what() + " is invalid: " + e.what());
    }
    c.hash = known != nullptr ? (*known)[i] : Sha256(w.data(), w.size());
    if (!by_hash_.Insert(c.hash, static_cast<uint32_t>(changes_.size()))) {
      return std::unexpected(what() + " appears twice");
    }
    AddChange(std::move(c), deps.data());
    return {};
  };
  for (uint64_t i = 0; i < n; ++i) {
    if (reader.Mode() == 0) {
      auto st = LoadChangeBytes(reader.Whole(), "", i, false);
      if (!st) return st;
      continue;
    }
    Status st;
    if (known != nullptr) {
      st = split(i, &none);
    } else {
      w.Reset();
      st = split(i, &w);
    }
    if (!st) return st;
  }
  w.Trim(kKeptRaw);
  if (!reader.AtEnd()) throw DecodeError("trailing bytes in columns");
  if (known == nullptr) {
    auto list = std::make_shared<std::vector<ChangeHash>>(n);
    for (size_t i = 0; i < n; ++i) (*list)[i] = changes_[i].hash;
    BodyHashes::Add(body, std::move(list));
  }
  // The bytes left out are rebuilt from this body when asked for, and the
  // next save goes on from its columns.
  auto saved = std::make_unique<SavedBody>();
  saved->frame.assign(frame.begin(), frame.end());
  saved->changes = n;
  saved->actors = reader.Actors();
  saved->prev_time = reader.PrevTime();
  saved->prev_ref = reader.PrevRef();
  saved_body_ = std::move(saved);
  unbuilt_ = n;
  return {};
}

void Document::ForgetLoadedHashes() { BodyHashes::Clear(); }

void Document::RebuildBytes() {
  BodyBuffer buffer;
  auto body = Decompress(saved_body_->frame.data(), saved_body_->frame.size(), buffer);
  if (!body) throw std::runtime_error("saved body: " + body.error());
  ByteReader r(body->data(), body->size());
  Columns cols = ReadColumns(r);
  ColumnReader reader(cols.cols, cols.lens);
  ColumnReader::Header h;
  FastWriter& w = ThreadWriter();
  auto keep = [&](const uint8_t* p, size_t n) {
    uint8_t* out = store_.Alloc(n);
    std::memcpy(out, p, n);
    return ChangeBytes(out, n);
  };
  for (size_t i = 0; i < unbuilt_; ++i) {
    if (reader.Mode() == 0) {
      std::span<const uint8_t> whole = reader.Whole();
      changes_[i].bytes = keep(whole.data(), whole.size());
      continue;
    }
    w.Reset();
    reader.ReadHeader(changes_, i, &w, &h);
    reader.ReadOps(&w, h, [](OpView&) {});
    changes_[i].bytes = keep(w.data(), w.size());
  }
  w.Trim(kKeptRaw);
  unbuilt_ = 0;
}

Status Document::LoadQueue(ByteReader& r) {
  uint64_t q = r.Count(1);
  queue_.clear();
  for (uint64_t i = 0; i < q; ++i) {
    uint64_t clen = r.Uleb();
    if (clen > r.Remaining()) throw DecodeError("truncated change");
    const uint8_t* p = r.Raw(clen);
    auto d = DecodeChange(std::span<const uint8_t>(p, clen));
    if (!d) return std::unexpected("waiting change " + std::to_string(i) + ": " + d.error());
    if (auto st = Validate(&*d); !st) {
      return std::unexpected("waiting change " + std::to_string(i) + ": " + st.error());
    }
    queue_.emplace_back(p, p + clen);
  }
  return {};
}

Result<std::unique_ptr<Document>> Document::Load(const uint8_t* data, size_t len) {
  LoadInfo info;
  auto doc = LoadStored(data, len, &info);
  if (!doc) return doc;
  if (info.used != len) {
    return std::unexpected(info.dropped.empty() ? std::string("trailing bytes after the document")
                                                : info.dropped);
  }
  return doc;
}

Result<std::unique_ptr<Document>> Document::LoadStored(const uint8_t* data, size_t len,
                                                       LoadInfo* info) {
  if (len < 5 || std::memcmp(data, kSaveMagic, 4) != 0) {
    return std::unexpected("not a saved document (bad magic)");
  }
  const uint8_t version = data[4];
  if (version != kSaveVersion && version != kSaveVersionColumns) {
    return std::unexpected("unsupported save format version " + std::to_string(version));
  }
  const uint8_t* z = data + 5;
  size_t zlen = len - 5;
  size_t frame = ZSTD_findFrameCompressedSize(z, zlen);
  if (ZSTD_isError(frame)) return std::unexpected("corrupt compressed data: truncated frame");
  thread_local BodyBuffer buffer;
  struct Trim {
    ~Trim() {
      if (buffer.cap > kKeptBody) buffer = BodyBuffer{};
    }
  } trim;
  auto raw = Decompress(z, frame, buffer);
  if (!raw) return std::unexpected(raw.error());

  auto doc = std::make_unique<Document>();
  // Text payloads go into blocks sized for what the document holds.
  doc->size_hint_ = raw->size();  // version 2 narrows it to its text below
  try {
    ByteReader r(raw->data(), raw->size());
    if (version == kSaveVersion) {
      uint64_t n = r.Count(1);
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t clen = r.Uleb();
        if (clen > r.Remaining()) throw DecodeError("truncated change");
        const uint8_t* p = r.Raw(clen);
        auto st = doc->LoadChangeBytes(std::span<const uint8_t>(p, clen), "", i, true);
        if (!st) return std::unexpected(st.error());
      }
      if (auto st = doc->LoadQueue(r); !st) return std::unexpected(st.error());
      if (!r.AtEnd()) throw DecodeError("trailing bytes");
    } else {
      Columns c = ReadColumns(r);
      doc->size_hint_ = c.lens[kText];
      auto st = doc->LoadColumns(c.cols, c.lens, c.n, std::span<const uint8_t>(z, frame));
      if (!st) return std::unexpected(st.error());
      if (auto st = doc->LoadQueue(r); !st) return std::unexpected(st.error());
      if (!r.AtEnd()) throw DecodeError("trailing bytes");
    }
  } catch (const DecodeError& e) {
    return std::unexpected(std::string("malformed document: ") + e.what());
  }
  size_t at = 5 + frame;
  if (info != nullptr) info->whole = at;
  // The chunks of incremental saves. A chunk that is cut short or does not
  // match its checksum ends the stored document: it was never completely
  // written, and neither was anything after it.
  int chunk = 0;
  while (at < len) {
    const uint8_t* p = data + at;
    size_t left = len - at;
    std::string fault;
    if (left < kChunkHeader) {
      fault = "chunk header cut short";
    } else if (std::memcmp(p, kChunkMagic, 4) != 0) {
      fault = "not a chunk";
    } else if (GetU32(p + 4) > left - kChunkHeader) {
      fault = "chunk cut short";
    } else {
      uint8_t sum[8];
      Checksum8(p + kChunkHeader, GetU32(p + 4), sum);
      if (std::memcmp(sum, p + 8, 8) != 0) fault = "chunk does not match its checksum";
    }
    if (!fault.empty()) {
      if (info != nullptr) {
        info->dropped = "bytes from " + std::to_string(at) + " left out: " + fault;
      }
      break;
    }
    const size_t body = GetU32(p + 4);
    try {
      ByteReader r(p + kChunkHeader, body);
      uint64_t n = r.Count(1);
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t clen = r.Uleb();
        if (clen > r.Remaining()) throw DecodeError("truncated change");
        const uint8_t* c = r.Raw(clen);
        auto st = doc->LoadChangeBytes(std::span<const uint8_t>(c, clen),
                                       "chunk " + std::to_string(chunk) + " ", i, true);
        if (!st) return std::unexpected(st.error());
      }
      uint8_t has_queue = r.U8();
      if (has_queue > 1) throw DecodeError("bad queue flag");
      if (has_queue == 1) {
        if (auto st = doc->LoadQueue(r); !st) return std::unexpected(st.error());
      }
      if (!r.AtEnd()) throw DecodeError("trailing bytes in chunk");
    } catch (const DecodeError& e) {
      return std::unexpected("malformed chunk " + std::to_string(chunk) + ": " + e.what());
    }
    at += kChunkHeader + body;
    ++chunk;
  }
  if (info != nullptr) info->used = at;
  doc->saved_changes_ = doc->changes_.size();
  doc->queue_dirty_ = false;
  return doc;
}

}  // namespace quirn::crdtcore
