/*
 * Turns the engine's dynamic values into JSON and back, walking nested lists and maps by
 * recursion. On the way out, the overloads for a value and for a map call each other; on the way
 * in, one function switches on the JSON type and hands its number mode down to every level. The
 * trip is not lossless: bytes come back as Base64 text, and a NaN comes back as the empty value.
 */
#include "pkg/automerge/value_json.h"

#include <cmath>
#include <limits>

namespace quirn::automerge {

using base::json::Json;

Json ValueToJson(const ValueMap& map) {
  Json out = Json::object();
  for (const auto& [key, v] : map) out[key] = ValueToJson(v);
  return out;
}

Json ValueToJson(const Value& value) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(int64_t i) const { return i; }
    Json operator()(double d) const { return std::isfinite(d) ? Json(d) : Json(nullptr); }
    Json operator()(bool b) const { return b; }
    Json operator()(const Bytes& b) const { return base::json::EncodeBytes(b); }
    Json operator()(const ValueList& list) const {
      Json out = Json::array();
      for (const auto& v : list) out.push_back(ValueToJson(v));
      return out;
    }
    Json operator()(const ValueMap& map) const { return ValueToJson(map); }
  };
  return std::visit(Visitor{}, value.v);
}

Value ValueFromJson(const Json& j, JsonNumbers numbers) {
  switch (j.type()) {
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      if (numbers == JsonNumbers::kAllFloats) return j.get<double>();
      return j.get<int64_t>();
    // The parser gives non-negative whole numbers this type, so a plain 3 arrives here and not in
    // the case above. 9223372036854775807 still fits int64, while 9223372036854775808 becomes a
    // float.
    case Json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (numbers == JsonNumbers::kAllFloats ||
          u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<double>(u);
      }
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::array: {
      ValueList out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(ValueFromJson(e, numbers));
      return out;
    }
    case Json::value_t::object: {
      ValueMap out;
      for (const auto& [key, e] : j.items()) out.emplace(key, ValueFromJson(e, numbers));
      return out;
    }
    // Null ends up here.
    default:
      return Value{};
  }
}

}  // namespace quirn::automerge
