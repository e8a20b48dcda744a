/*
 * Writes JSON text, parses it into nlohmann trees, looks up members leniently and slices raw text
 * without building a tree. Encoding walks a value recursively and appends to one string. Parsing
 * tries a quick pass first and falls back to a checked, repaired pass through nlohmann, whose
 * exceptions become error results. The stream decoder buffers bytes, finds where a value ends and
 * hands that slice to the same parser. Templates carry the shared logic for the plain and the
 * ordered object type, with thin overloads on top.
 */
#include "pkg/base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/json_fast_parse.h"
#include "pkg/base/json_reply.h"
#include "pkg/base/strings.h"

namespace quirn::base::json {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out as they are.
constexpr bool IsSafeAscii(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
}

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  const char escape[6] = {'\\',
                          'u',
                          kLowerHex[(code >> 12) & 0xF],
                          kLowerHex[(code >> 8) & 0xF],
                          kLowerHex[(code >> 4) & 0xF],
                          kLowerHex[code & 0xF]};
  out.append(escape, 6);
}

// The shortest round-tripping digits of a finite non-zero |value| and the
// decimal exponent of the first digit.
struct Digits {
  // A double needs at most 17 significant digits. The array has no terminating NUL, so `count`
  // must go with it.
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// Takes scientific notation apart: 1250 prints as 1.25e+03, which becomes digits 125, count 3 and
// exponent 3. The sign is dropped here and left to the caller.
Digits ShortestDigits(double value) {
  char buf[40];
  const auto result =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // from_chars accepts a minus sign but not a plus, so a plus has to be stepped over.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, d.exponent);
  return d;
}

void AppendFloat(std::string& out, double value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero has no meaningful first digit or exponent, and would fall into the small-number branch
  // below. Negative zero keeps its sign.
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return;
  }
  const Digits d = ShortestDigits(value);
  if (value < 0) out.push_back('-');
  const double abs = std::fabs(value);
  // Very small and very large magnitudes use an exponent without zero padding: 1.5e-7 and 1e+21.
  // The lower bound itself, 1e-6, is still written out as 0.000001.
  if (abs < 1e-6 || abs >= 1e21) {
    out.push_back(d.digits[0]);
    if (d.count > 1) {
      out.push_back('.');
      out.append(d.digits + 1, static_cast<size_t>(d.count - 1));
    }
    out.push_back('e');
    out.push_back(d.exponent < 0 ? '-' : '+');
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
    return;
  }
  // The exponent tells how many zeros follow the point: 0.00125 has digits 125 and exponent -3, so
  // two zeros go in front.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out.append(d.digits, static_cast<size_t>(d.count));
  } else if (d.count <= d.exponent + 1) {
    // An integral value gets zeros up to its size and no point: 1250 is digits 125 plus one zero,
    // and 2.0 comes out as 2.
    out.append(d.digits, static_cast<size_t>(d.count));
    out.append(static_cast<size_t>(d.exponent + 1 - d.count), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two digits stand
    // before it.
    out.append(d.digits, static_cast<size_t>(d.exponent + 1));
    out.push_back('.');
    out.append(d.digits + d.exponent + 1, static_cast<size_t>(d.count - d.exponent - 1));
  }
}

template <typename T>
void AppendInteger(std::string& out, T value) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Appends to a string owned by the caller and keeps only a view of the indent, so both must
// outlive the encoder.
template <typename J>
class Encoder {
 public:
  Encoder(std::string& out, std::string_view indent, bool pretty)
      : out_(out), indent_(indent), pretty_(pretty) {}

