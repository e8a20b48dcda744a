// The digest screen in the shell, against the in-memory daemon: opening it
// from the decision timeline, creating a digest from picked sessions or a
// snapshot range, the creation failures, status changes and leaving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/digest.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// The exchange count is the same for each session built here, so the tests tell sessions apart by
// id and title.
client::SessionEnrichment Session(const std::string& id, const std::string& title) {
  client::SessionEnrichment s;
  s.SessionID = id;
  s.Title = title;
  s.ExchangeCount = 2;
  return s;
}

// Title is fixed and status is the parameter, because the timeline's keys act on the status: the
// tests press "a" on a finalized entry and "F" on a draft one.
client::TimelineEntry DigestEntry(const std::string& id, const std::string& status) {
  client::TimelineEntry e;
  e.Type = "digest";
  e.DigestID = id;
  e.DigestTitle = "Week one";
  e.DigestStatus = status;
  return e;
}

// Carries no files and no sessions. Tests that look at the file list or at fetched content add
// them to the returned value before handing it to the daemon.
client::DigestDetail Digest(const std::string& id, const std::string& status) {
  client::DigestDetail d;
  d.DigestID = id;
  d.Title = "Week one";
  d.Status = status;
  d.CreatedAt = "2026-02-03T10:00:00Z";
  return d;
}

// The braces fill the answer's members in order: the found flag, then the digest. A
// default-constructed DigestGetResponse is the opposite case, a call that succeeds but finds no
// digest, and the tests use it for the "not found" paths.
client::DigestGetResponse Found(const client::DigestDetail& d) { return {true, d}; }

class DigestScreenTest : public ::testing::Test {
 protected:
  // Builds a daemon on which the whole creation path succeeds, so a test changes just the answer
  // it is about. It can be run again within a test: it replaces the daemon with a fresh one that
  // has no recorded calls and no changed answers.
  void SetUp() override {
    // Fixes the colour profile so that rendering does not depend on the terminal the tests run in.
    // Text is compared after StripAnsi.
    term::SetColorProfile(term::ColorProfile::kANSI256);
    fake_ = std::make_shared<testing::FakeDaemonClient>();
    client::SessionListResponse sessions;
    sessions.Sessions = {Session("s1", "Parser"), Session("s2", "Lexer"), Session("s3", "Docs")};
    // The key is the limit the screen asks with, seen in the recorded call "ListSessionEnrichments
    // 50". A list stored under another number would not answer it.
    fake_->sessionLists[50] = sessions;
    fake_->timeline = client::TimelineResponse{};
    client::DigestCreateResponse created;
    created.DigestID = "dg-1";
    fake_->digestCreate = created;
    // Creating answers with an id alone and the screen then reads the digest back by it, so this
    // key must match the id in the create answer above.
    fake_->digests["dg-1"] = Found(Digest("dg-1", "draft"));
  }

  // The timeline shown, its model holding `entries`.
  Model Timeline(std::vector<client::TimelineEntry> entries = {}) {
    // The model shares the daemon with the fixture, so answers a test changes after building the
    // model are the ones later key presses meet.
    Model m = NewModel(fake_, base::Context::Background(), {});
    // The model holds a pointer to the fixture's clock, so it must not outlive the test.
    m.clock = &clock_;
    // The view is set directly instead of being reached by keys, so the daemon has recorded no
    // calls yet. Tests that compare the full call list with ElementsAre rely on this.
    m.view = kTimelineView;
    m.timelineModel = std::make_shared<TimelineModel>(NewTimelineModel(std::move(entries), 80, 24));
    return m;
  }

  // The picker opened by "D" with s1 and s2 picked on the timeline.
  Model Picker() {
    Model m = Timeline();
    // Both the mode and the ids are needed: "D" is ignored when either is missing.
    m.timelineModel->digestSelectionMode = true;
    m.timelineModel->selectedSessionIDs = {"s1", "s2"};
    return Press(m, {"D"});
  }

