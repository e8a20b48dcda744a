// Nothing the user changes falls out of the record when the daemon goes
// away: an edit made in the seconds before `quirn service stop` or a kill -9
// is in the record once the daemon runs again, exactly once, and the file on
// disk is the one the user wrote (same bytes, same inode). Each row is a new
// user's project with a real daemon child started by `quirn init`; the record
// is read back through the daemon's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tree_project.h"

namespace quirn::e2e {
namespace {

class RecordKeptTest : public TreeProjectTest {
 public:
  void SetUp() override {
    TreeProjectTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Commit({{"a.txt", "v1\n"}}));
  }
};

struct GoneRow {
  const char* name;
  std::function<void(RecordKeptTest&)> go;  // takes the daemon away
};

void PrintTo(const GoneRow& row, std::ostream* os) { *os << row.name; }

class RecordKeptRows : public RecordKeptTest, public ::testing::WithParamInterface<GoneRow> {};

TEST_P(RecordKeptRows, AnEditJustBeforeTheDaemonGoesIsRecordedOnce) {
  ASSERT_NO_FATAL_FAILURE(Init());
  WriteInPlace("a.txt", "v2\n");
  ASSERT_TRUE(NewestIs("a.txt", "v2\n")) << Log();
  // Quicker than the wait for an agent that would call it manual.
  WriteInPlace("a.txt", "v3 quick edit\n");
  ASSERT_NO_FATAL_FAILURE(GetParam().go(*this));
  const TreeFile edited = Tree().at("a.txt");
  ASSERT_NO_FATAL_FAILURE(StartAgain());

  // Started means a later file is recorded already: the edit is in the
  // record by then, not only after a later poll.
  const std::vector<std::string> versions = Versions("a.txt");
  EXPECT_EQ(std::count(versions.begin(), versions.end(), "v3 quick edit\n"), 1)
      << ::testing::PrintToString(versions);
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.back(), "v3 quick edit\n") << ::testing::PrintToString(versions);
  EXPECT_EQ(Tree().at("a.txt"), edited);
  EXPECT_EQ(Read("a.txt"), "v3 quick edit\n");
}

const GoneRow kGoneRows[] = {
    {"ServiceStopAfterOneAndAHalfSeconds",
     [](RecordKeptTest& t) {
       std::this_thread::sleep_for(1500ms);
       t.Stop();
     }},
    {"KillAfterTwoSeconds",
     [](RecordKeptTest& t) {
       std::this_thread::sleep_for(2s);
       t.Kill();
     }},
    {"KillAtOnce", [](RecordKeptTest& t) { t.Kill(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, RecordKeptRows, ::testing::ValuesIn(kGoneRows),
                         [](const ::testing::TestParamInfo<GoneRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quirn::e2e