  // Calls itself for nested values. `depth` is the number of containers around the value and
  // serves only for indentation; separators and keys are written by the enclosing call.
  void Value(const J& value, int depth) {
    switch (value.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out_ += value.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        AppendInteger(out_, value.template get<int64_t>());
        return;
      // Kept apart from the signed case so that values above the int64_t maximum come out intact.
      case nlohmann::json::value_t::number_unsigned:
        AppendInteger(out_, value.template get<uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        AppendFloat(out_, value.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        AppendString(out_, value.template get_ref<const std::string&>());
        return;
      // JSON has no binary type, so the bytes become a Base64 string. That alphabet needs no
      // escaping, and a subtype on the value is not written.
      case nlohmann::json::value_t::binary: {
        const auto& bytes = value.get_binary();
        out_.push_back('"');
        out_ += Base64Encode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        out_.push_back('"');
        return;
      }
      case nlohmann::json::value_t::array: {
        // An empty container stays on one line even in pretty mode, since the code below would put
        // a line break between the brackets.
        if (value.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& element : value) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          Value(element, depth + 1);
        }
        // The last element is followed by a break at the container's own depth, which lines the
        // closing bracket up with the line that opened it.
        Newline(depth);
        out_.push_back(']');
        return;
      }
      case nlohmann::json::value_t::object: {
        if (value.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        // Members come out in the iteration order of the object type J; nothing is sorted here.
        for (const auto& [key, member] : value.template get_ref<const typename J::object_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          AppendString(out_, key);
          out_ += pretty_ ? ": " : ":";
          Value(member, depth + 1);
        }
        Newline(depth);
        out_.push_back('}');
        return;
      }
    }
  }

 private:
  // Does nothing in compact mode, so the callers need not ask. With a two-space indent, depth 2
  // gives a line break and four spaces.
  void Newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    for (int i = 0; i < depth; ++i) out_ += indent_;
  }

  std::string& out_;
  std::string_view indent_;
  bool pretty_;
};

template <typename J>
std::string EncodeWith(const J& value, std::string_view indent, bool pretty) {
  std::string out;
  Encoder<J> encoder(out, indent, pretty);
  encoder.Value(value, 0);
  return out;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at text[pos] (pointing at the backslash),
// or -1 when there is none.
int EscapedUnit(std::string_view text, size_t pos) {
  // The length test comes first because callers probe six bytes ahead, which may lie beyond the
  // end of the text.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    if (!IsHex(text[i])) return -1;
    const char c = text[i];
    // Digits sort below letters, and setting bit 0x20 folds A-F onto a-f, so both 'A' and 'a' give
    // 10.
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// The -1 for a missing escape lies in neither range, so the result of EscapedUnit can be tested
// directly.
bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One pass over a JSON text before nlohmann parses it: refuses nesting deeper
// than kMaxDepth, and when the text holds invalid UTF-8 or unpaired surrogate
// escapes (which nlohmann rejects outright) returns a copy with U+FFFD in
// their place.
Result<std::optional<std::string>> Prepare(std::string_view text) {
  // The first loop only inspects, so text that needs no repair is never copied. Brackets inside
  // strings do not count towards the depth.
  int depth = 0;
  bool in_string = false;
  bool needs_repair = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const DecodedRune d = DecodeRune(text.substr(i));
      if (d.rune == kRuneError && d.size == 1) needs_repair = true;
      // The loop header adds the last byte of the sequence itself; the skips of 11 and 5 below
      // leave one out for the same reason.
      i += d.size - 1;
      continue;
    }
    if (in_string) {
      if (b == '"') {
        in_string = false;
      } else if (b == '\\') {
        const int unit = EscapedUnit(text, i);
        // A high surrogate directly followed by a low one is a valid pair and takes up twelve
        // bytes together.
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          i += 11;
        } else if (unit >= 0) {
          if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) needs_repair = true;
          i += 5;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (b == '"') {
      in_string = true;
    } else if (b == '[' || b == '{') {
      if (++depth > kMaxDepth) return Fail(Errorf("exceeded max depth of {}", kMaxDepth));
    } else if (b == ']' || b == '}') {
      // Closers are not matched to openers; unbalanced text is left for nlohmann to report.
      --depth;
    }
  }
  // An empty optional tells the caller to parse the original text.
  if (!needs_repair) return std::optional<std::string>();

  std::string repaired;
  repaired.reserve(text.size() + 16);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const DecodedRune d = DecodeRune(text.substr(i));
      if (d.rune == kRuneError && d.size == 1) {
        repaired += kReplacement;
      } else {
        repaired.append(text.substr(i, d.size));
      }
      i += d.size;
    } else if (b == '\\' && i + 1 < text.size()) {
      // Outside strings a backslash is a syntax error anyway, so every one can
      // be read as the start of an escape.
      const int unit = EscapedUnit(text, i);
      if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
        // The pair is copied whole, since its second half seen alone would look unpaired and be
        // replaced.
        repaired.append(text.substr(i, 12));
        i += 12;
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        repaired += "\\ufffd";
        i += 6;
      } else {
        repaired.append(text.substr(i, 2));
        i += 2;
      }
    } else {
      repaired.push_back(static_cast<char>(b));
      ++i;
    }
  }
  return std::optional<std::string>(std::move(repaired));
}

