/*
 * Turns control characters and malformed bytes into visible escapes, and cuts text without
 * splitting a character. Both walk the text with SequenceAt, which accepts one UTF-8 character or
 * returns 0; then a single byte is taken and decoding starts again at the next. The three Recorded
 * functions differ only in what Escape does with line breaks and tabs.
 */
#include "pkg/ui/recorded_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace quirn::ui {
namespace {

// The length of the well-formed UTF-8 sequence at `i`, with its code point;
// 0 when the byte there does not start one.
size_t SequenceAt(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // For E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The lead byte alone does not rule out E0 80 AF, which decodes to 0x2F, below the three-byte
  // minimum of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

enum class Breaks { kEscape, kKeep, kBlank };

std::string Escape(std::string_view text, Breaks breaks) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII is kept as it is; a run of it is copied at once.
    size_t run = i;
    while (run < text.size() && text[run] >= 0x20 && text[run] < 0x7F) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      i = run;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = SequenceAt(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const bool is_break = cp == '\n' || cp == '\r' || cp == '\t';
    if (is_break && breaks == Breaks::kKeep) {
      out += static_cast<char>(cp);
    } else if (is_break && breaks == Breaks::kBlank) {
      // A CR LF pair is one line break, so one blank.
      if (cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    // After CR LF in kBlank mode i already stands on the LF, so this steps past both.
    i += len;
  }
  return out;
}

}  // namespace

std::string RecordedText(std::string_view text) { return Escape(text, Breaks::kEscape); }
std::string RecordedLines(std::string_view text) { return Escape(text, Breaks::kKeep); }
std::string RecordedCell(std::string_view text) { return Escape(text, Breaks::kBlank); }

std::string CutText(std::string_view text, size_t longer_than, size_t keep,
                    std::string_view suffix) {
  // Lengths are those of the text passed in; escaping it afterwards can make it longer, as one ESC
  // byte becomes four characters.
  if (text.size() <= longer_than) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    uint32_t cp = 0;
    size_t len = SequenceAt(text, end, cp);
    // An invalid byte must count as one, or end would never advance.
    if (len == 0) len = 1;
    if (end + len > keep) break;
    end += len;
  }
  std::string out(text.substr(0, end));
  out += suffix;
  return out;
}

}  // namespace quirn::ui
