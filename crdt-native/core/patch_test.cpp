/*
 * Random edits on three replicas that exchange changes give a list of versions, and the patches
 * between those versions are checked against the document's own reads. Patches run in order on a
 * small tree, since a later one may walk into an object that an earlier one put there. The tree
 * built from empty heads is first compared with reads at a version, then with the tree reached
 * from other versions. Marks are kept per character beside the text and compared apart from the
 * tree.
 */
#include "crdt-native/core/patch.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt-native/core/utf8.h"

namespace quirn::crdtcore {
namespace {

// A plain tree that patches are applied to, as a caller of the diff would.
struct Node {
  enum class Kind { kScalar, kMap, kList, kText } kind = Kind::kScalar;
  std::string scalar;  // "s:..." or "i:..." or "null"
  std::map<std::string, Node> map;
  std::vector<Node> list;
  // Code points, not bytes: a four-byte UTF-8 character takes one slot, and patch indexes count
  // these slots.
  std::vector<uint32_t> text;
  std::map<std::string, std::vector<std::string>> marks;  // per character; "" unmarked

  // Compares only the field that belongs to the kind, recursing through maps and lists. Marks are
  // left out, so two texts with equal characters and different marks are equal here; the test
  // compares marks itself.
  bool operator==(const Node& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
      case Kind::kScalar:
        return scalar == o.scalar;
      case Kind::kMap:
        return map == o.map;
      case Kind::kList:
        return list == o.list;
      case Kind::kText:
        return text == o.text;
    }
    return false;
  }
};

// An object comes out empty, to be filled by later patches. The prefixes keep types apart: the
// string "5" becomes "s:5" and the integer 5 becomes "i:5". Every other scalar kind becomes
// "null".
Node FromValue(const PatchValue& v) {
  Node n;
  switch (v.kind) {
    case PatchValue::Kind::kObject:
      n.kind = v.obj == PatchValue::ObjKind::kText   ? Node::Kind::kText
               : v.obj == PatchValue::ObjKind::kList ? Node::Kind::kList
                                                     : Node::Kind::kMap;
      break;
    case PatchValue::Kind::kStr:
      n.scalar = "s:" + v.s;
      break;
    case PatchValue::Kind::kInt:
      n.scalar = "i:" + std::to_string(v.i);
      break;
    default:
      n.scalar = "null";
  }
  return n;
}

// A failed ASSERT returns from this function only, leaving the tree partly patched, so callers
// have to ask HasFatalFailure() before they rely on the result.
void Apply(const Patch& p, Node* root) {
  Node* n = root;
  for (const PathStep& s : p.path) {
    if (s.index) {
      ASSERT_EQ(n->kind, Node::Kind::kList);
      ASSERT_LT(*s.index, n->list.size());
      n = &n->list[*s.index];
    } else {
      ASSERT_EQ(n->kind, Node::Kind::kMap);
      // Checked first because operator[] below would create a missing key and hide a path that
      // leads nowhere.
      ASSERT_TRUE(n->map.contains(s.key)) << s.key;
      n = &n->map[s.key];
    }
  }
  switch (p.action) {
    case Patch::Action::kPutMap:
      // Replaces the whole subtree under the key, so nothing of an old object remains.
      n->map[p.key] = FromValue(p.value);
      break;
    case Patch::Action::kDeleteMap:
      ASSERT_EQ(n->map.erase(p.key), 1u);
      break;
    case Patch::Action::kInsert:
      ASSERT_LE(p.index, n->list.size());
      // Adding i keeps the values in order: A and B inserted at 1 into [x, y] give [x, A, B, y].
      for (size_t i = 0; i < p.values.size(); ++i) {
        n->list.insert(n->list.begin() + static_cast<long>(p.index + i), FromValue(p.values[i]));
      }
      break;
    case Patch::Action::kSpliceText: {
      ASSERT_EQ(n->kind, Node::Kind::kText);
      ASSERT_LE(p.index, n->text.size());
      std::vector<uint32_t> cps;
      DecodeUtf8(p.text, &cps);
      n->text.insert(n->text.begin() + static_cast<long>(p.index), cps.begin(), cps.end());
      // Each mark vector grows with the text, or later indexes would point at the wrong
      // characters. Inserted characters start unmarked, even inside a marked range.
      for (auto& [_, v] : n->marks)
        v.insert(v.begin() + static_cast<long>(p.index), cps.size(), "");
      break;
    }
    case Patch::Action::kDeleteSeq: {
      // The range is half open: index 2 with length 3 removes slots 2, 3 and 4.
      auto from = static_cast<long>(p.index), to = static_cast<long>(p.index + p.length);
      if (n->kind == Node::Kind::kText) {
        ASSERT_LE(static_cast<size_t>(to), n->text.size());
        n->text.erase(n->text.begin() + from, n->text.begin() + to);
        for (auto& [_, v] : n->marks) v.erase(v.begin() + from, v.begin() + to);
      } else {
        ASSERT_LE(static_cast<size_t>(to), n->list.size());
        n->list.erase(n->list.begin() + from, n->list.begin() + to);
      }
      break;
    }
    case Patch::Action::kMark:
      for (const MarkOut& m : p.marks) {
        // A name seen for the first time gets an empty vector, which the resize fills with "" for
        // unmarked characters. A later patch overwrites an earlier one, and an empty value clears
        // the mark.
        auto& v = n->marks[m.name];
        v.resize(n->text.size());
        ASSERT_LE(m.end, n->text.size());
        for (uint64_t i = m.start; i < m.end; ++i) v[i] = m.value;
      }
      break;
    // kPutSeq, kIncrement and kConflict end here and fail the test. Edit never replaces a list
    // element in place and makes no counters.
    default:
      FAIL() << "unexpected action";
  }
}

Node EmptyMap() {
  Node n;
  n.kind = Node::Kind::kMap;
  return n;
}

// Takes the start tree by value, so the caller's tree stays as it was.
Node Materialize(const std::vector<Patch>& patches, Node start = EmptyMap()) {
  for (const Patch& p : patches) Apply(p, &start);
  return start;
}

// Marks per character, names with no marked character dropped.
std::map<std::string, std::vector<std::string>> Normal(
    std::map<std::string, std::vector<std::string>> m, size_t len) {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [k, v] : m) {
    v.resize(len);
    bool any = false;
    for (auto& s : v) any |= !s.empty();
    if (any) out[k] = v;
  }
  return out;
}

