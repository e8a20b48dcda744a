/*
 * Pins down the exact text produced by the formatting functions, mostly through tables of input
 * and expected output. The quoting and decoding tests cover the same classes of malformed UTF-8
 * from two sides, as escaped text and as rune and size. The float table fixes where exponent form
 * begins, and the value tests build on that for numbers nested in JSON. A change to any expected
 * string here is a change to message text.
 */
#include "pkg/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quirn::base {
namespace {

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    // A std::string rather than a C string, so that the entry with an embedded NUL can give its
    // length of 7 and is not cut at "nul".
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path", R"("C:\\path")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Printable Unicode stays as it is.
      {"héllo wörld ✓ 日本語 😀", R"("héllo wörld ✓ 日本語 😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a genuine U+FFFD is printable
      // Invalid UTF-8: each bad byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      // Non-printable runes.
      {"\u00a0", R"("\u00a0")"},          // no-break space
      {"\u200b", R"("\u200b")"},          // zero-width space (format)
      {"\u2028", R"("\u2028")"},          // line separator
      {"\u0085", R"("\u0085")"},          // C1 control
      {"\ue000", R"("\ue000")"},          // private use
      {"\U000e0001", R"("\U000e0001")"},  // language tag (format)
      {"\U0010ffff", R"("\U0010ffff")"},  // noncharacter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(DecodeRuneTest, StepsOverBadBytes) {
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_EQ(DecodeRune("A").rune, U'A');
  // The trailing "!" checks that only the two bytes of the first rune are consumed.
  EXPECT_EQ(DecodeRune("é!").rune, U'é');
  EXPECT_EQ(DecodeRune("é!").size, 2u);
  EXPECT_EQ(DecodeRune("😀").rune, U'😀');
  EXPECT_EQ(DecodeRune("😀").size, 4u);
  // In order: a stray continuation byte, a lead byte that is always overlong, an overlong
  // three-byte form, a truncated sequence and an overlong four-byte form. Each must consume one
  // byte only, however long the lead byte claims the sequence is.
  for (const char* bad : {"\x80", "\xc1\x81", "\xe0\x80\x80", "\xe2\x82", "\xf0\x8f\xbf\xbf"}) {
    const DecodedRune d = DecodeRune(bad);
    EXPECT_EQ(d.rune, kRuneError) << Quote(bad);
    EXPECT_EQ(d.size, 1u) << Quote(bad);
  }
}

TEST(FormatFloatTest, ShortestWithExponentOutsideMinus4To5) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs around each limit matter most: 0.0001 stays fixed while 0.00001 does not, and 999999
  // stays fixed while 1e6 does not. Negative zero keeps its sign, exponents get a third digit only
  // when they need it, and the largest and smallest positive doubles must still round-trip.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.000015, "1.5e-05"},
      {0.00001, "1e-05"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  }
}

TEST(FormatValueTest, PlainForms) {
  using nlohmann::json;
  struct Case {
    json in;
    const char* want;
  };
  // 1000000 and 1e6 are equal in value but stored as integer and float, so they print differently.
  // 18446744073709551615 is 2^64 - 1 and fits only the unsigned type. Braced lists of pairs that
  // start with a string become objects, which is why the arrays are spelled json::array.
  const Case cases[] = {
      {nullptr, "<nil>"},
      {true, "true"},
      {"text with \"quotes\"", "text with \"quotes\""},
      {42, "42"},
      {-7, "-7"},
      {json(18446744073709551615u), "18446744073709551615"},
      {1000000, "1000000"},
      {1e6, "1e+06"},
      {1.5e-05, "1.5e-05"},
      {json::array(), "[]"},
      {json::object(), "map[]"},
      {json::array({1, "two", 3.5, nullptr}), "[1 two 3.5 <nil>]"},
      {json::array({json::array({1, 2}), json::array()}), "[[1 2] []]"},
      {json{{"b", 2}, {"a", "x"}}, "map[a:x b:2]"},
      {json{{"outer", {{"z", json::array({1, 2})}, {"y", nullptr}}}},
       "map[outer:map[y:<nil> z:[1 2]]]"},
      {json::array({json{{"k", "v"}}, 1e21}), "[map[k:v] 1e+21]"},
      {json::binary({1, 2, 255}), "[1 2 255]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.in), c.want) << c.in.dump();
  }
}

TEST(FormatValueTest, OrderedObjectsPrintKeysAscending) {
  nlohmann::ordered_json value;
  // ordered_json keeps insertion order, so adding zeta first, and y before x, shows that sorting
  // happens in the formatter and at each level.
  value["zeta"] = 1;
  value["alpha"] = nlohmann::ordered_json{{"y", 2}, {"x", 1}};
  EXPECT_EQ(FormatValue(value), "map[alpha:map[x:1 y:2] zeta:1]");
}

TEST(FormatValueTest, NumbersAsFloat64) {
  // 123456 has decimal exponent 5 and reads the same in both modes; only 1000000, with exponent 6,
  // changes.
  const auto value = nlohmann::json::parse(R"({"n": 1000000, "m": 123456, "f": 0.5, "u": [7]})");
  EXPECT_EQ(FormatValue(value, Numbers::kAsFloat64), "map[f:0.5 m:123456 n:1e+06 u:[7]]");
  EXPECT_EQ(FormatValue(value), "map[f:0.5 m:123456 n:1000000 u:[7]]");
}

TEST(IsPrintTest, Categories) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  // Marks count as printable even though they show only together with a preceding character.
  EXPECT_TRUE(IsPrint(U'\u0301'));  // combining acute (mark)
  EXPECT_TRUE(IsPrint(U'€'));
  EXPECT_FALSE(IsPrint(U'\t'));
  EXPECT_FALSE(IsPrint(U'\u3000'));  // ideographic space
  EXPECT_FALSE(IsPrint(U'\u0378'));  // unassigned
  // Built from a number because no character literal can name a value above U+10FFFF.
  EXPECT_FALSE(IsPrint(char32_t{0x110000}));
}

}  // namespace
}  // namespace quirn::base
