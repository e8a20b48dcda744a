/*
 * Turns times, ages and text into strings for display. The age functions work on whole
 * microseconds and divide down, so a partial unit is dropped. The text functions budget in bytes
 * or count code points, walking forward one decoded character at a time so that a cut lands
 * between characters. No state is kept between calls; the string_view results point into the
 * caller's text and last only as long as it does.
 */
#include "pkg/tui/format.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <vector>

#include "pkg/base/format.h"

namespace quirn::tui {

std::string formatRelativeTime(base::Time t, const base::Clock& clock) {
  // In microseconds: the zero time lies centuries back, beyond what a
  // difference of time points in nanoseconds can hold.
  const int64_t micros = base::UnixMicros(clock.Now()) - base::UnixMicros(t);
  constexpr int64_t kSecond = 1'000'000;
  constexpr int64_t kMinute = 60 * kSecond;
  constexpr int64_t kHour = 60 * kMinute;
  auto plural = [](int64_t n, const char* unit) {
    return n == 1 ? fmt::format("1 {} ago", unit) : fmt::format("{} {}s ago", n, unit);
  };
  if (micros < kMinute) return "just now";
  if (micros < kHour) return plural(micros / kMinute, "minute");
  if (micros < 24 * kHour) return plural(micros / kHour, "hour");
  const int64_t hours = micros / kHour;
  if (hours < 720) return plural(hours / 24, "day");
  // Tested before months, because 8760 h is 12 months of 720 h and 120 h over: 364 days are 8736 h
  // and read as 12 months, 365 days as 1 year.
  if (hours >= 8760) return plural(hours / 8760, "year");
  return plural(hours / 720, "month");
}

std::pair<base::Time, bool> parseTimeString(std::string_view text) {
  if (text.empty()) return {base::kZeroTime, false};
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return {base::kZeroTime, false};
  return {*parsed, true};
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The longest prefix of `word` of at most `width` bytes that ends on a
// character boundary; the first character whole when even that is longer.
size_t CutAt(std::string_view word, size_t width) {
  size_t cut = 0;
  while (cut < word.size()) {
    const size_t size = base::DecodeRune(word.substr(cut)).size;
    if (cut + size > width) break;
    cut += size;
  }
  // Without this, a three-byte character at width 2 would give a cut of 0, and wrapText would put
  // out an empty line before the word.
  if (cut == 0 && !word.empty()) cut = base::DecodeRune(word).size;
  return cut;
}

}  // namespace

std::string wrapText(std::string_view text, int width) {
  const size_t w = width < 0 ? 0 : static_cast<size_t>(width);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    if (line.size() <= w) {
      out += line;
      out += '\n';
    } else {
      std::string current;
      for (std::string_view word : Words(line)) {
        // The 1 is the joining blank, counted even when current is empty. At width 10 a first word
        // of 9 bytes is taken here, while one of 10 bytes goes to the cut below, comes out whole
        // and leaves current empty.
        if (w >= current.size() + word.size() + 1) {
          if (!current.empty()) current += ' ';
          current += word;
        } else if (!current.empty()) {
          out += current;
          out += '\n';
          current.assign(word);
        } else {
          const size_t cut = CutAt(word, w);
          out += word.substr(0, cut);
          out += '\n';
          current.assign(word.substr(cut));
        }
      }
      if (!current.empty()) {
        out += current;
        out += '\n';
      }
    }
    if (nl == text.npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string formatTimestamp(base::Time t) {
  const base::CivilTime c = base::ToCivil(t, true);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string formatRefreshAge(base::Time t, const base::Clock& clock) {
  const int64_t micros = base::UnixMicros(clock.Now()) - base::UnixMicros(t);
  constexpr int64_t kSecond = 1'000'000;
  if (micros < kSecond) return "just now";
  if (micros < 60 * kSecond) return fmt::format("{}s ago", micros / kSecond);
  if (micros < 3600 * kSecond) return fmt::format("{}m ago", micros / (60 * kSecond));
  return fmt::format("{}h ago", micros / (3600 * kSecond));
}

std::string refreshGlyph(bool auto_refresh, bool failed, bool refreshing, int pulse_frame) {
  if (!auto_refresh) return " [○]";
  if (failed) return " [!]";
  if (refreshing) return " [⋯]";
  static const char* const kFrames[] = {" [●]", " [◐]", " [◑]", " [◐]"};
  // Adding 4 keeps the index in range for a negative frame: -1 % 4 is -1 in C++, which becomes 3.
  return kFrames[((pulse_frame % 4) + 4) % 4];
}

std::string_view prefixBytes(std::string_view text, size_t n) {
  size_t cut = 0;
  while (cut < text.size()) {
    const size_t size = base::DecodeRune(text.substr(cut)).size;
    if (cut + size > n) break;
    cut += size;
  }
  return text.substr(0, cut);
}

std::string_view suffixBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  const size_t earliest = text.size() - n;
  // Characters can be decoded only from their first byte, so the walk starts at the front. For two
  // three-byte characters and n = 4, earliest is 2 and the walk stops at 3, leaving the last
  // character.
  size_t start = 0;
  while (start < earliest) start += base::DecodeRune(text.substr(start)).size;
  return text.substr(start);
}

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    const base::DecodedRune rune = base::DecodeRune(text.substr(i));
    // A size of 1 marks a byte that did not decode. U+FFFD spelled out in the text takes three
    // bytes and goes through the mapping.
    if (rune.rune == base::kRuneError && rune.size == 1) {
      out += text[i];
    } else {
      // Four bytes hold the longest UTF-8 sequence. The result may differ in length from the
      // original, as the Kelvin sign of three bytes becomes a one-byte k, so offsets in one do not
      // fit the other.
      utf8proc_uint8_t buf[4];
      const auto n =
          utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune.rune)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    i += rune.size;
  }
  return out;
}

std::string padCharacters(std::string_view text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); i += base::DecodeRune(text.substr(i)).size) ++chars;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace quirn::tui
