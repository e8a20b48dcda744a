/*
 * Tests the ignore rules at two levels: tables of pattern, text and verdict go straight to the
 * wildcard functions, and short lists of ignore lines are compiled into a Matcher that is then
 * asked about paths. The wildcard part also bounds the number of match attempts, not just the
 * verdicts. The Matcher part depends on the order of the lines and on a trailing slash marking a
 * path as a folder.
 */
#include "pkg/gitignore/gitignore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/gitignore/wildmatch.h"

namespace quirn::gitignore {
namespace {

TEST(WildMatchTest, FollowsGitWildmatch) {
  struct Case {
    std::string_view pattern, text;
    bool pathname, want;
  };
  const Case cases[] = {
      {"*.c", "a.c", true, true},
      {"*.c", "d/a.c", true, false},
      {"*.c", "d/a.c", false, true},
      {"?", "/", true, false},
      {"?", "/", false, true},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"**/b", "b", true, true},
      {"a/**", "a/x/y", true, true},
      {"a/**", "a", true, false},
      {"a**b", "a/b", true, false},
      {"a**b", "axyb", true, true},
      {"[abc]", "b", true, true},
      {"[!abc]", "b", true, false},
      {"[^abc]", "d", true, true},
      {"[a-c]x", "bx", true, true},
      {"[]a]", "]", true, true},
      {"[a-]", "-", true, true},
      {"[[:digit:]]", "7", true, true},
      {"[[:bogus:]]", "b", true, false},
      {"a[b", "a[b", true, false},
      {"x\\", "x\\", true, false},
      {"\\*", "*", true, true},
      {"\\*", "a", true, false},
      {"[/]", "/", true, false},
      {"*", "", true, true},
      {"", "", true, true},
      {"", "a", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildMatch(c.pattern, c.text, c.pathname ? WildFlags::kPathname : WildFlags::kNone),
              c.want)
        << c.pattern << " vs " << c.text;
  }
}

// Patterns that make plain backtracking try every way of splitting the text
// between their stars: the verdict is still the right one, and the attempts
// stay within a small multiple of pattern length times text length.
TEST(WildMatchTest, BacktrackingPatternsTakeBoundedWork) {
  // Twelve folders whose names are runs of "a": plain backtracking spends
  // half a minute on one verdict here.
  const std::string a_run(40, 'a');
  std::string deep;
  for (int i = 0; i < 12; ++i) deep += a_run + "/";
  // Rows own their strings, because the joined texts are temporaries that a view would outlive.
  struct Case {
    std::string pattern, text;
    bool pathname, want;
  };
  const Case cases[] = {
      {"**/**/**/**/**/a*a*a*a*a*a*a*b", deep + a_run, true, false},
      {"**/**/**/**/**/a*a*a*a*a*a*a*b", deep + a_run + "b", true, true},
      {"**/**/**/**/**/a*a*a*a*a*a*a*b", deep + a_run + "/x", true, false},
      {"a*a*a*a*a*a*a*a*a*a*b", a_run + a_run, false, false},
      {"*a*a*a*a*a*a*a*a*a*a*", a_run, true, true},
      {"**/a/**/a/**/a/**/a/**/b", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/c", true, false},
  };
  for (const Case& c : cases) {
    int64_t attempts = 0;
    EXPECT_EQ(internal::WildMatchZ(c.pattern.c_str(), c.text, c.pathname, &attempts), c.want)
        << c.pattern << " vs " << c.text;
    // The added ones count the end positions. The first row has 30 pattern bytes and 12 * 41 + 40
    // = 532 text bytes, so it may take 8 * 31 * 533 = 132184 attempts, those answered from the
    // table included.
    const auto bound = static_cast<int64_t>(8 * (c.pattern.size() + 1) * (c.text.size() + 1));
    EXPECT_LE(attempts, bound) << c.pattern << " vs " << c.text;
  }
}

TEST(MatcherTest, SkipsCommentsBlankLinesAndCarriageReturns) {
  const std::vector<std::string> lines = {"# comment", "", "   ", "*.log\r", "\\#hash", "!"};
  Matcher m = Matcher::Compile(lines);
  ASSERT_EQ(m.patterns().size(), 2u);
  EXPECT_EQ(m.patterns()[0].line, "*.log");
  EXPECT_EQ(m.patterns()[0].line_number, 4);
  EXPECT_TRUE(m.Excluded("a.log"));
  EXPECT_TRUE(m.Excluded("#hash"));
  EXPECT_FALSE(m.Excluded("# comment"));
}

TEST(MatcherTest, LastMatchDecidesAndNamesTheLine) {
  Matcher m = Matcher::Compile({"*.log", "!keep.log", "keep.log.d/"});
  Match r = m.Test("x/app.log");
  EXPECT_TRUE(r.excluded);
  EXPECT_EQ(r.line(), "*.log");
  EXPECT_EQ(r.line_number(), 1);
  r = m.Test("keep.log");
  EXPECT_FALSE(r.excluded);
  EXPECT_EQ(r.line(), "");
  // "keep.log.d/" needs a folder, which the caller tells by a slash at the end of the path or by
  // the second argument of Test.
  EXPECT_FALSE(m.Excluded("keep.log.d"));
  EXPECT_TRUE(m.Excluded("keep.log.d/"));
  EXPECT_TRUE(m.Test("keep.log.d", true).excluded);
}

TEST(MatcherTest, AnchoringAndFolders) {
  // A slash at the start or in the middle ties a pattern to the root; one at the end does not, so
  // "build/" also finds "src/build/".
  Matcher m = Matcher::Compile({"/root.txt", "doc/*.txt", "build/"});
  EXPECT_TRUE(m.Excluded("root.txt"));
  EXPECT_FALSE(m.Excluded("sub/root.txt"));
  EXPECT_TRUE(m.Excluded("doc/a.txt"));
  EXPECT_FALSE(m.Excluded("doc/sub/a.txt"));
  EXPECT_FALSE(m.Excluded("x/doc/a.txt"));
  EXPECT_FALSE(m.Excluded("build"));
  EXPECT_TRUE(m.Excluded("build/"));
  EXPECT_TRUE(m.Excluded("src/build/"));
}

TEST(MatcherTest, EverythingBelowAnExcludedFolderUnlessReIncluded) {
  Matcher m = Matcher::Compile({"logs/", "!logs/keep.txt"});
  Match r = m.Test("logs/app/x.txt");
  EXPECT_TRUE(r.excluded);
  EXPECT_EQ(r.line(), "logs/");
  // The file's own match, a negation, outranks the exclusion of its folder.
  EXPECT_FALSE(m.Excluded("logs/keep.txt"));
  EXPECT_TRUE(m.Excluded("logs/other.txt"));
  EXPECT_FALSE(m.Excluded("logs"));
  // A parent re-included by a negation leaves its children included.
  Matcher n = Matcher::Compile({"d", "!d", "f"});
  EXPECT_FALSE(n.Excluded("d/x"));
  EXPECT_TRUE(n.Excluded("d/f"));
}

TEST(MatcherTest, EmptyAndDotMatchNothing) {
  Matcher m = Matcher::Compile({"*"});
  EXPECT_FALSE(m.Excluded(""));
  EXPECT_FALSE(m.Excluded("."));
  EXPECT_TRUE(m.Excluded("a"));
  EXPECT_FALSE(Matcher().Excluded("a"));
}

TEST(MatcherTest, IndexesKeepLineOrder) {
  // Literal names, suffixes and globs each live in their own index; the
  // highest-numbered match across them still decides.
  Matcher m = Matcher::Compile({"a.txt", "*.txt", "!a.*", "a.txt/", "[a]*"});
  EXPECT_TRUE(m.Excluded("a.txt"));
  EXPECT_EQ(m.Test("a.txt").line_number(), 5);
  Matcher n = Matcher::Compile({"[a]*", "!a.*", "*.txt", "!a.txt", "a.txt/"});
  EXPECT_FALSE(n.Excluded("a.txt"));
  EXPECT_TRUE(n.Excluded("a.txt/"));
  EXPECT_TRUE(n.Excluded("b.txt"));
  EXPECT_FALSE(n.Excluded("a.md"));
  EXPECT_TRUE(n.Excluded("ab"));
}

}  // namespace
}  // namespace quirn::gitignore
