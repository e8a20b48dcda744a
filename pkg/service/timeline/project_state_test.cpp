// The project at an exchange and episodes started from one, over documents
// written through the document manager of a started service manager.
#include "pkg/service/timeline/project_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/hash.h"
#include "pkg/service/testing/manager_test_fixture.h"

namespace quirn::service {
namespace {

namespace fs = std::filesystem;
using base::Context;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Seconds after a fixed base, so tests can write small numbers such as 1000 and compare times
// exactly.
base::Time At(int64_t seconds) { return base::FromUnixSeconds(1700000000 + seconds); }

// Gives each test a manager with its services started, plus the document manager it owns. Tests
// write versions through `crdt_` with chosen times and read states and episodes back through `m_`.
class ProjectStateTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    m_ = NewTestManager(RecordingFactories());
    ASSERT_TRUE(m_);
    Status started = m_->StartServices(Context::Background());
    ASSERT_TRUE(started) << started.error().message();
    crdt_ = m_->CRDTManager();
    ASSERT_TRUE(crdt_);
  }
  // The test's own reference to the document manager is dropped before the services stop, so that
  // it does not outlive them. The null check covers a SetUp that failed before there was a
  // manager.
  void TearDown() override {
    crdt_.reset();
    if (m_) m_->StopServices();
    m_.reset();
    ProjectTest::TearDown();
  }

  // The session, prompt and reply are built from the exchange id, so a test can tell from any of
  // them which save a version came from. `seconds` is free of the order of the calls, which lets
  // tests save versions with times that run backwards.
  void Save(const std::string& episode, const std::string& path, const std::string& content,
            const std::string& exchange, int64_t seconds, const std::string& change = "modify") {
    crdt::FileChange c;
    c.FilePath = path;
    c.Content = content;
    c.ExchangeID = exchange;
    c.ChangeType = change;
    c.Timestamp = At(seconds);
    c.SessionID = "s-" + exchange;
    c.AgentType = "claude";
    c.AgentModel = "m1";
    c.ActorHost = "host";
    c.ActorUsername = "ann";
    c.UserPrompt = "prompt " + exchange;
    c.AgentReply = "reply " + exchange;
    auto saved = crdt_->SaveFileChangeToEpisode(Context::Background(), episode, c);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // Files come in the order in which the workers finished, so tests look them up by path.
  static std::map<std::string, FileState> ByPath(const ProjectState& state) {
    std::map<std::string, FileState> out;
    for (const FileState& f : state.Files) out[f.Path] = f;
    return out;
  }

  // The texts of a document's versions, oldest first.
  std::vector<std::string> Versions(const std::string& episode, const std::string& path) {
    std::vector<std::string> texts;
    auto history = crdt_->GetFileHistoryPaginated(episode, path, 0);
    EXPECT_TRUE(history) << history.error().message();
    if (!history) return texts;
    // The entry count serves only as the number of versions; the texts are read by index from 0,
    // so the result is in version order even where the history's time order differs.
    for (size_t i = 0; i < history->History.size(); ++i) {
      auto doc = crdt_->GetDocumentAtVersionIndex(episode, path, static_cast<int64_t>(i));
      EXPECT_TRUE(doc) << doc.error().message();
      if (!doc) break;
      auto it = doc->find("content");
      const std::string* text =
          it == doc->end() ? nullptr : std::get_if<std::string>(&it->second.v);
      // Keeps a version without text apart from one whose text is empty, as a deletion saved here
      // has.
      texts.push_back(text ? *text : "<none>");
    }
    return texts;
  }

  std::shared_ptr<Manager> m_;
  std::shared_ptr<crdt::Manager> crdt_;
};

TEST_F(ProjectStateTest, EveryFileAtTheExchangeWithItsVersionHashAndStatistics) {
  Save("main", "a.go", "a1", "ex-a1", 1000, "create");
  Save("main", "a.go", "a22", "ex-a2", 2000);
  Save("main", "a.go", "a333", "ex-a3", 4000);
  Save("main", "b/c.go", "c1", "ex-c1", 1500, "create");
  Save("main", "b/c.go", "c22", "ex-c2", 3500);
  Save("main", "Makefile", "m1", "ex-m1", 1000, "create");
  // The only version that names "target". It dates the exchange at 3000, and that time picks the
  // version of the other files.
  Save("main", "Makefile", "all:", "target", 3000);
  Save("main", "b/.env", "K=1", "ex-e1", 500, "create");
  Save("main", "b/.env", "K=22", "ex-e2", 2500);
  Save("main", "old.txt", "bye", "ex-o1", 500, "create");
  // A deletion before the exchange: the file stays in the state as version 2, with size 0 and the
  // hash of an empty text.
  Save("main", "old.txt", "", "ex-o2", 2000, "delete");
  // Created after the exchange, so it must be missing from the state.
  Save("main", "new.md", "later", "ex-n1", 5000, "create");

  ProjectState state = m_->GetProjectStateAtExchange(Context::Background(), "target").value();
  EXPECT_EQ(state.ExchangeID, "target");
  EXPECT_EQ(state.Timestamp, At(3000));  // the exchange's own version
  auto files = ByPath(state);
  std::vector<std::string> paths;
  for (const auto& [path, f] : files) paths.push_back(path);
  EXPECT_THAT(paths, ElementsAre("Makefile", "a.go", "b/.env", "b/c.go", "old.txt"));

  struct Want {
    std::string path;
    int64_t version;
    std::string content;
    std::string change;
    std::string exchange;
  };
  const Want wants[] = {
      {"a.go", 2, "a22", "modify", "ex-a2"},       {"b/c.go", 1, "c1", "create", "ex-c1"},
      {"Makefile", 2, "all:", "modify", "target"}, {"b/.env", 2, "K=22", "modify", "ex-e2"},
      {"old.txt", 2, "", "delete", "ex-o2"},
  };
  // Adds up the expected sizes, 3 + 2 + 4 + 4 + 0 = 13, to compare with the total in the
  // statistics.
  int64_t total = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    const FileState& f = files[w.path];
    EXPECT_EQ(f.Version, w.version);
    EXPECT_EQ(f.Size, static_cast<int64_t>(w.content.size()));
    EXPECT_EQ(f.Hash, base::Sha256Hex(w.content));
    EXPECT_EQ(f.ChangeType, w.change);
    EXPECT_EQ(f.ExchangeID, w.exchange);
    EXPECT_EQ(f.SessionID, "s-" + w.exchange);
    EXPECT_EQ(f.UserPrompt, "prompt " + w.exchange);
    EXPECT_EQ(f.Mode, 0644u);
    total += f.Size;
  }
  EXPECT_EQ(files["a.go"].ModTime, At(2000));

