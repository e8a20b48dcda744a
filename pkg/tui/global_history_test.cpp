// The global history browser over an in-memory daemon: the latest list and
// its filter, one file's versions, the table's cells and window, the
// refresh cycle and its glyph, and the screen around it (keys, opening a
// version, answers that arrive while the user is elsewhere).
#include "pkg/tui/global_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/format.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/testing/lines.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using client::GlobalHistoryEntry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// Without escapes and without the blanks that fill the lines.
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

std::string Repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

using testing::Lines;

// The table rows of a rendering: the lines after the header's rule, up to
// the empty line under them.
std::vector<std::string> Rows(const std::string& frame) {
  std::vector<std::string> rows;
  bool in_table = false;
  for (const std::string& line : Lines(Plain(frame))) {
    if (!in_table) {
      in_table = line.starts_with("───");
      continue;
    }
    if (line.empty()) break;
    rows.push_back(line);
  }
  return rows;
}

class GlobalHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  // An entry changed `ago` before the clock's time.
  GlobalHistoryEntry Entry(const std::string& path, int64_t version, std::chrono::seconds ago,
                           const std::string& change = "modify", const std::string& agent = "") {
    GlobalHistoryEntry e;
    e.FilePath = path;
    e.Version = version;
    e.Timestamp = clock_.Now() - ago;
    e.ChangeType = change;
    e.AgentType = agent;
    e.ExchangeID = "ex-" + path + "-" + std::to_string(version);
    return e;
  }

  BrowseModel Browser(std::vector<GlobalHistoryEntry> entries, int width = 120, int height = 40) {
    return NewBrowseModel(std::move(entries), width, height, &clock_);
  }

  // The screen started on the global history, once its first answer came.
  Model Screen(std::vector<GlobalHistoryEntry> entries, int width = 120, int height = 40) {
    fake_->globalHistories[50] = client::GlobalHistoryResponse{entries, 0, false};
    Model m = NewModel(fake_, base::Context::Background(), {.View = kGlobalHistoryView});
    m.clock = &clock_;
    m = Step(m, term::WindowSizeMsg{width, height}).first;
    return testing::Settle(m, m.Init());
  }

  // The screen over a.txt of two versions, the newest of which loads.
  Model TwoVersionsOfA() {
    Versions("a.txt", 2);
    client::DocumentResponse doc;
    doc.Content = "two\n";
    fake_->documents[{"a.txt", 1}] = doc;
    return Screen({Entry("a.txt", 2, 10s)});
  }

  // A file's history of `n` versions, newest first.
  void Versions(const std::string& path, int n) {
    client::HistoryResponse history;
    for (int v = n; v >= 1; --v) {
      client::HistoryEntry h;
      h.ChangeType = v == 1 ? "create" : "modify";
      h.ExchangeID = "ex" + std::to_string(v);
      h.Timestamp = clock_.Now() - std::chrono::minutes(n - v + 1);
      history.History.push_back(h);
    }
    fake_->histories[path] = history;
  }

  base::FakeClock clock_;
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();

 public:
  GlobalHistoryEntry MakeEntry(const std::string& path, int64_t version, std::chrono::seconds ago) {
    return Entry(path, version, ago);
  }
};

TEST_F(GlobalHistoryTest, LatestListHoldsEachFileOnceNewestFirst) {
  BrowseModel b = Browser({Entry("a.txt", 1, 300s), Entry("b.txt", 4, 10s), Entry("a.txt", 3, 120s),
                           Entry("c.txt", 2, 7200s)});
  ASSERT_EQ(b.latestEntries.size(), 3u);
  EXPECT_EQ(b.latestEntries[0].FilePath, "b.txt");
  EXPECT_EQ(b.latestEntries[1].FilePath, "a.txt");
  EXPECT_EQ(b.latestEntries[1].Version, 3);
  EXPECT_EQ(b.totalCount, 3);
  const std::string frame = Plain(b.View());
  EXPECT_THAT(frame, HasSubstr("Browse History (Latest Versions) [●]"));
  EXPECT_THAT(frame, HasSubstr("  Time            Ver    Change    Agent             Actor"
                               "                 File Path"));
  EXPECT_THAT(frame, HasSubstr("3 files (latest versions) • Sorted: newest first"));
  EXPECT_THAT(frame, Not(HasSubstr("showing")));
  const auto rows = Rows(b.View());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            "→ just now        v4     modify    manual            -                     b.txt");
  EXPECT_EQ(rows[1],
            "  2 minutes ago   v3     modify    manual            -                     a.txt");
  EXPECT_EQ(rows[2],
            "  2 hours ago     v2     modify    manual            -                     c.txt");
  EXPECT_THAT(frame, HasSubstr("\n  Navigation:  ↑/↓ Move  •  →/enter View Versions  •  b/esc Back"
                               "  •  q Quit\n  Actions:     s Sort  •  / Filter\n"
                               "  Refresh:     r Toggle  •  R Now"));
  // "s" turns the order round.
  b.update(Key("s"));
  EXPECT_THAT(Rows(b.View())[0], ::testing::StartsWith("→ 2 hours ago"));
  EXPECT_THAT(Plain(b.View()), HasSubstr("Sorted: oldest first"));
}

