// The shell over an in-memory daemon: the first screen and command of each
// start, the order in which keys meet the global bindings and the screens,
// the error and status lines, and the timers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pkg/term/width.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "tests/support/temp_home.h"

namespace quirn::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// Exercises the shell's own share of the work: what a start fetches, which keys it takes before a
// screen does, and which timers it arms again. Unless a test supplies one, Start makes a fake
// daemon with no answers, so a fetch comes back as an error naming the call, and tests read that
// text to learn what was asked. Step returns a new model and leaves the old one as it was, which
// lets several checks branch from one start. Loops over 0 to 14 cover the screens by number.
Model Start(const Options& options, std::shared_ptr<testing::FakeDaemonClient> fake = nullptr) {
  if (!fake) fake = std::make_shared<testing::FakeDaemonClient>();
  return NewModel(fake, base::Context::Background(), options);
}

// Takes a copy, so the caller's list keeps its order. For lists whose order does not matter.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NewModelTest, FirstScreenAndCommandOfEachStart) {
  // The episode workspaces read the user's settings when they open.
  testsupport::TempHome home;
  struct Case {
    ViewType view;
    std::string file;
    std::vector<std::string> placeholders;  // the commands, by name
    // Compared in order, unlike the placeholders: view 1 with a file asks for the global history
    // first and then for the file's.
    std::vector<std::string> calls;         // what reached the daemon
    // In milliseconds. View 6 alone arms timers at the start, and the 500 is the pulse.
    std::vector<long> ticks;
  } cases[] = {
      {0, "", {}, {}, {}},
      {1, "", {}, {"GetGlobalHistory 50"}, {}},
      {1, "a.txt", {}, {"GetGlobalHistory 50", "GetHistory a.txt"}, {}},
      {2, "", {}, {"GetGlobalHistory 50"}, {}},
      {3, "", {}, {}, {}},
      {3, "a.txt", {}, {"GetHistory a.txt"}, {}},
      {4, "", {}, {}, {}},
      {4, "a.txt", {}, {"GetHistory a.txt"}, {}},
      {5, "", {}, {}, {}},
      {5, "a.txt", {}, {"GetHistory a.txt"}, {}},
      {6, "", {}, {"GetStatus"}, {3000, 500}},
      {7, "", {}, {}, {}},
      {8, "", {}, {"ListExchanges 100"}, {}},
      // Both ask the daemon whether its LLM features are off.
      {9, "", {}, {"GetDecisionTimeline", "GetStatus"}, {}},
      {10, "", {}, {"GetAskStatus", "GetStatus"}, {}},
      {11, "", {}, {}, {}},
      {12, "", {}, {"EpisodeList archived=false"}, {}},
      {13, "", {}, {}, {}},
      {14, "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "view " << c.view << " file '" << c.file << "'");
    auto fake = std::make_shared<testing::FakeDaemonClient>();
    const Model m = Start({.View = c.view, .FilePath = c.file}, fake);
    EXPECT_EQ(m.view, c.view);
    EXPECT_EQ(m.currentFile, c.file);
    // Runs the first command without feeding its answers back, so fetches that would follow from
    // an answer do not show up in the calls.
    const testing::Ran ran = testing::Run(m.Init());
    EXPECT_EQ(Sorted(ran.Placeholders()), Sorted(c.placeholders));
    EXPECT_EQ(fake->Calls(), c.calls);
    EXPECT_EQ(ran.TickMillis(), c.ticks);
    EXPECT_EQ(m.autoRefresh, c.view == 6);
    // The size assumed until the first window message arrives.
    EXPECT_EQ(m.width, 80);
    EXPECT_EQ(m.height, 24);
    EXPECT_EQ(m.diffReturnView, 3);
    EXPECT_TRUE(m.showLineNumbers);
  }
}

