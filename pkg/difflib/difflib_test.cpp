/*
 * Tests the line matcher, the two line splitters and the unified-diff writer. The broadest test
 * replays recorded cases from a JSON file and compares blocks, opcodes, hunks and diff text for
 * each; the others hold small inputs with their answers written out, such as empty lists and
 * missing final newlines.
 */
#include "pkg/difflib/difflib.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quirn::difflib {
namespace {

using Json = nlohmann::json;

// Names other than the three tested fall through to Equal, which is how "equal" itself is read.
Tag TagFrom(const std::string& name) {
  if (name == "replace") return Tag::Replace;
  if (name == "delete") return Tag::Delete;
  if (name == "insert") return Tag::Insert;
  return Tag::Equal;
}

// A step is stored as an array of tag, I1, I2, J1, J2, the field order of OpCode, so the braces
// fill it directly.
OpCode OpFrom(const Json& j) {
  return {TagFrom(j[0].get<std::string>()), j[1].get<size_t>(), j[2].get<size_t>(),
          j[3].get<size_t>(), j[4].get<size_t>()};
}

// The reference matcher's answers, generated once by
// testdata/difflib/make_golden.py.
TEST(SequenceMatcherTest, AgreesWithTheReferenceMatcher) {
  // The directory macro must expand to a string literal, since it is joined to the file name at
  // compile time.
  std::ifstream in(QUIRN_TESTDATA_DIR "/difflib/golden.json");
  ASSERT_TRUE(in);
  const Json cases = Json::parse(in);
  // Without this an empty list of cases would pass with nothing compared.
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The matcher keeps references to a and b, so both are named variables that live as long as it
    // does.
    const auto a = c["a"].get<std::vector<std::string>>();
    const auto b = c["b"].get<std::vector<std::string>>();
    SequenceMatcher matcher(a, b);

    std::vector<Match> blocks;
    for (const Json& m : c["matching_blocks"]) {
      blocks.push_back({m[0].get<size_t>(), m[1].get<size_t>(), m[2].get<size_t>()});
    }
    EXPECT_EQ(matcher.MatchingBlocks(), blocks);

    std::vector<OpCode> ops;
    for (const Json& o : c["opcodes"]) ops.push_back(OpFrom(o));
    EXPECT_EQ(matcher.OpCodes(), ops);

    std::vector<std::vector<OpCode>> grouped;
    for (const Json& g : c["grouped"]) {
      grouped.emplace_back();
      for (const Json& o : g) grouped.back().push_back(OpFrom(o));
    }
    EXPECT_EQ(matcher.GroupedOpCodes(3), grouped);

    // Builds a matcher of its own and uses the default context, which equals the 3 passed to
    // GroupedOpCodes above.
    EXPECT_EQ(UnifiedDiff(a, b, "a/f (from)", "b/f (to)"), c["unified"].get<std::string>());
  }
}

TEST(SplitLinesTest, CutsAfterNewlinesAndEndsTheLastPiece) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(SplitLines(""), (Lines{"\n"}));
  EXPECT_EQ(SplitLines("a"), (Lines{"a\n"}));
  EXPECT_EQ(SplitLines("a\n"), (Lines{"a\n", "\n"}));
  // A carriage return stays part of its line; only the newline cuts.
  EXPECT_EQ(SplitLines("a\r\nb"), (Lines{"a\r\n", "b\n"}));
  EXPECT_EQ(SplitLines("\n\n"), (Lines{"\n", "\n", "\n"}));
}

TEST(SplitLinesKeepEndsTest, LinesAsAPatchHoldsThem) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(SplitLinesKeepEnds(""), Lines{});
  EXPECT_EQ(SplitLinesKeepEnds("a"), (Lines{"a"}));
  EXPECT_EQ(SplitLinesKeepEnds("a\n"), (Lines{"a\n"}));
  EXPECT_EQ(SplitLinesKeepEnds("a\r\nb"), (Lines{"a\r\n", "b"}));
  EXPECT_EQ(SplitLinesKeepEnds("\n\n"), (Lines{"\n", "\n"}));
}

TEST(UnifiedDiffTest, ALineWithoutNewlineIsMarked) {
  struct Case {
    std::string name, before, after, want;
  };
  // "a\n" and "a" are different strings to the matcher, so a lost newline shows up as a removed
  // and an added line.
  const Case cases[] = {
      {"newline lost", "a\n", "a", "@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
      {"newline added", "x\na", "x\na\n",
       "@@ -1,2 +1,2 @@\n x\n-a\n\\ No newline at end of file\n+a\n"},
      {"unchanged last line without one", "a\nz", "b\nz",
       "@@ -1,2 +1,2 @@\n-a\n+b\n z\n\\ No newline at end of file\n"},
      {"new file", "", "a\nb", "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n"},
      {"emptied", "a\n", "", "@@ -1 +0,0 @@\n-a\n"},
  };
  for (const Case& c : cases) {
    // The file headers are put before each expected text, so this table can hold only pairs that
    // differ.
    EXPECT_EQ(UnifiedDiff(SplitLinesKeepEnds(c.before), SplitLinesKeepEnds(c.after), "a", "b"),
              "--- a\n+++ b\n" + c.want)
        << c.name;
  }
}

TEST(UnifiedRangeTest, OneLineEmptyAndLonger) {
  struct Case {
    size_t start, stop;
    std::string want;
  };
  for (const Case& c : {Case{0, 1, "1"}, Case{4, 5, "5"}, Case{0, 0, "0,0"}, Case{3, 3, "3,0"},
                        Case{0, 3, "1,3"}, Case{9, 16, "10,7"}}) {
    EXPECT_EQ(UnifiedRange(c.start, c.stop), c.want) << c.start << "," << c.stop;
  }
}

TEST(SequenceMatcherTest, EmptySequences) {
  const std::vector<std::string> none;
  const std::vector<std::string> one = {"x\n"};
  SequenceMatcher both_empty(none, none);
  EXPECT_EQ(both_empty.OpCodes(), std::vector<OpCode>{});
  EXPECT_TRUE(both_empty.GroupedOpCodes().empty());
  EXPECT_EQ(UnifiedDiff(none, none, "a", "b"), "");
  // The only block is the sentinel {0, 1, 0}, and the gap before it becomes the Insert.
  SequenceMatcher insert(none, one);
  EXPECT_EQ(insert.OpCodes(), (std::vector<OpCode>{{Tag::Insert, 0, 0, 0, 1}}));
  EXPECT_EQ(UnifiedDiff(none, one, "a", "b"), "--- a\n+++ b\n@@ -0,0 +1 @@\n+x\n");
}

}  // namespace
}  // namespace quirn::difflib
