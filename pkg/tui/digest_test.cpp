// The digest model and its texts: the picker, form and detail keys, the
// session aggregation and the file list, and the frames of the picker,
// the form, the list and the detail with its body (styling stripped).
#include "pkg/tui/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/diff.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/lines.h"

namespace quirn::tui {
namespace {

using client::DigestDetail;
using client::DigestFileChange;
using client::SessionEnrichment;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using testing::Lines;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Drives a DigestModel through Update with key messages, then checks its public fields, the
// messages its returned commands yield and the text it draws. The builders below give sessions,
// exchanges and digests fixed ids and times, and the fixture pins the clock, time zone and color
// profile so that ages and dates in the expected frames never vary. Many tests set the mode and
// fields by hand instead of walking there by keys. The detail's file list is derived from the
// digest and the filter, so both must be in place before initDetailViewport or rebuildFileList
// runs.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

// The start lies two hours before kNow, which is where every "2 hours ago" in the picker frames
// comes from. Tests that sum exchanges pass their own count; the others get 1.
SessionEnrichment Session(const std::string& id, const std::string& title, int64_t exchanges = 1) {
  SessionEnrichment s;
  s.SessionID = id;
  s.Title = title;
  s.ExchangeCount = exchanges;
  s.StartedAt = kNow - std::chrono::hours(2);
  return s;
}

// The type is free text and is not tied to the digest list the file is later put in. TheDetailBody
// relies on this to place a "renamed" file among the deleted ones.
DigestFileChange File(const std::string& path, const std::string& type,
                      std::vector<std::string> exchanges = {}) {
  DigestFileChange f;
  f.FilePath = path;
  f.ChangeType = type;
  f.ExchangeIDs = std::move(exchanges);
  return f;
}

client::DigestSession DigestSessionOf(const std::string& id, const std::string& title,
                                      int64_t exchanges, int64_t files) {
  client::DigestSession s;
  s.SessionID = id;
  s.Title = title;
  s.ExchangeCount = exchanges;
  s.FileCount = files;
  return s;
}

// The id "dg-1" and the author ann@box are repeated as literals in the expected messages and
// bodies, so a change here has to be made there too.
DigestDetail Digest(const std::string& status) {
  DigestDetail d;
  d.DigestID = "dg-1";
  d.Title = "Week one";
  d.Status = status;
  // Engaged with default counts so that tests can write through d.Summary-> directly;
  // dereferencing an empty optional would be undefined behavior.
  d.Summary = client::DigestSummaryInfo{};
  d.CreatedAt = "2026-02-03T10:00:00Z";
  d.CreatedBy = client::DigestActorInfo{"ann", "box"};
  return d;
}

// Styling stripped and each line's trailing blanks dropped.
std::string Plain(const std::string& text) {
  std::string out;
  // A flag is needed because frames begin with blank lines. Testing out.empty() instead would
  // still hold after an empty first line, and the leading line breaks would be lost.
  bool first = true;
  for (const std::string& line : Lines(term::StripAnsi(text))) {
    if (!first) out += "\n";
    first = false;
    // A line of blanks alone gives npos and adds nothing beyond its line break, so empty rows
    // still count in the frame.
    const size_t end = line.find_last_not_of(' ');
    if (end != std::string::npos) out += line.substr(0, end + 1);
  }
  return out;
}

// Fixture whose helpers hand out models by value, each tied to the fixture's own fake clock.
// Detail gives a model that is ready to draw, while Model leaves mode, digest and viewport to the
// test.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forces styled output wherever the tests run. Without it a run with no color terminal could
    // draw plain text, and the check for an escape sequence in a badge would depend on the
    // environment.
    term::SetColorProfile(term::ColorProfile::kANSI256);
    // The last argument overwrites a zone that is already set, so dates come out the same on
    // machines in other zones.
    setenv("TZ", "UTC", 1);
  }

  DigestModel Model(int width = 80, int height = 24) {
    DigestModel d = NewDigestModel(width, height);
    // The model keeps a pointer into the fixture, not into itself, so returning or reassigning the
    // model leaves the pointer valid for the length of the test.
    d.clock = &clock_;
    return d;
  }

  // The model with `digest` shown in the detail.
  DigestModel Detail(const DigestDetail& digest, int width = 80, int height = 40) {
    DigestModel d = Model(width, height);
    d.currentDigest = digest;
    d.mode = kDigestDetail;
    // Comes last because it builds the file list and the body from the digest set above. Fields
    // changed after this call need a key press or a rebuild to show.
    d.initDetailViewport();
    return d;
  }

  // Returns the command of the last key only; commands of earlier keys are dropped without being
  // run. A test that needs the message of a key in the middle must send that key on its own.
  static term::Cmd Press(DigestModel& d, const std::vector<std::string>& keys) {
    term::Cmd last;
    for (const auto& k : keys) last = d.Update(Key(k));
    return last;
  }

  // No test moves it, so each age shown is the exact distance from kNow.
  base::FakeClock clock_{kNow};
};

// A new model's inputs fit its width from the start, not only after a resize.
TEST_F(DigestTest, ANewModelSizesItsInputs) {
  // Both pairs fit the width less 10 with a floor of 0: 100 gives 90, while 6 would give -4 and
  // gives 0.
  for (const auto& [width, input] : {std::pair{100, 90}, std::pair{6, 0}}) {
    const DigestModel d = Model(width, 30);
    EXPECT_EQ(d.width, width);
    EXPECT_EQ(d.height, 30);
    EXPECT_EQ(d.titleInput.Width, input) << width;
    EXPECT_EQ(d.descriptionInput.Width, input) << width;
    EXPECT_FALSE(d.titleInput.Focused());
    EXPECT_FALSE(d.detailReady);
  }
}

// ---- the session picker ----

TEST_F(DigestTest, ThePickerWithNoSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> preselected;
    std::string status;
    // Written as a raw number: 0 when enter is refused and the picker stays, 1 when the form
    // opens.
    int mode;
  };
  for (const Case& c : {Case{"nothing picked", {}, "Please select at least one session", 0},
                        Case{"ids picked on the timeline", {"s-far"}, "", 1}}) {
    SCOPED_TRACE(c.name);
    DigestModel d = Model();
    // Writes the ids straight into the selection, because with no sessions listed there is no row
    // on which a key could toggle them.
    for (const auto& id : c.preselected) d.selectedSessions[id] = true;
    // Moving, toggling and selecting all on an empty list must neither shift the cursor nor add an
    // entry. A toggle that read the row under the cursor without a bounds check would index into
    // an empty vector.
    Press(d, {"up", "down", " ", "x", "a"});
    EXPECT_EQ(d.selectedIdx, 0);
    EXPECT_EQ(d.countSelected(), static_cast<int>(c.preselected.size()));
    EXPECT_EQ(d.Update(Key("enter")), nullptr);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.mode, c.mode);
    // The ids outside the list are passed on.
    EXPECT_EQ(d.GetSelectedSessionIDs(), c.preselected);
  }
}

