#include "pkg/pathutil/pathutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/files.h"

namespace quirn::pathutil {
namespace {

namespace fs = std::filesystem;

class PathutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pathutil-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
  }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  fs::path saved_cwd_;
};

TEST_F(PathutilTest, CanonicalPath) {
  fs::create_directories(Path("Real/Dir"));
  fs::create_directory_symlink(Path("Real"), Path("alias"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  fs::current_path(Path("Real"));

  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {Path("alias/Dir"), Path("Real/Dir")},
      // Another spelling of an existing folder's case names nothing here,
      // so it is only cleaned.
      {Path("real/dir"), Path("real/dir")},
      {Path("alias/../Real/./Dir/"), Path("Real/Dir")},
      {"Dir", Path("Real/Dir")},
      // Paths that do not exist are made absolute and cleaned, never resolved.
      {"no/such/../file", Path("Real/no/file")},
      {Path("alias/missing"), Path("alias/missing")},
      // A dangling link exists as itself.
      {Path("dangling"), Path("dangling")},
  };
  for (const Case& c : cases) {
    auto got = CanonicalPath(c.input);
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST_F(PathutilTest, CanonicalProjectRootIsCachedByItsCleanedSpelling) {
  EXPECT_EQ(CanonicalProjectRoot("").value(), "");

  fs::create_directories(Path("proj"));
  fs::create_directories(Path("moved"));
  EXPECT_EQ(CanonicalProjectRoot(Path("proj")).value(), Path("proj"));

  // Replace the root with a link: a root served from the cache still reads
  // as before, while a fresh resolution would follow the link.
  fs::remove(Path("proj"));
  fs::create_directory_symlink(Path("moved"), Path("proj"));
  EXPECT_EQ(CanonicalProjectRoot(Path("proj/")).value(), Path("proj"));

  // Another root replaces the cached one; afterwards the link is resolved.
  EXPECT_EQ(CanonicalProjectRoot(Path("moved")).value(), Path("moved"));
  EXPECT_EQ(CanonicalProjectRoot(Path("proj")).value(), Path("moved"));
}

TEST_F(PathutilTest, NormalizePath) {
  fs::create_directories(Path("Proj/src"));
  std::ofstream(Path("Proj/src/old.txt")) << "x";
  fs::create_directory_symlink(Path("Proj"), Path("projlink"));

  struct Case {
    std::string path;
    std::string root;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "/proj", ""},
      {"src//b.txt", "/proj", "src/b.txt"},
      {"../x/./y", "/proj", "../x/y"},
      {"/proj/src/../a.txt", "/proj", "a.txt"},
      {"/other/x", "/proj", "../other/x"},
      {"/proj", "/proj", "."},
      {"/a//b/", "", "/a/b"},
      // Existing paths are compared in their canonical spelling.
      {Path("projlink/src/old.txt"), Path("Proj"), "src/old.txt"},
      // A path that does not exist yet is not resolved.
      {Path("projlink/src/new.txt"), Path("Proj"), "../projlink/src/new.txt"},
      {Path("Proj/src"), Path("projlink"), "src"},
      {Path("Proj/src"), Path("projlink/src"), "."},
      {Path("outside"), Path("projlink"), "../outside"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

TEST_F(PathutilTest, PathsEqual) {
  fs::create_directories(Path("Real"));
  fs::create_directory_symlink(Path("Real"), Path("alias"));
  struct Case {
    std::string a;
    std::string b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/a/b/", "/a/b", true},
      {"/a/./c/../b", "/a/b", true},
      {"/a/b", "/a/c", false},
      {"", "", true},
      {Path("alias"), Path("Real"), true},
      {Path("alias/"), Path("Real/"), true},
      {Path("alias/x"), Path("Real/x"), false},  // does not exist: not resolved
      {Path("Real"), Path("Realm"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathsEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST_F(PathutilTest, ReadFileInsideRootReadsOnlyWhatLiesInsideTheProject) {
  const std::string project = Path("project");
  const std::string outside = Path("outside");
  fs::create_directories(project + "/src");
  fs::create_directories(outside);
  std::ofstream(project + "/src/a.txt") << "inside";
  std::ofstream(outside + "/secret.txt") << "outside";
  fs::create_symlink(project + "/src/a.txt", project + "/inner-link");
  fs::create_symlink(outside + "/secret.txt", project + "/outer-link");
  fs::create_directory_symlink(outside, project + "/outer-dir");
  fs::create_symlink("../outside/secret.txt", project + "/relative-out");
  ASSERT_EQ(mkfifo((project + "/fifo").c_str(), 0600), 0);
  // The root itself reached through a link still counts as the project.
  fs::create_directory_symlink(project, Path("project-alias"));

  struct Case {
    std::string root;
    std::string path;
    std::string want;        // content, when readable
    bool not_exist = false;  // refused as a path that is not there
  };
  const std::vector<Case> cases = {
      {project, "src/a.txt", "inside"},
      {project, "inner-link", "inside"},
      {Path("project-alias"), "src/a.txt", "inside"},
      {project, project + "/src/a.txt", "inside"},
      {project, "outer-link", "", true},
      {project, "outer-dir/secret.txt", "", true},
      {project, "relative-out", "", true},
      {project, "../outside/secret.txt", "", true},
      {project, outside + "/secret.txt", "", true},
      {project, "missing.txt", "", true},
      {project, "src", ""},
      {project, "fifo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFileInsideRoot(c.root, c.path);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Is(base::ErrNotExist), c.not_exist) << got.error().message();
  }
}

}  // namespace
}  // namespace quirn::pathutil
