/*
 * Measures and rebuilds text in terminal cells rather than bytes. SplitLines cuts a text into
 * views and StringWidth measures them; padding is worked out from those widths, so the text must
 * outlive the views. Truncate and Wrap go further down, to the segments of a Segmenter, where
 * escape sequences are carried along without counting towards the width. Wrap hands the lines that
 * are too wide to a Wrapper, which writes into the same output string as Wrap itself.
 */
#include "pkg/term/layout.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pkg/term/width.h"

namespace quirn::term {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// A count of zero or less adds nothing; without the test the cast would turn a negative number
// into a huge size.
void AppendBlanks(std::string& out, int n) {
  if (n > 0) out.append(static_cast<size_t>(n), ' ');
}

bool IsReset(std::string_view seq) { return seq == "\x1b[0m" || seq == "\x1b[m"; }
// The size test comes first so that seq[1] exists. A sequence that resets and then sets, such as
// "\x1b[0;31m", counts here and not as a reset; played back in order it still gives the right
// style.
bool IsSgr(std::string_view seq) { return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm'; }

// Builds wrapped lines, keeping track of the styles in force so that a
// break can close them and the next line open them again.
class Wrapper {
 public:
  Wrapper(int width, std::string& out) : width_(width), out_(out) {}

  // Collects segments into a word until a blank comes, because whether a word fits is known only
  // once its full width is. Blanks are just counted, so that a wrap can drop them. Escape
  // sequences join the word they touch and move with it to the next line.
  void Line(std::string_view line) {
    Segmenter segmenter(line);
    Segment seg;
    while (segmenter.Next(seg)) {
      if (!seg.escape && seg.bytes == " ") {
        FlushWord();
        spaces_ += 1;
        continue;
      }
      word_.push_back(seg);
      word_width_ += seg.width;
    }
    FlushWord();
    if (spaces_ > 0 && used_ + spaces_ <= width_) AppendBlanks(out_, spaces_);
    spaces_ = 0;
  }

  // Ends the current input line (not a wrap break).
  void EndLine() {
    out_ += '\n';
    used_ = 0;
    line_has_text_ = false;
  }

 private:
  // Records styles as they are written, so active_ matches this point of the output and not the
  // word still waiting. Sequences pile up until a reset, since bold and then red must both be
  // opened again after a break.
  void Append(const Segment& seg) {
    out_.append(seg.bytes);
    if (seg.escape) {
      if (IsReset(seg.bytes)) {
        active_.clear();
      } else if (IsSgr(seg.bytes)) {
        active_.append(seg.bytes);
      }
      return;
    }
    used_ += seg.width;
    line_has_text_ = true;
  }

  void Break() {
    if (!active_.empty()) out_ += kReset;
    out_ += '\n';
    out_ += active_;
    used_ = 0;
    line_has_text_ = false;
  }

  // With width 5, "ab cdefgh" comes out as "ab", "cdefg" and "h": the word would end at 2 + 1 + 6
  // = 9 cells, so it moves to a new line, and there it is cut before a sixth cell.
  void FlushWord() {
    if (word_.empty()) return;
    if (used_ + spaces_ + word_width_ <= width_) {
      AppendBlanks(out_, spaces_);
      used_ += spaces_;
    } else if (line_has_text_) {
      // Word-wrap first: the word starts the next line, where a word too
      // long even for that is cut.
      Break();
    }
    for (const Segment& seg : word_) {
      // The test of used_ lets a segment wider than the whole line stand alone on it; without it a
      // two-cell character at width 1 would leave an empty line before it.
      if (!seg.escape && used_ + seg.width > width_ && used_ > 0) Break();
      Append(seg);
    }
    word_.clear();
    word_width_ = 0;
    spaces_ = 0;
  }

  int width_;
  std::string& out_;
  std::vector<Segment> word_;
  int word_width_ = 0;
  int spaces_ = 0;
  int used_ = 0;
  bool line_has_text_ = false;
  std::string active_;
};

// Measures the blocks first, because the tallest height and the width of each block must be known
// before the first row can be written.
template <typename Blocks>
std::string JoinHorizontalOf(VAlign align, const Blocks& blocks) {
  struct Split {
    std::vector<std::string_view> lines;
    std::vector<int> widths;
    int width = 0;
  };
  std::vector<Split> split;
  split.reserve(blocks.size());
  size_t height = 0;
  size_t bytes = 0;
  for (const auto& block : blocks) {
    Split s;
    s.lines = SplitLines(block);
    s.widths.reserve(s.lines.size());
    for (std::string_view line : s.lines) {
      s.widths.push_back(StringWidth(line));
      s.width = std::max(s.width, s.widths.back());
    }
    height = std::max(height, s.lines.size());
    bytes += std::string_view(block).size();
    split.push_back(std::move(s));
  }
  std::string out;
  out.reserve(bytes + height * 16);
  for (size_t row = 0; row < height; ++row) {
    if (row > 0) out += '\n';
    for (const Split& s : split) {
      const size_t extra = height - s.lines.size();
      // An odd row goes below: a block of 1 line among 4 rows has 3 to spare, 1 above and 2 below.
      const size_t above = align == VAlign::kCenter ? extra / 2 : 0;
      if (row >= above && row - above < s.lines.size()) {
        out.append(s.lines[row - above]);
        AppendBlanks(out, s.width - s.widths[row - above]);
      } else {
        AppendBlanks(out, s.width);
      }
    }
  }
  return out;
}

// Centres each line on its own, unlike Place, which moves a block as one piece. A line of 2 cells
// in a width of 5 gets 1 blank on the left and 2 on the right.
template <typename Blocks>
std::string JoinVerticalOf(Align align, const Blocks& blocks) {
  std::vector<std::string_view> lines;
  size_t bytes = 0;
  for (const auto& block : blocks) {
    for (std::string_view line : SplitLines(block)) lines.push_back(line);
    bytes += std::string_view(block).size() + 1;
  }
  int width = 0;
  std::vector<int> widths;
  widths.reserve(lines.size());
  for (std::string_view line : lines) {
    widths.push_back(StringWidth(line));
    width = std::max(width, widths.back());
  }
  std::string out;
  out.reserve(bytes + lines.size() * 8);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    const int extra = width - widths[i];
    const int left = align == Align::kCenter ? extra / 2 : 0;
    AppendBlanks(out, left);
    out.append(lines[i]);
    AppendBlanks(out, extra - left);
  }
  return out;
}

}  // namespace

