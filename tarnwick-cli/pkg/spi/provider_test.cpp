/*
 * Compares a listing row with its exact JSON text, so a renamed or reordered key fails just like a
 * wrong value.
 */
#include "tarnwick-cli/pkg/spi/provider.h"

#include <gtest/gtest.h>

namespace tarnwick::spi {
namespace {

TEST(SessionMetadataTest, SerialisesUnderItsListingKeys) {
  const SessionMetadata row{"s-1", "2025-03-01T13:05:09Z", "fix-it", "Fix it"};
  EXPECT_EQ(ToJson(row).dump(),
            R"({"session_id":"s-1","created_at":"2025-03-01T13:05:09Z","slug":"fix-it",)"
            R"("name":"Fix it"})");
}

}  // namespace
}  // namespace tarnwick::spi