TEST_F(DigestTest, PickerKeys) {
  DigestModel d = Model();
  d.SetSessions({Session("s1", "One"), Session("s2", "Two"), Session("s3", "Three")});
  // Four steps down over three rows stop at index 2; the cursor neither wraps nor runs past the
  // end.
  Press(d, {"down", "down", "down", "j"});
  EXPECT_EQ(d.selectedIdx, 2);
  // Three steps up from index 2 would reach -1, so the last one has to be held at 0.
  Press(d, {"up", "k", "k"});
  EXPECT_EQ(d.selectedIdx, 0);

  // Space twice leaves a false entry, which does not count.
  Press(d, {" ", " "});
  ASSERT_TRUE(d.selectedSessions.contains("s1"));
  EXPECT_FALSE(d.selectedSessions.at("s1"));
  EXPECT_EQ(d.countSelected(), 0);
  Press(d, {"enter"});
  EXPECT_EQ(d.status, "Please select at least one session");
  EXPECT_EQ(d.mode, kDigestSessionPicker);

  // "a" picks every listed session and keeps other entries; "n" forgets all.
  d.selectedSessions["from-timeline"] = true;
  Press(d, {"a"});
  // Three listed sessions plus the one id that is not in the list make 4. The false entry for s1
  // is turned back to true, not added a second time.
  EXPECT_EQ(d.countSelected(), 4);
  Press(d, {"n"});
  // The map itself is emptied, unlike a toggle, which leaves a false entry behind. The id from
  // outside the list goes as well.
  EXPECT_THAT(d.selectedSessions, IsEmpty());

  // The cursor stood at 0, so "down" puts it on s2 and "x" picks that one, acting just as space
  // does.
  Press(d, {"down", "x", "enter"});
  EXPECT_EQ(d.mode, kDigestCreateForm);
  EXPECT_EQ(d.formStep, 0);
  EXPECT_TRUE(d.titleInput.Focused());
  // The refusal from the earlier enter must not follow the user into the form.
  EXPECT_EQ(d.status, "");
  ASSERT_TRUE(d.aggregation.has_value());
  // Only s2 is picked and it carries the default of one exchange, so the total computed on
  // entering the form is 1, not 3.
  EXPECT_EQ(d.aggregation->TotalExchanges, 1);
}

// Sums exchanges and merges the text lists in the order of the sessions, not of the selection map.
// The unpicked session sits between the two picked ones so that a mistake in skipping it would
// show in both the total and the lists.
TEST_F(DigestTest, TheAggregationKeepsFirstPlacesAndSkipsUnpicked) {
  DigestModel d = Model();
  SessionEnrichment a = Session("a", "A", 3);
  a.Technologies = {"Go", "SQL"};
  a.KeyDecisions = {"Use WAL", "Go"};
  SessionEnrichment off = Session("off", "Off", 100);
  off.Technologies = {"Rust"};
  SessionEnrichment b = Session("b", "B", 4);
  b.Technologies = {"sql", "Go", "Python"};
  b.KeyDecisions = {"Use WAL", "Batch writes"};
  d.SetSessions({a, off, b});
  // "off" has an entry whose value is false, so a check for the mere presence of the key would
  // wrongly count it.
  d.selectedSessions = {{"a", true}, {"off", false}, {"b", true}};
  const SessionAggregation agg = d.aggregateSessions();
  // 3 from "a" and 4 from "b"; the 100 of "off" would make a slip obvious.
  EXPECT_EQ(agg.TotalExchanges, 7);
  // Case counts; technologies and decisions are kept apart.
  EXPECT_THAT(agg.Technologies, ElementsAre("Go", "SQL", "sql", "Python"));
  // "Use WAL" occurs in both sessions and keeps the place it had in the first. "Batch writes" is
  // the only decision that "b" adds.
  EXPECT_THAT(agg.KeyDecisions, ElementsAre("Use WAL", "Go", "Batch writes"));
  EXPECT_THAT(agg.FilesAdded, IsEmpty());

  // With nothing picked the result is zero and empty, although three sessions are still listed.
  d.selectedSessions.clear();
  const SessionAggregation none = d.aggregateSessions();
  EXPECT_EQ(none.TotalExchanges, 0);
  EXPECT_THAT(none.Technologies, IsEmpty());
  EXPECT_THAT(none.KeyDecisions, IsEmpty());
}

// ---- the create form ----

TEST_F(DigestTest, ABlankTitleIsRefusedAtEitherStep) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  // The second case puts text in the description to show that this does not make up for a title of
  // one blank. In the third, two steps back over two fields land on the title again, which was
  // never typed in.
  for (const Case& c : {Case{"enter on the title", {" ", " ", "enter"}},
                        Case{"tab, then enter on the description", {" ", "tab", "d", "enter"}},
                        Case{"shift+tab twice, then enter", {"shift+tab", "shift+tab", "enter"}}}) {
    SCOPED_TRACE(c.name);
    DigestModel d = Model();
    d.mode = kDigestCreateForm;
    // Setting the mode by hand skips the picker's enter, which is what focuses the title, so the
    // test does it here.
    d.titleInput.Focus();
    EXPECT_EQ(Press(d, c.keys), nullptr);
    EXPECT_EQ(d.status, "Title is required");
    EXPECT_EQ(d.formStep, 0);
    EXPECT_TRUE(d.titleInput.Focused());
    EXPECT_FALSE(d.descriptionInput.Focused());
  }
}

// Walks the form from title to description to the create message, then repeats the message with a
// snapshot range, and finally checks what esc resets.
TEST_F(DigestTest, TheFormCreatesWithTrimmedTextsAndForgetsOnEsc) {
  DigestModel d = Model();
  d.SetSessions({Session("s1", "One")});
  d.selectedSessions["s1"] = true;
  d.mode = kDigestCreateForm;
  d.titleInput.Focus();
  // q, B and E are text here.
  Press(d, {" ", "q", "B", "E", " ", "enter"});
  // Enter on a title that is filled in moves on to the description; only the second enter asks for
  // the digest.
  EXPECT_EQ(d.formStep, 1);
  EXPECT_TRUE(d.descriptionInput.Focused());
  Press(d, {"w", "h", "y", " "});
  // Update sets the status at once, while the create message appears only when the returned
  // command is run. The result is kept in a variable because Find hands back a pointer to a
  // message that is read afterwards.
  const auto ran = testing::Run(d.Update(Key("enter")));
  EXPECT_EQ(d.status, "Creating digest...");
  ASSERT_EQ(ran.msgs.size(), 1u);
  const auto* ready = ran.Find<digestCreateReadyMsg>();
  ASSERT_NE(ready, nullptr);
  // Typed as blank, q, B, E, blank: the blanks at both ends go. A title is refused when nothing is
  // left after that.
  EXPECT_EQ(ready->Title, "qBE");
  EXPECT_EQ(ready->Description, "why");
  EXPECT_THAT(ready->SessionIDs, ElementsAre("s1"));
  EXPECT_EQ(ready->BaselineSnapshotID, "");

  // A range is carried, and esc forgets it with both texts.
  d.SetSnapshotRange("snap-a", "snap-b");
  EXPECT_TRUE(d.HasSnapshotRange());
  // Calls the command builder directly, since the enter above has already used up the way through
  // the keys.
  const testing::Ran rangedRan = testing::Run(d.createDigestCmd());
  const auto* ranged = rangedRan.Find<digestCreateReadyMsg>();
  ASSERT_NE(ranged, nullptr);
  EXPECT_EQ(ranged->BaselineSnapshotID, "snap-a");
  EXPECT_EQ(ranged->CurrentSnapshotID, "snap-b");
  EXPECT_THAT(ranged->SessionIDs, IsEmpty());
  // One esc from the second step leaves the whole form instead of stepping back to the title.
  Press(d, {"esc"});
  EXPECT_EQ(d.mode, kDigestSessionPicker);
  EXPECT_EQ(d.formStep, 0);
  EXPECT_EQ(d.GetTitle(), "");
  EXPECT_EQ(d.GetDescription(), "");
  EXPECT_FALSE(d.titleInput.Focused());
  EXPECT_FALSE(d.descriptionInput.Focused());
  EXPECT_FALSE(d.HasSnapshotRange());
  EXPECT_EQ(d.GetBaselineSnapshotID(), "");
  EXPECT_EQ(d.status, "");
}

// ---- the detail ----

