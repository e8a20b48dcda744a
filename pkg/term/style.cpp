/*
 * Renders text as styled, framed blocks of terminal lines from options held by value. Setters
 * change a copy and clamp sizes to zero or more, so the layout arithmetic starts from no negative
 * padding, margin or width. Render reads the process-wide colour profile, normalizes tabs and line
 * ends, then either styles a lone unframed line directly or measures, wraps and fills the lines
 * and writes the frame around them. The profile is the one piece of shared mutable state here,
 * kept in an atomic that is filled on first use or by SetColorProfile.
 */
#include "pkg/term/style.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "pkg/term/layout.h"
#include "pkg/term/width.h"
#include "pkg/ui/ui.h"

namespace quirn::term {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// -1 until detected.
std::atomic<int> g_profile{-1};

// The number has to take up the whole text: "42" gives 42, while "42x", "256" and "" give -1,
// which the rest of the code reads as no colour.
int16_t ParseColor(std::string_view text) {
  int value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      value > 255) {
    return -1;
  }
  return static_cast<int16_t>(value);
}

void AppendNumber(std::string& out, int value) {
  // Room enough for the values passed in, palette entries of at most three digits.
  char buf[8];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

std::string ColorSequence(int16_t color, bool background, ColorProfile profile) {
  // The empty result also tells AppendBlanks and append_border to write no reset, so uncoloured
  // cells stay plain.
  if (color < 0 || profile == ColorProfile::kNoColor) return "";
  std::string out = background ? "\x1b[48;5;" : "\x1b[38;5;";
  AppendNumber(out, color);
  out += 'm';
  return out;
}

// Appends `n` blanks, in the background colour when there is one.
void AppendBlanks(std::string& out, int n, std::string_view bg) {
  if (n <= 0) return;
  out += bg;
  out.append(static_cast<size_t>(n), ' ');
  if (!bg.empty()) out += kReset;
}

// Appends `text` in the style that `open` sets, opening it again after
// every reset inside, so inner styled pieces do not end the outer style.
void AppendStyled(std::string& out, std::string_view text, std::string_view open) {
  // Empty text writes no bytes at all, not even an opening and a reset.
  if (text.empty()) return;
  if (open.empty()) {
    out.append(text);
    return;
  }
  out += open;
  size_t start = 0;
  for (;;) {
    const size_t esc = text.find('\x1b', start);
    if (esc == std::string_view::npos) break;
    const size_t len = EscapeSequenceLength(text, esc);
    const std::string_view seq = text.substr(esc, len);
    out.append(text.substr(start, esc + len - start));
    // With "\x1b[1m" as open, "a\x1b[0mb" comes out as "\x1b[1ma\x1b[0m\x1b[1mb\x1b[0m": b stays
    // bold after the inner reset.
    if (seq == "\x1b[0m" || seq == "\x1b[m") out += open;
    start = esc + len;
  }
  out.append(text.substr(start));
  out += kReset;
}

std::string RepeatCell(std::string_view cell, int n) {
  std::string out;
  if (n <= 0) return out;
  // Counts bytes, not cells: a box-drawing character is one cell but three bytes in UTF-8.
  out.reserve(cell.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.append(cell);
  return out;
}

// Tabs become four blanks and CR LF a line break.
std::string_view Normalize(std::string_view text, std::string& storage) {
  // Scanned by hand: find_first_of searches the set once per byte.
  if (!std::any_of(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\r'; })) {
    // Nothing is copied on this path. On the other the result views storage, so the caller has to
    // keep both strings alive while it uses the view.
    return text;
  }
  storage.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t') {
      storage += "    ";
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // Drops only the CR; the next turn of the loop appends the LF. A CR with no LF after it is
      // kept.
      continue;
    } else {
      storage += c;
    }
  }
  return storage;
}

// text views the string that was split, so that string has to outlive the Line. width is in cells,
// not bytes.
struct Line {
  std::string_view text;
  int width;
};

// The lines of `text`, each measured; the widest width.
int SplitMeasured(std::string_view text, std::vector<Line>& lines) {
  // Render may call this a second time with the same vector, after wrapping.
  lines.clear();
  int widest = 0;
  // Split here rather than by SplitLines, which would build a second list.
  size_t start = 0;
  // Empty text still gives one line of width 0, and a final line break adds an empty line: "ab\n"
  // gives widths 2 and 0.
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    lines.push_back({line, StringWidth(line)});
    widest = std::max(widest, lines.back().width);
    if (nl == std::string_view::npos) return widest;
    start = nl + 1;
  }
}

}  // namespace

