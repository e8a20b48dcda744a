/*
 * Checks the two-column renderer from the outside: column arithmetic, the rows of each kind of
 * change, grouping, wrapping, colours and the escaping of recorded text. Most cases render a pair
 * of texts, pass the result through Shown, which drops escapes and trailing blanks, and compare
 * plain lines; Rows also drops the header and the rule. Colours and full line widths are lost that
 * way, so they are checked on the raw output. Two tests run the line matcher themselves and hold
 * the renderer to its groups. The expected escapes depend on the colour profile, which has to be
 * set before anything is drawn.
 */
#include "pkg/diffview/diffview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/difflib/difflib.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"

namespace quirn::diffview {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The separator as the renderer draws it.
std::string Styles_Separator(bool color) {
  return term::Style().Foreground(color ? "239" : "247").PaddingLeft(1).PaddingRight(1).Render("│");
}

// The rendered lines without escapes or the blanks that fill them.
std::vector<std::string> Shown(const std::string& rendered) {
  std::vector<std::string> lines;
  const std::string plain = term::StripAnsi(rendered);
  for (std::string_view line : term::SplitLines(plain)) {
    std::string l(line);
    // On a line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // line is erased and shows as "".
    l.erase(l.find_last_not_of(' ') + 1);
    lines.push_back(l);
  }
  return lines;
}

std::string Numbered(int from, int to, int changed = 0) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += (i == changed ? "changed " : "line ") + std::to_string(i) + "\n";
  }
  return text;
}

class DiffviewTest : public ::testing::Test {
 protected:
  // The profile outlives a single test, so it is set before each one; the literal escapes expected
  // below are those of 256 colours.
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }
};

TEST_F(DiffviewTest, ColumnWidths) {
  // The separator takes 3 cells, the left column half of the rest rounded down, the right column
  // what remains: 80 gives 77, so 38 and 39. Widths 0 and -5 count as 80. No column goes below 2
  // cells, so width 1 still draws 2 + 3 + 2 = 7.
  struct Case {
    int width;
    int left, right;
  } cases[] = {{0, 38, 39}, {-5, 38, 39}, {80, 38, 39}, {1, 2, 2},
               {7, 2, 2},   {8, 2, 3},    {9, 3, 3},    {200, 98, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string out = RenderSideBySide("a\n", "b\n", "v1", "v2", c.width, true);
    const std::vector<std::string> lines =
        term::SplitLines(out).size() > 1 ? Shown(out) : std::vector<std::string>{};
    ASSERT_GE(lines.size(), 3u);
    // The rule has one dash per cell of each column, so comparing it pins both widths at once. It
    // ends in a dash, which means the trimming in Shown leaves it whole.
    std::string rule;
    for (int i = 0; i < c.left; ++i) rule += "─";
    rule += " ┼ ";
    for (int i = 0; i < c.right; ++i) rule += "─";
    EXPECT_EQ(lines[1], rule);
    // Every line is as wide as the two columns and the separator.
    for (std::string_view line : term::SplitLines(out)) {
      EXPECT_EQ(term::StringWidth(line), c.left + 3 + c.right) << line;
    }
  }
}

TEST_F(DiffviewTest, NoVisibleChanges) {
  // The blanks fill the left column of width 80: 3 + 35 and 20 + 18 are both 38. The middle entry
  // is never compared and only keeps the indices in step with the rendered lines.
  const std::vector<std::string> want = {
      " v1" + std::string(35, ' ') + " │  v2",
      std::string(),  // the rule, checked elsewhere
      "  no visible changes" + std::string(18, ' ') + " │   no visible changes",
  };
  // The second case differs only in "\r\n" against "\n". normalizeLines turns both texts into "a",
  // "b", "", so nothing is left to show.
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n"},
      {"carriage returns only", "a\r\nb\r\n", "a\nb\n"},
      {"two empty texts", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = RenderSideBySide(c.before, c.after, "v1", "v2", 80, true);
    const std::vector<std::string> lines = Shown(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], want[0]);
    EXPECT_EQ(lines[2], want[2]);
    // Looked up in the raw output, since Shown would have removed the escape: 3 is italic and
    // 38;5;240 the grey foreground.
    EXPECT_THAT(out, HasSubstr("\x1b[3;38;5;240m  no visible changes"));
    EXPECT_FALSE(out.ends_with("\n"));
  }
}

