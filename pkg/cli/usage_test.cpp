// Usage texts against golden files, byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pkg/cli/command.h"
#include "pkg/cli/testing_tree.h"

namespace quirn::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestTree;

std::string ReadGolden(const std::string& name) {
  std::ifstream file(std::string(QUIRN_TESTDATA_DIR) + "/cli/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct GoldenCase {
  std::string command;  // path below the root
  std::string golden;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.golden; }

class UsageGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(UsageGoldenTest, MatchesTheGolden) {
  TestTree tree;
  EXPECT_EQ(tree.Find(GetParam().command).UsageText(), ReadGolden(GetParam().golden));
}

INSTANTIATE_TEST_SUITE_P(QuirnShapedTree, UsageGoldenTest,
                         ::testing::Values(
                             // A group: no use line of its own, visible children by name, the
                             // closing line.
                             GoldenCase{"ignore", "usage_group.golden"},
                             // A leaf with an example, local flags of every type (one shadowing a
                             // global one, which is left out of the global flags) and a default.
                             GoldenCase{"history", "usage_leaf.golden"},
                             // A runnable command with children and no " [flags]".
                             GoldenCase{"completion", "usage_no_flags_in_use_line.golden"},
                             GoldenCase{"web projects delete", "usage_aliases.golden"}));

TEST(UsageTest, ASharedLocalFlagHidesTheGlobalOne) {
  TestTree tree;
  const std::string usage = tree.Find("init").UsageText();
  EXPECT_THAT(
      usage,
      HasSubstr("\nFlags:\n  -d, --debug      enable debug logging (persisted to config)\n"));
  EXPECT_THAT(usage, Not(HasSubstr("debug output")));
}

TEST(UsageTest, HiddenFlagsAreLeftOut) {
  TestTree tree;
  tree.root->PersistentFlags().Bool("trace", 0, false, "trace everything").SetHidden();
  tree.Find("status").Flags().Text("format", 0, "table", "output format").SetHidden();
  const std::string usage = tree.Find("status").UsageText();
  EXPECT_THAT(usage, Not(HasSubstr("trace")));
  EXPECT_THAT(usage, Not(HasSubstr("format")));
  ASSERT_TRUE(tree.Run({"status", "--trace", "--format=json"}));
  EXPECT_EQ(tree.Find("status").LookupFlag("format")->Text(), "json");
}

TEST(UsageTest, ALongHelpOpensTheCommandsOwnHelp) {
  TestTree tree;
  Command& account = tree.root->AddCommand({.use = "account",
                                            .short_help = "Manage the account",
                                            .long_help = "Manage the account.\n\nTwo lines.",
                                            .run = [](const Invocation&) { return Ok(); }});
  EXPECT_THAT(account.UsageText(),
              ::testing::StartsWith("Manage the account.\n\nTwo lines.\n\nUsage:\n  quirn account"));
  // The parent's list shows the short help only.
  EXPECT_THAT(tree.root->UsageText(), HasSubstr("Manage the account\n"));
  EXPECT_THAT(tree.root->UsageText(), Not(HasSubstr("Two lines.")));
}

}  // namespace
}  // namespace quirn::cli
