// Two texts as a two-column line diff for the terminal: the old text on the
// left, the new on the right, a header with a label over each column, and
// only the changed regions with three lines of context around them. A pure
// function of its arguments, shared by every screen that compares texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quirn::diffview {

// What a cell of a row shows.
enum class cellKind {
  kDeleted,   // "- ", red (on dark red with colour)
  kInserted,  // "+ ", green (on dark green with colour)
  kEqual,     // "  ", light grey
  kBlank,     // "  ", the side without a line
};

// The rendered diff of `width` cells (80 when below 1), lines joined by
// "\n" with none at the end. Recorded text is made safe for the terminal
// (tabs as four blanks, controls shown escaped). `color` off drops the
// two backgrounds and lightens the greys; the red and green stay.
std::string RenderSideBySide(std::string_view before, std::string_view after,
                             std::string_view left_label, std::string_view right_label, int width,
                             bool color);

// One row: the two cells side by side, aligned at the top; the separator
// on the first line only when a cell wraps.
std::string renderRow(std::string_view left, cellKind left_kind, std::string_view right,
                      cellKind right_kind, int left_width, int right_width, bool color,
                      std::string_view separator);
// One cell exactly `width` cells wide; longer text wraps inside it.
std::string renderCell(std::string_view text, cellKind kind, int width, bool color);
// The "  …" row between two groups of changes.
std::string renderOmittedRow(int left_width, int right_width, std::string_view separator);
// The text's lines without their ends ("\r\n" and "\n" alike); a text that
// ends with a line end has an empty last line, and the empty text is one
// empty line.
std::vector<std::string> normalizeLines(std::string_view text);

}  // namespace quirn::diffview
