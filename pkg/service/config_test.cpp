#include "pkg/service/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/files.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;

Config FullConfig() {
  Config c;
  c.Version = "1.0";
  c.ProjectRoot = "/home/alice/proj";
  c.ServicePort = 7070;
  c.Debug = true;
  c.IgnoreHiddenDirectories = true;
  c.RespectGitIgnore = false;
  c.DisableMaterializer = true;
  c.Actor = {"alice", "laptop"};
  c.Remote = {true, "quirn://sync.example.com", 9000};
  c.Rename = {500, -1};
  c.Correlation = {120000};
  c.LLM = {"sk-ant-test", "claude-x"};
  c.EpisodeBrowser = EpisodeBrowserConfig{{"ep-1", "ep-2"}, true, true, "a<b>&c"};
  c.Slack.Enabled = true;
  c.Slack.OAuthToken = "xoxb-test";
  c.Slack.Channel = "#dev";
  c.Slack.PostExchangeDetails = false;
  c.Slack.DocSync = DocSyncConfig{true, std::vector<std::string>{"docs"}};
  c.Collab = {"wss://lk.example.com", "lk-key", "lk-secret", 60, "org-1", "abc123"};
  return c;
}

constexpr const char* kFullJson = R"({
  "version": "1.0",
  "projectRoot": "/home/alice/proj",
  "servicePort": 7070,
  "debug": true,
  "ignoreHiddenDirectories": true,
  "respectGitIgnore": false,
  "disableMaterializer": true,
  "actor": {
    "username": "alice",
    "hostname": "laptop"
  },
  "remote": {
    "enabled": true,
    "url": "quirn://sync.example.com",
    "port": 9000
  },
  "rename": {
    "pendingCreateTTLMillis": 500,
    "pendingDeleteTTLMillis": -1
  },
  "correlation": {
    "relabelWindowMillis": 120000
  },
  "llm": {
    "anthropicApiKey": "sk-ant-test",
    "anthropicModel": "claude-x"
  },
  "episodeBrowser": {
    "pinnedEpisodes": [
      "ep-1",
      "ep-2"
    ],
    "showLineNumbers": true,
    "fileTreeDefaultExpanded": true,
    "syntaxTheme": "a\u003cb\u003e\u0026c"
  },
  "slack": {
    "enabled": true,
    "oauthToken": "xoxb-test",
    "channel": "#dev",
    "postExchangeDetails": false,
    "docSync": {
      "enabled": true,
      "watchedDirs": [
        "docs"
      ]
    }
  },
  "collab": {
    "livekitUrl": "wss://lk.example.com",
    "livekitApiKey": "lk-key",
    "livekitApiSecret": "lk-secret",
    "defaultTokenTtlMinutes": 60,
    "orgId": "org-1",
    "projectHash": "abc123"
  }
})";

constexpr const char* kEmptyJson = R"({
  "version": "",
  "projectRoot": "",
  "actor": {},
  "remote": {
    "enabled": false
  },
  "rename": {}
})";

TEST(ConfigJsonTest, EncodesGoldenFiles) {
  Config respect_absent;
  respect_absent.Version = "1.0";
  Config respect_false = respect_absent;
  respect_false.RespectGitIgnore = false;
  Config respect_true = respect_absent;
  respect_true.RespectGitIgnore = true;

  // Present but empty nested records: the record is written, its empty
  // fields are not (an empty list included).
  Config empty_nested;
  empty_nested.EpisodeBrowser = EpisodeBrowserConfig{};
  empty_nested.Slack.DocSync = DocSyncConfig{std::nullopt, std::vector<std::string>{}};

  struct Case {
    std::string name;
    Config config;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", Config{}, kEmptyJson},
      {"full", FullConfig(), kFullJson},
      {"respectGitIgnore absent", respect_absent,
       "{\n  \"version\": \"1.0\",\n  \"projectRoot\": \"\",\n  \"actor\": {},\n"
       "  \"remote\": {\n    \"enabled\": false\n  },\n  \"rename\": {}\n}"},
      {"respectGitIgnore false", respect_false,
       "{\n  \"version\": \"1.0\",\n  \"projectRoot\": \"\",\n  \"respectGitIgnore\": false,\n"
       "  \"actor\": {},\n  \"remote\": {\n    \"enabled\": false\n  },\n  \"rename\": {}\n}"},
      {"respectGitIgnore true", respect_true,
       "{\n  \"version\": \"1.0\",\n  \"projectRoot\": \"\",\n  \"respectGitIgnore\": true,\n"
       "  \"actor\": {},\n  \"remote\": {\n    \"enabled\": false\n  },\n  \"rename\": {}\n}"},
      {"empty nested records", empty_nested,
       "{\n  \"version\": \"\",\n  \"projectRoot\": \"\",\n  \"actor\": {},\n"
       "  \"remote\": {\n    \"enabled\": false\n  },\n  \"rename\": {},\n"
       "  \"episodeBrowser\": {},\n  \"slack\": {\n    \"docSync\": {}\n  }\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeConfig(c.config), c.want) << c.name;
}

TEST(ConfigJsonTest, RoundTrips) {
  auto decoded = DecodeConfig(kFullJson);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, FullConfig());
  EXPECT_EQ(EncodeConfig(*decoded), kFullJson);

  Config respect_false;
  respect_false.RespectGitIgnore = false;
  auto back = DecodeConfig(EncodeConfig(respect_false));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->RespectGitIgnore, std::optional<bool>(false));
  EXPECT_FALSE(back->ShouldRespectGitIgnore());

  // The insecure fallback is written only once allowed, so files without it
  // stay as they are.
  Config insecure;
  insecure.Remote = RemoteConfig{.Enabled = true, .URL = "quirn://h/p", .AllowInsecureFallback = true};
  const std::string text = EncodeConfig(insecure);
  EXPECT_NE(text.find(R"("allowInsecureFallback": true)"), std::string::npos) << text;
  auto allowed = DecodeConfig(text);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_TRUE(allowed->Remote.AllowInsecureFallback);
  insecure.Remote.AllowInsecureFallback = false;
  EXPECT_EQ(EncodeConfig(insecure).find("allowInsecureFallback"), std::string::npos);
}

