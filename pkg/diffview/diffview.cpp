/*
 * Draws two texts as a side-by-side diff for a terminal. RenderSideBySide splits the width into
 * two columns, writes the labels and a rule, cuts both texts into lines, and takes hunks from the
 * difflib matcher. Lines are drawn by Cell and paired by Join, with an omission row between hunks.
 * Both helpers have a short path for single-line content and otherwise hand over to the term
 * library. The styles and the forms derived from them are made once per rendering and reused for
 * its diff rows.
 */
#include "pkg/diffview/diffview.h"

#include <algorithm>

#include "pkg/difflib/difflib.h"
#include "pkg/term/layout.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"

namespace quirn::diffview {
namespace {

using term::Style;

// The colour flag does not remove foreground colours: without it, deleted and inserted cells lose
// their backgrounds, and the separator, header and rule take other foregrounds.
struct Styles {
  explicit Styles(bool color)
      : deleted(Style().Foreground("196")),
        inserted(Style().Foreground("42")),
        equal(Style().Foreground("252")),
        blank(Style().Foreground("238")),
        separator(Style().Foreground(color ? "239" : "247").PaddingLeft(1).PaddingRight(1)),
        header(Style().Bold().Foreground(color ? "244" : "250")),
        rule(Style().Foreground(color ? "239" : "247")),
        no_changes(Style().Foreground("240").Italic()),
        omitted(Style().Foreground("240")) {
    if (color) {
      deleted = deleted.Background("52");
      inserted = inserted.Background("22");
    }
  }

  // kBlank leaves the switch for the last return, which also serves a value outside the enum.
  const Style& Cell(cellKind kind) const {
    switch (kind) {
      case cellKind::kDeleted:
        return deleted;
      case cellKind::kInserted:
        return inserted;
      case cellKind::kEqual:
        return equal;
      case cellKind::kBlank:
        break;
    }
    return blank;
  }

  Style deleted, inserted, equal, blank, separator, header, rule, no_changes, omitted;
};

// How a style draws one line that fits its width: the opening, the text,
// the closing, then the blanks that fill the cell in their own run. Taken
// from the style itself, so a cell drawn this way is the one Render draws;
// most cells are such lines, and a diff has thousands of them.
struct LineForm {
  explicit LineForm(const Style& style) {
    const std::string one = style.Render("x");
    // The first 'x' must be the letter just rendered. That holds because terminal colour sequences
    // consist of an escape, a bracket, digits, semicolons and a final 'm'.
    const size_t x = one.find('x');
    open = one.substr(0, x);
    close = one.substr(x + 1);
    // One letter in a cell of two leaves one blank to fill. What follows the opening, letter and
    // closing is therefore the fill run, and its blank divides it into fill_open and fill_close. A
    // style that prints no sequences leaves all four parts empty.
    const std::string two = style.Width(2).Render("x");
    const std::string fill = two.substr(open.size() + 1 + close.size());
    const size_t blank = fill.find(' ');
    fill_open = fill.substr(0, blank);
    fill_close = fill.substr(blank + 1);
  }
  std::string open, close, fill_open, fill_close;
};

// Each prefix is two cells wide, so text starts in the same column whatever the kind.
const char* Prefix(cellKind kind) {
  switch (kind) {
    case cellKind::kDeleted:
      return "- ";
    case cellKind::kInserted:
      return "+ ";
    default:
      return "  ";
  }
}

// The forms of the four cell kinds, for the profile and colour flag of one
// rendering.
struct CellForms {
  explicit CellForms(const Styles& styles)
      : forms{LineForm(styles.deleted), LineForm(styles.inserted), LineForm(styles.equal),
              LineForm(styles.blank)} {}
  // The enumerator's value is the index, so the array must be filled in the order of the cellKind
  // values.
  const LineForm& Of(cellKind kind) const { return forms[static_cast<int>(kind)]; }
  LineForm forms[4];
};

// Without forms, the style's own Render does the drawing. With them, a line that fits is put
// together from ready pieces, which must give the same bytes.
std::string Cell(const Styles& styles, std::string_view text, cellKind kind, int width,
                 const CellForms* forms = nullptr) {
  // Sanitising comes before measuring, so the width is that of the text really printed. The prefix
  // counts towards it too.
  std::string line = Prefix(kind) + term::SanitizeForTerminal(text);
  if (forms != nullptr && line.find('\n') == std::string::npos) {
    const int cells = term::StringWidth(line);
    if (cells <= width) {
      const LineForm& form = forms->Of(kind);
      std::string out;
      out.reserve(form.open.size() + line.size() + form.close.size() + form.fill_open.size() +
                  static_cast<size_t>(width - cells) + form.fill_close.size());
      out += form.open;
      out += line;
      out += form.close;
      // For width 10, "+ abc" takes 5 cells and 5 blanks follow. A line that fills the cell
      // exactly gets no fill run, not even an empty one.
      if (cells < width) {
        out += form.fill_open;
        out.append(static_cast<size_t>(width - cells), ' ');
        out += form.fill_close;
      }
      return out;
    }
  }
  return styles.Cell(kind).Width(width).Render(line);
}

// Two blocks and the separator between them, aligned at the top; below the
// first line the separator's place is blank.
std::string Join(const std::string& left, const std::string& right, std::string_view separator) {
  // Without a line break on either side, plain concatenation is enough and the layout call is
  // avoided.
  if (left.find('\n') == std::string::npos && right.find('\n') == std::string::npos) {
    std::string row;
    row.reserve(left.size() + separator.size() + right.size());
    row += left;
    row += separator;
    row += right;
    return row;
  }
  const int rows = std::max(term::Height(left), term::Height(right));
  std::string middle(separator);
  // Three blanks match the separator RenderSideBySide passes: one character with a cell of padding
  // on each side. Another width would shift the right column on continuation lines.
  for (int i = 1; i < rows; ++i) middle += "\n   ";
  return term::JoinHorizontal(term::VAlign::kTop, {left, middle, right});
}

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  // A negative count is raised to zero before the cast, which would otherwise turn it into a huge
  // size.
  out.reserve(piece.size() * static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

// Cuts at newlines without keeping them and drops one carriage return before each cut or the end,
// so texts that differ only in CRLF against LF compare equal. There is at least one line: "" gives
// {""}, and "a\r\n" gives {"a", ""}.
std::vector<std::string> normalizeLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == text.npos) return lines;
    start = nl + 1;
  }
}

