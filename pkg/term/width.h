// Display width: how many terminal cells a text takes, the one rule every
// measure, cut and frame of the terminal UI uses.
//
// Text is walked in segments: an escape sequence (0 cells, never split) or
// one grapheme cluster (by utf8proc): East Asian wide and fullwidth
// characters 2, combining marks, the zero-width joiner and variation
// selectors 0 (they belong to the cluster before them), a cluster holding
// U+FE0F (emoji presentation) 2, so "⚠️" is 2; a pair of regional indicators
// (a flag) 2; a tab 4, as the four blanks the renderer writes for it; other
// control characters 0; a byte that is not UTF-8 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quirn::term {

// The length in bytes of the escape sequence that starts at `pos` (where
// text[pos] is ESC): CSI ("ESC [" … final byte), OSC ("ESC ]" … BEL or
// "ESC \"), DCS, SOS, PM and APC (… "ESC \"), or ESC with intermediates and
// a final byte. A sequence cut off by the end of the text runs to the end.
size_t EscapeSequenceLength(std::string_view text, size_t pos);

// One piece of text: an escape sequence or a grapheme cluster.
struct Segment {
  std::string_view bytes;
  int width = 0;
  bool escape = false;
};

// Walks a text segment by segment.
class Segmenter {
 public:
  explicit Segmenter(std::string_view text) : text_(text) {}
  // The next segment; false at the end of the text.
  bool Next(Segment& segment);
  // Bytes consumed so far.
  size_t Position() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The cells of one code point alone: 2 for wide, 0 for marks and
// controls, 4 for a tab, else 1.
int RuneWidth(char32_t cp);

// The display width of a text; line breaks count 0, so call it per line
// (see Width in layout.h for the widest line of a block).
int StringWidth(std::string_view text);

// The longest prefix of `text` at most `width` cells wide, never ending
// inside a cluster or an escape sequence. The escape sequences that follow
// the cut are kept (their text is not), so a style closed later in the text
// is still closed.
std::string CutToWidth(std::string_view text, int width);

// `text` without its first `cells` columns, for sideways scrolling: escape
// sequences met on the way are kept, so the styles in force carry on; a wide
// character cut in half leaves a blank in its place.
std::string SkipWidth(std::string_view text, int cells);

// The text without its escape sequences.
std::string StripAnsi(std::string_view text);

}  // namespace quirn::term
