#include "pkg/cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirn::cli {
namespace {

TEST(SimilarTest, EditDistanceUpToTwoIgnoringCaseOrAPrefix) {
  const std::vector<std::string> names = {"init",    "status",         "show",
                                          "service", "sharelocalhost", "ls"};
  struct Case {
    std::string word;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"statsu", {"status"}},          // transposition counts two
      {"SHOW", {"show"}},              // letter case is ignored
      {"Serv", {"service"}},           // prefix, any case
      {"sharel", {"sharelocalhost"}},  // prefix beyond the distance
      {"int", {"init"}},               // one insertion
      {"xyzzy", {}},
      {"l", {"ls"}},  // short words reach short names
      {"", {"ls"}},   // the empty word is no prefix
  };
  for (const Case& c : cases) EXPECT_EQ(Similar(c.word, names), c.want) << c.word;
}

TEST(SuggestionTextTest, OneTabbedLinePerName) {
  EXPECT_EQ(SuggestionText({}), "");
  EXPECT_EQ(SuggestionText({"a", "b"}), "\n\nDid you mean this?\n\ta\n\tb\n");
}

}  // namespace
}  // namespace quirn::cli