std::string renderCell(std::string_view text, cellKind kind, int width, bool color) {
  return Cell(Styles(color), text, kind, width);
}

std::string renderRow(std::string_view left, cellKind left_kind, std::string_view right,
                      cellKind right_kind, int left_width, int right_width, bool color,
                      std::string_view separator) {
  const Styles styles(color);
  return Join(Cell(styles, left, left_kind, left_width),
              Cell(styles, right, right_kind, right_width), separator);
}

std::string renderOmittedRow(int left_width, int right_width, std::string_view separator) {
  // The flag has no effect here, since the omitted style is the same for both values.
  const Style omitted = Styles(true).omitted;
  return Join(omitted.Width(left_width).Render("  …"), omitted.Width(right_width).Render("  …"),
              separator);
}

std::string RenderSideBySide(std::string_view before, std::string_view after,
                             std::string_view left_label, std::string_view right_label, int width,
                             bool color) {
  const Styles styles(color);
  const std::string separator = styles.separator.Render("│");
  const std::string cross = styles.separator.Render("┼");
  const int separator_width = term::StringWidth(separator);
  const int total = width < 1 ? 80 : width;
  // With a separator of 3 cells, width 80 leaves 77, split into 38 and 39; the right column takes
  // the odd cell. Neither column goes below 2, the room the prefix needs, so a requested width
  // under 7 still gives rows of 7.
  const int available = std::max(std::max(total, separator_width + 2) - separator_width, 2);
  const int left_width = std::max(available / 2, 2);
  const int right_width = std::max(available - available / 2, 2);

  std::string out;
  out += Join(styles.header.Width(left_width).Render(" " + term::SanitizeForTerminal(left_label)),
              styles.header.Width(right_width).Render(" " + term::SanitizeForTerminal(right_label)),
              separator);
  out += "\n";
  out += Join(styles.rule.Width(left_width).Render(Repeat("─", left_width)),
              styles.rule.Width(right_width).Render(Repeat("─", right_width)), cross);

  const std::vector<std::string> a = normalizeLines(before);
  const std::vector<std::string> b = normalizeLines(after);
  // The matcher refers to a and b without copying them, so they have to stay alive and unchanged
  // while it is used.
  difflib::SequenceMatcher matcher(a, b);
  const std::vector<std::vector<difflib::OpCode>> groups = matcher.GroupedOpCodes(3);
  const CellForms forms(styles);
  auto row = [&](std::string_view l, cellKind lk, std::string_view r, cellKind rk) {
    out += Join(Cell(styles, l, lk, left_width, &forms), Cell(styles, r, rk, right_width, &forms),
                separator);
    out += "\n";
  };
  // Also reached when the texts differ only in carriage returns at line ends, because
  // normalizeLines has removed those.
  if (groups.empty()) {
    out += "\n";
    out += Join(styles.no_changes.Width(left_width).Render("  no visible changes"),
                styles.no_changes.Width(right_width).Render("  no visible changes"), separator);
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    out += "\n";
    if (g > 0) {
      out += renderOmittedRow(left_width, right_width, separator);
      out += "\n";
    }
    for (const difflib::OpCode& op : groups[g]) {
      switch (op.Tag) {
        case difflib::Tag::Equal:
          // Both ranges of an equal step have the same length, so the two indexes move together
          // and end together.
          for (size_t i = op.I1, j = op.J1; i < op.I2 && j < op.J2; ++i, ++j) {
            row(a[i], cellKind::kEqual, b[j], cellKind::kEqual);
          }
          break;
        case difflib::Tag::Delete:
          for (size_t i = op.I1; i < op.I2; ++i)
            row(a[i], cellKind::kDeleted, "", cellKind::kBlank);
          break;
        case difflib::Tag::Insert:
          for (size_t j = op.J1; j < op.J2; ++j)
            row("", cellKind::kBlank, b[j], cellKind::kInserted);
          break;
        case difflib::Tag::Replace: {
          // Lines are paired by position, not by likeness. Three removed lines against one added
          // make three rows, the last two with a blank right cell.
          const size_t rows = std::max(op.I2 - op.I1, op.J2 - op.J1);
          for (size_t t = 0; t < rows; ++t) {
            const bool has_left = op.I1 + t < op.I2;
            const bool has_right = op.J1 + t < op.J2;
            // The line is read only when its side still has one; past the end of the shorter side
            // the index could lie outside the vector.
            row(has_left ? std::string_view(a[op.I1 + t]) : std::string_view(),
                has_left ? cellKind::kDeleted : cellKind::kBlank,
                has_right ? std::string_view(b[op.J1 + t]) : std::string_view(),
                has_right ? cellKind::kInserted : cellKind::kBlank);
          }
          break;
        }
      }
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quirn::diffview
