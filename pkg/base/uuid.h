// UUIDs: random (version 4) and name-based with SHA-1 (version 5), written as
// lower-case text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::base {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The canonical lower-case text.
  std::string String() const;
  // The version nibble (4 for random, 5 for name-based SHA-1).
  int Version() const { return bytes[6] >> 4; }
  bool IsNil() const { return *this == Uuid{}; }

  auto operator<=>(const Uuid&) const = default;
};

// The namespace for names that are URLs, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid kNamespaceUrl{{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// A new random UUID (version 4).
Uuid NewRandomUuid();
// The text of a new random UUID.
std::string NewUuidString();
// The name-based UUID (version 5) of `name` in namespace `ns`: the same
// inputs always give the same UUID.
Uuid NewSha1Uuid(const Uuid& ns, std::string_view name);

// Parses the canonical 36-character form, hex digits in either case.
Result<Uuid> ParseUuid(std::string_view text);
bool IsValidUuid(std::string_view text);

}  // namespace quirn::base
