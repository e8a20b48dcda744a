/*
 * Tests the config code against real files in temporary folders and against records built in
 * memory. The file tests go through load, save and load again, and pin the start of each error
 * message. The record tests check which projects count as enabled and which entry a flag change
 * hits. The tree tests point HOME at a temporary folder, so that the root is found there and the
 * user's own tree is left alone.
 */
#include "pkg/mpd/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/files.h"
#include "pkg/log/log_capture_for_test.h"

namespace quirn::mpd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Owns a fresh folder and removes it with its contents when it goes out of scope, also when an
// ASSERT ends the test early.
class TempDir {
 public:
  TempDir() : path_(*base::MakeTempDir("", "mpd-config-")) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Covers the lenient side of the parser: a comment, the unknown key `colour`, a project without
// `server`, a team without `id` and a project without `enabled`.
constexpr std::string_view kTree = R"(# the tree
[[teams]]
name = "acme"
id = "t-1"
enabled = true
colour = "blue"

[[teams.projects]]
name = "web"
server = "quirn://sync.example/web"
enabled = true

[[teams.projects]]
name = "api"
enabled = false

[[teams]]
name = "solo"
enabled = true

[[teams.projects]]
name = "notes"
)";

// Loads kTree, saves the result over the same file and loads it again, which shows that nothing
// the record holds is lost on the way.
TEST(MPDConfigTest, ReadsTeamsAndProjectsInFileOrderAndSurvivesARoundTrip) {
  TempDir dir;
  std::string path = dir.path() + "/.config.toml";
  ASSERT_TRUE(base::WriteFileAtomic(path, kTree, 0644));
  auto config = LoadMPDConfig(path);
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->Teams.size(), 2u);
  const TeamConfig& acme = config->Teams[0];
  EXPECT_EQ(acme.Name, "acme");
  EXPECT_EQ(acme.ID, "t-1");
  EXPECT_TRUE(acme.Enabled);
  EXPECT_THAT(acme.Projects, ElementsAre(ProjectConfig{"web", "quirn://sync.example/web", true},
                                         ProjectConfig{"api", "", false}));
  // Missing keys take their zero values.
  EXPECT_EQ(config->Teams[1].ID, "");
  EXPECT_THAT(config->Teams[1].Projects, ElementsAre(ProjectConfig{"notes", "", false}));

  ASSERT_TRUE(SaveMPDConfig(path, *config));
  std::string saved = *base::ReadFile(path);
  // The saved text must keep the array-of-tables headers a person would write, not inline tables.
  EXPECT_THAT(saved, HasSubstr("[[teams]]"));
  EXPECT_THAT(saved, HasSubstr("[[teams.projects]]"));
  // Empty and false values are written too.
  EXPECT_THAT(saved, HasSubstr("server = ''"));
  EXPECT_THAT(saved, HasSubstr("enabled = false"));
  auto again = LoadMPDConfig(path);
  ASSERT_TRUE(again) << again.error().message();
  // Equality covers every field of every team and project. It holds although `colour` is gone from
  // the file, because the first load had already dropped it.
  EXPECT_EQ(*again, *config);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves only the permission bits, without the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Each message starts with the step that failed, reading or parsing, and for a wrong type also
// with the position of the member.
TEST(MPDConfigTest, LoadErrorsNameTheirStep) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string prefix;
  };
  // Only prefixes are compared, since the rest comes from the system or the TOML parser.
  const Case cases[] = {
      {"missing file", std::nullopt, "read MPD config: "},
      {"not TOML", "[[teams]\nname = ", "parse MPD config: "},
      {"name of the wrong type", "[[teams]]\nname = 5\n", "parse MPD config: teams[0].name"},
      {"projects not tables", "[[teams]]\nprojects = [1]\n", "parse MPD config: teams[0].projects"},
  };
  for (const Case& c : cases) {
    // Each case has its own file name, so the "missing file" case cannot find a file written by
    // another.
    std::string path = dir.path() + "/" + c.name + ".toml";
    if (c.content) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.content, 0644));
    }
    auto config = LoadMPDConfig(path);
    ASSERT_FALSE(config) << c.name;
    EXPECT_THAT(config.error().message(), ::testing::StartsWith(c.prefix)) << c.name;
  }
}