ColorProfile DetectColorProfile(const char* no_color, const char* term, bool stdout_is_terminal) {
  return ui::CheckColorsEnabled(no_color, term, stdout_is_terminal) ? ColorProfile::kANSI256
                                                                    : ColorProfile::kNoColor;
}

ColorProfile CurrentColorProfile() {
  int profile = g_profile.load(std::memory_order_relaxed);
  if (profile < 0) {
    profile = static_cast<int>(DetectColorProfile(std::getenv("NO_COLOR"), std::getenv("TERM"),
                                                  isatty(STDOUT_FILENO) == 1));
    int expected = -1;
    // If another thread stored a profile in the meantime, the exchange fails and puts that value
    // into expected. Taking it makes the callers agree on one profile.
    if (!g_profile.compare_exchange_strong(expected, profile)) profile = expected;
  }
  return static_cast<ColorProfile>(profile);
}

// Stores without a check, so it also replaces a detected profile. Render loads the profile on each
// call and picks up the change from the next one.
void SetColorProfile(ColorProfile profile) { g_profile.store(static_cast<int>(profile)); }

std::string BackgroundSequence(std::string_view color, ColorProfile profile) {
  return ColorSequence(ParseColor(color), true, profile);
}

Style Style::Foreground(std::string_view color) const {
  Style s = *this;
  // Text that is no valid colour clears one set earlier instead of keeping it.
  s.fg_ = ParseColor(color);
  return s;
}

Style Style::Background(std::string_view color) const {
  Style s = *this;
  s.bg_ = ParseColor(color);
  return s;
}

Style Style::WithAttr(Attr attr, bool on) const {
  Style s = *this;
  // Each attribute is one bit: bold (1) and underline (8) make 9, and switching bold off leaves 8.
  // The casts narrow the promoted int back to the field's type.
  s.attrs_ = on ? static_cast<uint8_t>(s.attrs_ | attr) : static_cast<uint8_t>(s.attrs_ & ~attr);
  return s;
}

Style Style::Bold(bool on) const { return WithAttr(kBold, on); }
Style Style::Faint(bool on) const { return WithAttr(kFaint, on); }
Style Style::Italic(bool on) const { return WithAttr(kItalic, on); }
Style Style::Underline(bool on) const { return WithAttr(kUnderline, on); }
Style Style::Reverse(bool on) const { return WithAttr(kReverse, on); }

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.padding_[kTop] = std::max(top, 0);
  s.padding_[kRight] = std::max(right, 0);
  s.padding_[kBottom] = std::max(bottom, 0);
  s.padding_[kLeft] = std::max(left, 0);
  return s;
}
Style Style::PaddingTop(int n) const {
  Style s = *this;
  s.padding_[kTop] = std::max(n, 0);
  return s;
}
Style Style::PaddingRight(int n) const {
  Style s = *this;
  s.padding_[kRight] = std::max(n, 0);
  return s;
}
Style Style::PaddingBottom(int n) const {
  Style s = *this;
  s.padding_[kBottom] = std::max(n, 0);
  return s;
}
Style Style::PaddingLeft(int n) const {
  Style s = *this;
  s.padding_[kLeft] = std::max(n, 0);
  return s;
}