  const StateStats& s = state.Stats;
  EXPECT_EQ(s.TotalFiles, 5);
  EXPECT_EQ(s.TotalSize, total);
  EXPECT_EQ(s.FileTypes, (std::map<std::string, int64_t>{
                             {".go", 2}, {"no extension", 1}, {".env", 1}, {".txt", 1}}));
  // The folders are "." and "b"; several files in one folder count once.
  EXPECT_EQ(s.Directories, 2);
  // b/c.go is still at its creation; a.go, Makefile and b/.env are at a modification.
  EXPECT_EQ(s.NewFiles, 1);
  EXPECT_EQ(s.ModifiedFiles, 3);
  EXPECT_EQ(s.DeletedFiles, 1);
  EXPECT_EQ(s.UnchangedFiles, 0);
}

// Every hand edit carries the id "manual-change": asked by that id, each
// file would show its newest hand edit. At a moment, each file shows the
// version it had then, whoever made it.
TEST_F(ProjectStateTest, AtAMomentEveryFileHasTheVersionItHadThen) {
  Save("main", "README.md", "v1", "manual-change", 1000, "create");
  Save("main", "src/utils.py", "u1", "ex-1", 1500, "create");
  Save("main", "README.md", "v2", "manual-change", 3000);
  Save("main", "src/utils.py", "u2", "manual-change", 2000);

  // The limit is inclusive: a version saved at exactly 1000 belongs to the state, while
  // src/utils.py, created at 1500, does not.
  ProjectState first = m_->GetProjectStateAtTime(Context::Background(), At(1000)).value();
  EXPECT_EQ(first.Timestamp, At(1000));
  auto files = ByPath(first);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files["README.md"].Version, 1);
  EXPECT_EQ(files["README.md"].Hash, base::Sha256Hex("v1"));

  // README.md stays at its first version, as its second is dated 3000, while src/utils.py has
  // reached its second at exactly 2000.
  files = ByPath(m_->GetProjectStateAtTime(Context::Background(), At(2000)).value());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["README.md"].Version, 1);
  EXPECT_EQ(files["src/utils.py"].Version, 2);
  EXPECT_EQ(files["src/utils.py"].ExchangeID, "manual-change");

  files = ByPath(m_->GetProjectStateAtTime(Context::Background(), At(3000)).value());
  EXPECT_EQ(files["README.md"].Version, 2);
  // Before the first version of any file the state is empty, and the call still succeeds.
  EXPECT_EQ(m_->GetProjectStateAtTime(Context::Background(), At(10)).value().Files.size(), 0u);
}