// A break at the very end gives one more, empty line, so "a\n" has two; Height counts the same
// way.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

int Width(std::string_view block) {
  int width = 0;
  for (std::string_view line : SplitLines(block)) width = std::max(width, StringWidth(line));
  return width;
}

int Height(std::string_view block) {
  // memchr skips a line at a time; counting byte by byte is slow on the
  // megabytes a long screen holds.
  int lines = 1;
  const char* p = block.data();
  const char* const end = p + block.size();
  while (p != end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

std::string Truncate(std::string_view text, int width, std::string_view tail) {
  const int tail_width = StringWidth(tail);
  std::string out;
  out.reserve(text.size() + tail.size());
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    if (!first) out += '\n';
    first = false;
    if (StringWidth(line) <= width) {
      out.append(line);
      continue;
    }
    // With width 4 and the tail "..", 2 cells are left for the text, so "abcdef" becomes "ab..".
    const int budget = std::max(width - tail_width, 0);
    Segmenter segmenter(line);
    Segment seg;
    int used = 0;
    bool cut = false;
    // Sequences behind the cut wait here, so that the tail is drawn in the style in force at the
    // cut and the closing sequences follow it.
    std::string after;
    while (segmenter.Next(seg)) {
      if (seg.escape) {
        (cut ? after : out).append(seg.bytes);
        continue;
      }
      if (!cut && used + seg.width <= budget) {
        used += seg.width;
        out.append(seg.bytes);
        continue;
      }
      cut = true;
    }
    out.append(tail);
    out += after;
  }
  return out;
}

std::string Wrap(std::string_view text, int width) {
  if (width < 1) width = 1;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  Wrapper wrapper(width, out);
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    if (!first) wrapper.EndLine();
    first = false;
    if (StringWidth(line) <= width) {
      out.append(line);
      continue;
    }
    wrapper.Line(line);
  }
  return out;
}

std::string JoinHorizontal(VAlign align, std::span<const std::string> blocks) {
  return JoinHorizontalOf(align, blocks);
}
std::string JoinHorizontal(VAlign align, std::initializer_list<std::string_view> blocks) {
  return JoinHorizontalOf(align, blocks);
}
std::string JoinVertical(Align align, std::span<const std::string> blocks) {
  return JoinVerticalOf(align, blocks);
}
std::string JoinVertical(Align align, std::initializer_list<std::string_view> blocks) {
  return JoinVerticalOf(align, blocks);
}

// Writes the area from top to bottom: blank rows, the block's lines with blanks on both sides,
// blank rows again. The left margin comes from the widest line, so shorter lines keep their place
// relative to one another.
std::string Place(int width, int height, Align horizontal, VAlign vertical, std::string_view block,
                  std::string_view whitespace_background) {
  const std::string bg = BackgroundSequence(whitespace_background, CurrentColorProfile());
  // Each run of blanks opens and closes its own background, so the colour can't run into the
  // block's text.
  auto blanks = [&](std::string& out, int n) {
    if (n <= 0) return;
    out += bg;
    AppendBlanks(out, n);
    if (!bg.empty()) out += kReset;
  };
  const std::vector<std::string_view> lines = SplitLines(block);
  const int block_width = Width(block);
  const int block_height = static_cast<int>(lines.size());
  const int area_width = std::max(width, block_width);
  const int extra_x = area_width - block_width;
  const int left = horizontal == Align::kCenter ? extra_x / 2 : 0;
  const int extra_y = std::max(height - block_height, 0);
  const int above = vertical == VAlign::kCenter ? extra_y / 2 : 0;

  std::string out;
  int row = 0;
  // row is shared with the loop over the block's lines, so that a break stands between rows and
  // not before the first.
  auto blank_line = [&] {
    if (row++ > 0) out += '\n';
    blanks(out, area_width);
  };
  for (int i = 0; i < above; ++i) blank_line();
  for (std::string_view line : lines) {
    if (row++ > 0) out += '\n';
    blanks(out, left);
    out.append(line);
    blanks(out, area_width - left - StringWidth(line));
  }
  for (int i = above + block_height; i < std::max(height, block_height); ++i) blank_line();
  return out;
}

}  // namespace quirn::term
