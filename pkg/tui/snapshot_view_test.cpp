// The snapshot detail screen: loading, the field lines and the file list,
// the keys, a missing snapshot, late answers and resizes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/term/width.h"
#include "pkg/tui/model.h"
#include "pkg/tui/snapshot.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/timeline.h"
#include "pkg/tui/testing/lines.h"

namespace quirn::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Key;
using testing::Step;

using testing::Lines;

// The least these tests need of a snapshot: id, time and trigger. Tests set further fields on top,
// so each optional line they see comes from a field they set.
client::SnapshotDetail Bare(const std::string& id) {
  client::SnapshotDetail s;
  s.SnapshotID = id;
  s.Timestamp = "2026-03-01T12:00:00Z";
  s.TriggerType = "manual";
  return s;
}

// Renders the pane's text directly, with no fetch and no viewport, and strips the styling so that
// plain text can be compared.
std::string Content(const client::SnapshotDetail& s) {
  Model m;
  m.snapshotData = std::make_shared<const client::SnapshotDetail>(s);
  return term::StripAnsi(renderSnapshotContent(m));
}

// Runs the screen against a fake daemon client. Serve sets the answers, and Opened runs the fetch
// but returns its answer undelivered, so each test chooses when it arrives and what happens before
// that.
class SnapshotViewTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_ = std::make_shared<testing::FakeDaemonClient>(); }

  // Answers are kept by snapshot id; asking for an id that has none gives the fake's own error,
  // which the missing-snapshot test relies on.
  void Serve(const client::SnapshotDetail& s) {
    client::SnapshotGetResponse response;
    response.Found = true;
    response.Snapshot = s;
    fake_->snapshots[s.SnapshotID] = response;
  }

  // On the timeline with a model whose selection is the second entry.
  Model Timeline() {
    Model m = NewModel(fake_, base::Context::Background(), {});
    TimelineModel t = NewTimelineModel({{}, {}, {}}, 80, 24);
    // An index other than 0 lets the back test tell a kept timeline from one made anew.
    t.selectedIdx = 1;
    m.timelineModel = std::make_shared<TimelineModel>(t);
    m.view = kTimelineView;
    return m;
  }

  // The screen opened for `id`, the fetch's answer not yet delivered.
  std::pair<Model, term::Msg> Opened(const std::string& id) {
    Model m = Timeline();
    Cmd cmd = switchToSnapshot(m, id);
    testing::Ran ran = testing::Run(cmd);
    // Opening must yield exactly one message; if there were none, at(0) would throw rather than
    // read past the end.
    EXPECT_EQ(ran.msgs.size(), 1u);
    return {m, ran.msgs.at(0)};
  }

  std::shared_ptr<testing::FakeDaemonClient> fake_;
};

// With no optional field set, the title, session, commit and actor lines are left out whole,
// labels included. The text ends in two line breaks after "Files (0):", which gives the two empty
// strings at the end.
TEST(SnapshotContentTest, BareSnapshotShowsItsThreeLinesAndAnEmptyFileList) {
  EXPECT_THAT(Lines(Content(Bare("snap-1"))),
              ElementsAre("Snapshot ID:   snap-1", "Timestamp:     2026-03-01T12:00:00Z",
                          "Trigger:       manual", "", "Files (0):", "", ""));
}

// Four heads give two files: src/a.go has a path and no type, b.txt a path and the type "file".
// Neither session head has a path, so they are left out even where the type is empty, as for s2.
TEST(SnapshotContentTest, EveryFieldAndTheFiles) {
  client::SnapshotDetail s = Bare("snap-2");
  s.Title = "Before refactor";
  s.SessionID = "sess-1";
  s.GitCommitSha = "abc123";
  s.ActorUsername = "dev";
  s.ActorHost = "box";
  // The session documents among the heads are not files.
  s.DocumentHeads = {{"d1", "src/a.go", {}, "", "", ""},
                     {"s1", "", {}, "", "", "session"},
                     {"d2", "b.txt", {}, "", "", "file"},
                     {"s2", "", {}, "", "", ""}};
  EXPECT_THAT(Lines(Content(s)),
              ElementsAre("Snapshot ID:   snap-2", "Title:         Before refactor",
                          "Timestamp:     2026-03-01T12:00:00Z", "Trigger:       manual",
                          "Session ID:    sess-1", "Git Commit:    abc123", "Actor:         dev@box",
                          "", "Files (2):", "", "  • src/a.go", "  • b.txt", ""));
}

