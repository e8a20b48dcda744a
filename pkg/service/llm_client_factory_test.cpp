// Where the LLM client factory finds the Anthropic key and model: the
// environment, the project configuration and the user-wide file of a
// temporary HOME.
#include "pkg/service/llm_client_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/service/llm/api_claude_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace quirn::service {
namespace {

using ::testing::StartsWith;
using testsupport::ScopedEnv;

// Only stored in the clients and compared; these tests send no request.
constexpr auto kTimeout = std::chrono::seconds(30);

Config ProjectWith(std::string key, std::string model) {
  Config c;
  c.LLM.AnthropicAPIKey = std::move(key);
  c.LLM.AnthropicModel = std::move(model);
  return c;
}

// Runs the factory against an empty home with both variables unset, so a key on the developer's
// machine cannot decide a result.
class LLMClientFactoryTest : public ::testing::Test {
 protected:
  // The user-wide file; nullopt: none.
  void UserFile(const std::optional<std::string>& text) {
    const std::string path = home_.path() + "/.quirn/config.json";
    // The cases of a test share one home, so the file of an earlier case has to go. It may not
    // exist, and the result of the removal is ignored.
    if (!text) {
      (void)::unlink(path.c_str());
      return;
    }
    ASSERT_TRUE(base::MakeDirs(home_.path() + "/.quirn", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(path, *text, 0600));
  }

  testsupport::TempHome home_;
  ScopedEnv key_{"ANTHROPIC_API_KEY", nullptr};
  ScopedEnv model_{"ANTHROPIC_MODEL", nullptr};
};

TEST_F(LLMClientFactoryTest, CredentialSources) {
  // One combination of sources and what must come of it. An empty source stands for two outcomes,
  // told apart by whether error is set.
  struct Case {
    const char* name;
    const char* env_key;    // null: unset
    const char* env_model;  // null: unset
    Config project;
    std::optional<std::string> user_file;
    std::string key, model, source;  // empty source: not configured
    std::string error = "";          // a prefix of the error other than "not configured"
  };
  // The spaces around the key check that values from the file are trimmed too.
  const std::string user = R"({"llm":{"anthropicApiKey":" uk ","anthropicModel":"um"}})";
  // Lower sources are filled in as well where a wrong order would otherwise go unseen: the user
  // file holds "uk" and "um", so either of them in an "env" or "project-config" result would show
  // a mixed-up source.
  const Case cases[] = {
      {"blank env key falls through", " \t", "em", ProjectWith("pk", "pm"), user, "pk", "pm",
       "project-config"},
      {"env key with the project model", " ek ", nullptr, ProjectWith("", " pm "), user, "ek", "pm",
       "env"},
      {"env key and env model", "ek", " em ", ProjectWith("pk", "pm"), user, "ek", "em", "env"},
      {"env key never takes the user model", "ek", nullptr, ProjectWith("", ""), user, "ek", "",
       "env"},
      {"project key ignores ANTHROPIC_MODEL", nullptr, "em", ProjectWith(" pk ", ""), user, "pk",
       "", "project-config"},
      {"project beats the user file", nullptr, nullptr, ProjectWith("pk", "pm"), user, "pk", "pm",
       "project-config"},
      {"user file alone", nullptr, nullptr, ProjectWith("", "pm"), user, "uk", "um",
       "global-config"},
      {"user file without a key", nullptr, nullptr, Config{}, R"({"llm":{"anthropicModel":"um"}})",
       "", "", ""},
      {"no user file", nullptr, nullptr, Config{}, std::nullopt, "", "", ""},
      {"broken user file", nullptr, nullptr, Config{}, "{not json", "", "", "",
       "load global config: "},
  };
  for (const Case& c : cases) {
    ScopedEnv key("ANTHROPIC_API_KEY", c.env_key);
    ScopedEnv model("ANTHROPIC_MODEL", c.env_model);
    UserFile(c.user_file);
    // Built anew for each case, as the project configuration is copied in at this point; the
    // environment and the user file are read later, by the calls.
    auto factory = NewLLMClientFactory(c.project);
    auto creds = factory->ResolveAnthropicConfig();
    // Tested first because the broken file also has an empty source and would otherwise be taken
    // for the case of no credentials.
    if (!c.error.empty()) {
      ASSERT_FALSE(creds) << c.name;
      EXPECT_THAT(creds.error().message(), StartsWith(c.error)) << c.name;
      EXPECT_FALSE(creds.error().Is(ErrAnthropicCredentialsNotConfigured)) << c.name;
      // A model is asked for here, yet the choice must come back without one: a broken file is no
      // reason to fall back.
      ClaudeClientChoice choice = factory->NewClaudeClient(kTimeout, "asked");
      EXPECT_EQ(choice.Client, nullptr);
      EXPECT_EQ(choice.Model, "") << c.name;
      EXPECT_THAT(choice.Err->message(), StartsWith(c.error)) << c.name;
    } else if (c.source.empty()) {
      ASSERT_FALSE(creds) << c.name;
      EXPECT_TRUE(creds.error().Is(ErrAnthropicCredentialsNotConfigured)) << c.name;
      EXPECT_EQ(creds.error().message(), "anthropic credentials not configured");
    } else {
      ASSERT_TRUE(creds) << c.name << ": " << creds.error().message();
      EXPECT_EQ(creds->APIKey, c.key) << c.name;
      EXPECT_EQ(creds->Model, c.model) << c.name;
      EXPECT_EQ(creds->Source, c.source) << c.name;
    }
  }
}

// Checks which model wins. With a key, the configured "claude-set" beats the one asked for;
// without a key, the one asked for beats the project's "pm".
TEST_F(LLMClientFactoryTest, TheModelOfANewClient) {
  struct Case {
    const char* name;
    const char* env_key;
    Config project;
    std::string asked;
    std::string model;  // of the client, or the fallback's when there is none
    bool client;
  };
  // The blanks in the last case come back unchanged, while the same blanks with a key give the
  // default model.
  const Case cases[] = {
      {"a configured model replaces the caller's", "ek", ProjectWith("", "claude-set"),
       "claude-sonnet-4-5-20250929", "claude-set", true},
      {"the caller's when none is configured", "ek", Config{}, " claude-asked ", "claude-asked",
       true},
      {"the default when neither", "ek", Config{}, "  ", "claude-haiku-4-5-20251001", true},
      {"no credentials: the caller's for the fallback", nullptr, ProjectWith("", "pm"),
       " claude-haiku-4-5-20251001 ", "claude-haiku-4-5-20251001", false},
      {"no credentials, nothing asked: the project's", nullptr, ProjectWith("", " pm "), "", "pm",
       false},
      {"no credentials, nothing at all: what was asked", nullptr, Config{}, "  ", "  ", false},
  };
  // Without a user file, a case that has no key in the environment has none at all.
  UserFile(std::nullopt);
  for (const Case& c : cases) {
    ScopedEnv key("ANTHROPIC_API_KEY", c.env_key);
    // The factory is a temporary and gone after this line; the choice shares ownership of its
    // client, which stays valid.
    ClaudeClientChoice choice = NewLLMClientFactory(c.project)->NewClaudeClient(kTimeout, c.asked);
    EXPECT_EQ(choice.Model, c.model) << c.name;
    if (c.client) {
      ASSERT_FALSE(choice.Err) << c.name << ": " << choice.Err->message();
      // Shows that the default builder makes an API client, and gives access to the key, model and
      // timeout it was built with.
      auto api = std::dynamic_pointer_cast<APIClaudeClient>(choice.Client);
      ASSERT_NE(api, nullptr) << c.name;
      EXPECT_EQ(api->Model(), c.model) << c.name;
      EXPECT_EQ(api->APIKey(), "ek");
      EXPECT_EQ(api->Timeout(), kTimeout);
    } else {
      EXPECT_EQ(choice.Client, nullptr) << c.name;
      ASSERT_TRUE(choice.Err) << c.name;
      EXPECT_TRUE(choice.Err->Is(ErrAnthropicCredentialsNotConfigured)) << c.name;
    }
  }
}

TEST_F(LLMClientFactoryTest, UpdateConfigAndTheBuilder) {
  UserFile(std::nullopt);
  auto factory = NewLLMClientFactory(ProjectWith("first", ""));
  EXPECT_EQ(factory->ResolveAnthropicConfig()->APIKey, "first");
  const Config second = ProjectWith("second", "m2");
  factory->UpdateConfig(&second);
  EXPECT_EQ(factory->ResolveAnthropicConfig()->APIKey, "second");
  // With the environment unset and no user file, clearing the project's copy leaves no source.
  factory->UpdateConfig(nullptr);
  EXPECT_TRUE(factory->ResolveAnthropicConfig().error().Is(ErrAnthropicCredentialsNotConfigured));

  // The key lets the credentials resolve, so the missing builder is what fails. The null loader is
  // not reached, as the project's key comes first.
  ConfiguredLLMClientFactory without_builder(ProjectWith("k", ""), nullptr, nullptr);
  ClaudeClientChoice choice = without_builder.NewClaudeClient(kTimeout, "m");
  EXPECT_EQ(choice.Client, nullptr);
  EXPECT_EQ(choice.Err->message(), "claude client builder not configured");

  // The builder's error must arrive unchanged, and without the model that was asked for.
  ConfiguredLLMClientFactory failing(
      ProjectWith("k", ""),
      [](const std::string&, const std::string&, std::chrono::nanoseconds)
          -> Result<std::shared_ptr<ClaudeClient>> { return Fail("builder broke"); },
      nullptr);
  choice = failing.NewClaudeClient(kTimeout, "m");
  EXPECT_EQ(choice.Err->message(), "builder broke");
  EXPECT_EQ(choice.Model, "");
}

// Eight threads build clients while this one replaces the configuration 200 times. The user file
// makes a lost project key visible: "user-key" would then be paired with the model "asked", and
// their tails differ.
TEST_F(LLMClientFactoryTest, UpdatesWhileClientsAreBuiltOnOtherThreads) {
  UserFile(R"({"llm":{"anthropicApiKey":"user-key"}})");
  auto factory = NewLLMClientFactory(ProjectWith("k0", "m0"));
  std::atomic<bool> stop{false};
  // Counted in an atomic and checked once after the join, so the threads make no assertions of
  // their own.
  std::atomic<int> torn{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // At least 50 turns each, even if the updates are over before a thread gets going, and
      // otherwise on until stop is set.
      for (int n = 0; n < 50 || !stop; ++n) {
        ClaudeClientChoice choice = factory->NewClaudeClient(kTimeout, "asked");
        auto api = std::dynamic_pointer_cast<APIClaudeClient>(choice.Client);
        // Always one whole configuration: its key with its own model.
        if (!api || api->APIKey().substr(1) != api->Model().substr(1)) ++torn;
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    // Key and model carry the same number, so the comparison without their first letters finds a
    // mix: "k7" with "m7" passes, "k7" with "m8" is counted.
    const Config next = ProjectWith("k" + std::to_string(i), "m" + std::to_string(i));
    factory->UpdateConfig(&next);
  }
  stop = true;
  // The threads use the locals above by reference, so they must end before the count is read and
  // before the test returns.
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(factory->ResolveAnthropicConfig()->APIKey, "k200");
}

}  // namespace
}  // namespace quirn::service
