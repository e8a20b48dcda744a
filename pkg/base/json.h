// JSON with the system's encoding rules, over nlohmann::json values.
//
// Encoding: compact; object keys in ascending byte order for Json (a map) and
// in declared (insertion) order for OrderedJson; "<", ">", "&", U+2028 and
// U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029; integers in
// decimal and floats in their shortest round-tripping form (exponent form
// only below 1e-6 or from 1e21 on, as 1e-7 and 1e+21); invalid UTF-8 replaced
// by U+FFFD; other control characters as \n, \r, \t or \u00XX; binary values
// as standard Base64 text. JSON has no NaN or infinity: such a number encodes
// as null (nlohmann's own rule too), so callers that must not lose one check
// std::isfinite before encoding.
//
// Decoding ignores unknown keys; Find matches a key exactly first and then
// without regard to letter case. Parsing replaces invalid UTF-8 and unpaired
// surrogate escapes by U+FFFD instead of failing, and refuses nesting deeper
// than kMaxDepth (deeper input would exhaust the stack of recursive walks).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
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

inline constexpr int kMaxDepth = 10000;

std::string Encode(const Json& value);
std::string Encode(const OrderedJson& value);
// Multi-line form with `indent` per level (the settings files use two spaces):
// one member or element per line, "key": value, empty objects and arrays as
// {} and [], no final newline.
std::string EncodeIndent(const Json& value, std::string_view indent);
std::string EncodeIndent(const OrderedJson& value, std::string_view indent);
// One string as a JSON string literal, quotes included, with the rules above.
std::string EncodeString(std::string_view s);
// Appends the encoding of `s` to `out`.
void AppendString(std::string& out, std::string_view s);

// Parses one JSON text; trailing non-space input is an error.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// Splits a byte stream of concatenated JSON values (separated by optional
// white space), as the RPC framing carries them. Bytes are pushed in as they
// arrive; Next hands out each value once it is complete. After a malformed
// value the decoder stays failed and returns that error again.
template <typename J>
class BasicDecoder {
 public:
  void Feed(std::string_view bytes);
  // The next complete value, or nullopt when more input is needed.
  Result<std::optional<J>> Next();
  // Marks the end of the stream, so a trailing bare number completes.
  void Finish() { finished_ = true; }
  // True when only white space is buffered (nothing half-received).
  bool Idle() const;
  // Bytes held that no value handed out yet: the value still being received.
  size_t Pending() const { return buffer_.size() - start_; }

 private:
  // Advances the scan of the value at the buffer's front; true when the value
  // ends at end_.
  bool ScanValue();

  std::string buffer_;
  size_t start_ = 0;  // first byte of the value being scanned
  size_t end_ = 0;    // scanned up to here
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escape_ = false;
  bool scalar_ = false;
  bool finished_ = false;
  std::optional<Error> error_;
};
using Decoder = BasicDecoder<Json>;
using OrderedDecoder = BasicDecoder<OrderedJson>;

// The member of an object named `key`: exact match first, then the first
// member whose name equals `key` without regard to ASCII letter case. Null
// when `object` is not an object or has no such member.
const Json* Find(const Json& object, std::string_view key);
const OrderedJson* Find(const OrderedJson& object, std::string_view key);

// Typed reads of a member (found with Find); the fallback when the member is
// missing, null or of another type. GetInt takes a float member when it holds
// an integral value in range; GetDouble takes integer members too.
std::string GetString(const Json& object, std::string_view key, std::string_view fallback = "");
int64_t GetInt(const Json& object, std::string_view key, int64_t fallback = 0);
double GetDouble(const Json& object, std::string_view key, double fallback = 0);
bool GetBool(const Json& object, std::string_view key, bool fallback = false);
std::optional<bool> GetOptionalBool(const Json& object, std::string_view key);
std::string GetString(const OrderedJson& object, std::string_view key,
                      std::string_view fallback = "");
int64_t GetInt(const OrderedJson& object, std::string_view key, int64_t fallback = 0);
double GetDouble(const OrderedJson& object, std::string_view key, double fallback = 0);
bool GetBool(const OrderedJson& object, std::string_view key, bool fallback = false);
std::optional<bool> GetOptionalBool(const OrderedJson& object, std::string_view key);

// Byte strings travel as standard Base64 with padding.
std::string EncodeBytes(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> DecodeBytes(std::string_view base64);

// Times travel as RFC 3339 text (FormatRFC3339Nano); the zero time as
// "0001-01-01T00:00:00Z". DecodeTime reads null as the zero time.
std::string EncodeTime(Time t);
Result<Time> DecodeTime(const Json& value);
Result<Time> DecodeTime(const OrderedJson& value);

// Raw member texts. A decoded value loses how it was written (1.50 reads back
// as 1.5, white space and escapes are gone); where a reader must keep a value
// exactly as it stands in the input, these give its bytes. They check only the
// structure they walk: run them over text that Parse accepted.
struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's text as written, a view into the input
};
// The members of the object that `text` holds (surrounding white space
// allowed), in input order.
Result<std::vector<RawMember>> RawMembers(std::string_view text);
// The elements of the array that `text` holds, each as written.
Result<std::vector<std::string_view>> RawElements(std::string_view text);
// The member `key` as Find picks it from the decoded object: the exact key
// (its last occurrence, as parsing keeps), else the first key in byte order
// equal to it without regard to ASCII letter case. Null when there is none.
const std::string_view* FindRaw(const std::vector<RawMember>& members, std::string_view key);

}  // namespace quirn::base::json
