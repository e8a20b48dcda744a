// The diff between two views. Both views see the same objects and the same
// element order (a sequence keeps every element it ever held), so a diff is
// one walk over the object tree of the later view, comparing what each view
// sees at every key and element.
#include "crdt-native/core/patch.h"

#include <algorithm>
#include <map>

#include "crdt-native/core/utf8.h"

namespace quirn::crdtcore {

PatchValue PatchValue::FromValue(const Document::StoredValue& v) {
  PatchValue p;
  switch (v.kind) {
    case Value::Kind::kNull:
      p.kind = Kind::kNull;
      break;
    case Value::Kind::kStr:
      p.kind = Kind::kStr;
      p.s = v.str();
      break;
    case Value::Kind::kInt:
      p.kind = Kind::kInt;
      p.i = v.i;
      break;
    case Value::Kind::kObject:
      p.kind = Kind::kObject;
      p.obj = v.obj_type == ObjType::kMap    ? ObjKind::kMap
              : v.obj_type == ObjType::kList ? ObjKind::kList
                                             : ObjKind::kText;
      break;
  }
  return p;
}

struct Document::DiffWalker {
  const Document& doc;
  const View& a;
  const View& b;
  std::vector<Patch>* out;
  std::vector<PathStep> path;
  bool with_marks = true;

  // Visible elements of a span in a view: a prefix of it, or none (every
  // element of a span was deleted by the same ops).
  uint64_t VisibleInSpan(const Object& o, const Span& s, const View& v,
                         std::vector<OpId>* dels) const {
    uint64_t clock = s.actor < v.clock.size() ? v.clock[s.actor] : 0;
    if (clock < s.counter) return 0;
    if (!s.Live()) {
      o.seq->Deleters(s, dels);
      for (const OpId& d : *dels) {
        if (InView(d, &v)) return 0;
      }
    }
    return std::min<uint64_t>(s.len, clock - s.counter + 1);
  }

  Patch Make(Patch::Action action) const {
    Patch p;
    p.action = action;
    p.path = path;
    return p;
  }

  void Walk(OpId id, bool a_empty) {
    auto found = doc.Find(id);
    if (!found) return;
    const Object& o = **found;
    if (o.type == ObjType::kMap) {
      WalkMap(o, a_empty);
    } else {
      WalkSeq(o, id, a_empty);
    }
  }

  void WalkMap(const Object& o, bool a_empty) {
    std::vector<std::pair<const std::string*, OpId>> children;
    for (const auto& [key, ops] : o.keys) {
      const MapOp* wa = a_empty ? nullptr : doc.Winner(ops, &a);
      const MapOp* wb = doc.Winner(ops, &b);
      if (wa != nullptr && wb == nullptr) {
        Patch p = Make(Patch::Action::kDeleteMap);
        p.key = key;
        out->push_back(std::move(p));
        continue;
      }
      if (wb == nullptr) continue;
      bool is_obj = wb->value.kind == Value::Kind::kObject;
      if (wa == nullptr || !(wa->id == wb->id)) {
        Patch p = Make(Patch::Action::kPutMap);
        p.key = key;
        p.value = PatchValue::FromValue(wb->value);
        out->push_back(std::move(p));
        // A new object at the key starts empty for whoever applies the put.
        if (is_obj) children.emplace_back(&key, wb->id);
        continue;
      }
      if (is_obj) children.emplace_back(&key, wb->id);
    }
    // Children after the map's own patches; a child that the put made new is
    // compared with the empty object.
    for (const auto& [key, child] : children) {
      const KeyOps* ops = FindKey(o, *key);
      const MapOp* wa = a_empty ? nullptr : doc.Winner(*ops, &a);
      bool fresh = wa == nullptr || !(wa->id == child);
      path.push_back(PathStep{std::nullopt, *key});
      Walk(child, fresh);
      path.pop_back();
    }
  }

