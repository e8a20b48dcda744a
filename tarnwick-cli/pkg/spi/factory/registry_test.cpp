/*
 * Checks that the first GetAll fills the registry with five providers and logs it once, that
 * further calls add nothing, and that the returned map is a copy. The first test reads the log
 * through a LogCapture, the second only compares map sizes.
 */
#include "tarnwick-cli/pkg/spi/factory/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::factory {
namespace {

using ::testing::ElementsAre;

TEST(RegistryTest, RegistersTheFiveProvidersOnce) {
  // The capture has to be in place before GetAll, since the registration records are logged during
  // that first call.
  testing::LogCapture logs;
  Registry registry;
  ProviderMap all = registry.GetAll();
  EXPECT_THAT(registry.ListIDsUnsafe(),
              ElementsAre("claude", "codex", "cursor", "droid", "gemini"));
  std::map<std::string, std::string> names;
  for (const auto& [id, provider] : all) names[id] = provider->Name();
  EXPECT_THAT(names,
              ElementsAre(std::pair<const std::string, std::string>{"claude", "Claude Code"},
                          std::pair<const std::string, std::string>{"codex", "Codex CLI"},
                          std::pair<const std::string, std::string>{"cursor", "Cursor CLI"},
                          std::pair<const std::string, std::string>{"droid", "Factory Droid CLI"},
                          std::pair<const std::string, std::string>{"gemini", "Gemini CLI"}));

  const auto initialized = logs.WithMessage("Provider registry initialized");
  // An assertion that ends the test, because the lines below index element 0.
  ASSERT_EQ(initialized.size(), 1u);
  EXPECT_EQ(initialized[0].level, quirn::log::Level::kInfo);
  EXPECT_EQ(initialized[0].Attr("count"), "5");
  EXPECT_EQ(initialized[0].Attr("providers"), "[claude codex cursor droid gemini]");
  EXPECT_EQ(logs.WithMessage("Registered provider").size(), 5u);

  // Later calls register nothing more; a direct second registration only logs the skip.
  registry.ensureInitialized();
  registry.registerAll();
  EXPECT_EQ(logs.WithMessage("Provider registry initialized").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Provider registry already initialized, skipping registration").size(),
            1u);
  // Map equality compares the shared pointers, so this also proves that the provider objects were
  // not created anew.
  EXPECT_EQ(registry.GetAll(), all);
}

TEST(RegistryTest, GetAllReturnsACopy) {
  Registry registry;
  ProviderMap copy = registry.GetAll();
  copy.erase("claude");
  EXPECT_EQ(registry.GetAll().size(), 5u);
}

}  // namespace
}  // namespace tarnwick::factory