TEST(NewModelTest, AskLimitAndAskInput) {
  // An unset limit becomes 8, while one that is given, like 5, is kept.
  EXPECT_EQ(Start({}).askLimit, 8);
  EXPECT_EQ(Start({.AskLimit = 5}).askLimit, 5);
  const Model menu = Start({});
  EXPECT_EQ(menu.askInput.Placeholder, "Ask the project…");
  EXPECT_EQ(menu.askInput.Prompt, "you> ");
  EXPECT_FALSE(menu.askInput.Focused());
}

TEST(ShellTest, ResizeWithoutViewportsChangesOnlyTheSize) {
  const Model m = Start({});
  auto [next, ran] = Step(m, term::WindowSizeMsg{120, 40});
  EXPECT_EQ(next.width, 120);
  EXPECT_EQ(next.height, 40);
  EXPECT_FALSE(next.showReady);
  EXPECT_FALSE(next.diffReady);
  // Neither viewport is ready yet, so a resize must leave their sizes as they were.
  EXPECT_EQ(next.showViewport.Width(), m.showViewport.Width());
  EXPECT_EQ(next.diffViewport.Height(), m.diffViewport.Height());
  // The window's width less six, with a floor of twenty: 120 gives 114, while 10 would give 4 and
  // is raised to 20.
  EXPECT_EQ(next.askInput.Width, 114);
  EXPECT_EQ(next.view, m.view);
  EXPECT_TRUE(ran.msgs.empty());
  EXPECT_TRUE(ran.ticks.empty());
  // A narrow window keeps the ask input usable.
  EXPECT_EQ(Step(m, term::WindowSizeMsg{10, 5}).first.askInput.Width, 20);
}

TEST(ShellTest, UnknownMessageChangesNothing) {
  // A type local to this test, so no handler can recognise it.
  struct Unknown {
    int n = 1;
  };
  Model m = Start({.View = 2});
  m.status = "kept";
  auto [next, cmd] = m.Update(Unknown{});
  EXPECT_FALSE(cmd);
  EXPECT_EQ(next.View(), m.View());
  EXPECT_EQ(next.view, m.view);
  EXPECT_EQ(next.status, "kept");
  // An empty message is accepted as well and queues no command.
  EXPECT_FALSE(m.Update(Msg()).second);
  // A screen's placeholder answer is not applied either.
  EXPECT_EQ(m.Update(placeholderMsg{"fetchGlobalHistoryCmd"}).first.View(), m.View());
}

TEST(ShellTest, ErrorAndStatusLines) {
  Model m = Start({});
  // Drawn before the error, to compare with the frame that has one.
  const std::string bare = m.View();
  m = Step(m, errMsg{Error("daemon went away")}).first;
  const std::string frame = term::StripAnsi(m.View());
  ASSERT_THAT(frame, HasSubstr("Error: daemon went away"));
  // Padding of one line above and below, two cells on each side.
  EXPECT_THAT(frame, HasSubstr("\n  Error: daemon went away  \n"));
  // The error goes below the screen, so the earlier frame must still be there unchanged as the
  // beginning of the new one.
  EXPECT_EQ(frame.substr(0, term::StripAnsi(bare).size()), term::StripAnsi(bare));

  m.status = "saved\x1b]52;c;x\x07";
  const std::string with_status = m.View();
  EXPECT_THAT(term::StripAnsi(with_status), HasSubstr("saved\\x1b]52;c;x\\x07"));
  // Checked before stripping, because StripAnsi would take the raw sequence away and the check
  // would pass regardless.
  EXPECT_THAT(with_status, Not(HasSubstr("\x1b]52")));

  // The last frame is empty even though an error and a status are still set.
  m.quitting = true;
  EXPECT_EQ(m.View(), "");
}