// The rows under the header and the rule.
std::vector<std::string> Rows(const std::string& before, const std::string& after, int width = 30) {
  // The header and the rule are the first two lines, so index 0 of the result is the first diff
  // row. The rows are already trimmed at the right.
  std::vector<std::string> lines = Shown(RenderSideBySide(before, after, "a", "b", width, true));
  lines.erase(lines.begin(), lines.begin() + 2);
  return lines;
}

// A text that ends in a line end has an empty last line, which is why "a\n" against "a" shows a
// deleted empty line and "x\n" against three lines closes with an equal empty row. In that case x
// stands beside p, and q and r get a blank left cell.
TEST_F(DiffviewTest, RowsOfEachKindOfChange) {
  // Width 30: columns of 13 and 14 cells.
  struct Case {
    std::string name, before, after;
    std::vector<std::string> rows;
  } cases[] = {
      {"empty against a line without an end", "", "x", {"-" + std::string(12, ' ') + " │ + x"}},
      {"a final line end against none",
       "a\n",
       "a",
       {"  a           │   a", "-" + std::string(12, ' ') + " │"}},
      {"none against a final line end", "a", "a\n", {"  a           │   a", "              │ +"}},
      {"one line by three",
       "x\n",
       "p\nq\nr\n",
       {"- x           │ + p", "              │ + q", "              │ + r", "              │   "}},
      {"a deletion",
       "a\nb\nc",
       "a\nc",
       {"  a           │   a", "- b           │", "  c           │   c"}},
      {"a tab is four blanks", "\tx", "\ty", {"-     x       │ +     y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows = Rows(c.before, c.after);
    std::vector<std::string> want = c.rows;
    // The expected rows are trimmed as Shown trims the real ones, so the table may spell out the
    // padding or leave it off.
    for (std::string& r : want) r.erase(r.find_last_not_of(' ') + 1);
    EXPECT_EQ(rows, want);
  }
}

TEST_F(DiffviewTest, GroupsOfChangesWithContext) {
  // Changes at lines 5 and 25: two groups, three lines of context each.
  std::string after = Numbered(1, 30, 5);
  after.replace(after.find("line 25\n"), 8, "changed 25\n");
  std::vector<std::string> rows = Rows(Numbered(1, 30), after, 60);
  ASSERT_EQ(rows.size(), 16u) << ::testing::PrintToString(rows);
  EXPECT_THAT(rows[0], HasSubstr("line 2"));
  EXPECT_THAT(rows[3], HasSubstr("- line 5"));
  EXPECT_THAT(rows[3], HasSubstr("+ changed 5"));
  EXPECT_THAT(rows[6], HasSubstr("line 8"));
  EXPECT_EQ(rows[7], "");
  EXPECT_EQ(rows[8], "  …" + std::string(25, ' ') + " │   …");
  EXPECT_THAT(rows[9], HasSubstr("line 22"));
  EXPECT_THAT(rows[15], HasSubstr("line 28"));

  // Six unchanged lines apart: one group showing all of them.
  std::string near = Numbered(1, 30, 5);
  near.replace(near.find("line 12\n"), 8, "changed 12\n");
  rows = Rows(Numbered(1, 30), near, 60);
  EXPECT_THAT(rows, Not(::testing::Contains(HasSubstr("…"))));
  EXPECT_EQ(rows.size(), 3u + 1 + 6 + 1 + 3);
}

TEST_F(DiffviewTest, ALongLineWrapsInsideItsCell) {
  const std::string out =
      RenderSideBySide("short\n", "abcdefghijklmnopqrstuvwxyz0123\n", "a", "b", 30, true);
  const std::vector<std::string> rows = Shown(out);
  // The inserted line wraps at the blank after its prefix and then inside
  // the word; the separator shows on the row's first line only.
  ASSERT_GE(rows.size(), 6u);
  // The columns are 13 and 14 cells. The 30 characters fall into 14, 14 and 2, and each
  // continuation line starts after 13 + 3 = 16 blanks.
  EXPECT_EQ(rows[2], "- short       │ +");
  EXPECT_EQ(rows[3], "                abcdefghijklmn");
  EXPECT_EQ(rows[4], "                opqrstuvwxyz01");
  EXPECT_EQ(rows[5], "                23");
  for (std::string_view line : term::SplitLines(out)) EXPECT_EQ(term::StringWidth(line), 30);
}

TEST_F(DiffviewTest, ColourFlag) {
  const std::string on = RenderSideBySide("a\n", "b\n", "l", "r", 40, true);
  // 38;5 sets the foreground and 48;5 the background. With the flag off no 48;5 may remain, while
  // red 196 and green 42 stay the same.
  EXPECT_THAT(on, HasSubstr("\x1b[38;5;196;48;5;52m- a"));
  EXPECT_THAT(on, HasSubstr("\x1b[38;5;42;48;5;22m+ b"));
  EXPECT_THAT(on, HasSubstr("\x1b[38;5;239m│"));
  EXPECT_THAT(on, HasSubstr("\x1b[1;38;5;244m l"));
  const std::string off = RenderSideBySide("a\n", "b\n", "l", "r", 40, false);
  EXPECT_THAT(off, HasSubstr("\x1b[38;5;196m- a"));
  EXPECT_THAT(off, HasSubstr("\x1b[38;5;42m+ b"));
  EXPECT_THAT(off, Not(HasSubstr("48;5;")));
  EXPECT_THAT(off, HasSubstr("\x1b[38;5;247m│"));
  EXPECT_THAT(off, HasSubstr("\x1b[1;38;5;250m l"));
  EXPECT_EQ(Shown(on), Shown(off));
}

TEST_F(DiffviewTest, RecordedTextIsMadeSafe) {
  // The first sequence would set the terminal's title and the second would clear its screen.
  // Neither may reach the output raw, from a text or from a label, yet both must stay readable in
  // escaped form.
  const std::string out =
      RenderSideBySide("x\n", "title \x1b]0;owned\x07\n", "v1\x1b[2J", "v2", 80, true);
  EXPECT_THAT(out, Not(HasSubstr("\x1b]0;")));
  EXPECT_THAT(out, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(term::StripAnsi(out), HasSubstr("+ title \\x1b]0;owned\\x07"));
  EXPECT_THAT(term::StripAnsi(out), HasSubstr(" v1\\x1b[2J"));
}

TEST_F(DiffviewTest, PopularLinesFollowTheMatchersOwnGrouping) {
  // 250 lines, one of them ten times: more than 250 / 100 + 1, so it anchors
  // no match of its own.
  std::string before, after;
  std::vector<std::string> a, b;
  for (int i = 0; i < 250; ++i) {
    const std::string line = i % 25 == 0 ? "}" : "line " + std::to_string(i);
    before += line + "\n";
    // Edits fall on 7, 47, 87 and so on up to 247, never on a multiple of 25, so all ten "}" lines
    // stay equal on both sides.
    const std::string changed = i % 40 == 7 ? "edited " + std::to_string(i) : line;
    after += changed + "\n";
  }
  a = normalizeLines(before);
  b = normalizeLines(after);
  difflib::SequenceMatcher matcher(a, b);
  const auto groups = matcher.GroupedOpCodes(3);
  size_t want_rows = 0;
  for (const auto& group : groups) {
    for (const difflib::OpCode& op : group) {
      want_rows +=
          op.Tag == difflib::Tag::Equal ? op.I2 - op.I1 : std::max(op.I2 - op.I1, op.J2 - op.J1);
    }
  }
  const std::vector<std::string> rows = Rows(before, after, 80);
  size_t omitted = 0;
  for (const std::string& r : rows) omitted += r.find("…") != std::string::npos ? 1 : 0;
  EXPECT_EQ(omitted, groups.size() - 1);
  // Each gap between two groups adds two lines, an empty one and the "…" row.
  EXPECT_EQ(rows.size(), want_rows + 2 * (groups.size() - 1));
  // The first row of each group is the first line of its first op-code.
  EXPECT_THAT(rows[0], HasSubstr(a[groups[0][0].I1]));
}

TEST(CellFormTest, TheRowsOfADiffAreTheCellsRenderDraws) {
  // Every row of a rendering, cell by cell, is what renderCell draws alone:
  // wide and narrow text, tabs, controls, empty cells, exact fits, both
  // colour flags and both profiles.
  for (auto profile : {term::ColorProfile::kANSI256, term::ColorProfile::kNoColor}) {
    term::SetColorProfile(profile);
    for (bool color : {true, false}) {
      const std::string before =
          "same\nold 日本\n\tTab\nexact12345\n\x1b[31mred\nlonger than the cell is\n";
      // The literal is split after \x07 because a hex escape takes every hex digit that follows,
      // and would swallow the "be" of "bell".
      const std::string after =
          "same\nnew 日本語\n\tTab2\nexact12346\n\x07"
          "bell\n\nextra\n";
      const std::string out = RenderSideBySide(before, after, "a", "b", 30, color);
      const std::string sep = Styles_Separator(color);
      // Rebuilt from renderCell: the same bytes.
      const auto a = normalizeLines(before);
      const auto b = normalizeLines(after);
      std::string rebuilt;
      difflib::SequenceMatcher matcher(a, b);
      for (const auto& group : matcher.GroupedOpCodes(3)) {
        for (const difflib::OpCode& op : group) {
          const size_t rows = std::max(op.I2 - op.I1, op.J2 - op.J1);
          for (size_t t = 0; t < rows; ++t) {
            const bool l = op.I1 + t < op.I2, r = op.J1 + t < op.J2;
            const cellKind lk = op.Tag == difflib::Tag::Equal ? cellKind::kEqual
                                : l                           ? cellKind::kDeleted
                                                              : cellKind::kBlank;
            const cellKind rk = op.Tag == difflib::Tag::Equal ? cellKind::kEqual
                                : r                           ? cellKind::kInserted
                                                              : cellKind::kBlank;
            // 13 and 14 are the columns of width 30. Every row starts with "\n" because the header
            // and the rule come before it; those two are also why the check is ends_with and not
            // equality. The texts form a single group, so no "…" row has to be rebuilt.
            rebuilt += "\n" + renderRow(l ? a[op.I1 + t] : "", lk, r ? b[op.J1 + t] : "", rk, 13,
                                        14, color, sep);
          }
        }
      }
      EXPECT_TRUE(out.ends_with(rebuilt)) << out << "\n----\n" << rebuilt;
    }
  }
  // The loop ends on the profile without colour, so the usual one is put back for whatever runs
  // next.
  term::SetColorProfile(term::ColorProfile::kANSI256);
}

TEST(NormalizeLinesTest, Lines) {
  EXPECT_THAT(normalizeLines(""), ElementsAre(""));
  EXPECT_THAT(normalizeLines("a"), ElementsAre("a"));
  EXPECT_THAT(normalizeLines("a\n"), ElementsAre("a", ""));
  EXPECT_THAT(normalizeLines("a\r\nb\r\n"), ElementsAre("a", "b", ""));
  // Only the one "\r" directly before "\n" belongs to the line end; an earlier one is part of the
  // text.
  EXPECT_THAT(normalizeLines("a\r\r\nb"), ElementsAre("a\r", "b"));
  EXPECT_THAT(normalizeLines("\n\n"), ElementsAre("", "", ""));
}

TEST_F(DiffviewTest, CellsAndRows) {
  EXPECT_EQ(term::StringWidth(renderCell("abc", cellKind::kEqual, 10, true)), 10);
  EXPECT_EQ(term::StripAnsi(renderCell("abc", cellKind::kDeleted, 6, false)), "- abc ");
  EXPECT_EQ(term::StripAnsi(renderCell("", cellKind::kBlank, 4, false)), "    ");
  const std::string sep = " │ ";
  EXPECT_EQ(term::StripAnsi(
                renderRow("a", cellKind::kDeleted, "b", cellKind::kInserted, 4, 4, true, sep)),
            "- a  │ + b ");
  // Each side is "  …" filled to its 4 cells, with the separator between them.
  EXPECT_EQ(term::StripAnsi(renderOmittedRow(4, 4, sep)), "  …  │   … ");
}

}  // namespace
}  // namespace quirn::diffview