TEST(ConfigJsonTest, DecodesLeniently) {
  // Minimal file: everything else empty or absent.
  auto minimal = DecodeConfig(R"({"version":"1.0"})");
  ASSERT_TRUE(minimal.has_value());
  Config want;
  want.Version = "1.0";
  EXPECT_EQ(*minimal, want);
  EXPECT_TRUE(minimal->ShouldRespectGitIgnore());
  EXPECT_TRUE(ShouldRespectGitIgnore(nullptr));

  // Keys match without regard to case; unknown keys and nulls are ignored;
  // an explicitly empty list is kept apart from a missing one.
  auto loose = DecodeConfig(R"({
    "VERSION": "2", "ProjectRoot": "/p", "unknown": {"x": [1, 2]},
    "actor": null, "remote": {"Port": 0},
    "slack": {"ENABLED": false, "docSync": {"watchedDirs": []}},
    "episodeBrowser": {"showlinenumbers": false}
  })");
  ASSERT_TRUE(loose.has_value()) << loose.error().message();
  EXPECT_EQ(loose->Version, "2");
  EXPECT_EQ(loose->ProjectRoot, "/p");
  EXPECT_EQ(loose->Remote.Port, std::optional<int64_t>(0));
  EXPECT_EQ(loose->Slack.Enabled, std::optional<bool>(false));
  ASSERT_TRUE(loose->Slack.DocSync.has_value());
  EXPECT_EQ(loose->Slack.DocSync->WatchedDirs,
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  ASSERT_TRUE(loose->EpisodeBrowser.has_value());
  EXPECT_EQ(loose->EpisodeBrowser->ShowLineNumbers, std::optional<bool>(false));
}

TEST(ConfigJsonTest, RejectsWrongTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version": 1})", "version: expected a string, got number"},
      {R"({"servicePort": "80"})", "servicePort: expected an integer, got string"},
      {R"({"servicePort": 1.5})", "servicePort: expected an integer, got number"},
      {R"({"debug": "true"})", "debug: expected a boolean, got string"},
      {R"({"actor": "alice"})", "actor: expected an object, got string"},
      {R"({"slack": {"docSync": {"watchedDirs": [1]}}})",
       "slack.docSync.watchedDirs: expected a list of strings, got number"},
      {R"([])", "expected an object, got array"},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeConfig(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
  EXPECT_FALSE(DecodeConfig("{").has_value());
  EXPECT_FALSE(DecodeConfig("").has_value());
}

class ProjectConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("", "service-config-");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string File() const { return root_ + "/.quirn/config.json"; }
  void Write(const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(root_ + "/.quirn");
    std::ofstream(File()) << text;
    fs::permissions(File(), perms);
  }
  unsigned Mode() const {
    struct stat st {};
    EXPECT_EQ(stat(File().c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string root_;
};

TEST_F(ProjectConfigTest, LoadFillsTheProjectRoot) {
  Write(R"({"version":"1.0"})");
  auto config = LoadConfig(root_);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->ProjectRoot, root_);

  Write(R"({"version":"1.0","projectRoot":"/elsewhere"})");
  EXPECT_EQ(LoadConfig(root_)->ProjectRoot, "/elsewhere");
}

TEST_F(ProjectConfigTest, LoadReportsMissingAndBrokenFiles) {
  auto missing = LoadConfig(root_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to read config: "))
      << missing.error().message();
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist));

  Write(R"({"version": "1.0",)");
  auto broken = LoadConfig(root_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("failed to parse config: "))
      << broken.error().message();
}

TEST_F(ProjectConfigTest, SaveWritesOwnerOnlyAndReplacesTheOldFile) {
  Write(R"({"version":"0.9","unknownKey":true,"debug":true})", fs::perms(0644));
  auto loaded = LoadConfig(root_);
  ASSERT_TRUE(loaded.has_value());
  loaded->Debug = false;
  ASSERT_TRUE(SaveConfig(root_, *loaded).has_value());

  EXPECT_EQ(Mode(), 0600u);
  auto text = base::ReadFile(File());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, EncodeConfig(*loaded));
  EXPECT_EQ(text->find("unknownKey"), std::string::npos);
  EXPECT_EQ(*LoadConfig(root_), *loaded);
  // Nothing but the settings file is left behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "/.quirn"), fs::directory_iterator{}), 1);
}

TEST_F(ProjectConfigTest, SaveNeedsAnInitialisedProject) {
  auto saved = SaveConfig(root_, Config{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("failed to write config: "))
      << saved.error().message();
  EXPECT_FALSE(fs::exists(root_ + "/.quirn"));
}

}  // namespace
}  // namespace quirn::service
