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

}  // namespace
}  // namespace quirn::base
