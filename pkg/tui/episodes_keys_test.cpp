/*
 * Drives the episode workspace with key presses against a fake daemon and checks the focus, the
 * status line, the loaded file and the exact daemon calls. The fixture opens the screen, lets the
 * opening replies settle and clears the call log, so a test sees just the calls its own keys
 * cause. Press feeds keys and lets their commands finish, while Step stops after one message,
 * which lets a test hold a reply back and deliver it late. Tests with a table of cases call SetUp
 * again for each case; that builds a new model but keeps the same fake, so replies set earlier
 * remain unless overwritten.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/term/width.h"
#include "pkg/tui/episodes.h"
#include "pkg/tui/episodes_view.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/testing/lines.h"
#include "tests/support/temp_home.h"

namespace quirn::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Press;

episode::Metadata Meta(const std::string& name) {
  episode::Metadata m;
  m.Name = name;
  m.Status = "active";
  return m;
}

// Each path gets the same content; left empty, it makes a listing like the one the screen loads
// first, which carries no contents.
episode::EpisodeSnapshot Snapshot(const std::string& name, const std::vector<std::string>& paths,
                                  const std::string& content = "") {
  episode::EpisodeSnapshot s;
  s.Episode = name;
  for (const auto& p : paths) s.Files.push_back({p, 1, content, 0});
  return s;
}

// The workspace opened on "main" (active) beside "feature"; main holds
// docs/guide.md, notes.txt and readme.md, and the tree starts on the folder.
class EpisodeKeysTest : public ::testing::Test {
 protected:
  // Replies are keyed by episode and path, and an empty path stands for the whole listing. Because
  // table tests call this again, it sets the list and the previews anew and so undoes what an
  // earlier case put there.
  void SetUp() override {
    client::EpisodeListResponse list;
    list.Active = "main";
    list.Episodes = {Meta("main"), Meta("feature")};
    fake_->episodeList = list;
    fake_->episodeSnapshots[{"main", ""}] =
        Snapshot("main", {"docs/guide.md", "notes.txt", "readme.md"});
    fake_->episodeSnapshots[{"feature", ""}] = Snapshot("feature", {"x.txt"});
    for (const char* path : {"docs/guide.md", "notes.txt", "readme.md", "x.txt"}) {
      // The content is the path with "!" added, so an expected text such as "notes.txt!" also
      // proves which file was fetched.
      fake_->episodeSnapshots[{"main", path}] = Snapshot("main", {path}, std::string(path) + "!");
    }
    episode::EpisodeDiff none;
    none.Left = none.Right = "main";
    // The summary of main against itself, which the screen asks for on opening: no file differs.
    fake_->episodeDiffs[{"main", ""}] = none;
    fake_->episodeSwitches["main"] = Status();
    fake_->episodeSwitches["feature"] = Status();
    // An empty preview is a successful answer that names no files; it gives the questions their
    // "No file on disk is overwritten or removed."
    fake_->episodeSwitchPreviews["main"] = client::EpisodePreview{};
    fake_->episodeSwitchPreviews["feature"] = client::EpisodePreview{};
    fake_->episodeIntegratePreviews["feature"] = client::EpisodePreview{};
    m_ = NewModel(fake_, base::Context::Background(), {});
    Cmd cmd = switchToEpisodes(m_);
    // The list has to arrive before the snapshot can be asked for, and the tree is built from the
    // snapshot, so the replies are run through to the end here.
    m_ = testing::Settle(m_, cmd);
    ASSERT_TRUE(ws().episodeFileTree);
    fake_->ClearCalls();
  }
  // Looked up on each use, because Press returns a model that replaces m_.
  EpisodeWorkspace& ws() { return episodeWorkspace(m_); }
  // Needs a tree with a selected node. The result may be a folder, such as "docs".
  std::string Selected() { return ws().episodeFileTree->CurrentNode()->Path; }

  // Declared before the model, so the temporary home exists first and goes last; "n" saves a
  // preference while a test runs.
  testsupport::TempHome home_;
  std::shared_ptr<testing::FakeDaemonClient> fake_ = std::make_shared<testing::FakeDaemonClient>();
  Model m_;
};

// The fixture has a tree, so the files pane is part of the round; without one, tab would go
// straight from the tabs to the preview.
TEST_F(EpisodeKeysTest, TabCyclesThePanes) {
  EXPECT_EQ(ws().episodeFocus, kEpisodeTabsPane);
  m_ = Press(m_, {"tab"});
  EXPECT_EQ(ws().episodeFocus, kEpisodeFilesPane);
  m_ = Press(m_, {"tab"});
  EXPECT_EQ(ws().episodeFocus, kEpisodePreviewPane);
  m_ = Press(m_, {"tab"});
  EXPECT_EQ(ws().episodeFocus, kEpisodeTabsPane);
}

TEST_F(EpisodeKeysTest, MovingOntoAFileFetchesItOnceThenShowsItFromTheCache) {
  // The rows are docs (open), docs/guide.md, notes.txt and readme.md, so one step down from the
  // folder reaches the guide.
  m_ = Press(m_, {"tab", "down"});
  EXPECT_EQ(Selected(), "docs/guide.md");
  EXPECT_EQ(ws().episodeFileContent, "docs/guide.md!");
  m_ = Press(m_, {"down", "up"});
  EXPECT_EQ(ws().episodeFilePath, "docs/guide.md");
  // Three files were visited, guide, notes and guide again, but there are two fetches: the second
  // visit to the guide is answered from the cache.
  EXPECT_THAT(fake_->Calls(), ElementsAre("EpisodeSnapshot main content=true docs/guide.md",
                                          "EpisodeSnapshot main content=true notes.txt"));
}

TEST_F(EpisodeKeysTest, JumpKeysInTheFileListPreviewTheFileReached) {
  m_ = Press(m_, {"tab", "end"});
  EXPECT_EQ(Selected(), "readme.md");
  EXPECT_EQ(ws().episodeFileContent, "readme.md!");
  m_ = Press(m_, {"home"});
  EXPECT_EQ(Selected(), "docs");
  // "G" goes to the last row and "pgup" back to the first, since the four rows fit on one page.
  m_ = Press(m_, {"G", "pgup"});
  EXPECT_EQ(Selected(), "docs");
  m_ = Press(m_, {"pgdown"});
  EXPECT_EQ(Selected(), "readme.md");
  // readme.md is reached three times and fetched once, and stopping on the folder fetches nothing.
  EXPECT_THAT(fake_->Calls(), ElementsAre("EpisodeSnapshot main content=true readme.md"));
}

TEST_F(EpisodeKeysTest, ActionStatusTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string status;
  } cases[] = {
      {"diff from the tabs pane, a file selected",
       {"tab", "down", "tab", "tab", "d"},
       "Focus files pane (tab) to diff"},
      {"diff on a folder", {"tab", "d"}, "Select a file to diff"},
      {"line numbers", {"n"}, "Line numbers on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case on the tabs pane with the folder selected. The first case then walks to
    // docs/guide.md and tabs on round to the tabs pane, so a file is selected but the focus is
    // wrong for a diff.
    SetUp();
    m_ = Press(m_, c.keys);
    EXPECT_EQ(ws().episodeStatus, c.status);
  }
}

TEST_F(EpisodeKeysTest, SwitchOnTheAllEpisodesTabActsOnThePreviewedEpisode) {
  // main, feature, then the picker tab.
  m_ = Press(m_, {"right", "right"});
  // The empty name is what makes the action fall back to the previewed episode.
  ASSERT_EQ(ws().episodeTabBar->Current(), "");
  m_ = Press(m_, {"s"});
  EXPECT_EQ(ws().episodeStatus,
            "Switch workspace to main? No file on disk is overwritten or removed. (y/n)");
  // Only the question's preview: nothing is switched before the answer.
  EXPECT_THAT(fake_->Calls(), ElementsAre("EpisodeSwitchPreview main"));
  fake_->ClearCalls();
  m_ = Press(m_, {"y"});
  // The switch, then the list and the previewed snapshot again.
  const auto calls = fake_->Calls();
  // Checked before the iterators below step three calls in; further fetches may follow, and their
  // order is not fixed here.
  ASSERT_GE(calls.size(), 3u);
  // The order matters: the list is read after the switch, so it reports the new active episode.
  // The last entry ends in a space because its path is empty.
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 3),
              ElementsAre("EpisodeSwitch main", "EpisodeList archived=false",
                          "EpisodeSnapshot main content=false "));
}

TEST_F(EpisodeKeysTest, SwitchAndIntegrateAskFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string status;
    std::vector<std::string> calls;
  } cases[] = {
      {"integrate, yes", {"right", "i", "y"}, "", {"EpisodeIntegrateApply feature  auto"}},
      {"integrate, no", {"right", "i", "n"}, "Cancelled", {}},
      {"switch, another key", {"right", "s", "q"}, "Cancelled", {}},
      {"the active episode into itself", {"i"}, "main is already the active episode", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Set after SetUp so that "yes" gets a successful reply; a failed one would not bring the
    // fetches that follow.
    fake_->episodeIntegrations["feature"] = episode::ApplyReport{};
    // Holds the last key back, so the question can be looked at before it is answered.
    m_ = Press(m_, {c.keys.begin(), c.keys.end() - 1});
    // The one-key case is refused at once and never asks, so there is no question to check.
    if (c.keys.size() > 1) {
      EXPECT_THAT(ws().episodeStatus,
                  ::testing::EndsWith("? No file on disk is overwritten or removed. (y/n)"));
      // Only the question's preview so far.
      const auto asked = fake_->Calls();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_THAT(asked[0], ::testing::StartsWith("Episode"));
      // Fits the preview call of a switch as well as that of an integration; the name shows that
      // it asks about the focused tab, not the active episode.
      EXPECT_THAT(asked[0], ::testing::HasSubstr("Preview feature"));
      fake_->ClearCalls();
    }
    m_ = Press(m_, {c.keys.back()});
    // One case answers with "q", which must cancel the question and not quit the program.
    EXPECT_FALSE(m_.quitting);
    const auto calls = fake_->Calls();
    // Compares just the leading calls, as a successful action is followed by fetches. The min
    // keeps the range inside the log when fewer calls came, and the comparison then fails as it
    // should.
    EXPECT_EQ(std::vector(calls.begin(), calls.begin() + std::min(calls.size(), c.calls.size())),
              c.calls);
    // A reply that worked is followed by fresh fetches, whose status shows last.
    if (c.calls.empty()) {
      EXPECT_THAT(calls, IsEmpty());
      EXPECT_EQ(ws().episodeStatus, c.status);
    }
  }
  // The question names both episodes.
  SetUp();
  m_ = Press(m_, {"right", "i"});
  EXPECT_EQ(ws().episodeStatus,
            "Integrate feature into main? No file on disk is overwritten or removed. (y/n)");
}

// Builds the daemon's answer to a question. Each loss pairs a path with the place its content is
// kept: an episode's name for its history, or the backup directory.
client::EpisodePreview Preview(std::vector<client::TreeLoss> overwritten,
                               std::vector<client::TreeLoss> removed,
                               std::vector<std::string> skipped = {}) {
  client::EpisodePreview p;
  p.Overwritten = std::move(overwritten);
  p.Removed = std::move(removed);
  p.Skipped = std::move(skipped);
  return p;
}

// The question before a switch or an integration names what it overwrites
// and removes on disk, the first few by name, and where their content is
// kept; without the daemon's answer it says it could not list them.
TEST_F(EpisodeKeysTest, TheQuestionNamesTheFilesItOverwritesOrRemovesAndWhereTheyAreKept) {
  const client::TreeLoss in_main_a{"a.txt", "main"}, in_main_b{"b.txt", "main"},
      in_main_c{"src/c.py", "main"}, in_main_d{"d.txt", "main"}, gone{"gone.txt", "main"},
      backed_up{"notes.txt", ".quirn/backups"};
  // Names stop after three: four overwritten files read as three names "and 1 more". When one of
  // two lost files is kept in the backups and the other in main's history, the question tells the
  // two apart by count.
  const struct {
    const char* name;
    const char* key;
    std::optional<client::EpisodePreview> preview;  // none: the daemon fails
    std::string question;
  } cases[] = {
      {"a switch, several files", "s",
       Preview({in_main_a, in_main_b, in_main_c, in_main_d}, {gone}),
       "Switch workspace to feature? Overwrites 4 file(s): a.txt, b.txt, src/c.py and 1 more; "
       "removes 1 file(s): gone.txt. Their content stays in main's history. (y/n)"},
      {"an integration, one edit not yet recorded", "i",
       Preview({backed_up}, {gone}, {"x.txt", "y.txt"}),
       "Integrate feature into main? Overwrites 1 file(s): notes.txt; removes 1 file(s): "
       "gone.txt. 1 not yet recorded: backed up to .quirn/backups first; the rest stays in "
       "main's history. Skips 2 file(s). (y/n)"},
      {"an integration, only a backup", "i", Preview({backed_up}, {}),
       "Integrate feature into main? Overwrites 1 file(s): notes.txt. Its content is backed up "
       "to .quirn/backups first. (y/n)"},
      {"an escape in a name is shown, not sent", "s", Preview({{"evil\x1b[2J.txt", "main"}}, {}),
       "Switch workspace to feature? Overwrites 1 file(s): evil\\x1b[2J.txt. Its content "
       "stays in main's history. (y/n)"},
      {"the daemon cannot say", "s", std::nullopt,
       "Switch workspace to feature? Could not list the files it changes: preview switch: "
       "unknown episode. (y/n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Both tables get the same answer, and the key of the case decides which one is read. The
    // failure is set for the switch alone, since the failing case presses "s".
    if (c.preview) {
      fake_->episodeSwitchPreviews["feature"] = *c.preview;
      fake_->episodeIntegratePreviews["feature"] = *c.preview;
    } else {
      fake_->episodeSwitchPreviews["feature"] = Fail("preview switch: unknown episode");
    }
    m_ = Press(m_, {"right", c.key});
    EXPECT_EQ(ws().episodeStatus, c.question);
    // The question is on screen whole, wrapped to the window.
    m_.width = 80;
    // Styling is stripped so that the widths and the text compared below are those the user sees.
    const std::string screen = term::StripAnsi(viewEpisodes(m_));
    for (const std::string& line : testing::Lines(screen)) EXPECT_LE(term::StringWidth(line), 80);
    // Undoes the wrapping: each line loses its padding and is joined to the next by one space, so
    // a sentence broken over two lines can be found again.
    std::string joined;
    for (const std::string& line : testing::Lines(screen)) {
      std::string_view t = line;
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      joined += std::string(t) + " ";
    }
    // The end of the question is what a line cut short would lose, so its last 30 characters are
    // looked for. A question shorter than that would make substr throw; the ones above are all
    // longer.
    EXPECT_THAT(joined, ::testing::HasSubstr(c.question.substr(c.question.size() - 30)));
    // The answer is still the question's: yes acts, with the names known.
    fake_->ClearCalls();
    // Also run for the case where the daemon failed: a missing list of files does not block the
    // answer.
    m_ = Press(m_, {"y"});
    // The key is compared as a std::string because two char pointers would be compared by address.
    // Contains is enough, as fetches may follow the action.
    EXPECT_THAT(fake_->Calls(), ::testing::Contains(::testing::StartsWith(
                                    c.key == std::string("s") ? "EpisodeSwitch feature"
                                                              : "EpisodeIntegrateApply feature")));
  }
}

// A preview that arrives after the question was answered, or for another
// question, changes nothing.
TEST_F(EpisodeKeysTest, ALatePreviewDoesNotBringBackItsQuestion) {
  fake_->episodeSwitchPreviews["feature"] = Preview({{"a.txt", "main"}}, {});
  m_ = Press(m_, {"right"});
  // Step handles the "s" but leaves the reply of its command undelivered, so the question is seen
  // while it is still waiting for the preview.
  auto [question, preview] = testing::Step(m_, testing::Key("s"));
  m_ = question;
  ASSERT_NE(preview.Find<episodePreviewMsg>(), nullptr);
  EXPECT_EQ(ws().episodeStatus,
            "Switch workspace to feature? Checking the files it changes... (y/n)");
  m_ = Press(m_, {"n"});
  ASSERT_EQ(ws().episodeStatus, "Cancelled");
  // The held reply arrives after "n". With no question pending it must neither reopen one nor
  // replace "Cancelled".
  m_ = testing::Step(m_, *preview.Find<episodePreviewMsg>()).first;
  EXPECT_EQ(ws().episodeStatus, "Cancelled");
  EXPECT_FALSE(ws().episodeConfirm);

  // A preview of the switch does not fill the question of an integration.
  m_ = Press(m_, {"i"});
  // By now the integration's own empty preview has been applied. The old reply names the same
  // episode, so only its integrate flag tells it apart; if it were taken, the question would list
  // a.txt.
  m_ = testing::Step(m_, *preview.Find<episodePreviewMsg>()).first;
  EXPECT_EQ(ws().episodeStatus,
            "Integrate feature into main? No file on disk is overwritten or removed. (y/n)");
}

// The integration's result names what it skipped, not only that it ran.
TEST_F(EpisodeKeysTest, TheIntegrationNamesTheFilesItSkipped) {
  episode::ApplyReport report;
  report.Applied = {{"a.txt", "modify", {}, {}}, {"b.txt", "create", {}, {}}};
  // Given without reasons, so the summary falls back to one reason shared by both files.
  report.Skipped = {"src/both.py", "notes.txt"};
  fake_->episodeIntegrations["feature"] = report;
  m_ = Press(m_, {"right", "i", "y"});
  EXPECT_EQ(integrateSummary("feature", report),
            "Integrated feature into workspace (2 file(s) applied); skipped 2, changed on both "
            "sides or already the same: src/both.py, notes.txt");
  // An empty report still gives a count of zero, and the part about skipped files is left out.
  EXPECT_EQ(integrateSummary("feature", episode::ApplyReport{}),
            "Integrated feature into workspace (0 file(s) applied)");
  EXPECT_THAT(fake_->Calls(), ::testing::Contains("EpisodeIntegrateApply feature  auto"));
}

// With the daemon's reasons, each skipped file says its own.
TEST_F(EpisodeKeysTest, EachSkippedFileOfAnIntegrationSaysWhy) {
  episode::ApplyReport report;
  report.Applied = {{"a.txt", "modify", {}, {}}};
  report.Skipped = {"src/both.py", "notes.txt"};
  // With these entries each name is followed by its own reason in brackets, in place of the shared
  // one.
  report.SkippedFiles = {{"src/both.py", "changed in both feature and main; needs a decision"},
                         {"notes.txt", "already the same in main"}};
  fake_->episodeIntegrations["feature"] = report;
  m_ = Press(m_, {"right", "i", "y"});
  const std::string want =
      "Integrated feature into workspace (1 file(s) applied); skipped 2: src/both.py (changed "
      "in both feature and main; needs a decision), notes.txt (already the same in main)";
  EXPECT_EQ(integrateSummary("feature", report), want);
  // The result stays on the status line through the refetch it brings.
  EXPECT_EQ(ws().episodeStatus, want);

  // What the tree got otherwise is said before the skipped files.
  report.Backups = {{"a.txt", "/p/.quirn/backups/a.txt.20261219-200000.backup", ""}};
  report.NotWritten = {{"big.bin", "", "over the size limit"}};
  EXPECT_EQ(integrateSummary("feature", report),
            "Integrated feature into workspace (1 file(s) applied); backed up 1: a.txt to "
            "/p/.quirn/backups/a.txt.20261219-200000.backup; not written on disk 1: big.bin (over "
            "the size limit); skipped 2: src/both.py (changed in both feature and main; needs a "
            "decision), notes.txt (already the same in main)");
}

// The letters of "notes" include "n" and "s", which would otherwise toggle line numbers and ask
// for a switch.
TEST_F(EpisodeKeysTest, TheSearchFieldTakesTypedTextAndEscClosesItFirst) {
  m_ = Press(m_, {"tab", "/"});
  ASSERT_TRUE(ws().fileSearch->Active());
  // Letters that are also keys of the shell and the screen are text here.
  m_ = Press(m_, {"n", "o", "t", "e", "s"});
  EXPECT_FALSE(m_.quitting);
  EXPECT_EQ(ws().fileSearch->Query(), "notes");
  EXPECT_EQ(ws().fileSearch->Matches(), 1);
  EXPECT_EQ(Selected(), "notes.txt");
  EXPECT_EQ(ws().episodeFilePath, "notes.txt");
  EXPECT_FALSE(ws().showLineNumbers);
  // One fetch for five letters: "n" already rules out docs/guide.md and readme.md, and the later
  // letters stay on the same file.
  EXPECT_THAT(fake_->Calls(), ElementsAre("EpisodeSnapshot main content=true notes.txt"));
  // Goes into the query, which then matches nothing; it must not quit the program.
  m_ = Press(m_, {"q"});
  EXPECT_FALSE(m_.quitting);

  // The first esc closes the field and empties the query but stays on the screen; the next one,
  // with nothing left to close, goes to the main menu.
  m_ = Press(m_, {"esc"});
  EXPECT_FALSE(ws().fileSearch->Active());
  EXPECT_EQ(ws().fileSearch->Query(), "");
  EXPECT_EQ(m_.view, kEpisodesView);
  m_ = Press(m_, {"esc"});
  EXPECT_EQ(m_.view, kMainMenuView);
  EXPECT_EQ(ws().episodeStatus, "");
}

TEST_F(EpisodeKeysTest, SearchingWithoutASnapshotSaysWhatIsMissing) {
  // Taken away by hand, as the fixture has already loaded one.
  ws().episodeSnapshot.reset();
  m_ = Press(m_, {"/"});
  EXPECT_EQ(ws().episodeStatus, "Load an episode before searching");
  // The field can be read here because "/" creates it before looking for a snapshot; it is just
  // not activated.
  EXPECT_FALSE(ws().fileSearch->Active());
}

TEST_F(EpisodeKeysTest, RightOnAFileFocusesThePreviewAndOnAFolderExpandsIt) {
  m_ = Press(m_, {"tab", "left"});
  // The folder is open: left closes it and keeps the focus.
  EXPECT_EQ(ws().episodeFocus, kEpisodeFilesPane);
  // The first left was used up by the folder, which is why the focus has not moved to the tabs.
  EXPECT_FALSE(ws().episodeFileTree->CurrentNode()->Expanded);
  m_ = Press(m_, {"right"});
  EXPECT_TRUE(ws().episodeFileTree->CurrentNode()->Expanded);
  EXPECT_EQ(ws().episodeFocus, kEpisodeFilesPane);
  // A file has nothing to expand, so the tree declines the key and the focus moves on to the
  // preview.
  m_ = Press(m_, {"down", "right"});
  EXPECT_EQ(ws().episodeFocus, kEpisodePreviewPane);
  m_ = Press(m_, {"left"});
  EXPECT_EQ(ws().episodeFocus, kEpisodeFilesPane);
}

TEST_F(EpisodeKeysTest, ThePickerChoosesAnEpisodeAndKeepsOpenOnNoMatch) {
  // The picker tab, then enter.
  m_ = Press(m_, {"right", "right", "enter"});
  ASSERT_TRUE(ws().episodePickerActive);
  // "zz" matches neither episode, so both presses of enter find no row and the picker stays open.
  m_ = Press(m_, {"/", "z", "z", "enter", "enter"});
  EXPECT_TRUE(ws().episodePickerActive);
  m_ = Press(m_, {"esc"});
  EXPECT_FALSE(ws().episodePickerActive);
  EXPECT_EQ(ws().episodeStatus, "Picker closed");

  // Enter on the same tab opens the picker again on the previewed episode, main; one step down is
  // feature, so the earlier filter must be gone.
  m_ = Press(m_, {"enter", "down", "enter"});
  EXPECT_FALSE(ws().episodePickerActive);
  EXPECT_EQ(ws().episodePreview, "feature");
  // The choice has to load the episode as well as name it.
  EXPECT_EQ(ws().episodeSnapshot->Episode, "feature");
}

TEST_F(EpisodeKeysTest, DiffModeIsLeftByEscAndTheDiffKey) {
  episode::EpisodeDiff diff;
  diff.Left = "main";
  diff.Right = "feature";
  diff.Files = {{"notes.txt", "a\n", "b\n", true, true}};
  // Keyed by the previewed episode and the one file, as "d" asks for a single file's diff; the
  // entry with the empty path is the summary.
  fake_->episodeDiffs[{"main", "notes.txt"}] = diff;
  m_ = Press(m_, {"tab", "down", "down"});
  ASSERT_EQ(Selected(), "notes.txt");
  // The second round enters diff mode again from where the first left it, so it also shows that
  // leaving keeps the focus and the selected file.
  for (const char* leave : {"esc", "d"}) {
    SCOPED_TRACE(leave);
    m_ = Press(m_, {"d"});
    ASSERT_TRUE(ws().episodeDiffMode);
    EXPECT_EQ(ws().episodeStatus, "Diff • notes.txt");
    m_ = Press(m_, {leave});
    EXPECT_FALSE(ws().episodeDiffMode);
    EXPECT_EQ(ws().episodeStatus, "Diff mode exited");
    // Esc is also the key that goes back to the menu, so leaving the diff must use it up.
    EXPECT_EQ(m_.view, kEpisodesView);
  }
}

}  // namespace
}  // namespace quirn::tui