TEST_F(ProjectStateTest, TheExchangesOwnVersionWinsOverLaterVersionsWithEarlierTimes) {
  // The clock of the second save ran behind: the history, newest first by
  // time, lists the exchange's own version first although it is the older.
  Save("main", "x.txt", "mine", "target", 3000, "create");
  Save("main", "x.txt", "after", "later", 2000);
  Save("main", "y.txt", "y1", "other", 2500, "create");

  ProjectState state = m_->GetProjectStateAtExchange(Context::Background(), "target").value();
  auto files = ByPath(state);
  ASSERT_EQ(files.count("x.txt"), 1u);
  EXPECT_EQ(files["x.txt"].ExchangeID, "target");
  // The entry is at position 0 and describes index 0, hence version 1. Taking the newest position
  // for the newest version would give 2 here, with the text "after" and a size of 5.
  EXPECT_EQ(files["x.txt"].Version, 1);
  EXPECT_EQ(files["x.txt"].Hash, base::Sha256Hex("mine"));
  EXPECT_EQ(files["x.txt"].Size, 4);
  EXPECT_EQ(files["y.txt"].ExchangeID, "other");
}

TEST_F(ProjectStateTest, AnExchangeNamedOnlyPastTheFirstHundredFilesKeepsItsOwnTime) {
  for (int i = 0; i < 120; ++i) {
    const std::string path = "f" + std::to_string(i) + ".txt";
    Save("main", path, "base", "ex-base", 1000, "create");
    Save("main", path, "later", "ex-later", 5000);
  }
  auto paths = crdt_->ListDocumentPaths("main").value();
  ASSERT_EQ(paths.size(), 120u);
  // Taken from the manager's own listing, because the test needs a path past the first hundred in
  // that order, which need not follow the numbers in the names.
  const std::string late = paths[110];
  Save("main", late, "at exchange", "target", 3000);

  ProjectState state = m_->GetProjectStateAtExchange(Context::Background(), "target").value();
  // The files searched for the time do not name the exchange, so the time has to come from the
  // exchange's own record.
  EXPECT_EQ(state.Timestamp, At(3000));
  auto files = ByPath(state);
  ASSERT_EQ(files.size(), 120u);
  EXPECT_EQ(files[late].ExchangeID, "target");
  // Every other file as it stood then, not as it stands now.
  EXPECT_EQ(files[paths[0]].ExchangeID, "ex-base");
  // Had the current time been used, this would be version 2, saved at 5000.
  EXPECT_EQ(files[paths[0]].Version, 1);
  EXPECT_EQ(files[paths[119]].ExchangeID, "ex-base");
}

TEST_F(ProjectStateTest, EmptyEpisodeAndUnknownExchange) {
  // With no files and no record of the exchange, the result is an empty state and not an error.
  ProjectState empty = m_->GetProjectStateAtExchange(Context::Background(), "nothing").value();
  EXPECT_THAT(empty.Files, IsEmpty());
  EXPECT_EQ(empty.Stats.TotalFiles, 0);
  EXPECT_THAT(empty.Stats.FileTypes, IsEmpty());

  // No file names the exchange: the time is now, so each file's newest.
  Save("main", "a.txt", "one", "ex1", 1000, "create");
  Save("main", "a.txt", "two", "ex2", 2000);
  ProjectState now = m_->GetProjectStateAtExchange(Context::Background(), "unknown").value();
  ASSERT_EQ(now.Files.size(), 1u);
  EXPECT_EQ(now.Files[0].ExchangeID, "ex2");
  EXPECT_GT(now.Timestamp, At(2000));
}