TEST_F(GlobalHistoryTest, FilterMatchesAnyPartOfThePathWithoutRegardToCase) {
  struct Case {
    std::string typed;
    std::vector<std::string> paths;
  } cases[] = {
      {"MAIN", {"src/main.cpp"}},
      {"src", {"src/main.cpp", "src/Ünïcode.h"}},
      {"ÜNÏ", {"src/Ünïcode.h"}},
      {".md", {"docs/README.md"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    BrowseModel b = Browser({Entry("src/main.cpp", 1, 10s), Entry("docs/README.md", 1, 20s),
                             Entry("src/Ünïcode.h", 1, 30s)});
    b.update(Key("/"));
    ASSERT_TRUE(b.filterMode);
    EXPECT_THAT(Plain(b.View()), HasSubstr("Browse History - Filter Mode"));
    EXPECT_THAT(Plain(b.View()), HasSubstr("Type to filter • esc to cancel • enter to apply"));
    for (size_t i = 0; i < c.typed.size();) {
      const size_t n = base::DecodeRune(std::string_view(c.typed).substr(i)).size;
      b.update(Key(c.typed.substr(i, n)));
      i += n;
    }
    b.update(Key("enter"));
    EXPECT_FALSE(b.filterMode);
    std::vector<std::string> shown;
    for (const auto& e : b.latestEntries) shown.push_back(e.FilePath);
    EXPECT_EQ(shown, c.paths);
    const std::string frame = Plain(b.View());
    EXPECT_THAT(frame, HasSubstr("Browse History - Filtered: '" + c.typed + "'"));
    if (c.paths.empty()) {
      EXPECT_THAT(frame, HasSubstr("No files found"));
      EXPECT_THAT(frame, HasSubstr("r Toggle  •  R Now"));
    }
    // esc in the open filter clears it.
    b.update(Key("/"));
    b.update(Key("esc"));
    EXPECT_EQ(b.filterValue, "");
    EXPECT_EQ(b.latestEntries.size(), 3u);
  }
}

TEST_F(GlobalHistoryTest, TheOpenFilterTakesEveryKeyAsText) {
  Model m = Screen({Entry("refresh.txt", 1, 10s)});
  m = Press(m, {"/", "R", "r", "h", "b", "s"});
  EXPECT_EQ(m.browseModel->filterValue, "Rrhbs");
  EXPECT_TRUE(m.browseModel->autoRefresh);
  EXPECT_FALSE(m.browseModel->refreshing);
  EXPECT_EQ(m.view, kGlobalHistoryView);
  // "/" in the versions mode opens nothing.
  m = Press(m, {"esc", "enter"});
  ASSERT_EQ(m.browseModel->browseMode, kVersionsMode);
  m = Press(m, {"/"});
  EXPECT_FALSE(m.browseModel->filterMode);
}

TEST_F(GlobalHistoryTest, TheVersionsOfOneFile) {
  Versions("a.txt", 4);
  Model m = Screen({Entry("b.txt", 1, 5s), Entry("a.txt", 4, 60s)});
  m = Press(m, {"down"});
  // enter asks for the versions; until they arrive the list is empty.
  auto [asking, ran] = Step(m, Key("enter"));
  ASSERT_EQ(asking.browseModel->browseMode, kVersionsMode);
  EXPECT_TRUE(asking.browseModel->loadingVersions);
  EXPECT_THAT(Plain(asking.View()), HasSubstr("  Browse History   ›   All Versions (a.txt)\n"));
  EXPECT_THAT(Plain(asking.View()), HasSubstr("Loading versions..."));
  EXPECT_THAT(Rows(asking.View()), IsEmpty());
  ASSERT_EQ(ran.msgs.size(), 1u);
  const auto* load = ran.msgs[0].As<LoadFileVersionsMsg>();
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->FilePath, "a.txt");
  m = testing::Settle(asking, term::Emit(ran.msgs[0]));
  EXPECT_FALSE(m.browseModel->loadingVersions);
  const auto rows = Rows(m.View());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("▸ 1 minute ago    v4     modify"));
  EXPECT_THAT(rows[3], ::testing::StartsWith("  4 minutes ago   v1     create"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("4 versions • Sorted: newest first"));
  EXPECT_THAT(
      Plain(m.View()),
      HasSubstr("\n  Navigation:  ↑/↓ Move  •  enter Select  •  ←/b Files  •  esc Menu  •  q Quit"
                "\n  Actions:     s Sort"));
  // "s" re-sorts the versions held, all four of them.
  m = Press(m, {"s"});
  EXPECT_EQ(m.browseModel->filteredEntries.size(), 4u);
  EXPECT_EQ(m.browseModel->filteredEntries[0].Version, 1);
  EXPECT_THAT(Plain(m.View()), HasSubstr("4 versions • Sorted: oldest first"));
  // "b", "left" and "h" go back to the latest list.
  for (const char* back : {"b", "left", "h"}) {
    SCOPED_TRACE(back);
    const Model out = Press(m, {back});
    EXPECT_EQ(out.view, kGlobalHistoryView);
    EXPECT_EQ(out.browseModel->browseMode, kLatestMode);
    EXPECT_EQ(out.browseModel->selectedFile, "");
    // Shared by reference: put it back for the next key.
    m.browseModel->browseMode = kVersionsMode;
    m.browseModel->selectedFile = "a.txt";
  }
}

TEST_F(GlobalHistoryTest, VersionsAnswersOfAnotherFileOrThatFailed) {
  BrowseModel b = Browser({Entry("a.txt", 3, 10s), Entry("b.txt", 2, 20s)});
  b.update(Key("enter"));
  ASSERT_EQ(b.selectedFile, "a.txt");
  // Another file's answer is ignored.
  b.update(FileVersionsLoadedMsg{"b.txt", {Entry("b.txt", 2, 20s), Entry("b.txt", 1, 30s)}, {}});
  EXPECT_TRUE(b.loadingVersions);
  EXPECT_THAT(b.filteredEntries, IsEmpty());
  // A failed one lists what the global history holds for the file.
  b.update(FileVersionsLoadedMsg{"a.txt", {}, Error("request timeout")});
  EXPECT_FALSE(b.loadingVersions);
  ASSERT_EQ(b.filteredEntries.size(), 1u);
  EXPECT_EQ(b.filteredEntries[0].Version, 3);
  EXPECT_EQ(b.totalCount, 1);
  // A failure after the versions arrived keeps them.
  b.update(FileVersionsLoadedMsg{
      "a.txt", {Entry("a.txt", 3, 10s), Entry("a.txt", 2, 40s), Entry("a.txt", 1, 50s)}, {}});
  ASSERT_EQ(b.filteredEntries.size(), 3u);
  b.update(FileVersionsLoadedMsg{"a.txt", {}, Error("request timeout")});
  EXPECT_EQ(b.filteredEntries.size(), 3u);
  EXPECT_EQ(b.totalCount, 3);
  // A failure that meets the latest list changes nothing there.
  b.update(Key("esc"));
  b.update(FileVersionsLoadedMsg{"a.txt", {}, Error("request timeout")});
  EXPECT_EQ(b.totalCount, 2);
  EXPECT_EQ(b.latestEntries.size(), 2u);
}

TEST_F(GlobalHistoryTest, CellsAreCutOnCharacterBoundariesWithinTheirBudgets) {
  struct Case {
    std::string what;
    GlobalHistoryEntry entry;
    std::string cell;  // as it shows in the row
  } cases[] = {
      {"restore of a long id", Entry("r.txt", 5, 10s, "restore"), "restore ex-r.…"},
      {"restore of a short id",
       [&] {
         auto e = Entry("r.txt", 5, 10s, "restore");
         e.ExchangeID = "abc";
         return e;
       }(),
       "restore abc   "},
      {"restore marks the path", Entry("r.txt", 5, 10s, "restore"), "r.txt ⟲"},
      {"long agent", Entry("a.txt", 1, 10s, "modify", "an-agent-with-a-long-name"),
       "an-agent-with…"},
      {"agent of wide characters", Entry("a.txt", 1, 10s, "modify", "エージェント名前"),
       "エージェ…"},
      {"agent fits", Entry("a.txt", 1, 10s, "modify", "claude-code"), "claude-code "},
      {"empty change", Entry("a.txt", 1, 10s, ""), "unknown "},
      {"long change", Entry("a.txt", 1, 10s, "rename-and-modify"), "rename- "},
      {"controls in a path", Entry("a\x1b[2Jb\nc.txt", 1, 10s), "a\\x1b[2Jb c.txt"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrowseModel b = Browser({c.entry});
    const auto rows = Rows(b.View());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0], HasSubstr(c.cell));
  }
  // The actor: both parts, either part, or "-"; cut after 17 bytes.
  struct ActorCase {
    std::string user, host, cell;
  } actors[] = {
      {"ann", "box", "ann@box"},
      {"ann", "", "ann "},
      {"", "box", "box "},
      {"", "", "-   "},
      {"someone.long", "buildhost.example", "someone.long@buil…"},
      {"ä", "ööööööööööööööööö", "ä@ööööööö…"},
  };
  for (const ActorCase& a : actors) {
    SCOPED_TRACE(a.cell);
    auto e = Entry("a.txt", 1, 10s);
    e.ActorUsername = a.user;
    e.ActorHost = a.host;
    BrowseModel b = Browser({e});
    EXPECT_THAT(Rows(b.View())[0], HasSubstr("  " + a.cell));
  }
}