TEST_F(DigestTest, StatusKeysActOnlyOnTheirStatuses) {
  struct Case {
    std::string status;
    bool finalizes;        // "F" and "f" open the confirmation
    std::string onA, onR;  // the status "a" and "r" ask for; empty: none
  };
  for (const Case& c : {Case{"draft", true, "", ""}, Case{"finalized", false, "archived", "draft"},
                        Case{"archived", false, "", "draft"}, Case{"odd", false, "", ""}}) {
    for (const char* f : {"F", "f"}) {
      SCOPED_TRACE(c.status + " " + f);
      DigestModel d = Detail(Digest(c.status));
      // A seeded text tells apart a key that was ignored, which leaves "old", from one that opened
      // the confirmation, which clears it.
      d.status = "old";
      EXPECT_EQ(d.Update(Key(f)), nullptr);
      EXPECT_EQ(d.mode, c.finalizes ? kDigestFinalizeConfirm : kDigestDetail);
      EXPECT_EQ(d.recordingDigestID, c.finalizes ? "dg-1" : "");
      EXPECT_EQ(d.status, c.finalizes ? "" : "old");
    }
    // A new model for each key keeps one key's effect from reaching the next check. The wanted
    // status is empty where the key must yield no update message.
    for (const auto& [key, wanted] : {std::pair{"a", c.onA}, std::pair{"r", c.onR}}) {
      SCOPED_TRACE(c.status + " " + key);
      DigestModel d = Detail(Digest(c.status));
      const auto ran = testing::Run(d.Update(Key(key)));
      const auto* asked = ran.Find<digestStatusUpdateMsg>();
      if (wanted.empty()) {
        EXPECT_EQ(asked, nullptr);
      } else {
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->DigestID, "dg-1");
        EXPECT_EQ(asked->NewStatus, wanted);
      }
      // The status itself waits for the daemon.
      EXPECT_EQ(d.currentDigest->Status, c.status);
    }
    // Playing is offered in all four statuses, so there is no case to choose here.
    DigestModel d = Detail(Digest(c.status));
    const testing::Ran played = testing::Run(d.Update(Key("p")));
    const auto* play = played.Find<digestPlayVideoMsg>();
    ASSERT_NE(play, nullptr) << c.status;
    EXPECT_EQ(play->DigestID, "dg-1");
  }
}

TEST_F(DigestTest, EscClearsAFilterFirstThenLeavesForTheList) {
  DigestDetail digest = Digest("draft");
  digest.FilesAdded = {File("a.go", "added", {"ex-1"}), File("b.go", "added", {"ex-2"})};
  digest.FilesModified = {File("c.go", "modified", {"ex-1"})};
  // Built without the Detail helper because the filter has to be set before initDetailViewport,
  // which applies it to the file list.
  DigestModel d = Model(80, 40);
  d.currentDigest = digest;
  d.mode = kDigestDetail;
  d.filterExchangeID = "ex-1";
  d.filterExchangeTitle = "Parser";
  d.initDetailViewport();
  // "ex-1" touched a.go and c.go but not b.go, so two of three files remain, the added one before
  // the modified one.
  ASSERT_EQ(d.allFiles.size(), 2u);
  EXPECT_EQ(d.allFiles[1].FilePath, "c.go");

  Press(d, {"esc"});
  EXPECT_EQ(d.mode, kDigestDetail);
  EXPECT_EQ(d.filterExchangeID, "");
  EXPECT_EQ(d.filterExchangeTitle, "");
  EXPECT_EQ(d.allFiles.size(), 3u);
  EXPECT_THAT(term::StripAnsi(d.viewDetail()), Not(HasSubstr("FILTERED")));
  // With no filter left, this esc leaves the detail and drops the digest with its file list and
  // cursor, so nothing of it remains for the next one opened.
  Press(d, {"esc"});
  EXPECT_EQ(d.mode, kDigestList);
  EXPECT_FALSE(d.currentDigest.has_value());
  EXPECT_THAT(d.allFiles, IsEmpty());
  EXPECT_EQ(d.selectedFileIdx, 0);

  // "c" clears a filter too, and does nothing without one.
  d = Model(80, 40);
  d.currentDigest = digest;
  d.mode = kDigestDetail;
  // Only b.go belongs to "ex-2", hence one file before the filter is cleared and three after.
  d.filterExchangeID = "ex-2";
  d.initDetailViewport();
  EXPECT_EQ(d.allFiles.size(), 1u);
  Press(d, {"c"});
  EXPECT_EQ(d.allFiles.size(), 3u);
  // Unlike esc, a second "c" must not leave the detail.
  Press(d, {"c"});
  EXPECT_EQ(d.mode, kDigestDetail);
}

TEST_F(DigestTest, FileSelectionAndOpeningAFile) {
  DigestDetail digest = Digest("draft");
  digest.FilesAdded = {File("a.go", "added", {"ex-1", "ex-2"})};
  digest.FilesDeleted = {File("gone.go", "deleted")};
  DigestModel d = Detail(digest);
  Press(d, {"up"});
  EXPECT_EQ(d.selectedFileIdx, 0);
  // Two steps down over two files stop at index 1.
  Press(d, {"down", "j"});
  EXPECT_EQ(d.selectedFileIdx, 1);
  // Reads the viewport, not the field, to show that moving the cursor also redraws the body; an
  // index changed without new content would leave the arrow on a.go. The list runs from added to
  // deleted files.
  EXPECT_THAT(term::StripAnsi(d.detailViewport.View()), HasSubstr("→ - gone.go"));
  Press(d, {"k"});
  EXPECT_EQ(d.selectedFileIdx, 0);

  // Enter switches the mode at once and leaves loading to the command. The message carries both
  // the exchange ids and the path, so its receiver needs no access to the selected file.
  const testing::Ran opened = testing::Run(d.Update(Key("enter")));
  const auto* fetch = opened.Find<fetchExchangesForFileMsg>();
  ASSERT_NE(fetch, nullptr);
  EXPECT_THAT(fetch->ExchangeIDs, ElementsAre("ex-1", "ex-2"));
  EXPECT_EQ(fetch->FilePath, "a.go");
  EXPECT_EQ(d.mode, kDigestFileExchanges);
  ASSERT_TRUE(d.selectedFile.has_value());
  EXPECT_EQ(d.selectedFile->FilePath, "a.go");

  // A file without exchanges still opens, with an empty list.
  d.mode = kDigestDetail;
  // Only the mode was set back, so the cursor is still on a.go and one step reaches gone.go, which
  // has no exchange ids.
  Press(d, {"down"});
  const auto ran = testing::Run(d.Update(Key("enter")));
  // With no ids there is nothing to fetch. The command answers with an empty loaded message
  // straight away, so the screen does not stay in its loading state.
  const auto* loaded = ran.Find<fileExchangesLoadedMsg>();
  ASSERT_NE(loaded, nullptr);
  EXPECT_THAT(loaded->Exchanges, IsEmpty());
  EXPECT_EQ(d.mode, kDigestFileExchanges);

  // With no files up, down and enter do nothing.
  DigestModel empty = Detail(Digest("draft"));
  Press(empty, {"down", "up"});
  EXPECT_EQ(empty.Update(Key("enter")), nullptr);
  EXPECT_EQ(empty.mode, kDigestDetail);
}

// The selection is an index into the filtered list, not a file. Rebuilding keeps the index while
// it is still in range and falls back to the first row when it is not.
TEST_F(DigestTest, TheFilterKeepsOrMovesTheSelection) {
  DigestDetail digest = Digest("draft");
  // f0 to f5 alternate between the two exchanges, so the filter for "ex-even" leaves f0, f2 and
  // f4.
  for (int i = 0; i < 6; ++i) {
    digest.FilesModified.push_back(
        File("f" + std::to_string(i), "modified", {i % 2 == 0 ? "ex-even" : "ex-odd"}));
  }
  // Index 5 is past the end of three rows and becomes 0. Index 2 is still in range and stays,
  // though it now names f4 instead of f2.
  for (const auto& [before, after] : {std::pair{5, 0}, std::pair{2, 2}}) {
    DigestModel d = Detail(digest);
    d.selectedFileIdx = before;
    d.filterExchangeID = "ex-even";
    d.rebuildFileList();
    EXPECT_EQ(d.allFiles.size(), 3u);
    EXPECT_EQ(d.selectedFileIdx, after) << before;
  }
}