TEST(SnapshotContentTest, ActorIsWhicheverPartIsSet) {
  struct Case {
    std::string user, host, shown;
  } cases[] = {{"dev", "", "dev"}, {"", "box", "box"}, {"dev", "box", "dev@box"}};
  for (const Case& c : cases) {
    client::SnapshotDetail s = Bare("s");
    s.ActorUsername = c.user;
    s.ActorHost = c.host;
    // The pattern runs from the label to the line break, so a stray "@" on either side of a lone
    // part would fail.
    EXPECT_THAT(Content(s), HasSubstr("Actor:         " + c.shown + "\n")) << c.shown;
  }
}

// Recorded text must neither send escape sequences to the terminal nor break its line: "\n" and
// "\r" each become a space, and the escape byte becomes the visible characters \x1b.
TEST(SnapshotContentTest, RecordedTextStaysOnItsLineAndIsEscaped) {
  client::SnapshotDetail s = Bare("snap\x1b[2J");
  s.Title = "two\nlines";
  s.ActorUsername = "ev\x1b]0;x\x07il";
  s.SessionID = "se\rss";
  s.DocumentHeads = {{"d", "a\x1b[31m.go", {}, "", "", ""}};
  Model m;
  m.snapshotData = std::make_shared<const client::SnapshotDetail>(s);
  // The raw text is checked before stripping, because StripAnsi would also remove a leaked
  // sequence and hide the failure.
  const std::string raw = renderSnapshotContent(m);
  EXPECT_THAT(raw, Not(HasSubstr("\x1b[2J")));
  EXPECT_THAT(raw, Not(HasSubstr("\x1b]0")));
  // The styles put colour sequences of their own into the raw text, so the search includes the
  // ".go" that follows the recorded one.
  EXPECT_THAT(raw, Not(HasSubstr("\x1b[31m.go")));
  const std::string text = term::StripAnsi(raw);
  EXPECT_THAT(text, HasSubstr("Title:         two lines\n"));
  EXPECT_THAT(text, HasSubstr("Session ID:    se ss\n"));
  EXPECT_THAT(text, HasSubstr("Snapshot ID:   snap\\x1b[2J\n"));
}

TEST_F(SnapshotViewTest, LoadsAndShowsTheSnapshot) {
  client::SnapshotDetail s = Bare("snap-1");
  s.DocumentHeads = {{"d1", "notes.txt", {}, "", "", ""}};
  Serve(s);
  auto [m, loaded] = Opened("snap-1");
  EXPECT_EQ(m.view, kSnapshotView);
  // The answer is not delivered yet, so the title stands over the loading line.
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("📸 Snapshot Details"));
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("  Loading snapshot..."));
  m = Step(m, loaded).first;
  ASSERT_TRUE(m.snapshotReady);
  // 76 by 14 is what a window of 80 by 24 leaves for the pane.
  EXPECT_EQ(m.snapshotViewport.Width(), 76);
  EXPECT_EQ(m.snapshotViewport.Height(), 14);
  const std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("Snapshot ID:   snap-1"));
  EXPECT_THAT(text, HasSubstr("  • notes.txt"));
  EXPECT_THAT(text, HasSubstr("  ↑/↓ Scroll • b Back • q Quit"));
  // One call in all: delivering the answer and drawing the screen ask the daemon for nothing more.
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetSnapshot snap-1"));
}

// The answer is never delivered here, so the keys are tried while there is no pane to scroll.
TEST_F(SnapshotViewTest, KeysWhileLoading) {
  auto [m, loaded] = Opened("snap-1");
  // Both are set by hand to see what each key leaves alone: "d" keeps the status, and going back
  // clears the status but keeps the error.
  m.err = Error("kept");
  m.status = "before";
  // No diff is offered: "d" changes nothing.
  Model diffed = Step(m, Key("d")).first;
  EXPECT_EQ(diffed.status, "before");
  EXPECT_EQ(diffed.view, kSnapshotView);
  EXPECT_EQ(diffed.snapshotID, "snap-1");
  EXPECT_FALSE(diffed.snapshotData);
  for (const char* key : {"b", "esc"}) {
    SCOPED_TRACE(key);
    Model back = Step(diffed, Key(key)).first;
    EXPECT_EQ(back.view, kTimelineView);
    EXPECT_EQ(back.snapshotID, "");
    EXPECT_EQ(back.timelineModel->selectedIdx, 1);
    // The status belonged to the snapshot screen.
    EXPECT_EQ(back.status, "");
    ASSERT_TRUE(back.err);
  }
}