  // The form filled in from the picker, ready for its last enter.
  Model Form() {
    // The first enter leaves the picker for the form, the letters fill the title, and tab moves on
    // to the description. One more enter sends the request, which is left to the test so that it
    // can change the daemon's answers first.
    Model m = Press(Picker(), {"enter", "W", "e", "e", "k", "tab", "w", "h", "y"});
    EXPECT_EQ(m.digestModel->mode, kDigestCreateForm);
    // Step 1 is the description field, the one where enter submits.
    EXPECT_EQ(m.digestModel->formStep, 1);
    return m;
  }

  // Returns the recorded calls that start with the prefix, in call order. "CreateDigest" also
  // matches "CreateDigestWithOptions", so an ElementsAre on it shows both which of the two calls
  // was made and that there was no second one.
  std::vector<std::string> CallsLike(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : fake_->Calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<testing::FakeDaemonClient> fake_;
  base::FakeClock clock_;
};

TEST_F(DigestScreenTest, DWithPickedSessionsOpensThePickerWithThemTicked) {
  Model m = Picker();
  EXPECT_EQ(m.view, kDigestView);
  ASSERT_TRUE(m.digestModel);
  const DigestModel& d = *m.digestModel;
  EXPECT_EQ(d.mode, kDigestSessionPicker);
  EXPECT_EQ(d.status, "2 session(s) pre-selected from timeline");
  // The ticks come from matching the timeline's ids with the loaded sessions: s1 and s2 out of
  // three.
  EXPECT_EQ(d.countSelected(), 2);
  EXPECT_THAT(fake_->Calls(), Contains("ListSessionEnrichments 50"));
  // The timeline's picking is over.
  EXPECT_FALSE(m.timelineModel->InSelectionMode());
  EXPECT_THAT(m.timelineModel->SelectedSessionIDs(), IsEmpty());
  const std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("→ [✓] Parser"));
  EXPECT_THAT(text, HasSubstr("  [✓] Lexer"));
  EXPECT_THAT(text, HasSubstr("  [ ] Docs"));
  EXPECT_THAT(text, HasSubstr("2 of 3 sessions selected"));

  // Outside the picking, or with nothing picked, "D" does nothing.
  for (bool picking : {false, true}) {
    // Each pass breaks one condition alone. With false, s1 is picked but the mode is off; with
    // true, the mode is on and nothing is picked.
    Model t = Timeline();
    t.timelineModel->digestSelectionMode = picking;
    if (!picking) t.timelineModel->selectedSessionIDs = {"s1"};
    EXPECT_EQ(Press(t, {"D"}).view, kTimelineView) << picking;
  }
}

TEST_F(DigestScreenTest, AFailedSessionLoadShowsOnTheErrorLine) {
  // With no list stored, the fake fails the call. This has to come before Picker(), whose "D"
  // triggers the load.
  fake_->sessionLists.clear();
  Model m = Picker();
  EXPECT_EQ(m.view, kDigestView);
  ASSERT_TRUE(m.err);
  EXPECT_THAT(m.err->message(), HasSubstr("ListSessionEnrichments"));
  // The "pre-selected" status belongs to a load that worked, so it must not appear beside the
  // error.
  EXPECT_EQ(m.digestModel->status, "");
}

