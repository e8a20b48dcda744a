/*
 * Checks UTF-8 and converts between it and code points. Only ValidateUtf8 tests its input. Both
 * DecodeUtf8 forms take a sequence's length from its lead byte and read the bytes after it without
 * a bounds check, so text has to pass validation before it is decoded. CountCodePoints relies on
 * the same validity to give a true count, and AppendCodePoint is the inverse step, one code point
 * at a time.
 */
#include "crdt-native/core/utf8.h"

#include <cstring>

namespace quirn::crdtcore {

std::string Utf8Error::Describe() const {
  if (error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> ValidateUtf8(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII go eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, b + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The eight-byte loop can consume the whole text, and b[i] would then read past its end.
    if (i >= n) break;
    uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    // Four lead bytes narrow this range: below A0 after E0 or below 90 after F0 the form is
    // overlong, above 9F after ED it is a surrogate, and above 8F after F4 it exceeds U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (size_t k = 1; k < width; ++k) {
      // Reached only when the bytes present all fit, so E2 82 at the end of the text is
      // incomplete, while E2 82 41 fails below with length 2, the bytes before the bad one.
      if (i + k >= n) return Utf8Error{i, 0};
      uint8_t d = b[i + k];
      uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

void DecodeUtf8(std::string_view s, std::vector<uint32_t>* out) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size();
  // No code point takes less than one byte, so n more slots suffice; existing elements stay.
  out->reserve(out->size() + n);
  for (size_t i = 0; i < n;) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out->push_back(c);
      i += 1;
    } else if (c < 0xE0) {
      out->push_back(((c & 0x1Fu) << 6) | (b[i + 1] & 0x3Fu));
      i += 2;
    } else if (c < 0xF0) {
      out->push_back(((c & 0x0Fu) << 12) | ((b[i + 1] & 0x3Fu) << 6) | (b[i + 2] & 0x3Fu));
      i += 3;
    } else {
      out->push_back(((c & 0x07u) << 18) | ((b[i + 1] & 0x3Fu) << 12) | ((b[i + 2] & 0x3Fu) << 6) |
                     (b[i + 3] & 0x3Fu));
      i += 4;
    }
  }
}

size_t DecodeUtf8(std::string_view s, char32_t* out) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    uint8_t c = b[i];
    if (c < 0x80) {
      out[k] = c;
      i += 1;
    } else if (c < 0xE0) {
      out[k] = ((c & 0x1Fu) << 6) | (b[i + 1] & 0x3Fu);
      i += 2;
    } else if (c < 0xF0) {
      out[k] = ((c & 0x0Fu) << 12) | ((b[i + 1] & 0x3Fu) << 6) | (b[i + 2] & 0x3Fu);
      i += 3;
    } else {
      out[k] = ((c & 0x07u) << 18) | ((b[i + 1] & 0x3Fu) << 12) | ((b[i + 2] & 0x3Fu) << 6) |
               (b[i + 3] & 0x3Fu);
      i += 4;
    }
    ++k;
  }
  return k;
}

size_t CountCodePoints(std::string_view s) {
  // Every byte but a continuation byte (10xxxxxx) starts a code point.
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), i = 0, continuation = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    // The shift puts each byte's bit 6 under its bit 7, so a top bit survives only for 10xxxxxx.
    // For C3 B1 only B1 counts, giving 2 - 1 = 1 code point.
    continuation +=
        static_cast<size_t>(__builtin_popcountll(w & ~(w << 1) & 0x8080808080808080ull));
  }
  for (; i < n; ++i) continuation += (b[i] & 0xC0) == 0x80;
  return n - continuation;
}

// The range of c is not checked. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendCodePoint(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace quirn::crdtcore
