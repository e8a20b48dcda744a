// Small text helpers shared across packages.
#pragma once

#include <cstdint>
#include <optional>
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

// The code point that begins at `pos` of `text`, with `pos` moved past it;
// none, with `pos` unchanged, when no well-formed UTF-8 sequence begins
// there (a stray continuation byte, an overlong form, a surrogate, a value
// past U+10FFFF or a sequence cut short).
inline std::optional<char32_t> NextCodePoint(std::string_view text, size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  size_t len = 0;
  char32_t cp = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[pos + k]);
    if ((cc & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3f);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return std::nullopt;
  pos += len;
  return cp;
}

// Whether `text` is well-formed UTF-8 from end to end.
inline bool ValidUTF8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (!NextCodePoint(text, pos)) return false;
  }
  return true;
}

}  // namespace quirn::base