TEST_F(DigestScreenTest, FromPickerToTheCreatedDigest) {
  Model m = Press(Form(), {"enter"});
  // The record holds the title and the number of sessions. The description and the ids are checked
  // on the stored request below.
  EXPECT_THAT(CallsLike("CreateDigest"), ElementsAre("CreateDigest Week sessions=2"));
  ASSERT_EQ(fake_->digestCreateRequests.size(), 1u);
  const auto& request = fake_->digestCreateRequests[0];
  EXPECT_EQ(request.Description, "why");
  EXPECT_THAT(request.SessionIDs, ElementsAre("s1", "s2"));
  // One read follows the creation, since the create answer holds an id and no digest to show.
  EXPECT_THAT(CallsLike("GetDigest"), ElementsAre("GetDigest dg-1"));
  const DigestModel& d = *m.digestModel;
  EXPECT_EQ(d.mode, kDigestDetail);
  EXPECT_EQ(d.status, "Digest created successfully!");
  ASSERT_TRUE(d.currentDigest);
  EXPECT_EQ(d.currentDigest->DigestID, "dg-1");
  const std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("DRAFT"));
  EXPECT_THAT(text, HasSubstr("Digest created successfully!"));
  // The form keeps its texts for the next visit.
  EXPECT_EQ(d.GetTitle(), "Week");
  EXPECT_EQ(d.GetDescription(), "why");
}

TEST_F(DigestScreenTest, TheFormTakesQuitAndGlobalLettersAsText) {
  // On other screens these letters may be commands; here they must reach the title field. The esc
  // at the end tests that the form is emptied, which the next typing shows.
  Model m = Press(Picker(), {"enter", "q", "B", "E", "esc"});
  EXPECT_FALSE(m.quitting);
  EXPECT_EQ(m.view, kDigestView);
  // esc went back to the picker, emptying the form.
  EXPECT_EQ(m.digestModel->mode, kDigestSessionPicker);
  m = Press(m, {"enter", "q", "B", "E"});
  // Had esc kept the first text, the title would now be "qBEqBE".
  EXPECT_EQ(m.digestModel->GetTitle(), "qBE");
  // Step returns what the key's command produced, so the quit itself can be checked along with the
  // model's flag. ctrl+c must work even while a text field has the focus.
  auto [quit, ran] = Step(m, Key("ctrl+c"));
  EXPECT_TRUE(ran.quit);
  EXPECT_TRUE(quit.quitting);
}

TEST_F(DigestScreenTest, ASnapshotRangeCreatesWithoutSessions) {
  Model m = Timeline();
  m.timelineModel->digestSelectionMode = true;
  // A session is picked as well as the range, to show that the range wins: no session is ticked
  // and the request goes out with sessions=0.
  m.timelineModel->selectedSessionIDs = {"s1"};
  // Longer than eight characters on purpose: the screen shows the first eight, "snap-aaa", while
  // the request must carry the full id. The other id, "snap", is shorter than the cut and is shown
  // whole.
  m.timelineModel->selectedBaselineSnapshotID = "snap-aaaa-1111";
  m.timelineModel->selectedCurrentSnapshotID = "snap";
  m = Press(m, {"D"});
  ASSERT_EQ(m.view, kDigestView);
  const DigestModel& d = *m.digestModel;
  EXPECT_EQ(d.mode, kDigestCreateForm);
  EXPECT_TRUE(d.titleInput.Focused());
  EXPECT_EQ(d.countSelected(), 0);
  EXPECT_EQ(d.status, "Creating digest from snapshot range: snap-aaa → snap");
  // The form says what the digest is made from: the range, not sessions.
  EXPECT_THAT(term::StripAnsi(m.View()),
              HasSubstr("Creating digest from snapshot range snap-aaa → snap"));
  EXPECT_THAT(term::StripAnsi(m.View()), Not(HasSubstr("0 session(s)")));
  EXPECT_FALSE(m.timelineModel->InSelectionMode());
  // The range skips the picker, so there is no session list to load.
  EXPECT_THAT(CallsLike("ListSessionEnrichments"), IsEmpty());

  m = Press(m, {"R", "tab", "enter"});
  EXPECT_THAT(CallsLike("CreateDigest"),
              ElementsAre("CreateDigestWithOptions R sessions=0 snap-aaaa-1111..snap"));
  EXPECT_EQ(m.digestModel->mode, kDigestDetail);

  // A digest from sessions after it is made from the sessions again.
  fake_->ClearCalls();
  // The same model goes back to the timeline by hand, so anything the first creation left in the
  // digest model is still there.
  m.view = kTimelineView;
  m.timelineModel->digestSelectionMode = true;
  m.timelineModel->selectedSessionIDs = {"s3"};
  // No title is typed: the form kept "R" from the first creation. The recorded call must be plain
  // CreateDigest, since a range left over would make it CreateDigestWithOptions.
  m = Press(m, {"D", "enter", "tab", "enter"});
  EXPECT_THAT(CallsLike("CreateDigest"), ElementsAre("CreateDigest R sessions=1"));
}

