// The exchange browser over an in-memory daemon: the list with its filter,
// sort, window and refresh cycle; the detail with its text, file window
// and keys; the restore behind its question; the start on an exchange; and
// the loader of a digest file's exchanges.
#include "pkg/tui/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/format.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/restore.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/testing/lines.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using client::Exchange;
using client::ExchangeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Not;
using testing::Press;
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

using testing::Lines;

// The rows of the list: the lines under the header's rule, up to the blank
// line before the counts.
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

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  // An exchange that started `minutes` before the clock's time.
  Exchange Ex(const std::string& id, int minutes, const std::string& prompt = "",
              const std::string& agent = "claude-code", int64_t files = 1) {
    Exchange e;
    e.ExchangeID = id;
    e.SessionID = "session-1";
    e.AgentType = agent;
    e.UserPrompt = prompt.empty() ? "Prompt of " + id : prompt;
    e.StartTime = clock_.Now() - std::chrono::minutes(minutes);
    e.FileCount = files;
    return e;
  }

  // `n` exchanges, newest first: ex-000 a minute ago, ex-001 two, ...
  std::vector<Exchange> Many(int n) {
    std::vector<Exchange> list;
    for (int i = 0; i < n; ++i) list.push_back(Ex(fmt::format("ex-{:03}", i), i + 1));
    return list;
  }

  // The browser, shown, once its first list came; the timers it armed are
  // left pending.
  Model Browser(std::vector<Exchange> list, int width = 120, int height = 40) {
    fake_->exchangeLists[100] = client::ExchangeListResponse{std::move(list)};
    Model m = NewModel(fake_, base::Context::Background(), {});
    m.clock = &clock_;
    m = Step(m, term::WindowSizeMsg{width, height}).first;
    auto [shown, ran] = Step(m, Key("E"));
    for (const term::Msg& msg : ran.msgs) shown = Step(shown, msg).first;
    fake_->ClearCalls();
    return shown;
  }

  // The detail of `e` with its files answered.
  Model Detail(Exchange e, std::vector<ExchangeFile> files, int width = 120, int height = 40) {
    fake_->exchangeFiles[e.ExchangeID] = client::ExchangeFilesResponse{std::move(files)};
    Model m = Browser({e}, width, height);
    m = Press(m, {"enter"});
    fake_->ClearCalls();
    return m;
  }

  std::vector<ExchangeFile> Files(int n) {
    std::vector<ExchangeFile> files;
    for (int i = 1; i <= n; ++i) {
      files.push_back({fmt::format("src/f{:02}.txt", i), i % 2 ? "modify" : "create", i, {}});
    }
    return files;
  }

  base::FakeClock clock_;
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();
};

