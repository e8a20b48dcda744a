#include "tarnwick-cli/pkg/spi/watch_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "pkg/base/files.h"

namespace tarnwick::spi {
namespace {

namespace base = quirn::base;

// A file last written in the very tick a watch began counts as written since
// (its time is the coarse clock's), one a nanosecond before does not.
TEST(WatchStartTest, WrittenSinceComparesWithTheStartItself) {
  const std::string dir = base::MakeTempDir("", "watch-start-").value();
  const std::string file = dir + "/s.jsonl";
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}\n", 0644));
  const timespec since{1700000000, 500};
  struct Case {
    timespec mtime;
    bool written_since;
  };
  const Case cases[] = {
      {{1700000000, 499}, false}, {{1700000000, 500}, true},        {{1700000000, 501}, true},
      {{1700000001, 0}, true},    {{1699999999, 999999999}, false},
  };
  for (const Case& c : cases) {
    const timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(WrittenSince(file, since), c.written_since)
        << c.mtime.tv_sec << "." << c.mtime.tv_nsec;
  }
  EXPECT_FALSE(WrittenSince(dir + "/missing.jsonl", since));
  ASSERT_TRUE(base::RemoveAll(dir));
}

TEST(WatchStartTest, TheContextsStartElseNow) {
  const timespec start{1700000000, 42};
  const timespec carried = WatchStartOf(WithWatchStart(quirn::base::Context::Background(), start));
  EXPECT_EQ(carried.tv_sec, start.tv_sec);
  EXPECT_EQ(carried.tv_nsec, start.tv_nsec);
  // Without one: now, on the clock file times are stamped with, so a file
  // written after it is never older.
  const timespec before = WatchStartOf(quirn::base::Context::Background());
  const std::string dir = base::MakeTempDir("", "watch-start-").value();
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/new.jsonl", "{}\n", 0644));
  EXPECT_TRUE(WrittenSince(dir + "/new.jsonl", before));
  ASSERT_TRUE(base::RemoveAll(dir));
}

}  // namespace
}  // namespace tarnwick::spi