TEST_F(GlobalHistoryTest, PathColumnAndVersionsTitleKeepTheirEnds) {
  const std::string deep = "src/" + std::string(70, 'd') + "/file.txt";
  // From 109 cells: width − 79 (at least 30); narrower, the path takes the
  // agent's and actor's room first.
  for (auto [width, column] : {std::pair{80, 43}, {109, 30}, {140, 61}}) {
    SCOPED_TRACE(width);
    BrowseModel b = Browser({Entry(deep, 1, 10s)}, width);
    const std::string row = Rows(b.View())[0];
    const size_t at = row.find("…");
    ASSERT_NE(at, std::string::npos);
    const std::string shown = row.substr(at + std::string("…").size());
    EXPECT_EQ(shown.size(), static_cast<size_t>(column - 1));
    EXPECT_TRUE(deep.ends_with(shown));
  }
  // The versions title: "…" and the last 59 bytes; wide characters whole.
  struct TitleCase {
    std::string path, shown;
  } titles[] = {
      {std::string(60, 'p'), std::string(60, 'p')},
      {"x" + std::string(60, 'p'), "…" + std::string(59, 'p')},
      {"目录/" + std::string(20, 'x') + "/文件文件文件文件文件文件.txt",
       "…" + std::string(18, 'x') + "/文件文件文件文件文件文件.txt"},
      // 66 bytes: the last 59 begin inside a character, which is left out.
      {Repeat("文件", 11), "…件" + Repeat("文件", 9)},
  };
  for (const TitleCase& t : titles) {
    SCOPED_TRACE(t.path);
    BrowseModel b = Browser({Entry(t.path, 1, 10s)});
    b.update(Key("enter"));
    EXPECT_THAT(Plain(b.View()), HasSubstr("All Versions (" + t.shown + ")"));
  }
}

