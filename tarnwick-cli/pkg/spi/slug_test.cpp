/*
 * Runs both name functions over tables of messages and expected names, and prints the message of a
 * row that fails.
 */
#include "tarnwick-cli/pkg/spi/slug.h"

#include <gtest/gtest.h>

namespace tarnwick::spi {
namespace {

TEST(GenerateFilenameFromUserMessageTest, Table) {
  struct Case {
    const char* message;
    const char* want;
  };
  // Spelled-out symbols use up the four words, and so do the parts of a split word: "user-auth"
  // counts as two. "ß" carries no mark to strip, so it is blanked and splits "Straße".
  const Case cases[] = {
      {"Fix the @ sign & add #tags", "fix-the-at-sign"},
      {"Add #tags & more", "add-hash-tags-and"},
      {"Café déjà vu please", "cafe-deja-vu-please"},
      {"Add user-auth to API_v2 now", "add-user-auth-to"},
      {"Straße bauen", "stra-e-bauen"},
      {"ÀÉÎÕÜ résumé", "aeiou-resume"},
      {"  Two\twords\n", "two-words"},
      {"Refactor the parser, then add tests for it", "refactor-the-parser-then"},
      {"?!... ---", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GenerateFilenameFromUserMessage(c.message), c.want) << c.message;
  }
}

TEST(GenerateReadableNameTest, Table) {
  const std::string hundred(100, 'a');
  const std::string sixty(60, 'b');
  // Spelled as its two bytes because the rows below count bytes: 98 letters and this make exactly
  // 100 and keep it, while 99 and this make 101 and lose it whole.
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string message, name;
  } cases[] = {
      {"", ""},
      {"  \t\n ", ""},
      {"fix\tthe\n\nbug  now ", "fix the bug now"},
      {hundred, hundred},
      {sixty + " " + std::string(39, 'c'), sixty + " " + std::string(39, 'c')},  // 100 bytes
      {sixty + " " + std::string(40, 'c'), sixty + "..."},                        // 101 bytes
      {std::string(150, 'x'), std::string(100, 'x') + "..."},
      // 99 ASCII bytes and then "é": the cut at 100 would split it.
      {std::string(99, 'y') + e_acute + "zz", std::string(99, 'y') + "..."},
      {std::string(98, 'y') + e_acute + "zz", std::string(98, 'y') + e_acute + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(GenerateReadableName(c.message), c.name) << c.message;
}

}  // namespace
}  // namespace tarnwick::spi
