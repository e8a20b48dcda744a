/*
 * Checks the age, parsing, wrapping and timestamp functions against inputs with exact results.
 * Ages are measured on a fake clock, so the limits between units can be hit to the millisecond.
 * The wrapping tests also decode the output character by character to show that no cut fell inside
 * one. The timestamp test changes the TZ variable of the whole process while it runs.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/tui/format.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;

TEST(FormatRelativeTimeTest, Ages) {
  base::FakeClock clock;
  const base::Time now = clock.Now();
  struct Case {
    // Subtracted from now, so the negative ages at the end of the table lie in the future.
    std::chrono::system_clock::duration age;
    std::string want;
  } cases[] = {
      {0s, "just now"},
      {59s, "just now"},
      {59s + 999ms, "just now"},
      {60s, "1 minute ago"},
      {119s, "1 minute ago"},
      {120s, "2 minutes ago"},
      {59min + 59s, "59 minutes ago"},
      {1h, "1 hour ago"},
      {2h + 59min, "2 hours ago"},
      {24h, "1 day ago"},
      {47h, "1 day ago"},
      {29 * 24h + 23h, "29 days ago"},
      {30 * 24h, "1 month ago"},
      {59 * 24h, "1 month ago"},
      {60 * 24h, "2 months ago"},
      {364 * 24h, "12 months ago"},
      {365 * 24h, "1 year ago"},
      {730 * 24h, "2 years ago"},
      {-1s, "just now"},
      {-400 * 24h, "just now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRelativeTime(now - c.age, clock), c.want);
  }
  // The zero time lies two thousand years back; it must not overflow.
  EXPECT_TRUE(formatRelativeTime(base::kZeroTime, clock).ends_with(" years ago"));
}

TEST(ParseTimeStringTest, RFC3339Only) {
  struct Case {
    std::string text;
    bool ok;
    int64_t unix_millis;
  } cases[] = {
      {"2024-05-01T10:00:00Z", true, 1714557600000},
      {"2024-05-01T10:00:00.250Z", true, 1714557600250},
      {"2024-05-01T12:00:00+02:00", true, 1714557600000},
      {"", false, 0},
      {"2024-05-01", false, 0},
      {"2024-05-01T10:00:00", false, 0},
      {"yesterday", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [t, ok] = parseTimeString(c.text);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(base::UnixMillis(t), c.unix_millis);
    } else {
      // For a refused text the table's unix_millis is not compared; the zero time is expected
      // instead.
      EXPECT_TRUE(base::IsZero(t));
    }
  }
}

// A line longer than 10 bytes is taken apart into words, which is why its runs of blanks collapse
// and twelve blanks give nothing, while a line that fits keeps its blanks.
TEST(WrapTextTest, Width10) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"fits", "abcdefghij", "abcdefghij"},
      {"three words", "abcd efgh ijkl", "abcd efgh\nijkl"},
      {"long word cut once", std::string(25, 'x'),
       std::string(10, 'x') + "\n" + std::string(15, 'x')},
      {"blank line vanishes", std::string(12, ' '), ""},
      {"trailing empty lines go", "ab\n\n\n", "ab"},
      {"inner empty lines stay", "ab\n\ncd", "ab\n\ncd"},
      {"word of the width", "abcdefghij klm nopqrstu", "abcdefghij\nklm\nnopqrstu"},
      {"late long word whole", "ab cdefghijklmnop", "ab\ncdefghijklmnop"},
      {"runs of blanks collapse", "  ab    cd   efgh ij  ", "ab cd efgh\nij"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrapText(c.text, 10), c.want);
  }
}

TEST(WrapTextTest, NeverSplitsACharacter) {
  // Seven characters of three bytes each: the cut falls on the boundary
  // before the width, and what is left stands whole.
  const std::string text = "日本語テキスト";
  // Width 4 has room for one character of three bytes, since a second would end at 6.
  const std::string wrapped = wrapText(text, 4);
  EXPECT_EQ(wrapped, "日\n本語テキスト");
  // The doubled text has 43 bytes, over the largest width tried, so each round re-flows it. Up to
  // width 20 the first word is cut; from 21 on it comes out whole.
  for (int width = 0; width <= 25; ++width) {
    SCOPED_TRACE(width);
    const std::string w = wrapText(text + " " + text, width);
    for (size_t i = 0; i < w.size();) {
      const auto rune = base::DecodeRune(std::string_view(w).substr(i));
      ASSERT_NE(rune.rune, base::kRuneError) << w;
      i += rune.size;
    }
  }
  // A first character wider than the width stands whole.
  EXPECT_EQ(wrapText("日本 x", 2), "日\n本\nx");
}

TEST(FormatTimestampTest, LocalClockTime) {
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(formatTimestamp(*base::ParseRFC3339("2024-03-05T07:08:09Z")), "2024-03-05 07:08:09");
  // The sign in Etc zone names is reversed: GMT-2 is two hours ahead of UTC, so 23:08 becomes
  // 01:08 on the next day.
  setenv("TZ", "Etc/GMT-2", 1);
  EXPECT_EQ(formatTimestamp(*base::ParseRFC3339("2024-03-05T23:08:09Z")), "2024-03-06 01:08:09");
  unsetenv("TZ");
}

}  // namespace
}  // namespace quirn::tui