// An empty text is a valid TOML document, and an absent `teams` counts as no teams rather than an
// error.
TEST(MPDConfigTest, EmptyFileHasNoTeams) {
  auto config = ParseMPDConfig("");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->Teams.empty());
}

// Reduces projects to their keys, so that one ElementsAre checks both the selection and the order.
std::vector<std::string> Keys(const std::vector<ResolvedProject>& projects) {
  std::vector<std::string> keys;
  for (const auto& p : projects) keys.push_back(p.Key());
  return keys;
}

TEST(MPDConfigTest, EnabledProjectsNeedTheirOwnAndTheirTeamsFlag) {
  MPDConfig config;
  // "api" fails on its own flag, "on" and "x" on their team's. The second "acme" is a separate
  // entry, so "acme/web" appears twice.
  config.Teams = {
      TeamConfig{"acme", "t1", true, {{"web", "s1", true}, {"api", "", false}, {"docs", "", true}}},
      TeamConfig{"off", "t2", false, {{"on", "", true}}},
      TeamConfig{"unset", "", false, {{"x", "", true}}},
      TeamConfig{"acme", "t3", true, {{"web", "s2", true}, {"more", "s3", true}}},
  };
  auto projects = config.EnabledProjects("/home/u/Quirn");
  EXPECT_THAT(Keys(projects), ElementsAre("acme/web", "acme/docs", "acme/web", "acme/more"));
  EXPECT_EQ(projects[0].ProjectRoot, "/home/u/Quirn/acme/web");
  EXPECT_EQ(projects[0].Server, "s1");
  EXPECT_EQ(projects[0].TeamID, "t1");
  // Index 3 is "acme/more" from the second "acme", so the ID must come from the entry that holds
  // the project, not from the first team of that name.
  EXPECT_EQ(projects[3].TeamID, "t3");
}

TEST(MPDConfigTest, EnabledProjectsSkipNamesThatLeaveTheirFolder) {
  log::testing::LogCapture logs;
  MPDConfig config;
  // One bad team name, four bad project names and one empty team name make the six warnings
  // expected below. The NUL case passes its length of 4, because a plain literal would end at "n".
  config.Teams = {
      TeamConfig{"..", "", true, {{"web", "", true}}},
      TeamConfig{"acme",
                 "",
                 true,
                 {{"a/../../x", "", true},
                  {".", "", true},
                  {"", "", true},
                  {std::string("n\0ul", 4), "", true},
                  {"ok", "", true},
                  {"..hidden-but-fine", "", true}}},
      TeamConfig{"", "", true, {{"web", "", true}}},
  };
  auto projects = config.EnabledProjects("/home/u/Quirn");
  EXPECT_THAT(Keys(projects), ElementsAre("acme/ok", "acme/..hidden-but-fine"));
  auto warnings = logs.AtLevel(log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 6u);
  // The key in a warning is the raw, uncleaned name, so the entry can be found in the file.
  EXPECT_EQ(warnings[0].attrs["key"], "../web");
  EXPECT_EQ(warnings[1].attrs["key"], "acme/a/../../x");
  EXPECT_EQ(warnings[5].attrs["key"], "/web");
}

