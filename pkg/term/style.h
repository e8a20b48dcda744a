// Styles: colours and attributes, inner spacing, borders and sizes, applied
// to text by Render. A Style is a small value; each setter returns a changed
// copy, so styles are built in one expression and shared freely:
//
//   const Style title = Style().Bold().Foreground("42").Padding(1, 2);
//   std::string line = title.Render("Service Status");
//
// Colours are entries of the 256-colour palette given as their decimal text
// ("42"); text that is not a number from 0 to 255 sets no colour. Every size
// is in terminal cells and measured by display width (width.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quirn::term {

// How colours reach the terminal. With kNoColor every colour (foreground,
// background, border colour) is dropped while bold, faint, italic,
// underline and reverse stay, so a selection is still visible.
enum class ColorProfile { kANSI256, kNoColor };

// kNoColor when NO_COLOR is set (not empty), TERM is "dumb" or standard
// output is no terminal (`no_color` and `term` null when unset).
ColorProfile DetectColorProfile(const char* no_color, const char* term, bool stdout_is_terminal);
// The profile every Render uses: detected from this process on first use,
// unless set before. Tests set a fixed one.
ColorProfile CurrentColorProfile();
void SetColorProfile(ColorProfile profile);

// The characters of a border; each is one cell wide.
struct Border {
  std::string_view Top, Bottom, Left, Right;
  std::string_view TopLeft, TopRight, BottomLeft, BottomRight;
};
// ─ │ ┌ ┐ └ ┘
inline constexpr Border kNormalBorder{"─", "─", "│", "│", "┌", "┐", "└", "┘"};
// ─ │ ╭ ╮ ╰ ╯
inline constexpr Border kRoundedBorder{"─", "─", "│", "│", "╭", "╮", "╰", "╯"};

// Horizontal placement; centre puts ⌊extra / 2⌋ on the left.
enum class Align { kLeft, kCenter };
// Vertical placement; centre puts ⌊extra / 2⌋ above.
enum class VAlign { kTop, kCenter };

class Style {
 public:
  Style Foreground(std::string_view color) const;
  Style Background(std::string_view color) const;
  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;

  // Blank cells inside the border, in the background colour. Like CSS: one
  // value for all sides; vertical and horizontal ("0/1" is Padding(0, 1));
  // top, horizontal and bottom; top, right, bottom and left.
  Style Padding(int all) const { return Padding(all, all, all, all); }
  Style Padding(int vertical, int horizontal) const {
    return Padding(vertical, horizontal, vertical, horizontal);
  }
  Style Padding(int top, int horizontal, int bottom) const {
    return Padding(top, horizontal, bottom, horizontal);
  }
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;

  // Blank cells outside the border, without colour; the same forms.
  Style Margin(int all) const { return Margin(all, all, all, all); }
  Style Margin(int vertical, int horizontal) const {
    return Margin(vertical, horizontal, vertical, horizontal);
  }
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginTop(int n) const;
  Style MarginRight(int n) const;
  Style MarginBottom(int n) const;
  Style MarginLeft(int n) const;

  // A border on all four sides, or on the sides switched on (a header rule
  // is the bottom only, a column separator the right only). Corners are
  // drawn where two drawn sides meet.
  Style Border(const term::Border& border) const { return Border(border, true, true, true, true); }
  Style Border(const term::Border& border, bool top, bool right, bool bottom, bool left) const;
  Style BorderTop(bool on) const;
  Style BorderRight(bool on) const;
  Style BorderBottom(bool on) const;
  Style BorderLeft(bool on) const;
  Style BorderForeground(std::string_view color) const;

  // The block's whole width, border and padding included (margins not):
  // each line is word-wrapped, then hard-wrapped, to the width that is left
  // inside, and every line is filled to it, the background covering the
  // fill and the padding. 0: as wide as the widest line.
  Style Width(int width) const;
  // The block's least height, border and padding included (margins not);
  // blank lines are added below the text. 0: as high as the text.
  Style Height(int height) const;
  // Every line of the result cut to this many cells (0: no cut).
  Style MaxWidth(int width) const;
  Style Align(term::Align align) const;

  // The text styled: multi-line, every line carries the attributes of its
  // own and ends with a reset; tabs become four blanks. Text that already
  // holds styled pieces keeps this style's attributes after each of their
  // resets, so a row's background runs on past coloured cells.
  std::string Render(std::string_view text) const;

  // Cells that padding, border and margin add left and right (or above and
  // below), for fitting content into a framed block.
  int HorizontalFrameSize() const;
  int VerticalFrameSize() const;
  int HorizontalPadding() const { return padding_[1] + padding_[3]; }
  int VerticalPadding() const { return padding_[0] + padding_[2]; }
  int HorizontalBorderSize() const;
  int VerticalBorderSize() const;
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }

 private:
  enum Side { kTop = 0, kRight = 1, kBottom = 2, kLeft = 3 };
  enum Attr : uint8_t { kBold = 1, kFaint = 2, kItalic = 4, kUnderline = 8, kReverse = 16 };

  Style WithAttr(Attr attr, bool on) const;
  // The SGR sequence of the text attributes (empty for none).
  std::string Opening(ColorProfile profile) const;

  int16_t fg_ = -1;
  int16_t bg_ = -1;
  int16_t border_fg_ = -1;
  uint8_t attrs_ = 0;
  bool has_border_ = false;
  bool border_sides_[4] = {false, false, false, false};
  term::Border border_ = kNormalBorder;
  int padding_[4] = {0, 0, 0, 0};
  int margin_[4] = {0, 0, 0, 0};
  int width_ = 0;
  int height_ = 0;
  int max_width_ = 0;
  term::Align align_ = term::Align::kLeft;
};

// The SGR sequence that sets a background colour, empty under kNoColor or
// for no colour; for blanks that carry a background.
std::string BackgroundSequence(std::string_view color, ColorProfile profile);

}  // namespace quirn::term
