/*
 * Checks FormatDuration against a table running from zero through the sub-second units to both
 * int64_t limits.
 */
#include "pkg/base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quirn::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsLikeTheUsualDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // In the mixed case, 3723.5 seconds leave 3.5 seconds after 62 whole minutes, which split into
  // 1h and 2m.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2min, "2m0s"},
      {3723500ms, "1h2m3.5s"},
      {-5s, "-5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace quirn::base
