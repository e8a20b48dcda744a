/*
 * Feeds hand-written porcelain text to ParseBlameOutput and checks the resulting lines, so neither
 * a repository nor the git program takes part. The cases cover commit details shared between
 * groups, a header with too few fields, numbers that do not parse, very long content and empty
 * output.
 */
#include <gtest/gtest.h>

#include <string>

#include "pkg/git/git.h"

namespace quirn::git {
namespace {

const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Upper-case digits make the header check prove itself for both cases.
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// The four records belong to kA, kA, kB and kA. The second and the last carry no details and must
// take them from the first. The "previous" line contains a hash but does not start with one, so it
// must not open a record.
TEST(ParseBlameOutputTest, CommitDetailsGivenOnceApplyToEveryGroup) {
  std::string out = kA +
                    " 1 1 2\n"
                    "author Ann\n"
                    "author-mail <ann@example.com>\n"
                    "author-time 1700000000\n"
                    "author-tz +0100\n"
                    "committer Other\n"
                    "summary First change\n"
                    "filename f.c\n"
                    "\tline one\r\n" +
                    kA + " 2 2\n\tline two\n" + kB +
                    " 5 3 1\n"
                    "author Bob\n"
                    "author-mail bob@example.com\n"
                    "author-time soon\n"
                    "summary Second\n"
                    "previous " +
                    kA + " f.c\n\t\tindented\n" + kA + " 3 4 1\n\t\n";
  auto result = ParseBlameOutput("f.c", out);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->Lines.size(), 4u);
  const BlameLine& one = result->Lines[0];
  // The carriage return before the line feed is not part of the content.
  EXPECT_EQ(one.Content, "line one");
  EXPECT_EQ(one.CommitSHA, kA);
  EXPECT_EQ(one.Author, "Ann");
  EXPECT_EQ(one.AuthorEmail, "ann@example.com");
  EXPECT_EQ(base::UnixSeconds(one.Timestamp), 1700000000);
  EXPECT_EQ(one.Summary, "First change");
  const BlameLine& two = result->Lines[1];
  EXPECT_EQ(two.LineNumber, 2);
  EXPECT_EQ(two.OriginalLine, 2);
  EXPECT_EQ(two.Author, "Ann");
  EXPECT_EQ(two.Summary, "First change");
  const BlameLine& three = result->Lines[2];
  EXPECT_EQ(three.CommitSHA, kB);
  EXPECT_EQ(three.OriginalLine, 5);
  EXPECT_EQ(three.LineNumber, 3);
  // Git's marker is the first tab alone; the second belongs to the source line.
  EXPECT_EQ(three.Content, "\tindented");
  EXPECT_EQ(three.AuthorEmail, "bob@example.com");
  EXPECT_TRUE(base::IsZero(three.Timestamp));  // "soon" does not parse
  EXPECT_EQ(result->Lines[3].Author, "Ann");
  EXPECT_EQ(result->Lines[3].Content, "");
}

// The first record is closed by its content line, so nothing is open when the short header
// arrives, and its details must not reach the first commit.
TEST(ParseBlameOutputTest, TwoFieldHeaderIsIgnoredWithItsRecord) {
  std::string out = kA + " 1 1 1\nauthor Ann\nsummary s\n\tkept\n" + kB +
                    " 7\nauthor Bob\nsummary t\n\tdropped\n";
  auto result = ParseBlameOutput("f.c", out);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->Lines.size(), 1u);
  EXPECT_EQ(result->Lines[0].Content, "kept");
  EXPECT_EQ(result->Lines[0].Author, "Ann");
}

TEST(ParseBlameOutputTest, UnparsableNumbersAndLongLines) {
  std::string long_line(200 * 1024, 'x');
  std::string out = kA + " x 3 1\nauthor A\n\t" + long_line + "\n";
  auto result = ParseBlameOutput("f.c", out);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->Lines.size(), 1u);
  // The "x" in the header becomes 0 while the final line number beside it is still read.
  EXPECT_EQ(result->Lines[0].OriginalLine, 0);
  EXPECT_EQ(result->Lines[0].LineNumber, 3);
  EXPECT_EQ(result->Lines[0].Content.size(), long_line.size());
  EXPECT_TRUE(ParseBlameOutput("f.c", "").value().Lines.empty());
}

}  // namespace
}  // namespace quirn::git