// The clamp to 0 matters to Render, which converts the left and right margins to string lengths; a
// negative one would become a huge size.
Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.margin_[kTop] = std::max(top, 0);
  s.margin_[kRight] = std::max(right, 0);
  s.margin_[kBottom] = std::max(bottom, 0);
  s.margin_[kLeft] = std::max(left, 0);
  return s;
}
Style Style::MarginTop(int n) const {
  Style s = *this;
  s.margin_[kTop] = std::max(n, 0);
  return s;
}
Style Style::MarginRight(int n) const {
  Style s = *this;
  s.margin_[kRight] = std::max(n, 0);
  return s;
}
Style Style::MarginBottom(int n) const {
  Style s = *this;
  s.margin_[kBottom] = std::max(n, 0);
  return s;
}
Style Style::MarginLeft(int n) const {
  Style s = *this;
  s.margin_[kLeft] = std::max(n, 0);
  return s;
}

// Overwrites all four side flags, so a single-side setter has to come after this call to have a
// lasting effect.
Style Style::Border(const term::Border& border, bool top, bool right, bool bottom,
                    bool left) const {
  Style s = *this;
  s.has_border_ = true;
  s.border_ = border;
  s.border_sides_[kTop] = top;
  s.border_sides_[kRight] = right;
  s.border_sides_[kBottom] = bottom;
  s.border_sides_[kLeft] = left;
  return s;
}
// The single-side setters change one flag and leave has_border_ alone, so they show only on a
// Style that has been given a border through Border.
Style Style::BorderTop(bool on) const {
  Style s = *this;
  s.border_sides_[kTop] = on;
  return s;
}
Style Style::BorderRight(bool on) const {
  Style s = *this;
  s.border_sides_[kRight] = on;
  return s;
}
Style Style::BorderBottom(bool on) const {
  Style s = *this;
  s.border_sides_[kBottom] = on;
  return s;
}
Style Style::BorderLeft(bool on) const {
  Style s = *this;
  s.border_sides_[kLeft] = on;
  return s;
}
Style Style::BorderForeground(std::string_view color) const {
  Style s = *this;
  s.border_fg_ = ParseColor(color);
  return s;
}

Style Style::Width(int width) const {
  Style s = *this;
  s.width_ = std::max(width, 0);
  return s;
}
Style Style::Height(int height) const {
  Style s = *this;
  s.height_ = std::max(height, 0);
  return s;
}
Style Style::MaxWidth(int width) const {
  Style s = *this;
  s.max_width_ = std::max(width, 0);
  return s;
}
Style Style::Align(term::Align align) const {
  Style s = *this;
  s.align_ = align;
  return s;
}

int Style::HorizontalBorderSize() const {
  if (!has_border_) return 0;
  // The side characters are measured, whereas a top or bottom edge counts as one row.
  return (border_sides_[kLeft] ? StringWidth(border_.Left) : 0) +
         (border_sides_[kRight] ? StringWidth(border_.Right) : 0);
}

int Style::VerticalBorderSize() const {
  if (!has_border_) return 0;
  return (border_sides_[kTop] ? 1 : 0) + (border_sides_[kBottom] ? 1 : 0);
}

// With Padding(1, 2), a full normal border and no margin this is 4 + 2 = 6 cells, and the vertical
// counterpart is 2 + 2 = 4 rows.
int Style::HorizontalFrameSize() const {
  return HorizontalPadding() + HorizontalBorderSize() + margin_[kLeft] + margin_[kRight];
}

int Style::VerticalFrameSize() const {
  return VerticalPadding() + VerticalBorderSize() + margin_[kTop] + margin_[kBottom];
}

