// Engine values as JSON and back, for the records the engine keeps as JSON
// texts and for the manager's JSON payloads.
#pragma once

#include "pkg/automerge/value.h"
#include "pkg/base/json.h"

namespace quirn::automerge {

// Byte lists become their standard Base64 text; a float JSON cannot hold (NaN,
// infinity) becomes null.
base::json::Json ValueToJson(const Value& value);
base::json::Json ValueToJson(const ValueMap& map);

// How JSON numbers come back.
enum class JsonNumbers {
  // Integers stay integers (an unsigned one beyond int64 becomes a float).
  kKeepIntegers,
  // Every number becomes a float, whatever its written form.
  kAllFloats,
};

// Null (and anything without a counterpart) reads as the empty value.
Value ValueFromJson(const base::json::Json& j, JsonNumbers numbers = JsonNumbers::kKeepIntegers);

}  // namespace quirn::automerge
