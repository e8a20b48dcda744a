// UTF-8 checks and conversions. Texts reaching the document are valid UTF-8;
// positions inside it count code points.
#pragma once

#include <cstdint>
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

// Code points of valid UTF-8.
void DecodeUtf8(std::string_view s, std::vector<uint32_t>* out);
// The same into `out`, which has room for s.size() code points; returns how
// many it wrote.
size_t DecodeUtf8(std::string_view s, char32_t* out);
size_t CountCodePoints(std::string_view s);
void AppendCodePoint(std::string* out, uint32_t c);

}  // namespace quirn::crdtcore
