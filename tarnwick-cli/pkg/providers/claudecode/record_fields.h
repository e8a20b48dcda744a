// Typed reads of a transcript record's keys. Records are decoded generically,
// so keys match exactly; a key whose value is JSON null counts as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarnwick::claudecode::fields {

// The member `key` of `object`, or null when `object` is no object, lacks
// the key, or holds JSON null there.
inline const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The text value of `key`, or null when it is missing or not a text.
inline const std::string* Text(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  return member != nullptr && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

// The text value of `key`, or "" when it is missing or not a text.
inline std::string_view TextOr(const nlohmann::json& object, std::string_view key) {
  const std::string* text = Text(object, key);
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

// True only for the boolean value true.
inline bool IsTrue(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// The object value of `key`, or null.
inline const nlohmann::json* Object(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

}  // namespace tarnwick::claudecode::fields
