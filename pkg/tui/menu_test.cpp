/*
 * Tests the main menu through the whole model. Menu makes a fresh model on a fake daemon client,
 * keys go in through Press, Step or Update, and the checks read the model that comes back, its
 * drawn text and what its command did. The tests that open the episode workspaces create a
 * TempHome first, which has to live as long as the models that read the settings.
 */
#include "pkg/tui/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pkg/term/width.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "tests/support/temp_home.h"

namespace quirn::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using testing::Press;
using testing::Step;

// Each call makes a new model with its own fake client, so no case sees what another one changed.
Model Menu() {
  return NewModel(std::make_shared<testing::FakeDaemonClient>(), base::Context::Background(), {});
}

// Cuts trailing blanks from each line, so the checks compare the text and not the padding a style
// may add.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // For a line of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line
    // is erased. For "ab  " it gives 1, and the erasing starts at 2.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

TEST(MainMenuTest, DrawsBannerTitleTheTimelineAndTheFiveEntries) {
  const Model m = Menu();
  EXPECT_THAT(m.mainMenuItems,
              ElementsAre("Browse Decision Timeline", "Ask Quirn", "Episode Workspaces",
                          "Browse Exchanges", "Browse File History", "Project Time-Travel",
                          "Show Service Status", "Exit"));
  const std::vector<std::string> lines = Lines(term::StripAnsi(m.View()));
  ASSERT_GE(lines.size(), 14u);
  // Six banner lines, an empty line, the title, an empty line, the entries.
  for (int i = 0; i < 6; ++i) EXPECT_THAT(lines[i], ::testing::ContainsRegex("██|╚═")) << i;
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "  Quirn Version Control");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "  → Browse Decision Timeline");
  EXPECT_EQ(lines[10], "    Ask Quirn");
  EXPECT_EQ(lines[11], "    Episode Workspaces");
  EXPECT_EQ(lines[12], "    Browse Exchanges");
  EXPECT_EQ(lines[13], "    Browse File History");
  EXPECT_EQ(lines[16], "    Exit");
  // The two empty lines are the help line's top margin of 2.
  EXPECT_EQ(lines[17], "");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines.back(), "  ↑/↓ Navigate • Enter Select • q/Esc Quit");
  // No command at start.
  EXPECT_FALSE(m.Init());
}

TEST(MainMenuTest, HighlightStaysInsideTheList) {
  Model m = Menu();
  m = Press(m, {"up"});
  EXPECT_EQ(m.mainMenuIndex, 0);
  // "j" counts as down: five steps from 0 reach index 5.
  m = Press(m, {"down", "j", "j", "j", "j"});
  EXPECT_EQ(m.mainMenuIndex, 5);
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("  → Project Time-Travel"));
  // Four more steps would reach 9, but the index stops at 7, the last of the eight entries.
  m = Press(m, {"down", "down", "down", "down"});
  EXPECT_EQ(m.mainMenuIndex, 7);
  m = Press(m, {"k"});
  EXPECT_EQ(m.mainMenuIndex, 6);
}

// The quitting flag and the quit command are set separately in updateMainMenu, so both are
// checked.
TEST(MainMenuTest, BackKeysEndTheRun) {
  for (const char* key : {"h", "left", "esc"}) {
    SCOPED_TRACE(key);
    auto [m, ran] = Step(Menu(), Key(key));
    EXPECT_TRUE(m.quitting);
    EXPECT_TRUE(ran.quit);
  }
}

TEST(MainMenuTest, OpeningEntries) {
  // The episode workspaces read the user's settings when opened.
  testsupport::TempHome home;
  // Each case gives the highlighted index, the number of the screen shown after the key, and what
  // the returned command did: placeholder answers, timer delays in milliseconds and whether it
  // quit. Entry 6 expects 3000 from armTick and 500 from armPulse, in the order they are batched.
  struct Case {
    int index;
    ViewType view;
    std::vector<std::string> placeholders;
    std::vector<long> ticks;
    bool quit;
  } cases[] = {
      // The timeline's first visit arms no timer: the first result does.
      {0, 9, {}, {}, false},
      {1, 10, {}, {}, false},
      {2, 12, {}, {}, false},
      {3, 8, {}, {}, false},
      // Before any global history the menu stays until it arrives.
      {4, 0, {}, {}, false},
      {5, 11, {}, {}, false},
      {6, 6, {}, {3000, 500}, false},
      {7, 0, {}, {}, true},
  };
  for (const char* key : {"enter", "right", "l"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << key << " on entry " << c.index);
      Model m = Menu();
      // The index is set directly, so a single key decides the outcome of the case.
      m.mainMenuIndex = c.index;
      // Both errors are set beforehand, so a screen that clears them can be told from one that
      // leaves them alone.
      m.err = Error("old");
      m.refreshError = Error("old refresh");
      auto [next, ran] = Step(m, Key(key));
      EXPECT_EQ(next.view, c.view);
      EXPECT_EQ(ran.Placeholders(), c.placeholders);
      EXPECT_EQ(ran.TickMillis(), c.ticks);
      EXPECT_EQ(ran.quit, c.quit);
      EXPECT_EQ(next.quitting, c.quit);
      // Every screen but the status screen opens with the error line cleared.
      EXPECT_EQ(next.err.has_value(), c.quit || c.view == 6);
      if (c.view == 6) {
        EXPECT_TRUE(next.autoRefresh);
        EXPECT_FALSE(next.refreshError);
        EXPECT_FALSE(next.refreshing);
      }
      if (c.view == 11) {
        EXPECT_TRUE(next.showTimeline);
      }
      // The highlight is kept for the way back.
      EXPECT_EQ(next.mainMenuIndex, c.index);
    }
  }
}

TEST(MainMenuTest, EntriesOfTheExtensionListsAreKnownByText) {
  testsupport::TempHome home;
  struct Case {
    std::string entry;
    ViewType view;
    std::string placeholder;
  } cases[] = {
      {"Browse Decision Timeline", 9, ""},
      {"Ask Quirn", 10, ""},
      {"Episode Workspaces", 12, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Model m = Menu();
    // The entry goes in front, where the initial index 0 points, so it opens from a place it
    // doesn't have in the default list. "Episode Workspaces" stands at 2 there and still opens
    // screen 12 from 0.
    m.mainMenuItems.insert(m.mainMenuItems.begin(), c.entry);
    m.err = Error("old");
    m.status = "old";
    auto [next, ran] = Step(m, Key("enter"));
    EXPECT_EQ(next.view, c.view);
    if (c.placeholder.empty()) {
      EXPECT_TRUE(ran.Placeholders().empty());
    } else {
      EXPECT_THAT(ran.Placeholders(), ElementsAre(c.placeholder));
    }
    EXPECT_FALSE(next.err);
  }
  // An entry nobody knows does nothing.
  Model m = Menu();
  m.mainMenuItems.insert(m.mainMenuItems.begin(), "Something Else");
  // Calls Update and not Step, so the command itself can be checked for being empty.
  auto [next, cmd] = m.Update(Key("enter"));
  EXPECT_FALSE(cmd);
  EXPECT_EQ(next.view, 0);
}

}  // namespace
}  // namespace quirn::tui
