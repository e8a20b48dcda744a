// Patches: the steps that turn the document as it stood at one set of heads
// into the document at another, in the order in which they are applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crdt-native/core/document.h"

namespace quirn::crdtcore {

// A value as a patch reports it. The document itself holds strings,
// integers, null and objects; the other kinds exist so that every value a
// patch can carry has one written form.
struct PatchValue {
  enum class Kind : uint8_t {
    kNull,
    kStr,
    kInt,
    kUint,
    kFloat,
    kCounter,
    kTimestamp,
    kBool,
    kBytes,
    kUnknown,  // a type code with raw bytes
    kObject,
  };
  enum class ObjKind : uint8_t { kMap, kTable, kList, kText };
  Kind kind = Kind::kNull;
  std::string s;  // string, byte string, raw bytes of an unknown type
  int64_t i = 0;  // int, counter, timestamp
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  uint8_t type_code = 0;
  ObjKind obj = ObjKind::kMap;

  static PatchValue FromValue(const Document::StoredValue& v);
};

// One step of a path from the root: a map key or a list/text index.
struct PathStep {
  std::optional<uint64_t> index;  // set for a list or text step
  std::string key;
};

struct Patch {
  enum class Action : uint8_t {
    kPutMap,
    kPutSeq,
    kInsert,
    kSpliceText,
    kIncrement,
    kConflict,
    kDeleteMap,
    kDeleteSeq,
    kMark,
  };
  Action action = Action::kPutMap;
  std::vector<PathStep> path;
  std::string key;                    // put_map, delete_map, increment in a map
  std::optional<uint64_t> key_index;  // increment of a list element
  uint64_t index = 0;                 // put_seq, insert, splice_text, delete_seq
  uint64_t length = 0;                // delete_seq
  int64_t amount = 0;                 // increment
  PatchValue value;                   // put_map, put_seq
  std::vector<PatchValue> values;     // insert
  std::string text;                   // splice_text, UTF-8
  std::vector<MarkOut> marks;         // mark
};

}  // namespace quirn::crdtcore
