// The project tree at an exchange (its order, icons, sizes, keys and the
// window of lines it draws) and the time-travel screen over an in-memory
// daemon: the grouping of the history into exchanges, the key routing
// between slider and tree, and answers that arrive late or fail.
#include "pkg/tui/project_tree.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using client::FileState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Run;
using testing::Settle;
using testing::Step;

// Without escapes and without the blanks that end the lines.
std::string Plain(const std::string& text) {
  const std::string stripped = term::StripAnsi(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = stripped.find('\n', start);
    std::string line = stripped.substr(start, nl == std::string::npos ? nl : nl - start);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

FileState File(const std::string& path, const std::string& change = "", int64_t version = 1,
               int64_t size = 10) {
  FileState f;
  f.Path = path;
  f.Version = version;
  f.Size = size;
  f.ChangeType = change;
  f.ExchangeID = "ex-" + path;
  f.ModTime = base::FromUnixSeconds(1'700'000'000);
  return f;
}

std::vector<std::string> Names(const TreeNode& node) {
  std::vector<std::string> out;
  for (const auto& c : node.Children) out.push_back(c->Name);
  return out;
}

ProjectTreeModel Tree(std::vector<FileState> files) {
  ProjectTreeModel t;
  t.showMetadata = true;
  t.highlightChanges = true;
  ProjectState state{"0123456789ab", base::FromUnixSeconds(1'700'000'000), std::move(files), {}};
  state.Stats.TotalFiles = static_cast<int64_t>(state.Files.size());
  t.SetProjectState(std::move(state));
  return t;
}

TEST(ProjectTree, FoldersComeFirstInPathOrder) {
  auto root = buildTreeStructure({File("b.txt"), File("a/x.go"), File("a/b/y.md")});
  ASSERT_THAT(Names(*root), ElementsAre("a", "b.txt"));
  EXPECT_THAT(Names(*root->Children[0]), ElementsAre("b", "x.go"));
  EXPECT_THAT(Names(*root->Children[0]->Children[0]), ElementsAre("y.md"));
  EXPECT_EQ(root->Children[0]->Children[0]->Path, "a/b");
  // The hyphen sorts before the slash.
  EXPECT_THAT(Names(*buildTreeStructure({File("a/d.txt"), File("a-b/c.txt")})),
              ElementsAre("a-b", "a"));
  // Empty and "." components name no folder.
  EXPECT_THAT(Names(*buildTreeStructure({File("./c//d.txt")})), ElementsAre("c"));
}

TEST(ProjectTree, IconsLabelsAndSizes) {
  ProjectTreeModel t;
  struct Case {
    const char* path;
    const char* change;
    bool highlight;
    const char* icon;
  } cases[] = {
      {"Makefile", "", false, "📄"},      {"NOTES.MD", "", false, "📄"},
      {"main.go", "create", false, "🐹"}, {"main.go", "create", true, "🟢"},
      {"a.ts", "modify", true, "🟡"},  {"a.json", "delete", true, "🔴"},
      {"c.json", "", true, "⚙️"},    {"d.yml", "rename", true, "📋"},
      {"e.md", "", false, "📝"},
  };
  for (const Case& c : cases) {
    t.highlightChanges = c.highlight;
    EXPECT_EQ(t.fileIcon(File(c.path, c.change)), c.icon) << c.path << " " << c.change;
  }
  // A created ".go" file without highlighting keeps its label.
  ProjectTreeModel created = Tree({File("main.go", "create")});
  created.highlightChanges = false;
  EXPECT_THAT(Plain(created.View()), HasSubstr("└── 🐹 main.go  v1  "));
  EXPECT_THAT(Plain(created.View()), HasSubstr("10 B  [Created]"));
  created.showMetadata = false;
  EXPECT_THAT(Plain(created.View()), HasSubstr("└── 🐹 main.go [Created]"));

  struct Size {
    int64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {int64_t{1} << 62, "4.0 EB"}};
  for (const Size& s : sizes) EXPECT_EQ(formatSize(s.bytes), s.text) << s.bytes;
}

TEST(ProjectTree, KeysMoveOverVisibleLinesAndOpenFiles) {
  ProjectTreeModel t = Tree({File("a/x.go"), File("b/y.md", "modify", 3), File("z.txt")});
  // a, b, z.txt
  for (int i = 0; i < 5; ++i) t.Update(Key("down"));
  EXPECT_EQ(t.selectedIdx, 2);
  t.Update(Key("k"));
  // "enter" on a folder opens it, with no command.
  EXPECT_EQ(t.Update(Key("enter")), nullptr);
  EXPECT_TRUE(t.nodeAt(1)->Expanded);
  t.Update(Key("j"));
  EXPECT_THAT(Plain(t.View()), HasSubstr("├── ▾ 📁 b\n  │   └── 🟡 y.md  v3"));
  const auto ran = testing::Run(t.Update(Key(" ")));
  const auto* open = ran.Find<FileViewRequestMsg>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->FilePath, "b/y.md");
  EXPECT_EQ(open->Version, 3);
  EXPECT_EQ(open->Exchange, "ex-b/y.md");
  t.Update(Key("down"));
  t.Update(Key("down"));
  EXPECT_EQ(t.selectedIdx, 3);
  // Closing the folder leaves the selection past the last line.
  t.selectedIdx = 1;
  t.Update(Key("enter"));
  t.selectedIdx = 3;
  EXPECT_EQ(t.Update(Key("enter")), nullptr);
  t.Update(Key("up"));
  EXPECT_EQ(t.selectedIdx, 2);
  t.Update(Key("m"));
  t.Update(Key("c"));
  EXPECT_FALSE(t.showMetadata);
  EXPECT_FALSE(t.highlightChanges);
}

TEST(ProjectTree, HeaderEmptyStateAndLoading) {
  ProjectTreeModel empty;
  empty.SetProjectState(ProjectState{"short", base::FromUnixSeconds(1'700'000'000), {}, {}});
  const std::string view = Plain(empty.View());
  EXPECT_THAT(view, HasSubstr("Project State @ Exchange short ("));
  EXPECT_THAT(view, HasSubstr("No files found at this exchange"));
  EXPECT_THAT(view, Not(HasSubstr("Legend:")));
  EXPECT_THAT(view, HasSubstr("[↑/↓] Navigate  [Enter] Expand/Collapse"));

  ProjectTreeModel t = Tree({File("a.txt")});
  EXPECT_THAT(Plain(t.View()), HasSubstr("Project State @ Exchange 01234567 ("));
  EXPECT_THAT(Plain(t.View()),
              HasSubstr("Legend: 🟢 New (0)  🟡 Modified (0)  🔴 Deleted (0)  "
                        "📄 Unchanged (0)  •  Total: 1 files, 0 B"));
  t.SetLoading(true, 0.25, "reading");
  EXPECT_THAT(Plain(t.View()), HasSubstr("Loading: ██████████░"));
  EXPECT_THAT(Plain(t.View()), HasSubstr("░ 25% (reading)"));
  EXPECT_EQ(Plain(ProjectTreeModel{}.View()).substr(0, 38),
            "  Project State (No exchange selected)");
}

// 300 lines in a terminal of 40: a window that holds the selection, with
// the header, legend and help still on screen.
TEST(ProjectTree, ALongTreeDrawsAWindowAroundTheSelection) {
  std::vector<FileState> files;
  for (int i = 0; i < 300; ++i) files.push_back(File(fmt::format("f{:03}.txt", i)));
  ProjectTreeModel t = Tree(files);
  t.SetDimensions(120, 40);
  for (int i = 0; i < 150; ++i) t.Update(Key("down"));
  const std::string view = Plain(t.View());
  EXPECT_LE(static_cast<int>(std::count(view.begin(), view.end(), '\n')) + 1, 40);
  EXPECT_THAT(view, HasSubstr("f150.txt"));
  EXPECT_THAT(view, Not(HasSubstr("f000.txt")));
  EXPECT_THAT(view, Not(HasSubstr("f299.txt")));
  EXPECT_THAT(view, HasSubstr("Project State @ Exchange"));
  EXPECT_THAT(view, HasSubstr("Legend:"));
  EXPECT_THAT(view, HasSubstr("[t] Timeline  [q] Quit"));
  for (int i = 0; i < 200; ++i) t.Update(Key("down"));
  EXPECT_EQ(t.selectedIdx, 299);
  EXPECT_THAT(Plain(t.View()), HasSubstr("└── 📄 f299.txt"));
}

class TimeTravelTest : public ::testing::Test {
 protected:
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  // One version, `age` before the clock's time.
  client::HistoryEntry V(const std::string& exchange, std::chrono::seconds age,
                         const std::string& prompt = "", const std::string& agent = "claude-code") {
    client::HistoryEntry e;
    e.ExchangeID = exchange;
    e.Timestamp = clock_.Now() - age;
    e.SessionID = "s1";
    e.AgentType = agent;
    e.UserPrompt = prompt;
    return e;
  }
  // As the daemon records a hand edit: the same prompt for all.
  client::HistoryEntry Manual(std::chrono::seconds age) {
    return V(std::string(kManualChangeID), age, "Manual change", "manual");
  }

  client::ProjectStateResponse State(const std::string& exchange, std::vector<std::string> paths) {
    client::ProjectStateResponse r;
    r.ExchangeID = exchange;
    for (const auto& p : paths) r.Files.push_back(File(p, "modify"));
    r.Stats.TotalFiles = static_cast<int64_t>(paths.size());
    return r;
  }

  // Screen 11 opened from the menu with the files' histories loaded.
  Model Screen(const std::vector<FileVersions>& files) {
    client::GlobalHistoryResponse latest;
    std::vector<std::string> calls = {"GetGlobalHistory 1000"};
    for (const FileVersions& f : files) {
      client::GlobalHistoryEntry e;
      e.FilePath = f.path;
      latest.Entries.push_back(e);
      fake_->histories[f.path] = client::HistoryResponse{"", f.versions, 0};
      calls.push_back("GetHistory " + f.path);
    }
    fake_->globalHistories[1000] = latest;
    Model m = NewModel(fake_, base::Context::Background(), {});
    m.clock = &clock_;
    m = Step(m, term::WindowSizeMsg{120, 60}).first;
    while (m.mainMenuItems[m.mainMenuIndex] != "Project Time-Travel") m = Press(m, {"down"});
    m = Press(m, {"enter"});
    EXPECT_EQ(fake_->Calls(), calls);
    fake_->ClearCalls();
    return m;
  }

  std::vector<FileVersions> ThreeExchanges() {
    return {{"c.txt", {V("ex-c", 10s, "Third")}},
            {"b.txt", {V("ex-b", 70s, "Second")}},
            {"a.txt", {V("ex-a", 130s, "First")}}};
  }

  base::FakeClock clock_{base::FromUnixSeconds(1'700'000'000)};
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();
};

// Every exchange is a position, also one that made no file's newest
// version; each hand edit is one at its own moment.
TEST_F(TimeTravelTest, EveryExchangeAndEachHandEditIsAPosition) {
  // ex-1 wrote a.txt twice and b.txt once; ex-2's change to a.txt was
  // overwritten by ex-3 and a hand edit; README.md was edited by hand twice.
  std::vector<client::HistoryEntry> a = {Manual(10s), V("ex-3", 100s, "Third"),
                                         V("ex-2", 200s, ""), V("ex-1", 300s),
                                         V("ex-1", 310s, "First")};
  a[2].AgentReply = "Second's reply";
  std::vector<client::HistoryEntry> b = {V("ex-2", 190s, "Second"), V("ex-1", 305s),
                                         V("", 400s)};
  std::vector<client::HistoryEntry> readme = {Manual(50s), Manual(500s)};
  const std::vector<FileVersions> files = {{"a.txt", a}, {"b.txt", b}, {"README.md", readme}};
  const auto positions = groupVersionsIntoExchanges(files);
  std::vector<std::string> ids;
  for (const auto& x : positions) ids.push_back(x.ID);
  const base::Time now = clock_.Now();
  EXPECT_THAT(ids, ElementsAre(manualPositionID(now - 500s), "ex-1", "ex-2", "ex-3",
                               manualPositionID(now - 50s), manualPositionID(now - 10s)));
  // Each at its newest change, each file counted once.
  EXPECT_EQ(positions[1].Timestamp, now - 300s);
  EXPECT_EQ(positions[1].FileCount, 2);
  EXPECT_EQ(positions[1].Description, "First");
  EXPECT_EQ(positions[2].Timestamp, now - 190s);
  EXPECT_EQ(positions[2].Description, "Second");
  EXPECT_EQ(positions[2].AgentReply, "Second's reply");
  EXPECT_EQ(positions[2].FileCount, 2);
  EXPECT_EQ(positions[0].AgentType, "manual");
  EXPECT_EQ(positions[0].Description, "Manual change: README.md");
  EXPECT_EQ(positions[5].Timestamp, now - 10s);
  EXPECT_EQ(positions[5].Description, "Manual change: a.txt");
  EXPECT_EQ(positions[5].FileCount, 1);
  // Hand edits of two files at one moment are one position.
  const auto together =
      groupVersionsIntoExchanges({{"x.txt", {Manual(5s)}}, {"y.txt", {Manual(5s)}}});
  ASSERT_EQ(together.size(), 1u);
  EXPECT_EQ(together[0].FileCount, 2);
  EXPECT_EQ(together[0].Description, "Manual change: x.txt, y.txt");

  Model m = Screen(files);
  ASSERT_NE(m.timelineSlider, nullptr);
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("(6 exchanges)"));
  EXPECT_THAT(view, HasSubstr("Current: Exchange 6 @"));
  EXPECT_THAT(view, HasSubstr("1 files changed"));
  EXPECT_THAT(view, HasSubstr("Use the timeline slider to select an exchange"));
  EXPECT_THAT(view, HasSubstr("  • [/]: Adjust time granularity"));

  // A hand edit's position shows the project at its own moment; an
  // exchange's, at the exchange.
  client::ProjectStateResponse at_edit = State("manual-change", {"README.md"});
  fake_->projectStatesAtTime[base::FormatRFC3339Nano(now - 50s)] = at_edit;
  fake_->projectStates["ex-3"] = State("ex-3", {"a.txt"});
  m = Press(m, {"left"});
  EXPECT_THAT(fake_->Calls(),
              ElementsAre("GetProjectStateAtTime manual-change " +
                          base::FormatRFC3339Nano(now - 50s)));
  ASSERT_NE(m.projectTree, nullptr);
  EXPECT_THAT(Plain(m.View()), HasSubstr("README.md"));
  fake_->ClearCalls();
  m = Press(m, {"left"});
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetProjectStateAtExchange ex-3"));
  EXPECT_EQ(m.projectTree->currentExchange, "ex-3");
}

// Quick moves announce themselves through commands whose messages can
// arrive out of order: a late announcement of an earlier position loads
// nothing, so the tree stays at the slider's position.
TEST_F(TimeTravelTest, ALateMoveMessageLeavesTheTreeAtTheSlidersPosition) {
  Model m = Screen(ThreeExchanges());
  fake_->projectStates["ex-b"] = State("ex-b", {"b.txt"});
  fake_->projectStates["ex-a"] = State("ex-a", {"a.txt"});
  m = Press(m, {"left", "left"});
  EXPECT_THAT(fake_->Calls(),
              ElementsAre("GetProjectStateAtExchange ex-b", "GetProjectStateAtExchange ex-a"));
  fake_->ClearCalls();
  auto [late, ran] = Step(m, TimelinePositionChangedMsg{"ex-b", 1});
  EXPECT_THAT(ran.msgs, IsEmpty());
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_EQ(late.projectTree->currentExchange, "ex-a");
  EXPECT_EQ(late.projectStateRequest, "ex-a");
}

TEST_F(TimeTravelTest, SliderMovesLoadTheTreeAndKeysReachTheRightPart) {
  Model m = Screen(ThreeExchanges());
  // Keys before any tree, slider hidden: nothing happens.
  m = Press(m, {"t", "j", "left", "enter"});
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_THAT(Plain(m.View()), Not(HasSubstr("Timeline:")));
  m = Press(m, {"t"});

  fake_->projectStates["ex-b"] = State("ex-b", {"src/b.txt", "top.txt"});
  m = Press(m, {"left"});
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetProjectStateAtExchange ex-b"));
  ASSERT_NE(m.projectTree, nullptr);
  std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("Timeline:"));
  EXPECT_THAT(view, HasSubstr("Project State @ Exchange ex-b ("));
  EXPECT_THAT(view, HasSubstr("├── ▸ 📁 src"));
  EXPECT_THAT(view, Not(HasSubstr("Use the timeline slider")));
  m = Press(m, {"enter"});
  EXPECT_THAT(Plain(m.View()), HasSubstr("│   └── 🟡 b.txt  v1"));
  m = Press(m, {"m"});
  EXPECT_THAT(Plain(m.View()), HasSubstr("│   └── 🟡 b.txt [Modified]"));

  // Hidden slider: "left" and "g" go to the tree, which ignores them.
  fake_->ClearCalls();
  m = Press(m, {"t", "left", "g", "["});
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_THAT(Plain(m.View()), Not(HasSubstr("Timeline:")));
  EXPECT_EQ(m.timelineSlider->currentIdx(), 1);

  // "enter" on a file opens it at its version.
  fake_->histories["src/b.txt"] = client::HistoryResponse{};
  m = Press(m, {"down"});
  auto [opened, ran] = Step(m, Key("enter"));
  opened = Step(opened, ran.msgs.at(0)).first;
  EXPECT_EQ(opened.view, kShowView);
  EXPECT_EQ(opened.currentFile, "src/b.txt");

  // Back and in again: the same slider position and tree.
  m = Press(m, {"esc"});
  EXPECT_EQ(m.view, kMainMenuView);
  m = Press(m, {"enter"});
  EXPECT_EQ(m.view, kProjectTreeView);
  EXPECT_EQ(m.timelineSlider->currentIdx(), 1);
  EXPECT_THAT(Plain(m.View()), HasSubstr("Project State @ Exchange ex-b ("));
  // "[" cycles the granularity and "b" goes back.
  m = Press(m, {"["});
  EXPECT_THAT(Plain(m.View()), HasSubstr("(current: exchange)"));
  m = Press(m, {"b"});
  EXPECT_EQ(m.view, kMainMenuView);
}

TEST_F(TimeTravelTest, OnlyTheLastRequestedStateIsShown) {
  Model m = Screen(ThreeExchanges());
  fake_->projectStates["ex-b"] = State("ex-b", {"b.txt"});
  fake_->projectStates["ex-a"] = State("ex-a", {"a.txt"});
  // Two moves; their loads run and the answers are held back.
  auto [one, moved1] = Step(m, Key("left"));
  auto [one_loading, load_b] = Step(one, moved1.msgs.at(0));
  auto [two, moved2] = Step(one_loading, Key("left"));
  auto [two_loading, load_a] = Step(two, moved2.msgs.at(0));
  ASSERT_EQ(load_b.msgs.size(), 1u);
  ASSERT_EQ(load_a.msgs.size(), 1u);
  // They arrive in reverse.
  Model after = Step(two_loading, load_a.msgs[0]).first;
  after = Step(after, load_b.msgs[0]).first;
  ASSERT_NE(after.projectTree, nullptr);
  EXPECT_EQ(after.projectTree->currentExchange, "ex-a");
  EXPECT_THAT(Plain(after.View()), HasSubstr("a.txt"));
  // A late failure for the earlier exchange is dropped as well.
  after = Step(after, ProjectStateErrorMsg{"ex-b", Failf("RPC error: gone").error()}).first;
  EXPECT_FALSE(after.err);
}

TEST_F(TimeTravelTest, AFailedLoadKeepsTheTreeAndShowsTheError) {
  Model m = Screen(ThreeExchanges());
  fake_->projectStates["ex-b"] = State("ex-b", {"b.txt"});
  m = Press(m, {"left"});
  m = Press(m, {"left"});  // ex-a: no answer in the fake
  ASSERT_NE(m.projectTree, nullptr);
  EXPECT_EQ(m.projectTree->currentExchange, "ex-b");
  const std::string view = Plain(m.View());
  EXPECT_THAT(view, HasSubstr("b.txt"));
  EXPECT_THAT(view, HasSubstr("Error: RPC error: no answer for GetProjectStateAtExchange ex-a"));
  // A later good load keeps the error until the screen is opened again.
  m = Press(m, {"right"});
  EXPECT_TRUE(m.err);
  m = Press(m, {"esc", "enter"});
  EXPECT_FALSE(m.err);

  // A failed exchange list: the error under the instructions, no slider.
  Model failed = NewModel(fake_, base::Context::Background(), {});
  fake_->globalHistories.clear();
  failed = Settle(failed, switchToProjectTree(failed));
  EXPECT_EQ(failed.timelineSlider, nullptr);
  EXPECT_THAT(Plain(failed.View()),
              HasSubstr("Error: RPC error: no answer for GetGlobalHistory 1000"));
  // So does a file whose history cannot be read.
  Model unread = NewModel(fake_, base::Context::Background(), {});
  client::GlobalHistoryEntry gone;
  gone.FilePath = "gone.txt";
  fake_->globalHistories[1000] = client::GlobalHistoryResponse{{gone}, 0, false};
  unread = Settle(unread, switchToProjectTree(unread));
  EXPECT_EQ(unread.timelineSlider, nullptr);
  EXPECT_THAT(Plain(unread.View()), HasSubstr("Error: RPC error: no answer for GetHistory gone.txt"));
}

}  // namespace
}  // namespace quirn::tui
