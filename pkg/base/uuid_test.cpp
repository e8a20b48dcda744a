/*
 * Checks UUID creation, formatting and parsing against fixed name-based results, the layout of
 * random ones, and a list of malformed texts with their exact error messages.
 */
#include "pkg/base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace quirn::base {
namespace {

TEST(UuidTest, NameBasedMatchesKnownVectors) {
  // Expected values computed with Python's uuid.uuid5(uuid.NAMESPACE_URL, name).
  struct Case {
    std::string name;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"https://example.com", "4fd35a71-71ef-5a55-a9d9-aa75c889a6d0"},
           {"", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
           {"http://www.python.org", "5e077b6f-5fcc-5a59-b52a-0092db3520c3"},
       }) {
    Uuid id = NewSha1Uuid(kNamespaceUrl, c.name);
    EXPECT_EQ(id.String(), c.expected) << c.name;
    EXPECT_EQ(id.Version(), 5);
  }
  EXPECT_EQ(kNamespaceUrl.String(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx with lower-case hex and Y one of 8, 9, a, b.
bool IsVersionFourText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects both a missing dash and one in the wrong place.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Character 14 is the high digit of byte 6, the version; character 19 is the high digit of byte
  // 8.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(UuidTest, RandomHasVersionFourFormatAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string text = NewUuidString();
    EXPECT_TRUE(IsVersionFourText(text)) << text;
    seen.insert(text);
  }
  // A set drops duplicates, so 8 entries mean that all the texts differ.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(NewRandomUuid().Version(), 4);
}

TEST(UuidTest, ParseAcceptsCanonicalTextOnly) {
  // Mixed case on input must still give the same bytes.
  auto parsed = ParseUuid("6BA7B811-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, kNamespaceUrl);

  struct Case {
    std::string input;
    std::string message;
  };
  // The first three fail on length alone. The rest have 36 characters: one lacks the dash at index
  // 8, one ends in a non-hex digit, and one has its dash at index 7, where it is read as the
  // second digit of a pair.
  for (const Case& c : std::vector<Case>{
           {"", "invalid UUID length: 0"},
           {"6ba7b8119dad11d180b400c04fd430c8", "invalid UUID length: 32"},
           {"6ba7b811-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
           {"6ba7b811x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
           {"6ba7b811-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
           {"6ba7b81-19dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
       }) {
    auto r = ParseUuid(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().message(), c.message) << c.input;
    EXPECT_FALSE(IsValidUuid(c.input));
  }
  EXPECT_TRUE(IsValidUuid(NewUuidString()));
  EXPECT_TRUE(Uuid{}.IsNil());
}

}  // namespace
}  // namespace quirn::base
