#include "tarnwick-cli/pkg/spi/slug.h"

#include <gtest/gtest.h>

namespace tarnwick::spi {
namespace {

TEST(GenerateFilenameFromUserMessageTest, Table) {
  struct Case {
    const char* message;
    const char* want;
  };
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

}  // namespace
}  // namespace tarnwick::spi
