/*
 * Runs project initialisation and the remote URL sync against real files in a temporary folder,
 * then checks file contents, permission bits and captured log messages. The fixture gives each
 * test its own folder tree, and the project root inside it does not exist until a test or the code
 * under test makes it. Exact text comparisons pin the layout and key order of the settings file,
 * so a change to the JSON encoding shows up here as well.
 */
#include "pkg/mpd/project_init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "pkg/base/files.h"
#include "pkg/episode/manager.h"
#include "pkg/log/log_capture_for_test.h"

namespace quirn::mpd {
namespace {

using ::testing::HasSubstr;

class ProjectInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("", "mpd-init-");
    // Two levels that are not created here, so a first start has to make the missing parents too.
    root_ = dir_ + "/acme/web";
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  // Dereferences the read result unchecked: call it only when the settings file must exist.
  std::string ConfigText() { return *base::ReadFile(root_ + "/.quirn/config.json"); }
  mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, leaving the permissions to compare with values such as 0600.
    return st.st_mode & 0777;
  }
  std::string dir_;
  std::string root_;
};

TEST_F(ProjectInitTest, FirstStartWritesTheProjectFilesExactly) {
  log::testing::LogCapture logs;
  ASSERT_TRUE(EnsureProjectInit(root_, "quirn://sync.example/web"));
  // Compared as a whole string, so key order, two-space indent and the missing final newline are
  // all part of the expectation.
  EXPECT_EQ(ConfigText(),
            "{\n"
            "  \"version\": \"1.0\",\n"
            "  \"projectRoot\": \"" +
                root_ +
                "\",\n"
                "  \"actor\": {},\n"
                "  \"remote\": {\n"
                "    \"enabled\": true,\n"
                "    \"url\": \"quirn://sync.example/web\"\n"
                "  },\n"
                "  \"rename\": {\n"
                "    \"pendingCreateTTLMillis\": 500,\n"
                "    \"pendingDeleteTTLMillis\": 500\n"
                "  }\n"
                "}");
  EXPECT_EQ(Mode(root_ + "/.quirn/config.json"), 0600u);
  EXPECT_EQ(*base::ReadFile(root_ + "/.quirn/.gitignore"),
            "# Ignore everything in .quirn - this is local/ephemeral data\n*\n");
  EXPECT_EQ(Mode(root_ + "/.quirn/.gitignore"), 0644u);
  EXPECT_TRUE(base::FileExists(root_ + "/.quirn/episodes/main/db"));
  EXPECT_TRUE(base::FileExists(root_ + "/.quirn/episodes/main/crdt-storage"));
  EXPECT_EQ(*base::ReadFile(root_ + "/.quirn/active-episode"), "main");
  EXPECT_EQ(logs.Count("Initialising project for MPD"), 1u);
  EXPECT_EQ(logs.Count("Project initialised"), 1u);
}

TEST_F(ProjectInitTest, EmptyServerKeepsRemoteEnabledWithoutURLAndLaterStartsChangeNothing) {
  ASSERT_TRUE(EnsureProjectInit(root_, ""));
  std::string first = ConfigText();
  // An empty URL is left out of the encoded settings. The next start therefore finds no url,
  // treats it as empty, sees it equal to the empty server and returns before logging or writing.
  EXPECT_THAT(first, HasSubstr("\"remote\": {\n    \"enabled\": true\n  }"));
  // An existing settings file: no second initialisation, no .gitignore.
  ASSERT_EQ(::unlink((root_ + "/.quirn/.gitignore").c_str()), 0);
  log::testing::LogCapture logs;
  ASSERT_TRUE(EnsureProjectInit(root_, ""));
  EXPECT_EQ(ConfigText(), first);
  // The file deleted above stays away, which shows that the second start took the sync path only.
  EXPECT_FALSE(base::FileExists(root_ + "/.quirn/.gitignore"));
  EXPECT_EQ(logs.Size(), 0u);
}

