/*
 * Checks how the episode workspace is laid out and drawn, with a fake daemon client and no real
 * terminal. Each model gets a fixed size, is changed by direct calls or key presses, and is then
 * read back through pane sizes, status text and viewport contents. Highlighting arrives as a
 * command, so a test draws a preview, takes the waiting command and settles it, or holds it back
 * to see what shows meanwhile. The preview tests share a fixture with a temporary home, where the
 * settings file lives.
 */
#include "pkg/tui/episodes_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/base/files.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/highlight.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/testing/lines.h"
#include "tests/support/temp_home.h"

namespace quirn::tui {
namespace {

using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;

// The size is written straight into the fields, so no resize handling runs. A test that needs the
// panes sized calls applyEpisodeLayout itself.
Model Screen(int width, int height) {
  Model m =
      NewModel(std::make_shared<testing::FakeDaemonClient>(), base::Context::Background(), {});
  m.width = width;
  m.height = height;
  return m;
}

std::vector<episode::FileSnapshot> Files(const std::vector<std::string>& paths) {
  std::vector<episode::FileSnapshot> out;
  for (const auto& p : paths) out.push_back({p, 1, "", 0});
  return out;
}

TEST(EpisodeLayoutTest, PaneSizesFollowTheTerminal) {
  // Width and height go in, the rest is expected. At 120 × 30 the files pane takes 36 columns, the
  // preview 120 - 36 - 2 = 82, and both are 30 - 9 = 21 lines high. The tree is 2 smaller than its
  // pane each way; the viewport is 2 narrower and 3 lower than the preview pane.
  struct Case {
    int width, height;
    int files, body, preview;
    int tree_w, tree_h, view_w, view_h;
  } cases[] = {
      // Below 80 × 24 the layout is that of 80 × 24.
      {60, 20, 24, 15, 54, 22, 13, 52, 12},
      {200, 50, 50, 41, 148, 48, 39, 146, 38},
      {120, 30, 36, 21, 82, 34, 19, 80, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    Model m = Screen(c.width, c.height);
    const episodeLayoutSizes got = episodeLayout(m);
    EXPECT_EQ(got.filesWidth, c.files);
    EXPECT_EQ(got.bodyHeight, c.body);
    EXPECT_EQ(got.previewWidth, c.preview);
    EXPECT_EQ(got.previewHeight, c.body);
    EpisodeWorkspace& ws = episodeWorkspace(m);
    // The tree has to be in place before the layout is applied, because the sizes checked below
    // are those the layout writes into it.
    ws.episodeFileTree = NewEpisodeFileTree(Files({"a.txt"}));
    applyEpisodeLayout(m);
    EXPECT_EQ(ws.episodeFileTree->width, c.tree_w);
    EXPECT_EQ(ws.episodeFileTree->height, c.tree_h);
    EXPECT_EQ(ws.episodeFileViewport.Width(), c.view_w);
    EXPECT_EQ(ws.episodeFileViewport.Height(), c.view_h);
  }
}

TEST(EpisodeLayoutTest, PadLinesAddsLineBreaksAndNeverCuts) {
  // A break at the end does not start a new line: "a" and "a\n" both count as one line, so both
  // gain two breaks to reach three. Empty text counts as one line too, and an `n` of zero or less
  // adds nothing.
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"a\n", 3, "a\n\n\n"},           {"a", 3, "a\n\n"}, {"", 2, "\n"},
      {"a\nb\nc\nd", 2, "a\nb\nc\nd"}, {"a", 0, "a"},     {"a", -1, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " to " + std::to_string(c.n));
    EXPECT_EQ(padLines(c.text, c.n), c.want);
  }
}

// Breaks go between the lines, so two lines without `trailing` are "line1\nline2"; `trailing` adds
// one more after the last.
std::string NumberedLines(int n, bool trailing) {
  std::string text;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) text += "\n";
    text += "line" + std::to_string(i);
  }
  return trailing ? text + "\n" : text;
}

