// Wildcard matching with git's wildmatch rules: "*", "?", "[...]" classes
// (ranges, "!" or "^" negation, "[:name:]" character classes), backslash
// escapes and, for slash-separated paths, "**" across folders.
#pragma once

#include <cstdint>
#include <string_view>

namespace quirn::gitignore {

enum class WildFlags {
  kNone = 0,
  // "*", "?" and classes never match "/"; "**" bounded by slashes (or the
  // ends of the pattern) matches across them.
  kPathname = 1,
};

// True when `text` matches `pattern` as a whole. A malformed pattern (an
// unclosed "[", a backslash at its end, an unknown "[:name:]") matches
// nothing.
bool WildMatch(std::string_view pattern, std::string_view text, WildFlags flags = WildFlags::kNone);

namespace internal {
// WildMatch over a pattern that ends at its first NUL byte, which the
// compiled matcher keeps so that no copy is needed per test. `attempts`, when
// given, receives the number of match attempts the verdict took: it stays
// within a small multiple of the pattern's length times the text's.
bool WildMatchZ(const char* pattern, std::string_view text, bool pathname,
                int64_t* attempts = nullptr);
}  // namespace internal

}  // namespace quirn::gitignore
