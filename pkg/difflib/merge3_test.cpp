/*
 * Runs tables of base, ours and theirs through the three-way merge and through the count of
 * overlapping edits. The two differ on edits to neighbouring lines: the merge reports a conflict,
 * while the overlap count stays at zero. The second table is also run with the sides swapped.
 */
#include "pkg/difflib/merge3.h"

#include <gtest/gtest.h>

namespace quirn::difflib {
namespace {

TEST(Merge3Test, CombinesBothSidesEditsAndKeepsBothVersionsOfAConflict) {
  struct Case {
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
    const char* want;
    size_t conflicts;
  };
  // In the adjacent-lines case no base line survives on both sides, so the whole text is one
  // region and both versions are written out. In the case without a final newline, the merge works
  // on lines that all end in one, then drops the last because the result ends with theirs' last
  // line, which had none.
  const Case cases[] = {
      {"different lines", "l1\nl2\nl3\n", "l1\nl2\nL3 ours\n", "L1 theirs\nl2\nl3\n",
       "L1 theirs\nl2\nL3 ours\n", 0},
      {"only ours changed", "a\nb\n", "a\nB\n", "a\nb\n", "a\nB\n", 0},
      {"only theirs changed", "a\nb\n", "a\nb\n", "A\nb\n", "A\nb\n", 0},
      {"the same edit on both sides", "a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", "a\nX\nc\n", 0},
      {"ours already holds theirs", "a\nb\nc\n", "A\nb\nC\n", "A\nb\nc\n", "A\nb\nC\n", 0},
      {"insertions at both ends", "m\n", "top\nm\n", "m\nbottom\n", "top\nm\nbottom\n", 0},
      {"a deletion and an edit elsewhere", "a\nb\nc\nd\n", "a\nc\nd\n", "a\nb\nc\nD\n", "a\nc\nD\n",
       0},
      {"same line changed differently", "version = 1\n", "version = 2\n", "version = 10\n",
       "version = 2\nversion = 10\n", 1},
      {"no final newline kept", "a\nm\nb", "A\nm\nb", "a\nm\nB", "A\nm\nB", 0},
      {"adjacent lines are one region", "a\nb\n", "A\nb\n", "a\nB\n", "A\nb\na\nB\n", 1},
      {"empty base", "", "ours\n", "theirs\n", "ours\ntheirs\n", 1},
  };
  for (const Case& c : cases) {
    const Merge3Result got = Merge3(c.base, c.ours, c.theirs);
    EXPECT_EQ(got.text, c.want) << c.name;
    // The count is checked apart from the text, which alone does not show whether a region was a
    // conflict.
    EXPECT_EQ(got.conflicts, c.conflicts) << c.name;
  }
}

TEST(OverlappingEditsTest, CountsOnlyEditsThatTouchTheSameBaseLines) {
  struct Case {
    const char* name;
    const char* base;
    const char* ours;
    const char* theirs;
    size_t want;
  };
  // An insertion is an empty base range. Before changed line [1, 2) it is [1, 1) and falls inside,
  // so it counts; after that line it is [2, 2) and does not.
  const Case cases[] = {
      {"same line changed differently", "name = x\nversion = 1\n", "name = x\nversion = 2\n",
       "name = x\nversion = 10\n", 1},
      {"the same edit on both sides", "a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", 1},
      {"different lines", "l1\nl2\nl3\n", "l1\nl2\nL3\n", "L1\nl2\nl3\n", 0},
      {"adjacent lines", "a\nb\nc\n", "a\nB\nc\n", "a\nb\nC\n", 0},
      {"insertions at the same place", "a\nb\n", "a\nours\nb\n", "a\ntheirs\nb\n", 1},
      {"insertions at different places", "a\nb\n", "top\na\nb\n", "a\nb\nbottom\n", 0},
      {"insertion just before a changed line", "a\nb\n", "a\nnew\nb\n", "a\nB\n", 1},
      {"insertion just after a changed line", "a\nb\nc\n", "a\nb\nnew\nc\n", "a\nB\nc\n", 0},
      {"deletion inside a range the other changed", "a\nb\nc\nd\n", "a\nd\n", "a\nb\nC\nd\n", 1},
      {"two regions, one shared", "1\n2\n3\n4\n5\n", "1\nX\n3\n4\nY\n", "1\nZ\n3\n4\n5\n", 1},
      {"both sides edited twice, both shared", "1\n2\n3\n4\n5\n", "1\nX\n3\n4\nY\n",
       "1\nZ\n3\n4\nW\n", 2},
      {"one side unchanged", "a\nb\n", "a\nb\n", "A\nB\n", 0},
      {"both created the text", "", "ours\n", "theirs\n", 1},
      {"last line without newline", "a\nb", "a\nB", "a\nbb", 1},
  };
  // The function counts edits of its second argument, so one wide edit meeting two separate ones
  // would give 1 one way and 2 the other. These cases pair up evenly, and a new one must too.
  for (const Case& c : cases) {
    EXPECT_EQ(OverlappingEdits(c.base, c.ours, c.theirs), c.want) << c.name;
    // Which side is ours does not matter.
    EXPECT_EQ(OverlappingEdits(c.base, c.theirs, c.ours), c.want) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace quirn::difflib
