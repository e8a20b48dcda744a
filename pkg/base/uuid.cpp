/*
 * Makes UUIDs with libuuid and converts them to and from their 36-character text. The makers fill
 * the 16 raw bytes, and formatting and parsing both work on those bytes, two hex digits for each.
 * Bad text comes back as an error result, and the validity check is a parse whose value is
 * dropped.
 */
#include "pkg/base/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace quirn::base {
namespace {

constexpr bool IsDashPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Uuid::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Counts bytes, not characters: byte 4 starts at character 8, where the first dash goes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

Uuid NewRandomUuid() {
  Uuid id;
  ::uuid_generate_random(id.bytes.data());
  return id;
}

std::string NewUuidString() { return NewRandomUuid().String(); }

Uuid NewSha1Uuid(const Uuid& ns, std::string_view name) {
  Uuid id;
  ::uuid_generate_sha1(id.bytes.data(), ns.bytes.data(), name.data(), name.size());
  return id;
}

Result<Uuid> ParseUuid(std::string_view text) {
  if (text.size() != 36) return Failf("invalid UUID length: {}", text.size());
  Uuid id;
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (IsDashPosition(i)) {
      if (text[i] != '-') return Fail("invalid UUID format");
      ++i;
      continue;
    }
    int hi = HexDigit(text[i]);
    // Stays in range, since the last pair starts at 34. A dash inside a pair yields -1 and is
    // rejected.
    int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    id.bytes[out++] = static_cast<uint8_t>((hi << 4) | lo);
    i += 2;
  }
  return id;
}

bool IsValidUuid(std::string_view text) { return ParseUuid(text).has_value(); }

}  // namespace quirn::base
