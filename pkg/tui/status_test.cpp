// The service status screen over an in-memory daemon: the box drawn from
// the daemon's map, the title's glyph, the keys, and the 3 s refresh with
// its pulse, also when a refresh is slower than the tick.
#include "pkg/tui/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/json.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// Copies each line into its own string, because callers pass temporaries such as the result of
// `term::StripAnsi`, and the views point into that text, which is gone once the calling statement
// ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view line : term::SplitLines(text)) lines.emplace_back(line);
  return lines;
}

// The lines inside the box, without its border and padding, trimmed.
std::string Box(const Model& m) {
  std::string out;
  for (const std::string& line : Lines(term::StripAnsi(viewServiceStatus(m)))) {
    // The title, the footer and the horizontal borders do not start with "│", so the loop passes
    // them over; what remains is the box's inner lines, padding included.
    if (!line.starts_with("│")) continue;
    std::string inner = line.substr(std::string("│").size());
    if (inner.ends_with("│")) inner.resize(inner.size() - std::string("│").size());
    // On a line of blanks `find_last_not_of` gives npos, and npos + 1 wraps to 0, so the line is
    // emptied, not left alone.
    inner.erase(inner.find_last_not_of(' ') + 1);
    // Two columns of padding go, deeper indentation stays: "     • Workers: 4" comes out as "   •
    // Workers: 4".
    out += (inner.starts_with("  ") ? inner.substr(2) : inner) + "\n";
  }
  // The padding lines above and below.
  if (out.starts_with("\n")) out.erase(0, 1);
  // Takes off one blank line at the end, as the step above does at the start; blank lines between
  // sections stay, so tests can compare them.
  if (out.ends_with("\n\n")) out.pop_back();
  return out;
}

// A map as the daemon fills it.
Json DaemonStatus() {
  return Json::parse(R"({
    "running": true,
    "projectRoot": "/home/ann/code/demo",
    "episode": {"active": "main"},
    "journal": {"path": "/home/ann/code/demo/.quirn/episodes/main/db/journal.db"},
    "stats": {"filesWatched": 12, "changesTracked": 345, "uptime": "1h2m3.5s",
              "filesTracked": 1000000},
    "watcher": {"filesWatched": 12, "changesTracked": 345, "uptime": "1h2m3.5s"},
    "outbox": {"enabled": true, "workerCount": 4, "activeWorkers": 1, "pending": 0,
               "durableSubscribers": 5, "ephemeralSubscribers": 2,
               "lastError": "boom\u001b]52;c;aGk=\u0007", "lastErrorAt": "2024-01-01T00:00:00Z"},
    "automerge": {"enabled": true, "mode": "synchronous", "outbox": "disabled",
                  "pending": {"queued": 3}},
    "remote": {"enabled": false, "error": "remote sync not configured"},
    "correlation": {"matched": 3, "unmatched": 1},
    "build": {"version": "0.7.1"}
  })");
}

class StatusTest : public ::testing::Test {
 protected:
  // Fixes the colour profile so that rendering does not hang on the terminal the tests run in.
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  // The status screen as the menu opens it, once its first answer came.
  Model Screen(const Json& status, int width = 100) {
    // Set before the screen opens, since the Enter below runs GetStatus at once on this thread and
    // takes whatever the fake holds.
    fake_->status = status;
    Model m = NewModel(fake_, base::Context::Background(), {});
    m.clock = &clock_;
    m = Step(m, term::WindowSizeMsg{width, 40}).first;
    while (m.mainMenuItems[m.mainMenuIndex] != "Show Service Status") ++m.mainMenuIndex;
    // Step runs the entry command but hands its answer back in `ran.msgs`; the two timers, 3000 ms
    // for the refresh and 500 ms for the pulse, are recorded and do not fire by themselves.
    auto [shown, ran] = Step(m, Key("enter"));
    EXPECT_EQ(ran.TickMillis(), (std::vector<long>{3000, 500}));
    EXPECT_EQ(shown.view, kServiceStatusView);
    for (const Msg& msg : ran.msgs) shown = Step(shown, msg).first;
    // Drops the opening GetStatus from the record, so a test's call list starts with what it does
    // itself.
    fake_->ClearCalls();
    return shown;
  }

  // Models keep its address, and copies of a model share it: an Advance moves the time for each of
  // them, even for those made before.
  base::FakeClock clock_;
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();
};