TEST_F(GlobalHistoryTest, TheWindowFollowsTheSelection) {
  std::vector<GlobalHistoryEntry> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(Entry(fmt::format("f{:02}.txt", i), 1, 1s * i));
  struct Case {
    int height, selected;
    std::string first, last, showing;
  } cases[] = {
      {32, 25, "f10.txt", "f29.txt", " (showing 11-30)"},
      {32, 0, "f00.txt", "f19.txt", " (showing 1-20)"},
      {32, 12, "f10.txt", "f29.txt", " (showing 11-30)"},
      {32, 5, "f05.txt", "f24.txt", " (showing 6-25)"},
      // The help lines keep their room on a low screen.
      {16, 0, "f00.txt", "f03.txt", " (showing 1-4)"},
      {8, 29, "f29.txt", "f29.txt", " (showing 30-30)"},
      {60, 29, "f00.txt", "f29.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.height << " rows high, selection " << c.selected);
    BrowseModel b = Browser(entries, 120, c.height);
    b.selectedEntryIdx = c.selected;
    const auto rows = Rows(b.View());
    ASSERT_FALSE(rows.empty());
    EXPECT_THAT(rows.front(), HasSubstr(c.first));
    EXPECT_THAT(rows.back(), HasSubstr(c.last));
    const std::string footer = "30 files (latest versions) • Sorted: newest first" + c.showing;
    EXPECT_THAT(Plain(b.View()), HasSubstr(footer + "\n"));
  }
}

TEST_F(GlobalHistoryTest, ARefreshThatShortensTheListLeavesTheSelection) {
  Model m = Screen({Entry("a.txt", 1, 10s), Entry("b.txt", 1, 20s), Entry("c.txt", 1, 30s)});
  m = Press(m, {"down", "down"});
  m = Step(m, globalHistoryMsg{std::make_shared<const std::vector<GlobalHistoryEntry>>(
                  std::vector{Entry("a.txt", 2, 5s)})})
          .first;
  EXPECT_EQ(m.browseModel->selectedEntryIdx, 2);
  const auto rows = Rows(m.View());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("  "));
  EXPECT_FALSE(m.browseModel->SelectedItem());
  // Moving up marks a row again.
  m = Press(m, {"up", "up"});
  EXPECT_THAT(Rows(m.View())[0], ::testing::StartsWith("→ "));
}

TEST_F(GlobalHistoryTest, AutoRefreshToggleAndGlyph) {
  BrowseModel b = Browser({Entry("a.txt", 1, 10s)});
  // The glyph cycles with the pulse.
  std::vector<std::string> glyphs;
  for (int frame = 0; frame < 5; ++frame) {
    const std::string title = Lines(Plain(b.ViewWithPulse(frame)))[1];
    glyphs.push_back(title.substr(title.find(" [")));
  }
  EXPECT_THAT(glyphs, ElementsAre(" [●]", " [◐]", " [◑]", " [◐]", " [●]"));
  // Off: " [○]" and no timer.
  auto [off, off_cmd] = b.Update(Key("r"));
  EXPECT_FALSE(off.autoRefresh);
  EXPECT_FALSE(off_cmd);
  EXPECT_THAT(Plain(off.View()), HasSubstr("(Latest Versions) [○]"));
  // On again: one timer of 3 s, but not while a refresh runs.
  auto [on, on_cmd] = off.Update(Key("r"));
  EXPECT_TRUE(on.autoRefresh);
  EXPECT_EQ(testing::Run(on_cmd).TickMillis(), std::vector<long>{3000});
  off.refreshing = true;
  EXPECT_FALSE(off.Update(Key("r")).second);
  EXPECT_THAT(Plain(off.Update(Key("r")).first.View()), HasSubstr(" [⋯]"));
  // A failed refresh shows " [!]".
  b.refreshError = Error("request timeout");
  EXPECT_THAT(Plain(b.View()), HasSubstr(" [!]"));
  EXPECT_THAT(Plain(b.View()), HasSubstr("  Last refresh failed: request timeout"));
}

TEST_F(GlobalHistoryTest, UpdatedLineOnlyAfterTheFirstRefresh) {
  Model m = Screen({Entry("a.txt", 1, 10s)});
  EXPECT_THAT(Plain(m.View()), Not(HasSubstr("Updated")));
  m = Step(m, globalHistoryMsg{std::make_shared<const std::vector<GlobalHistoryEntry>>(
                  std::vector{Entry("a.txt", 1, 10s)})})
          .first;
  EXPECT_THAT(Plain(m.View()), HasSubstr("  Updated just now"));
  clock_.Advance(42s);
  EXPECT_THAT(Plain(m.View()), HasSubstr("  Updated 42s ago"));
  clock_.Advance(20min);
  EXPECT_THAT(Plain(m.View()), HasSubstr("  Updated 20m ago"));
  clock_.Advance(3h);
  EXPECT_THAT(Plain(m.View()), HasSubstr("  Updated 3h ago"));
}