TEST_F(DigestScreenTest, CreationFailuresLeaveTheFormWhereEnterRetries) {
  struct Case {
    const char* name;
    // Applied to the daemon after the form is filled in, so it affects the last enter and nothing
    // before it.
    std::function<void(testing::FakeDaemonClient&)> breakIt;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"the call fails", [](auto& f) { f.digestCreate = Failf("RPC error: disk full"); },
       "Error: RPC error: disk full"},
      {"no digest id", [](auto& f) { f.digestCreate = client::DigestCreateResponse{}; },
       "Error: failed to create digest"},
      {"reading it back fails", [](auto& f) { f.digests["dg-1"] = Failf("RPC error: gone"); },
       "Error: digest created but failed to fetch details: RPC error: gone"},
      {"read back as missing", [](auto& f) { f.digests["dg-1"] = client::DigestGetResponse{}; },
       "Error: digest created but not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh daemon. Otherwise the answers and requests of the case before would
    // carry over.
    SetUp();
    Model m = Form();
    c.breakIt(*fake_);
    m = Press(m, {"enter"});
    const DigestModel& d = *m.digestModel;
    EXPECT_EQ(d.status, c.status);
    ASSERT_TRUE(d.err);
    ASSERT_TRUE(m.err);
    // The status line is the shell's error with "Error: " in front, so both must hold the same
    // message.
    EXPECT_EQ("Error: " + m.err->message(), c.status);
    EXPECT_EQ(d.mode, kDigestCreateForm);
    // Staying on the description step is what makes a single enter submit again instead of moving
    // between fields.
    EXPECT_EQ(d.formStep, 1);
    // Fixed, enter tries again with the same texts.
    client::DigestCreateResponse created;
    created.DigestID = "dg-1";
    fake_->digestCreate = created;
    fake_->digests["dg-1"] = Found(Digest("dg-1", "draft"));
    m = Press(m, {"enter"});
    EXPECT_EQ(m.digestModel->mode, kDigestDetail);
    EXPECT_EQ(m.digestModel->status, "Digest created successfully!");
    // The last request is the retry's, so this shows that the failure did not empty the form.
    EXPECT_EQ(fake_->digestCreateRequests.back().Title, "Week");
    EXPECT_EQ(fake_->digestCreateRequests.back().Description, "why");
  }
}

TEST_F(DigestScreenTest, EOnADigestOpensItsDetail) {
  client::DigestDetail d = Digest("dg-1", "finalized");
  // After the path come the kind of change, the lines added and removed, the exchange ids and the
  // session ids. The "[1 exchange]" expected below is the count of the ids, here just "ex-1".
  d.FilesAdded = {{"a.go", "", "added", 1, 0, {"ex-1"}, {}}};
  fake_->digests["dg-1"] = Found(d);
  // Step handles the key without feeding the daemon's answer back, which makes the loading state
  // visible. Press, used below, carries on until the digest has arrived.
  auto [opening, ran] = Step(Timeline({DigestEntry("dg-1", "finalized")}), Key("e"));
  EXPECT_EQ(opening.view, kDigestView);
  EXPECT_EQ(opening.digestModel->mode, kDigestDetail);
  EXPECT_EQ(opening.digestModel->status, "Loading digest...");
  EXPECT_THAT(term::StripAnsi(opening.View()), HasSubstr("No digest selected"));
  Model m = Press(Timeline({DigestEntry("dg-1", "finalized")}), {"e"});
  EXPECT_EQ(m.digestModel->status, "");
  const std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("FINALIZED"));
  EXPECT_THAT(text, HasSubstr("→ + a.go [1 exchange]"));

  // An id the daemon does not know.
  Model missing = Press(Timeline({DigestEntry("dg-x", "draft")}), {"e"});
  EXPECT_EQ(missing.view, kDigestView);
  EXPECT_THAT(missing.digestModel->status, HasSubstr("Error: "));
  fake_->digests["dg-x"] = client::DigestGetResponse{};
  missing = Press(Timeline({DigestEntry("dg-x", "draft")}), {"e"});
  EXPECT_EQ(missing.digestModel->status, "Error: digest not found: dg-x");
}

