// The working tree is the user's: what the daemon's own passes write at a
// start, at an episode switch and after an integration never overwrites or
// removes what the record has not caught up with. Each row is a new user's
// project with a real daemon child started by `quirn init`; the tree is
// compared file by file (content, inode, mode) and the record is read back
// through the daemon's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tree_project.h"

namespace quirn::e2e {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Fixture that each row drives from outside. The rows are free lambdas that take a
// WorkingTreeTest&, so the helpers they call must be public here. A typical row makes edits,
// snapshots the tree, lets the daemon stop, switch or apply, and then compares the new tree with
// the snapshot and reads the versions back.
class WorkingTreeTest : public TreeProjectTest {
 public:
  void SetUp() override {
    TreeProjectTest::SetUp();
    // The rows count on these two files and their exact contents as the state before Init. A fatal
    // assertion inside Commit would return only from Commit; the wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(Commit({{"a.txt", "v1\n"}, {"src/b.txt", "b1\n"}}));
  }

  // The file's versions hold `edit` as the newest, and none after the
  // first of its versions went back to `before`.
  void ExpectEditKeptInHistory(const std::string& path, const std::string& before,
                               const std::string& edit) {
    // The newest version is checked first, and the list is then read again for the order check
    // below.
    ASSERT_TRUE(NewestIs(path, edit)) << ::testing::PrintToString(Versions(path));
    std::vector<std::string> v = Versions(path);
    // The search for `before` starts at the edit, because `before` rightly stands ahead of it.
    // With v1 and v3, the list {v1, v3} passes, while {v1, v3, v1, v3} fails although its newest
    // version is v3.
    auto first = std::find(v.begin(), v.end(), edit);
    // Without this stop the next search would run over an empty range and pass without having
    // checked anything.
    ASSERT_NE(first, v.end());
    EXPECT_EQ(std::find(first, v.end(), before), v.end())
        << "a revert after the edit: " << ::testing::PrintToString(v);
    // No entry of the path may carry this agent type, whichever version it belongs to. An entry
    // without the key reads as "" and passes.
    for (const Json& h : History(path)) {
      EXPECT_NE(h.value("agentType", ""), "offline-catchup") << h.dump();
    }
  }

