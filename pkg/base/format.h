// The message formats of the system: %q quoting and the %v form of values.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quirn::base {

// A double-quoted string with escapes, as %q prints it: \a \b \f \n \r \t \v
// \\ \", other control characters and invalid UTF-8 bytes as \xNN, non-printable
// runes as \uNNNN or \UNNNNNNNN; printable Unicode stays as it is.
std::string Quote(std::string_view s);

// The plain %v form of a generic value: null is "<nil>", maps are
// "map[k1:v1 k2:v2]" with keys in ascending order, arrays "[a b c]", strings
// unquoted, integers in decimal, floats in shortest form with exponent form
// when the decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05).
//
// With kAsFloat64 every number prints as the 64-bit float a generic JSON
// decoder holds, so the integer 1000000 prints as 1e+06; by default integers
// print in decimal.
enum class Numbers { kAsStored, kAsFloat64 };
std::string FormatValue(const nlohmann::json& value, Numbers numbers = Numbers::kAsStored);
std::string FormatValue(const nlohmann::ordered_json& value, Numbers numbers = Numbers::kAsStored);

// The %v form of one float: shortest digits that round-trip, exponent as above,
// at least two exponent digits; "+Inf", "-Inf" and "NaN" for the others.
std::string FormatFloat(double value);

// UTF-8 decoding with the usual acceptance rules (no overlong forms, no
// surrogates, nothing above U+10FFFF). An invalid or truncated sequence decodes
// as kRuneError with size 1, so a caller can step over one bad byte at a time.
inline constexpr char32_t kRuneError = U'\uFFFD';
struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed; 0 only for empty input
};
DecodedRune DecodeRune(std::string_view s);

// Printable runes: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Other spaces, controls, format characters, private use and unassigned
// code points are not printable.
bool IsPrint(char32_t rune);

}  // namespace quirn::base