TEST_F(DigestScreenTest, ArchiveGoesThroughTheDaemonAndRefetchesTheTimeline) {
  fake_->digests["dg-1"] = Found(Digest("dg-1", "finalized"));
  // An update succeeds when the daemon has an answer for that id. The test replaces this entry
  // later to make the same key fail.
  fake_->digestUpdates["dg-1"] = Ok();
  Model m = Press(Timeline({DigestEntry("dg-1", "finalized")}), {"e"});
  fake_->ClearCalls();
  m = Press(m, {"a"});
  // The order matters: the update first, then the digest read back for this screen, then the
  // timeline, whose entry would otherwise keep the old status.
  EXPECT_THAT(fake_->Calls(), ElementsAre(R"(UpdateDigest dg-1 {"status":"archived"})",
                                          "GetDigest dg-1", "GetDecisionTimeline"));
  EXPECT_EQ(m.digestModel->status, "Digest archived!");
  EXPECT_EQ(m.digestModel->currentDigest->Status, "archived");
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("ARCHIVED"));
  // Press has delivered the refetched timeline, which ends the refresh.
  EXPECT_FALSE(m.timelineModel->refreshing);
  m = Press(m, {"r"});
  EXPECT_EQ(m.digestModel->status, "Digest reopened!");

  // A failed update is shown and nothing changes.
  fake_->digestUpdates["dg-1"] = Failf("RPC error: locked");
  m = Press(m, {"F"});
  EXPECT_EQ(m.digestModel->mode, kDigestFinalizeConfirm);
  // Puts the screen back by hand to a finalized digest in detail, where "a" sends an update again.
  // The reopening above had left the digest in a state where "F" asks for confirmation.
  m.digestModel->mode = kDigestDetail;
  m.digestModel->currentDigest->Status = "finalized";
  m = Press(m, {"a"});
  EXPECT_EQ(m.digestModel->status, "Error: RPC error: locked");
  // The status changes on a confirmed update, not on the key press.
  EXPECT_EQ(m.digestModel->currentDigest->Status, "finalized");
}

TEST_F(DigestScreenTest, AStatusChangeOnTheTimelineWithoutADigestModel) {
  fake_->digests["dg-1"] = Found(Digest("dg-1", "finalized"));
  fake_->digestUpdates["dg-1"] = Ok();
  // The refetched timeline still lists the digest as finalized.
  fake_->timeline = client::TimelineResponse{.Entries = {DigestEntry("dg-1", "finalized")}};
  Model m = Press(Timeline({DigestEntry("dg-1", "finalized")}), {"a"});
  // Archiving from the timeline must not create a digest model, so the code that handles the
  // answer has to cope without one.
  EXPECT_FALSE(m.digestModel);
  EXPECT_THAT(fake_->Calls(), ElementsAre(R"(UpdateDigest dg-1 {"status":"archived"})",
                                          "GetDigest dg-1", "GetDecisionTimeline"));
  // A digest gone after the update.
  fake_->digests["dg-1"] = client::DigestGetResponse{};
  // The update still succeeds here; it is the read after it that finds nothing. The key works a
  // second time because the refetched entry is still finalized.
  m = Press(m, {"a"});
  ASSERT_TRUE(m.err);
  EXPECT_EQ(m.err->message(), "digest not found after update");
}