TEST_F(StatusTest, TheBoxDrawnFromTheDaemonsMap) {
  const Model m = Screen(DaemonStatus());
  // Compares the whole box, so an extra, absent or reordered line fails too. 1000000 tracked files
  // read as 1e+06, while 345 and 12 stay in digits.
  EXPECT_EQ(Box(m),
            "✓ Service Status: Running\n"
            "\n"
            "⏱  Uptime: 1h2m3.5s\n"
            "📄 Files tracked: 1e+06\n"
            "📁 Directories watched: 12\n"
            "✏️  Changes recorded: 345\n"
            "\n"
            "⚡ Outbox\n"
            "   • Enabled: true\n"
            "   • Workers: 4\n"
            "   • Active workers: 1\n"
            "   • Pending messages: 0\n"
            "   • Last error: boom\\x1b]52;c;aGk=\\x07\n"
            "\n"
            "🧶 Automerge\n"
            "   • Async enabled: true\n"
            "   • Jobs by state:\n"
            "       - queued: 3\n"
            "\n"
            "🌐 Remote Sync\n"
            "   • Enabled: false\n"
            "   • Error: remote sync not configured\n"
            "\n"
            "📍 Project root: /home/ann/code/demo\n");
  // Looks at the output before StripAnsi, which might itself remove a live sequence: the control
  // characters of "lastError" have to arrive as the visible text \x1b and \x07.
  EXPECT_THAT(viewServiceStatus(m), Not(HasSubstr("\x1b]52")));
  const std::string frame = term::StripAnsi(m.View());
  EXPECT_THAT(frame, HasSubstr("Service Status [●]"));
  EXPECT_THAT(frame, HasSubstr("  Updated just now\n\n"
                               "  Navigation:  b/esc Back  •  B Browse Files  •  q Quit\n"
                               "  Refresh:     r Toggle  •  R Now"));
}

TEST_F(StatusTest, ValuesAndTheirTypes) {
  // Pairs a daemon map with the texts the box must and must not hold. In these cases a value of an
  // unexpected type drops its line ("uptime": 5 shows no uptime), and "running" as the text "true"
  // does not count as running. Empty texts differ by field: an empty uptime still has its line, an
  // empty last error has none.
  struct Case {
    std::string what;
    std::string map;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"an empty map", "{}", {"✗ Service Status: Not Running\n"}, {"Outbox", "Project root"}},
      {"running as a text", R"({"running": "true"})", {"✗ Service Status: Not Running"}, {}},
      {"whole numbers",
       R"({"stats": {"filesTracked": 123456, "changesTracked": 1000000}})",
       {"📄 Files tracked: 123456\n", "✏️  Changes recorded: 1e+06\n"},
       {}},
      {"an uptime of another type", R"({"stats": {"uptime": 5}})", {}, {"Uptime"}},
      {"an empty uptime", R"({"stats": {"uptime": ""}})", {"⏱  Uptime:\n"}, {}},
      {"stats that are no map", R"({"stats": [1, 2]})", {}, {"Files tracked"}},
      {"enabled as a text",
       R"({"outbox": {"enabled": "yes", "pending": 2.5}})",
       {"⚡ Outbox\n", "   • Pending messages: 2.5\n"},
       {"Enabled"}},
      {"an empty last error", R"({"outbox": {"lastError": ""}})", {"⚡ Outbox"}, {"Last error"}},
      {"a cursor that is a map",
       R"({"outbox": {"lastCursor": {"b": 2, "a": 1}}})",
       {"   • Last cursor: map[a:1 b:2]\n"},
       {}},
      {"the automerge pool",
       R"({"automerge": {"workerCount": 2, "running": 1, "waiting": 7,
          "pending": {}, "lastError": "stuck"}})",
       {"   • Worker pool: 2\n   • Running jobs: 1\n   • Queue depth: 7\n   • Last error: stuck\n"},
       {"Jobs by state"}},
      {"remote sync connected",
       R"({"remote": {"enabled": true, "state": "connected",
          "connected": true, "url": "quirn://sync.example:7477/p", "lastCursor": 42,
          "lastConnectAt": "2024-01-01T00:00:00Z", "cursorError": "bad cursor", "error": ""}})",
       {"   • Enabled: true\n   • State: connected\n   • Connected: true\n"
        "   • URL: quirn://sync.example:7477/p\n   • Last cursor: 42\n"
        "   • Last connect at: 2024-01-01T00:00:00Z\n   • Cursor error: bad cursor\n"},
       {"   • Error:"}},
      {"a project root of another type", R"({"projectRoot": 7})", {}, {"Project root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string box = Box(Screen(Json::parse(c.map)));
    for (const std::string& text : c.present) EXPECT_THAT(box, HasSubstr(text));
    for (const std::string& text : c.absent) EXPECT_THAT(box, Not(HasSubstr(text)));
  }
  // The checks above look for parts of the box; this one proves that an empty map draws one line
  // and nothing else.
  EXPECT_EQ(Box(Screen(Json::object())), "✗ Service Status: Not Running\n");
}