// Spreads half-open spans over characters: a span from 1 to 3 in a text of length 4 marks slots 1
// and 2. Ends past the text are clipped.
std::map<std::string, std::vector<std::string>> PerChar(const std::vector<MarkOut>& marks,
                                                        size_t len) {
  std::map<std::string, std::vector<std::string>> out;
  for (const MarkOut& m : marks) {
    auto& v = out[m.name];
    v.resize(len);
    for (uint64_t i = m.start; i < m.end && i < len; ++i) v[i] = m.value;
  }
  return Normal(out, len);
}

struct Replicas {
  std::mt19937 rng;
  std::vector<std::unique_ptr<Document>> docs;

  // Gives nothing when the key is absent, holds a scalar or holds an object of another type, so
  // Edit can skip or create the object.
  std::optional<OpId> ObjAt(Document& d, const char* key, ObjType type) {
    auto f = d.Get(Document::kRoot, key, nullptr);
    if (!f || !f->has_value() || (*f)->kind != Value::Kind::kObject ||
        (*f)->value->obj_type != type) {
      return std::nullopt;
    }
    return (*f)->id;
  }

  void Edit(Document& d) {
    std::string s(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
    if (rng() % 7 == 0) s = "\xF0\x9F\x98\x80";
    const char* keys[] = {"a", "b"};
    switch (rng() % 12) {
      case 0:
        ASSERT_TRUE(d.PutString(Document::kRoot, keys[rng() % 2], s));
        break;
      case 1:
        ASSERT_TRUE(d.PutInt(Document::kRoot, keys[rng() % 2], rng() % 100));
        break;
      case 2:
        (void)d.Delete(Document::kRoot, keys[rng() % 2]);
        break;
      case 3:
        if (rng() % 4 == 0 || !ObjAt(d, "t", ObjType::kText)) {
          ASSERT_TRUE(d.PutObject(Document::kRoot, "t", ObjType::kText));
        }
        break;
      case 4:
      case 5:
      case 6:
        if (auto t = ObjAt(d, "t", ObjType::kText)) {
          uint64_t len = *d.Length(*t);
          uint64_t pos = rng() % (len + 1);
          // Never deletes past the end: with len 5 and pos 4 the modulus is min(3, 2) = 2, so del
          // is 0 or 1.
          int64_t del =
              pos < len ? static_cast<int64_t>(rng() % std::min<uint64_t>(3, len - pos + 1)) : 0;
          ASSERT_TRUE(d.SpliceText(*t, pos, del, rng() % 3 == 0 ? "" : s));
        }
        break;
      case 7:
        if (auto t = ObjAt(d, "t", ObjType::kText)) {
          uint64_t len = *d.Length(*t);
          // With fewer than two characters a modulus below would be zero. Otherwise a is at most
          // len - 2 and b lies between a + 1 and len - 1, so the span is never empty.
          if (len > 1) {
            uint64_t a = rng() % (len - 1);
            uint64_t b = a + 1 + rng() % (len - a - 1);
            ASSERT_TRUE(d.Mark(*t, rng() % 2 ? "m" : "n", a, b, static_cast<Expand>(rng() % 4),
                               std::to_string(rng() % 3)));
          }
        }
        break;
      case 8:
        if (rng() % 3 == 0 || !ObjAt(d, "l", ObjType::kList)) {
          ASSERT_TRUE(d.PutObject(Document::kRoot, "l", ObjType::kList));
        }
        break;
      case 9:
        if (auto l = ObjAt(d, "l", ObjType::kList)) {
          auto m = d.InsertMap(*l, rng() % (*d.Length(*l) + 1));
          ASSERT_TRUE(m);
          if (rng() % 2) {
            ASSERT_TRUE(d.PutString(*m, "x", s));
          }
        }
        break;
      case 10:
        if (auto l = ObjAt(d, "l", ObjType::kList)) {
          uint64_t len = *d.Length(*l);
          if (len > 0) {
            auto m = d.ListObjectAt(*l, rng() % len);
            // Only InsertMap adds to these lists, so every element is a map object.
            ASSERT_TRUE(m && m->has_value());
            ASSERT_TRUE(d.PutString(**m, "x", s));
          }
        }
        break;
      case 11:
        if (auto m = ObjAt(d, "m", ObjType::kMap)) {
          if (rng() % 3 == 0) {
            // May run before any "y" was put, so deleting an absent key must not be an error here.
            ASSERT_TRUE(d.Delete(*m, "y"));
          } else {
            ASSERT_TRUE(d.PutString(*m, "y", s));
          }
        } else {
          ASSERT_TRUE(d.PutObject(Document::kRoot, "m", ObjType::kMap));
        }
        break;
    }
  }

  // Passes on only the changes the receiver lacks. Sending a document to itself is possible and
  // passes on none.
  static void Send(Document& from, Document& to) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const Change& c : from.Changes()) {
      if (!to.HasChange(c.hash)) bytes.push_back(c.bytes);
    }
    ASSERT_TRUE(to.ApplyChanges(bytes));
  }
};

