// The episode tab bar: its order, keys, labels, scrolling and styles, and
// the pins it keeps in the user's settings (under a temporary HOME).
#include "pkg/tui/episode_tab_bar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/testing/drive.h"
#include "tests/support/temp_home.h"

namespace quirn::tui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::StartsWith;

class EpisodeTabBarTest : public ::testing::Test {
 protected:
  void SetUp() override { term::SetColorProfile(term::ColorProfile::kANSI256); }

  std::string ConfigFile() const { return home_ + "/.quirn/config.json"; }
  void WriteConfig(const std::string& text) {
    fs::create_directories(home_ + "/.quirn");
    std::ofstream(ConfigFile(), std::ios::trunc) << text;
  }
  std::string ReadConfig() const { return base::ReadFile(ConfigFile()).value_or("<missing>"); }

  testsupport::TempHome temp_home_;
  const std::string home_ = temp_home_.path();
};

std::vector<episode::Metadata> Episodes(const std::vector<std::string>& names) {
  std::vector<episode::Metadata> out;
  for (const std::string& name : names) {
    episode::Metadata m;
    m.Name = name;
    out.push_back(m);
  }
  return out;
}

EpisodeTabBar Bar(const std::vector<std::string>& names, const std::vector<std::string>& pinned,
                  const std::string& active = "", const std::string& preview = "") {
  EpisodeTabBar bar;
  bar.Update(pinnedEpisodesLoadedMsg{pinned});
  bar.SetEpisodes(Episodes(names), active, preview);
  return bar;
}

// The message the command answers, when it is a T.
template <typename T>
std::optional<T> Answer(const term::Cmd& cmd) {
  const testing::Ran ran = testing::Run(cmd);
  if (const T* found = ran.Find<T>()) return *found;
  return std::nullopt;
}

// The tabs' texts as drawn, without styles.
std::vector<std::string> Labels(const EpisodeTabBar& bar) {
  std::vector<std::string> out;
  for (int i = 0; i < static_cast<int>(bar.order.size()); ++i) {
    out.push_back(std::string(base::TrimSpace(term::StripAnsi(bar.renderTab(i)))));
  }
  return out;
}

TEST_F(EpisodeTabBarTest, PinnedEpisodesComeFirst) {
  EpisodeTabBar bar = Bar({"main", "feat", "exp"}, {"exp", "", "ghost"});
  EXPECT_THAT(bar.order, ElementsAre("exp", "main", "feat", "__all_episodes__"));
  EXPECT_THAT(Labels(bar), ElementsAre("* exp", "main", "feat", "[+] All Episodes"));
  EXPECT_TRUE(bar.loadedPinned);
  // A pinned name without an episode gets no tab but stays pinned.
  EXPECT_THAT(bar.sortedPinned(), ElementsAre("exp", "ghost"));

  // Whichever arrives first, the order is the same.
  EpisodeTabBar later;
  later.SetEpisodes(Episodes({"main", "feat", "exp"}), "", "");
  EXPECT_THAT(later.order, ElementsAre("main", "feat", "exp", "__all_episodes__"));
  later.Update(pinnedEpisodesLoadedMsg{{"exp"}});
  EXPECT_THAT(later.order, ElementsAre("exp", "main", "feat", "__all_episodes__"));
}

TEST_F(EpisodeTabBarTest, FocusFollowsThePreviewedEpisode) {
  EpisodeTabBar bar = Bar({"main", "feat", "exp"}, {}, "feat", "");
  EXPECT_EQ(bar.previewEpisode, "feat");
  EXPECT_EQ(bar.Current(), "feat");
  bar.SetPreview("exp");
  EXPECT_EQ(bar.Current(), "exp");
  bar.SetPreview("");  // keeps the previewed episode
  EXPECT_EQ(bar.previewEpisode, "exp");
  bar.SetPreview("gone");  // no tab: the focus stays
  EXPECT_EQ(bar.Current(), "exp");
}

TEST_F(EpisodeTabBarTest, KeysMoveTheFocusAndChooseTabs) {
  EpisodeTabBar bar = Bar({"main", "feat"}, {});
  EXPECT_EQ(bar.focusIndex, 0);
  EXPECT_EQ(bar.Update(Key("h")), nullptr);  // first tab: stays
  EXPECT_EQ(bar.focusIndex, 0);

  const auto chosen = Answer<episodeTabActivatedMsg>(bar.Update(Key("enter")));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->Name, "main");
  EXPECT_FALSE(chosen->FromQuick);

  bar.Update(Key("l"));
  bar.Update(Key("right"));
  bar.Update(Key("right"));  // last tab: stays
  EXPECT_EQ(bar.focusIndex, 2);
  EXPECT_EQ(bar.Current(), "");
  EXPECT_TRUE(Answer<episodeTabOpenPickerMsg>(bar.Update(Key("enter"))).has_value());
  bar.Update(Key("left"));
  EXPECT_EQ(bar.Current(), "feat");
}