TEST_F(DigestScreenTest, AConfirmedChangeOfAnotherDigestLeavesTheShownOne) {
  Model m = Press(Timeline({DigestEntry("dg-1", "draft")}), {"e"});
  fake_->ClearCalls();
  // The message is handed in directly, as if a change to dg-2 had just been confirmed while dg-1
  // is on screen. Its id must be compared with the shown digest before status or text is touched.
  auto [next, ran] = Step(m, digestStatusUpdatedMsg{"dg-2", "archived", "Other"});
  EXPECT_EQ(next.digestModel->currentDigest->Status, "draft");
  EXPECT_EQ(next.digestModel->status, "");
  // The timeline is fetched all the same.
  EXPECT_TRUE(next.timelineModel->refreshing);
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetDecisionTimeline"));
}

TEST_F(DigestScreenTest, EscLeavesOnlyFromThePickerAndTheList) {
  // The modes are set by number to cover them without walking the keys to each. 0 and 3 are the
  // two from which esc goes to the main menu; from the others it stays within the digest screen.
  for (int mode : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(mode);
    Model m = Press(Timeline({DigestEntry("dg-1", "draft")}), {"e"});
    m.digestModel->mode = mode;
    // An old error is planted to show what happens to it: leaving the screen clears it, while esc
    // inside the screen keeps it.
    m.err = Error("old");
    m = Press(m, {"esc"});
    const bool leaves = mode == 0 || mode == 3;
    EXPECT_EQ(m.view, leaves ? kMainMenuView : kDigestView);
    EXPECT_EQ(m.err.has_value(), !leaves);
  }
  // With no digest model at all.
  Model m = Timeline();
  m.view = kDigestView;
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("Loading digest view..."));
  EXPECT_EQ(Press(m, {"esc"}).view, kMainMenuView);
}

TEST_F(DigestScreenTest, AFinalizeRequestFromTheTimelineOpensTheConfirmation) {
  // The timeline's entry names the digest; the digest itself is fetched
  // for the question, which stays asked.
  client::DigestDetail whole = Digest("dg-7", "draft");
  whole.Description = "The whole digest";
  // The timeline entry has neither a description nor sessions, so finding them in the model below
  // proves that the fetched digest replaced the one built from the entry.
  whole.Sessions.resize(2);
  fake_->digests["dg-7"] = Found(whole);
  Model m = Timeline({DigestEntry("dg-7", "draft")});
  m = Press(m, {"F"});
  EXPECT_EQ(m.view, kDigestView);
  ASSERT_TRUE(m.digestModel);
  // The fetched digest must not switch the screen to the detail, as it does when "e" opened it, or
  // the question would vanish before it is answered.
  EXPECT_EQ(m.digestModel->mode, kDigestFinalizeConfirm);
  EXPECT_EQ(m.digestModel->recordingDigestID, "dg-7");
  EXPECT_EQ(m.digestModel->currentDigest->Status, "draft");
  EXPECT_EQ(m.digestModel->currentDigest->Description, "The whole digest");
  EXPECT_EQ(m.digestModel->currentDigest->Sessions.size(), 2u);
  EXPECT_THAT(CallsLike("GetDigest"), ElementsAre("GetDigest dg-7"));
  // An answer that comes after the question was left changes nothing.
  Model left = m;
  left.digestModel->mode = kDigestDetail;
  left.digestModel->currentDigest->Description = "kept";
  // The same answer arrives again, but the screen is no longer asking. The "kept" text would be
  // overwritten if the mode were not checked.
  left = Step(left, digestDetailLoadedMsg{whole, true}).first;
  EXPECT_EQ(left.digestModel->currentDigest->Description, "kept");
  EXPECT_EQ(left.digestModel->mode, kDigestDetail);
}

