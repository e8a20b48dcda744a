// The vocabulary of the document library: actors, operation ids, values,
// operations and changes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::crdtcore {

using ActorId = std::array<uint8_t, 16>;
using ChangeHash = std::array<uint8_t, 32>;

// Lamport operation id. `actor` is the index into the document's actor table;
// counter 0 never names an operation and stands for "none" (the root object,
// the head of a sequence, a live element).
struct OpId {
  uint64_t counter = 0;
  uint32_t actor = 0;
  bool IsNone() const { return counter == 0; }
  bool operator==(const OpId&) const = default;
};

enum class ObjType : uint8_t { kMap = 0, kList = 1, kText = 2 };

// Expand modes of a mark, in the order of the C interface's expand byte.
enum class Expand : uint8_t { kNone = 0, kBefore = 1, kAfter = 2, kBoth = 3 };

struct Value {
  enum class Kind : uint8_t { kNull = 0, kStr = 1, kInt = 2, kObject = 3 };
  Kind kind = Kind::kNull;
  ObjType obj_type = ObjType::kMap;  // for kObject; the object's id is the op's id
  int64_t i = 0;
  std::string s;
  static Value Str(std::string v) {
    Value r;
    r.kind = Kind::kStr;
    r.s = std::move(v);
    return r;
  }
  static Value Int(int64_t v) {
    Value r;
    r.kind = Kind::kInt;
    r.i = v;
    return r;
  }
  static Value Object(ObjType t) {
    Value r;
    r.kind = Kind::kObject;
    r.obj_type = t;
    return r;
  }
};

// Where a mark boundary sticks: before or after an element, or at the very
// start or end of the sequence. Choosing the side is how expand modes work.
struct Anchor {
  enum class Kind : uint8_t { kHead = 0, kBefore = 1, kAfter = 2, kTail = 3 };
  Kind kind = Kind::kHead;
  OpId elem;
};

enum class OpType : uint8_t {
  kPut = 1,         // map key := value (scalar or new object)
  kDelete = 2,      // map key deleted
  kInsertText = 3,  // `text` inserted after `ref`; takes one counter per code point
  kInsertMap = 4,   // new map object inserted into a list after `ref`
  kDeleteSeq = 5,   // `count` elements with consecutive ids from `ref` deleted
  kMark = 6,
};

// An operation as it is applied: its strings, predecessors and code points
// are borrowed from what it was decoded from (or from the arguments of the
// local write that makes it), so applying copies only what the document keeps.
struct OpView {
  OpType type = OpType::kPut;
  OpId id;
  OpId obj;
  std::string_view key;                   // map key; mark name
  Value::Kind kind = Value::Kind::kNull;  // put value
  ObjType obj_type = ObjType::kMap;
  int64_t i = 0;
  std::string_view s;  // put string; mark value
  OpId* pred = nullptr;
  size_t npred = 0;
  OpId ref;
  const uint32_t* text = nullptr;
  size_t text_len = 0;
  uint64_t count = 0;
  Anchor start, end;
  Expand expand = Expand::kNone;

  uint64_t Width() const { return type == OpType::kInsertText ? text_len : 1; }
  // As constructed, without zeroing padding.
  void Reset() {
    type = OpType::kPut;
    id = {};
    obj = {};
    key = {};
    kind = Value::Kind::kNull;
    obj_type = ObjType::kMap;
    i = 0;
    s = {};
    pred = nullptr;
    npred = 0;
    ref = {};
    text = nullptr;
    text_len = 0;
    count = 0;
    start = {};
    end = {};
    expand = Expand::kNone;
  }
};

// A change's canonical bytes, held by the document, which neither moves
// nor frees them while it lives. Empty for a loaded change whose bytes were
// not rebuilt yet (Document::Changes rebuilds them).
class ChangeBytes {
 public:
  ChangeBytes() = default;
  ChangeBytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const uint8_t* begin() const { return p_; }
  const uint8_t* end() const { return p_ + n_; }
  uint8_t operator[](size_t i) const { return p_[i]; }
  operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// A change's dependencies, held by the document like its bytes.
class HashList {
 public:
  HashList() = default;
  HashList(const ChangeHash* p, size_t n) : p_(p), n_(n) {}
  const ChangeHash* begin() const { return p_; }
  const ChangeHash* end() const { return p_ + n_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const ChangeHash& operator[](size_t i) const { return p_[i]; }

 private:
  const ChangeHash* p_ = nullptr;
  size_t n_ = 0;
};

struct Change {
  ChangeHash hash{};
  uint32_t actor = 0;
  uint64_t seq = 0;
  uint64_t start_op = 0;
  uint64_t num_counters = 0;  // counters taken by all its ops
  int64_t time = 0;
  std::optional<std::string_view> message;
  HashList deps;
  ChangeBytes bytes;  // canonical encoding; its SHA-256 is `hash`
  uint64_t MaxOp() const { return start_op + num_counters - 1; }
};

}  // namespace quirn::crdtcore
