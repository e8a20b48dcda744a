// UTF-8 checks and conversions. Texts reaching the document are valid UTF-8;
// positions inside it count code points.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quirn::crdtcore {

struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the invalid sequence; 0 when the text ends inside a sequence.
  size_t error_len = 0;
  std::string Describe() const;
};

// The first invalid sequence, by the rules of well-formed UTF-8 (no
// surrogates, no overlong forms, nothing above U+10FFFF).
std::optional<Utf8Error> ValidateUtf8(std::string_view s);

// Whether `s` is valid UTF-8; plain ASCII, by far the most common, is
// checked inline eight bytes at a time.
inline bool IsUtf8(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ull) != 0) return !ValidateUtf8(s);
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return !ValidateUtf8(s);
  }
  return true;
}

// Code points of valid UTF-8.
void DecodeUtf8(std::string_view s, std::vector<uint32_t>* out);
// The same into `out`, which has room for s.size() code points; returns how
// many it wrote.
size_t DecodeUtf8(std::string_view s, char32_t* out);
size_t CountCodePoints(std::string_view s);
void AppendCodePoint(std::string* out, uint32_t c);

}  // namespace quirn::crdtcore