// True when b has seen everything a has. Clock entries b lacks count as 0: {2, 1} is not included
// in {2}, but {2, 0} is.
bool Included(const View& a, const View& b) {
  for (size_t i = 0; i < a.clock.size(); ++i) {
    if (a.clock[i] > (i < b.clock.size() ? b.clock[i] : 0)) return false;
  }
  return true;
}

// For random concurrent histories, the patches of diff(a, b) applied to the
// view at a give the view at b; the view built from nothing agrees with the
// document's own reads at those heads.
TEST(DiffProperty, PatchesTurnOneViewIntoTheOther) {
  for (int seed = 1; seed <= 30; ++seed) {
    Replicas r{std::mt19937(seed), {}};
    for (int i = 0; i < 3; ++i) r.docs.push_back(std::make_unique<Document>());
    // Starts with the empty heads, so the document before any change is one of the versions
    // compared.
    std::vector<std::vector<ChangeHash>> versions{{}};
    for (int step = 0; step < 120; ++step) {
      Document& d = *r.docs[r.rng() % 3];
      if (r.rng() % 6 == 0) {
        Replicas::Send(d, *r.docs[r.rng() % 3]);
      } else {
        r.Edit(d);
        if (r.rng() % 3 == 0) d.Commit(std::nullopt, step);
      }
      if (r.rng() % 4 == 0) versions.push_back(d.Heads());
      if (HasFatalFailure()) return;
    }
    Document& all = *r.docs[0];
    // The versions were taken on different replicas, so one document needs all their changes
    // before it can diff between any two.
    Replicas::Send(*r.docs[1], all);
    Replicas::Send(*r.docs[2], all);
    versions.push_back(all.Heads());

    for (size_t k = 0; k < versions.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " version " << k);
      const auto& b = versions[k];
      Node nb = Materialize(all.Diff({}, b));
      View vb = all.ViewAt(b);
      for (const char* key : {"a", "b"}) {
        auto f = all.Get(Document::kRoot, key, &vb);
        ASSERT_TRUE(f);
        if (!f->has_value()) {
          EXPECT_FALSE(nb.map.contains(key));
        } else {
          PatchValue pv = PatchValue::FromValue(*(*f)->value);
          // A key missing from the tree would be created here with an empty scalar, which matches
          // no converted string or integer, so the check still fails.
          EXPECT_EQ(nb.map[key], FromValue(pv));
        }
      }
      auto t = all.Get(Document::kRoot, "t", &vb);
      if (t && t->has_value() && (*t)->kind == Value::Kind::kObject) {
        std::string text;
        for (uint32_t c : nb.map["t"].text) AppendCodePoint(&text, c);
        EXPECT_EQ(text, *all.Text((*t)->id, &vb));
        EXPECT_EQ(Normal(nb.map["t"].marks, nb.map["t"].text.size()),
                  PerChar(*all.Marks((*t)->id, &vb), nb.map["t"].text.size()));
      }
      // The start version is picked at random and may be older than b, newer or concurrent, so
      // patches also have to undo changes.
      for (int pair = 0; pair < 4; ++pair) {
        const auto& a = versions[r.rng() % versions.size()];
        Node na = Materialize(all.Diff({}, a));
        Node got = Materialize(all.Diff(a, b), na);
        if (HasFatalFailure()) return;
        EXPECT_EQ(got, nb);
        // Marks are compared only when b includes all of a; for other pairs just the tree and its
        // text are checked.
        if (Included(all.ViewAt(a), vb) && nb.map.contains("t") &&
            nb.map["t"].kind == Node::Kind::kText) {
          size_t len = nb.map["t"].text.size();
          EXPECT_EQ(Normal(got.map["t"].marks, len), Normal(nb.map["t"].marks, len));
        }
      }
    }
  }
}

}  // namespace
}  // namespace quirn::crdtcore