// nlohmann's message without its "[json.exception.parse_error.101] " tag and
// without the "; last read: '...'" echo of the input, which can be long and
// may hold anything the input held.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string text(what);
  const size_t echo = text.find("; last read: '");
  if (echo != std::string::npos) {
    // The echoed input may contain this same marker, so the last occurrence is taken as the
    // message's own.
    const size_t expected = text.rfind("'; expected ");
    // Cuts through the quote that closes the echo and keeps "; expected ..."; without such a
    // clause everything from the echo on goes.
    text.erase(echo, expected != std::string::npos && expected > echo ? expected + 1 - echo
                                                                      : std::string::npos);
  }
  return text;
}

template <typename J>
Result<J> ParseAs(std::string_view text) {
  // Well-formed input (nearly all of it) takes one quick pass; the rest is
  // checked, repaired and reported below.
  if (J quick; internal::FastParse(text, quick)) return quick;
  // A text nested too deeply returns here, before nlohmann sees it.
  QUIRN_ASSIGN_OR_RETURN(std::optional<std::string> repaired, Prepare(text));
  // The view may point into `repaired`, which therefore has to live until parsing is done.
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  try {
    // Throws on malformed text and also on numbers out of range; both are turned into errors by
    // the handler below.
    return J::parse(input.begin(), input.end());
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(ParseErrorText(e)));
  }
}

// Looks for the exact name first, then for the first member that matches without regard to ASCII
// case, so "userid" finds "UserID". The result is null for a non-object or a missing name, and
// otherwise points into `object`, valid only while that stays unchanged.
template <typename J>
const J* FindIn(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.template get_ref<const typename J::object_t&>();
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (const auto& [name, member] : members) {
    if (name.size() != key.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < key.size() && equal; ++i) {
      char a = name[i], b = key[i];
      // Only A-Z is folded; bytes of non-ASCII letters must match exactly.
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      equal = a == b;
    }
    if (equal) return &member;
  }
  return nullptr;
}

template <typename J>
std::string GetStringIn(const J& object, std::string_view key, std::string_view fallback) {
  const J* v = FindIn(object, key);
  // A member of another type counts as missing; numbers are not turned into text.
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->template get<std::string>();
}

template <typename J>
int64_t GetIntIn(const J& object, std::string_view key, int64_t fallback) {
  const J* v = FindIn(object, key);
  if (v == nullptr) return fallback;
  // nlohmann's is_number_integer is also true for unsigned values, which need the range check
  // below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->template get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->template get<uint64_t>();
    return u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(u)
                                                                           : fallback;
  }
  if (v->is_number_float()) {
    const double d = v->template get<double>();
    // 2^63 itself does not fit; everything below it that is integral does.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return fallback;
}

template <typename J>
double GetDoubleIn(const J& object, std::string_view key, double fallback) {
  const J* v = FindIn(object, key);
  if (v == nullptr || !v->is_number()) return fallback;
  // Integers are accepted too, though beyond 2^53 they may be rounded.
  return v->template get<double>();
}

template <typename J>
std::optional<bool> GetOptionalBoolIn(const J& object, std::string_view key) {
  const J* v = FindIn(object, key);
  // An empty result keeps "absent or not a boolean" apart from a real false; GetBool replaces it
  // with its fallback.
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->template get<bool>();
}

