// The dynamic values of engine parameters and results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

}  // namespace quirn::automerge
