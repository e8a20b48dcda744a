// Restores write once, atomically, to the path asked for, and never swallow
// what the user types next. Each row is a new user's project with a real
// daemon child started by `quirn init`, driven through the command line as a
// user would, and read back through the daemon's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tree_project.h"

namespace quirn::e2e {
namespace {

using ::testing::HasSubstr;

// Drives restores end to end from a table of named scenarios. The fixture commits a.txt before the
// row starts, and one parameterized body calls the row's lambda with a fresh fixture. A row
// commits any extra files, calls Init, edits the disk, waits until history shows each edit it
// depends on, then restores and checks. Those waits fix the version numbers: an edit that history
// missed would make "a.txt@1"-style arguments point elsewhere. Pauses before the last checks leave
// time for a late write to show up.
class RestoreTest : public TreeProjectTest {
 public:
  void SetUp() override {
    TreeProjectTest::SetUp();
    // A fatal assertion inside Commit returns only from Commit; this wrapper carries it out of
    // SetUp, and the row is then not run.
    ASSERT_NO_FATAL_FAILURE(Commit({{"a.txt", "v1\n"}}));
  }
  // Every backup's content.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    const std::string dir = project_ + "/.quirn/backups";
    // The iterator throws on a missing directory, so no directory yet counts as no backups.
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      // An unreadable backup becomes "?" instead of vanishing from the list. Directory order is
      // unspecified, so match with Contains and not by index.
      out.push_back(base::ReadFile(e.path().string()).value_or("?"));
    }
    return out;
  }
  // Lists unfinished files too, since nothing is filtered; the kill row tells them apart by
  // ".quirn-tmp" in the name.
  std::vector<std::string> BackupNames() const {
    std::vector<std::string> out;
    const std::string dir = project_ + "/.quirn/backups";
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

struct Row {
  const char* name;
  // The lambdas are not fixture members, so they can use only what RestoreTest exposes publicly.
  std::function<void(RestoreTest&)> run;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter prints as raw
// bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class RestoreRows : public RestoreTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RestoreRows, WritesOnceAndLosesNothing) { GetParam().run(*this); }

const Row kRows[] = {
    {"TypingRightAfterARestoreIsKeptAndRecorded",
     [](RestoreTest& t) {
       t.Init();
       t.WriteInPlace("a.txt", "v2\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "v2\n"));
       auto restored = t.Quirn({"restore", "a.txt@1", "--force"});
       ASSERT_EQ(restored.exit_code, 0) << restored.stderr_text;
       ASSERT_THAT(restored.stderr_text, HasSubstr("Successfully restored a.txt to version 1"));
       ASSERT_EQ(t.Read("a.txt"), "v1\n");
       // Kept short so the typed write still lands close behind the restore.
       std::this_thread::sleep_for(300ms);
       t.WriteInPlace("a.txt", "typed\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "typed\n"));
       // A delayed rewrite of v1 would pass an immediate check, so the file is read again after
       // two seconds.
       std::this_thread::sleep_for(2s);
       EXPECT_EQ(t.Read("a.txt"), "typed\n");
       EXPECT_EQ(t.Versions("a.txt").back(), "typed\n");
       // History puts the newest entry first, while Versions puts it last.
       const Json newest = t.History("a.txt")[0];
       EXPECT_EQ(newest.value("userPrompt", ""), "Manual change") << newest.dump();
       // The restore itself is recorded as before.
       bool restore_version = false;
       // Searches the whole history because the typed version now sits above the restore's own
       // entry.
       for (const Json& h : t.History("a.txt")) {
         restore_version |= h.value("agentType", "") == "restore-helper";
       }
       EXPECT_TRUE(restore_version);
     }},
    {"AKillDuringARestoreLeavesTheOldOrTheNewFileAndNoPartialBackup",
     [](RestoreTest& t) {
       // 96 * 1,048,576 = 100,663,296 bytes, big enough that a 1 ms poll has a chance to see a
       // write under way.
       const size_t size = 96u << 20;
       std::string old_bytes(size, 'o');
       old_bytes[3] = '\0';
       std::string new_bytes(size, 'n');
       new_bytes[3] = '\0';
       t.Put("big.bin", old_bytes);
       ASSERT_TRUE(t.GitCommit("big"));
       t.Init();
       t.Put("big.bin", new_bytes);
       // Two entries mean the committed bytes are version 1 and the new bytes come after, so
       // big.bin@1 below asks for old_bytes.
       ASSERT_TRUE(t.Eventually([&] { return t.History("big.bin").size() >= 2; }));
       std::this_thread::sleep_for(1s);

       std::vector<std::string> argv = {QUIRN_BINARY, "restore", "big.bin@1", "--force"};
       base::ProcessOptions options;
       options.dir = t.project_;
       options.env = t.Env();
       // Started without waiting, so the test can act while the restore is still running.
       auto restore = base::Process::Start(argv, options);
       ASSERT_TRUE(restore) << restore.error().message();
       const auto give_up = std::chrono::steady_clock::now() + 120s;
       // True while a temporary file exists beside the target or among the backups, so the kill
       // may land in either write.
       auto writing = [&] {
         if (base::FileExists(t.Abs("big.bin.quirn-tmp"))) return true;
         for (const std::string& name : t.BackupNames()) {
           if (name.find(".quirn-tmp") != std::string::npos) return true;
         }
         return false;
       };
       // Reaching the deadline does not fail the row; the checks still run and the property
       // records "no".
       while (!writing() && std::chrono::steady_clock::now() < give_up) {
         std::this_thread::sleep_for(1ms);
       }
       ::testing::Test::RecordProperty("killedMidWrite", writing() ? "yes" : "no");
       t.Kill();
       (void)restore->Wait(base::Context::Background());
       const std::string now = t.Read("big.bin");
       // The write can finish between the poll and the kill, so both contents are accepted.
       // Comparing inside EXPECT_TRUE keeps 96 MiB strings out of the failure message.
       EXPECT_TRUE(now == old_bytes || now == new_bytes) << "big.bin is " << now.size() << " bytes";
       for (const std::string& name : t.BackupNames()) {
         if (name.find(".quirn-tmp") != std::string::npos) continue;
         // A finished backup holds what the restore was about to replace, which is new_bytes.
         EXPECT_TRUE(base::ReadFile(t.project_ + "/.quirn/backups/" + name).value_or("") ==
                     new_bytes)
             << name << " is not a whole backup";
       }
       // The kill may leave temporary files behind, so their absence is asserted only after the
       // restart.
       t.StartAgain();
       EXPECT_THAT(t.TempFiles(), ::testing::IsEmpty());
     }},
    {"ADeletionVersionRemovesTheFileAndAnExchangeRestoreToo",
     [](RestoreTest& t) {
       t.Put("b.txt", "b1\n");
       t.Put("k.txt", "k1\n");
       ASSERT_TRUE(t.GitCommit("bk"));
       t.Init();
       // k.txt: deleted, then made again by hand.
       ASSERT_TRUE(base::RemoveAll(t.Abs("k.txt")));
       // Waiting here keeps the deletion as its own entry: k1 is version 1, the deletion 2, k3
       // version 3. That is why k.txt@2 below means "deleted".
       ASSERT_TRUE(t.NewestIs("k.txt", "<deleted>"));
       t.Put("k.txt", "k3\n");
       ASSERT_TRUE(t.NewestIs("k.txt", "k3\n"));
       auto restored = t.Quirn({"restore", "k.txt@2", "--force"});
       ASSERT_EQ(restored.exit_code, 0) << restored.stderr_text;
       EXPECT_THAT(restored.stderr_text, HasSubstr("deleted"));
       EXPECT_FALSE(base::FileExists(t.Abs("k.txt")));
       // Restoring a deletion still backs up the bytes it removes.
       EXPECT_THAT(t.Backups(), ::testing::Contains("k3\n"));
       ASSERT_TRUE(t.NewestIs("k.txt", "<deleted>"));
       // Its deletion again, with nothing there: nothing to do.
       auto again = t.Quirn({"restore", "k.txt", "--force"});
       ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
       EXPECT_THAT(again.stderr_text, HasSubstr("deleted"));
       EXPECT_FALSE(base::FileExists(t.Abs("k.txt")));

       // b.txt: removed by hand (a manual change), then brought back by a
       // restore; restoring the manual exchange reproduces its deletion.
       ASSERT_TRUE(base::RemoveAll(t.Abs("b.txt")));
       ASSERT_TRUE(t.NewestIs("b.txt", "<deleted>"));
       auto back = t.Quirn({"restore", "b.txt@1", "--force"});
       ASSERT_EQ(back.exit_code, 0) << back.stderr_text;
       ASSERT_EQ(t.Read("b.txt"), "b1\n");
       Json exchange =
           t.Result("restore.exchange", R"({"exchangeId":"manual-change","files":["b.txt"]})");
       ASSERT_EQ(exchange["files"].size(), 1u) << exchange.dump();
       // Errors are reported per file inside the result; a missing field reads as "" and passes.
       EXPECT_EQ(exchange["files"][0].value("error", ""), "") << exchange.dump();
       EXPECT_FALSE(base::FileExists(t.Abs("b.txt")));
       std::this_thread::sleep_for(2s);
       EXPECT_FALSE(base::FileExists(t.Abs("b.txt")));
     }},
    {"DeletedRestoreWritesTheDeletedPathAndNothingElse",
     [](RestoreTest& t) {
       t.Init();
       // Known to the watcher, so the move is recorded as a rename.
       t.WriteInPlace("a.txt", "a2\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "a2\n"));
       ASSERT_EQ(::rename(t.Abs("a.txt").c_str(), t.Abs("b.txt").c_str()), 0);
       ASSERT_TRUE(t.Eventually([&] {
         Json h = t.History("b.txt");
         return !h.empty() && h[0].value("changeType", "") == "rename";
       }));
       // The old name is occupied again, so a restore of b.txt that followed the rename back would
       // overwrite this file and change a_before.
       t.Put("a.txt", "a new a\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "a new a\n"));
       ASSERT_TRUE(base::RemoveAll(t.Abs("b.txt")));
       ASSERT_TRUE(t.NewestIs("b.txt", "<deleted>"));
       const TreeFile a_before = t.Tree().at("a.txt");

       auto restored = t.Quirn({"deleted", "restore", "b.txt"});
       ASSERT_EQ(restored.exit_code, 0) << restored.stderr_text;
       EXPECT_EQ(t.Read("b.txt"), "a2\n");
       EXPECT_EQ(t.Tree().at("a.txt"), a_before);
       std::this_thread::sleep_for(2s);
       EXPECT_EQ(t.Tree().at("a.txt"), a_before);
     }},
    {"RestoringALinkedFileKeepsTheLink",
     [](RestoreTest& t) {
       t.Put("conf/real.yml", "real: 1\n");
       // A relative link target resolves from the link's own directory, here the project root.
       ASSERT_EQ(::symlink("conf/real.yml", t.Abs("link.yml").c_str()), 0);
       ASSERT_TRUE(t.GitCommit("link"));
       t.Init();
       t.WriteInPlace("conf/real.yml", "real: 2\n");
       ASSERT_TRUE(t.NewestIs("conf/real.yml", "real: 2\n"));
       ASSERT_FALSE(t.History("link.yml").empty());
       auto restored = t.Quirn({"restore", "link.yml@1", "--force"});
       ASSERT_EQ(restored.exit_code, 0) << restored.stderr_text;
       EXPECT_EQ(t.Read("conf/real.yml"), "real: 1\n");
       std::this_thread::sleep_for(3s);
       struct stat st {};
       // lstat examines the link itself; stat would follow it and never report a link.
       ASSERT_EQ(::lstat(t.Abs("link.yml").c_str(), &st), 0);
       EXPECT_TRUE(S_ISLNK(st.st_mode));
       EXPECT_EQ(t.Read("link.yml"), "real: 1\n");
     }},
    {"AnOutputThroughALinkedFolderIsWrittenOnceAndNotRetried",
     [](RestoreTest& t) {
       t.Put("src/keep.txt", "keep\n");
       ASSERT_EQ(::symlink("src", t.Abs("linkdir").c_str()), 0);
       ASSERT_TRUE(t.GitCommit("linkdir"));
       t.Init();
       auto restored = t.Quirn({"restore", "a.txt@1", "--output", "linkdir/out.txt"});
       ASSERT_EQ(restored.exit_code, 0) << restored.stderr_text;
       EXPECT_EQ(t.Read("src/out.txt"), "v1\n");
       std::this_thread::sleep_for(3s);
       // Counted twice, three seconds apart: 1 then 1 passes, 1 then 2 means a retry, and 2 then 2
       // fails the upper bound.
       const size_t failures = t.Count("Failed to materialize file");
       std::this_thread::sleep_for(3s);
       EXPECT_LE(failures, 1u);
       EXPECT_EQ(t.Count("Failed to materialize file"), failures);
       struct stat st {};
       ASSERT_EQ(::lstat(t.Abs("linkdir").c_str(), &st), 0);
       EXPECT_TRUE(S_ISLNK(st.st_mode));
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, RestoreRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // Becomes the last part of the test's name, so each row name must be
                           // unique and use only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quirn::e2e
