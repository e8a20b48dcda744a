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
std::string FormatValue(const nlohmann::json& value);
std::string FormatValue(const nlohmann::ordered_json& value);

// The %v form of one float: shortest digits that round-trip, exponent as above.
std::string FormatFloat(double value);

}  // namespace quirn::base