TEST(EpisodeLayoutTest, LineNumbersAreRightAlignedToTheWidestNumber) {
  // Only the rows listed are compared, by index. With 120 lines and a closing break, index 120 is
  // the empty piece after that break and must carry no number.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<size_t, std::string>> lines;  // index, plain text
    bool ends_with_break;
  } cases[] = {
      {"120 lines take three columns",
       NumberedLines(120, true),
       {{0, "  1 │ line1"}, {9, " 10 │ line10"}, {119, "120 │ line120"}, {120, ""}},
       true},
      {"9 lines take one", NumberedLines(9, false), {{0, "1 │ line1"}, {8, "9 │ line9"}}, false},
      {"only line breaks give one empty line", "\n\n", {{0, "1 │ "}, {1, ""}}, true},
      {"empty stays empty", "", {{0, ""}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = applyLineNumbers(c.text);
    const auto lines = testing::Lines(term::StripAnsi(got));
    for (const auto& [i, want] : c.lines) {
      ASSERT_LT(i, lines.size());
      EXPECT_EQ(lines[i], want) << i;
    }
    EXPECT_EQ(!got.empty() && got.back() == '\n', c.ends_with_break);
  }
  // The numbers are drawn faint in grey (on a terminal that has colours;
  // the test alone starts with none).
  term::SetColorProfile(term::ColorProfile::kANSI256);
  // The plain text drawn here is "1 │ x", so "240" can only come from the colour sequence around
  // the number.
  EXPECT_THAT(applyLineNumbers("x"), HasSubstr("240"));
}

class EpisodePreviewTest : public ::testing::Test {
 protected:
  // Previews `content` as the file `path` of a loaded snapshot; with
  // `settle` the highlighting it asks for arrives too.
  void Preview(const std::string& path, const std::string& content, bool settle = true) {
    EpisodeWorkspace& ws = episodeWorkspace(m_);
    // The workspace is filled in by hand instead of through the daemon. Path and content must be
    // set before the refresh, which renders from them.
    ws.episodeSnapshot = std::make_shared<const episode::EpisodeSnapshot>();
    ws.episodeFilePath = path;
    ws.episodeFileContent = content;
    refreshEpisodePreviewContent(m_);
    // Without `settle` the command is left waiting, so the test can take it itself and choose when
    // the colours arrive. Settling replaces m_ with the resulting model.
    if (settle) {
      Cmd cmd = takeEpisodeHighlightCmd(m_);
      m_ = testing::Settle(m_, cmd);
    }
  }
  // Tests that press keys call this first, so that the keys reach the episode workspace. Those
  // that need a settings file write it before this call.
  void Open() {
    Cmd cmd = switchToEpisodes(m_);
    m_ = testing::Settle(m_, cmd);
  }
  std::string Shown() { return episodeWorkspace(m_).episodeFileViewport.View(); }
  std::string ConfigPath() { return home_.path() + "/.quirn/config.json"; }

  // Declared before m_ because members are built in that order: the temporary home exists by the
  // time the model is made, and outlives it.
  testsupport::TempHome home_;
  Model m_ = Screen(100, 40);
};

TEST_F(EpisodePreviewTest, EscapeBytesInAFileAreShownNotSent) {
  // The content holds two terminal sequences, one that sets the window title (ESC ] 0 ; … BEL) and
  // one that clears the screen (ESC [ 2 J). Both must come out as visible text.
  Preview("evil.txt", "title\x1b]0;pwned\x07 and \x1b[2J\n");
  const std::string shown = Shown();
  EXPECT_THAT(shown, HasSubstr("\\x1b]0;pwned\\x07"));
  EXPECT_THAT(shown, HasSubstr("\\x1b[2J"));
  // The check names the whole start of the title sequence, not a bare ESC, since the view may hold
  // escape codes of its own for colours.
  EXPECT_THAT(shown, Not(HasSubstr("\x1b]0;")));
  EXPECT_THAT(shown, Not(HasSubstr("\x07")));
}

TEST_F(EpisodePreviewTest, TogglingLineNumbersReusesTheHighlighting) {
  Open();
  Preview("src/a.c", "int main(void) {\n  return 0;\n}\n");
  // Read after the first preview has settled, so its run is already counted. The count takes no
  // model, so the test compares differences and not absolute values.
  const int runs = highlightRunsForTesting();
  EXPECT_THAT(term::StripAnsi(Shown()), Not(HasSubstr("1 │ int main")));
  m_ = testing::Press(m_, {"n"});
  EXPECT_EQ(episodeWorkspace(m_).episodeStatus, "Line numbers on");
  EXPECT_THAT(term::StripAnsi(Shown()), HasSubstr("1 │ int main"));
  m_ = testing::Press(m_, {"n"});
  EXPECT_EQ(episodeWorkspace(m_).episodeStatus, "Line numbers off");
  EXPECT_EQ(highlightRunsForTesting(), runs);
  // Other content under the same path is highlighted anew.
  Preview("src/a.c", "int other;\n");
  EXPECT_EQ(highlightRunsForTesting(), runs + 1);
}

TEST_F(EpisodePreviewTest, APreviewShowsPlainTextUntilItsHighlightingArrives) {
  const std::string code = "int main(void) {\n  return 0;\n}\n";
  // The highlighting is left unsettled, so what the viewport shows now is the plain stage.
  Preview("src/a.c", code, false);
  EXPECT_THAT(Shown(), Not(HasSubstr("38;05;")));
  EXPECT_THAT(term::StripAnsi(Shown()), HasSubstr("return 0;"));
  // Taken but not run yet; it is delivered further down, after the preview has moved to another
  // file.
  Cmd for_a = takeEpisodeHighlightCmd(m_);
  ASSERT_TRUE(for_a);
  // Asked for once, however often the preview is drawn again.
  refreshEpisodePreviewContent(m_);
  EXPECT_FALSE(takeEpisodeHighlightCmd(m_));

  // The user has moved on to another file when a.c's colours arrive: they
  // are kept for later and the preview stays as it is.
  Preview("src/b.txt", "plain words\n", false);
  // Taken before a.c's result is delivered, so both files have a highlighting under way at the
  // same time.
  Cmd for_b = takeEpisodeHighlightCmd(m_);
  m_ = testing::Settle(m_, for_a);
  EXPECT_THAT(term::StripAnsi(Shown()), HasSubstr("plain words"));
  m_ = testing::Settle(m_, for_b);
  Preview("src/a.c", code, false);
  // No command waits because a.c's late result was cached under its path and content, and the
  // colours show at once.
  EXPECT_FALSE(takeEpisodeHighlightCmd(m_));
  EXPECT_THAT(Shown(), HasSubstr("38;05;"));
}

TEST_F(EpisodePreviewTest, TheLineNumberToggleKeepsTheRestOfTheSettings) {
  ASSERT_TRUE(base::MakeDirs(home_.path() + "/.quirn", 0700));
  // The settings hold a key the program does not know, a section it does not touch here, and pins
  // out of alphabetical order. A save that rebuilt the file from known fields, or sorted the list,
  // would fail the checks below.
  const std::string before = R"({"llm":{"provider":"x"},"someFutureSetting":{"a":1},)"
                             R"("episodeBrowser":{"pinnedEpisodes":["b","a"],"syntaxTheme":"t"}})";
  ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), before, 0600));
  Open();
  m_ = testing::Press(m_, {"n"});
  EXPECT_EQ(episodeWorkspace(m_).episodeStatus, "Line numbers on");
  const auto after = base::json::Json::parse(base::ReadFile(ConfigPath()).value());
  EXPECT_EQ(after["llm"]["provider"], "x");
  EXPECT_EQ(after["someFutureSetting"]["a"], 1);
  EXPECT_EQ(after["episodeBrowser"]["pinnedEpisodes"], base::json::Json::parse(R"(["b","a"])"));
  EXPECT_EQ(after["episodeBrowser"]["syntaxTheme"], "t");
  EXPECT_EQ(after["episodeBrowser"]["showLineNumbers"], true);

  // The next visit starts from the saved flag.
  Model fresh = Screen(100, 40);
  (void)switchToEpisodes(fresh);
  EXPECT_TRUE(episodeWorkspace(fresh).showLineNumbers);
}

