/*
 * Builds real folders, files and links below a fresh temporary root and compares the result of
 * GetCanonicalPath with full expected paths. The fixture resolves the root before a test uses it,
 * so an expected path made with Path() differs from the input just where the test intends. The
 * last test also changes the working directory, which belongs to the whole process.
 */
#include "tarnwick-cli/pkg/spi/canonical_path.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick::spi {
namespace {

namespace fs = std::filesystem;

class CanonicalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "canonical-path-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temporary folder itself may be reached through a link.
    root_ = fs::canonical(tmpl).string();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
};

TEST_F(CanonicalPathTest, ResolvesLinksAndLetterCase) {
  fs::create_directories(Path("Proj/Src"));
  fs::create_directories(Path("elsewhere/Target"));
  fs::create_directory_symlink(Path("elsewhere/Target"), Path("link"));

  struct Case {
    std::string input;
    std::string want;
  };
  // Proj/x does not exist, so the row with "x/../" passes only if ".." can cancel a missing
  // element.
  const std::vector<Case> cases = {
      {"/", "/"},
      {Path("Proj/Src"), Path("Proj/Src")},
      {Path("proj/src"), Path("Proj/Src")},
      {Path("PROJ//./Src/"), Path("Proj/Src")},
      {Path("Proj/x/../Src"), Path("Proj/Src")},
      {Path("link"), Path("elsewhere/Target")},
      // Missing elements keep their spelling after the corrected existing part.
      {Path("proj/src/New/deeper.txt"), Path("Proj/Src/New/deeper.txt")},
      {Path("missing/Proj"), Path("missing/Proj")},
  };
  for (const Case& c : cases) {
    auto got = GetCanonicalPath(c.input);
    ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
}

TEST_F(CanonicalPathTest, PrefersTheExactEntryOverACaseVariant) {
  fs::create_directory(Path("Foo"));
  // Needs a file system that tells case apart; otherwise this creates nothing and both names mean
  // one folder.
  fs::create_directory(Path("foo"));
  EXPECT_EQ(GetCanonicalPath(Path("foo")).value(), Path("foo"));
  EXPECT_EQ(GetCanonicalPath(Path("Foo")).value(), Path("Foo"));
  // With no exact entry, one of the case variants is taken.
  const std::string folded = GetCanonicalPath(Path("FOO/bar")).value();
  EXPECT_TRUE(folded == Path("Foo/bar") || folded == Path("foo/bar")) << folded;
  // Two spellings of one file, as a folder that ignores case shows it.
  { std::ofstream(Path("Name")) << "x"; }
  // Both entries share one inode, so file identity cannot choose between them and the exact
  // spelling has to.
  fs::create_hard_link(Path("Name"), Path("NAME"));
  EXPECT_EQ(GetCanonicalPath(Path("NAME")).value(), Path("NAME"));
  EXPECT_EQ(GetCanonicalPath(Path("Name")).value(), Path("Name"));
  // Either spelling may win here, and both have four letters, so the length is what can be
  // checked.
  EXPECT_EQ(GetCanonicalPath(Path("nAME")).value().size(), Path("Name").size());
}

TEST_F(CanonicalPathTest, FoldsNonAsciiLetters) {
  fs::create_directory(Path("Ärger"));
  // Folding just A to Z would leave Ä and ä different, and the path would come back as spelled,
  // like a missing element.
  EXPECT_EQ(GetCanonicalPath(Path("äRGER")).value(), Path("Ärger"));
}

TEST_F(CanonicalPathTest, RelativeAndEmptyPathsUseTheWorkingDirectory) {
  fs::create_directories(Path("Work/sub"));
  const fs::path saved = fs::current_path();
  fs::create_directory_symlink(Path("Work"), Path("via"));
  fs::current_path(Path("via"));
  auto empty = GetCanonicalPath("");
  auto relative = GetCanonicalPath("SUB/new");
  // Restored before value() is called, so a throw there cannot leave the process in a folder that
  // TearDown removes.
  fs::current_path(saved);
  EXPECT_EQ(empty.value(), Path("Work"));
  EXPECT_EQ(relative.value(), Path("Work/sub/new"));
}

}  // namespace
}  // namespace tarnwick::spi