  // Only the listed paths of `before` may differ in `after`.
  static void ExpectUnchangedBut(const std::map<std::string, TreeFile>& before,
                                 const std::map<std::string, TreeFile>& after,
                                 const std::vector<std::string>& changed = {}) {
    // The walk goes over `before`, so a path that exists only in `after` is not reported. A row
    // that cares about a new file has to check for it itself.
    for (const auto& [path, file] : before) {
      // A listed path is skipped before the lookup, so it may be changed or gone altogether. A row
      // that expects one particular outcome for it asserts that separately.
      if (std::find(changed.begin(), changed.end(), path) != changed.end()) continue;
      auto it = after.find(path);
      // Returns from this helper only, before the end iterator is dereferenced; the calling row
      // carries on with its next line.
      ASSERT_NE(it, after.end()) << path << " is gone";
      // The comparison takes in more than the bytes: a file replaced by a new one with the same
      // content has another inode and fails here.
      EXPECT_EQ(it->second, file) << path;
    }
  }
};

// One scenario. The name becomes part of the test's name, so it has to be unique in the table and
// made of letters, digits and underscores.
struct Row {
  const char* name;
  std::function<void(WorkingTreeTest&)> run;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it a parameter would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The parameter is mixed in here and not in WorkingTreeTest, so the rows can take the plain
// fixture and do not depend on GetParam.
class WorkingTreeRows : public WorkingTreeTest, public ::testing::WithParamInterface<Row> {};

// The row is the whole test body. An ASSERT in a row returns from its lambda, which skips the rest
// of that row, and the fixture's teardown still runs.
TEST_P(WorkingTreeRows, NothingOfTheUsersIsLost) { GetParam().run(*this); }

// GoogleTest builds a new fixture object for each row, so a row must set up whatever it needs
// beyond the two files of SetUp.
const Row kRows[] = {
    {"EditThenStopAfterOneAndAHalfSeconds",
     [](WorkingTreeTest& t) {
       t.Init();
       t.WriteInPlace("a.txt", "v3\n");
       // Only a pause, with no check that the edit was recorded: the stop may come before or after
       // the record has it, and the edit must survive both.
       std::this_thread::sleep_for(1500ms);
       // Taken before the stop, so that a rewrite by the stop or the next start shows up even if
       // the bytes came out the same.
       const auto edited = t.Tree();
       t.Stop();
       t.StartAgain();
       EXPECT_EQ(t.Read("a.txt"), "v3\n");
       EXPECT_EQ(t.Tree().at("a.txt"), edited.at("a.txt"));
       t.ExpectEditKeptInHistory("a.txt", "v1\n", "v3\n");
       // Read once more because the history check takes time, in which a late pass of the
       // restarted daemon could still have put v1 back.
       EXPECT_EQ(t.Read("a.txt"), "v3\n");
     }},
    {"EditThenKillAfterTwoSeconds",
     [](WorkingTreeTest& t) {
       t.Init();
       t.WriteInPlace("a.txt", "v3\n");
       std::this_thread::sleep_for(2s);
       // On a busy machine the daemon may take longer than the two seconds
       // to record the edit; the kill comes once it has.
       ASSERT_TRUE(t.NewestIs("a.txt", "v3\n")) << t.Log();
       const auto edited = t.Tree();
       t.Kill();
       t.StartAgain();
       EXPECT_EQ(t.Tree().at("a.txt"), edited.at("a.txt"));
       t.ExpectEditKeptInHistory("a.txt", "v1\n", "v3\n");
       EXPECT_EQ(t.Read("a.txt"), "v3\n");
     }},
    {"RestartWithNothingChangedRewritesNothing",
     [](WorkingTreeTest& t) {
       // The length is given because the bytes contain NULs. Built from the literal alone, the
       // string would end at the first NUL, after 8 of the 16 bytes.
       t.Put("logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
       // The executable bit is there for the mode comparison: a restart that wrote the file back
       // with default permissions would fail.
       t.Put("run.sh", "#!/bin/sh\necho hi\n", 0755);
       ASSERT_TRUE(t.GitCommit("more"));
       t.Init();
       const auto before = t.Tree();
       t.Stop();
       t.StartAgain();
       WorkingTreeTest::ExpectUnchangedBut(before, t.Tree());
       const std::string log = t.Log();
       // Searching from the end picks the latest pass, which is the one to judge after the
       // restart, and not one logged by the first start.
       const size_t pass = log.rfind("msg=\"Materialized workspace\"");
       ASSERT_NE(pass, std::string::npos);
       // Cuts out that single log line, so that counts from other lines cannot match. If no
       // newline follows yet, the length is huge and substr clamps it to the end of the log.
       const std::string line = log.substr(pass, log.find('\n', pass) - pass);
       EXPECT_THAT(line, ::testing::HasSubstr("writtenCount=0")) << line;
       EXPECT_THAT(line, ::testing::HasSubstr("removedCount=0")) << line;
     }},
    {"ASwitchRecordsAnUncommittedEditFirst",
     [](WorkingTreeTest& t) {
       t.Init();
       t.CreateEpisode("feat");
       t.WriteInPlace("a.txt", "uncommitted\n");
       // Deliberately no NewestIs here: it would make sure that the edit is recorded, and the row
       // is about a switch that may have to record it first.
       std::this_thread::sleep_for(500ms);
       t.Switch("feat");
       EXPECT_EQ(t.Read("a.txt"), "v1\n");  // feat's own content
       t.Switch("main");
       EXPECT_EQ(t.Read("a.txt"), "uncommitted\n");
       EXPECT_THAT(t.Versions("a.txt"), Contains("uncommitted\n"));
     }},
    {"ASwitchPreviewNamesTheFilesTheSwitchThenChanges",
     [](WorkingTreeTest& t) {
       t.Init();
       t.CreateEpisode("feat");
       t.Switch("feat");
       t.WriteInPlace("a.txt", "typed in feat\n");
       t.WriteInPlace("feat-only.txt", "made in feat\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "typed in feat\n"));
       ASSERT_TRUE(t.NewestIs("feat-only.txt", "made in feat\n"));
       // Typed just now: not yet recorded, and still kept in feat.
       t.WriteInPlace("src/b.txt", "b typed in feat\n");
       // Taken without waiting for src/b.txt to be recorded, so the preview has to account for an
       // edit that may so far exist only on disk.
       const auto before = t.Tree();
       Json preview = t.Result("episode.switch.preview", R"({"episode":"main"})");
       // The whole reply is compared, array order included: a.txt must come before src/b.txt, and
       // no further file may be named.
       EXPECT_EQ(preview,
                 Json::parse(R"({"From":"feat","To":"main",)"
                             R"("Overwritten":[{"FilePath":"a.txt","KeptIn":"feat"},)"
                             R"({"FilePath":"src/b.txt","KeptIn":"feat"}],)"
                             R"("Removed":[{"FilePath":"feat-only.txt","KeptIn":"feat"}]})"))
           << preview.dump();
       // An empty exception list: asking for the preview must not touch a single file of the
       // snapshot.
       WorkingTreeTest::ExpectUnchangedBut(before, t.Tree());
       t.Switch("main");
       // Exactly the named files changed; every other keeps its inode.
       WorkingTreeTest::ExpectUnchangedBut(before, t.Tree(),
                                           {"a.txt", "src/b.txt", "feat-only.txt"});
       EXPECT_EQ(t.Read("a.txt"), "v1\n");
       EXPECT_EQ(t.Read("src/b.txt"), "b1\n");
       // The exception list above merely allows this file to change; here it must really be gone.
       EXPECT_FALSE(t.Tree().contains("feat-only.txt"));
       t.Switch("feat");
       // Shows that the KeptIn promise held for the edit that was typed just before the preview.
       EXPECT_EQ(t.Read("src/b.txt"), "b typed in feat\n");
     }},
    {"AnEditRightAfterASwitchIsRecorded",
     [](WorkingTreeTest& t) {
       t.Init();
       t.CreateEpisode("feat");
       t.Switch("feat");
       std::this_thread::sleep_for(300ms);
       t.WriteInPlace("a.txt", "typed in feat\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "typed in feat\n"));
       EXPECT_EQ(t.Read("a.txt"), "typed in feat\n");
     }},
    {"AGitCheckoutAndBackBeforeASwitchIsKept",
     [](WorkingTreeTest& t) {
       t.Put("c.txt", "c1\n");
       ASSERT_TRUE(t.GitCommit("c"));
       t.Init();
       t.CreateEpisode("feat");
       ASSERT_TRUE(t.Git({"checkout", "-q", "-b", "other"}));
       t.WriteInPlace("a.txt", "on other\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "on other\n"));
       ASSERT_TRUE(t.Git({"rm", "-q", "c.txt"}));
       // A deletion counts as a version of its own, which reads back as this marker.
       ASSERT_TRUE(t.NewestIs("c.txt", "<deleted>"));
       ASSERT_TRUE(t.GitCommit("other"));
       // git puts back main's a.txt and c.txt: to git they are clean.
       ASSERT_TRUE(t.Git({"checkout", "-q", "main"}));
       std::this_thread::sleep_for(1s);
       const auto checked_out = t.Tree();
       t.Switch("feat");
       t.Switch("main");
       EXPECT_EQ(t.Read("a.txt"), "v1\n");
       EXPECT_EQ(t.Read("c.txt"), "c1\n");
       // With --quiet git reports a difference through its exit status, so this covers all tracked
       // files and not just the two read above.
       EXPECT_TRUE(t.Git({"diff", "--quiet"})) << "the tree is what git checked out";
       // The record must have caught up with what git wrote, so its last version is v1 again and
       // no longer "on other".
       EXPECT_EQ(t.Versions("a.txt").back(), "v1\n");
       EXPECT_EQ(t.Versions("c.txt").back(), "c1\n");
     }},
    {"AnIgnoredFileIsNeverWritten",
     [](WorkingTreeTest& t) {
       t.Put("secret.txt", "s1\n");
       ASSERT_TRUE(t.GitCommit("secret"));
       t.Init();
       t.CreateEpisode("feat");
       // The file was committed and present at Init, and is ignored only from now on. The pause
       // after this gives the daemon time to notice the new rule before the file changes.
       t.Put(".gitignore", "secret.txt\n");
       std::this_thread::sleep_for(1s);
       t.WriteInPlace("secret.txt", "s2, ignored now\n");
       const auto before = t.Tree().at("secret.txt");
       t.Switch("feat");
       // feat was created while the file held s1, so a switch that ignored the rule would write s1
       // over the user's s2.
       EXPECT_EQ(t.Tree().at("secret.txt"), before);
       t.Switch("main");
       EXPECT_EQ(t.Tree().at("secret.txt"), before);
     }},
    {"AFileOverTheSizeLimitIsNeverWritten",
     [](WorkingTreeTest& t) {
       // Has to be set before Init, since a process gets its environment when it starts. The 14
       // bytes committed below are under the limit of 1000, the 4000 written later are over it.
       t.env_.push_back("QUIRN_MAX_FILE_SIZE=1000");
       t.Put("big.txt", "14 bytes here\n");
       ASSERT_TRUE(t.GitCommit("big"));
       t.Init();
       t.CreateEpisode("feat");
       t.WriteInPlace("big.txt", std::string(4000, 'x'));
       std::this_thread::sleep_for(1s);
       const auto before = t.Tree().at("big.txt");
       t.Switch("feat");
       // feat dates from the 14-byte content. Writing that back would destroy the 4000 bytes,
       // which are too large to be recorded.
       EXPECT_EQ(t.Tree().at("big.txt"), before);
       t.Switch("main");
       EXPECT_EQ(t.Tree().at("big.txt"), before);
     }},
    {"ALinkStaysALinkAndAHardLinkStaysOneFile",
     [](WorkingTreeTest& t) {
       t.Put("conf/real.yml", "real: 1\n");
       // The target is relative and resolves from the link's own folder, here the project root.
       ASSERT_EQ(::symlink("conf/real.yml", t.Abs("link.yml").c_str()), 0);
       t.Put("h.txt", "h1\n");
       ASSERT_EQ(::link(t.Abs("h.txt").c_str(), t.Abs("hard.txt").c_str()), 0);
       ASSERT_TRUE(t.GitCommit("links"));
       t.Init();
       t.CreateEpisode("feat");
       // Writing in place keeps the inode, so hard.txt shows the new content too. Replacing h.txt
       // by a rename would split the pair and leave h1 under the other name.
       t.WriteInPlace("h.txt", "h2, both names\n");
       t.WriteInPlace("conf/real.yml", "real: 2\n");
       ASSERT_TRUE(t.NewestIs("h.txt", "h2, both names\n"));
       ASSERT_TRUE(t.NewestIs("conf/real.yml", "real: 2\n"));
       std::this_thread::sleep_for(1s);
       const auto before = t.Tree();
       t.Switch("feat");
       const auto in_feat = t.Tree();
       EXPECT_TRUE(in_feat.at("link.yml").link);
       EXPECT_EQ(in_feat.at("link.yml"), before.at("link.yml"));
       EXPECT_EQ(in_feat.at("hard.txt"), before.at("hard.txt"));
       // The hard-linked pair is left as it is on a switch: h.txt still holds h2 in feat, although
       // feat was created when it held h1.
       EXPECT_EQ(in_feat.at("h.txt"), before.at("h.txt"));
       EXPECT_EQ(in_feat.at("hard.txt").inode, in_feat.at("h.txt").inode);
       // The link's target is an ordinary file of both episodes.
       EXPECT_EQ(t.Read("conf/real.yml"), "real: 1\n");
       t.Switch("main");
       EXPECT_EQ(t.Read("conf/real.yml"), "real: 2\n");
       // conf/real.yml was written on the way out and again on the way back, so its inode may
       // differ. The link and both hard-linked names must come through the round trip identical.
       WorkingTreeTest::ExpectUnchangedBut(before, t.Tree(), {"conf/real.yml"});
     }},
    {"AnApplyWritesOnlyWhatItChanged",
     [](WorkingTreeTest& t) {
       t.Put("x.txt", "x1\n");
       t.Put("y.txt", "y1\n");
       t.Put("z.txt", "z1\n");
       ASSERT_TRUE(t.GitCommit("xyz"));
       t.Init();
       t.CreateEpisode("feat");
       t.Switch("feat");
       t.WriteInPlace("x.txt", "x from feat\n");
       t.WriteInPlace("z.txt", "z from feat\n");
       ASSERT_TRUE(t.NewestIs("x.txt", "x from feat\n"));
       ASSERT_TRUE(t.NewestIs("z.txt", "z from feat\n"));
       t.Switch("main");
       // Hand edits the record has not caught up with yet, one of them on a
       // file the integration changes.
       t.WriteInPlace("y.txt", "y by hand\n");
       t.WriteInPlace("z.txt", "z by hand\n");
       const auto before = t.Tree();
       Json applied = t.Result("episode.integrate.apply",
                               R"({"source":"feat","target":"main","mode":"auto"})");
       EXPECT_EQ(t.Read("x.txt"), "x from feat\n");
       EXPECT_EQ(t.Tree().at("y.txt"), before.at("y.txt"));
       // y.txt is not on the list: feat never changed it, so its hand edit must survive the apply
       // even if it was not recorded yet.
       WorkingTreeTest::ExpectUnchangedBut(before, t.Tree(), {"x.txt", "z.txt"});
       // z.txt: kept as typed (it had changed on both sides by then), or
       // written with its hand edit in a backup that the reply names.
       if (t.Read("z.txt") == "z from feat\n") {
         ASSERT_TRUE(applied.contains("Backups")) << applied.dump();
         // A missing BackupPath reads as "", and a file that cannot be read gives "" as well, so
         // either one fails the comparison below.
         const std::string backup = applied["Backups"][0].value("BackupPath", "");
         EXPECT_EQ(base::ReadFile(backup).value_or(""), "z by hand\n");
       } else {
         EXPECT_EQ(t.Read("z.txt"), "z by hand\n");
       }
     }},
    {"AThreeWayApplyTakesOnlyTheSourcesOwnChanges",
     [](WorkingTreeTest& t) {
       t.Put("s.txt", "s1\n");
       t.Put("t.txt", "t1\n");
       t.Put("both.txt", "both1\n");
       ASSERT_TRUE(t.GitCommit("three"));
       t.Init();
       t.CreateEpisode("feat");
       t.Switch("feat");
       t.WriteInPlace("s.txt", "s from feat\n");
       t.WriteInPlace("both.txt", "both from feat\n");
       ASSERT_TRUE(t.NewestIs("s.txt", "s from feat\n"));
       ASSERT_TRUE(t.NewestIs("both.txt", "both from feat\n"));
       t.Switch("main");
       t.WriteInPlace("t.txt", "t from main\n");
       t.WriteInPlace("both.txt", "both from main\n");
       ASSERT_TRUE(t.NewestIs("t.txt", "t from main\n"));
       ASSERT_TRUE(t.NewestIs("both.txt", "both from main\n"));

       // The three files cover the cases: s.txt changed only in feat, t.txt only in main, both.txt
       // in each of them. Only the first is free to apply, the last needs a decision, and t.txt is
       // no part of the integration.
       Json analysis = t.Result("episode.integrate.analyze",
                                R"({"source":"feat","target":"main","mode":"auto"})");
       std::map<std::string, std::string> kinds;
       for (const Json& c : analysis["Conflicts"]) kinds[c["FilePath"]] = c["ConflictType"];
       // operator[] adds an empty string for a missing path, which fails against "none". The check
       // for t.txt uses contains, because there the absence itself is the point.
       EXPECT_EQ(kinds["s.txt"], "none");
       EXPECT_EQ(kinds["both.txt"], "semantic");
       EXPECT_FALSE(kinds.contains("t.txt"));

       // Asked first: what the apply writes, skips (and why) and overwrites
       // on disk; asking changes nothing.
       const auto before = t.Tree();
       Json preview = t.Result("episode.integrate.preview",
                               R"({"source":"feat","target":"main","mode":"auto"})");
       EXPECT_EQ(preview["Planned"], Json::parse(R"([{"FilePath":"s.txt","Action":"modify"}])"))
           << preview.dump();
       EXPECT_EQ(preview["Overwritten"], Json::parse(R"([{"FilePath":"s.txt","KeptIn":"main"}])"))
           << preview.dump();
       // Shared by the preview and the apply, so both must skip the same file and give the same
       // reason word for word.
       const Json reasons = Json::parse(
           R"([{"FilePath":"both.txt","Reason":"changed in both feat and main; needs a decision"}])");
       EXPECT_EQ(preview["SkippedFiles"], reasons) << preview.dump();
       WorkingTreeTest::ExpectUnchangedBut(before, t.Tree());

       Json applied = t.Result("episode.integrate.apply",
                               R"({"source":"feat","target":"main","mode":"auto"})");
       EXPECT_EQ(t.Read("s.txt"), "s from feat\n");
       EXPECT_EQ(t.Read("t.txt"), "t from main\n");
       EXPECT_EQ(t.Read("both.txt"), "both from main\n");
       EXPECT_THAT(applied["Skipped"], Contains("both.txt")) << applied.dump();
       EXPECT_EQ(applied["SkippedFiles"], reasons) << applied.dump();
       // Only s.txt may have been written: both.txt was skipped, and t.txt keeps main's own change
       // with its inode untouched.
       WorkingTreeTest::ExpectUnchangedBut(before, t.Tree(), {"s.txt"});
       EXPECT_EQ(t.Versions("t.txt").back(), "t from main\n");
       EXPECT_EQ(t.Versions("s.txt").back(), "s from feat\n");
     }},
    {"AKillDuringASwitchIsFinishedByTheNextStart",
     [](WorkingTreeTest& t) {
       // Large binary files, so that the switch's write takes a while.
       const size_t size = 96u << 20;
       std::string main_bytes(size, 'm');
       main_bytes[7] = '\0';
       std::string feat_bytes(size, 'f');
       feat_bytes[7] = '\0';
       t.Put("big.bin", main_bytes);
       ASSERT_TRUE(t.GitCommit("big"));
       t.Init();
       // The counts below are the baseline for main's record, so they are taken only once big.bin
       // has its first entry.
       ASSERT_TRUE(t.Eventually([&] { return !t.History("big.bin").empty(); }));
       const size_t big_versions = t.History("big.bin").size();
       const size_t a_versions = t.History("a.txt").size();
       t.CreateEpisode("feat");
       t.Switch("feat");
       t.Put("big.bin", feat_bytes);
       t.WriteInPlace("a.txt", "feat's a\n");
       ASSERT_TRUE(t.NewestIs("a.txt", "feat's a\n"));
       ASSERT_TRUE(t.Eventually([&] { return t.History("big.bin").size() >= 2; }));
       std::this_thread::sleep_for(1s);

       // Sent as a bare call so that the row can start looking for the temporary file as soon as
       // the reply is in, and kill the daemon while the write goes on.
       Json r = t.Rpc("episode.switch", R"({"episode":"main"})");
       ASSERT_TRUE(r.contains("result")) << r.dump();
       const auto give_up = std::chrono::steady_clock::now() + 120s;
       // Polls every millisecond to catch the temporary file while it exists. After 120 seconds
       // the loop ends without failing, and the kill then comes anyway.
       while (!base::FileExists(t.Abs("big.bin.quirn-tmp")) &&
              std::chrono::steady_clock::now() < give_up) {
         std::this_thread::sleep_for(1ms);
       }
       // Whether the kill came in the middle of the write (it nearly always
       // does; the checks below hold either way).
       ::testing::Test::RecordProperty("killedMidWrite",
                                       base::FileExists(t.Abs("big.bin.quirn-tmp")) ? "yes" : "no");
       t.Kill();
       t.StartAgain();
       EXPECT_THAT(t.TempFiles(), ::testing::IsEmpty());
       // The daemon had accepted the switch before it was killed, so the restart must end up in
       // main and not fall back to feat.
       EXPECT_EQ(t.Running(), "main");
       EXPECT_EQ(t.Read("a.txt"), "v1\n");
       // Compared inside EXPECT_TRUE so that a failure does not print two strings of 96 MiB.
       EXPECT_TRUE(t.Read("big.bin") == main_bytes) << "big.bin is not main's";
       // main's record got nothing of feat's.
       EXPECT_THAT(t.Versions("a.txt"), Not(Contains("feat's a\n")));
       // Equal counts mean that nothing was added to main. A start that took feat's leftover bytes
       // on disk for a user's edit would have recorded one entry more.
       EXPECT_EQ(t.History("big.bin").size(), big_versions);
       EXPECT_EQ(t.History("a.txt").size(), a_versions);
     }},
    {"ARemovedFolderIsNoDeletedFile",
     [](WorkingTreeTest& t) {
       t.Init();
       t.Put("dir/f1.txt", "one\n");
       t.Put("dir/f2.txt", "two\n");
       ASSERT_TRUE(t.NewestIs("dir/f1.txt", "one\n"));
       ASSERT_TRUE(t.NewestIs("dir/f2.txt", "two\n"));
       ASSERT_TRUE(base::RemoveAll(t.Abs("dir")));
       ASSERT_TRUE(t.NewestIs("dir/f1.txt", "<deleted>"));
       ASSERT_TRUE(t.NewestIs("dir/f2.txt", "<deleted>"));
       // An entry that must not appear cannot be waited for, so the daemon gets time to make a
       // wrong one before the list is read.
       std::this_thread::sleep_for(2s);
       // Asks for the folder's own path. Its two files have their deletions, but the folder itself
       // must have no entry.
       Json entries = t.Result("journal.list", R"({"filePath":"dir","limit":100})");
       EXPECT_TRUE(entries["entries"].empty()) << entries.dump();
       auto deleted = t.Quirn({"deleted", "--json"});
       ASSERT_EQ(deleted.exit_code, 0) << deleted.stderr_text;
       Json listed = base::json::Parse(deleted.stdout_text).value_or(Json());
       std::vector<std::string> paths;
       for (const Json& f : listed["files"]) paths.push_back(f["filePath"]);
       // An exact match in any order, so a listing of "dir" itself would fail too.
       EXPECT_THAT(paths, ::testing::UnorderedElementsAre("dir/f1.txt", "dir/f2.txt"));
       // A link the user puts at the folder's place later is left alone.
       ASSERT_EQ(::symlink("src", t.Abs("dir").c_str()), 0);
       t.CreateEpisode("feat");
       t.Switch("feat");
       t.Switch("main");
       struct stat st {};
       // lstat looks at the link itself. stat would follow it to src and report a directory, and
       // the check below would fail.
       EXPECT_EQ(::lstat(t.Abs("dir").c_str(), &st), 0);
       EXPECT_TRUE(S_ISLNK(st.st_mode));
     }},
    {"AFileMadeAfterTheStartGoesAndComesBackWithItsEpisode",
     [](WorkingTreeTest& t) {
       t.Init();
       t.CreateEpisode("feat");
       t.Put("new.txt", "made in main\n");
       // The file must be in main's record before the switch takes it off the disk, because the
       // return to main restores it from there.
       ASSERT_TRUE(t.NewestIs("new.txt", "made in main\n"));
       t.Switch("feat");
       EXPECT_FALSE(base::FileExists(t.Abs("new.txt")));
       t.Switch("main");
       EXPECT_EQ(t.Read("new.txt"), "made in main\n");
     }},
};

// Has to stay below kRows: objects in one source file are initialized in order, and the table must
// be filled before it is read here.
INSTANTIATE_TEST_SUITE_P(Cases, WorkingTreeRows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // Names each test after its row instead of its index, so a test filter
                           // keeps working when rows are added or moved.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quirn::e2e