TEST_F(StatusTest, TheBoxWidthAndTheProjectRoot) {
  // The expected box is the window less 10 columns, but at least 40: 100 gives 90, 50 gives 40,
  // and 45 gives 40 where 35 would be left.
  for (auto [width, box] : {std::pair{45, 40}, {50, 40}, {100, 90}}) {
    SCOPED_TRACE(width);
    const Model m = Screen(Json::object(), width);
    for (const std::string& line : Lines(term::StripAnsi(viewServiceStatus(m)))) {
      if (line.starts_with("╭") || line.starts_with("│")) {
        EXPECT_EQ(term::StringWidth(line), box);
      }
    }
  }
  // In a box 40 wide a root of 16 bytes is whole, one of 17 is cut to 13.
  struct Case {
    std::string root, shown;
  } cases[] = {
      {"/srv/sixteen-byt", "/srv/sixteen-byt"},
      {"/srv/seventeen-by", "/srv/seventee..."},
      {"/srv/目录目", "/srv/目录目"},     // 14 bytes
      {"/srv/目录目录", "/srv/目录..."},  // 17 bytes: the next character would pass 13
      {"/a\x1b[2J/long/path", "/a\\x1b[2J/lon..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // The window of 45 gives the box of 40. The limit counts bytes after control characters are
    // made visible: "/a\x1b[2J/long/path" has 16 raw bytes and would fit, but its escape grows
    // from 1 byte to 4, which makes 19, so it is cut to 13 plus "...".
    const std::string box = Box(Screen(Json{{"projectRoot", c.root}}, 45));
    EXPECT_THAT(box, HasSubstr("📍 Project root: " + c.shown + "\n"));
  }
}

TEST_F(StatusTest, TheGlyphAndItsStates) {
  Model m = Screen(DaemonStatus());
  std::vector<std::string> glyphs;
  // The glyph is read before the pulse is sent, so the first entry is the state on opening. The
  // fifth reading, after four pulses, is back at the first glyph: the cycle has four steps.
  for (int i = 0; i < 5; ++i) {
    const std::string title = term::StripAnsi(Lines(viewServiceStatus(m))[0]);
    glyphs.push_back(title.substr(title.find(" [")));
    glyphs.back().erase(glyphs.back().find_last_not_of(' ') + 1);
    m = Step(m, animTickMsg{}).first;
  }
  EXPECT_THAT(glyphs, ElementsAre(" [●]", " [◐]", " [◑]", " [◐]", " [●]"));
  // The flags overlap to pin down which one wins: auto-refresh off hides a failure and a running
  // refresh, and a failure hides a running refresh.
  struct Case {
    bool auto_refresh, failed, refreshing;
    std::string glyph;
  } cases[] = {{false, true, true, "Service Status [○]"},
               {true, true, true, "Service Status [!]"},
               {true, false, true, "Service Status [⋯]"}};
  for (const Case& c : cases) {
    Model s = m;
    s.autoRefresh = c.auto_refresh;
    s.refreshing = c.refreshing;
    if (c.failed) s.refreshError = Error("x");
    EXPECT_THAT(term::StripAnsi(viewServiceStatus(s)), HasSubstr(c.glyph));
  }
}

TEST_F(StatusTest, AFailedRefreshKeepsTheLastGoodMap) {
  Model m = Screen(DaemonStatus());
  fake_->status = Failf("request timeout");
  // The fake's answer is taken here but not delivered: `refreshing` is the model with the call in
  // flight, and `ran.msgs[0]` holds the failure until the test passes it on.
  auto [refreshing, ran] = Step(m, Key("R"));
  EXPECT_TRUE(refreshing.refreshing);
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetStatus"));
  // "R" while the refresh runs does nothing.
  EXPECT_FALSE(refreshing.Update(Key("R")).second);
  const Model failed = Step(refreshing, ran.msgs[0]).first;
  EXPECT_FALSE(failed.refreshing);
  const std::string frame = term::StripAnsi(failed.View());
  EXPECT_THAT(frame, HasSubstr("Service Status [!]"));
  EXPECT_THAT(frame, HasSubstr("  Last refresh failed: request timeout"));
  EXPECT_THAT(frame, HasSubstr("Error: request timeout"));
  // What the daemon said before may be untrue now.
  EXPECT_THAT(frame, HasSubstr("? Service Status: Unknown (last refresh failed)"));
  // Rules out "Not Running" as well: neither state may be claimed from the old map, though details
  // such as the uptime below are still drawn from it.
  EXPECT_THAT(frame, Not(HasSubstr("Running")));
  EXPECT_THAT(frame, HasSubstr("⏱  Uptime: 1h2m3.5s"));
  // The next answer clears the failure, not the error line.
  fake_->status = DaemonStatus();
  // Time passes between the first good answer and the next one, so "Updated just now" below shows
  // that the age restarts with a good answer.
  clock_.Advance(90s);
  const Model again = testing::Press(failed, {"R"});
  EXPECT_FALSE(again.refreshError);
  EXPECT_THAT(term::StripAnsi(again.View()), Not(HasSubstr("Last refresh failed")));
  EXPECT_THAT(term::StripAnsi(again.View()), HasSubstr("Updated just now"));
  EXPECT_THAT(term::StripAnsi(again.View()), HasSubstr("✓ Service Status: Running"));
  clock_.Advance(75s);
  EXPECT_THAT(term::StripAnsi(again.View()), HasSubstr("Updated 1m ago"));
}

TEST_F(StatusTest, TheScreenFitsItsWindow) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {100, 30}, {160, 48}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Model m = Step(Screen(DaemonStatus(), w), term::WindowSizeMsg{w, h}).first;
    // Both failure lines are set so that the frame is as tall as a failed refresh makes it. The
    // texts looked for below show that the height is not met by dropping the project root or the
    // footer.
    m.refreshError = Error("request timeout");
    m.err = Error("request timeout");
    const std::vector<std::string> lines = Lines(term::StripAnsi(m.View()));
    EXPECT_LE(static_cast<int>(lines.size()), h);
    const std::string frame = term::StripAnsi(m.View());
    for (const char* kept :
         {"📍 Project root:", "Updated just now", "  Navigation:", "  Refresh:"}) {
      EXPECT_THAT(frame, HasSubstr(kept));
    }
  }
}

