#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace quirn::base {
namespace {

TEST(StringsTest, TrimSpaceRemovesAsciiWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},       {" \t\n\r\v\f", ""}, {"  a b  ", "a b"},
      {"\na\n", "a"}, {"x", "x"},          {"\xc2\xa0y\xc2\xa0", "\xc2\xa0y\xc2\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(StringsTest, CutAtCharBoundaryNeverEndsInsideASequence) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},          // é across the limit
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},  // é ends at the limit
      {"a\xe2\x82\xac", 3, "a"},        // € cut after two of its bytes
      {"\xf0\x9f\x98\x80z", 3, ""},     // an emoji inside the first bytes
      {"\xf0\x9f\x98\x80z", 4, "\xf0\x9f\x98\x80"},
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},  // not UTF-8: cut at the limit
  };
  for (const Case& c : cases) EXPECT_EQ(CutAtCharBoundary(c.in, c.max), c.want) << c.in;
}

TEST(StringsTest, ValidUTF8AcceptsWellFormedTextOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"bad\xffname", false},              // never a UTF-8 byte
      {"\x80", false},                     // a stray continuation byte
      {"\xc0\xaf", false},                // overlong "/"
      {"\xe0\x80\xaf", false},           // overlong, three bytes
      {"\xed\xa0\x80", false},           // a surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\xe2\x82", false},                // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.text;
  size_t pos = 0;
  EXPECT_EQ(NextCodePoint("\xe2\x82\xacx", pos), std::optional<char32_t>(0x20ac));
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(NextCodePoint("\xe2\x82\xacx", pos), std::optional<char32_t>('x'));
  pos = 1;
  EXPECT_EQ(NextCodePoint("a\xff", pos), std::nullopt);
  EXPECT_EQ(pos, 1u);
}

}  // namespace
}  // namespace quirn::base