TEST_F(EpisodeTabBarTest, QuickSwitchTakesOnlyEpisodeTabs) {
  EpisodeTabBar bar = Bar({"main", "feat"}, {});
  // Position 2 is the "All Episodes" tab; position 8 does not exist.
  EXPECT_EQ(bar.Update(Key("ctrl+3")), nullptr);
  EXPECT_EQ(bar.focusIndex, 0);

  EpisodeTabBar three = Bar({"a", "b", "c"}, {});
  EXPECT_EQ(three.Update(Key("ctrl+9")), nullptr);
  EXPECT_EQ(three.focusIndex, 0);

  const auto chosen = Answer<episodeTabActivatedMsg>(three.Update(Key("ctrl+2")));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->Name, "b");
  EXPECT_TRUE(chosen->FromQuick);
  EXPECT_EQ(three.Current(), "b");

  // alt with a digit does the same: common terminals send nothing for ctrl
  // with a digit.
  const auto by_alt = Answer<episodeTabActivatedMsg>(three.Update(Key("alt+3")));
  ASSERT_TRUE(by_alt.has_value());
  EXPECT_EQ(by_alt->Name, "c");
  EXPECT_TRUE(by_alt->FromQuick);
  for (const char* other : {"alt+0", "alt+a", "alt+12", "shift+1", "ctrl+"}) {
    EXPECT_EQ(quickSwitchPosition(other), -1) << other;
  }
}

TEST_F(EpisodeTabBarTest, LongNamesAreCutOnWholeCharacters) {
  const std::string ascii(30, 'n');
  std::string accented;
  for (int i = 0; i < 15; ++i) accented += "é";  // 30 bytes
  EpisodeTabBar bar = Bar({ascii, accented, std::string(24, 'x')}, {});
  const std::vector<std::string> labels = Labels(bar);
  EXPECT_EQ(labels[0], std::string(21, 'n') + "...");
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "é";
  EXPECT_EQ(labels[1], ten + "...");
  EXPECT_EQ(labels[2], std::string(24, 'x'));
  for (const std::string& label : labels) EXPECT_TRUE(base::ValidUTF8(label)) << label;
}

TEST_F(EpisodeTabBarTest, NamesFromTheDaemonCannotControlTheTerminal) {
  EpisodeTabBar bar = Bar({"x\x1b[2Jy"}, {});
  const std::string view = bar.View();
  EXPECT_THAT(view, HasSubstr("x\\x1b[2Jy"));
  EXPECT_EQ(view.find("\x1b[2J"), std::string::npos);
}

TEST_F(EpisodeTabBarTest, WidthZeroIsLaidOutForEightyCells) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("episode-" + std::to_string(i));
  EpisodeTabBar bar = Bar(names, {});
  ASSERT_EQ(bar.width, 0);
  const std::string view = bar.View();
  EXPECT_LE(term::StringWidth(view), 80);
  EXPECT_GT(term::StringWidth(view), 70);
  EXPECT_THAT(term::StripAnsi(view), HasSubstr("▶"));
  bar.Update(Key("x"));
  EXPECT_EQ(bar.width, 80);

  EpisodeTabBar none;
  EXPECT_EQ(none.View(), "\x1b[38;5;244mEpisode tabs unavailable\x1b[0m");
}

TEST_F(EpisodeTabBarTest, AFocusedTabFarRightIsScrolledIntoView) {
  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i) names.push_back(fmt::format("e{:02}", i));
  EpisodeTabBar bar = Bar(names, {});
  bar.SetWidth(30);  // tabs are 7 cells: four fit
  for (int i = 0; i < 9; ++i) bar.Update(Key("right"));
  ASSERT_EQ(bar.Current(), "e10");
  EXPECT_GT(bar.scrollOffset, 0);
  const std::string view = bar.View();
  const std::string plain = term::StripAnsi(view);
  EXPECT_THAT(plain, StartsWith(" ◀"));
  EXPECT_THAT(plain, HasSubstr("e10"));
  EXPECT_THAT(plain, HasSubstr("▶ "));
  EXPECT_LE(term::StringWidth(view), 30);
  // The focused tab is drawn in the highlight.
  EXPECT_THAT(view, HasSubstr("\x1b[1;38;5;230;48;5;63m  e10\x1b[0m"));

  // Back to the first: the marker on the left goes.
  for (int i = 0; i < 9; ++i) bar.Update(Key("left"));
  EXPECT_EQ(bar.scrollOffset, 0);
  EXPECT_THAT(term::StripAnsi(bar.View()), StartsWith("   e01"));
}

