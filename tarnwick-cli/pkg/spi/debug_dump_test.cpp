/*
 * Runs the debug dump helpers on a real temporary folder made anew for each test. An id is turned
 * into a folder path, records are written there, and cleaning must remove the files but keep a
 * subfolder. The failure cases put a plain file where a folder is expected, which fails whatever
 * rights the test process has.
 */
#include "tarnwick-cli/pkg/spi/debug_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/spi/log_capture_for_test.h"

namespace tarnwick::spi {
namespace {

namespace fs = std::filesystem;

class DebugDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = quirn::base::MakeTempDir("", "debug-dump-");
    ASSERT_TRUE(dir) << dir.error().message();
    root_ = *dir;
  }
  void TearDown() override { (void)quirn::base::RemoveAll(root_); }

  std::string root_;
};

TEST_F(DebugDumpTest, SessionIDsThatCouldLeaveTheFolderAreRefused) {
  for (const char* id : {"abc-123_x.y", "0a1B"}) {
    auto dir = GetDebugDir("/p", id);
    ASSERT_TRUE(dir) << id;
    EXPECT_EQ(*dir, std::string("/p/.tarnwick/debug/") + id);
  }
  // The slash and backslash ids would split or escape the folder name, the dot ids would name an
  // existing folder, and "ä" consists of bytes outside the ASCII ranges.
  for (const char* id : {"", ".", "..", "../x", "a/b", "/etc", "a b", "ä", "a\\b"}) {
    auto dir = GetDebugDir("/p", id);
    ASSERT_FALSE(dir) << id;
    EXPECT_THAT(dir.error().message(), ::testing::StartsWith("invalid debug session id \""));
  }
  EXPECT_EQ(*GetDebugDir("/p/", "s"), "/p/.tarnwick/debug/s");
}

TEST_F(DebugDumpTest, WritesIndentedSortedJSONAndCleansOnlyFiles) {
  const std::string dir = *GetDebugDir(root_, "s1");
  // The keys go in as b, a and must come out as a, b.
  WriteDebugRawJSON(dir, "1.json", nlohmann::json{{"b", 1}, {"a", "<x>"}});
  WriteDebugRawJSON(dir, "2.json", nlohmann::json{{"c", true}});
  ASSERT_TRUE(quirn::base::MakeDirs(dir + "/keep", 0755));

  auto text = quirn::base::ReadFile(dir + "/1.json");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\n  \"a\": \"\\u003cx\\u003e\",\n  \"b\": 1\n}");
  struct stat info {};
  ASSERT_EQ(stat((dir + "/1.json").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  ASSERT_TRUE(CleanDebugDirectory(dir, "s1"));
  EXPECT_FALSE(fs::exists(dir + "/1.json"));
  EXPECT_FALSE(fs::exists(dir + "/2.json"));
  EXPECT_TRUE(fs::is_directory(dir + "/keep"));
}

TEST_F(DebugDumpTest, MissingFolderIsCleanAndUnlistableFolderFails) {
  EXPECT_TRUE(CleanDebugDirectory(root_ + "/absent", "s"));
  const std::string file = root_ + "/plain";
  ASSERT_TRUE(quirn::base::WriteFileAtomic(file, "x", 0644));
  // Opening a plain file as a folder gives ENOTDIR, not the ENOENT that counts as already empty.
  auto cleaned = CleanDebugDirectory(file, "s9");
  ASSERT_FALSE(cleaned);
  EXPECT_THAT(cleaned.error().message(),
              ::testing::StartsWith("failed to read debug directory for UUID s9: "));
}

TEST_F(DebugDumpTest, AFailedWriteIsLoggedAndNotRaised) {
  testing::LogCapture logs;
  const std::string file = root_ + "/plain";
  ASSERT_TRUE(quirn::base::WriteFileAtomic(file, "x", 0644));
  // The parent is a file, so creating the folder fails and the function returns before it tries to
  // write. That is why the folder message is the one looked for.
  WriteDebugRawJSON(file + "/sub", "1.json", nlohmann::json::object());
  const auto failed = logs.WithMessage("Failed to create debug directory");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Attr("directory"), file + "/sub");
}

}  // namespace
}  // namespace tarnwick::spi