TEST(ProjectStateStatsTest, ExtensionsAndFolders) {
  std::vector<FileState> files;
  for (const char* path :
       {"x.tar.gz", "name.", "lib.d/README", ".env", "deep/er/a.go", "deep/b.go"}) {
    FileState f;
    f.Path = path;
    // Not one of the three change types counted by name, so all six files land in UnchangedFiles.
    f.ChangeType = "rename";
    files.push_back(f);
  }
  StateStats s = calculateStats(files);
  // A name ending in a dot has the extension ".", and the dot in the folder "lib.d" is not taken
  // for one.
  EXPECT_EQ(s.FileTypes, (std::map<std::string, int64_t>{
                             {".gz", 1}, {".", 1}, {"no extension", 1}, {".env", 1}, {".go", 2}}));
  EXPECT_EQ(s.Directories, 4);  // ".", "lib.d", "deep/er", "deep"
  EXPECT_EQ(s.UnchangedFiles, 6);
}

TEST(HistoryCutoffTest, ExchangeFirstThenTime) {
  auto entry = [](std::string exchange, base::Time t) {
    crdt::History h;
    h.ExchangeID = std::move(exchange);
    h.Timestamp = t;
    return h;
  };
  // Built by hand newest first, as the function expects, with an undated entry in second place.
  const std::vector<crdt::History> history = {entry("c", At(300)), entry("", base::kZeroTime),
                                              entry("b", At(200)), entry("a", At(100))};
  // The id decides before the time does: by time alone, 999 would already accept position 0.
  EXPECT_EQ(determineHistoryCutoff(history, "b", At(999)), 2);
  // No entry has this id, so time decides: 300 is too late, the undated entry is passed over, and
  // 200 at position 2 fits.
  EXPECT_EQ(determineHistoryCutoff(history, "zz", At(250)), 2);  // undated entries skipped
  // An entry dated exactly at the limit is accepted.
  EXPECT_EQ(determineHistoryCutoff(history, "zz", At(300)), 0);
  EXPECT_EQ(determineHistoryCutoff(history, "zz", At(50)), -1);
}

TEST_F(ProjectStateTest, EpisodeFromAnExchangeIsSeededUpToTheExchangeInVersionOrder) {
  Save("main", "a.txt", "v1", "ex1", 1000, "create");
  Save("main", "a.txt", "v2", "target", 2000);
  Save("main", "a.txt", "v3", "ex3", 3000);
  // Its version at the exchange is a deletion, so the new episode must not contain the file.
  Save("main", "gone.txt", "g1", "ex1", 1000, "create");
  Save("main", "gone.txt", "", "target", 2000, "delete");
  // First saved after the exchange, so there is nothing of it to replay.
  Save("main", "late.txt", "l1", "ex3", 3000, "create");
  // Its second version, the exchange's, carries an earlier time than its
  // first.
  Save("main", "skew.txt", "s1", "ex-s1", 1900, "create");
  Save("main", "skew.txt", "s2", "target", 1700);

  // Depending on which file is listed first, the exchange is dated 2000 or 1700. The outcome is
  // the same: late.txt is later than both, and the other files have a version of the exchange's
  // own.
  ASSERT_TRUE(m_->CreateEpisodeFromExchange(Context::Background(), "target", "branch", "from it"));
  auto record = m_->EpisodeManager()->Store().Get(Context::Background(), "branch").value();
  EXPECT_EQ(record.ParentEpisode, "");
  EXPECT_EQ(record.Description, "from it");
  EXPECT_EQ(m_->ActiveEpisode(), "main");  // not switched to

  auto paths = crdt_->ListDocumentPaths("branch").value();
  // Sorted because the listing order is not part of what is tested.
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre("a.txt", "skew.txt"));
  EXPECT_THAT(Versions("branch", "a.txt"), ElementsAre("v1", "v2"));
  auto history = crdt_->GetFileHistoryPaginated("branch", "a.txt", 0).value().History;
  ASSERT_EQ(history.size(), 2u);
  // Histories come newest first, so the exchange's version leads here, while Versions above lists
  // the texts from the oldest.
  EXPECT_EQ(history[0].ExchangeID, "target");
  EXPECT_EQ(history[0].Timestamp, At(2000));
  EXPECT_EQ(history[0].SessionID, "s-target");
  EXPECT_EQ(history[1].ExchangeID, "ex1");
  EXPECT_EQ(history[1].Timestamp, At(1000));
  EXPECT_EQ(history[1].UserPrompt, "prompt ex1");
  // Replayed in version order, each version with its own text and
  // provenance.
  EXPECT_THAT(Versions("branch", "skew.txt"), ElementsAre("s1", "s2"));
  // Ordered by time, the first version leads, since 1900 is later than 1700. The original times
  // survive the replay even though the saves ran in version order.
  auto skew = crdt_->GetFileHistoryPaginated("branch", "skew.txt", 0).value().History;
  ASSERT_EQ(skew.size(), 2u);
  EXPECT_EQ(skew[0].ExchangeID, "ex-s1");
  EXPECT_EQ(skew[0].Timestamp, At(1900));
  EXPECT_EQ(skew[1].ExchangeID, "target");
  EXPECT_EQ(skew[1].Timestamp, At(1700));
}