TEST(ShellTest, BindingsMatchExactKeys) {
  const std::vector<const term::Binding*> all = {
      &keyUp,   &keyDown,    &keyLeft,    &keyRight,  &keyEnter,    &keyBack,      &keyQuit,
      &keyDiff, &keyHistory, &keyRestore, &keyBrowse, &keyMetadata, &keyExchanges, &keyMarks};
  auto matching = [&](const std::string& key) {
    // Collects matches in the order of the list above, which ElementsAre relies on.
    std::vector<const term::Binding*> found;
    for (const term::Binding* b : all) {
      if (term::Matches(key, *b)) found.push_back(b);
    }
    return found;
  };
  EXPECT_THAT(matching("b"), IsEmpty());
  EXPECT_THAT(matching("B"), ElementsAre(&keyBrowse));
  // "h" belongs to two bindings, so where both apply, the order in which a handler tests them
  // decides. Case counts too: "b" and "Q" match nothing here.
  EXPECT_THAT(matching("h"), ElementsAre(&keyLeft, &keyHistory));
  EXPECT_THAT(matching("ctrl+c"), ElementsAre(&keyQuit));
  EXPECT_THAT(matching("Q"), IsEmpty());
}

TEST(ShellTest, TicksOnTheMenuArmNothing) {
  Model m = Start({});
  auto [after_tick, tick_ran] = Step(m, tickMsg{base::Now()});
  EXPECT_TRUE(tick_ran.ticks.empty());
  auto [after_pulse, pulse_ran] = Step(after_tick, animTickMsg{base::Now()});
  // The frame counter goes up on the menu too, but without a new timer the animation stops there.
  EXPECT_EQ(after_pulse.pulseFrame, 1);
  EXPECT_TRUE(pulse_ran.ticks.empty());
  EXPECT_EQ(Step(after_pulse, animTickMsg{base::Now()}).first.pulseFrame, 2);
}

TEST(ShellTest, PulseGoesOnWhereItIsWanted) {
  Model status = Start({.View = 6});
  EXPECT_EQ(Step(status, animTickMsg{}).second.TickMillis(), std::vector<long>{500});
  // The pulse follows this flag on the status screen and askLoading on the ask screen. Once the
  // condition is false, the tick in hand is the last of its chain.
  status.autoRefresh = false;
  EXPECT_TRUE(Step(status, animTickMsg{}).second.ticks.empty());
  Model ask = Start({.View = 10});
  EXPECT_TRUE(Step(ask, animTickMsg{}).second.ticks.empty());
  ask.askLoading = true;
  EXPECT_EQ(Step(ask, animTickMsg{}).second.TickMillis(), std::vector<long>{500});
}

TEST(ShellTest, ErrorEndsTheStatusRefreshUnderWay) {
  Model m = Start({.View = 6});
  // As if a refresh were waiting for its answer. The error has to end it, or the screen would go
  // on showing it as under way.
  m.refreshing = true;
  m = Step(m, errMsg{Error("request timeout")}).first;
  EXPECT_FALSE(m.refreshing);
  ASSERT_TRUE(m.refreshError);
  EXPECT_EQ(m.refreshError->message(), "request timeout");
  // Elsewhere the error only reaches the error line.
  Model menu = Start({});
  // The same flag on another screen stays set, which shows that the view decides and not the flag.
  menu.refreshing = true;
  menu = Step(menu, errMsg{Error("x")}).first;
  EXPECT_TRUE(menu.refreshing);
  EXPECT_FALSE(menu.refreshError);
}

