#include "pkg/gitignore/wildmatch.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quirn::gitignore {
namespace {

using uchar = unsigned char;

// The answers of one attempt. The two aborts cut the backtracking short: no
// other position of an enclosing "*" (or of any "*" at all) can match.
enum Outcome { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool IsGlobSpecial(uchar c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool IsAsciiAlpha(uchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(uchar c) { return c >= '0' && c <= '9'; }

// The named classes of "[:name:]", ASCII only. -1: no such class.
int MatchesClass(std::string_view name, uchar c) {
  if (name == "alnum") return IsAsciiAlpha(c) || IsAsciiDigit(c);
  if (name == "alpha") return IsAsciiAlpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return IsAsciiDigit(c);
  if (name == "graph") return c > 0x20 && c < 0x7f;
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c < 0x7f;
  if (name == "punct") {
    return c > 0x20 && c < 0x7f && !IsAsciiAlpha(c) && !IsAsciiDigit(c);
  }
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return -1;
}

// One verdict in progress. The answer of an attempt depends only on where
// in the pattern and in the text it starts, so once a search has made many
// attempts (patterns such as "**/**/a*a*a*b" backtrack exponentially) every
// answer is kept and no attempt is made twice: the work is then bounded by
// the pattern's length times the text's, squared at worst, never
// exponential.
struct Search {
  const uchar* pattern;  // NUL-terminated; a "**" counts only at its start or after "/"
  size_t pattern_size;
  const uchar* text;
  const uchar* end;
  bool pathname;
  int64_t attempts = 0;
  // (pattern offset, text offset) -> Outcome + 1; empty until needed.
  std::vector<uint8_t> answers;

  uchar At(const uchar* t) const { return t < end ? *t : 0; }
  const uchar* FindSlash(const uchar* t) const {
    const void* found = std::memchr(t, '/', static_cast<size_t>(end - t));
    return static_cast<const uchar*>(found);
  }
};

// Short searches, the usual ones, keep no table.
constexpr int64_t kAttemptsBeforeTable = 256;

Outcome DoWild(Search& s, const uchar* p, const uchar* t);

Outcome Attempt(Search& s, const uchar* p, const uchar* t) {
  ++s.attempts;
  const size_t columns = static_cast<size_t>(s.end - s.text) + 1;
  if (s.answers.empty() && s.attempts > kAttemptsBeforeTable) {
    s.answers.assign((s.pattern_size + 1) * columns, 0);
  }
  if (s.answers.empty()) return DoWild(s, p, t);
  const size_t key =
      static_cast<size_t>(p - s.pattern) * columns + static_cast<size_t>(t - s.text);
  if (s.answers[key] != 0) return static_cast<Outcome>(s.answers[key] - 1);
  const Outcome outcome = DoWild(s, p, t);
  s.answers[key] = static_cast<uint8_t>(outcome + 1);
  return outcome;
}

Outcome DoWild(Search& s, const uchar* p, const uchar* t) {
  const uchar* const pattern = s.pattern;
  const bool pathname = s.pathname;
  for (; *p != '\0'; ++t, ++p) {
    uchar p_ch = *p;
    const uchar t_ch = s.At(t);
    if (t >= s.end && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // A literal match of the next character; a backslash at the end
        // matches nothing (the text is not at its end here).
        p_ch = *++p;
        if (p_ch == '\0' || t_ch != p_ch) return kNoMatch;
        break;
      case '?':
        if (pathname && t_ch == '/') return kNoMatch;
        break;
      case '*': {
        bool match_slash;
        if (*++p == '*') {
          const uchar* prev_p = p - 2;
          while (*++p == '*') {
          }
          if (!pathname) {
            match_slash = true;
          } else if ((prev_p < pattern || *prev_p == '/') &&
                     (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
            // "**/" may also match no folder at all.
            if (p[0] == '/' && Attempt(s, p + 1, t) == kMatch) {
              return kMatch;
            }
            match_slash = true;
          } else {
            match_slash = false;  // "**" inside a name is a plain "*"
          }
        } else {
          match_slash = !pathname;
        }
        if (*p == '\0') {
          // A trailing "**" matches everything, a trailing "*" the rest of
          // one name.
          if (!match_slash && s.FindSlash(t) != nullptr) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && *p == '/') {
          // One "*" and a slash: the rest of this name.
          const uchar* slash = s.FindSlash(t);
          if (slash == nullptr) return kNoMatch;
          t = slash;
          break;  // the loop's step moves past the slash in both
        }
        uchar tc = s.At(t);
        while (t < s.end) {
          if (!IsGlobSpecial(*p)) {
            // What comes before the next literal belongs to the "*".
            const uchar lit = *p;
            while (t < s.end && (match_slash || *t != '/')) {
              if (*t == lit) break;
              ++t;
            }
            tc = s.At(t);
            if (t >= s.end || tc != lit) return kNoMatch;
          }
          const Outcome matched = Attempt(s, p, t);
          if (matched != kNoMatch) {
            if (!match_slash || matched != kAbortToStarStar) return matched;
          } else if (!match_slash && tc == '/') {
            return kAbortToStarStar;
          }
          ++t;
          tc = s.At(t);
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = *++p;
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = *++p;
        uchar prev_ch = 0;
        bool matched = false;
        do {
          if (p_ch == '\0') return kAbortAll;
          if (p_ch == '\\') {
            p_ch = *++p;
            if (p_ch == '\0') return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch != 0 && p[1] != '\0' && p[1] != ']') {
            p_ch = *++p;
            if (p_ch == '\\') {
              p_ch = *++p;
              if (p_ch == '\0') return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range is no start of another
          } else if (p_ch == '[' && p[1] == ':') {
            const uchar* s = p += 2;
            while ((p_ch = *p) != '\0' && p_ch != ']') ++p;
            if (p_ch == '\0') return kAbortAll;
            if (p - s - 1 < 0 || p[-1] != ':') {
              // No ":]": the "[" is an ordinary member.
              p = s - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              continue;
            }
            const std::string_view name(reinterpret_cast<const char*>(s),
                                        static_cast<size_t>(p - s - 1));
            const int in_class = MatchesClass(name, t_ch);
            if (in_class < 0) return kAbortAll;
            if (in_class > 0) matched = true;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
        } while (prev_ch = p_ch, (p_ch = *++p) != ']');
        if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
        break;
      }
      default:
        if (t_ch != p_ch) return kNoMatch;
        break;
    }
  }
  return t < s.end ? kNoMatch : kMatch;
}

}  // namespace

namespace internal {

bool WildMatchZ(const char* pattern, std::string_view text, bool pathname,
                int64_t* attempts) {
  const auto* p = reinterpret_cast<const uchar*>(pattern);
  const auto* t = reinterpret_cast<const uchar*>(text.data());
  Search s{.pattern = p,
           .pattern_size = std::strlen(pattern),
           .text = t,
           .end = t + text.size(),
           .pathname = pathname,
           .attempts = 0,
           .answers = {}};
  const bool matched = Attempt(s, p, t) == kMatch;
  if (attempts != nullptr) *attempts = s.attempts;
  return matched;
}

}  // namespace internal

bool WildMatch(std::string_view pattern, std::string_view text, WildFlags flags) {
  const std::string z(pattern.substr(0, pattern.find('\0')));
  return internal::WildMatchZ(z.c_str(), text, flags == WildFlags::kPathname);
}

}  // namespace quirn::gitignore