  void WalkSeq(const Object& o, OpId id, bool a_empty) {
    bool text = o.type == ObjType::kText;
    // The pending patch of consecutive deletions or insertions.
    enum class Run { kNone, kDelete, kInsert } run = Run::kNone;
    uint64_t run_index = 0, run_len = 0;
    std::string run_text;
    auto flush = [&] {
      if (run == Run::kDelete) {
        Patch p = Make(Patch::Action::kDeleteSeq);
        p.index = run_index;
        p.length = run_len;
        out->push_back(std::move(p));
      } else if (run == Run::kInsert) {
        Patch p = Make(text ? Patch::Action::kSpliceText : Patch::Action::kInsert);
        p.index = run_index;
        if (text) {
          p.text = std::move(run_text);
        } else {
          PatchValue v;
          v.kind = PatchValue::Kind::kObject;
          v.obj = PatchValue::ObjKind::kMap;
          p.values.assign(run_len, v);
        }
        out->push_back(std::move(p));
      }
      run = Run::kNone;
      run_len = 0;
      run_text.clear();
    };
    uint64_t pos = 0;  // index in the text as the patches so far leave it
    // Elements of the later view: id, whether the earlier view had them, and
    // for text the earlier position (for marks).
    struct Elem {
      OpId id;
      bool in_a;
      uint64_t a_pos;
    };
    std::vector<Elem> elems;
    bool want_marks = text && with_marks && !o.marks.empty();
    uint64_t a_pos = 0;
    std::vector<OpId> dels;
    o.seq->ForEachSpan([&](const Span& s) {
      uint64_t va = a_empty ? 0 : VisibleInSpan(o, s, a, &dels);
      uint64_t vb = VisibleInSpan(o, s, b, &dels);
      uint64_t both = std::min(va, vb);
      const uint32_t* payload = o.seq->Payload(s);
      auto take = [&](uint64_t from, uint64_t to, bool in_a, bool in_b) {
        if (from >= to) return;
        uint64_t n = to - from;
        if (in_a && in_b) {
          flush();
          if (!text || want_marks) {
            for (uint64_t k = from; k < to; ++k) elems.push_back({s.Id(k), true, a_pos + k - from});
          }
          pos += n;
          a_pos += n;
        } else if (in_a) {
          if (run != Run::kDelete) {
            flush();
            run = Run::kDelete;
            run_index = pos;
          }
          run_len += n;
          a_pos += n;
        } else {
          if (run != Run::kInsert) {
            flush();
            run = Run::kInsert;
            run_index = pos;
          }
          run_len += n;
          if (text) {
            for (uint64_t k = from; k < to; ++k) AppendCodePoint(&run_text, payload[k]);
          }
          if (!text || want_marks) {
            for (uint64_t k = from; k < to; ++k) elems.push_back({s.Id(k), false, 0});
          }
          pos += n;
        }
      };
      take(0, both, true, true);
      take(both, va, true, false);
      take(both, vb, false, true);
    });
    flush();
    if (!text) {
      for (uint64_t i = 0; i < elems.size(); ++i) {
        path.push_back(PathStep{i, {}});
        Walk(elems[i].id, !elems[i].in_a);
        path.pop_back();
      }
      return;
    }
    if (want_marks) WalkMarks(id, a_empty, elems);
  }

  // Marks of the later view where they differ from what the text patches
  // leave: surviving characters keep the earlier marks, inserted ones have
  // none. Each run that needs setting becomes one mark of the patch.
  template <typename E>
  void WalkMarks(OpId id, bool a_empty, const std::vector<E>& elems) {
    auto mb = doc.Marks(id, &b);
    if (!mb || mb->empty()) return;
    std::vector<MarkOut> ma;
    if (!a_empty) {
      auto r = doc.Marks(id, &a);
      if (r) ma = std::move(*r);
    }
    // Per name, the value at each earlier position.
    std::map<std::string, std::vector<const MarkOut*>> a_by_name;
    for (const MarkOut& m : ma) a_by_name[m.name].push_back(&m);
    auto a_value = [&](const std::string& name, uint64_t p) -> const std::string* {
      auto it = a_by_name.find(name);
      if (it == a_by_name.end()) return nullptr;
      for (const MarkOut* m : it->second) {
        if (m->start <= p && p < m->end) return &m->value;
      }
      return nullptr;
    };
    std::vector<MarkOut> set;
    for (const MarkOut& m : *mb) {
      uint64_t start = m.start;
      bool open = false;
      for (uint64_t p = m.start; p < m.end && p < elems.size(); ++p) {
        const std::string* before = elems[p].in_a ? a_value(m.name, elems[p].a_pos) : nullptr;
        bool need = before == nullptr || *before != m.value;
        if (need && !open) {
          open = true;
          start = p;
        } else if (!need && open) {
          open = false;
          set.push_back({start, p, m.name, m.value});
        }
      }
      if (open) set.push_back({start, std::min<uint64_t>(m.end, elems.size()), m.name, m.value});
    }
    if (set.empty()) return;
    std::sort(set.begin(), set.end(), [](const MarkOut& x, const MarkOut& y) {
      if (x.start != y.start) return x.start < y.start;
      if (x.name != y.name) return x.name < y.name;
      return x.end < y.end;
    });
    Patch p = Make(Patch::Action::kMark);
    p.marks = std::move(set);
    out->push_back(std::move(p));
  }
};

std::vector<Patch> Document::Diff(std::span<const ChangeHash> before,
                                  std::span<const ChangeHash> after, bool with_marks) {
  Commit(std::nullopt, 0);
  View a = ViewAt(before);
  View b = ViewAt(after);
  std::vector<Patch> out;
  if (a.clock == b.clock) return out;
  DiffWalker w{*this, a, b, &out, {}, with_marks};
  w.Walk(kRoot, false);
  return out;
}

}  // namespace quirn::crdtcore
