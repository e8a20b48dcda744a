/*
 * Renders JSON values, floats and raw byte strings as message text. Both FormatValue overloads
 * start an empty string and pass it to AppendValue, which appends in place and recurses, directly
 * for arrays and through AppendMap for objects; floats, and integers on request, go through
 * FormatFloat. Quote is a separate path: it walks the bytes with DecodeRune and lets IsPrint
 * decide between copying and escaping. Nothing is kept between calls.
 */
#include "pkg/base/format.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace quirn::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first and zero padded, and drops higher bits.
// For 0xA0 and four digits the shifts 12, 8, 4, 0 give 00a0.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kLowerHex[(value >> shift) & 0xF]);
  }
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Declared ahead because AppendMap and AppendValue call each other. The template parameter lets
// one body serve both json and ordered_json.
template <typename J>
void AppendValue(std::string& out, const J& value, Numbers numbers);

template <typename J>
void AppendMap(std::string& out, const J& value, Numbers numbers) {
  out += "map[";
  // Keys print in ascending order whatever order the object keeps.
  std::vector<const typename J::object_t::value_type*> members;
  // Sorts pointers to the members, so no key or subtree is copied. They stay valid because the
  // object is const here and outlives the call.
  members.reserve(value.size());
  for (const auto& member : value.template get_ref<const typename J::object_t&>()) {
    members.push_back(&member);
  }
  // std::string compares byte by byte, so "B" sorts before "a" and no locale is involved.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  bool first = true;
  for (const auto* member : members) {
    if (!first) out.push_back(' ');
    first = false;
    out += member->first;
    out.push_back(':');
    AppendValue(out, member->second, numbers);
  }
  out.push_back(']');
}

template <typename J>
void AppendValue(std::string& out, const J& value, Numbers numbers) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      return;
    case nlohmann::json::value_t::object:
      AppendMap(out, value, numbers);
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValue(out, element, numbers);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      out += value.template get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // The cast rounds integers beyond 2^53: 9007199254740993 becomes 9007199254740992 and prints
      // as 9.007199254740992e+15.
      if (numbers == Numbers::kAsFloat64) {
        out += FormatFloat(static_cast<double>(value.template get<int64_t>()));
      } else {
        out += std::to_string(value.template get<int64_t>());
      }
      return;
    // Kept apart from the signed case because values above the int64_t maximum would not survive a
    // get<int64_t>().
    case nlohmann::json::value_t::number_unsigned:
      if (numbers == Numbers::kAsFloat64) {
        out += FormatFloat(static_cast<double>(value.template get<uint64_t>()));
      } else {
        out += std::to_string(value.template get<uint64_t>());
      }
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatFloat(value.template get<double>());
      return;
    case nlohmann::json::value_t::binary: {
      // Byte strings print as their byte values, [1 2 3].
      out.push_back('[');
      bool first = true;
      for (uint8_t b : value.get_binary()) {
        if (!first) out.push_back(' ');
        first = false;
        // The byte is promoted to int, so 255 prints as "255" and not as a character.
        out += std::to_string(b);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

// The lead byte fixes the length, the top bits of the rune and the allowed range of the second
// byte; each later byte adds six bits. For C3 A9: 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is U+00E9.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t size = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t rune = 0;
  // C0 and C1 are left out because they could only encode values below 0x80, which are overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Reached by stray continuation bytes and by C0, C1 and F5 to FF, none of which can start a
    // sequence.
    return {kRuneError, 1};
  }
  // Must come before s[1] is read; the loop below also relies on it.
  if (s.size() < size) return {kRuneError, 1};
  const auto b1 = static_cast<unsigned char>(s[1]);
  // The range always lies within 80 to BF, so this also proves that the second byte is a
  // continuation byte.
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  rune = (rune << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return {kRuneError, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size};
}

bool IsPrint(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  // Rejected before the cast to the signed type that utf8proc takes.
  if (rune > 0x10FFFF) return false;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(rune));
  // Relies on the order of utf8proc's enum: unassigned comes before LU, then letters, marks,
  // numbers, punctuation and symbols up to SO, and separators, controls, format, surrogate and
  // private use follow.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Plain ASCII skips decoding; the quote and the backslash are excluded so that they reach the
    // escaping below.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    // The size tells a bad byte from a genuine U+FFFD, which decodes to the same rune but takes
    // three bytes.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, b, 2);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    // At least 1, because the input is not empty here, so the loop always advances.
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest round-tripping digits, first in exponent form to learn the
  // decimal exponent; the fixed form carries the same digits.
  char buf[64];
  const auto sci_result =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(sci_result.ptr - buf));
  const size_t e = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus but no plus sign, so a plus is skipped: "1e+06" gives 6, "1.5e-05"
  // gives -5.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (value == 0) exponent = 0;
  // 100000 has exponent 5 and goes on to the fixed form; 1000000 has exponent 6 and returns as
  // 1e+06. sci points into buf, so it must be copied out before buf is reused below.
  if (exponent < -4 || exponent >= 6) return std::string(sci);
  // With the exponent limited to -4 through 5, the sign, leading zeros and at most 17 digits fit
  // easily in buf.
  const auto fixed_result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed_result.ptr - buf));
}

std::string FormatValue(const nlohmann::json& value, Numbers numbers) {
  std::string out;
  AppendValue(out, value, numbers);
  return out;
}

std::string FormatValue(const nlohmann::ordered_json& value, Numbers numbers) {
  std::string out;
  AppendValue(out, value, numbers);
  return out;
}

}  // namespace quirn::base