TEST_F(DigestScreenTest, TheDetailFollowsTheWindow) {
  Model m = Press(Timeline({DigestEntry("dg-1", "draft")}), {"e"});
  auto [resized, ran] = Step(m, term::WindowSizeMsg{100, 30});
  EXPECT_EQ(resized.digestModel->width, 100);
  // The sizes are the window less fixed margins: 100 - 4 = 96 wide and 30 - 8 = 22 high for the
  // detail, and 100 - 10 = 90 for the title field.
  EXPECT_EQ(resized.digestModel->detailViewport.Width(), 96);
  EXPECT_EQ(resized.digestModel->detailViewport.Height(), 22);
  EXPECT_EQ(resized.digestModel->titleInput.Width, 90);
}

TEST_F(DigestScreenTest, EnteringTheListLoadsItAndEnterOpensTheWholeDigest) {
  client::DigestDetail whole = Digest("dg-1", "draft");
  // This file is in the full digest and not in the list's summary, so seeing it after enter shows
  // that the digest was fetched.
  whole.FilesModified = {{"a.go", "", "modified", 1, 0, {"ex-1"}, {"s1"}}};
  fake_->digests["dg-1"] = Found(whole);
  client::DigestListResponse listed;
  // The two numbers are the session and file counts: the 2 and 4 of the second row give "2
  // sessions • 4 files".
  listed.Digests = {{"dg-1", "", "Week one", "draft", 1, 1, "2026-02-03T10:00:00Z", ""},
                    {"dg-2", "", "Week two", "finalized", 2, 4, "2026-02-04T10:00:00Z", ""}};
  fake_->digestList = listed;
  Model m = Press(Timeline({DigestEntry("dg-1", "draft")}), {"e"});
  fake_->ClearCalls();
  m = Press(m, {"esc"});
  EXPECT_EQ(m.digestModel->mode, kDigestList);
  // The list is loaded on entering it, without a status filter, hence nothing after "status=".
  EXPECT_THAT(fake_->Calls(), ElementsAre("ListDigests 50 status="));
  std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("→ Week one  DRAFT"));
  EXPECT_THAT(text, HasSubstr("2 sessions • 4 files"));

  // The list holds summaries; enter brings the digest's files.
  fake_->ClearCalls();
  m = Press(m, {"enter"});
  EXPECT_THAT(fake_->Calls(), ElementsAre("GetDigest dg-1"));
  EXPECT_EQ(m.digestModel->mode, kDigestDetail);
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("→ ~ a.go (+1/-0) [1 exchange]"));

  // A failed list shows why, and the list stays as it was.
  fake_->digestList = std::unexpected(Error("daemon gone"));
  // Esc goes from the detail back to the list, which loads again and fails this time. The two rows
  // from the earlier load must survive.
  m = Press(m, {"esc"});
  EXPECT_EQ(m.digestModel->mode, kDigestList);
  EXPECT_EQ(m.digestModel->status, "Error: daemon gone");
  EXPECT_EQ(m.digestModel->digests.size(), 2u);
}

