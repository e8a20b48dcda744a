/*
 * Reads one JSON text into a tree of nlohmann values in a single forward pass without recursion:
 * Parse keeps a stack of the open containers and a pointer to the slot that the next value fills.
 * The Read helpers take the cursor by reference, move it past what they accept, and return false
 * at the first doubt, after which cursor and output hold nothing usable. That false carries no
 * reason, so errors and repairs are left to the caller's full parse. SkipStringBody works apart
 * from this and only finds where a string ends.
 */
#include "pkg/base/json_fast_parse.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pkg/base/byte_words.h"

namespace quirn::base::json::internal {
namespace {

using base::LoadWord;
using base::WordHasByte;
using base::WordHasByteBelow;
using base::WordHasHighByte;

// Whether any of the 8 bytes of `v` ends a plain run inside a string: a
// quote, a backslash, a control character or a byte of a multi-byte
// sequence.
constexpr bool HasSpecialByte(uint64_t v) {
  // A word flagged without need would only cost speed, because SkipPlain then goes on byte by
  // byte; a special byte missed here would slip into the string unchecked.
  return (WordHasByte(v, '"') | WordHasByte(v, '\\') | WordHasByteBelow(v, 0x20) |
          WordHasHighByte(v)) != 0;
}

constexpr bool IsPlain(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

// The end of the run of plain bytes that starts at `p`.
const char* SkipPlain(const char* p, const char* end) {
  // The word loop runs only with 8 bytes left, so no load reads past the end. In abcdefghij
  // followed by a quote it skips a to h, and the byte loop then takes i and j and stops at the
  // quote.
  while (end - p >= 8) {
    if (HasSpecialByte(LoadWord(p))) break;
    p += 8;
  }
  while (p < end && IsPlain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" at `p` (which points at the backslash).
int EscapedUnit(const char* p, const char* end) {
  // ReadString also calls this 6 bytes further on, where a second escape may be cut short or
  // absent, so length and shape are tested here.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = HexValue(p[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The lead byte carries the top bits and each further byte 6 more: U+00E9 gives 0xC0 | 3 and 0x80
// | 0x29, so C3 A9. Lone surrogates must be ruled out before the call, as ReadString does.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool InRange(const char* p, unsigned char low, unsigned char high) {
  const auto b = static_cast<unsigned char>(*p);
  return b >= low && b <= high;
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t Utf8Length(const char* p, const char* end) {
  const auto b = static_cast<unsigned char>(*p);
  const ptrdiff_t left = end - p;
  if (b >= 0xC2 && b <= 0xDF) return left >= 2 && InRange(p + 1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3) return 0;
    // The second byte is narrowed for two leads: after E0 anything below A0 is overlong, and after
    // ED anything above 9F is a surrogate, as ED A0 80 would be U+D800.
    const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b == 0xED ? 0x9F : 0xBF;
    return InRange(p + 1, low, high) && InRange(p + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4) return 0;
    // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F passes
    // U+10FFFF, as F4 90 80 80 would be U+110000.
    const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
    return InRange(p + 1, low, high) && InRange(p + 2, 0x80, 0xBF) && InRange(p + 3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Reads the string whose opening quote precedes `p` into `out`; advances `p`
// past its closing quote.
bool ReadString(const char*& p, const char* end, std::string& out) {
  out.clear();
  for (;;) {
    const char* run = p;
    p = SkipPlain(p, end);
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) return false;
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') {
      ++p;
      return true;
    }
    if (b < 0x20) return false;
    if (b >= 0x80) {
      const size_t length = Utf8Length(p, end);
      if (length == 0) return false;
      out.append(p, length);
      p += length;
      continue;
    }
    // A backslash.
    if (end - p < 2) return false;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
        out.push_back(p[1]);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const int unit = EscapedUnit(p, end);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = EscapedUnit(p + 6, end);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
          AppendUtf8(out, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                              (static_cast<uint32_t>(low) - 0xDC00));
          p += 12;
          continue;
        }
        AppendUtf8(out, static_cast<uint32_t>(unit));
        p += 6;
        continue;
      }
      default:
        return false;
    }
    p += 2;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a number as nlohmann types it: an integer without fraction or
// exponent is unsigned, or signed when negative, and a float when it does
// not fit; everything else is a float.
template <typename J>
bool ReadNumber(const char*& p, const char* end, J& out) {
  const char* start = p;
  if (p < end && *p == '-') ++p;
  if (p == end) return false;
  // Nothing may follow a leading zero but a fraction or an exponent: 01 stops after the 0, and
  // Parse then refuses the 1.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && IsDigit(*p)) ++p;
  } else {
    return false;
  }
  bool integral = true;
  if (p < end && *p == '.') {
    integral = false;
    ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return false;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (integral) {
    if (*start == '-') {
      int64_t value = 0;
      const auto [ptr, ec] = std::from_chars(start, p, value);
      if (ec == std::errc() && ptr == p) {
        out = static_cast<typename J::number_integer_t>(value);
        return true;
      }
    } else {
      uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(start, p, value);
      if (ec == std::errc() && ptr == p) {
        out = static_cast<typename J::number_unsigned_t>(value);
        return true;
      }
    }
  }
  // Correctly rounded, as strtod is; results out of range are left to the
  // full parse.
  double value = 0;
  // An integer too big for 64 bits arrives here as well: 18446744073709551616 overflows uint64_t
  // by one and becomes a double. from_chars reports 1e400 as out of range, so it is given up.
  const auto [ptr, ec] = std::from_chars(start, p, value);
  if (ec != std::errc() || ptr != p || !std::isfinite(value)) return false;
  out = static_cast<typename J::number_float_t>(value);
  return true;
}

bool ReadLiteral(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return false;
  }
  p += word.size();
  return true;
}

// Reads `"key"` and the colon after it.
bool ReadKey(const char*& p, const char* end, std::string& key) {
  p = SkipSpace(p, end);
  if (p == end || *p != '"') return false;
  ++p;
  if (!ReadString(p, end, key)) return false;
  p = SkipSpace(p, end);
  if (p == end || *p != ':') return false;
  ++p;
  return true;
}

// Each outer round reads one value into the slot; the inner loop then closes the containers that
// value completes, until a comma opens the next slot. The explicit stack keeps deep nesting off
// the call stack. After a false return, out may hold a half-built tree.
template <typename J>
bool Parse(std::string_view text, J& out) {
  using Object = typename J::object_t;
  using Array = typename J::array_t;
  const char* p = text.data();
  const char* const end = p + text.size();
  // The open containers, innermost last. Their values stay in place: a
  // container only grows while none of its members is open.
  std::vector<J*> open;
  std::string scratch;
  // Good only until its container grows again. In [[1],2] adding the 2 may move [1] in memory, but
  // [1] has left the open stack by then.
  J* slot = &out;  // where the next value goes
  for (;;) {
    p = SkipSpace(p, end);
    if (p == end) return false;
    switch (*p) {
      case '{':
      case '[': {
        const bool object = *p == '{';
        ++p;
        // Tested before the empty-container shortcut, so an innermost [] counts as a level too.
        if (open.size() + 1 > static_cast<size_t>(kMaxDepth)) return false;
        *slot = J(object ? J::value_t::object : J::value_t::array);
        p = SkipSpace(p, end);
        // Only right after the opening bracket may a container close without a value. A ] after a
        // comma reaches ReadNumber as a would-be value and fails, which refuses [1,].
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          break;
        }
        open.push_back(slot);
        if (object) {
          if (!ReadKey(p, end, scratch)) return false;
          slot = &slot->template get_ref<Object&>()[scratch];
        } else {
          Array& items = slot->template get_ref<Array&>();
          items.emplace_back();
          slot = &items.back();
        }
        continue;
      }
      case '"': {
        ++p;
        std::string value;
        if (!ReadString(p, end, value)) return false;
        *slot = std::move(value);
        break;
      }
      case 't':
        if (!ReadLiteral(p, end, "true")) return false;
        *slot = true;
        break;
      case 'f':
        if (!ReadLiteral(p, end, "false")) return false;
        *slot = false;
        break;
      case 'n':
        if (!ReadLiteral(p, end, "null")) return false;
        *slot = nullptr;
        break;
      default:
        if (!ReadNumber(p, end, *slot)) return false;
    }
    // A value is complete: close what it completes, find the next slot.
    for (;;) {
      p = SkipSpace(p, end);
      if (open.empty()) return p == end;
      if (p == end) return false;
      J* container = open.back();
      if (container->is_object()) {
        if (*p == '}') {
          ++p;
          open.pop_back();
          // A closed container is itself a complete value of its parent, so the check repeats:
          // [[1]] pops twice before the stack is empty.
          continue;
        }
        if (*p != ',') return false;
        ++p;
        if (!ReadKey(p, end, scratch)) return false;
        // A repeated key gets its existing slot back, so the later value overwrites the earlier
        // one and, in an OrderedJson, keeps the first one's place.
        slot = &container->template get_ref<Object&>()[scratch];
      } else {
        if (*p == ']') {
          ++p;
          open.pop_back();
          continue;
        }
        if (*p != ',') return false;
        ++p;
        Array& items = container->template get_ref<Array&>();
        items.emplace_back();
        slot = &items.back();
      }
      break;
    }
  }
}

}  // namespace

bool FastParse(std::string_view text, Json& out) { return Parse(text, out); }
bool FastParse(std::string_view text, OrderedJson& out) { return Parse(text, out); }

// Only a quote or a backslash matters here, so control characters and broken UTF-8 pass unnoticed;
// use it on text that is checked elsewhere.
const char* SkipStringBody(const char* p, const char* end) {
  for (;;) {
    while (end - p >= 8) {
      const uint64_t v = LoadWord(p);
      if ((WordHasByte(v, '"') | WordHasByte(v, '\\')) != 0) break;
      p += 8;
    }
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p == end) return nullptr;
    if (*p == '"') return p + 1;
    // Jumping over both keeps an escaped quote from ending the string: for a, backslash, quote, b,
    // quote the scan goes from index 1 to 3 and returns 5.
    p += 2;  // the backslash and the byte it escapes
    if (p > end) return nullptr;
  }
}

}  // namespace quirn::base::json::internal
