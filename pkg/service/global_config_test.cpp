#include "pkg/service/global_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pkg/base/files.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh folder for the test's duration.
class GlobalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    auto dir = base::MakeTempDir("", "service-home-");
    ASSERT_TRUE(dir.has_value());
    home_ = *dir;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(home_);
  }

  std::string File() const { return home_ + "/.quirn/config.json"; }

  std::string home_;
  std::optional<std::string> saved_home_;
};

TEST_F(GlobalConfigTest, PathIsUnderHome) {
  EXPECT_EQ(GlobalConfigPath().value(), home_ + "/.quirn/config.json");
}

TEST_F(GlobalConfigTest, MissingFileMeansNoSettings) {
  auto loaded = LoadGlobalConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(GlobalConfigTest, BrokenFileGivesTheDecoderError) {
  fs::create_directories(home_ + "/.quirn");
  std::ofstream(File()) << "{not json";
  auto loaded = LoadGlobalConfig();
  ASSERT_FALSE(loaded.has_value());
  auto direct = DecodeConfig("{not json");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(loaded.error().message(), direct.error().message());
}

TEST_F(GlobalConfigTest, SaveCreatesTheFolderAndRoundTrips) {
  Config config;
  config.EpisodeBrowser = EpisodeBrowserConfig{{"ep-7"}, false, false, ""};
  config.LLM.AnthropicAPIKey = "sk-ant-secret";
  ASSERT_TRUE(SaveGlobalConfig(&config).has_value());

  struct stat dir_st {};
  ASSERT_EQ(stat((home_ + "/.quirn").c_str(), &dir_st), 0);
  EXPECT_TRUE(S_ISDIR(dir_st.st_mode));
  struct stat file_st {};
  ASSERT_EQ(stat(File().c_str(), &file_st), 0);
  EXPECT_EQ(file_st.st_mode & 07777, 0600u);

  EXPECT_EQ(base::ReadFile(File()).value(), EncodeConfig(config));
  auto loaded = LoadGlobalConfig();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  // The user file keeps "projectRoot" as stored: empty.
  EXPECT_EQ(**loaded, config);
}

TEST_F(GlobalConfigTest, SaveTightensAnExistingFile) {
  fs::create_directories(home_ + "/.quirn");
  std::ofstream(File()) << "{}";
  fs::permissions(File(), fs::perms(0664));
  Config config;
  ASSERT_TRUE(SaveGlobalConfig(&config).has_value());
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(GlobalConfigTest, SaveRejectsAMissingRecord) {
  auto saved = SaveGlobalConfig(nullptr);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "global config is nil");
  EXPECT_FALSE(fs::exists(home_ + "/.quirn"));
}

TEST_F(GlobalConfigTest, SaveReportsAFolderThatCannotBeMade) {
  std::ofstream(home_ + "/.quirn") << "a file in the way";
  Config config;
  auto saved = SaveGlobalConfig(&config);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("ensure " + home_ + "/.quirn: "))
      << saved.error().message();
}

// A save that cannot write its new settings leaves the old file as it was,
// for the user file and the project file alike. The write is made to fail
// part-way with a file-size limit, which holds even for root.
TEST_F(GlobalConfigTest, FailedSaveLeavesTheOldFileIntact) {
  const std::string project = home_ + "/project";
  fs::create_directories(project + "/.quirn");
  fs::create_directories(home_ + "/.quirn");
  const std::string old_text = "{\"version\": \"1.0\"}";
  for (const std::string& file : {File(), ConfigPath(project)}) std::ofstream(file) << old_text;
  Config big;
  big.Version = "2.0";
  big.EpisodeBrowser = EpisodeBrowserConfig{};
  for (int i = 0; i < 2000; ++i)
    big.EpisodeBrowser->PinnedEpisodes.push_back("episode-" + std::to_string(i));

  struct rlimit saved_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  auto saved_signal = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto user = SaveGlobalConfig(&big);
  auto project_saved = SaveConfig(project, big);
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  signal(SIGXFSZ, saved_signal);

  ASSERT_FALSE(user.has_value());
  ASSERT_FALSE(project_saved.has_value());
  EXPECT_TRUE(project_saved.error().message().starts_with("failed to write config: "))
      << project_saved.error().message();
  for (const std::string& file : {File(), ConfigPath(project)}) {
    EXPECT_EQ(base::ReadFile(file).value_or(""), old_text) << file;
    // No half-written temporary file is left beside it.
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path())) {
      (void)entry;
      ++entries;
    }
    EXPECT_EQ(entries, 1) << file;
  }
  // Without the limit the same save goes through.
  ASSERT_TRUE(SaveConfig(project, big).has_value());
  EXPECT_NE(base::ReadFile(ConfigPath(project)).value_or(""), old_text);
}

// ---- UpdateEpisodeBrowserPrefs --------------------------------------------

int FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST_F(GlobalConfigTest, PrefsUpdateKeepsEveryOtherMemberInPlace) {
  fs::create_directories(home_ + "/.quirn");
  // An unknown member, a credential and sections before and after the one
  // that changes, with a member of the section this build does not know.
  const std::string before = R"({
  "zeta": {"keep": [1, 2.50, "x"]},
  "llm": {"anthropicApiKey": "sk-ant-secret"},
  "episodeBrowser": {"syntaxTheme": "dracula", "futureFlag": 7, "pinnedEpisodes": ["old"]},
  "slack": {"oauthToken": "xoxb-1", "channel": "#dev"}
})";
  std::ofstream(File()) << before;
  fs::permissions(File(), fs::perms(0644));

  EpisodeBrowserPrefs change;
  change.PinnedEpisodes = std::vector<std::string>{"main", "exp", "feat"};
  ASSERT_TRUE(UpdateEpisodeBrowserPrefs(change).has_value());

  const std::string after = base::ReadFile(File()).value();
  EXPECT_EQ(after, R"({
  "zeta": {
    "keep": [
      1,
      2.5,
      "x"
    ]
  },
  "llm": {
    "anthropicApiKey": "sk-ant-secret"
  },
  "episodeBrowser": {
    "syntaxTheme": "dracula",
    "futureFlag": 7,
    "pinnedEpisodes": [
      "exp",
      "feat",
      "main"
    ]
  },
  "slack": {
    "oauthToken": "xoxb-1",
    "channel": "#dev"
  }
})");
  EXPECT_EQ(FileMode(File()), 0600);
  // The loader reads what was written.
  auto loaded = LoadGlobalConfig();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->LLM.AnthropicAPIKey, "sk-ant-secret");
  EXPECT_EQ((*loaded)->Slack.OAuthToken, "xoxb-1");
  EXPECT_EQ((*loaded)->EpisodeBrowser->PinnedEpisodes,
            (std::vector<std::string>{"exp", "feat", "main"}));
}

TEST_F(GlobalConfigTest, PrefsUpdateSetsOnlyTheNamedMember) {
  fs::create_directories(home_ + "/.quirn");
  std::ofstream(File())
      << R"({"episodeBrowser": {"pinnedEpisodes": ["a"], "showLineNumbers": true}})";

  EpisodeBrowserPrefs lines;
  lines.ShowLineNumbers = false;
  ASSERT_TRUE(UpdateEpisodeBrowserPrefs(lines).has_value());
  EXPECT_EQ(base::ReadFile(File()).value(), R"({
  "episodeBrowser": {
    "pinnedEpisodes": [
      "a"
    ],
    "showLineNumbers": false
  }
})");

  // The last pin gone: the list is left out, the flag stays.
  EpisodeBrowserPrefs unpin;
  unpin.PinnedEpisodes = std::vector<std::string>{};
  ASSERT_TRUE(UpdateEpisodeBrowserPrefs(unpin).has_value());
  EXPECT_EQ(base::ReadFile(File()).value(), R"({
  "episodeBrowser": {
    "showLineNumbers": false
  }
})");
}

TEST_F(GlobalConfigTest, PrefsUpdateWritesTheMemberTheLoaderReads) {
  // The decoder takes keys without regard to case: a file written as
  // "EpisodeBrowser" is changed there, not given a second section.
  fs::create_directories(home_ + "/.quirn");
  std::ofstream(File()) << R"({"EpisodeBrowser": {"PinnedEpisodes": ["a"]}})";
  EpisodeBrowserPrefs change;
  change.PinnedEpisodes = std::vector<std::string>{"b"};
  ASSERT_TRUE(UpdateEpisodeBrowserPrefs(change).has_value());
  EXPECT_EQ(base::ReadFile(File()).value(), R"({
  "EpisodeBrowser": {
    "PinnedEpisodes": [
      "b"
    ]
  }
})");
}

TEST_F(GlobalConfigTest, PrefsUpdateStartsAMissingFile) {
  EpisodeBrowserPrefs change;
  change.PinnedEpisodes = std::vector<std::string>{"x"};
  change.ShowLineNumbers = true;
  ASSERT_TRUE(UpdateEpisodeBrowserPrefs(change).has_value());
  EXPECT_EQ(base::ReadFile(File()).value(), R"({
  "episodeBrowser": {
    "pinnedEpisodes": [
      "x"
    ],
    "showLineNumbers": true
  }
})");
  EXPECT_EQ(FileMode(File()), 0600);
}

TEST_F(GlobalConfigTest, PrefsUpdateLeavesAnUnusableFileUntouched) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_part;
  };
  const Case cases[] = {
      {"broken", "{\"llm\": {\"anthropicApiKey\": \"sk-ant\"", "parse "},
      {"array", "[1, 2]", "expected an object, got array"},
      {"section not an object", R"({"episodeBrowser": ["x"]})",
       "episodeBrowser: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(home_ + "/.quirn");
    std::ofstream(File(), std::ios::trunc) << c.text;
    fs::permissions(File(), fs::perms(0644));
    EpisodeBrowserPrefs change;
    change.PinnedEpisodes = std::vector<std::string>{"main"};
    auto updated = UpdateEpisodeBrowserPrefs(change);
    ASSERT_FALSE(updated.has_value());
    EXPECT_THAT(updated.error().message(), ::testing::HasSubstr(c.error_part));
    EXPECT_EQ(base::ReadFile(File()).value(), c.text);
    EXPECT_EQ(FileMode(File()), 0644);
  }
}

TEST_F(GlobalConfigTest, PrefsUpdateReportsAFileThatCannotBeRead) {
  // A folder where the file should be: it exists but cannot be read.
  fs::create_directories(File());
  EpisodeBrowserPrefs change;
  change.ShowLineNumbers = true;
  auto updated = UpdateEpisodeBrowserPrefs(change);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(fs::is_directory(File()));
}

}  // namespace
}  // namespace quirn::service
