#include "pkg/term/width.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace quirn::term {
namespace {

constexpr char kEsc = '\x1b';

bool IsPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Decodes the code point at `pos`; its length, or 0 for a byte that does not
// start a well-formed sequence.
size_t DecodeAt(std::string_view text, size_t pos, int32_t& cp) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  const utf8proc_ssize_t n =
      utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Whether the eight bytes at `p` are all printable ASCII (0x20 to 0x7E),
// tested a word at a time.
bool AllPrintableAscii8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  // A byte below 0x20 or above 0x7F; then a byte equal to 0x7F.
  const uint64_t low_or_high = ((x - kOnes * 0x20) | x) & kHigh;
  const uint64_t del = x ^ (kOnes * 0x7F);
  const uint64_t has_del = (del - kOnes) & ~del & kHigh;
  return (low_or_high | has_del) == 0;
}

// Whether a box-drawing character (U+2500 to U+257F) starts at `pos`. They
// are one cell wide and join no cluster with ASCII or one another.
bool IsBoxDrawingAt(std::string_view text, size_t pos) {
  if (pos + 2 >= text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[pos]);
  const auto mid = static_cast<unsigned char>(text[pos + 1]);
  const auto last = static_cast<unsigned char>(text[pos + 2]);
  return lead == 0xE2 && (mid == 0x94 || mid == 0x95) && (last & 0xC0) == 0x80;
}

bool IsRegionalIndicator(int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

int CodePointWidth(int32_t cp) {
  if (cp == '\t') return 4;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  const int w = utf8proc_charwidth(cp);
  return w < 0 ? 0 : w;
}

// The string terminator "ESC \" or BEL ends OSC; only ST ends the others.
size_t StringSequenceEnd(std::string_view text, size_t start, bool bel_ends) {
  for (size_t i = start; i < text.size(); ++i) {
    if (bel_ends && text[i] == '\a') return i + 1;
    if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
  }
  return text.size();
}

}  // namespace

size_t EscapeSequenceLength(std::string_view text, size_t pos) {
  const size_t n = text.size();
  if (pos + 1 >= n) return n - pos;
  const char kind = text[pos + 1];
  size_t i = pos + 2;
  switch (kind) {
    case '[':
      // Parameters and intermediates, then one final byte. A byte outside
      // the sequence's ranges ends it early, so it never swallows text.
      while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x40 && c <= 0x7E) return i + 1 - pos;
        if (c < 0x20 || c > 0x3F) return i - pos;
        ++i;
      }
      return n - pos;
    case ']':
      return StringSequenceEnd(text, i, true) - pos;
    case 'P':
    case 'X':
    case '^':
    case '_':
      return StringSequenceEnd(text, i, false) - pos;
    default: {
      i = pos + 1;
      while (i < n && static_cast<unsigned char>(text[i]) >= 0x20 &&
             static_cast<unsigned char>(text[i]) <= 0x2F) {
        ++i;
      }
      if (i < n && static_cast<unsigned char>(text[i]) >= 0x30 &&
          static_cast<unsigned char>(text[i]) <= 0x7E) {
        ++i;
      }
      return i - pos;
    }
  }
}

