// Small text helpers shared across packages.
#pragma once

#include <string_view>

namespace quirn::base {

// `text` without ASCII white space (space, \t, \n, \r, \v, \f) at either end.
inline std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace quirn::base
