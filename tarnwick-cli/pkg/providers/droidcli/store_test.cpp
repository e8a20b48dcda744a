/*
 * Checks that listing sessions finds the .jsonl files at any depth below the store, newest first,
 * and skips other names and linked folders. The test works in a temporary home: it lists once
 * before the store exists, then builds a tree of files with fixed modification times through Touch
 * and compares names, paths and times.
 */
#include "tarnwick-cli/pkg/providers/droidcli/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "tarnwick-cli/pkg/spi/temp_home_for_test.h"

namespace tarnwick::droidcli {
namespace {

namespace base = quirn::base;
using tarnwick::testing::TempHome;
using ::testing::ElementsAre;

// Writes `file` with the modification time `seconds`.
void Touch(const std::string& file, time_t seconds) {
  ASSERT_TRUE(base::MakeDirs(file.substr(0, file.rfind('/')), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}\n", 0644));
  // Access and modification time are both set, in whole seconds, so the order does not depend on
  // how fast the files are written.
  const struct timespec when[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0) << file;
}

std::vector<std::string> Names(const std::vector<sessionFile>& files) {
  std::vector<std::string> out;
  for (const sessionFile& f : files) out.push_back(f.FileName);
  return out;
}

TEST(ListSessionFilesTest, EveryJsonlBelowTheStoreNewestFirst) {
  TempHome home;
  const std::string sessions = home.path() + "/.factory/sessions";
  EXPECT_EQ(*resolveSessionsDir(), sessions);
  auto none = listSessionFiles();
  ASSERT_TRUE(none) << "a missing store is an empty list";
  EXPECT_TRUE(none->empty());

  Touch(sessions + "/old.jsonl", 1000);
  Touch(sessions + "/-home-dev-proj/mid.jsonl", 2000);
  Touch(sessions + "/-home-dev-proj/deep/er/new.jsonl", 3000);
  // Not sessions: other extensions, the extension in other letter case, the
  // settings beside a session.
  Touch(sessions + "/-home-dev-proj/mid.settings.json", 4000);
  // The rejected files carry later times than the three sessions, so one let in by mistake would
  // head the list and fail the check.
  Touch(sessions + "/upper.JSONL", 4000);
  Touch(sessions + "/copy.jsonl.bak", 4000);
  // A link to a folder outside the store is not followed.
  Touch(home.path() + "/outside/linked.jsonl", 5000);
  ASSERT_EQ(::symlink((home.path() + "/outside").c_str(), (sessions + "/link").c_str()), 0);

  auto files = listSessionFiles();
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_THAT(Names(*files), ElementsAre("new.jsonl", "mid.jsonl", "old.jsonl"));
  EXPECT_EQ((*files)[0].Path, sessions + "/-home-dev-proj/deep/er/new.jsonl");
  // ModTime counts nanoseconds: 1000 seconds become 1000000000000.
  EXPECT_EQ((*files)[2].ModTime, int64_t{1000} * 1000000000);
}

}  // namespace
}  // namespace tarnwick::droidcli
