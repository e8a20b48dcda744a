#include "pkg/service/ask/filename_match.h"

#include <gtest/gtest.h>

namespace quirn::ask {
namespace {

TEST(MatchFileNameTest, FollowsShellRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.go", "main.go", true},
      {"*.go", "util.go.txt", false},
      {"*", "", true},
      {"*", "a/b", false},  // a star never crosses "/"
      {"src/*.go", "src/main.go", true},
      {"src/*.go", "src/x/main.go", false},
      {"*/*", "a/b", true},
      {"pkg/auth/*", "pkg/auth/login.go", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"?.md", "b.md", true},
      {"?.md", "/.md", false},
      {"??", "é!", true},  // one character, not one byte
      {"[a-c]*.md", "b.md", true},
      {"[a-c]*.md", "d.md", false},
      {"[^a-c]*.md", "d.md", true},
      {"[^a-c]*.md", "a.md", false},
      {"x[/]y", "x/y", false},  // nor does a set
      {"[abc]", "b", true},
      {"[é-ë]", "ê", true},
      {"\\*.go", "*.go", true},
      {"\\*.go", "a.go", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"main.go", "main.go", true},
      {"main.go", "Main.go", false},
      // Malformed: nothing matches, not even a name the valid part would.
      {"[", "[", false},
      {"[", "a", false},
      {"[]", "]", false},
      {"[^]", "a", false},
      {"[z-a]", "m", false},
      {"[-a]", "-", false},
      {"a[", "a", false},
      {"*.go\\", "x.go", false},
      {"x*[", "xyz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchFileName(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(MatchFileNameTest, ManyStarsOverALongNameAnswerQuickly) {
  // Each star takes its earliest place: no retrying every split.
  const std::string name(4000, 'a');
  EXPECT_FALSE(MatchFileName("*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(MatchFileName("*a*a*a*a*a*a*a*a*a*a*a*a", name));
}

}  // namespace
}  // namespace quirn::ask
