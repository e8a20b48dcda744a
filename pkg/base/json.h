// JSON with the system's encoding rules, over nlohmann::json values.
//
// Encoding: compact; object keys in ascending byte order for Json (a map) and
// in declared (insertion) order for OrderedJson; "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029; integers in
// decimal and floats in their shortest round-tripping form; invalid UTF-8
// replaced by U+FFFD.
//
// Decoding ignores unknown keys; Find matches a key exactly first and then
// without regard to letter case.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace quirn::base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string Encode(const Json& value);
std::string Encode(const OrderedJson& value);
// Multi-line form with `indent` per level (the settings files use two spaces);
// no final newline.
std::string EncodeIndent(const Json& value, std::string_view indent);
std::string EncodeIndent(const OrderedJson& value, std::string_view indent);

// Parses one JSON text; trailing non-space input is an error.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// The member of an object named `key`: exact match first, then the first
// member whose name equals `key` without regard to ASCII letter case. Null
// when `object` is not an object or has no such member.
const Json* Find(const Json& object, std::string_view key);
const OrderedJson* Find(const OrderedJson& object, std::string_view key);

// Typed reads of a member (found with Find); the fallback when the member is
// missing, null or of another type.
std::string GetString(const Json& object, std::string_view key, std::string_view fallback = "");
int64_t GetInt(const Json& object, std::string_view key, int64_t fallback = 0);
double GetDouble(const Json& object, std::string_view key, double fallback = 0);
bool GetBool(const Json& object, std::string_view key, bool fallback = false);
std::optional<bool> GetOptionalBool(const Json& object, std::string_view key);

// Byte strings travel as standard Base64 with padding.
std::string EncodeBytes(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> DecodeBytes(std::string_view base64);

// Times travel as RFC 3339 text (FormatRFC3339Nano); the zero time as
// "0001-01-01T00:00:00Z".
std::string EncodeTime(Time t);
Result<Time> DecodeTime(const Json& value);

}  // namespace quirn::base::json