// Each row holds the settings before, the server to apply, the expected text after and the number
// of update messages. Rows whose remote is missing or not an object expect 0 messages even though
// the file is rewritten, because only a change inside an existing remote object is logged.
TEST_F(ProjectInitTest, SyncRemoteURLBringsTheAddressInLine) {
  struct Case {
    const char* name;
    std::string before;
    std::string server;
    std::string after;  // empty: unchanged
    size_t update_logs;
  };
  const Case cases[] = {
      {"disabled remote keeps its flag", R"({"remote": {"enabled": false, "url": "x"}})", "y",
       "{\n  \"remote\": {\n    \"enabled\": false,\n    \"url\": \"y\"\n  }\n}", 1},
      {"missing enabled becomes true", R"({"remote": {"url": "x"}})", "y",
       "{\n  \"remote\": {\n    \"enabled\": true,\n    \"url\": \"y\"\n  }\n}", 1},
      {"same URL", R"({"remote":{"enabled":true,"url":"y"}})", "y", "", 0},
      {"no url and empty server", R"({"remote":{"enabled":true}})", "", "", 0},
      {"non-string url counts as empty", R"({"remote":{"url":5}})", "", "", 0},
      {"remote missing: replaced silently", R"({"zeta": 1, "alpha": {"b": 2, "a": 1.5}})", "s",
       "{\n  \"alpha\": {\n    \"a\": 1.5,\n    \"b\": 2\n  },\n  \"remote\": {\n"
       "    \"enabled\": true,\n    \"url\": \"s\"\n  },\n  \"zeta\": 1\n}",
       0},
      {"remote not an object", R"({"remote": "quirn://old"})", "s",
       "{\n  \"remote\": {\n    \"enabled\": true,\n    \"url\": \"s\"\n  }\n}", 0},
      {"unknown members survive in alphabetical order",
       R"({"version":"1.0","remote":{"url":"a<b","enabled":true,"port":7},"custom":[1,2]})", "n&m",
       "{\n  \"custom\": [\n    1,\n    2\n  ],\n  \"remote\": {\n    \"enabled\": true,\n"
       "    \"port\": 7,\n    \"url\": \"n\\u0026m\"\n  },\n  \"version\": \"1.0\"\n}",
       1},
  };
  for (const Case& c : cases) {
    // The row's index names its folder, so no case sees another's file; this needs `c` to be a
    // reference into the array.
    std::string quirn = dir_ + "/" + std::to_string(&c - cases) + "/.quirn";
    ASSERT_TRUE(base::MakeDirs(quirn, 0755));
    // Written as 0644 on purpose: the 0600 expected below can then only come from the rewrite.
    ASSERT_TRUE(base::WriteFileAtomic(quirn + "/config.json", c.before, 0644));
    log::testing::LogCapture logs;
    ASSERT_TRUE(syncRemoteURL(quirn, c.server)) << c.name;
    std::string now = *base::ReadFile(quirn + "/config.json");
    EXPECT_EQ(now, c.after.empty() ? c.before : c.after) << c.name;
    EXPECT_EQ(logs.Count("Updating project remote URL"), c.update_logs) << c.name;
    // An unchanged file was not written again and keeps its 0644, so its mode is not checked.
    if (!c.after.empty()) {
      EXPECT_EQ(Mode(quirn + "/config.json"), 0600u) << c.name;
    }
  }
}

TEST_F(ProjectInitTest, UnreadableOrInvalidSettingsAreLeftAloneAndTheStartGoesOn) {
  log::testing::LogCapture logs;
  std::string quirn = root_ + "/.quirn";
  ASSERT_TRUE(base::MakeDirs(quirn, 0755));
  // No file at all: nothing happens.
  ASSERT_TRUE(syncRemoteURL(quirn, "s"));
  EXPECT_FALSE(base::FileExists(quirn + "/config.json"));
  // One text that is not JSON and two that are valid JSON but not objects; all three must end in
  // the same warning.
  for (std::string bad : {"{not json", "null", "[1]"}) {
    ASSERT_TRUE(base::WriteFileAtomic(quirn + "/config.json", bad, 0644));
    // The file exists, so this goes straight to the sync and must succeed without replacing the
    // bad text.
    ASSERT_TRUE(EnsureProjectInit(root_, "s")) << bad;
    EXPECT_EQ(*base::ReadFile(quirn + "/config.json"), bad);
  }
  auto warnings = logs.WithMessage("Could not parse project config for URL sync, leaving as-is");
  // One warning for each bad text; the earlier call without a file adds none.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].attrs["path"], quirn + "/config.json");
}

TEST_F(ProjectInitTest, FailuresNameTheStepAndLaterStartsRepeatOnlyWhatIsMissing) {
  // A file where the project's folder should be.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/acme", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root_, "x", 0644));
  // A regular file in the place of a parent folder makes the very first directory step fail,
  // before any settings are written. Once it is removed, the next start finds no config.json and
  // runs the whole initialisation.
  auto failed = EnsureProjectInit(root_, "s");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("create directory " + root_ + "/.quirn/episodes/main/db: "));
  ASSERT_EQ(::unlink(root_.c_str()), 0);
  ASSERT_TRUE(EnsureProjectInit(root_, "s"));
  EXPECT_TRUE(base::FileExists(root_ + "/.quirn/.gitignore"));
}

TEST_F(ProjectInitTest, TheHookAdjustsANewProjectsSettings) {
  auto saved = ProjectConfigHook;
  ProjectConfigHook = [](service::Config& config) { config.Debug = true; };
  auto made = EnsureProjectInit(root_, "s");
  // The hook is a global shared by all tests. It is restored before the assertion, since a failing
  // ASSERT returns at once and would leave it changed for later tests.
  ProjectConfigHook = saved;
  ASSERT_TRUE(made);
  EXPECT_THAT(ConfigText(), HasSubstr("\"debug\": true"));
}

}  // namespace
}  // namespace quirn::mpd