TEST_F(EpisodePreviewTest, AnUnreadableSettingsFileIsLeftAsItIs) {
  ASSERT_TRUE(base::MakeDirs(home_.path() + "/.quirn", 0700));
  // Both closing braces are missing, so this cannot be parsed as JSON. Saving over it would lose
  // what the user wrote.
  const std::string broken = "{\"llm\": {\"provider\": \"x\"";
  ASSERT_TRUE(base::WriteFileAtomic(ConfigPath(), broken, 0600));
  Open();
  m_ = testing::Press(m_, {"n"});
  EXPECT_THAT(episodeWorkspace(m_).episodeStatus,
              ::testing::StartsWith("Line numbers not saved: "));
  // The flag still changes on screen.
  EXPECT_TRUE(episodeWorkspace(m_).showLineNumbers);
  // Compared as raw text, so even a reformatted copy would fail.
  EXPECT_EQ(base::ReadFile(ConfigPath()).value(), broken);
}

TEST_F(EpisodePreviewTest, AFileOnlyOnOneSideIsDiffedAgainstNothing) {
  episode::EpisodeDiff diff;
  diff.Left = "feature";
  diff.Right = "main";
  // The file has text on the left and nothing on the right. The labels must tell a missing side
  // from an empty file, hence "main (<absent>)" next to "feature (source)".
  episode::FileDiff file{"new.txt", "fresh\x1b[31m\n", "", true, false};
  enterEpisodeDiff(m_, diff, &file);
  const EpisodeWorkspace& ws = episodeWorkspace(m_);
  ASSERT_TRUE(ws.episodeSplitDiff);
  EXPECT_TRUE(ws.episodeDiffMode);
  EXPECT_EQ(ws.episodeSplitDiff->LeftLabel, "feature (source)");
  EXPECT_EQ(ws.episodeSplitDiff->RightLabel, "main (<absent>)");
  EXPECT_EQ(ws.episodeStatus, "Diff • new.txt");
  // The diff may colour its own output, so the test looks for the file's colour code together with
  // the line break that followed it.
  EXPECT_THAT(ws.episodeSplitDiff->Content, Not(HasSubstr("\x1b[31m\n")));
  EXPECT_THAT(term::StripAnsi(viewEpisodes(m_)), HasSubstr("Diff • new.txt"));
}

}  // namespace
}  // namespace quirn::tui