TEST_F(GlobalHistoryTest, AHistoryHandedOverOpensTheScreenWithoutAskingTheDaemon) {
  auto handed = std::make_shared<const std::vector<GlobalHistoryEntry>>(
      std::vector<GlobalHistoryEntry>{Entry("b.txt", 2, 5s), Entry("a.txt", 1, 10s)});
  Model m = NewModel(fake_, base::Context::Background(),
                     {.View = kGlobalHistoryView, .GlobalHistory = handed});
  // The very first frame is the list, not a loading line.
  EXPECT_THAT(Plain(m.View()), HasSubstr("b.txt"));
  m.clock = &clock_;
  m = Step(m, term::WindowSizeMsg{120, 40}).first;
  m = testing::Settle(m, m.Init());
  EXPECT_THAT(fake_->Calls(), ::testing::Not(::testing::Contains("GetGlobalHistory 50")));
  ASSERT_TRUE(m.browseModel);
  EXPECT_EQ(m.view, kGlobalHistoryView);
  EXPECT_THAT(Plain(m.View()), HasSubstr("b.txt"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("a.txt"));
}

TEST_F(GlobalHistoryTest, RefreshNow) {
  Model m = Screen({Entry("a.txt", 1, 10s)});
  fake_->ClearCalls();
  auto [started, ran] = Step(m, Key("R"));
  EXPECT_TRUE(started.browseModel->refreshing);
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 50"));
  EXPECT_TRUE(ran.ticks.empty());
  // While it runs "R" does nothing.
  fake_->ClearCalls();
  auto [again, again_cmd] = started.Update(Key("R"));
  EXPECT_FALSE(again_cmd);
  // Its answer ends it.
  const Model done = Step(started, ran.msgs[0]).first;
  EXPECT_FALSE(done.browseModel->refreshing);
  // With auto-refresh off it still fetches once.
  Model off = Press(done, {"r"});
  ASSERT_FALSE(off.browseModel->autoRefresh);
  fake_->ClearCalls();
  auto [once, once_ran] = Step(off, Key("R"));
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 50"));
  EXPECT_TRUE(once_ran.ticks.empty());
}

TEST_F(GlobalHistoryTest, ScreenKeys) {
  Versions("a.txt", 2);
  const Model m = Screen({Entry("a.txt", 2, 10s)});
  // The latest list: "esc", "left", "h" and "b" to the menu.
  for (const char* back : {"esc", "left", "h", "b"}) {
    SCOPED_TRACE(back);
    Model with_err = m;
    with_err.err = Error("old");
    auto [out, cmd] = with_err.Update(Key(back));
    EXPECT_EQ(out.view, kMainMenuView);
    EXPECT_FALSE(out.err);
    EXPECT_FALSE(cmd);
  }
  // The versions list: "esc" to the menu, "left" and "h" back to the list.
  const Model versions = Press(m, {"enter"});
  ASSERT_EQ(versions.browseModel->browseMode, kVersionsMode);
  EXPECT_EQ(Step(versions, Key("esc")).first.view, kMainMenuView);
  versions.browseModel->browseMode = kVersionsMode;
  versions.browseModel->selectedFile = "a.txt";
  for (const char* back : {"left", "h"}) {
    SCOPED_TRACE(back);
    const Model out = Press(versions, {back});
    EXPECT_EQ(out.view, kGlobalHistoryView);
    EXPECT_EQ(out.browseModel->browseMode, kLatestMode);
    versions.browseModel->browseMode = kVersionsMode;
    versions.browseModel->selectedFile = "a.txt";
  }
  // The file history screen has only its back key.
  Model one = NewModel(fake_, base::Context::Background(), {.View = kFileHistoryView});
  EXPECT_THAT(one.View(), HasSubstr("Loading files..."));
  EXPECT_FALSE(one.Update(Key("enter")).second);
  EXPECT_EQ(Step(one, Key("esc")).first.view, kMainMenuView);
}

TEST_F(GlobalHistoryTest, OpeningAVersionShowsIt) {
  Versions("a.txt", 3);
  for (int v = 1; v <= 3; ++v) {
    client::DocumentResponse doc;
    doc.Content = "text of v" + std::to_string(v) + "\n";
    fake_->documents[{"a.txt", v - 1}] = doc;
  }
  Model m = Screen({Entry("a.txt", 3, 10s)});
  for (const char* open : {"enter", "right", "l"}) {
    SCOPED_TRACE(open);
    Model list = Press(m, {"enter", "down"});
    ASSERT_EQ(list.browseModel->browseMode, kVersionsMode);
    fake_->ClearCalls();
    const Model shown = Press(list, {open});
    EXPECT_EQ(shown.view, kShowView);
    EXPECT_EQ(shown.currentFile, "a.txt");
    EXPECT_EQ(shown.showVersion, 2);
    EXPECT_THAT(fake_->Calls(), ElementsAre("GetHistory a.txt", "GetDocumentAtVersion a.txt 1"));
    EXPECT_THAT(Plain(shown.View()), HasSubstr("a.txt @ v2"));
    EXPECT_THAT(Plain(shown.View()), HasSubstr("   1 │ text of v2"));
    // The browser keeps its place for the way back.
    const Model back = Press(shown, {"esc"});
    EXPECT_EQ(back.view, kGlobalHistoryView);
    EXPECT_EQ(back.browseModel->browseMode, kVersionsMode);
    m.browseModel->browseMode = kLatestMode;
    m.browseModel->selectedFile.clear();
    m.browseModel->selectedEntryIdx = 0;
  }
}

TEST_F(GlobalHistoryTest, BrowseBeforeAnyHistoryWaitsForIt) {
  fake_->globalHistories[50] = client::GlobalHistoryResponse{{Entry("a.txt", 1, 10s)}, 1, false};
  Model m = NewModel(fake_, base::Context::Background(), {});
  m.clock = &clock_;
  m.err = Error("old");
  auto [waiting, ran] = Step(m, Key("B"));
  EXPECT_EQ(waiting.view, kMainMenuView);
  EXPECT_FALSE(waiting.err);
  EXPECT_TRUE(ran.ticks.empty());
  ASSERT_EQ(ran.msgs.size(), 1u);
  auto [shown, shown_ran] = Step(waiting, ran.msgs[0]);
  EXPECT_EQ(shown.view, kGlobalHistoryView);
  // The new browser starts its refresh cycle.
  EXPECT_EQ(shown_ran.TickMillis(), (std::vector<long>{3000, 500}));
  // Once it exists, "B" shows it at once and restarts the cycle.
  Model menu = shown;
  menu.view = kMainMenuView;
  auto [again, again_ran] = Step(menu, Key("B"));
  EXPECT_EQ(again.view, kGlobalHistoryView);
  EXPECT_EQ(again_ran.TickMillis(), (std::vector<long>{3000, 500}));
}

TEST_F(GlobalHistoryTest, AStartOnTheFileListTurnsIntoTheBrowser) {
  fake_->globalHistories[50] = client::GlobalHistoryResponse{{Entry("a.txt", 1, 10s)}, 1, false};
  Model m = NewModel(fake_, base::Context::Background(), {.View = kFileHistoryView});
  EXPECT_THAT(Plain(m.View()), HasSubstr("Loading files..."));
  m = testing::Settle(m, m.Init());
  EXPECT_EQ(m.view, kGlobalHistoryView);
  EXPECT_THAT(Rows(m.View()), ElementsAre(HasSubstr("a.txt")));
}

TEST_F(GlobalHistoryTest, TheRefreshCycle) {
  Model m = Screen({Entry("a.txt", 1, 10s)});
  fake_->ClearCalls();
  // A tick with no refresh running fetches and arms the next.
  auto [refreshing, ran] = Step(m, tickMsg{clock_.Now()});
  EXPECT_TRUE(refreshing.browseModel->refreshing);
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 50"));
  EXPECT_EQ(ran.TickMillis(), std::vector<long>{3000});
  // One that meets a refresh under way only arms the next.
  fake_->ClearCalls();
  auto [still, still_ran] = Step(refreshing, tickMsg{clock_.Now()});
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_EQ(still_ran.TickMillis(), std::vector<long>{3000});
  // A failure ends the refresh and is shown.
  const Model failed = Step(still, errMsg{Error("request timeout")}).first;
  EXPECT_FALSE(failed.browseModel->refreshing);
  EXPECT_THAT(Plain(failed.View()), HasSubstr("Browse History (Latest Versions) [!]"));
  EXPECT_THAT(Plain(failed.View()), HasSubstr("Error: request timeout"));
  // The pulse goes on here while auto-refresh is on.
  EXPECT_EQ(Step(failed, animTickMsg{}).second.TickMillis(), std::vector<long>{500});
  // With auto-refresh off, or on another screen, the chains end.
  const Model off = Press(failed, {"r"});
  EXPECT_TRUE(Step(off, tickMsg{}).second.ticks.empty());
  EXPECT_TRUE(Step(off, animTickMsg{}).second.ticks.empty());
  Model elsewhere = failed;
  elsewhere.view = kMainMenuView;
  elsewhere.browseModel->autoRefresh = true;
  EXPECT_TRUE(Step(elsewhere, tickMsg{}).second.ticks.empty());
  EXPECT_TRUE(Step(elsewhere, animTickMsg{}).second.ticks.empty());
}

TEST_F(GlobalHistoryTest, TurningAutoRefreshBackOnRestartsBothChains) {
  Model m = Screen({Entry("a.txt", 1, 10s)});
  // The chains armed at creation arrive while auto-refresh is off: both end.
  m = Press(m, {"r"});
  auto [t, t_ran] = Step(m, tickMsg{});
  auto [p, p_ran] = Step(t, animTickMsg{});
  EXPECT_TRUE(t_ran.ticks.empty());
  EXPECT_TRUE(p_ran.ticks.empty());
  // On again: the 3 s timer and the pulse, so the glyph moves again.
  auto [on, on_ran] = Step(p, Key("r"));
  EXPECT_EQ(on_ran.TickMillis(), (std::vector<long>{3000, 500}));
  // While a pulse is still on its way, none is added.
  auto [off2, off2_ran] = Step(on, Key("r"));
  auto [on2, on2_ran] = Step(off2, Key("r"));
  EXPECT_EQ(on2_ran.TickMillis(), std::vector<long>{3000});
}

TEST_F(GlobalHistoryTest, EnteringTwiceLeavesOneChainOfEach) {
  Model m = Screen({Entry("a.txt", 1, 10s)});
  m.view = kMainMenuView;
  m = Step(m, Key("B")).first;  // a second pair of timers is on its way
  EXPECT_EQ(m.pendingTicks, 2);
  EXPECT_EQ(m.pendingPulses, 2);
  auto [first, first_ran] = Step(m, animTickMsg{});
  EXPECT_TRUE(first_ran.ticks.empty());
  auto [second, second_ran] = Step(first, animTickMsg{});
  EXPECT_EQ(second_ran.TickMillis(), std::vector<long>{500});
  auto [tick1, tick1_ran] = Step(second, tickMsg{});
  auto [tick2, tick2_ran] = Step(tick1, tickMsg{});
  EXPECT_EQ(tick1_ran.TickMillis().size() + tick2_ran.TickMillis().size(), 1u);
}

TEST_F(GlobalHistoryTest, ALateRefreshAnswerLeavesTheUserWhereTheyAre) {
  Model m = TwoVersionsOfA();
  // A refresh starts; the user opens a version before its answer comes.
  auto [refreshing, ran] = Step(m, Key("R"));
  Model shown = Press(refreshing, {"enter", "enter"});
  ASSERT_EQ(shown.view, kShowView);
  shown = Step(shown, ran.msgs[0]).first;
  EXPECT_EQ(shown.view, kShowView);
  EXPECT_FALSE(shown.browseModel->refreshing);
  // A refresh answer that finds no browser makes one without switching.
  Model menu = NewModel(fake_, base::Context::Background(), {});
  auto [made, made_ran] =
      Step(menu, globalHistoryMsg{std::make_shared<const std::vector<GlobalHistoryEntry>>(
                     std::vector{Entry("a.txt", 1, 10s)})});
  EXPECT_EQ(made.view, kMainMenuView);
  EXPECT_NE(made.browseModel, nullptr);
  EXPECT_TRUE(made_ran.ticks.empty());
}

TEST_F(GlobalHistoryTest, ARefreshInTheVersionsModeAsksForTheVersionsAgain) {
  Versions("a.txt", 3);
  Model m = Screen({Entry("a.txt", 3, 10s)});
  m = Press(m, {"enter"});
  ASSERT_EQ(m.browseModel->filteredEntries.size(), 3u);
  fake_->ClearCalls();
  // The global history lists only the newest version: the versions are
  // asked for again and all of them stay.
  Versions("a.txt", 4);
  m = testing::Settle(
      m, term::Emit(globalHistoryMsg{std::make_shared<const std::vector<GlobalHistoryEntry>>(
             std::vector{Entry("a.txt", 4, 1s)})}));
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetHistory a.txt"));
  EXPECT_EQ(m.browseModel->filteredEntries.size(), 4u);
  EXPECT_EQ(m.view, kGlobalHistoryView);
  // A failed re-request keeps the versions held.
  fake_->histories["a.txt"] = Failf("request timeout");
  m = testing::Settle(
      m, term::Emit(globalHistoryMsg{std::make_shared<const std::vector<GlobalHistoryEntry>>(
             std::vector{Entry("a.txt", 4, 1s)})}));
  EXPECT_EQ(m.browseModel->filteredEntries.size(), 4u);
  EXPECT_THAT(Rows(m.View()).size(), 4u);
  EXPECT_FALSE(m.err);
}

TEST_F(GlobalHistoryTest, AnotherFilesVersionsDoNotShowUnderANewTitle) {
  Versions("a.txt", 3);
  Model m = Screen({Entry("a.txt", 3, 10s), Entry("b.txt", 2, 20s)});
  m = Press(m, {"enter", "b", "down"});
  ASSERT_EQ(m.browseModel->latestEntries[1].FilePath, "b.txt");
  auto [asking, ran] = Step(m, Key("enter"));
  EXPECT_THAT(Plain(asking.View()), HasSubstr("All Versions (b.txt)"));
  EXPECT_THAT(Plain(asking.View()), HasSubstr("Loading versions..."));
  EXPECT_THAT(Plain(asking.View()), Not(HasSubstr("v3")));
}

TEST_F(GlobalHistoryTest, ResizeReachesTheBrowser) {
  Model m = Screen({Entry("a.txt", 1, 10s)}, 120, 40);
  m = Step(m, term::WindowSizeMsg{90, 20}).first;
  EXPECT_EQ(m.browseModel->Dimensions(), (std::pair{90, 20}));
  EXPECT_EQ(m.browseModel->filterInput.Width, 86);
}

// 1,522 files, newest first; README.md is far down the list.
std::vector<GlobalHistoryEntry> ManyFiles(GlobalHistoryTest& t, int n) {
  std::vector<GlobalHistoryEntry> files;
  for (int i = 0; i < n; ++i) {
    files.push_back(t.MakeEntry(i == 1000 ? "README.md" : fmt::format("gen/f{:04}.txt", i), 1,
                                std::chrono::seconds(i + 1)));
  }
  return files;
}

TEST_F(GlobalHistoryTest, EveryFileIsReachedThroughTheDaemon) {
  fake_->globalFiles = ManyFiles(*this, 1522);
  Model m = NewModel(fake_, base::Context::Background(), {.View = kGlobalHistoryView});
  m.clock = &clock_;
  m = testing::Settle(Step(m, term::WindowSizeMsg{120, 40}).first, m.Init());
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 50"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("  50 of 1,522 files (latest versions) • Sorted"));
  // The filter goes to the daemon, which looks at every file.
  fake_->ClearCalls();
  Model filtered = Press(m, {"/", "R", "E", "A", "D", "enter"});
  EXPECT_EQ(fake_->Calls().back(), "GetGlobalHistory 50 filter=READ");
  ASSERT_EQ(filtered.browseModel->latestEntries.size(), 1u);
  EXPECT_EQ(filtered.browseModel->latestEntries[0].FilePath, "README.md");
  EXPECT_THAT(Plain(filtered.View()), HasSubstr("  1 files (latest versions)"));
  // An answer for a filter typed over since is dropped.
  const Model stale =
      Step(filtered, globalHistoryMsg{std::make_shared<const std::vector<GlobalHistoryEntry>>(
                                          ManyFiles(*this, 3)),
                                      false, "REA", 0, 3, false})
          .first;
  EXPECT_EQ(stale.browseModel->latestEntries.size(), 1u);
  // Clearing the filter asks for the first page again; a refresh keeps it.
  fake_->ClearCalls();
  Model cleared = Press(filtered, {"/", "esc"});
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 50"));
  EXPECT_EQ(cleared.browseModel->latestEntries.size(), 50u);

  // Scrolling near the end of the loaded files loads the next page.
  fake_->ClearCalls();
  m = Press(m, {"end"});
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 50 offset=50"));
  EXPECT_EQ(m.browseModel->latestEntries.size(), 100u);
  EXPECT_EQ(m.browseModel->selectedEntryIdx, 49);
  EXPECT_THAT(Plain(m.View()), HasSubstr("  100 of 1,522 files"));
  m = Press(m, {"pgdown", "pgdown", "pgdown"});
  EXPECT_EQ(m.browseModel->latestEntries.size(), 150u);
  // A refresh asks for every file loaded so far.
  fake_->ClearCalls();
  auto refresh = [&] {
    m.browseModel->refreshing = false;
    const Cmd cmd = globalHistoryTick(m);
    m = testing::Settle(m, cmd);
  };
  refresh();
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetGlobalHistory 150"));
  EXPECT_EQ(m.browseModel->latestEntries.size(), 150u);
  // At the very end nothing more is asked for.
  m.browseModel->selectedEntryIdx = 0;
  fake_->globalFiles->resize(150);
  refresh();
  fake_->ClearCalls();
  m = Press(m, {"G"});
  EXPECT_FALSE(m.browseModel->hasMore);
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_THAT(Plain(m.View()), HasSubstr("  150 files (latest versions)"));
}

TEST_F(GlobalHistoryTest, ListsPageAndJumpToTheirEnds) {
  Versions("big.txt", 2003);
  std::vector<GlobalHistoryEntry> entries;
  for (int i = 0; i < 30; ++i) entries.push_back(Entry(fmt::format("f{:02}.txt", i), 1, 1s * i));
  entries[0].FilePath = "big.txt";
  entries[0].Version = 2003;
  Model m = Screen(entries, 120, 24);
  const int rows = m.browseModel->windowRows();
  struct Case {
    std::string key;
    int want;
  } cases[] = {{"pgdown", rows}, {"pgdown", 2 * rows}, {"pgup", rows},
               {"end", 29},      {"home", 0},          {"G", 29},
               {"g", 0},         {"pgup", 0}};
  for (const Case& c : cases) {
    m = Press(m, {c.key});
    EXPECT_EQ(m.browseModel->selectedEntryIdx, c.want) << c.key;
  }
  // v1 of 2,003 versions is one key away.
  m = Press(m, {"enter", "G"});
  ASSERT_EQ(m.browseModel->browseMode, kVersionsMode);
  EXPECT_THAT(Rows(m.View()).back(), HasSubstr(" v1 "));
  EXPECT_THAT(Rows(m.View()).back(), ::testing::StartsWith("▸ "));
}

TEST_F(GlobalHistoryTest, TheTableFitsTheDefaultTerminal) {
  std::vector<GlobalHistoryEntry> entries;
  for (int i = 0; i < 30; ++i) {
    entries.push_back(
        Entry(fmt::format("src/handlers/h{:02}.cpp", i), 3, 1s * i, "modify", "claude-code"));
    entries.back().ActorUsername = "developer";
    entries.back().ActorHost = "workstation";
  }
  struct Case {
    int width, height;
    bool agent;
  } cases[] = {{80, 24, true}, {100, 30, true}, {160, 48, true}, {60, 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    Model m = Screen(entries, c.width, c.height);
    // After a refresh and with an error line under the screen too.
    m.browseModel->lastRefresh = clock_.Now();
    for (bool with_error : {false, true}) {
      if (with_error) m.err = Error("request timeout");
      const std::vector<std::string> lines = Lines(Plain(m.View()));
      EXPECT_LE(static_cast<int>(lines.size()), c.height) << with_error;
      EXPECT_THAT(Plain(m.View()), HasSubstr("Refresh:"));
      for (const std::string& line : c.width >= 80 ? lines : Rows(m.View())) {
        EXPECT_LE(term::StringWidth(line), c.width) << line;
      }
      // The whole path first; the agent and actor shrink or give way.
      const std::string row = Rows(m.View()).at(0);
      EXPECT_THAT(row, HasSubstr("src/handlers/h00.cpp"));
      EXPECT_EQ(row.find("clau") != std::string::npos, c.agent) << row;
    }
  }
}

TEST_F(GlobalHistoryTest, TheListRefreshesAgainWhenShownAgain) {
  Model m = TwoVersionsOfA();
  m = Press(m, {"enter", "enter"});
  ASSERT_EQ(m.view, kShowView);
  // The cycle's tick arrives on the show screen and ends there.
  auto [ended, ended_ran] = Step(Step(m, tickMsg{}).first, animTickMsg{});
  EXPECT_TRUE(ended_ran.ticks.empty());
  EXPECT_EQ(ended.pendingTicks, 0);
  // esc shows the list again, and its cycle starts again.
  auto [back, back_ran] = Step(ended, Key("esc"));
  EXPECT_EQ(back.view, kGlobalHistoryView);
  EXPECT_EQ(back_ran.TickMillis(), (std::vector<long>{3000, 500}));
  EXPECT_EQ(Step(back, tickMsg{}).second.TickMillis(), std::vector<long>{3000});
}

}  // namespace
}  // namespace quirn::tui
