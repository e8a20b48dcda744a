#include "pkg/service/ask/filename_match.h"

#include <cstddef>
#include <optional>

#include "pkg/base/format.h"

namespace quirn::ask {
namespace {

// One character of the pattern or the name; bytes that are not UTF-8 count
// one each.
char32_t Next(std::string_view s, size_t& at) {
  base::DecodedRune r = base::DecodeRune(s.substr(at));
  char32_t c = r.rune;
  if (r.rune == base::kRuneError && r.size == 1) {
    // A lone bad byte stands for itself, above every code point.
    c = 0x110000 + static_cast<unsigned char>(s[at]);
  }
  at += r.size == 0 ? 1 : r.size;
  return c;
}

// A set's character: "\" escapes; an unescaped "-" or "]" is malformed here.
std::optional<char32_t> SetChar(std::string_view p, size_t& at) {
  if (at >= p.size()) return std::nullopt;
  if (p[at] == '-' || p[at] == ']') return std::nullopt;
  if (p[at] == '\\') {
    ++at;
    if (at >= p.size()) return std::nullopt;
  }
  return Next(p, at);
}

// Matches the set starting after "[" at `at` against `c`; advances past "]".
// Nullopt when the set is malformed.
std::optional<bool> MatchSet(std::string_view p, size_t& at, char32_t c) {
  bool negated = false;
  if (at < p.size() && p[at] == '^') {
    negated = true;
    ++at;
  }
  bool matched = false;
  int ranges = 0;
  while (true) {
    if (at < p.size() && p[at] == ']' && ranges > 0) {
      ++at;
      break;
    }
    std::optional<char32_t> lo = SetChar(p, at);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    if (at < p.size() && p[at] == '-') {
      ++at;
      std::optional<char32_t> h = SetChar(p, at);
      if (!h || *h < *lo) return std::nullopt;
      hi = *h;
    }
    if (*lo <= c && c <= hi) matched = true;
    ++ranges;
  }
  return matched != negated;
}

// Matches one pattern element at `pat` against the character at `name`;
// advances both. Nullopt for a malformed pattern.
std::optional<bool> MatchOne(std::string_view pattern, size_t& pat, std::string_view name,
                             size_t& at) {
  const char p = pattern[pat];
  if (at >= name.size()) {
    // Still walk the element so a malformed one is found.
    if (p == '[') {
      ++pat;
      if (!MatchSet(pattern, pat, 0)) return std::nullopt;
    } else if (p == '\\') {
      pat += 1;
      if (pat >= pattern.size()) return std::nullopt;
      (void)Next(pattern, pat);
    } else {
      (void)Next(pattern, pat);
    }
    return false;
  }
  const char32_t c = Next(name, at);
  switch (p) {
    case '?':
      ++pat;
      return c != U'/';
    case '[': {
      ++pat;
      std::optional<bool> m = MatchSet(pattern, pat, c);
      if (!m) return std::nullopt;
      return *m && c != U'/';
    }
    case '\\':
      ++pat;
      if (pat >= pattern.size()) return std::nullopt;
      return Next(pattern, pat) == c;
    default:
      return Next(pattern, pat) == c;
  }
}

// Splits off the pattern's next chunk: leading stars, then everything up to
// the next star outside a set.
struct Chunk {
  bool star = false;
  std::string_view text;
  std::string_view rest;
};
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_set = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char p = pattern[i];
    if (p == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (p == '[') {
      in_set = true;
    } else if (p == ']') {
      in_set = false;
    } else if (p == '*' && !in_set) {
      break;
    }
  }
  c.text = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// Matches the whole chunk at the start of `name`; the rest of the name when
// it does. The pattern was checked beforehand.
std::optional<std::string_view> MatchChunk(std::string_view chunk, std::string_view name) {
  size_t pat = 0, at = 0;
  while (pat < chunk.size()) {
    std::optional<bool> m = MatchOne(chunk, pat, name, at);
    if (!m || !*m) return std::nullopt;
  }
  return name.substr(at);
}

// Each star takes the shortest run (without "/") after which its chunk
// matches; the earliest place is never worse, as a star cannot cross "/".
bool Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.text.empty()) return name.find('/') == std::string_view::npos;
    std::optional<std::string_view> rest = MatchChunk(c.text, name);
    if (rest && (rest->empty() || !pattern.empty())) {
      name = *rest;
      continue;
    }
    bool found = false;
    if (c.star) {
      size_t i = 0;
      while (i < name.size() && name[i] != '/') {
        (void)Next(name, i);
        rest = MatchChunk(c.text, name.substr(i));
        if (rest && (!pattern.empty() || rest->empty())) {
          name = *rest;
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

}  // namespace

bool ValidFileNamePattern(std::string_view pattern) {
  size_t at = 0;
  while (at < pattern.size()) {
    const char p = pattern[at];
    if (p == '[') {
      ++at;
      if (!MatchSet(pattern, at, 0)) return false;
    } else if (p == '\\') {
      ++at;
      if (at >= pattern.size()) return false;
      (void)Next(pattern, at);
    } else {
      (void)Next(pattern, at);
    }
  }
  return true;
}

bool MatchFileName(std::string_view pattern, std::string_view name) {
  if (!ValidFileNamePattern(pattern)) return false;
  return Match(pattern, name);
}

}  // namespace quirn::ask
