/*
 * Table tests for splitting a file argument and for resolving its version. Rows run under a trace
 * made from their input, so a failure names the row. Error messages are compared in full, which
 * makes their exact wording part of the contract.
 */
#include "cmd/version_spec.h"

#include <gtest/gtest.h>

#include <string>

namespace quirn::cmd {
namespace {

// "main.go@" keeps an empty version while "main.go" gets "head"; the two differ here and meet
// again only in resolveVersion, which takes both as the newest.
TEST(VersionSpecTest, ParseSplitsAtTheFirstAt) {
  struct Case {
    std::string arg, file, version;
  };
  const Case cases[] = {
      {"main.go", "main.go", "head"},
      {"main.go@", "main.go", ""},
      {"main.go@3", "main.go", "3"},
      {"a.txt@1@2", "a.txt", "1@2"},
      {"node_modules/@scope/pkg.json", "node_modules/", "scope/pkg.json"},
      {"@", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    FileVersion got = parseFileVersion(c.arg);
    EXPECT_EQ(got.File, c.file);
    EXPECT_EQ(got.Version, c.version);
  }
}

// The two 19-digit rows sit on either side of the int64_t limits: the lowest value still parses
// and is out of range, while one past the highest does not parse and is an unsupported format.
TEST(VersionSpecTest, ResolveTable) {
  struct Case {
    std::string version;
    int64_t n;
    int64_t index;  // -1: an error
    std::string error;
  };
  const Case cases[] = {
      {"", 5, 4, ""},
      {"head", 5, 4, ""},
      {"head~1", 5, 3, ""},
      {"head~1", 2, 0, ""},
      {"head~1", 1, -1, "no previous version"},
      {"1", 5, 0, ""},
      {"3", 5, 2, ""},
      {"+3", 5, 2, ""},
      {"5", 5, 4, ""},
      {"0", 5, -1, "version 0 out of range (1-5)"},
      {"-1", 5, -1, "version -1 out of range (1-5)"},
      {"6", 5, -1, "version 6 out of range (1-5)"},
      {"-9223372036854775808", 5, -1, "version -9223372036854775808 out of range (1-5)"},
      {"9223372036854775808", 5, -1, "unsupported version format: 9223372036854775808"},
      {"head~2", 5, -1, "unsupported version format: head~2"},
      {"HEAD", 5, -1, "unsupported version format: HEAD"},
      {"latest", 5, -1, "unsupported version format: latest"},
      {"1@2", 5, -1, "unsupported version format: 1@2"},
      {" 3", 5, -1, "unsupported version format:  3"},
      {"3 ", 5, -1, "unsupported version format: 3 "},
      {"+", 5, -1, "unsupported version format: +"},
      {"0x3", 5, -1, "unsupported version format: 0x3"},
      {"head", 0, -1, "no versions available"},
      {"garbage", 0, -1, "no versions available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " of " + std::to_string(c.n));
    auto got = resolveVersion(c.version, c.n);
    // Index 0 is a valid result, as for "1" of 5, so only a negative index marks an error row.
    if (c.index >= 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.index);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quirn::cmd