TEST(MPDConfigTest, SetProjectEnabledChangesTheFirstMatchingProject) {
  // Gives each block below a fresh record, so the changes of one cannot help or hide those of the
  // next.
  auto base_config = [] {
    MPDConfig config;
    config.Teams = {
        TeamConfig{"acme", "1", false, {{"api", "", false}}},
        TeamConfig{"acme", "2", true, {{"web", "", false}, {"web", "", false}}},
        TeamConfig{"acme", "3", true, {{"web", "", false}}},
    };
    return config;
  };
  {
    MPDConfig config = base_config();
    // The first acme has no web: the search goes on to the second.
    EXPECT_TRUE(config.SetProjectEnabled("acme", "web", true));
    EXPECT_TRUE(config.Teams[1].Projects[0].Enabled);
    EXPECT_FALSE(config.Teams[1].Projects[1].Enabled);
    EXPECT_FALSE(config.Teams[2].Projects[0].Enabled);
    EXPECT_FALSE(config.Teams[0].Enabled);  // a team's flag is never touched
  }
  {
    MPDConfig config = base_config();
    EXPECT_TRUE(config.SetProjectEnabled("acme", "api", true));
    EXPECT_TRUE(config.Teams[0].Projects[0].Enabled);
    EXPECT_FALSE(config.Teams[0].Enabled);
  }
  {
    MPDConfig config = base_config();
    EXPECT_FALSE(config.SetProjectEnabled("acme", "nope", true));
    // Names are compared exactly, so a different case does not match.
    EXPECT_FALSE(config.SetProjectEnabled("Acme", "web", true));
    EXPECT_EQ(config, base_config());
  }
}

// Points HOME at a temporary folder before each test and puts the earlier value back afterwards.
// The variable belongs to the whole process, so tests of this fixture must not run in parallel
// threads.
class IsInsideMPDTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = ::getenv("HOME");
    if (home != nullptr) old_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    root_ = home_.path() + "/Quirn";
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  TempDir home_;
  std::string root_;
  std::optional<std::string> old_home_;
};

TEST_F(IsInsideMPDTreeTest, AnswersForPathsInAndAroundTheTree) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/acme/web/src", 0755));
  ASSERT_TRUE(base::MakeDirs(root_ + "/.hidden/x", 0755));
  // A sibling whose name merely begins with "Quirn": a plain comparison of string prefixes would
  // take it for a part of the tree.
  ASSERT_TRUE(base::MakeDirs(home_.path() + "/Quirn2/acme", 0755));
  // A link outside the tree that leads into it; paths through it must count as inside.
  ASSERT_EQ(::symlink((root_ + "/acme/web").c_str(), (home_.path() + "/link").c_str()), 0);

  // Without .config.toml nothing is inside.
  EXPECT_FALSE(IsInsideMPDTree(root_ + "/acme/web/src"));
  // Empty content is enough, because only the existence of the file is tested.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/.config.toml", "", 0644));

  struct Case {
    std::string path;
    bool inside;
  };
  // The root itself is not inside, with or without a trailing slash. "/acme/missing" is refused
  // because a path that does not exist cannot be resolved.
  const Case cases[] = {
      {root_ + "/acme/web/src", true},
      {root_ + "/acme", true},
      {home_.path() + "/link/src", true},
      {root_ + "/acme/../acme/web", true},
      {root_, false},
      {root_ + "/", false},
      {root_ + "/acme/missing", false},
      {root_ + "/.hidden/x", false},
      {home_.path() + "/Quirn2/acme", false},
      {home_.path(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsInsideMPDTree(c.path), c.inside) << c.path;

  // A relative path is taken from the working folder.
  char cwd[4096];
  // The working folder is shared by the whole process, so it is saved here and restored at the
  // end.
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((root_ + "/acme").c_str()), 0);
  EXPECT_TRUE(IsInsideMPDTree("web/src"));
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(IsInsideMPDTreeTest, NoRootMeansOutside) {
  ASSERT_TRUE(base::MakeDirs(home_.path() + "/elsewhere", 0755));
  EXPECT_FALSE(IsInsideMPDTree(home_.path() + "/elsewhere"));
  // The root folder was never created, yet QuirnRoot succeeds: it only joins the home path and
  // "Quirn" without looking at the disk.
  auto root = QuirnRoot();
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, root_);
}

}  // namespace
}  // namespace quirn::mpd