TEST_F(StatusTest, Keys) {
  const Model m = Screen(DaemonStatus());
  for (const char* back : {"esc", "left", "h", "b"}) {
    SCOPED_TRACE(back);
    Model with_err = m;
    with_err.err = Error("old");
    auto [out, cmd] = with_err.Update(Key(back));
    EXPECT_EQ(out.view, kMainMenuView);
    EXPECT_FALSE(out.err);
    EXPECT_FALSE(out.serviceStatus->is_object());
    EXPECT_TRUE(out.autoRefresh);
    EXPECT_FALSE(cmd);
  }
  // "r" twice: off, then on again.
  const Model off = Press(m, {"r"});
  EXPECT_FALSE(off.autoRefresh);
  EXPECT_THAT(term::StripAnsi(off.View()), HasSubstr("Service Status [○]"));
  EXPECT_TRUE(Press(off, {"r"}).autoRefresh);
  EXPECT_FALSE(m.Update(Key("x")).second);
  // Coming back starts over.
  fake_->status = Json{{"running", false}};
  Model back = Press(m, {"esc"});
  // Calls the view directly though the main menu is up. The old map said running, so the absence
  // of that word shows that leaving the screen dropped the map.
  EXPECT_THAT(term::StripAnsi(viewServiceStatus(back)), Not(HasSubstr("Running")));
  back = Press(back, {"enter"});
  EXPECT_THAT(Box(back), HasSubstr("Not Running"));
}