bool Segmenter::Next(Segment& segment) {
  const size_t n = text_.size();
  if (pos_ >= n) return false;
  const size_t start = pos_;
  const auto c = static_cast<unsigned char>(text_[start]);
  // Printable ASCII followed by ASCII (or nothing) is a cluster of its own.
  if (IsPrintableAscii(c) &&
      (start + 1 == n || static_cast<unsigned char>(text_[start + 1]) < 0x80)) {
    pos_ = start + 1;
    segment = {text_.substr(start, 1), 1, false};
    return true;
  }
  if (c == kEsc) {
    const size_t len = EscapeSequenceLength(text_, start);
    pos_ = start + len;
    segment = {text_.substr(start, len), 0, true};
    return true;
  }
  int32_t first = 0;
  size_t len = DecodeAt(text_, start, first);
  if (len == 0) {
    pos_ = start + 1;
    segment = {text_.substr(start, 1), 1, false};
    return true;
  }
  int width = CodePointWidth(first);
  bool emoji_presentation = false;
  int regional = IsRegionalIndicator(first) ? 1 : 0;
  utf8proc_int32_t state = 0;
  int32_t prev = first;
  size_t end = start + len;
  // Controls never join a cluster, and a CR LF pair is no concern here:
  // frames are split at line breaks before they are measured.
  if (first >= 0x20 && first != 0x7F) {
    while (end < n && text_[end] != kEsc) {
      int32_t next = 0;
      const size_t next_len = DecodeAt(text_, end, next);
      if (next_len == 0 || next < 0x20) break;
      if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
      if (next == 0xFE0F) emoji_presentation = true;
      if (IsRegionalIndicator(next)) ++regional;
      prev = next;
      end += next_len;
    }
  }
  if (emoji_presentation || regional == 2) width = 2;
  pos_ = end;
  segment = {text_.substr(start, end - start), width, false};
  return true;
}

int RuneWidth(char32_t cp) { return CodePointWidth(static_cast<int32_t>(cp)); }

int StringWidth(std::string_view text) {
  int width = 0;
  size_t i = 0;
  const size_t n = text.size();
  // Whether the cluster that starts before `next` ends there: a cluster of
  // printable ASCII or box drawing ends before ASCII, box drawing or the end.
  const auto ends_simple_cluster = [&](size_t next) {
    return next == n || static_cast<unsigned char>(text[next]) < 0x80 || IsBoxDrawingAt(text, next);
  };
  while (i < n) {
    // Eight printable ASCII bytes followed by ASCII are eight cells.
    while (i + 8 < n && AllPrintableAscii8(text.data() + i) &&
           static_cast<unsigned char>(text[i + 8]) < 0x80) {
      width += 8;
      i += 8;
    }
    // The common cases, plain ASCII, frames and styles, without the
    // segmenter's checks.
    const auto c = static_cast<unsigned char>(text[i]);
    if (IsPrintableAscii(c) && ends_simple_cluster(i + 1)) {
      ++width;
      ++i;
      continue;
    }
    if (c == kEsc) {
      i += EscapeSequenceLength(text, i);
      continue;
    }
    if (IsBoxDrawingAt(text, i) && ends_simple_cluster(i + 3)) {
      ++width;
      i += 3;
      continue;
    }
    Segmenter segmenter(text.substr(i));
    Segment segment;
    segmenter.Next(segment);
    width += segment.width;
    i += segmenter.Position();
  }
  return width;
}

std::string CutToWidth(std::string_view text, int width) {
  std::string out;
  out.reserve(text.size());
  Segmenter segmenter(text);
  Segment segment;
  int used = 0;
  bool full = false;
  while (segmenter.Next(segment)) {
    if (segment.escape) {
      out.append(segment.bytes);
      continue;
    }
    if (full) continue;
    if (used + segment.width > width) {
      full = true;
      continue;
    }
    used += segment.width;
    out.append(segment.bytes);
  }
  return out;
}

std::string SkipWidth(std::string_view text, int cells) {
  if (cells <= 0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  Segmenter segmenter(text);
  Segment segment;
  int skipped = 0;
  while (segmenter.Next(segment)) {
    if (segment.escape || skipped >= cells) {
      out.append(segment.bytes);
      continue;
    }
    skipped += segment.width;
    // Half of a wide character stays as a blank, so columns keep their place.
    if (skipped > cells) out.append(static_cast<size_t>(skipped - cells), ' ');
  }
  return out;
}

std::string StripAnsi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t esc = text.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    i = esc + EscapeSequenceLength(text, esc);
  }
  return out;
}

}  // namespace quirn::term
