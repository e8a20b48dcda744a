/*
 * Checks the reading of repeated, quoted, empty and absent keys from a small written file, and the
 * failure on a missing one.
 */
#include "pkg/base/os_release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/files.h"

namespace quirn::base {
namespace {

using ::testing::ElementsAre;

TEST(OSReleaseTest, ValuesOfOneKeyInOrderWithoutQuotes) {
  const std::string dir = MakeTempDir("", "os-release-").value();
  const std::string path = dir + "/os-release";
  // XVERSION and the indented VERSION must not match, as the key has to open the line; the last
  // line also lacks a newline.
  ASSERT_TRUE(WriteFileAtomic(path,
                              "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"\"\n"
                              "VERSION=12 (bookworm)\nXVERSION=no\n VERSION=no",
                              0644));
  EXPECT_THAT(OSReleaseValues(path, "VERSION").value(), ElementsAre("", "12 (bookworm)"));
  EXPECT_THAT(OSReleaseValues(path, "VERSION_ID").value(), ElementsAre("12"));
  EXPECT_TRUE(OSReleaseValues(path, "ID").value().empty());
  EXPECT_FALSE(OSReleaseValues(dir + "/missing", "VERSION"));
  (void)RemoveAll(dir);
}

}  // namespace
}  // namespace quirn::base