TEST_F(DigestTest, ModesOutsideTheBuiltOnesTakeNoKeysAndOtherMessagesNothing) {
  // One value above and one below the known modes. Even esc does nothing there, and the digest is
  // kept.
  for (int mode : {7, -1}) {
    DigestModel d = Detail(Digest("draft"));
    d.mode = mode;
    EXPECT_EQ(d.Update(Key("esc")), nullptr);
    EXPECT_EQ(d.Update(Key("enter")), nullptr);
    EXPECT_EQ(d.mode, mode);
    EXPECT_TRUE(d.currentDigest.has_value());
  }
  DigestModel d = Model();
  d.SetSessions({Session("s1", "One")});
  // A window size message passed to Update is ignored: the model keeps the width it was made with.
  EXPECT_EQ(d.Update(term::WindowSizeMsg{100, 50}), nullptr);
  EXPECT_EQ(d.width, 80);
}

// ---- texts ----

std::vector<SessionEnrichment> Ten() {
  // Titles S1 to S10 start with the letter that Rows searches for.
  std::vector<SessionEnrichment> out;
  for (int i = 1; i <= 10; ++i)
    out.push_back(Session("s" + std::to_string(i), "S" + std::to_string(i)));
  return out;
}

// The names of the picker rows drawn.
std::vector<std::string> Rows(const DigestModel& d) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(term::StripAnsi(d.viewSessionPicker()))) {
    // Finds the closing bracket of the check box followed by a title in S, then takes the text up
    // to the next blank: "] S10 •" gives "S10". Detail lines have no such bracket and are skipped,
    // and a title that starts otherwise would be missed.
    const size_t at = line.find("] S");
    if (at != std::string::npos)
      out.push_back(line.substr(at + 2, line.find(' ', at + 2) - at - 2));
  }
  return out;
}

