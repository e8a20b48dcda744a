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

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence, so a cut text stays valid text. Only a sequence's
// own continuation bytes (at most three) are given back; bytes that are not
// UTF-8 are cut where the limit falls.
inline std::string_view CutAtCharBoundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  auto continuation = [&](size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  while (cut > 0 && max_bytes - cut < 3 && continuation(cut)) --cut;
  if (continuation(cut)) return text.substr(0, max_bytes);
  return text.substr(0, cut);
}

}  // namespace quirn::base
