/*
 * Checks the escaping functions and CutText against tables of inputs and exact expected bytes.
 * Each escaping input goes through all three functions, so a row shows where they agree and where
 * the treatment of line breaks and tabs sets them apart.
 */
#include "pkg/ui/recorded_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::ui {
namespace {

struct EscapeCase {
  std::string name;
  // A std::string rather than a C string, so that the NUL case can hold a zero byte in the middle;
  // its length is given as 4.
  std::string in;
  std::string text;   // RecordedText
  std::string lines;  // RecordedLines
  std::string cell;   // RecordedCell
};

TEST(RecordedTextTest, ControlsAreShownNotExecuted) {
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\x9b31m" would read the 31 as part of the escape. In the overlong row, 0xC0 cannot start a
  // sequence and 0xAF is a continuation byte, so each is escaped alone.
  const EscapeCase cases[] = {
      {"plain", "src/a.txt", "src/a.txt", "src/a.txt", "src/a.txt"},
      {"colour sequence", "x\x1b[31mred", "x\\x1b[31mred", "x\\x1b[31mred", "x\\x1b[31mred"},
      {"title-setting OSC with BEL", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07", "\\x1b]0;pwned\\x07",
       "\\x1b]0;pwned\\x07"},
      {"line breaks and tab", "a\nb\r\nc\td", "a\\x0ab\\x0d\\x0ac\\x09d", "a\nb\r\nc\td",
       "a b c d"},
      {"lone CR", "a\rb", "a\\x0db", "a\rb", "a b"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f", "a\\x00b\\x7f", "a\\x00b\\x7f"},
      // U+009B is a one-character CSI on terminals that honour C1 codes.
      {"C1 CSI as UTF-8",
       "a\xc2\x9b"
       "31m",
       "a\\u009b31m", "a\\u009b31m", "a\\u009b31m"},
      {"raw C1 byte, not UTF-8",
       "a\x9b"
       "31m",
       "a\\x9b31m", "a\\x9b31m", "a\\x9b31m"},
      {"truncated sequence", "a\xe2\x82", "a\\xe2\\x82", "a\\xe2\\x82", "a\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
      {"multi-byte text kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordedText(c.in), c.text);
    EXPECT_EQ(RecordedLines(c.in), c.lines);
    EXPECT_EQ(RecordedCell(c.in), c.cell);
  }
}

TEST(RecordedTextTest, CutsKeepWholeCharacters) {
  struct Case {
    std::string name;
    std::string in;
    size_t longer_than;
    size_t keep;
    std::string want;
  };
  // With the default suffix, 22 kept bytes and 3 dots come to 25, so a cut text is no longer than
  // the longest one left whole.
  const std::string p25(25, 'p');
  // In the four-byte row, end is 2 and the character would take it to 6, past keep, so three bytes
  // of the budget go unused.
  const Case cases[] = {
      {"at the limit stays whole", p25, 25, 22, p25},
      {"one byte over is cut", p25 + "q", 25, 22, std::string(22, 'p') + "..."},
      {"empty", "", 8, 5, ""},
      // "abcd" then a two-byte é straddling byte 5: it moves out whole.
      {"two-byte character on the cut", "abcd\xc3\xa9xyz", 8, 5, "abcd..."},
      {"two-byte character ending on the cut", "abc\xc3\xa9xyzw", 8, 5, "abc\xc3\xa9..."},
      {"four-byte character on the cut", "ab\xf0\x9f\x93\x9cxyzw", 8, 5, "ab..."},
      {"invalid bytes count one each", "ab\xff\xff\xffxyzw", 8, 5, "ab\xff\xff\xff..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutText(c.in, c.longer_than, c.keep), c.want);
  }
  // Another suffix replaces the dots; the budgets stay those of the text.
  EXPECT_EQ(CutText("abcd\xc3\xa9xyz", 8, 5, "\xe2\x80\xa6"), "abcd\xe2\x80\xa6");
  // Eight bytes are not more than 8, so no suffix is added.
  EXPECT_EQ(CutText("abcdefgh", 8, 5, "\xe2\x80\xa6"), "abcdefgh");
}

}  // namespace
}  // namespace quirn::ui