template <typename J>
Result<Time> DecodeTimeFrom(const J& value) {
  // A JSON null stands for the zero time and is not an error.
  if (value.is_null()) return kZeroTime;
  if (!value.is_string()) return Fail(Error("decode time: not a JSON string"));
  return ParseRFC3339(value.template get_ref<const std::string&>());
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (IsSafeAscii(b)) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + run, i - run);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Takes the remaining control bytes as well as <, > and &.
        default:
          AppendUnicodeEscape(out, b);
      }
      run = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // Each invalid byte gets its own replacement escape, so the output is valid UTF-8 whatever the
    // input.
    if (d.rune == kRuneError && d.size == 1) {
      out.append(s.data() + run, i - run);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // Both separators are legal in JSON strings but ended a line in older JavaScript string
    // literals.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + run, i - run);
      AppendUnicodeEscape(out, d.rune);
      i += d.size;
      run = i;
      continue;
    }
    i += d.size;
  }
  // Copies what followed the last escape, which is nothing when the string ended with one.
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

std::string EncodeString(std::string_view s) {
  std::string out;
  // The two extra bytes are the quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

std::string Encode(const Json& value) { return EncodeWith(value, "", false); }
std::string Encode(const OrderedJson& value) { return EncodeWith(value, "", false); }
std::string EncodeIndent(const Json& value, std::string_view indent) {
  return EncodeWith(value, indent, true);
}
std::string EncodeIndent(const OrderedJson& value, std::string_view indent) {
  return EncodeWith(value, indent, true);
}

Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

const Json* Find(const Json& object, std::string_view key) { return FindIn(object, key); }
const OrderedJson* Find(const OrderedJson& object, std::string_view key) {
  return FindIn(object, key);
}

std::string GetString(const Json& object, std::string_view key, std::string_view fallback) {
  return GetStringIn(object, key, fallback);
}
int64_t GetInt(const Json& object, std::string_view key, int64_t fallback) {
  return GetIntIn(object, key, fallback);
}
double GetDouble(const Json& object, std::string_view key, double fallback) {
  return GetDoubleIn(object, key, fallback);
}
bool GetBool(const Json& object, std::string_view key, bool fallback) {
  return GetOptionalBoolIn(object, key).value_or(fallback);
}
std::optional<bool> GetOptionalBool(const Json& object, std::string_view key) {
  return GetOptionalBoolIn(object, key);
}
std::string GetString(const OrderedJson& object, std::string_view key, std::string_view fallback) {
  return GetStringIn(object, key, fallback);
}
int64_t GetInt(const OrderedJson& object, std::string_view key, int64_t fallback) {
  return GetIntIn(object, key, fallback);
}
double GetDouble(const OrderedJson& object, std::string_view key, double fallback) {
  return GetDoubleIn(object, key, fallback);
}
bool GetBool(const OrderedJson& object, std::string_view key, bool fallback) {
  return GetOptionalBoolIn(object, key).value_or(fallback);
}
std::optional<bool> GetOptionalBool(const OrderedJson& object, std::string_view key) {
  return GetOptionalBoolIn(object, key);
}

std::string EncodeBytes(std::span<const uint8_t> bytes) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> DecodeBytes(std::string_view base64) {
  QUIRN_ASSIGN_OR_RETURN(std::string raw, Base64Decode(base64));
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

std::string EncodeTime(Time t) { return FormatRFC3339Nano(t); }
Result<Time> DecodeTime(const Json& value) { return DecodeTimeFrom(value); }
Result<Time> DecodeTime(const OrderedJson& value) { return DecodeTimeFrom(value); }

// Only stores the bytes; scanning waits for Next, which callers repeat until it yields an empty
// optional, as one piece may complete several values.
template <typename J>
void BasicDecoder<J>::Feed(std::string_view bytes) {
  buffer_.append(bytes);
}

// True when nothing but white space is left unread, so a value cut off midway gives false.
template <typename J>
bool BasicDecoder<J>::Idle() const {
  for (size_t i = start_; i < buffer_.size(); ++i) {
    if (!IsSpace(buffer_[i])) return false;
  }
  return true;
}

// Finds the end of the next value and leaves it as the range from start_ to end_. The scan state
// lives in members, so after more input it resumes at end_ and does not reread a long value from
// its start.
template <typename J>
bool BasicDecoder<J>::ScanValue() {
  if (!started_) {
    while (start_ < buffer_.size() && IsSpace(buffer_[start_])) ++start_;
    if (start_ == buffer_.size()) return false;
    started_ = true;
    end_ = start_;
    const char first = buffer_[start_];
    scalar_ = first != '{' && first != '[' && first != '"';
  }
  while (end_ < buffer_.size()) {
    const char c = buffer_[end_];
    if (scalar_) {
      // A bare number or literal ends at white space or a structural byte.
      if (IsSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
          c == '"') {
        // A stray structural byte goes to the parser alone, which reports it.
        if (end_ == start_) ++end_;
        return true;
      }
      ++end_;
      continue;
    }
    // Advances before the byte is judged, so that a closing quote or bracket falls inside the
    // range.
    ++end_;
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        // A string at depth 0 is the whole value; inside a container it is only a part.
        if (depth_ == 0) return true;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      // Brackets are counted without regard to kind, so [} ends here and the parser reports it.
      if (--depth_ <= 0) return true;
    }
  }
  // A number at the end of the buffer may continue in the next piece, 12 followed by 3 for
  // instance, so it counts as complete only once finished_ is set. Open strings and containers
  // stay incomplete.
  return scalar_ && finished_;
}

template <typename J>
Result<std::optional<J>> BasicDecoder<J>::Next() {
  // After a failure every later call repeats the same error and scans nothing more.
  if (error_) return Fail(*error_);
  if (!ScanValue()) {
    // Drop what is consumed so the buffer holds only the value in progress.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      // end_ can lie behind start_ when only white space was skipped since the last value, so the
      // subtraction is capped to stop at 0.
      end_ -= std::min(end_, start_);
      start_ = 0;
    }
    return std::optional<J>();
  }
  auto value = ParseAs<J>(std::string_view(buffer_).substr(start_, end_ - start_));
  // The next scan starts right behind this value, so {}{} yields two values without a separator.
  // The state is cleared here because ScanValue sets only end_ and scalar_ afresh.
  start_ = end_;
  started_ = false;
  depth_ = 0;
  in_string_ = false;
  escape_ = false;
  if (!value) {
    error_ = value.error();
    return Fail(*error_);
  }
  return std::optional<J>(std::move(*value));
}

