/*
 * Checks how the four build values fall back and how they look when joined for display. The table
 * test feeds Resolve settings and version-file text directly, so it covers combinations that one
 * binary cannot hold at once. The second test reads the values compiled into the test binary
 * through the public accessors, so it has to change together with the version file.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quirn::buildinfo {
namespace {

TEST(ResolveTest, FallsBackFieldByField) {
  struct Case {
    const char* name;
    Info settings;
    std::string_view embedded;
    Info want;
  };
  const Case cases[] = {
      {"nothing set", {}, "0.7.1\n", {"0.7.1", "dev", "dev", "dev"}},
      {"file with blanks around", {}, "  0.7.1 \r\n\t", {"0.7.1", "dev", "dev", "dev"}},
      {"empty file", {}, "", {"0.0.0-dev", "dev", "dev", "dev"}},
      {"blank file", {}, " \n", {"0.0.0-dev", "dev", "dev", "dev"}},
      {"all set",
       {"0.8.0", "210", "0123456789abcdef0123456789abcdef01234567", "2026-05-07T21:30:36Z"},
       "0.7.1\n",
       {"0.8.0", "210", "0123456789abcdef0123456789abcdef01234567", "2026-05-07T21:30:36Z"}},
      {"only the number", {"", "7", "", ""}, "0.7.1\n", {"0.7.1", "7", "dev", "dev"}},
  };
  // The four fields are compared one by one, so a failure names the field as well as the case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Info got = Resolve(c.settings, c.embedded);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.build_number, c.want.build_number);
    EXPECT_EQ(got.git_commit, c.want.git_commit);
    EXPECT_EQ(got.build_date, c.want.build_date);
  }
}

// The test build passes no settings, so it shows the version file's text and
// the commit of the checkout it was built from ("dev" outside one).
TEST(BuiltInfoTest, ThisBuildReportsTheVersionFileAndItsCheckout) {
  EXPECT_EQ(Version(), "0.7.1");
  EXPECT_EQ(BuildNumber(), "dev");
  // MatchesRegex has to match the whole string, so a hash longer or shorter than 12 hex digits
  // fails.
  EXPECT_THAT(GitCommit(), testing::MatchesRegex("dev|[0-9a-f]{12}"));
  EXPECT_EQ(BuildDate(), "dev");
  EXPECT_EQ(VersionWithBuild(), "0.7.1+dev");
  EXPECT_EQ(UserAgent(), "quirn-cli/0.7.1 (linux; amd64)");
}

}  // namespace
}  // namespace quirn::buildinfo