// Collects everything into one sequence: bold with foreground 42 gives "\x1b[1;38;5;42m", or just
// "\x1b[1m" under kNoColor.
std::string Style::Opening(ColorProfile profile) const {
  std::string params;
  auto add = [&](std::string_view p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (attrs_ & kBold) add("1");
  if (attrs_ & kFaint) add("2");
  if (attrs_ & kItalic) add("3");
  if (attrs_ & kUnderline) add("4");
  if (attrs_ & kReverse) add("7");
  if (profile == ColorProfile::kANSI256) {
    if (fg_ >= 0) {
      add("38;5;");
      // Appended directly, since add would put a second semicolon before the number.
      AppendNumber(params, fg_);
    }
    if (bg_ >= 0) {
      add("48;5;");
      AppendNumber(params, bg_);
    }
  }
  // Without this the result would be "\x1b[m", which is a reset. AppendStyled takes the empty
  // string to mean that there is nothing to open or close.
  if (params.empty()) return "";
  return "\x1b[" + params + "m";
}

// Sizes are worked out from the inside out (content_width, inner_width, block_width), then the
// rows are written from top to bottom into one string.
std::string Style::Render(std::string_view text) const {
  const ColorProfile profile = CurrentColorProfile();
  const std::string open = Opening(profile);
  // Kept apart from open so that fill and padding get the background alone; an underline, for
  // example, does not run on through the blanks.
  const std::string bg = ColorSequence(bg_, true, profile);

  // Declared here because body, and the lines split from it, may view this string until the end.
  std::string normalized;
  const std::string_view body = Normalize(text, normalized);
  // One line with no frame, width or height is only styled: no fill to
  // measure for, which most one-line pieces of a screen are.
  const bool framed =
      has_border_ || width_ > 0 || height_ > 0 || max_width_ > 0 ||
      std::any_of(std::begin(padding_), std::end(padding_), [](int n) { return n > 0; }) ||
      std::any_of(std::begin(margin_), std::end(margin_), [](int n) { return n > 0; });
  // Alignment needs no check: a single line without a set width has no spare cells to be placed
  // in.
  if (!framed && body.find('\n') == std::string_view::npos) {
    std::string out;
    out.reserve(body.size() + open.size() + kReset.size() + 16);
    AppendStyled(out, body, open);
    return out;
  }
  std::vector<Line> lines;
  int content_width = SplitMeasured(body, lines);

  const bool border_left = has_border_ && border_sides_[kLeft];
  const bool border_right = has_border_ && border_sides_[kRight];
  const bool border_top = has_border_ && border_sides_[kTop];
  const bool border_bottom = has_border_ && border_sides_[kBottom];

  // Wrap to the room inside a fixed width.
  std::string wrapped;
  if (width_ > 0) {
    // Width(20) with Padding(0, 1) and a full normal border leaves 20 - 2 - 2 = 16 cells. The
    // lower bound keeps one cell for Wrap when the frame uses up the whole width.
    const int room = std::max(width_ - HorizontalPadding() - HorizontalBorderSize(), 1);
    if (content_width > room) {
      wrapped = Wrap(body, room);
      // Refills lines with views into wrapped, which is declared outside this block so that they
      // stay valid.
      SplitMeasured(wrapped, lines);
    }
    // Set even when nothing was wrapped, so that short text is still filled out to the fixed
    // width.
    content_width = room;
  }

  const int inner_width = padding_[kLeft] + content_width + padding_[kRight];
  // Height(10) with one padding row above and below and a full border asks for 10 - 2 - 2 = 6
  // lines. With no height set this is zero or less and adds nothing.
  const int min_content_lines = height_ - padding_[kTop] - padding_[kBottom] - VerticalBorderSize();
  const std::string border_open = ColorSequence(border_fg_, false, profile);
  auto append_border = [&](std::string& out, std::string_view cells) {
    if (cells.empty()) return;
    out += border_open;
    out.append(cells);
    if (!border_open.empty()) out += kReset;
  };
  const std::string margin_left(static_cast<size_t>(margin_[kLeft]), ' ');
  const std::string margin_right(static_cast<size_t>(margin_[kRight]), ' ');

  std::string out;
  // Every line: its text, the style around it, two blank runs in the
  // background, two border cells in their colour, the margins.
  const size_t per_line = open.size() + 2 * (bg.size() + 4) + 2 * (border_open.size() + 8) +
                          margin_left.size() + margin_right.size() + 16;
  const size_t extra_lines =
      static_cast<size_t>(std::max(min_content_lines, 0)) + 4 +
      static_cast<size_t>(padding_[kTop] + padding_[kBottom] + margin_[kTop] + margin_[kBottom]);
  size_t fill = 0;
  for (const Line& line : lines) fill += static_cast<size_t>(std::max(inner_width - line.width, 0));
  // Only an estimate; too low a figure costs a reallocation, not a wrong result. Three bytes per
  // cell allow for edges made of box-drawing characters.
  out.reserve((wrapped.empty() ? text.size() : wrapped.size()) + fill + lines.size() * per_line +
              extra_lines * (static_cast<size_t>(inner_width) * 3 + per_line));
  bool first = true;
  // The line break goes before every row but the first, so the block ends without one. Each row
  // has to begin here and finish with end_line to get both margins.
  auto start_line = [&] {
    if (!first) out += '\n';
    first = false;
    out += margin_left;
  };
  auto end_line = [&] { out += margin_right; };
  auto blank_inner = [&] {
    start_line();
    if (border_left) append_border(out, border_.Left);
    AppendBlanks(out, inner_width, bg);
    if (border_right) append_border(out, border_.Right);
    end_line();
  };

  // The width without margins, which start_line and end_line add to each row.
  const int block_width = inner_width + HorizontalBorderSize();
  for (int i = 0; i < margin_[kTop]; ++i) {
    start_line();
    AppendBlanks(out, block_width, "");
    end_line();
  }
  if (border_top) {
    start_line();
    // Built whole, so one colour sequence covers corners and edge. For an inner width of 4 the
    // normal border gives ┌────┐, six cells, the same as block_width.
    std::string edge;
    if (border_left) edge.append(border_.TopLeft);
    edge += RepeatCell(border_.Top, inner_width);
    if (border_right) edge.append(border_.TopRight);
    append_border(out, edge);
    end_line();
  }
  for (int i = 0; i < padding_[kTop]; ++i) blank_inner();
  for (size_t i = 0; i < lines.size(); ++i) {
    start_line();
    if (border_left) append_border(out, border_.Left);
    // The clamp keeps the fill from going negative should a wrapped line still measure wider than
    // the room.
    const int extra = std::max(content_width - lines[i].width, 0);
    // With 10 cells for a 5-cell text, centring puts 2 blanks on the left and leaves 3 for the
    // right; left alignment puts all 5 on the right.
    const int left_fill = align_ == term::Align::kCenter ? extra / 2 : 0;
    AppendBlanks(out, padding_[kLeft] + left_fill, bg);
    AppendStyled(out, lines[i].text, open);
    AppendBlanks(out, extra - left_fill + padding_[kRight], bg);
    if (border_right) append_border(out, border_.Right);
    end_line();
  }
  // Starts from the number of text lines: 2 lines with a minimum of 6 get 4 blank rows, and text
  // already long enough gets none and is not cut.
  for (int i = static_cast<int>(lines.size()); i < min_content_lines; ++i) blank_inner();
  for (int i = 0; i < padding_[kBottom]; ++i) blank_inner();
  if (border_bottom) {
    start_line();
    std::string edge;
    if (border_left) edge.append(border_.BottomLeft);
    edge += RepeatCell(border_.Bottom, inner_width);
    if (border_right) edge.append(border_.BottomRight);
    append_border(out, edge);
    end_line();
  }
  for (int i = 0; i < margin_[kBottom]; ++i) {
    start_line();
    AppendBlanks(out, block_width, "");
    end_line();
  }

  // Comes last, so margins and borders count towards the limit and can be cut off with the text.
  // The qualified name is needed because inside the class Width means the setter.
  if (max_width_ > 0 && term::Width(out) > max_width_) return Truncate(out, max_width_);
  return out;
}

}  // namespace quirn::term
