#include "pkg/base/buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::base {
namespace {

TEST(ReserveLargeTest, KeepsContentAndMakesRoom) {
  struct Case {
    std::string start;
    size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 16},
      {"", size_t{9} << 20},                  // large enough for the advice
      {std::string(1000, 'x'), size_t{20} << 20},  // content moved into the large buffer
      {std::string(100, 'y'), 10},            // already larger: nothing shrinks
  };
  for (const Case& c : cases) {
    std::string s = c.start;
    ReserveLarge(s, c.want);
    EXPECT_EQ(s, c.start);
    EXPECT_GE(s.capacity(), c.want);
    // The whole buffer is usable once advised.
    s.resize(s.capacity(), 'z');
    EXPECT_EQ(s.substr(0, c.start.size()), c.start);
    if (s.size() > c.start.size()) {
      EXPECT_EQ(s.back(), 'z');
    }
  }
}

}  // namespace
}  // namespace quirn::base