TEST_F(EpisodeTabBarTest, StylesTakePrecedenceInTurn) {
  // The inner spacing carries the background only.
  const std::string kOn63 = "\x1b[48;5;63m \x1b[0m";
  // One previewed episode per bar, so two bars.
  EpisodeTabBar bar = Bar({"main", "feat", "exp"}, {"feat"}, "main", "main");
  // Order: feat (pinned), main (active and previewed, focused), exp, All.
  ASSERT_THAT(bar.order, ElementsAre("feat", "main", "exp", "__all_episodes__"));
  EXPECT_EQ(bar.renderTab(0), " \x1b[38;5;214m* feat\x1b[0m ");
  EXPECT_EQ(bar.renderTab(1), kOn63 + "\x1b[1;38;5;230;48;5;63m  main\x1b[0m" + kOn63);
  EXPECT_EQ(bar.renderTab(2), "   exp ");
  EXPECT_EQ(bar.renderTab(3), " [+] All Episodes ");

  // Previewed only: underlined 111; pinned turns its colour 214 and keeps
  // the underline; the focus then takes 230 on 63 and bold, underline kept.
  EpisodeTabBar other = Bar({"main", "feat"}, {"feat"}, "main", "feat");
  ASSERT_THAT(other.order, ElementsAre("feat", "main", "__all_episodes__"));
  EXPECT_EQ(other.renderTab(0), kOn63 + "\x1b[1;4;38;5;230;48;5;63m* feat\x1b[0m" + kOn63);
  other.Update(Key("right"));
  EXPECT_EQ(other.renderTab(0), " \x1b[4;38;5;214m* feat\x1b[0m ");
  other.SetPreview("main");
  other.activeEpisode = "feat";
  EXPECT_EQ(other.renderTab(1), kOn63 + "\x1b[1;4;38;5;230;48;5;63m  main\x1b[0m" + kOn63);
  other.Update(Key("right"));
  EXPECT_EQ(other.renderTab(1), " \x1b[4;38;5;111m  main\x1b[0m ");
  EXPECT_EQ(other.renderTab(2), kOn63 + "\x1b[1;38;5;230;48;5;63m[+] All Episodes\x1b[0m" + kOn63);

  // The row: tabs in colour 239, then the status in 244. The active
  // episode, not previewed, is still marked as the active one.
  other.Status("Switched");
  EXPECT_EQ(other.View(),
            "\x1b[38;5;239m\x1b[48;5;63m \x1b[0m\x1b[38;5;239m\x1b[1;38;5;214;48;5;63m* feat"
            "\x1b[0m\x1b[38;5;239m\x1b[48;5;63m \x1b[0m\x1b[38;5;239m \x1b[4;38;5;111m  main"
            "\x1b[0m\x1b[38;5;239m \x1b[48;5;63m \x1b[0m\x1b[38;5;239m\x1b[1;38;5;230;48;5;63m"
            "[+] All Episodes\x1b[0m\x1b[38;5;239m\x1b[48;5;63m \x1b[0m\x1b[38;5;239m\x1b[0m "
            "\x1b[38;5;244mSwitched\x1b[0m");
  other.ClearStatus();
  EXPECT_EQ(other.status, "");
}

// ---- Pins in the user's settings ---------------------------------------------

TEST_F(EpisodeTabBarTest, InitReadsThePins) {
  WriteConfig(R"({"episodeBrowser": {"pinnedEpisodes": ["b", "a"]}})");
  EpisodeTabBar bar;
  std::optional<pinnedEpisodesLoadedMsg> loaded = Answer<pinnedEpisodesLoadedMsg>(bar.Init());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_THAT(loaded->Names, ElementsAre("b", "a"));

  // Unreadable settings give no pins.
  WriteConfig("{broken");
  loaded = Answer<pinnedEpisodesLoadedMsg>(bar.Init());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_THAT(loaded->Names, IsEmpty());
  fs::remove(ConfigFile());
  EXPECT_THAT(loadPinnedEpisodes(), IsEmpty());
}

