// Blocks of text: measuring, cutting and wrapping them by display width with
// their escape sequences, and putting them side by side, one above the
// other, or in the middle of an area.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/term/style.h"

namespace quirn::term {

// The lines of a text, split at every "\n" ("" is one empty line); views
// into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);

// The display width of the widest line.
int Width(std::string_view block);
// The number of lines ("" is one line).
int Height(std::string_view block);

// Each line that is wider than `width` cut so that it and `tail` fit in
// `width`, then `tail` added; a cluster or escape sequence is never split,
// and the sequences after the cut are kept, so styles still end.
std::string Truncate(std::string_view text, int width, std::string_view tail = "");

// Each line word-wrapped to `width` cells (at blanks), words longer than
// that hard-wrapped. The styles in force at a break are closed at the end of
// the line and opened again at the start of the next.
std::string Wrap(std::string_view text, int width);

// Blocks side by side, aligned at the top (or centred): a shorter block is
// extended with empty lines and every line is padded with blanks to its
// block's width.
std::string JoinHorizontal(VAlign align, std::span<const std::string> blocks);
std::string JoinHorizontal(VAlign align, std::initializer_list<std::string_view> blocks);

// Blocks one above the other, every line padded with blanks to the widest
// (left) or centred in it.
std::string JoinVertical(Align align, std::span<const std::string> blocks);
std::string JoinVertical(Align align, std::initializer_list<std::string_view> blocks);

// `block` placed in an area `width` × `height`; every blank of the area
// around it carries `whitespace_background` (a palette number as text, or
// empty for none). A block larger than the area is left as it is in that
// direction.
std::string Place(int width, int height, Align horizontal, VAlign vertical, std::string_view block,
                  std::string_view whitespace_background = "");

}  // namespace quirn::term