TEST_F(ExchangeTest, TheFilterMatchesPromptIdOrAgentInAnyCase) {
  const std::vector<Exchange> list = {
      Ex("ex-alpha", 1, "Fix the Parser", "claude-code"),
      Ex("ex-beta", 2, "Add docs", "codex"),
      Ex("ex-gamma", 3, "Rename ÉTAGE", "cursor-cli"),
  };
  struct Case {
    std::string typed;
    std::vector<std::string> ids;
  } cases[] = {
      {"parser", {"ex-alpha"}}, {"PARSER", {"ex-alpha"}},
      {"BETA", {"ex-beta"}},    {"Codex", {"ex-beta"}},
      {"étage", {"ex-gamma"}},  {"ex-", {"ex-alpha", "ex-beta", "ex-gamma"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Typed key by key; each key selects the first row again.
    Model m = Press(Browser(list), {"down", "/"});
    for (size_t i = 0; i < c.typed.size();) {
      const size_t len = base::DecodeRune(std::string_view(c.typed).substr(i)).size;
      m = Press(m, {c.typed.substr(i, len)});
      i += len;
    }
    std::vector<std::string> ids;
    for (const Exchange& e : m.exchangeModel->exchanges) ids.push_back(e.ExchangeID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(m.exchangeModel->selectedExchangeIdx, 0);
    EXPECT_EQ(m.exchangeModel->filterValue, c.typed);
  }
}

TEST_F(ExchangeTest, FilterModeKeysAndTheFilterAcrossRefreshes) {
  Model m = Browser({Ex("ex-1", 1, "one fix"), Ex("ex-2", 2, "two"), Ex("ex-3", 3, "three fix")});
  // Every key but ctrl+c is text while the filter is open.
  m = Press(m, {"/", "R", "r", "s", "/", "q", "B", "E"});
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.view, kExchangeView);
  EXPECT_EQ(m.exchangeModel->filterValue, "Rrs/qBE");
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_TRUE(Step(m, Key("ctrl+c")).second.quit);

  // esc empties it and shows every row in the sort order, the first selected.
  m = Press(m, {"esc"});
  EXPECT_FALSE(m.exchangeModel->filterMode);
  EXPECT_EQ(m.exchangeModel->filterValue, "");
  EXPECT_EQ(m.exchangeModel->filterInput.Value(), "");
  EXPECT_EQ(m.exchangeModel->exchanges.size(), 3u);

  // enter keeps it in force, in the input, and selects the first row.
  m = Press(m, {"s", "down", "/", "f", "i", "x", "enter"});
  EXPECT_FALSE(m.exchangeModel->filterMode);
  EXPECT_EQ(m.exchangeModel->filterInput.Value(), "fix");
  EXPECT_EQ(m.exchangeModel->selectedExchangeIdx, 0);
  EXPECT_THAT(Plain(m.View()), HasSubstr("Browse Exchanges - Filtered: 'fix' [●]"));

  // A refresh keeps the filter and the order.
  fake_->exchangeLists[100] = client::ExchangeListResponse{
      {Ex("ex-4", 0, "four fix"), Ex("ex-1", 1, "one fix"), Ex("ex-3", 3, "three fix")}};
  m = Press(m, {"R"});
  std::vector<std::string> ids;
  for (const Exchange& e : m.exchangeModel->exchanges) ids.push_back(e.ExchangeID);
  EXPECT_THAT(ids, ElementsAre("ex-3", "ex-1", "ex-4"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("3 exchanges • Sorted: oldest first"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("Filtered: 'fix'"));
  // "/" opens it again with the text it had.
  m = Press(m, {"/"});
  EXPECT_EQ(m.exchangeModel->filterInput.Value(), "fix");
}

TEST_F(ExchangeTest, SortKeepsTheIndexNumber) {
  Model m = Browser(Many(5));
  m = Press(m, {"down", "down", "down"});
  ASSERT_EQ(m.exchangeModel->selectedExchangeIdx, 3);
  m = Press(m, {"s"});
  EXPECT_TRUE(m.exchangeModel->sortAscending);
  EXPECT_EQ(m.exchangeModel->selectedExchangeIdx, 3);
  EXPECT_EQ(m.exchangeModel->exchanges[3].ExchangeID, "ex-001");
  EXPECT_THAT(Plain(m.View()), HasSubstr("5 exchanges • Sorted: oldest first"));
  // An empty list keeps the index at 0.
  Model none = Press(Browser({}), {"s", "down", "enter"});
  EXPECT_EQ(none.exchangeModel->selectedExchangeIdx, 0);
  EXPECT_EQ(none.exchangeModel->mode, kExchangeListMode);
}

TEST_F(ExchangeTest, TheRefreshCycle) {
  fake_->exchangeLists[100] = client::ExchangeListResponse{Many(2)};
  Model m = NewModel(fake_, base::Context::Background(), {});
  m.clock = &clock_;
  // The first list makes the model on screen 8 and starts both chains.
  auto [shown, ran] = Step(m, Key("E"));
  EXPECT_TRUE(ran.ticks.empty());
  auto [made, made_ran] = Step(shown, ran.msgs.at(0));
  EXPECT_EQ(made_ran.TickMillis(), (std::vector<long>{3000, 500}));
  EXPECT_EQ(made.pendingTicks, 1);
  EXPECT_EQ(made.pendingPulses, 1);

  // Entering again while both are pending arms neither.
  auto [again, again_ran] = Step(made, Key("E"));
  EXPECT_TRUE(again_ran.ticks.empty());
  EXPECT_EQ(again.pendingTicks, 1);

  // A tick fetches and arms the next; one while the fetch runs arms only
  // the next.
  fake_->ClearCalls();
  auto [ticked, tick_ran] = Step(made, tickMsg{});
  EXPECT_TRUE(ticked.exchangeModel->refreshing);
  EXPECT_EQ(tick_ran.TickMillis(), std::vector<long>{3000});
  EXPECT_THAT(fake_->Calls(), ElementsAre("ListExchanges 100"));
  fake_->ClearCalls();
  auto [busy, busy_ran] = Step(ticked, tickMsg{});
  EXPECT_EQ(busy_ran.TickMillis(), std::vector<long>{3000});
  EXPECT_TRUE(busy_ran.msgs.empty());
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_THAT(Plain(busy.View()), HasSubstr("Browse Exchanges [⋯]"));

  // "R" while it runs sends nothing; the answer ends the refresh.
  auto [r, r_ran] = Step(busy, Key("R"));
  EXPECT_TRUE(r_ran.msgs.empty());
  Model done = Step(r, tick_ran.msgs.at(0)).first;
  EXPECT_FALSE(done.exchangeModel->refreshing);
  EXPECT_THAT(Plain(done.View()),
              HasSubstr("2 exchanges • Sorted: newest first • Updated just now"));
  // "R" twice before the answer: one fetch.
  fake_->ClearCalls();
  auto [first_r, first_ran] = Step(done, Key("R"));
  auto [second_r, second_ran] = Step(first_r, Key("R"));
  EXPECT_THAT(fake_->Calls(), ElementsAre("ListExchanges 100"));
  EXPECT_TRUE(second_ran.msgs.empty());
  done = Step(second_r, first_ran.msgs.at(0)).first;

  // A pulse goes on while the list refreshes itself, and never doubles.
  auto [pulsed, pulse_ran] = Step(done, animTickMsg{});
  EXPECT_EQ(pulse_ran.TickMillis(), std::vector<long>{500});
  EXPECT_THAT(Plain(pulsed.View()), HasSubstr("Browse Exchanges [◐]"));
  Model two = pulsed;
  two.pendingPulses = 2;
  EXPECT_TRUE(Step(two, animTickMsg{}).second.ticks.empty());

  // Off: " [○]", ticks end; on again arms a tick at once (none pending).
  Model off = Press(done, {"r"});
  EXPECT_THAT(Plain(off.View()), HasSubstr("Browse Exchanges [○]"));
  off.pendingTicks = 0;
  EXPECT_TRUE(Step(off, tickMsg{}).second.ticks.empty());
  auto [on, on_ran] = Step(off, Key("r"));
  EXPECT_EQ(on_ran.TickMillis(), std::vector<long>{3000});
  EXPECT_EQ(on.pendingTicks, 1);
  // While one is pending "r" twice arms none.
  EXPECT_TRUE(Step(Press(on, {"r"}), Key("r")).second.ticks.empty());
  // With auto-refresh off the pulse still redraws the age each time, so
  // "Updated" never stands still; it fetches nothing.
  off.pendingPulses = 0;
  clock_.Advance(14s);
  fake_->ClearCalls();
  auto [aged, aged_ran] = Step(off, animTickMsg{});
  EXPECT_EQ(aged_ran.TickMillis(), std::vector<long>{500});
  EXPECT_THAT(Plain(aged.View()), HasSubstr("• Updated 14s ago"));
  EXPECT_THAT(fake_->Calls(), IsEmpty());

  // In the detail the ticks stop, and an error there leaves the refresh
  // marked as running.
  Model detail = done;
  detail.exchangeModel->refreshing = true;
  detail.exchangeModel->mode = kExchangeDetailMode;
  EXPECT_TRUE(Step(detail, tickMsg{}).second.ticks.empty());
  EXPECT_TRUE(Step(detail, animTickMsg{}).second.ticks.empty());
  EXPECT_TRUE(Step(detail, errMsg{Error("x")}).first.exchangeModel->refreshing);
}

TEST_F(ExchangeTest, AFailedRefreshIsShownUntilTheNextStarts) {
  Model m = Browser(Many(2));
  fake_->exchangeLists.erase(100);
  m = Press(m, {"R"});
  EXPECT_FALSE(m.exchangeModel->refreshing);
  const std::string frame = Plain(m.View());
  EXPECT_THAT(frame, HasSubstr("Browse Exchanges [!]"));
  EXPECT_THAT(frame,
              HasSubstr("  Last refresh failed: RPC error: no answer for ListExchanges 100"));
  EXPECT_THAT(frame, HasSubstr("Error: RPC error: no answer for ListExchanges 100"));
  // The last list stays.
  EXPECT_EQ(Rows(m.View()).size(), 2u);
}

TEST_F(ExchangeTest, GoldenList) {
  // No exchanges.
  EXPECT_EQ(Plain(Browser({}, 80, 24).View()),
            "\n  Browse Exchanges [●]\n\n\n"
            "No exchanges found\n\n\n"
            "  Navigation:  ↑/↓ Move  •  enter View Exchange  •  b/esc Back  •  q Quit\n"
            "  Actions:     s Sort  •  / Filter\n"
            "  Refresh:     r Toggle  •  R Now");

  // Filter mode: the input and its own help.
  Model filtering = Press(Browser({Ex("ex-1", 5, "Make it faster", "codex", 3)}, 80, 24), {"/"});
  const std::vector<std::string> lines = Lines(Plain(filtering.View()));
  EXPECT_EQ(lines[1], "  Browse Exchanges - Filter Mode [●]");
  EXPECT_EQ(lines[3], "> Type to filter exchanges...");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines.back(), "  Type to filter • esc to cancel • enter to apply");

  // One row at 80 columns: the prompt takes what the other cells leave,
  // and the time column is as wide as its longest text.
  Exchange e = Ex("ex-1", 5, "Make it faster", "codex", 3);
  e.ActorUsername = "dev";
  e.ActorHost = "box";
  const std::vector<std::string> rows = Rows(Browser({e}, 80, 24).View());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            "→ 5 minutes ago  codex            dev@box               3       Make it fas…");
  EXPECT_EQ(Lines(Plain(Browser({e}, 80, 24).View()))[4],
            "  Time           Agent            Actor                 Files   User Prompt");
  // "10 minutes ago" is wider than 12: every row's later cells stay in line,
  // and no line is wider than the window.
  const std::string frame = Plain(Browser({Ex("ex-1", 10), Ex("ex-2", 1)}, 80, 24).View());
  const std::vector<std::string> two = Rows(frame);
  ASSERT_EQ(two.size(), 2u);
  auto agent_column = [](const std::string& row) {
    return term::StringWidth(row.substr(0, row.find("claude-code")));
  };
  EXPECT_EQ(agent_column(two[0]), agent_column(two[1]));
  EXPECT_THAT(two[0], HasSubstr("1 minute ago    claude-code"));
  EXPECT_THAT(two[1], HasSubstr("10 minutes ago  claude-code"));
  for (const std::string& line : Lines(frame)) {
    EXPECT_LE(term::StringWidth(line), 80) << line;
  }
}

TEST_F(ExchangeTest, CellsAreCutWithinTheirBudgetsOnCharacterBoundaries) {
  struct Case {
    std::string name;
    std::string agent, user, host, prompt;
    std::string want;  // a part of the row
  } cases[] = {
      {"agent of 13 bytes stays", "abcdefghijklm", "", "", "p", "abcdefghijklm  "},
      {"agent of 14 is cut", "abcdefghijklmn", "", "", "p", "abcdefghijkl…   "},
      {"no agent is manual", "", "", "", "p", "manual"},
      {"actor of only a host", "a", "", "hostonly", "p", "hostonly"},
      {"no actor", "a", "", "", "p", "  -    "},
      {"actor over 18 bytes", "a", "abcdefghij", "klmnopqrst", "p", "abcdefghij@klmnop…"},
      {"a prompt of W bytes stays", "a", "", "", std::string(40, 'w'), std::string(40, 'w')},
      // W + 1 bytes ending in a three-byte character: the cut moves before it.
      {"a prompt of W + 1 bytes", "a", "", "", std::string(38, 'w') + "€",
       std::string(38, 'w') + "…"},
      {"an escape in a prompt", "a", "", "", "red \x1b[31m text", "red \\x1b[31m text"},
      {"no prompt", "a", "", "", "", "(no prompt)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange e = Ex("ex-1", 1, c.prompt, c.agent);
    if (c.prompt.empty()) e.UserPrompt.clear();
    e.ActorUsername = c.user;
    e.ActorHost = c.host;
    // 107 columns leave the prompt 40.
    const Model m = Browser({e}, 107, 24);
    const std::vector<std::string> rows = Rows(m.View());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0], HasSubstr(c.want));
    EXPECT_THAT(m.View(), Not(HasSubstr("\x1b[31m text")));
  }
}

TEST_F(ExchangeTest, TheListIsAWindowAroundTheSelection) {
  Model m = Browser(Many(100), 120, 24);
  for (int i = 0; i < 49; ++i) m = Press(m, {"down"});
  ASSERT_EQ(m.exchangeModel->selectedExchangeIdx, 49);
  const std::vector<std::string> rows = Rows(m.View());
  // 24 − 10 rows, the selected one in the middle.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_THAT(rows.front(), HasSubstr("43 minutes ago"));
  EXPECT_THAT(rows[7], HasSubstr("→ 50 minutes ago"));
  EXPECT_THAT(rows.back(), HasSubstr("56 minutes ago"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("  100 exchanges • Sorted: newest first (showing 43-56)"));

  // At the end the window is the last rows; everything shown: no part.
  m = Press(m, {"s"});
  for (int i = 0; i < 60; ++i) m = Press(m, {"down"});
  EXPECT_THAT(Plain(m.View()), HasSubstr("(showing 87-100)"));
  EXPECT_THAT(Plain(Browser(Many(3), 120, 24).View()), Not(HasSubstr("showing")));
  // A tiny window still shows five rows.
  EXPECT_EQ(Rows(Browser(Many(10), 120, 8).View()).size(), 5u);
  // A refresh that shortens the list leaves no row selected.
  Model shrunk = m;
  shrunk = Step(shrunk, exchangeListMsg{Many(3)}).first;
  const std::vector<std::string> few = Rows(shrunk.View());
  ASSERT_EQ(few.size(), 3u);
  for (const std::string& row : few) EXPECT_FALSE(row.starts_with("→")) << row;
  fake_->ClearCalls();
  EXPECT_EQ(Press(shrunk, {"enter"}).exchangeModel->mode, kExchangeListMode);
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

TEST_F(ExchangeTest, PageAndJumpKeysReachTheFarRows) {
  Model m = Browser(Many(100), 120, 24);
  // 14 rows in view at 24 lines.
  struct Case {
    std::string key;
    int want;
  } cases[] = {{"pgdown", 14}, {"pgdown", 28}, {"pgup", 14}, {"end", 99}, {"pgdown", 99},
               {"home", 0},    {"pgup", 0},    {"G", 99},    {"g", 0}};
  for (const Case& c : cases) {
    m = Press(m, {c.key});
    EXPECT_EQ(m.exchangeModel->selectedExchangeIdx, c.want) << c.key;
  }
  m = Press(m, {"end"});
  EXPECT_THAT(Rows(m.View()).back(), HasSubstr("Prompt of ex-099"));
  EXPECT_THAT(Rows(m.View()).back(), ::testing::StartsWith("→ "));
  // While filtering the letters are text.
  m = Press(m, {"home", "/", "G"});
  EXPECT_EQ(m.exchangeModel->selectedExchangeIdx, 0);
  EXPECT_EQ(m.exchangeModel->filterValue, "G");
}

TEST_F(ExchangeTest, ResizesReachTheModel) {
  Exchange e = Ex("ex-1", 1, std::string(60, 'p'));
  Model m = Browser({e}, 80, 24);
  EXPECT_THAT(Rows(m.View())[0], HasSubstr(std::string(12, 'p') + "…"));
  m = Step(m, term::WindowSizeMsg{130, 30}).first;
  EXPECT_EQ(m.exchangeModel->width, 130);
  EXPECT_EQ(m.exchangeModel->filterInput.Width, 126);
  EXPECT_THAT(Rows(m.View())[0], HasSubstr(std::string(60, 'p')));
  // The detail's viewport follows as well.
  fake_->exchangeFiles["ex-1"] = client::ExchangeFilesResponse{Files(2)};
  m = Press(m, {"enter"});
  EXPECT_EQ(m.exchangeModel->viewport.Width(), 126);
  m = Step(m, term::WindowSizeMsg{100, 50}).first;
  EXPECT_EQ(m.exchangeModel->viewport.Width(), 96);
  EXPECT_EQ(m.exchangeModel->viewport.Height(), 42);
}

TEST_F(ExchangeTest, BackKeysOfTheList) {
  for (const char* key : {"esc", "left", "h", "b"}) {
    SCOPED_TRACE(key);
    const Model m = Press(Browser(Many(2)), {key});
    EXPECT_EQ(m.view, kMainMenuView);
    EXPECT_EQ(m.exchangeModel->exchanges.size(), 2u);
  }
}

TEST_F(ExchangeTest, GoldenDetail) {
  Exchange e = Ex("ex-12345678-abcd", 5, "Add a cache");
  e.ActorUsername = "dev";
  e.AgentReply = "I added it.\x1b]2;x\x07";
  e.FileCount = 2;
  const Model m = Detail(e, Files(2), 120, 40);
  const std::string frame = Plain(m.View());
  const std::vector<std::string> lines = Lines(frame);
  EXPECT_EQ(lines[0], "💬 Prompt: Add a cache");
  EXPECT_EQ(lines[1], "Exchange Metadata");
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  EXPECT_EQ(lines[2], rule);
  EXPECT_EQ(lines[3], "Exchange ID: ex-12345678-abcd");
  EXPECT_EQ(lines[4], "Session ID: session-1");
  EXPECT_EQ(lines[5], "Agent: claude-code");
  EXPECT_EQ(lines[6], "Actor: dev");
  EXPECT_EQ(lines[7], "Start Time: " + formatTimestamp(e.StartTime));
  EXPECT_EQ(lines[8], "Files Modified: 2");
  EXPECT_EQ(lines[10], "AI Response");
  EXPECT_EQ(lines[12], "I added it.\\x1b]2;x\\x07");
  EXPECT_THAT(frame,
              HasSubstr("\nFiles Modified\n  [modify]  src/f01.txt\n  [create]  src/f02.txt\n"));
  EXPECT_THAT(frame, Not(HasSubstr("No files found")));
  EXPECT_THAT(frame,
              HasSubstr("  Navigation:  j/k Scroll  •  ↓ Focus Files  •  b/esc Back  •  q Quit\n"
                        "  Actions:     R Restore All"));
  EXPECT_THAT(m.View(), Not(HasSubstr("\x1b]2;")));

  // Without a prompt the id is the padded header; an empty files answer
  // ends the text with "No files found" and draws no files block.
  Exchange bare = Ex("ex-2", 1);
  bare.UserPrompt.clear();
  const std::vector<std::string> bare_lines = Lines(Plain(Detail(bare, {}, 120, 40).View()));
  EXPECT_EQ(bare_lines[0], "");
  EXPECT_EQ(bare_lines[1], "Exchange: ex-2");
  EXPECT_EQ(bare_lines[2], "");
  EXPECT_EQ(bare_lines[3], "");
  EXPECT_EQ(bare_lines[4], "Exchange Metadata");
  EXPECT_THAT(Plain(Detail(bare, {}, 120, 40).View()), HasSubstr("No files found"));
  EXPECT_THAT(Plain(Detail(bare, {}, 120, 40).View()), Not(HasSubstr("Files Modified\n")));

  // A prompt longer than W − 20 bytes: its first W − 23 and "...".
  Exchange long_prompt = Ex("ex-3", 1, std::string(61, 'x'));
  EXPECT_EQ(Lines(Plain(Detail(long_prompt, {}, 80, 24).View()))[0],
            "💬 Prompt: " + std::string(57, 'x') + "...");
}

// The list may carry no reply or a partial one: the detail fetches the
// exchange whole and shows its reply.
TEST_F(ExchangeTest, TheDetailShowsTheWholeReply) {
  Exchange listed = Ex("ex-reply", 1, "Fix it");
  listed.AgentReply = "";
  Exchange whole = listed;
  whole.AgentReply = "First part.\nAnd the closing answer.";
  fake_->exchanges["ex-reply"] = client::ExchangeResponse{whole};
  const Model m = Detail(listed, Files(1));
  const std::string frame = Plain(m.View());
  EXPECT_THAT(frame, HasSubstr("AI Response"));
  EXPECT_THAT(frame, HasSubstr("And the closing answer."));
  // An answer for another exchange, or none at all, changes nothing.
  const Model other = Step(m, exchangeDetailMsg{Ex("ex-other", 1, "Other")}).first;
  EXPECT_THAT(Plain(other.View()), HasSubstr("💬 Prompt: Fix it"));
  fake_->exchanges.clear();
  Exchange bare = Ex("ex-bare", 1, "Bare");
  EXPECT_THAT(Plain(Detail(bare, Files(1)).View()), Not(HasSubstr("AI Response")));
}

TEST_F(ExchangeTest, TheFileWindowAndFocus) {
  // At height 29 with 30 files the viewport is 13 high and the window 9
  // (a line stays for the status).
  Model m = Detail(Ex("ex-1", 1), Files(30), 120, 29);
  ASSERT_EQ(m.exchangeModel->viewport.Height(), 13);
  // "down" scrolls the text until its last line shows, then moves the focus.
  int presses = 0;
  while (!m.exchangeModel->detailFocusOnFiles && presses < 50) {
    m = Press(m, {"down"});
    ++presses;
  }
  ASSERT_TRUE(m.exchangeModel->detailFocusOnFiles);
  EXPECT_EQ(m.exchangeModel->selectedFileIdx, 0);
  for (int i = 0; i < 15; ++i) m = Press(m, {"j"});
  const std::string frame = Plain(m.View());
  EXPECT_THAT(frame, HasSubstr("Files Modified [NAVIGATING FILES]"));
  EXPECT_THAT(frame, HasSubstr("  [create]  src/f12.txt\n"));
  EXPECT_THAT(frame, HasSubstr("→ [create]  src/f16.txt\n"));
  EXPECT_THAT(frame, HasSubstr("  [create]  src/f20.txt\n  (showing 12-20 of 30 files)"));
  EXPECT_THAT(frame, Not(HasSubstr("src/f11.txt")));
  EXPECT_THAT(frame, Not(HasSubstr("src/f21.txt")));
  // The frame and the status line under it fit the window.
  EXPECT_LE(static_cast<int>(Lines(frame).size()) + 1, 29);
  EXPECT_THAT(frame,
              HasSubstr("  Navigation:  j/k Move  •  enter View File  •  ↑ Focus Metadata  •  "
                        "b/esc Back  •  q Quit"));
  // The last file: rows 21 to 30, and "down" stays there.
  for (int i = 0; i < 20; ++i) m = Press(m, {"down"});
  EXPECT_EQ(m.exchangeModel->selectedFileIdx, 29);
  EXPECT_THAT(Plain(m.View()), HasSubstr("(showing 22-30 of 30 files)"));
  // "up" on the first file returns the focus to the text.
  for (int i = 0; i < 30; ++i) m = Press(m, {"up"});
  EXPECT_FALSE(m.exchangeModel->detailFocusOnFiles);
  // With the focus on the text the window starts at the first file.
  EXPECT_THAT(Plain(m.View()), HasSubstr("(showing 1-9 of 30 files)"));

  // No files: "down" at the bottom keeps the focus on the text.
  Model none = Detail(Ex("ex-2", 1), {}, 120, 40);
  none = Press(none, {"down", "down", "down"});
  EXPECT_FALSE(none.exchangeModel->detailFocusOnFiles);
  // "enter" with the focus on the text does nothing.
  fake_->ClearCalls();
  EXPECT_EQ(Press(none, {"enter"}).view, kExchangeView);
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

TEST_F(ExchangeTest, AFileOpensInTheShowScreenAndEReturns) {
  Model m = Detail(Ex("ex-1", 1), Files(3), 120, 40);
  fake_->histories["src/f02.txt"] = client::HistoryResponse{};
  m = Press(m, {"down", "down"});
  ASSERT_TRUE(m.exchangeModel->detailFocusOnFiles);
  m.err = Error("old");
  auto [shown, ran] = Step(m, Key("enter"));
  EXPECT_EQ(shown.view, kShowView);
  EXPECT_EQ(shown.currentFile, "src/f02.txt");
  EXPECT_EQ(shown.options.Version, 2);
  EXPECT_FALSE(shown.err);
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetHistory src/f02.txt"));
  // "E" shows the same detail again.
  const Model back = Press(shown, {"E"});
  EXPECT_EQ(back.view, kExchangeView);
  EXPECT_EQ(back.exchangeModel->mode, kExchangeDetailMode);
  EXPECT_THAT(Plain(back.View()), HasSubstr("Exchange ID: ex-1"));
}

// A detail opened from another screen goes back there; one reached from
// the list goes back to the list.
TEST_F(ExchangeTest, BackFromADetailReturnsWhereItWasOpened) {
  fake_->exchangeFiles["ex-1"] = client::ExchangeFilesResponse{Files(1)};
  for (ViewType from : {kDigestView, kTimelineView}) {
    SCOPED_TRACE(from);
    Model m = NewModel(fake_, base::Context::Background(), {});
    m.view = from;
    m = testing::Settle(m, loadExchangeDetail(m, Ex("ex-1", 1)));
    ASSERT_EQ(m.view, kExchangeView);
    m = Press(m, {"esc"});
    EXPECT_EQ(m.view, from);
    EXPECT_EQ(m.exchangeModel->mode, kExchangeListMode);
    // "E" later shows the browser, whose back key is the menu's.
    m = Press(m, {"E"});
    m = Press(m, {"enter", "esc"});
    EXPECT_EQ(m.view, kExchangeView);
  }
}

TEST_F(ExchangeTest, DetailBackKeys) {
  for (const char* key : {"esc", "left", "h", "b"}) {
    SCOPED_TRACE(key);
    Model m = Press(Detail(Ex("ex-1", 1), Files(3)), {"down", "down"});
    m = Press(m, {key});
    EXPECT_EQ(m.exchangeModel->mode, kExchangeListMode);
    EXPECT_FALSE(m.exchangeModel->detailFocusOnFiles);
    EXPECT_EQ(m.exchangeModel->selectedFileIdx, 0);
    EXPECT_EQ(m.view, kExchangeView);
  }
}

TEST_F(ExchangeTest, RestoreAsksFirst) {
  const Exchange e = Ex("ex-12345678-rest", 1);
  client::RestoreExchangeResponse response;
  response.ExchangeID = e.ExchangeID;
  response.Files = {{"a.txt", "", "", "", 0, "", "", ""}, {"b.txt", "", "", "", 0, "", "", ""}};
  fake_->exchangeRestores[e.ExchangeID] = response;
  // Each case on a detail of its own: copies of the model share the
  // browser's state.
  auto fresh = [&] { return Detail(e, Files(2)); };

  // "R" asks in the status line; "n", esc or any other key cancels, also
  // the shell's global keys but quit.
  for (const char* answer : {"n", "esc", "x", "B", "E"}) {
    SCOPED_TRACE(answer);
    Model asked = Press(fresh(), {"R"});
    // The histories could not be read: the question claims nothing more.
    EXPECT_EQ(asked.status,
              "Restore all files of exchange ex-12345? y/Enter confirm • n/Esc cancel");
    fake_->ClearCalls();
    auto [cancelled, ran] = Step(asked, Key(answer));
    EXPECT_EQ(cancelled.status, "Restore cancelled");
    EXPECT_EQ(cancelled.view, kExchangeView);
    EXPECT_EQ(cancelled.exchangeModel->mode, kExchangeDetailMode);
    EXPECT_TRUE(ran.msgs.empty());
    EXPECT_THAT(fake_->Calls(), IsEmpty());
  }
  EXPECT_TRUE(Step(Press(fresh(), {"R"}), Key("q")).second.quit);

  // "y" restores every file: no files in the request.
  for (const char* yes : {"y", "enter"}) {
    SCOPED_TRACE(yes);
    fake_->ClearCalls();
    Model asked = Press(fresh(), {"R"});
    fake_->ClearCalls();
    auto [sent, ran] = Step(asked, Key(yes));
    EXPECT_EQ(sent.status, "Restoring exchange ex-12345...");
    EXPECT_TRUE(sent.exchangeModel->restoring);
    EXPECT_THAT(fake_->Calls(), ElementsAre("RestoreExchange ex-12345678-rest files=0"));
    // While it runs "R" neither asks nor sends.
    auto [again, again_ran] = Step(sent, Key("R"));
    EXPECT_EQ(again.status, "Restoring exchange ex-12345...");
    auto [still, still_ran] = Step(again, Key("y"));
    EXPECT_TRUE(still_ran.msgs.empty());
    EXPECT_EQ(fake_->Calls().size(), 1u);
    // The answer: the summary, and "R" asks again.
    const Model done = Step(still, ran.msgs.at(0)).first;
    EXPECT_EQ(done.status, "Restored exchange ex-12345 (2 file(s))");
    EXPECT_FALSE(done.err);
    EXPECT_FALSE(done.exchangeModel->restoring);
    EXPECT_THAT(Press(done, {"R"}).status, HasSubstr("Restore all files"));
  }

  // A failed restore is shown and lets "R" ask again.
  fake_->exchangeRestores.erase(e.ExchangeID);
  Model failed = Press(fresh(), {"R", "y"});
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(),
            "RPC error: no answer for RestoreExchange ex-12345678-rest files=0");
  EXPECT_FALSE(failed.exchangeModel->restoring);
  EXPECT_EQ(failed.status, "Restoring exchange ex-12345...");
}

// The question names what the restore writes over and by whom it was
// changed; the summary names those files with their backups, and failures.
TEST_F(ExchangeTest, TheRestoreNamesWhatItOverwrites) {
  const Exchange e = Ex("ex-12345678-over", 1);
  // f01 was edited by hand after the exchange (v1), f02 by another
  // exchange; f03 is as the exchange left it.
  auto version = [](const std::string& id, const std::string& agent, int64_t v) {
    client::HistoryEntry h;
    h.ExchangeID = id;
    h.AgentType = agent;
    h.Version = v;
    return h;
  };
  std::vector<ExchangeFile> files = {{"src/utils.py", "modify", 1, {}},
                                     {"src/b.py", "modify", 2, {}},
                                     {"src/c.py", "create", 1, {}}};
  fake_->histories["src/utils.py"] = client::HistoryResponse{
      "", {version("manual-change", "manual", 2), version(e.ExchangeID, "claude-code", 1)}, 0};
  fake_->histories["src/b.py"] = client::HistoryResponse{
      "", {version("ex-later-1", "codex", 3), version(e.ExchangeID, "claude-code", 2)}, 0};
  fake_->histories["src/c.py"] =
      client::HistoryResponse{"", {version(e.ExchangeID, "claude-code", 1)}, 0};
  client::RestoreExchangeResponse response;
  response.ExchangeID = e.ExchangeID;
  response.Files = {{"src/utils.py", "", "/p/.quirn/backups/src/utils.py.1", "", 0, "", "", ""},
                    {"src/b.py", "", "/p/.quirn/backups/src/b.py.1", "", 0, "", "", ""},
                    {"src/c.py", "", "/p/.quirn/backups/src/c.py.1", "", 0, "", "", ""}};
  fake_->exchangeRestores[e.ExchangeID] = response;

  Model asked = Press(Detail(e, files), {"R"});
  asked.options.ProjectRoot = "/p";
  EXPECT_EQ(asked.status,
            "Restore all files of exchange ex-12345? Overwrites src/utils.py (hand edit), "
            "src/b.py (exchange ex-later); backups go to .quirn/backups. y/Enter confirm • "
            "n/Esc cancel");
  const Model done = Press(asked, {"y"});
  EXPECT_EQ(done.status,
            "Restored exchange ex-12345 (3 file(s)) • overwrote src/utils.py (backup "
            ".quirn/backups/src/utils.py.1), src/b.py (backup .quirn/backups/src/b.py.1)");

  // Nothing changed since: said so, and no file is named as overwritten.
  fake_->histories["src/utils.py"] =
      client::HistoryResponse{"", {version(e.ExchangeID, "claude-code", 1)}, 0};
  fake_->histories["src/b.py"] =
      client::HistoryResponse{"", {version(e.ExchangeID, "claude-code", 2)}, 0};
  response.Files[1].Error = "permission denied";
  fake_->exchangeRestores[e.ExchangeID] = response;
  Model calm = Press(Detail(e, files), {"R"});
  EXPECT_EQ(calm.status,
            "Restore all files of exchange ex-12345? No file changed since it. y/Enter confirm • "
            "n/Esc cancel");
  calm = Press(calm, {"y"});
  EXPECT_EQ(calm.status, "Restored exchange ex-12345 (2 file(s))");
  ASSERT_TRUE(calm.err);
  EXPECT_EQ(calm.err->message(), "1 file restore failure(s)");
}

TEST_F(ExchangeTest, RestoreCommandRefusals) {
  Model m = Browser({});
  auto no_id = testing::Run(exchangeRestoreCmd(m, "", {}));
  ASSERT_NE(no_id.Find<exchangeRestoreFailedMsg>(), nullptr);
  EXPECT_EQ(no_id.Find<exchangeRestoreFailedMsg>()->err.message(), "exchange ID is required");
  m.client = nullptr;
  auto no_client = testing::Run(exchangeRestoreCmd(m, "ex-1", {}));
  EXPECT_EQ(no_client.Find<exchangeRestoreFailedMsg>()->err.message(),
            "RPC client not initialised");
}

TEST_F(ExchangeTest, OpeningAnotherDetailShowsNothingOfThePrevious) {
  const Exchange a = Ex("ex-a", 1, "first");
  const Exchange b = Ex("ex-b", 2, "second");
  fake_->exchangeFiles["ex-a"] = client::ExchangeFilesResponse{Files(3)};
  fake_->exchangeFiles["ex-b"] = client::ExchangeFilesResponse{{{"only-b.txt", "create", 1, {}}}};
  Model m = Browser({a, b});
  m = Press(m, {"enter", "down", "down", "esc", "down"});
  auto [opened, ran] = Step(m, Key("enter"));
  EXPECT_THAT(Plain(opened.View()), HasSubstr("💬 Prompt: second"));
  EXPECT_THAT(Plain(opened.View()), HasSubstr("Exchange ID: ex-b"));
  EXPECT_THAT(Plain(opened.View()), Not(HasSubstr("src/f01.txt")));
  EXPECT_FALSE(opened.exchangeModel->detailFocusOnFiles);
  // A late answer for the first exchange is dropped.
  const Model late = Step(opened, exchangeFilesMsg{"ex-a", Files(3)}).first;
  EXPECT_THAT(Plain(late.View()), Not(HasSubstr("src/f01.txt")));
  const Model right = Step(late, ran.msgs.at(0)).first;
  EXPECT_THAT(Plain(right.View()), HasSubstr("  [create]  only-b.txt"));
}

TEST_F(ExchangeTest, StartOnAnExchange) {
  Exchange e = Ex("ex-start", 1, "Started here");
  fake_->exchanges["ex-start"] = client::ExchangeResponse{e};
  fake_->exchangeFiles["ex-start"] = client::ExchangeFilesResponse{Files(1)};
  Model m = NewModel(fake_, base::Context::Background(),
                     {.View = kExchangeView, .ExchangeID = "ex-start"});
  m = testing::Settle(m, m.Init());
  EXPECT_EQ(m.view, kExchangeView);
  ASSERT_TRUE(m.exchangeModel);
  EXPECT_EQ(m.exchangeModel->mode, kExchangeDetailMode);
  EXPECT_FALSE(m.exchangeModel->autoRefresh);
  EXPECT_THAT(Plain(m.View()), HasSubstr("💬 Prompt: Started here"));
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetExchange ex-start", "GetExchangeFiles ex-start"));

  // An id the daemon no longer knows: the list, and the error line.
  fake_->ClearCalls();
  fake_->exchanges["ex-gone"] = client::ExchangeResponse{};
  fake_->exchangeLists[100] = client::ExchangeListResponse{Many(2)};
  Model gone = NewModel(fake_, base::Context::Background(),
                        {.View = kExchangeView, .ExchangeID = "ex-gone"});
  gone = testing::Settle(gone, gone.Init());
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetExchange ex-gone", "ListExchanges 100"));
  ASSERT_TRUE(gone.exchangeModel);
  EXPECT_EQ(gone.exchangeModel->mode, kExchangeListMode);
  ASSERT_TRUE(gone.err);
  EXPECT_EQ(gone.err->message(), "exchange not found: ex-gone");
  EXPECT_THAT(Plain(gone.View()), HasSubstr("2 exchanges"));

  // A failed call is the error line.
  fake_->exchanges.erase("ex-gone");
  Model failed = NewModel(fake_, base::Context::Background(),
                          {.View = kExchangeView, .ExchangeID = "ex-gone"});
  failed = testing::Settle(failed, failed.Init());
  EXPECT_THAT(Plain(failed.View()), HasSubstr("Loading exchanges..."));
  EXPECT_THAT(Plain(failed.View()),
              HasSubstr("Error: RPC error: no answer for GetExchange ex-gone"));
}

TEST_F(ExchangeTest, TheExchangesOfADigestFile) {
  fake_->exchanges["ex-1"] = client::ExchangeResponse{Ex("ex-1", 1)};
  fake_->exchanges["ex-none"] = client::ExchangeResponse{};
  fake_->exchanges["ex-3"] = client::ExchangeResponse{Ex("ex-3", 3)};
  Model m = NewModel(fake_, base::Context::Background(), {});
  auto [next, ran] = Step(m, fetchExchangesForFileMsg{{"ex-3", "ex-none", "ex-gone", "ex-1"}, "a"});
  const auto* loaded = ran.Find<fileExchangesLoadedMsg>();
  ASSERT_NE(loaded, nullptr);
  std::vector<std::string> ids;
  for (const Exchange& e : loaded->Exchanges) ids.push_back(e.ExchangeID);
  EXPECT_THAT(ids, ElementsAre("ex-3", "ex-1"));
  EXPECT_EQ(fake_->Calls().size(), 4u);
}

}  // namespace
}  // namespace quirn::tui