TEST_F(EpisodeTabBarTest, PinningKeepsTheTabInPlaceAndEveryOtherSetting) {
  WriteConfig(R"({
  "llm": {"anthropicApiKey": "sk-ant-secret"},
  "slack": {"oauthToken": "xoxb-1", "channel": "#dev"},
  "someday": {"x": 1},
  "episodeBrowser": {"pinnedEpisodes": ["exp", "ghost"], "showLineNumbers": true}
})");
  fs::permissions(ConfigFile(), fs::perms(0644));
  EpisodeTabBar bar;
  bar.Update(testing::Run(bar.Init()).msgs.at(0));
  bar.SetEpisodes(Episodes({"main", "feat", "exp"}), "main", "feat");
  ASSERT_THAT(bar.order, ElementsAre("exp", "main", "feat", "__all_episodes__"));
  ASSERT_EQ(bar.Current(), "feat");

  const auto pinned = Answer<episodeTabPinnedMsg>(bar.Update(Key("ctrl+p")));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(pinned->Name, "feat");
  EXPECT_TRUE(pinned->Pinned);
  EXPECT_EQ(bar.status, "Pinned");
  // Marked where it stands until the order is built again.
  EXPECT_THAT(bar.order, ElementsAre("exp", "main", "feat", "__all_episodes__"));
  EXPECT_THAT(Labels(bar), ElementsAre("* exp", "main", "* feat", "[+] All Episodes"));

  EXPECT_EQ(ReadConfig(), R"({
  "llm": {
    "anthropicApiKey": "sk-ant-secret"
  },
  "slack": {
    "oauthToken": "xoxb-1",
    "channel": "#dev"
  },
  "someday": {
    "x": 1
  },
  "episodeBrowser": {
    "pinnedEpisodes": [
      "exp",
      "feat",
      "ghost"
    ],
    "showLineNumbers": true
  }
})");
  struct stat st {};
  ASSERT_EQ(stat(ConfigFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Unpinning every episode of the list keeps the pin without an episode.
  bar.Update(Key("ctrl+p"));
  EXPECT_EQ(bar.status, "Unpinned");
  bar.SetPreview("exp");
  bar.Update(Key("ctrl+p"));
  EXPECT_THAT(ReadConfig(), HasSubstr(R"("pinnedEpisodes": [
      "ghost"
    ])"));
}

TEST_F(EpisodeTabBarTest, UnpinningTheLastRemovesTheList) {
  WriteConfig(R"({"episodeBrowser": {"pinnedEpisodes": ["main"]}, "version": "1"})");
  EpisodeTabBar bar;
  bar.Update(testing::Run(bar.Init()).msgs.at(0));
  bar.SetEpisodes(Episodes({"main"}), "main", "");
  const auto unpinned = Answer<episodeTabPinnedMsg>(bar.Update(Key("ctrl+p")));
  ASSERT_TRUE(unpinned.has_value());
  EXPECT_FALSE(unpinned->Pinned);
  EXPECT_EQ(ReadConfig(), R"({
  "episodeBrowser": {},
  "version": "1"
})");
}

TEST_F(EpisodeTabBarTest, PinOnTheAllEpisodesTabSavesNothing) {
  EpisodeTabBar bar = Bar({"main"}, {});
  bar.Update(Key("right"));
  ASSERT_EQ(bar.Current(), "");
  EXPECT_EQ(bar.Update(Key("ctrl+p")), nullptr);
  EXPECT_TRUE(bar.pinnedSet.empty());
  EXPECT_EQ(bar.status, "");
  EXPECT_FALSE(fs::exists(ConfigFile()));
}

TEST_F(EpisodeTabBarTest, SettingsThatDoNotParseAreLeftAlone) {
  const std::string broken = "{\"llm\": {\"anthropicApiKey\": \"sk-ant-secret\"},";
  WriteConfig(broken);
  EpisodeTabBar bar = Bar({"main", "feat"}, {});
  const auto pinned = Answer<episodeTabPinnedMsg>(bar.Update(Key("ctrl+p")));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_TRUE(pinned->Pinned);
  // On screen the pin holds; the file is as it was and the note says why.
  EXPECT_THAT(Labels(bar), ElementsAre("* main", "feat", "[+] All Episodes"));
  EXPECT_THAT(bar.status, StartsWith("Pins not saved: parse " + ConfigFile() + ": "));
  EXPECT_EQ(ReadConfig(), broken);
  EXPECT_THAT(term::StripAnsi(bar.View()), HasSubstr("Pins not saved: "));
}

TEST_F(EpisodeTabBarTest, PinsNotYetLoadedAreNotWrittenOver) {
  WriteConfig(R"({"episodeBrowser": {"pinnedEpisodes": ["old"]}})");
  EpisodeTabBar bar;  // Init's answer not delivered yet
  bar.SetEpisodes(Episodes({"main", "old"}), "", "");
  bar.Update(Key("ctrl+p"));
  EXPECT_THAT(bar.sortedPinned(), ElementsAre("main", "old"));
  EXPECT_THAT(ReadConfig(), HasSubstr(R"([
      "main",
      "old"
    ])"));
}

}  // namespace
}  // namespace quirn::tui