// The times in this test: a first tick at 0 s, a second at 3 s with the first call still open, its
// answer at 4 s, a third tick at 6 s. A tick arms the next one even when it starts no refresh;
// otherwise a single slow answer would end the refreshing.
TEST_F(StatusTest, TheRefreshCycle) {
  Model m = Screen(DaemonStatus());
  // The tick armed on entry: a refresh and the next tick.
  auto [refreshing, ran] = Step(m, tickMsg{clock_.Now()});
  EXPECT_TRUE(refreshing.refreshing);
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetStatus"));
  EXPECT_EQ(ran.TickMillis(), std::vector<long>{3000});
  // A slow refresh: the next tick meets it under way and keeps the chain.
  clock_.Advance(3s);
  fake_->ClearCalls();
  auto [still, still_ran] = Step(refreshing, tickMsg{clock_.Now()});
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_EQ(still_ran.TickMillis(), std::vector<long>{3000});
  // Its answer comes 4 s after it started; the next tick refreshes again.
  clock_.Advance(1s);
  Model answered = Step(still, ran.msgs[0]).first;
  EXPECT_FALSE(answered.refreshing);
  clock_.Advance(2s);
  auto [next, next_ran] = Step(answered, tickMsg{clock_.Now()});
  EXPECT_TRUE(next.refreshing);
  EXPECT_EQ(next_ran.TickMillis(), std::vector<long>{3000});
  // Auto-refresh off: the tick and the pulse chains end.
  const Model off = Press(answered, {"r"});
  // A tick already armed still arrives; it ends the chain by arming no successor.
  EXPECT_TRUE(Step(off, tickMsg{}).second.ticks.empty());
  EXPECT_TRUE(Step(off, animTickMsg{}).second.ticks.empty());
  // A tick that finds another screen ends there too.
  Model elsewhere = answered;
  // The view is changed by hand, so auto-refresh stays on and the other screen alone is what ends
  // the chain.
  elsewhere.view = kMainMenuView;
  EXPECT_TRUE(Step(elsewhere, tickMsg{}).second.ticks.empty());
}

TEST_F(StatusTest, TurningAutoRefreshBackOnRestartsEndedChains) {
  Model m = Screen(DaemonStatus());
  m = Press(m, {"r"});
  // Both chains find auto-refresh off and end.
  auto [t, t_ran] = Step(m, tickMsg{});
  auto [p, p_ran] = Step(t, animTickMsg{});
  ASSERT_TRUE(t_ran.ticks.empty());
  ASSERT_TRUE(p_ran.ticks.empty());
  // On again: a tick and a pulse, also while a refresh runs.
  p.refreshing = true;
  auto [on, on_ran] = Step(p, Key("r"));
  EXPECT_EQ(on_ran.TickMillis(), (std::vector<long>{3000, 500}));
  EXPECT_THAT(term::StripAnsi(viewServiceStatus(Step(on, animTickMsg{}).first)),
              Not(HasSubstr("[○]")));
  // Toggled again before they arrived: nothing more is armed.
  auto [off2, off2_ran] = Step(on, Key("r"));
  auto [on2, on2_ran] = Step(off2, Key("r"));
  // The timers armed by `on` are still pending, so arming again would leave two chains side by
  // side, and the screen would refresh and pulse twice as often.
  EXPECT_TRUE(on2_ran.ticks.empty());
  // The pulse stays one chain.
  auto [pulsed, pulsed_ran] = Step(on2, animTickMsg{});
  EXPECT_EQ(pulsed_ran.TickMillis(), std::vector<long>{500});
}

TEST_F(StatusTest, AnAnswerWhateverTheScreen) {
  Model m = NewModel(fake_, base::Context::Background(), {});
  m.clock = &clock_;
  m.refreshing = true;
  m.refreshError = Error("x");
  // The message is made by hand and sent while the main menu is up, so settling the refresh state
  // must not depend on the status screen being shown.
  m = Step(m, serviceStatusMsg{std::make_shared<const Json>(Json{{"running", true}})}).first;
  EXPECT_TRUE(m.serviceStatus->is_object());
  EXPECT_FALSE(m.refreshing);
  EXPECT_FALSE(m.refreshError);
  EXPECT_EQ(m.lastRefresh, clock_.Now());
  EXPECT_EQ(m.view, kMainMenuView);
}

TEST_F(StatusTest, StartingOnTheScreen) {
  fake_->status = DaemonStatus();
  // No window size has been sent to this model, so the box has to draw without one.
  Model m = NewModel(fake_, base::Context::Background(), {.View = kServiceStatusView});
  EXPECT_THAT(Box(m), HasSubstr("Loading service status..."));
  m = testing::Settle(m, m.Init());
  EXPECT_THAT(Box(m), HasSubstr("✓ Service Status: Running"));
  EXPECT_FALSE(m.refreshing);
}

}  // namespace
}  // namespace quirn::tui