TEST(ShellTest, GlobalKeysOnEveryScreen) {
  // The bound is the highest screen number, so a new screen is left out of this test until it is
  // raised.
  for (ViewType view = 0; view <= 14; ++view) {
    SCOPED_TRACE(view);
    Model m = Start({.View = view});
    // The ask screen opens typing; out of its input the global keys act,
    // except "E", which its scroll mode keeps.
    if (view == kAskView) m.askInput.Blur();
    auto [quit, quit_ran] = Step(m, Key("q"));
    EXPECT_TRUE(quit.quitting);
    EXPECT_TRUE(quit_ran.quit);
    EXPECT_EQ(quit.View(), "");
    auto [ctrl_c, ctrl_c_ran] = Step(m, Key("ctrl+c"));
    EXPECT_TRUE(ctrl_c_ran.quit);
    // Before any global history the screen stays until one arrives.
    auto [browse, browse_ran] = Step(m, Key("B"));
    EXPECT_EQ(browse.view, view);
    const auto* fetched = browse_ran.Find<errMsg>();
    ASSERT_NE(fetched, nullptr);
    // The empty fake's error proves which fetch "B" started.
    EXPECT_EQ(fetched->err.message(), "RPC error: no answer for GetGlobalHistory 50");
    if (view == kAskView) continue;
    auto [exchanges, exchanges_ran] = Step(m, Key("E"));
    // "E" changes the screen at once and shows the loading text, whereas "B" waits for its data.
    EXPECT_EQ(exchanges.view, 8);
    EXPECT_THAT(term::StripAnsi(exchanges.View()), HasSubstr("Loading exchanges..."));
    const auto* listed = exchanges_ran.Find<errMsg>();
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->err.message(), "RPC error: no answer for ListExchanges 100");
  }
  // A screen number out of range draws nothing and ignores other keys.
  Model odd = Start({});
  // One past the last screen. Quitting must still work, since the global keys are handled whatever
  // the view is.
  odd.view = 15;
  EXPECT_EQ(odd.View(), "");
  EXPECT_FALSE(odd.Update(Key("x")).second);
  EXPECT_TRUE(Step(odd, Key("q")).second.quit);
}

TEST(ShellTest, AFocusedEntryTakesEveryKeyButCtrlC) {
  Model m = Start({.View = 2});
  // Held by shared_ptr, so copies of the model made by Step share this browser and its filter.
  m.browseModel = std::make_shared<BrowseModel>();
  m.browseModel->filterMode = true;
  m.browseModel->filterInput.Focus();
  m.err = Error("old");
  m = Press(m, {"q", "B", "E", "h"});
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.view, 2);
  // Keys that are bound globally arrive as text, in the order typed, while the entry has focus.
  EXPECT_EQ(m.browseModel->filterInput.Value(), "qBEh");
  auto [quit, ran] = Step(m, Key("ctrl+c"));
  EXPECT_TRUE(quit.quitting);
  EXPECT_TRUE(ran.quit);

  // The ask input with focus.
  Model ask = Start({.View = 10});
  ask.askInput.Focus();
  ask = Press(ask, {"q", "u", "i", "t"});
  EXPECT_FALSE(ask.quitting);
  EXPECT_EQ(ask.askInput.Value(), "quit");

  // Closed, the filter takes nothing and "q" ends the run.
  m.browseModel->filterMode = false;
  // m itself is not quitting, as ctrl+c above set that on the returned model.
  EXPECT_TRUE(Step(m, Key("q")).first.quitting);
}

TEST(ShellTest, TinyWindowsDrawEveryScreen) {
  for (ViewType view = 0; view <= 14; ++view) {
    // Sizes smaller than borders and padding, where a width worked out by subtraction would fall
    // below zero. Drawing has to return some text; its content is not checked.
    for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {7, 3}}) {
      SCOPED_TRACE(::testing::Message() << "view " << view << " at " << w << "x" << h);
      Model m = Start({.View = view, .FilePath = "a.txt"});
      m = Step(m, term::WindowSizeMsg{w, h}).first;
      EXPECT_FALSE(m.View().empty());
    }
  }
}

TEST(ShellTest, LoadingTextsOfScreensWithoutData) {
  struct Case {
    ViewType view;
    std::string text;
  } cases[] = {
      {1, "Loading files..."},
      {2, "Loading global history..."},
      {3, "Loading..."},
      {4, "No file selected"},
      {5, "No version selected"},
      {6, "Loading service status..."},
      {8, "Loading exchanges..."},
      {9, "Loading timeline..."},
      {13, "Loading digest view..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    // Init is not run, so no data has been asked for and the screen draws its waiting or empty
    // text.
    EXPECT_THAT(term::StripAnsi(Start({.View = c.view}).View()), HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace quirn::tui
