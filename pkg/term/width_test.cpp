#include "pkg/term/width.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::term {
namespace {

TEST(StringWidthTest, CountsCellsByCluster) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"你好", 4},
      {"…", 1},
      {"\u26a0\ufe0f", 2},                                // ⚠️
      {"\u270f\ufe0f", 2},                                // ✏️
      {"e\u0301", 1},                                     // e + combining acute
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // family, joined by ZWJ
      {"\U0001F44D\U0001F3FD", 2},                        // thumbs up with a skin tone
      {"\U0001F1E9\U0001F1EA", 2},                        // a flag
      {"\x1b[38;5;42mok\x1b[0m", 2},
      {"\x1b]0;title\x07x", 1},
      {"a\tb", 6},
      {"ｆｕｌｌ", 8},
      {"\xff"
       "a",
       2},  // a byte that is not UTF-8 takes one cell
  };
  for (const Case& c : cases) EXPECT_EQ(StringWidth(c.text), c.width) << c.text;
}

// Frames are measured by a shortcut; it must agree with the per-cluster rule
// for every box-drawing character, alone, in runs, next to ASCII and styles,
// and yield to the segmenter when a mark joins the character.
TEST(StringWidthTest, BoxDrawingAgreesWithClusterRule) {
  for (char32_t cp = 0x2500; cp <= 0x257F; ++cp) {
    const std::string box = {'\xe2', static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (cp & 0x3F))};
    const int w = RuneWidth(cp);
    EXPECT_EQ(StringWidth(box), w) << static_cast<int>(cp);
    EXPECT_EQ(StringWidth("a" + box + box + "b"), 2 + 2 * w) << static_cast<int>(cp);
    EXPECT_EQ(StringWidth("\x1b[31m" + box + "\x1b[0m" + box), 2 * w) << static_cast<int>(cp);
    EXPECT_EQ(StringWidth(box + "\u0301" + box), 2 * w) << static_cast<int>(cp);
    EXPECT_EQ(StringWidth(box + "\ufe0f"), 2) << static_cast<int>(cp);
    EXPECT_EQ(StringWidth(box + "你"), w + 2) << static_cast<int>(cp);
  }
  // Bytes that only look like the start of one.
  EXPECT_EQ(StringWidth("a\xe2\x94"), 3);
  EXPECT_EQ(StringWidth("\xe2\x94z"), 3);
  EXPECT_EQ(StringWidth("e\u0301\u2502"), 2);
}

TEST(CutToWidthTest, NeverSplitsAClusterOrASequence) {
  struct Case {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"你好", 3, "你"},
      {"ae\u0301b", 2, "ae\u0301"},
      {"a\U0001F468\u200D\U0001F469\u200D\U0001F467b", 2, "a"},
      {"a\U0001F468\u200D\U0001F469\u200D\U0001F467b", 3,
       "a\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      // Sequences after the cut stay, so the colour is still closed.
      {"\x1b[31mabc\x1b[0m", 2, "\x1b[31mab\x1b[0m"},
      {"ab\x1b[38;5;42mcd", 2, "ab\x1b[38;5;42m"},
      {"x\u26a0\ufe0fy", 2, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CutToWidth(c.text, c.width), c.want) << c.text;
}

TEST(SkipWidthTest, KeepsStylesAndColumns) {
  EXPECT_EQ(SkipWidth("abcdef", 2), "cdef");
  EXPECT_EQ(SkipWidth("\x1b[31mabc", 1), "\x1b[31mbc");
  // Half a wide character leaves a blank, so the next one stays in its column.
  EXPECT_EQ(SkipWidth("你好", 1), " 好");
  EXPECT_EQ(SkipWidth("ab", 5), "");
}

TEST(StripAnsiTest, RemovesEverySequence) {
  EXPECT_EQ(StripAnsi("\x1b[1;38;5;42mok\x1b[0m \x1b]0;t\x07x\x1b(B"), "ok x");
  EXPECT_EQ(EscapeSequenceLength("\x1b[31", 0), 4u);  // cut off: runs to the end
}

}  // namespace
}  // namespace quirn::term
