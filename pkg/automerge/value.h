// The dynamic values of engine parameters and results.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/time.h"

namespace quirn::automerge {

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<uint8_t>;

struct Value {
  using Variant =
      std::variant<std::monostate, std::string, int64_t, double, bool, Bytes, ValueList, ValueMap>;
  Variant v;

  Value() = default;
  Value(std::string s) : v(std::move(s)) {}         // NOLINT
  Value(const char* s) : v(std::string(s)) {}       // NOLINT
  Value(std::string_view s) : v(std::string(s)) {}  // NOLINT
  Value(int64_t i) : v(i) {}                        // NOLINT
  Value(int i) : v(static_cast<int64_t>(i)) {}      // NOLINT
  Value(double d) : v(d) {}                         // NOLINT
  Value(bool b) : v(b) {}                           // NOLINT
  Value(Bytes b) : v(std::move(b)) {}               // NOLINT
  Value(ValueList l) : v(std::move(l)) {}           // NOLINT
  Value(ValueMap m) : v(std::move(m)) {}            // NOLINT

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const Value& other) const = default;
};

// The value under `key`; null when absent.
inline const Value* FindValue(const ValueMap& params, std::string_view key) {
  auto it = params.find(key);
  return it == params.end() ? nullptr : &it->second;
}

// The value under `key` when it holds a T (a ValueMap, a ValueList...); null
// when absent or of another type.
template <typename T>
const T* FindAs(const ValueMap& params, std::string_view key) {
  const Value* v = FindValue(params, key);
  return v == nullptr ? nullptr : v->get_if<T>();
}

// Typed reads of a parameter: absent or of another type counts as absent.
inline std::string GetText(const ValueMap& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return "";
  const auto* s = it->second.get_if<std::string>();
  return s == nullptr ? "" : *s;
}

inline std::optional<int64_t> GetInteger(const ValueMap& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (const auto* i = it->second.get_if<int64_t>()) return *i;
  return std::nullopt;
}

inline std::optional<bool> GetBoolean(const ValueMap& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (const auto* b = it->second.get_if<bool>()) return *b;
  return std::nullopt;
}

// A whole number given either as an integer or as a float cut toward zero
// (and held to the int64 range), as JSON-born parameters carry it; absent
// when missing, not finite or of another type.
inline std::optional<int64_t> GetWholeNumber(const ValueMap& params, std::string_view key) {
  if (auto i = GetInteger(params, key)) return i;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  const auto* d = it->second.get_if<double>();
  if (d == nullptr || !std::isfinite(*d)) return std::nullopt;
  double cut = std::trunc(*d);
  if (cut <= static_cast<double>(std::numeric_limits<int64_t>::min())) {
    return std::numeric_limits<int64_t>::min();
  }
  if (cut >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(cut);
}

// The texts of the list under `key`, each in its place: an element that is
// not a text reads as "". Empty when there is no list.
inline std::vector<std::string> GetTextList(const ValueMap& params, std::string_view key) {
  std::vector<std::string> out;
  const auto* list = FindAs<ValueList>(params, key);
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    const auto* s = e.get_if<std::string>();
    out.push_back(s == nullptr ? "" : *s);
  }
  return out;
}

// Texts as a list value.
inline ValueList ToValueList(const std::vector<std::string>& texts) {
  return ValueList(texts.begin(), texts.end());
}

// The RFC 3339 time under `key`; absent when the key holds no text or a
// text that does not parse.
inline std::optional<base::Time> GetOptionalTime(const ValueMap& params, std::string_view key) {
  std::string text = GetText(params, key);
  if (text.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// As GetOptionalTime, with the zero time for absent.
inline base::Time GetTime(const ValueMap& params, std::string_view key) {
  return GetOptionalTime(params, key).value_or(base::kZeroTime);
}

// About how many bytes of memory a value takes, its containers' nodes
// counted: what caches of answers weigh their entries by.
inline size_t ApproxValueBytes(const Value& value) {
  constexpr size_t kNode = 64;  // a map node or a list slot with its bookkeeping
  size_t n = sizeof(Value);
  if (const auto* s = value.get_if<std::string>()) n += s->capacity();
  if (const auto* b = value.get_if<Bytes>()) n += b->capacity();
  if (const auto* l = value.get_if<ValueList>()) {
    for (const Value& v : *l) n += ApproxValueBytes(v);
  }
  if (const auto* m = value.get_if<ValueMap>()) {
    for (const auto& [k, v] : *m) n += kNode + k.capacity() + ApproxValueBytes(v);
  }
  return n;
}
inline size_t ApproxMapBytes(const ValueMap& map) {
  size_t n = 0;
  for (const auto& [k, v] : map) n += 64 + k.capacity() + ApproxValueBytes(v);
  return n;
}

}  // namespace quirn::automerge
