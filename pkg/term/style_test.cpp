/*
 * Checks the exact bytes that styling, measuring, wrapping, joining and placing produce, including
 * the SGR sequences. Most tests compare a rendered block with a literal, so a change in sequence
 * order or in where a reset falls shows up as a failure. Where only the colour of cells matters,
 * Backgrounds replays a line and yields one background value per cell, which is then compared with
 * the expected area. The style tests share a fixture that pins the colour profile, because
 * rendering depends on that setting. Detection of the profile and sanitizing of recorded text are
 * tested without the fixture.
 */
#include "pkg/term/style.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/term/layout.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/width.h"

namespace quirn::term {
namespace {

// Takes a string rather than a char because box-drawing characters such as "─" are several bytes
// long. Zero or a negative count gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// SplitLines yields views into the text; copying them into strings lets the result outlive it.
std::vector<std::string> Lines(std::string_view text) {
  const std::vector<std::string_view> views = SplitLines(text);
  return {views.begin(), views.end()};
}

// The background colour in force at each cell of a line (-1 for none), as
// a terminal would track it through the SGR sequences.
std::vector<int> Backgrounds(std::string_view line) {
  std::vector<int> cells;
  int bg = -1;
  Segmenter segmenter(line);
  Segment seg;
  while (segmenter.Next(seg)) {
    if (!seg.escape) {
      // One entry per cell, not per character: a segment two cells wide adds two entries and one
      // of width zero adds none, so the vector's index is the column.
      cells.insert(cells.end(), static_cast<size_t>(seg.width), bg);
      continue;
    }
    // Only SGR sequences (ESC [ ... m) can change the colour. The shortest, ESC [ m, has three
    // bytes, which also keeps the substr length below from underflowing.
    if (seg.bytes.size() < 3 || seg.bytes[1] != '[' || seg.bytes.back() != 'm') continue;
    std::vector<int> p;
    std::string body(seg.bytes.substr(2, seg.bytes.size() - 3));
    size_t start = 0;
    for (;;) {
      const size_t semi = body.find(';', start);
      const std::string part =
          body.substr(start, semi == std::string::npos ? body.npos : semi - start);
      // An empty parameter counts as 0, so a bare ESC [ m acts as a reset, and stoi is not handed
      // an empty string.
      p.push_back(part.empty() ? 0 : std::stoi(part));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    for (size_t k = 0; k < p.size(); ++k) {
      if (p[k] == 0 || p[k] == 49) bg = -1;
      // A palette colour takes three parameters, and the two after the 38 or 48 must be skipped or
      // they would be read as codes of their own: in 38;5;49 the 49 is a colour index, not
      // "default background". For 1;38;5;42;48;5;236 the loop visits 1, 38 and 48 and ends with
      // 236.
      if ((p[k] == 38 || p[k] == 48) && k + 2 < p.size() && p[k + 1] == 5) {
        if (p[k] == 48) bg = p[k + 2];
        k += 2;
      }
    }
  }
  return cells;
}

// The profile outlives a single Render call, so it is set before each test and put back
// afterwards; NoColorDropsColoursAndKeepsAttributes switches it and relies on that.
class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override { SetColorProfile(ColorProfile::kANSI256); }
  void TearDown() override { SetColorProfile(ColorProfile::kANSI256); }
};

TEST_F(StyleTest, StatusBoxAtWindowWidths) {
  const std::string green = "\x1b[38;5;42m";
  const std::string reset = "\x1b[0m";
  for (int window : {39, 50, 120}) {
    SCOPED_TRACE(window);
    // The windows give boxes of 40, 40 and 110 cells: 39 falls below the minimum, 50 lands exactly
    // on it and 120 lies above.
    const int box = std::max(window - 10, 40);
    const Style style =
        Style().Border(kRoundedBorder).BorderForeground("42").Padding(1, 2).Width(box);
    const std::string got = style.Render("Loading service status...");
    const std::string side = green + "│" + reset;
    const std::string blank = side + std::string(static_cast<size_t>(box - 2), ' ') + side;
    // Width counts border and padding too. The text is 25 cells, so with a box of 40 there are 40
    // - 2 - 2 - 25 = 11 blanks after it, the right padding among them. Without a background those
    // blanks carry no sequence; only the border pieces are coloured.
    const std::string want = green + "╭" + Repeat("─", box - 2) + "╮" + reset + "\n" + blank +
                             "\n" + side + "  " + "Loading service status..." +
                             std::string(static_cast<size_t>(box - 2 - 2 - 25), ' ') + side + "\n" +
                             blank + "\n" + green + "╰" + Repeat("─", box - 2) + "╯" + reset;
    EXPECT_EQ(got, want);
    EXPECT_EQ(Width(got), box);
    EXPECT_EQ(StripAnsi(Lines(got)[2]), "│  Loading service status..." +
                                            std::string(static_cast<size_t>(box - 29), ' ') + "│");
  }
}

// Things the table pins down: the second and third side flags of Border are right and bottom;
// attributes come out in a fixed order, so Italic before Faint still gives 2;3; centring puts the
// odd blank on the right, 10 - 3 = 7 splitting into 3 and 4; fill without a background stays
// outside the styled run; lines added by Height are as wide as the block.
TEST_F(StyleTest, GoldenBlocks) {
  struct Case {
    const char* name;
    Style style;
    std::string text;
    std::string want;
  } cases[] = {
      {"header with a bottom rule only",
       Style()
           .Bold()
           .Foreground("250")
           .Border(kNormalBorder, false, false, true, false)
           .BorderForeground("240"),
       "Time  Ver", "\x1b[1;38;5;250mTime  Ver\x1b[0m\n\x1b[38;5;240m─────────\x1b[0m"},
      {"right border only, a column", Style().Border(kNormalBorder, false, true, false, false),
       "a\nbc", "a │\nbc│"},
      {"padding 0/1", Style().Padding(0, 1), "ab", " ab "},
      {"padding 1/2", Style().Padding(1, 2), "ab", "      \n  ab  \n      "},
      {"centred, odd remainder", Style().Width(10).Align(Align::kCenter), "abc", "   abc    "},
      {"centred lines of one block", Style().Align(Align::kCenter), "a\nabcd", " a  \nabcd"},
      {"fixed width hard-wraps a long word", Style().Width(5), "abcdefghij", "abcde\nfghij"},
      {"fixed width word-wraps a long line", Style().Width(10), "the quick brown fox",
       "the quick \nbrown fox "},
      {"a long word starts its own line", Style().Width(5), "ab cdefghij", "ab   \ncdefg\nhij  "},
      {"height fills below", Style().Height(3), "x", "x\n \n "},
      {"margin outside the border", Style().Border(kNormalBorder).Margin(0, 1), "x",
       " ┌─┐ \n │x│ \n └─┘ "},
      {"max width cuts", Style().MaxWidth(3), "abcdef\nxy", "abc\nxy "},
      {"tabs become four blanks", Style(), "a\tb", "a    b"},
      {"attributes", Style().Italic().Faint().Underline().Reverse().Foreground("196"), "e",
       "\x1b[2;3;4;7;38;5;196me\x1b[0m"},
      {"one line reopens the style after an inner reset", Style().Foreground("42"), "a\x1b[0mb",
       "\x1b[38;5;42ma\x1b[0m\x1b[38;5;42mb\x1b[0m"},
      {"one line in a background, no fill", Style().Background("236"), "x",
       "\x1b[48;5;236mx\x1b[0m"},
      {"empty text", Style().Bold(), "", ""},
      {"lines of one block are filled to the widest", Style().Foreground("42"), "ab\nc",
       "\x1b[38;5;42mab\x1b[0m\n\x1b[38;5;42mc\x1b[0m "},
      {"CR LF is a break", Style().Foreground("42"), "ab\r\nc",
       "\x1b[38;5;42mab\x1b[0m\n\x1b[38;5;42mc\x1b[0m "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.style.Render(c.text), c.want) << c.name;
}

// The room inside the padding is 12 - 4 = 8 cells, so "longer one" wraps and its parts need fill
// as well. In the "ab" row, 2 + 2 + 8 cells make 12; the blanks carry only the background, the
// text both colours.
TEST_F(StyleTest, BackgroundCoversPaddingAndFill) {
  const std::string got =
      Style().Background("236").Foreground("42").Padding(1, 2).Width(12).Render("ab\nlonger one");
  // Index 1, because the first line is the top padding.
  EXPECT_EQ(Lines(got)[1],
            "\x1b[48;5;236m  \x1b[0m\x1b[38;5;42;48;5;236mab\x1b[0m\x1b[48;5;236m        \x1b[0m");
  for (const std::string& line : Lines(got)) {
    const std::vector<int> cells = Backgrounds(line);
    EXPECT_EQ(cells.size(), 12u) << line;
    EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [](int bg) { return bg == 236; })) << line;
  }
}

// Each inner Render ends in a full reset, which also clears the outer background. The outer style
// therefore has to be opened again after every inner reset, or the cells that follow would lose
// 236.
TEST_F(StyleTest, NestedStylesKeepTheOuterBackground) {
  const Style cell = Style().Foreground("214");
  const std::string row_text = JoinHorizontal(
      VAlign::kTop,
      {"→ ", cell.Render("modify"), "  ", Style().Foreground("42").Bold().Render("claude"), "  x"});
  const std::string row = Style().Bold().Background("236").Render(row_text);
  const std::vector<int> cells = Backgrounds(row);
  EXPECT_EQ(static_cast<int>(cells.size()), StringWidth(row_text));
  EXPECT_TRUE(std::all_of(cells.begin(), cells.end(), [](int bg) { return bg == 236; })) << row;
  // Without the inner sequences the row is the outer style around the text.
  std::string outer_only = row;
  // Only the opening sequences are erased. The resets stay, so the check below still sees the
  // outer style reopened after "modify".
  for (std::string_view inner : {"\x1b[38;5;214m", "\x1b[1;38;5;42m"}) {
    for (size_t at; (at = outer_only.find(inner)) != std::string::npos;)
      outer_only.erase(at, inner.size());
  }
  EXPECT_TRUE(outer_only.starts_with("\x1b[1;48;5;236m→ modify\x1b[0m\x1b[1;48;5;236m  claude"))
      << outer_only;
}

TEST_F(StyleTest, NoColorDropsColoursAndKeepsAttributes) {
  SetColorProfile(ColorProfile::kNoColor);
  const std::string out = Style()
                              .Bold()
                              .Reverse()
                              .Foreground("42")
                              .Background("236")
                              .Border(kRoundedBorder)
                              .BorderForeground("62")
                              .Padding(0, 1)
                              .Render("sel") +
                          Place(10, 3, Align::kCenter, VAlign::kCenter, "x", "236") +
                          Style().Faint().Italic().Underline().Foreground("240").Render("dim");
  // These two fragments would appear in any palette foreground or background, so their absence
  // covers text, border, padding and the area filled by Place.
  EXPECT_EQ(out.find("38;5"), std::string::npos) << out;
  EXPECT_EQ(out.find("48;5"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1;7msel\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[2;3;4mdim\x1b[0m"), std::string::npos) << out;
  // Three cells of text and one of padding on each side make five dashes; the unbroken match also
  // shows that no sequence is written inside the border.
  EXPECT_NE(out.find("╭─────╮"), std::string::npos);
}

// A null and an empty first argument both leave colours on, while "1" turns them off. A "dumb"
// terminal, or false as the last argument, is enough on its own to do the same.
TEST(ColorProfileTest, Detection) {
  EXPECT_EQ(DetectColorProfile(nullptr, "xterm-256color", true), ColorProfile::kANSI256);
  EXPECT_EQ(DetectColorProfile("", "xterm", true), ColorProfile::kANSI256);
  EXPECT_EQ(DetectColorProfile("1", "xterm", true), ColorProfile::kNoColor);
  EXPECT_EQ(DetectColorProfile(nullptr, "dumb", true), ColorProfile::kNoColor);
  EXPECT_EQ(DetectColorProfile(nullptr, "xterm", false), ColorProfile::kNoColor);
}

TEST_F(StyleTest, Measures) {
  // The widest line decides: four characters of two cells each make 8.
  EXPECT_EQ(Width("abc\n你好世界\n\u26a0\ufe0f ok"), 8);
  // A trailing newline opens one more, empty line, and empty text still counts as one line.
  EXPECT_EQ(Height("a\nb\n"), 3);
  EXPECT_EQ(Height(""), 1);

  // The tail counts towards the limit: 4 cells of text and 1 for the ellipsis make 5. Text that
  // fits, as in the next check, gets no tail.
  EXPECT_EQ(Truncate("你好世界", 5, "…"), "你好…");
  EXPECT_EQ(Truncate("你好", 5, "…"), "你好");
  // The joined emoji is one unit of two cells. With "ab" and the tail only one cell is left, so it
  // is dropped whole and the result is 3 cells wide, not 4.
  EXPECT_EQ(Truncate("ab\U0001F468\u200D\U0001F469cd", 4, "…"), "ab…");
  EXPECT_EQ(Truncate("ae\u0301bc", 3, "…"), "ae\u0301…");
  // The sequences after the cut stay, the tail is the last text.
  EXPECT_EQ(Truncate("\x1b[31mabcdef\x1b[0m", 4, "…"), "\x1b[31mabc…\x1b[0m");
  EXPECT_EQ(Truncate("abc\x1b[38;5;42mdef", 3, ""), "abc\x1b[38;5;42m");
  // The limit applies to each line separately.
  EXPECT_EQ(Truncate("long line\nok", 4, "."), "lon.\nok");

  // A wrapped styled line keeps its style on both lines.
  EXPECT_EQ(Wrap("\x1b[31mhello world\x1b[0m", 5), "\x1b[31mhello\x1b[0m\n\x1b[31mworld\x1b[0m");
  // "a bold" fills the 6 cells exactly. The blank at each break disappears, and the bold open at
  // the first break is closed there and reopened on the next line.
  EXPECT_EQ(Wrap("a \x1b[1mbold \x1b[32mgreen\x1b[0m end", 6),
            "a \x1b[1mbold\x1b[0m\n\x1b[1m\x1b[32mgreen\x1b[0m\nend");
  // A third character would need cells 5 and 6, so the line breaks after 4.
  EXPECT_EQ(Wrap("你好世界", 5), "你好\n世界");
  EXPECT_EQ(Wrap("short\n\nkept", 10), "short\n\nkept");
}

TEST_F(StyleTest, JoinsPadBlocks) {
  EXPECT_EQ(JoinHorizontal(VAlign::kTop, {"a\nbb\nc", "X", "你"}), "a X你\nbb   \nc    ");
  EXPECT_EQ(JoinHorizontal(VAlign::kCenter, {"a\nb\nc", "X"}), "a \nbX\nc ");
  EXPECT_EQ(JoinVertical(Align::kLeft, {"abc", "d"}), "abc\nd  ");
  // The three spare cells split into 1 on the left and 2 on the right.
  EXPECT_EQ(JoinVertical(Align::kCenter, {"abcd", "x"}), "abcd\n x  ");
  const std::vector<std::string> blocks = {"1", "22"};
  EXPECT_EQ(JoinHorizontal(VAlign::kTop, blocks), "122");
}

TEST_F(StyleTest, PlaceCentresABoxOnABackground) {
  const std::string box = Style().Border(kRoundedBorder).Width(20).Render("x");
  // The positions below are worked out from a box of 20 by 3, so the test stops here if that does
  // not hold.
  ASSERT_EQ(Width(box), 20);
  ASSERT_EQ(Height(box), 3);
  const std::string area = Place(80, 10, Align::kCenter, VAlign::kCenter, box, "236");
  const std::vector<std::string> rows = Lines(area);
  ASSERT_EQ(rows.size(), 10u);
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const std::vector<int> cells = Backgrounds(rows[r]);
    ASSERT_EQ(cells.size(), 80u);
    // The 7 spare rows split into 3 above and 4 below, and the 60 spare columns into 30 and 30.
    // The box thus covers rows 3 to 5 and columns 30 to 49, whose own background is not checked.
    const bool box_row = r >= 3 && r < 6;
    for (size_t c = 0; c < cells.size(); ++c) {
      const bool in_box = box_row && c >= 30 && c < 50;
      if (!in_box) {
        EXPECT_EQ(cells[c], 236) << "column " << c;
      }
    }
  }
  // find returns a byte offset, which equals the column here because only ASCII blanks come before
  // the corner.
  EXPECT_EQ(StripAnsi(rows[3]).find("╭"), 30u);
  EXPECT_EQ(StripAnsi(rows[5]),
            std::string(30, ' ') + "╰" + Repeat("─", 18) + "╯" + std::string(30, ' '));
}

// Control characters come out as visible escapes, including the two-byte form of U+009B, and an
// invalid byte is shown as its hex value. CR LF turns into a plain line break, but a lone CR is
// escaped since it would let later text overwrite the line. The U+009B literal is split in two
// because the hex escape would otherwise swallow the "2".
TEST(SanitizeForTerminalTest, RecordedTextIsShownNotExecuted) {
  using namespace std::literals;
  struct Case {
    // A view with a length, so the row with a zero byte can carry it through its sv literal; a
    // plain literal would end there.
    std::string_view text;
    std::string want;
  } cases[] = {
      {"plain text\nsecond", "plain text\nsecond"},
      {"\x1b]52;c;ZXZpbA==\x07title", "\\x1b]52;c;ZXZpbA==\\x07title"},
      {"red \x1b[31mtext", "red \\x1b[31mtext"},
      {"bell\x07", "bell\\x07"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"dos\r\nline\r\n", "dos\nline\n"},
      {"over\rwrite", "over\\x0dwrite"},
      {"a\tb", "a    b"},
      {"bad \xff byte", "bad \\xff byte"},
      {"nul\x00"sv, "nul\\x00"},
      {"é 你好 ⚠️", "é 你好 ⚠️"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeForTerminal(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace quirn::term