TEST_F(SnapshotViewTest, AMissingSnapshotIsAnError) {
  client::SnapshotGetResponse missing;
  // The call itself succeeds and says that nothing was found, unlike the failing call at the end
  // of this test.
  missing.Found = false;
  fake_->snapshots["gone"] = missing;
  auto [m, loaded] = Opened("gone");
  m = Step(m, loaded).first;
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->message(), "snapshot not found");
  EXPECT_EQ(m.status, "Error loading snapshot: snapshot not found");
  EXPECT_FALSE(m.snapshotData);
  const std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("  Loading snapshot..."));
  EXPECT_THAT(text, HasSubstr("Error: snapshot not found"));
  // A call that fails carries its own error.
  auto [failed, answer] = Opened("unknown");
  failed = Step(failed, answer).first;
  EXPECT_EQ(failed.status, "Error loading snapshot: RPC error: no answer for GetSnapshot unknown");
}

// Answers are delivered out of order on purpose: A's before B's, A's again after it, and B's once
// more after leaving. Only the answer whose id matches the open snapshot may change the model.
TEST_F(SnapshotViewTest, ALateAnswerForAnotherSnapshotIsDropped) {
  Serve(Bare("snap-a"));
  Serve(Bare("snap-b"));
  auto [m, late_a] = Opened("snap-a");
  // Back, then another snapshot opened before A's answer arrives.
  m = Step(m, Key("b")).first;
  Cmd cmd = switchToSnapshot(m, "snap-b");
  const term::Msg b = testing::Run(cmd).msgs.at(0);
  // The wanted id is snap-b by now, so A's answer is ignored and the screen goes on loading.
  m = Step(m, late_a).first;
  EXPECT_FALSE(m.snapshotData);
  m = Step(m, b).first;
  ASSERT_TRUE(m.snapshotData);
  EXPECT_EQ(m.snapshotData->SnapshotID, "snap-b");
  // A's answer again, now behind B's: B stays.
  m = Step(m, late_a).first;
  EXPECT_EQ(m.snapshotData->SnapshotID, "snap-b");
  // After going back nothing is shown from a late answer either.
  m = Step(m, Key("esc")).first;
  // Going back cleared the id, so even the answer for the snapshot last shown no longer matches.
  m = Step(m, b).first;
  EXPECT_FALSE(m.snapshotData);
  EXPECT_FALSE(m.err);
}

TEST_F(SnapshotViewTest, TheReadyPaneFollowsTheWindowAndNeverVanishes) {
  client::SnapshotDetail s = Bare("snap-1");
  // Forty files make a text of 46 lines, far taller than the pane, so the "down" key at the end
  // has room to scroll.
  for (int i = 0; i < 40; ++i) s.DocumentHeads.push_back({"d", "f" + std::to_string(i), {}, "", "", ""});
  Serve(s);
  auto [m, loaded] = Opened("snap-1");
  // Before the pane exists a resize only records the size.
  m = Step(m, term::WindowSizeMsg{100, 30}).first;
  EXPECT_FALSE(m.snapshotReady);
  m = Step(m, loaded).first;
  // The pane takes the size recorded while loading: 100 - 4 by 30 - 10.
  EXPECT_EQ(m.snapshotViewport.Width(), 96);
  EXPECT_EQ(m.snapshotViewport.Height(), 20);
  m = Step(m, term::WindowSizeMsg{60, 20}).first;
  EXPECT_EQ(m.snapshotViewport.Width(), 56);
  EXPECT_EQ(m.snapshotViewport.Height(), 10);
  // 2 - 4 and 5 - 10 are both negative, so each side is held at 1.
  m = Step(m, term::WindowSizeMsg{2, 5}).first;
  EXPECT_EQ(m.snapshotViewport.Width(), 1);
  EXPECT_EQ(m.snapshotViewport.Height(), 1);
  EXPECT_FALSE(m.View().empty());
  // Other keys scroll the pane.
  m = Step(m, term::WindowSizeMsg{80, 24}).first;
  m = Step(m, Key("down")).first;
  EXPECT_EQ(m.snapshotViewport.YOffset(), 1);
}

}  // namespace
}  // namespace quirn::tui
