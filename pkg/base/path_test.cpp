/*
 * Runs the path routines over tables of inputs and expected results, and compares Abs with the
 * process's real working directory, so the outcome does not depend on where the test is started.
 */
#include "pkg/base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quirn::base::path {
namespace {

TEST(LexicalTest, Clean) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"src//b.txt", "src/b.txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(LexicalTest, Rel) {
  struct Case {
    std::string base;
    std::string target;
    std::string want;  // empty: an error
  };
  // "/proj" against "/project" shows that whole elements are compared, not leading characters. The
  // last three have no answer: "../a" to "b" would have to leave a ".." by name, and the other two
  // mix rooted and relative paths.
  const std::vector<Case> cases = {
      {"/proj", "/proj", "."},
      {"/proj", "/proj/src/a.txt", "src/a.txt"},
      {"/proj/", "/proj/src/../a.txt", "a.txt"},
      {"/proj", "/other/x", "../other/x"},
      {"/proj/deep/er", "/proj", "../.."},
      {"/", "/a", "a"},
      {"/a", "/", ".."},
      {"/proj", "/project", "../project"},
      {"a", "b/c", "../b/c"},
      {".", "a", "a"},
      {"a", "../b", "../../b"},
      {"../a", "../b", "../b"},
      {"../a", "b", ""},
      {"", "/a", ""},
      {"/a", "b", ""},
  };
  for (const Case& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the expectation fails, that is, when got holds a
      // value.
      EXPECT_FALSE(got.has_value()) << c.base << " -> " << c.target << " gave " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.base << " -> " << c.target;
      EXPECT_EQ(*got, c.want) << c.base << " -> " << c.target;
    }
  }
}

TEST(LexicalTest, AbsCleansAbsolutePathsAndJoinsRelativeOnesToTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*Abs("/a//b/../c/"), "/a/c");
  EXPECT_EQ(*Abs("x/./y"), Join(cwd, "x/y"));
  // An empty path stands for the working directory itself.
  EXPECT_EQ(*Abs(""), Clean(cwd));
}

}  // namespace
}  // namespace quirn::base::path