TEST_F(ProjectStateTest, EpisodeFromAnExchangeComesFromTheRunningEpisodeFirst) {
  const Context& ctx = Context::Background();
  ASSERT_TRUE(m_->CreateEpisode(ctx, "other", "", ""));
  // Both episodes hold a.txt under the same exchange id, with different texts, so the replayed
  // text shows which one was the source.
  Save("main", "a.txt", "from main", "shared", 1000, "create");
  Save("other", "a.txt", "from other", "shared", 1000, "create");
  Save("other", "b.txt", "only other", "elsewhere", 1000, "create");

  // The episode is recorded under the trimmed name, and seeded there too.
  ASSERT_TRUE(m_->CreateEpisodeFromExchange(ctx, "shared", " x1 ", ""));
  EXPECT_THAT(Versions("x1", "a.txt"), ElementsAre("from main"));
  // The running episode "main" does not name this exchange, so the search has to go on to the
  // other episode.
  ASSERT_TRUE(m_->CreateEpisodeFromExchange(ctx, "elsewhere", "x2", ""));
  EXPECT_THAT(Versions("x2", "b.txt"), ElementsAre("only other"));
}

TEST_F(ProjectStateTest, EpisodeFromAnExchangeRefusals) {
  const Context& ctx = Context::Background();
  Save("main", "a.txt", "v1", "target", 1000, "create");

  // An exchange that no episode names is refused without leaving a record or a directory under the
  // new name.
  Status unknown = m_->CreateEpisodeFromExchange(ctx, "missing", "nope", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "exchange missing not found in any episode");
  EXPECT_FALSE(m_->EpisodeManager()->Store().Get(ctx, "nope"));
  EXPECT_FALSE(fs::exists(root_ + "/.quirn/episodes/nope"));

  ASSERT_TRUE(m_->CreateEpisode(ctx, "taken", "", ""));
  // The exchange exists, but the name is in use. The existing episode must stay as it was, so no
  // document may have been replayed into it.
  Status taken = m_->CreateEpisodeFromExchange(ctx, "target", "taken", "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "create episode: episode already exists: taken");
  EXPECT_THAT(crdt_->ListDocumentPaths("taken").value(), IsEmpty());

  // Empty arguments are refused with a message of their own; the name with a slash is refused by
  // the create step, as the prefix of its message shows.
  EXPECT_EQ(m_->CreateEpisodeFromExchange(ctx, "", "n", "").error().message(),
            "exchange ID is required");
  EXPECT_EQ(m_->CreateEpisodeFromExchange(ctx, "target", "", "").error().message(),
            "episode name is required");
  EXPECT_EQ(m_->CreateEpisodeFromExchange(ctx, "target", "a/b", "").error().message(),
            "create episode: episode name cannot contain path separators");
}

}  // namespace
}  // namespace quirn::service