TEST_F(DigestScreenTest, AFilesExchangesLoadEvenWhenNoneAreFound) {
  client::DigestDetail d = Digest("dg-1", "draft");
  // One id has an exchange in the daemon and the other, "ex-gone", has none. The missing one is
  // skipped, so one row is shown and no "[2]". b.go has no ids at all.
  d.FilesModified = {{"a.go", "", "modified", 1, 0, {"ex-1", "ex-gone"}, {"s1"}},
                     {"b.go", "", "modified", 1, 0, {}, {}}};
  fake_->digests["dg-1"] = Found(d);
  client::Exchange x;
  x.ExchangeID = "ex-1";
  x.SessionID = "s1";
  x.UserPrompt = "Fix the parser";
  fake_->exchanges["ex-1"] = client::ExchangeResponse{x};
  Model m = Press(Timeline({DigestEntry("dg-1", "draft")}), {"e", "enter"});
  EXPECT_EQ(m.digestModel->mode, kDigestFileExchanges);
  std::string text = term::StripAnsi(m.View());
  EXPECT_THAT(text, HasSubstr("Exchanges for: a.go"));
  EXPECT_THAT(text, HasSubstr("→ [1] Fix the parser"));
  EXPECT_THAT(text, Not(HasSubstr("[2]")));

  // Enter opens the exchange's detail; the digest stays in its mode.
  Model opened = Press(m, {"enter"});
  EXPECT_EQ(opened.view, kExchangeView);
  EXPECT_EQ(opened.digestModel->mode, kDigestFileExchanges);

  // None fetched, and no ids at all: both end in the empty answer.
  fake_->exchanges.clear();
  // The first keys go back and reopen a.go, whose ids now all fail to load. The second move down
  // to b.go, which has nothing to ask for.
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{"b", "enter"}, std::vector<std::string>{"b", "down", "enter"}}) {
    Model e = Press(m, keys);
    EXPECT_EQ(e.digestModel->mode, kDigestFileExchanges);
    text = term::StripAnsi(e.View());
    EXPECT_THAT(text, HasSubstr("  No exchanges found\n"));
    // An empty result must still count as loaded; otherwise the screen would wait for an answer
    // that has already come.
    EXPECT_THAT(text, Not(HasSubstr("Loading exchanges...")));
  }
}

TEST_F(DigestScreenTest, AnAnswerForAFileNoLongerShownIsDropped) {
  client::DigestDetail d = Digest("dg-1", "draft");
  d.FilesModified = {{"a.go", "", "modified", 1, 0, {"ex-1"}, {"s1"}},
                     {"b.go", "", "modified", 1, 0, {"ex-2"}, {"s1"}}};
  fake_->digests["dg-1"] = Found(d);
  client::Exchange x;
  x.ExchangeID = "ex-1";
  x.UserPrompt = "Fix the parser";
  fake_->exchanges["ex-1"] = client::ExchangeResponse{x};
  Model m = Press(Timeline({DigestEntry("dg-1", "draft")}), {"e"});
  // a.go's fetch is under way when the user moves on to b.go.
  auto [opened, ran] = Step(m, Key("enter"));
  const auto* ask = ran.Find<fetchExchangesForFileMsg>();
  ASSERT_NE(ask, nullptr);
  auto [asking, fetch] = Step(opened, *ask);
  const auto* answer = fetch.Find<fileExchangesLoadedMsg>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->FilePath, "a.go");
  // "b" returns to the detail and down selects the second file. The answer for a.go is still held
  // by the test and has not been delivered.
  auto [onB, more] = Step(Press(asking, {"b", "down"}), Key("enter"));
  EXPECT_EQ(onB.digestModel->selectedFile->FilePath, "b.go");
  // The answer names a.go while b.go is selected, so it is dropped by comparing the paths.
  Model late = Step(onB, *answer).first;
  EXPECT_THAT(late.digestModel->fileExchanges, IsEmpty());
  // The late answer must not mark b.go as loaded either, or its screen would say that no exchanges
  // were found while its own fetch is still running.
  EXPECT_FALSE(late.digestModel->fileExchangesLoaded);
  EXPECT_THAT(term::StripAnsi(late.View()), HasSubstr("Loading exchanges..."));
  // Nor does it land on the detail once the screen is left.
  Model left = Step(Press(late, {"b"}), *answer).first;
  EXPECT_EQ(left.digestModel->mode, kDigestDetail);
  EXPECT_THAT(left.digestModel->fileExchanges, IsEmpty());
}

}  // namespace
}  // namespace quirn::tui