TEST_F(DigestTest, ThePickerWindow) {
  struct Case {
    int height, selected;
    std::vector<std::string> rows;
    std::string counts;
  };
  // With 20 lines there are 8 rows. For the cursor at 9 a centered window would start at 9 - 4 =
  // 5, but it is held at 10 - 8 = 2, which is S3. With 16 lines and 5 rows the cursor at 5 gives 5
  // - 2 = 3, which is S4. At 40 lines all ten fit and the range note is left out.
  for (const Case& c :
       {Case{20,
             0,
             {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8"},
             "  0 of 10 sessions selected (showing 1-8)"},
        Case{20,
             9,
             {"S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10"},
             "  0 of 10 sessions selected (showing 3-10)"},
        Case{16, 5, {"S4", "S5", "S6", "S7", "S8"}, "  0 of 10 sessions selected (showing 4-8)"},
        Case{40,
             3,
             {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10"},
             "  0 of 10 sessions selected"}}) {
    SCOPED_TRACE(std::to_string(c.height) + "/" + std::to_string(c.selected));
    DigestModel d = Model(80, c.height);
    d.SetSessions(Ten());
    d.selectedIdx = c.selected;
    EXPECT_EQ(Rows(d), c.rows);
    EXPECT_THAT(Lines(Plain(d.viewSessionPicker())), ::testing::Contains(c.counts));
  }
}

// Three sessions cover the optional parts of a row: one with every part, one with a short id and
// no title, one with a long id. Agent, scope and intent vanish when empty, while a count of 0 is
// still written. An untitled session shows at most 8 characters of its id.
TEST_F(DigestTest, ThePickerFrame) {
  DigestModel d = Model(80, 24);
  SessionEnrichment full = Session("abcdef123456", "Parser work", 4);
  full.AgentType = "claude";
  full.Scope = "feature";
  full.Intent = "Build the parser";
  SessionEnrichment bare = Session("abc", "", 0);
  SessionEnrichment untitled = Session("0123456789abcdef", "", 2);
  d.SetSessions({full, bare, untitled});
  // Picks the second row while the cursor stays on the first, so the arrow and the check mark
  // appear on different rows.
  d.selectedSessions["abc"] = true;
  d.status = "1 session(s) pre-selected from timeline";
  EXPECT_EQ(Plain(d.viewSessionPicker()),
            "\n"
            "  Create Digest - Select Sessions\n"
            "\n"
            "\n"
            "→ [ ] Parser work • 2 hours ago\n"
            "      claude • Feature • 4 exchanges\n"
            "      Build the parser\n"
            "  [✓] Session abc • 2 hours ago\n"
            "      0 exchanges\n"
            "  [ ] Session 01234567 • 2 hours ago\n"
            "      2 exchanges\n"
            "\n"
            "  1 of 3 sessions selected\n"
            "\n"
            "  ↑/↓ Navigate • space/x Toggle • a Select All • n Deselect All • enter Continue • "
            "esc Back\n"
            "  1 session(s) pre-selected from timeline");

  DigestModel empty = Model(80, 24);
  EXPECT_EQ(Plain(empty.viewSessionPicker()),
            "\n  Create Digest - Select Sessions\n\n\n  No sessions available\n\n\n"
            "  ↑/↓ Navigate • space/x Toggle • a Select All • n Deselect All • enter Continue • "
            "esc Back");
}

// The limit is counted in bytes, 70 at 80 columns, and a longer text keeps 67 bytes plus three
// dots. A cut that would fall inside a character moves back to its start, so no broken UTF-8
// reaches the screen.
TEST_F(DigestTest, IntentsAreCutOnWholeCharacters) {
  struct Case {
    const char* name;
    int width;
    std::string intent, shown;
  };
  const std::string seventy(70, 'i');
  // 66 ASCII bytes, then a two-byte character across the 67-byte mark.
  const std::string split = std::string(66, 'a') + "é" + std::string(5, 'b');
  // At 8 columns no room is left for text and only the dots remain. In the last case the recorded
  // escape byte is turned into the visible characters \x1b instead of being sent to the terminal.
  for (const Case& c : {Case{"70 bytes at 80", 80, seventy, seventy},
                        Case{"71 bytes at 80", 80, seventy + "j", std::string(67, 'i') + "..."},
                        Case{"a character on the cut", 80, split, std::string(66, 'a') + "..."},
                        Case{"a terminal of 8 columns", 8, "abc", "..."},
                        Case{"an escape sequence", 80, "go\x1b[2J", "go\\x1b[2J"}}) {
    SCOPED_TRACE(c.name);
    DigestModel d = Model(c.width, 24);
    SessionEnrichment s = Session("s1", "T");
    s.Intent = c.intent;
    // StripAnsi takes away the styling the model adds. The escaped sequence survives it because by
    // then it is ordinary text.
    const auto lines = Lines(term::StripAnsi(d.renderSessionItem(false, false, s)));
    // The title, the details and the intent: a third line shows that the intent is drawn even when
    // only the dots are left of it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "      " + c.shown);
  }
}

TEST_F(DigestTest, TheFormFrame) {
  DigestModel d = Model(60, 24);
  // "c" has a false entry and is not counted, so the frame says 2 sessions. No aggregation is set
  // yet, so no summary lines appear below that text.
  d.selectedSessions = {{"a", true}, {"b", true}, {"c", false}};
  d.titleInput.Focus();
  EXPECT_EQ(Plain(d.viewCreateForm()),
            "\n  Create Digest\n\n\n"
            "  Creating digest from 2 session(s)\n"
            "\n"
            "  → Title\n"
            "  > Enter digest title...\n"
            "\n"
            "    Description (optional)\n"
            "  > Enter description (optional)...\n"
            "\n"
            "  tab Switch Field • enter Continue • esc Cancel");

  struct Case {
    const char* name;
    SessionAggregation agg;
    std::vector<std::string> lines;
  };
  // The aggregates are filled by position: the fourth member holds the decisions, the fifth the
  // technologies and the last the total. Decisions are shown as a count and technologies by name,
  // and both lines disappear when empty.
  for (const Case& c :
       {Case{"a total of 0 alone", {{}, {}, {}, {}, {}, 0}, {"    • 0 exchanges total"}},
        Case{
            "decisions and technologies",
            {{}, {}, {}, {"x", "y"}, {"Go", "SQL"}, 9},
            {"    • 9 exchanges total", "    • 2 key decisions", "    • Technologies: Go, SQL"}}}) {
    SCOPED_TRACE(c.name);
    d.aggregation = c.agg;
    d.formStep = 1;
    d.status = "Creating digest...";
    const auto lines = Lines(Plain(d.viewCreateForm()));
    std::vector<std::string> summary(lines.begin() + 5, lines.begin() + 5 + c.lines.size());
    EXPECT_EQ(summary, c.lines);
    // With formStep at 1 the arrow stands at the description and the title is merely indented.
    EXPECT_THAT(lines, ::testing::Contains("  → Description (optional)"));
    EXPECT_THAT(lines, ::testing::Contains("    Title"));
    EXPECT_EQ(lines.back(), "  Creating digest...");
  }
}

TEST_F(DigestTest, BadgesAndTheList) {
  EXPECT_EQ(term::StripAnsi(formatStatusBadge("draft")), " DRAFT ");
  EXPECT_EQ(term::StripAnsi(formatStatusBadge("finalized")), " FINALIZED ");
  EXPECT_EQ(term::StripAnsi(formatStatusBadge("archived")), " ARCHIVED ");
  // Anything else as the bare word, unstyled.
  EXPECT_EQ(formatStatusBadge("Draft"), "Draft");
  EXPECT_THAT(formatStatusBadge("draft"), HasSubstr("\x1b["));

  DigestModel d = Model();
  d.mode = kDigestList;
  EXPECT_EQ(Plain(d.View()),
            "\n  Digests\n\n\n  No digests yet. Press 'c' to create one.\n\n"
            "  ↑/↓ Navigate • enter View • c Create • esc Back");
  DigestDetail a = Digest("draft");
  // Only the first digest gets counts. The second shows the zeros of the default summary.
  a.Summary->SessionCount = 2;
  a.Summary->FileCount = 5;
  a.CreatedAt = "2026-03-01T09:00:00Z";
  DigestDetail b = Digest("odd");
  b.Title = "Other";
  // Text that is no date is shown as it stands. The other digest's 09:00 lies 3 hours before the
  // clock's 12:00.
  b.CreatedAt = "yesterday";
  d.SetDigests({a, b});
  d.selectedIdx = 1;
  EXPECT_EQ(Plain(d.View()),
            "\n  Digests\n\n\n"
            "  Week one  DRAFT\n"
            "    2 sessions • 5 files • 3 hours ago\n"
            "→ Other odd\n"
            "    0 sessions • 0 files • yesterday\n"
            "\n  ↑/↓ Navigate • enter View • c Create • esc Back");
}

TEST_F(DigestTest, AModeOutsideTheKnownDrawsNothing) {
  DigestModel d = Detail(Digest("draft"));
  for (int mode : {7, -1, 99}) {
    d.mode = mode;
    EXPECT_EQ(d.View(), "") << mode;
  }
}

TEST_F(DigestTest, TheDetailFrame) {
  DigestModel d = Model(80, 40);
  d.mode = kDigestDetail;
  // With the mode set but no digest the view gives a plain sentence and must not read the empty
  // optional.
  EXPECT_EQ(d.View(), "No digest selected");

  struct Case {
    std::string status, hints;
  };
  for (const Case& c : {Case{"draft", "  ↑/↓ Scroll • esc Back • f Finalize"},
                        Case{"finalized", "  ↑/↓ Scroll • esc Back • a Archive • r Reopen"},
                        Case{"archived", "  ↑/↓ Scroll • esc Back • r Reopen"},
                        Case{"pending", "  ↑/↓ Scroll • esc Back"}}) {
    SCOPED_TRACE(c.status);
    DigestModel shown = Model(80, 12);
    shown.mode = kDigestDetail;
    shown.currentDigest = Digest(c.status);
    // The viewport has not been set up yet, so a loading line stands where the body will be.
    EXPECT_THAT(Plain(shown.View()), HasSubstr("\nLoading...\n\n"));
    shown.initDetailViewport();
    shown.status = "Digest created successfully!";
    const auto lines = Lines(Plain(shown.View()));
    EXPECT_EQ(lines[1], "  Week one");
    // The expected badge goes through Plain as well, because a known status ends in a blank that
    // Plain has already dropped from the frame.
    EXPECT_EQ(lines[3], Plain("  " + formatStatusBadge(c.status)));
    // The body's window: 12 − 8 rows.
    EXPECT_EQ(lines[5], "Summary");
    EXPECT_EQ(lines[lines.size() - 2], c.hints);
    EXPECT_EQ(lines.back(), "  Digest created successfully!");
    // Five lines above the body, four of body and three below make 12, the height given. A line
    // more would push the frame off a terminal of that size.
    EXPECT_EQ(lines.size(), 5u + 4u + 3u);
  }
}

// Each case changes a bare digest, the model's filter, or both, and compares the whole body text.
// Sections without content leave out their headings, and the author line closes each body.
TEST_F(DigestTest, TheDetailBody) {
  struct Case {
    const char* name;
    std::function<void(DigestModel&, DigestDetail&)> setup;
    std::string body;
  };
  // Begins with a line break of its own, so most cases end in one blank line before the author. An
  // empty digest has two.
  const std::string created = "\nCreated by ann@box on Feb 3, 2026";
  const std::vector<Case> cases = {
      {"an empty digest", [](DigestModel&, DigestDetail&) {},
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n" + created},
      {"everything",
       [](DigestModel&, DigestDetail& d) {
         d.Description = "Why we did it";
         d.Summary->Overview = "Parser landed";
         d.Summary->Technologies = {"Go", "SQL"};
         d.Summary->SessionCount = 2;
         d.Summary->ExchangeCount = 5;
         d.Summary->FileCount = 4;
         d.Summary->LinesAdded = 30;
         d.Summary->LinesRemoved = 4;
         d.KeyDecisions = {"Use WAL"};
         // A session without a title is named by the first 8 characters of its id, "01234567"; one
         // with a title shows no id.
         d.Sessions = {DigestSessionOf("0123456789", "", 3, 2),
                       DigestSessionOf("s2", "Lexer", 2, 1)};
         d.FilesAdded = {File("a.go", "added", {"ex-1"})};
         DigestFileChange m = File("b.go", "modified", {"ex-1", "ex-2"});
         // One side being non-zero is enough for the pair to be shown, here as (+3/-0). The file
         // after it has neither and shows no pair.
         m.LinesAdded = 3;
         DigestFileChange zero = File("z.go", "modified");
         // Without exchange ids the row falls back to counting sessions. A file with neither, such
         // as n.go, has no bracket at all.
         zero.SessionIDs = {"s1", "s2"};
         d.FilesModified = {m, zero};
         DigestFileChange odd = File("r.go", "renamed");
         // Nine lines are set, yet the expected row has no line counts: for a type outside the
         // known ones they are not drawn.
         odd.LinesAdded = 9;
         odd.SessionIDs = {"s1"};
         // The mark follows the file's type and not its list, so "renamed" shows "?" while n.go
         // beside it shows "-".
         d.FilesDeleted = {odd, File("n.go", "deleted")};
       },
       "Why we did it\n\nSummary\n  Parser landed\n  • 2 sessions, 5 exchanges\n"
       "  • 4 files (+30/-4 lines)\n  • Technologies: Go, SQL\n\n"
       "Key Decisions\n  • Use WAL\n\n"
       "Sessions (2)\n  • 01234567 (3 exchanges, 2 files)\n  • Lexer (2 exchanges, 1 files)\n\n"
       "File Changes\n→ + a.go [1 exchange]\n  ~ b.go (+3/-0) [2 exchanges]\n"
       "  ~ z.go [2 sessions]\n  ? r.go [1 session]\n  - n.go\n\n"
       "  ↑/↓ navigate • Enter to see exchanges\n" +
           created},
      {"a filter matching no file",
       [](DigestModel& m, DigestDetail& d) {
         d.FilesAdded = {File("a.go", "added", {"ex-1"})};
         // No file belongs to this exchange, so the heading and the 0 of 1 count stay, without
         // rows or the key hints. The title of 30 bytes is the longest that is shown whole.
         m.filterExchangeID = "ex-9";
         m.filterExchangeTitle = std::string(30, 't');
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n"
       "File Changes [FILTERED: " +
           std::string(30, 't') + "]\n  Showing 0 of 1 files\n" + created},
      {"a filter title of 31 bytes",
       [](DigestModel& m, DigestDetail& d) {
         d.FilesAdded = {File("a.go", "added", {"ex-1"})};
         m.filterExchangeID = "ex-1";
         // One byte over the limit keeps 27 bytes and three dots, 30 in all.
         m.filterExchangeTitle = std::string(31, 't');
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n"
       "File Changes [FILTERED: " +
           std::string(27, 't') +
           "...]\n  Showing 1 of 1 files\n→ + a.go [1 exchange]\n\n"
           "  ↑/↓ navigate • Enter to see exchanges • c clear filter\n" +
           created},
      {"a filter title cut inside a character",
       [](DigestModel& m, DigestDetail& d) {
         d.FilesAdded = {File("a.go", "added", {"ex-1"})};
         m.filterExchangeID = "ex-9";
         // The 34 bytes are over the limit, and a cut after 27 would split the first "é", which
         // covers bytes 26 and 27 counted from 0. So 26 bytes are kept.
         m.filterExchangeTitle = std::string(26, 't') + "éééé";
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n"
       "File Changes [FILTERED: " +
           std::string(26, 't') + "...]\n  Showing 0 of 1 files\n" + created},
      {"an analysis under way",
       [](DigestModel&, DigestDetail& d) {
         d.Analysis = client::DigestAnalysis{};
         // Status alone decides what is drawn here: while generating or after a failure a fixed
         // sentence stands in for the texts, and no author of the analysis is named.
         d.Analysis->Status = "generating";
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n"
       "Analysis (generating)\n  Generating the analysis...\n\n" +
           created},
      {"a failed analysis",
       [](DigestModel&, DigestDetail& d) {
         d.Analysis = client::DigestAnalysis{};
         d.Analysis->Status = "failed";
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n"
       "Analysis (failed)\n  The analysis failed.\n\n" +
           created},
      {"a complete analysis",
       [](DigestModel&, DigestDetail& d) {
         client::DigestAnalysis a;
         a.Status = "complete";
         a.GeneratedBy = "claude-sonnet-4-5-20250929";
         // The empty before, after and diagram texts are left out. The narrative's line break
         // gives two indented lines, and its escape byte is made visible on the second.
         a.UserFlow =
             client::DigestFlowAnalysis{.HasChanges = true,
                                        .Before = "",
                                        .After = "",
                                        .Narrative = "Users sign in first.\nThen\x1b[2J go.",
                                        .Diagram = ""};
         // A default flow counts as unchanged and shrinks to a single line. In the code
         // explanation below, the empty components text has no heading.
         a.DataFlow = client::DigestFlowAnalysis{};
         a.CodeExplain = client::DigestCodeExplanation{
             .Overview = "A parser.", .Components = "", .Algorithms = "Recursive descent."};
         d.Analysis = a;
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n"
       "Analysis (complete)\n  User flow:\n    Users sign in first.\n    Then\\x1b[2J go.\n"
       "  Data flow: no changes\n  Code overview:\n    A parser.\n  Algorithms:\n"
       "    Recursive descent.\n  by claude-sonnet-4-5-20250929\n\n" +
           created},
      {"an unparsable date and no author",
       [](DigestModel&, DigestDetail& d) {
         d.CreatedAt = "last week";
         // With neither user nor host the line still has its "@", and the date that cannot be
         // parsed is printed as recorded.
         d.CreatedBy.reset();
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n\n"
       "Created by @ on last week"},
      {"recorded control characters",
       [](DigestModel&, DigestDetail& d) {
         // Recorded text may hold terminal control sequences. Both the escape and the bell byte
         // must come out as visible text, in decisions as well as in file names, or drawing a
         // digest could change the user's terminal.
         d.KeyDecisions = {"a\x1b]0;x\x07"};
         d.FilesAdded = {File("evil\x1b[2J.go", "added")};
       },
       "Summary\n  • 0 sessions, 0 exchanges\n  • 0 files (+0/-0 lines)\n\n"
       "Key Decisions\n  • a\\x1b]0;x\\x07\n\nFile Changes\n→ + evil\\x1b[2J.go\n\n"
       "  ↑/↓ navigate • Enter to see exchanges\n" +
           created},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestModel m = Model(80, 40);
    DigestDetail d = Digest("draft");
    // The setup works on the digest before it is copied into the model; the file list is rebuilt
    // last, from the digest and filter then in place. Calling it earlier would leave the list
    // empty.
    c.setup(m, d);
    m.currentDigest = d;
    m.rebuildFileList();
    EXPECT_EQ(Plain(m.renderDigestDetailContent()), c.body);
  }
}

// ---- the list, a file's exchanges, finalizing and recording ----

client::Exchange Exchange(const std::string& id, const std::string& session,
                          const std::string& prompt) {
  client::Exchange x;
  x.ExchangeID = id;
  x.SessionID = session;
  x.AgentType = "claude-code";
  x.UserPrompt = prompt;
  // Gives the "5 minutes ago" of the exchange rows.
  x.StartTime = kNow - std::chrono::minutes(5);
  return x;
}

std::vector<DigestDetail> Digests(int n) {
  std::vector<DigestDetail> out;
  // Ids and titles count from 1, while the model's indexes count from 0: index 20 is D21. ListRows
  // needs the leading D and the draft status.
  for (int i = 1; i <= n; ++i) {
    DigestDetail d = Digest("draft");
    d.DigestID = "dg-" + std::to_string(i);
    d.Title = "D" + std::to_string(i);
    out.push_back(d);
  }
  return out;
}

// Covers moving, opening and starting a new digest from the list. The list and the session picker
// share selectedIdx, so each change between them has to leave it within the list shown next.
TEST_F(DigestTest, ListKeys) {
  DigestModel d = Model();
  d.mode = kDigestList;
  // With no digest under the cursor enter must neither open the detail nor set a current digest.
  EXPECT_EQ(Press(d, {"enter"}), nullptr);
  EXPECT_EQ(d.mode, kDigestList);
  EXPECT_FALSE(d.currentDigest.has_value());

  d.SetDigests(Digests(3));
  Press(d, {"up", "k"});
  EXPECT_EQ(d.selectedIdx, 0);
  Press(d, {"down", "j", "down", "j"});
  EXPECT_EQ(d.selectedIdx, 2);
  // The four steps down stopped at index 2, so one step up gives index 1, which is dg-2.
  Press(d, {"k"});
  EXPECT_EQ(Press(d, {"enter"}), nullptr);
  EXPECT_EQ(d.mode, kDigestDetail);
  ASSERT_TRUE(d.currentDigest.has_value());
  EXPECT_EQ(d.currentDigest->DigestID, "dg-2");
  // Opening by key prepares the viewport too, so no loading line is left standing.
  EXPECT_TRUE(d.detailReady);

  // "c" starts a new pick over the sessions already held.
  d = Model();
  d.SetSessions({Session("s1", "One"), Session("s2", "Two")});
  d.selectedSessions = {{"s1", true}, {"elsewhere", true}};
  d.SetDigests(Digests(3));
  d.mode = kDigestList;
  // "down" puts the shared cursor at 1 first, so the 0 checked below proves that "c" resets it.
  // Earlier picks go as well, even ids that are not in the session list.
  Press(d, {"down", "c"});
  EXPECT_EQ(d.mode, kDigestSessionPicker);
  EXPECT_EQ(d.selectedIdx, 0);
  EXPECT_THAT(d.selectedSessions, IsEmpty());
  EXPECT_EQ(d.sessions.size(), 2u);

  // A shorter list brings the cursor back onto it.
  d.mode = kDigestList;
  // Index 2 was valid for three digests and would point past a list of one.
  d.selectedIdx = 2;
  d.SetDigests(Digests(1));
  EXPECT_EQ(d.selectedIdx, 0);
}

// The names of the list rows drawn, and the window's note.
std::vector<std::string> ListRows(const DigestModel& d) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(term::StripAnsi(d.viewList()))) {
    // Takes the first blank followed by D, then the name up to the next blank: "  D12  DRAFT"
    // gives "D12". The heading "Digests" also matches, and the test for DRAFT on the next line
    // keeps it out.
    const size_t at = line.find(" D");
    if (at != std::string::npos && line.find("DRAFT") != std::string::npos) {
      const std::string cursor = line.starts_with("→") ? "→ " : "  ";
      out.push_back(cursor + line.substr(at + 1, line.find(' ', at + 1) - at - 1));
    } else if (line.find("(showing") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

TEST_F(DigestTest, TheListIsAWindowAroundTheCursor) {
  DigestModel d = Model(80, 24);
  d.mode = kDigestList;
  d.SetDigests(Digests(40));
  // 24 lines leave 12 rows; the cursor stays in the middle of them.
  std::vector<std::string> rows = ListRows(d);
  // Twelve rows and the note. The cursor at the top cannot be centered, so the window starts at
  // D1.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows.front(), "→ D1");
  EXPECT_EQ(rows[11], "  D12");
  EXPECT_EQ(rows.back(), "  (showing 1-12)");
  // Index 20 less half of 12 starts the window at index 14, which is D15, and puts the cursor on
  // its row 6.
  d.selectedIdx = 20;
  rows = ListRows(d);
  EXPECT_EQ(rows.front(), "  D15");
  EXPECT_EQ(rows[6], "→ D21");
  EXPECT_EQ(rows.back(), "  (showing 15-26)");
  // Centering would start at 33, past the last full window. The start is held at 40 - 12 = 28,
  // which is D29, so the page stays full.
  d.selectedIdx = 39;
  rows = ListRows(d);
  EXPECT_EQ(rows[11], "→ D40");
  EXPECT_EQ(rows.back(), "  (showing 29-40)");

  // Never fewer than 5 rows; no note when all fit.
  d = Model(80, 10);
  d.mode = kDigestList;
  d.SetDigests(Digests(6));
  EXPECT_EQ(ListRows(d).back(), "  (showing 1-5)");
  d.SetDigests(Digests(5));
  EXPECT_EQ(ListRows(d).size(), 5u);
}

TEST_F(DigestTest, PageAndJumpKeysReachTheFarDigests) {
  DigestModel d = Model(80, 24);
  d.mode = kDigestList;
  d.SetDigests(Digests(40));
  // 12 rows in view at 24 lines.
  struct Case {
    std::string key;
    int want;
  } cases[] = {{"pgdown", 12}, {"pgdown", 24}, {"pgup", 12}, {"end", 39}, {"pgdown", 39},
               {"home", 0},    {"pgup", 0},    {"G", 39},    {"g", 0}};
  // The cases share one model and depend on their order: each starts where the last one stopped.
  // Paging moves by the 12 rows in view and is held at 0 and 39.
  for (const Case& c : cases) {
    EXPECT_EQ(Press(d, {c.key}), nullptr) << c.key;
    EXPECT_EQ(d.selectedIdx, c.want) << c.key;
  }
  Press(d, {"end"});
  EXPECT_EQ(ListRows(d)[11], "→ D40");
  // The keys change nothing on an empty list.
  DigestModel empty = Model(80, 24);
  empty.mode = kDigestList;
  // The last index of an empty list would come out as -1, which must not end up in selectedIdx.
  Press(empty, {"end", "pgdown", "G"});
  EXPECT_EQ(empty.selectedIdx, 0);
}

TEST_F(DigestTest, ExchangeTitles) {
  const std::string fifty(50, 'a');
  // 52 bytes in all, so the text is over the 50 allowed. Keeping 47 would take half of "é", so 46
  // are kept.
  const std::string wide = std::string(46, 'b') + "é" + "tail";  // "é" at bytes 46-47
  struct Case {
    const char* name;
    std::string prompt;
    std::string want;
  } cases[] = {
      {"50 bytes whole", fifty, fifty},
      {"51 bytes cut", fifty + "b", std::string(47, 'a') + "..."},
      {"a character across byte 47 is left out whole", wide, std::string(46, 'b') + "..."},
      {"line breaks become blanks", "fix\nthe\nparser", "fix the parser"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // The title comes from the prompt alone, so the id and the session passed here have no bearing
    // on it.
    EXPECT_EQ(getExchangeTitle(Exchange("x", "s", c.prompt)), c.want) << c.name;
  }
}

// Goes from a file to its exchanges and from there to a diff, an exchange, or back to the detail.
// Leaving drops the selected file and the loaded exchanges in each case; only "f" leaves a filter
// behind.
TEST_F(DigestTest, FileExchangeKeys) {
  DigestDetail digest = Digest("draft");
  digest.FilesAdded = {File("a.go", "added", {"ex-1", "ex-2"})};
  digest.FilesModified = {File("b.go", "modified", {"ex-2"}), File("c.go", "modified", {"ex-1"})};
  DigestModel d = Detail(digest);
  term::Cmd cmd = Press(d, {"enter"});
  EXPECT_EQ(d.mode, kDigestFileExchanges);
  // Only presence is checked and the pointer is not kept, so the temporary result may go at the
  // end of this statement.
  EXPECT_NE(testing::Run(cmd).Find<fetchExchangesForFileMsg>(), nullptr);

  // Nothing loaded: only the diff and leaving act.
  for (const char* key : {"enter", "f", "up", "down"}) {
    EXPECT_EQ(d.Update(Key(key)), nullptr) << key;
    EXPECT_EQ(d.mode, kDigestFileExchanges) << key;
  }
  // The diff needs just the selected file's path, so it works before any exchange has arrived. The
  // mode stays, as the message asks someone else to show the diff.
  const testing::Ran diffRan = testing::Run(d.Update(Key("d")));
  const auto* diff = diffRan.Find<viewDiffFromDigestMsg>();
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(diff->FilePath, "a.go");
  EXPECT_EQ(d.mode, kDigestFileExchanges);

  d.SetFileExchanges({Exchange("ex-1", "s1", "one"), Exchange("ex-2", "s2", "two\nlines")});
  // The last step down would go past the second exchange and is held at index 1.
  Press(d, {"up", "down", "j", "down"});
  EXPECT_EQ(d.fileExchangeIdx, 1);
  const testing::Ran openRan = testing::Run(d.Update(Key("enter")));
  const auto* open = openRan.Find<viewExchangeFromDigestMsg>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->Exchange.ExchangeID, "ex-2");

  // "f" goes back to the detail with only that exchange's files.
  EXPECT_EQ(Press(d, {"f"}), nullptr);
  EXPECT_EQ(d.mode, kDigestDetail);
  EXPECT_EQ(d.filterExchangeID, "ex-2");
  // The filter's title is made from the exchange's prompt, with the line break turned into a blank
  // so that it fits the heading.
  EXPECT_EQ(d.filterExchangeTitle, "two lines");
  EXPECT_FALSE(d.selectedFile.has_value());
  EXPECT_THAT(d.fileExchanges, IsEmpty());
  std::vector<std::string> paths;
  for (const auto& f : d.allFiles) paths.push_back(f.FilePath);
  // a.go and b.go list "ex-2" while c.go has only "ex-1", which gives the 2 of 3 in the body.
  EXPECT_THAT(paths, ElementsAre("a.go", "b.go"));
  EXPECT_THAT(Plain(d.View()), HasSubstr("File Changes [FILTERED: two lines]"));
  EXPECT_THAT(Plain(d.View()), HasSubstr("Showing 2 of 3 files"));

  // esc and b leave without a filter.
  for (const char* key : {"esc", "b"}) {
    DigestModel e = Detail(digest);
    Press(e, {"enter"});
    e.SetFileExchanges({Exchange("ex-1", "s1", "one")});
    EXPECT_EQ(Press(e, {key}), nullptr);
    EXPECT_EQ(e.mode, kDigestDetail) << key;
    EXPECT_FALSE(e.selectedFile.has_value());
    EXPECT_THAT(e.fileExchanges, IsEmpty());
    EXPECT_EQ(e.filterExchangeID, "");
  }
}

TEST_F(DigestTest, TheFileExchangesScreen) {
  DigestDetail digest = Digest("draft");
  DigestFileChange file = File("src/parser.go", "modified", {"ex-1", "ex-2", "ex-3"});
  // The first id occurs twice, so the heading counts 2 sessions, not 3. The number of exchanges
  // comes from the file's ids and is known before anything is loaded.
  file.SessionIDs = {"session-aaaa-1", "s2", "session-aaaa-1"};
  digest.FilesModified = {file};
  DigestModel d = Detail(digest);
  Press(d, {"enter"});
  const std::string head =
      "  Exchanges for: src/parser.go\n\n"
      "  Modified by 3 exchange(s) across 2 session(s)\n\n";
  const std::string foot =
      "\n[enter] View Exchange  [d] View Diff  [f] Filter to Exchange  [b] Back";
  // Enter alone has not delivered any exchanges, so the loading line stands until SetFileExchanges
  // is called.
  EXPECT_EQ(Plain(d.View()), head + "  Loading exchanges...\n" + foot);

  // 50 bytes of prompt fit and 51 are cut to 47 and dots. Session ids are cut at 8 bytes, and as
  // "é" takes two of them, "séssion" already fills the limit with seven characters.
  d.SetFileExchanges({Exchange("ex-1", "session-aaaa-1", std::string(50, 'p')),
                      Exchange("ex-2", "s2", std::string(51, 'q')),
                      Exchange("ex-3", "séssion-b", "fix\nit")});
  Press(d, {"down"});
  EXPECT_EQ(Plain(d.View()),
            head + "  [1] " + std::string(50, 'p') +
                "\n      Session: session- • claude-code • 5 minutes ago\n\n"
                "→ [2] " +
                std::string(47, 'q') +
                "...\n      Session: s2 • claude-code • 5 minutes ago\n\n"
                "  [3] fix it\n      Session: séssion • claude-code • 5 minutes ago\n\n" +
                foot);

  // An empty answer is an answer.
  d.SetFileExchanges({});
  // Emptiness of the list alone cannot tell loading from loaded, so the model has to remember that
  // an answer came.
  EXPECT_EQ(Plain(d.View()), head + "  No exchanges found\n" + foot);
}

// For each key of the confirmation, checks where it leads, whether the status text survives, and
// which message is asked for. The remembered digest id is dropped on the way back to the detail
// and kept while confirming or recording.
TEST_F(DigestTest, FinalizeKeys) {
  struct Case {
    const char* key;
    int mode;
    std::string status;       // after the key, "kept" having been set before
    std::string recordingID;  // after the key
  } cases[] = {
      {"esc", kDigestDetail, "", ""},
      {"n", kDigestDetail, "", ""},
      {"s", kDigestDetail, "kept", ""},
      {"enter", kDigestDetail, "kept", ""},
      {"r", kDigestRecordingWait, "kept", "dg-1"},
      {"x", kDigestFinalizeConfirm, "kept", "dg-1"},
      {"q", kDigestFinalizeConfirm, "kept", "dg-1"},
  };
  for (const Case& c : cases) {
    DigestModel d = Detail(Digest("draft"));
    Press(d, {"F"});
    ASSERT_EQ(d.mode, kDigestFinalizeConfirm);
    // Set after "F", which clears the status itself. Cancelling with esc or "n" clears the text;
    // the other keys leave it alone.
    d.status = "kept";
    const testing::Ran ran = testing::Run(d.Update(Key(c.key)));
    EXPECT_EQ(d.mode, c.mode) << c.key;
    EXPECT_EQ(d.status, c.status) << c.key;
    EXPECT_EQ(d.recordingDigestID, c.recordingID) << c.key;
    const auto* update = ran.Find<digestStatusUpdateMsg>();
    const auto* record = ran.Find<digestStartRecordingMsg>();
    // Skipping the video still finalizes: the model goes back to the detail and asks for the new
    // status by message.
    if (std::string(c.key) == "s" || std::string(c.key) == "enter") {
      ASSERT_NE(update, nullptr) << c.key;
      EXPECT_EQ(update->DigestID, "dg-1");
      EXPECT_EQ(update->NewStatus, "finalized");
    } else if (std::string(c.key) == "r") {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->DigestID, "dg-1");
      EXPECT_EQ(d.recordingStatus, "opening browser...");
    } else {
      // Cancelling and unknown keys must ask for nothing, neither a status change nor a recording.
      EXPECT_TRUE(ran.msgs.empty()) << c.key;
    }
  }
}

TEST_F(DigestTest, RecordingWaitKeys) {
  // "s" and "enter" finalize on the screen before this one and must have no effect here, so a key
  // pressed twice does not finalize during a recording.
  for (const char* key : {"x", "q", "enter", "s", "up"}) {
    DigestModel d = Detail(Digest("draft"));
    Press(d, {"F", "r"});
    EXPECT_EQ(d.Update(Key(key)), nullptr) << key;
    EXPECT_EQ(d.mode, kDigestRecordingWait) << key;
    EXPECT_EQ(d.recordingStatus, "opening browser...");
  }
  for (const char* key : {"c", "esc"}) {
    DigestModel d = Detail(Digest("draft"));
    Press(d, {"F", "r"});
    // Cancelling resets the model's recording fields at once and yields a message for whoever runs
    // the recording; the screen does not wait for an answer.
    const testing::Ran ran = testing::Run(d.Update(Key(key)));
    EXPECT_NE(ran.Find<digestCancelRecordingMsg>(), nullptr) << key;
    EXPECT_EQ(d.mode, kDigestDetail);
    EXPECT_EQ(d.recordingDigestID, "");
    EXPECT_EQ(d.recordingStatus, "");
    EXPECT_EQ(d.status, "Recording cancelled");
  }
}

// A 60-column rounded box around `lines`, each padded to its inside.
std::string Box(const std::vector<std::string>& lines) {
  const auto rule = [] {
    std::string r;
    // The rule character takes several bytes, so the string constructor that repeats a single char
    // cannot build this line.
    for (int i = 0; i < 58; ++i) r += "─";
    return r;
  };
  std::string out = "╭" + rule() + "╮\n";
  for (const std::string& l : lines) {
    // Padding counts screen columns, not bytes: 58 inside and two borders make 60. A line wider
    // than 58 would turn the count negative, which as a size is so large that std::string throws.
    out += "│" + l + std::string(58 - term::StringWidth(l), ' ') + "│\n";
  }
  return out + "╰" + rule() + "╯\n";
}

TEST_F(DigestTest, TheFinalizeAndRecordingScreens) {
  DigestModel d = Detail(Digest("draft"));
  Press(d, {"F"});
  EXPECT_EQ(Plain(d.View()),
            "\n  Finalize Digest\n\n\n"
            "  Digest: Week one\n\n" +
                Box({"", "  Would you like to record a walkthrough video?", "",
                     "  A 60-second video explaining your changes helps",
                     "  teammates understand the context behind the code.", ""}) +
                "\n"
                "  [r] Record Video (opens browser)\n"
                "  [s] Skip & Finalize\n"
                "  [Esc] Cancel\n");
  Press(d, {"r"});
  // The line break must come out as a blank, "recording 3s"; kept as it is, it would split the row
  // and break the box's right border.
  d.SetRecordingStatus("recording\n3s");
  EXPECT_EQ(Plain(d.View()), "\n  Recording in Browser...\n\n\n" +
                                 Box({"", "  Complete your recording in the browser window.", "",
                                      "  Status: recording 3s", "", ""}) +
                                 "\n  [c/Esc] Cancel recording");
}

}  // namespace
}  // namespace quirn::tui