// The member definitions live in this source file, so other files can link only against the two
// types instantiated here.
template class BasicDecoder<Json>;
template class BasicDecoder<OrderedJson>;

namespace {

// The end of the JSON value that starts at `at` (after white space), or
// npos when the structure breaks off.
size_t SkipValue(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  if (at >= text.size()) return std::string_view::npos;
  const char first = text[at];
  if (first != '{' && first != '[' && first != '"') {
    // A bare token runs to the next white space or separator and is not validated.
    size_t end = at;
    while (end < text.size() && !IsSpace(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']' && text[end] != ':') {
      ++end;
    }
    // No progress means a separator stands where a value was due, as in [,1].
    return end == at ? std::string_view::npos : end;
  }
  int depth = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin + at; p < end;) {
    const char c = *p;
    if (c == '"') {
      // Strings hold most of the bytes: skip them a word at a time.
      p = internal::SkipStringBody(p + 1, end);
      if (p == nullptr) return std::string_view::npos;
      // Outside any container the string itself is the value, and `p` already stands behind its
      // closing quote.
      if (depth == 0) return static_cast<size_t>(p - begin);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return static_cast<size_t>(p + 1 - begin);
      if (depth < 0) return std::string_view::npos;
    }
    ++p;
  }
  return std::string_view::npos;
}

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// Walks the members or elements of the container at the start of `text`:
// `each(key text or empty, value)` per entry.
template <typename Each>
Status WalkContainer(std::string_view text, char open, char close, Each each) {
  // Only the structure needed to find entries is checked. Text after the matching closing bracket
  // is not looked at.
  size_t at = SkipSpace(text, 0);
  if (at >= text.size() || text[at] != open) {
    return Fail(Errorf("raw json: not {}", open == '{' ? "an object" : "an array"));
  }
  at = SkipSpace(text, at + 1);
  // An empty container has to be caught before the loop, which expects an entry on each round. A
  // trailing comma therefore fails in SkipValue.
  if (at < text.size() && text[at] == close) return Ok();
  for (;;) {
    std::string_view key;
    if (open == '{') {
      const size_t key_end = SkipValue(text, at);
      // The end is tested first: when the text has run out, `at` is no valid index.
      if (key_end == std::string_view::npos || text[at] != '"') {
        return Fail(Error("raw json: broken member name"));
      }
      key = text.substr(at, key_end - at);
      at = SkipSpace(text, key_end);
      if (at >= text.size() || text[at] != ':') return Fail(Error("raw json: missing colon"));
      at = SkipSpace(text, at + 1);
    }
    const size_t end = SkipValue(text, at);
    if (end == std::string_view::npos) return Fail(Error("raw json: value breaks off"));
    // The value is passed as written, without surrounding white space, and an error from the
    // callback ends the walk.
    QUIRN_RETURN_IF_ERROR(each(key, text.substr(at, end - at)));
    at = SkipSpace(text, end);
    if (at < text.size() && text[at] == ',') {
      at = SkipSpace(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == close) return Ok();
    return Fail(Error("raw json: missing separator"));
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Lists members in source order with duplicates kept. Values are views into `text`, which must
// outlive them, while names are copies.
Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  std::vector<RawMember> members;
  QUIRN_RETURN_IF_ERROR(
      WalkContainer(text, '{', '}', [&](std::string_view key, std::string_view value) -> Status {
        RawMember member;
        if (key.find('\\') == std::string_view::npos) {
          member.key = std::string(key.substr(1, key.size() - 2));
        } else {
          auto decoded = Parse(key);
          if (!decoded || !decoded->is_string()) return Fail(Error("raw json: broken member name"));
          member.key = decoded->get<std::string>();
        }
        member.value = value;
        members.push_back(std::move(member));
        return Ok();
      }));
  return members;
}

// Nested containers come back as one view each, unopened. The views point into `text`.
Result<std::vector<std::string_view>> RawElements(std::string_view text) {
  std::vector<std::string_view> elements;
  QUIRN_RETURN_IF_ERROR(
      WalkContainer(text, '[', ']', [&](std::string_view, std::string_view value) -> Status {
        elements.push_back(value);
        return Ok();
      }));
  return elements;
}

// An exact name beats one that differs only in case. The result points into `members` and is valid
// only while that vector stays unchanged.
const std::string_view* FindRaw(const std::vector<RawMember>& members, std::string_view key) {
  const std::string_view* exact = nullptr;
  for (const RawMember& member : members) {
    // The search runs on after a hit, so the last of several equal names wins.
    if (member.key == key) exact = &member.value;
  }
  if (exact != nullptr) return exact;
  const RawMember* best = nullptr;
  for (const RawMember& member : members) {
    if (!EqualFoldASCII(member.key, key)) continue;
    // Parsing keeps the last of equal names; the decoded object lists names
    // in byte order.
    if (best == nullptr || member.key <= best->key) best = &member;
  }
  return best != nullptr ? &best->value : nullptr;
}

// Cuts the object out of a reply that may wrap it in prose or a code fence. Text that already
// starts with a brace is returned trimmed; otherwise lines are collected from a fence or from the
// first line opening with a brace. The result is not checked as JSON and is empty when neither
// turns up.
std::string ObjectTextOfReply(std::string_view reply) {
  const std::string_view trimmed = TrimSpace(reply);
  if (trimmed.starts_with('{')) return std::string(trimmed);
  std::string out;
  bool collecting = false;
  bool first = true;
  std::string_view rest = trimmed;
  for (;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("```")) {
      // Fence lines switch collecting on or off and are dropped themselves, whatever follows the
      // backticks, so ```json works too.
      collecting = !collecting;
    } else {
      if (!collecting && TrimSpace(line).starts_with('{')) collecting = true;
      if (collecting) {
        // A flag is used because `out` is still empty after a blank first line, whose line break
        // would then be lost.
        if (!first) out += '\n';
        out += line;
        first = false;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace quirn::base::json
