// The diff screen over an in-memory daemon and a real working tree: which
// pair opens, the side-by-side, step and provenance modes, and the loads'
// answers arriving empty, late or out of order.
#include "pkg/tui/diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

using base::json::Json;
using client::TextPatch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// A file of `versions` versions whose version v holds "line v\n"; the diff
// between two versions is one splice (with no marks, as the daemon sends).
std::shared_ptr<testing::FakeDaemonClient> Daemon(int versions) {
  auto fake = std::make_shared<testing::FakeDaemonClient>();
  client::HistoryResponse history;
  // The entries are all alike, so a test can tell two of these histories apart only by their
  // length, which is what sets the newest version.
  for (int v = versions; v >= 1; --v) {
    client::HistoryEntry e;
    e.ChangeType = "modify";
    history.History.push_back(e);
    client::DocumentResponse doc;
    doc.Content = "line " + std::to_string(v) + "\n";
    fake->documents[{"a.txt", v - 1}] = doc;
  }
  fake->histories["a.txt"] = history;
  // Both orders of a pair are stored, and also a version against itself: a file of one version
  // opens as v1 ↔ v1 and asks for the diff 0 0. A pair missing here would come back as an error.
  for (int b = 1; b <= versions; ++b) {
    for (int t = 1; t <= versions; ++t) {
      client::DiffResponse diff;
      diff.Before.Content = "line " + std::to_string(b) + "\n";
      diff.After.Content = "line " + std::to_string(t) + "\n";
      if (b != t) {
        diff.Patches = {{"del", 5, "", 1, Json(), {}},
                        {"splice", 5, std::to_string(t), 0, Json(), {}}};
      }
      fake->diffs[{"a.txt", b - 1, t - 1}] = diff;
    }
  }
  return fake;
}

// Gives each test a fresh folder as project root, so a.txt is missing from the working tree until
// a test writes it. A missing working copy counts as an empty text, not as an error, and several
// tests rely on that.
class DiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile is set for the whole process, so the escapes in rendered text don't depend on
    // the terminal the tests run in.
    term::SetColorProfile(term::ColorProfile::kANSI256);
    root_ = *base::MakeTempDir("", "quirn-tui-diff-");
  }
  // The result is dropped on purpose: a folder that can't be removed doesn't fail the test.
  void TearDown() override { (void)base::RemoveAll(root_); }

  // Brings a model to the state after start-up, with the history and then the texts loaded. The
  // view and the project root given in `options` are overwritten; a file path is kept if there is
  // one. Calls made during start-up stay recorded in the fake, so tests that check later calls
  // clear them first.
  Model Start(std::shared_ptr<testing::FakeDaemonClient> fake, Options options) {
    options.View = kDiffView;
    if (options.FilePath.empty()) options.FilePath = "a.txt";
    options.ProjectRoot = root_;
    Model m = NewModel(fake, base::Context::Background(), options);
    // The size comes before the loads, so the viewport has its dimensions when the texts arrive.
    // Taking `.first` drops whatever the resize itself sent.
    m = Step(m, term::WindowSizeMsg{120, 40}).first;
    return testing::Settle(m, m.Init());
  }

  std::string root_;
};

// Without escapes and without the blanks that fill the lines.
std::string Plain(const std::string& text) {
  const std::string stripped = term::StripAnsi(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = stripped.find('\n', start);
    // With no newline left `nl` is npos, and substr then takes the rest of the text; otherwise the
    // length is the distance from `start`.
    std::string line = stripped.substr(start, nl == std::string::npos ? nl : nl - start);
    // On a line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}
// The whole screen as drawn, with header, error line and help, but of the diff only what the
// viewport has in sight.
std::string Frame(const Model& m) { return Plain(m.View()); }
// Renders the diff anew and uncut, so scrolling and the viewport's height don't matter. It says
// nothing about what the viewport holds; tests of that read the viewport or the frame.
std::string Content(const Model& m) { return Plain(renderActiveDiff(m)); }

// Each case ties the start options to the label and to the exact calls behind it. The labels count
// from 1 and the calls from 0, so v3 ↔ v2 is GetDiff 2 1. A side that is the working copy costs no
// daemon call, hence "working ↔ working" stops after the history.
TEST_F(DiffTest, ThePairTheStartOptionsAskFor) {
  struct Case {
    std::string name;
    int versions;
    Options options;
    std::string labels;
    std::vector<std::string> calls;
  } cases[] = {
      {"a version against the one before",
       5,
       {.Version = 3},
       "v3 ↔ v2",
       {"GetHistory a.txt", "GetDiff a.txt 2 1"}},
      {"the first against the second",
       5,
       {.Version = 1},
       "v1 ↔ v2",
       {"GetHistory a.txt", "GetDiff a.txt 0 1"}},
      {"the newest by default", 5, {}, "v5 ↔ v4", {"GetHistory a.txt", "GetDiff a.txt 4 3"}},
      {"a single version against itself",
       1,
       {},
       "v1 ↔ v1",
       {"GetHistory a.txt", "GetDiff a.txt 0 0"}},
      {"two versions",
       5,
       {.Version = 1, .DiffVersion = 3},
       "v1 ↔ v3",
       {"GetHistory a.txt", "GetDiff a.txt 0 2"}},
      {"the working copy against a version",
       5,
       {.Version = 3, .DiffVersion = 3, .BaseUseWorking = true},
       "v3 ↔ working",
       {"GetHistory a.txt", "GetDocumentAtVersion a.txt 2"}},
      {"the working copy against the first",
       5,
       {.BaseUseWorking = true},
       "v1 ↔ working",
       {"GetHistory a.txt", "GetDocumentAtVersion a.txt 0"}},
      {"the working copy against itself",
       1,
       {.BaseUseWorking = true},
       "working ↔ working",
       {"GetHistory a.txt"}},
      {"a version against the working copy",
       5,
       {.Version = 2, .DiffUseWorking = true},
       "v2 ↔ working",
       {"GetHistory a.txt", "GetDocumentAtVersion a.txt 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Daemon(c.versions);
    const Model m = Start(fake, c.options);
    EXPECT_THAT(Frame(m), HasSubstr("Diff: a.txt " + c.labels));
    // The whole list is compared, in order, so a load done twice or one too many fails as well.
    EXPECT_EQ(fake->Calls(), c.calls);
    // No a.txt exists in the project root here, so the working-copy cases also show that a missing
    // file still completes the pair.
    EXPECT_TRUE(m.diffReady);
  }
}

TEST_F(DiffTest, FromTheDigestTheFirstAgainstTheNewest) {
  auto fake = Daemon(4);
  Model m = NewModel(fake, base::Context::Background(), {});
  // Leftovers of an earlier diff: a version, the working-copy flag and a side marked as held. None
  // of them may influence the pair the digest opens, which must come out as v1 ↔ v4.
  m.options.Version = 2;
  m.options.BaseUseWorking = true;
  m.diff1Held = true;
  // Step handles one message and hands back what its command sent, without delivering it. That
  // keeps the model between request and answer, where the pending flag and the loading text can be
  // seen; the history's answer goes in by hand below.
  auto [opened, ran] = Step(m, viewDiffFromDigestMsg{"a.txt"});
  EXPECT_EQ(opened.view, kDiffView);
  EXPECT_EQ(opened.diffReturnView, kDigestView);
  EXPECT_TRUE(opened.pendingDiffFromDigest);
  EXPECT_THAT(Frame(opened), HasSubstr("Loading diff..."));
  Model shown = testing::Settle(opened, term::Emit(ran.msgs.at(0)));
  EXPECT_FALSE(shown.pendingDiffFromDigest);
  EXPECT_THAT(Frame(shown), HasSubstr("Diff: a.txt v1 ↔ v4"));
  EXPECT_THAT(fake->Calls(), ElementsAre("GetHistory a.txt", "GetDiff a.txt 0 3"));
  // esc goes back to the digest screen, emptied.
  Model back = Press(shown, {"esc"});
  EXPECT_EQ(back.view, kDigestView);
  EXPECT_FALSE(back.diffReady);
  EXPECT_TRUE(back.diff1Content->empty());
  // A return view of 0 is the show screen; "b" leaves as esc does. The show
  // screen has loaded nothing yet, so it loads the version it names.
  shown.diffReturnView = 0;
  fake->ClearCalls();
  // The version loaded is index 1, that is v2: the `options.Version` set at the top has outlived
  // the digest's diff, although the diff itself showed v1 and v4.
  Model to_show = Press(shown, {"b"});
  EXPECT_EQ(to_show.view, kShowView);
  EXPECT_THAT(fake->Calls(), ElementsAre("GetDocumentAtVersion a.txt 1"));
  EXPECT_THAT(Frame(to_show), HasSubstr("a.txt @ v2"));
  EXPECT_THAT(Frame(to_show), HasSubstr("   1 │ line 2"));
  // "s" shows the show screen and keeps everything.
  Model show = Press(shown, {"s"});
  EXPECT_EQ(show.view, kShowView);
  EXPECT_TRUE(show.diffReady);
}

TEST_F(DiffTest, SteppingBothSides) {
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/a.txt", "edited\n", 0644));
  auto fake = Daemon(5);
  Model m = Start(fake, {.Version = 3, .DiffVersion = 3, .BaseUseWorking = true});
  EXPECT_THAT(Frame(m), HasSubstr("v3 ↔ working"));
  fake->ClearCalls();
  // Against the working copy only the version moves, within the history.
  m = Press(m, {"left", "left"});
  EXPECT_THAT(Frame(m), HasSubstr("Diff: a.txt v1 ↔ working"));
  EXPECT_THAT(fake->Calls(),
              ElementsAre("GetDocumentAtVersion a.txt 1", "GetDocumentAtVersion a.txt 0"));
  // At v1 the key sends no message at all, so no load starts and the texts shown stay ready.
  EXPECT_EQ(Step(m, Key("left")).second.msgs.size(), 0u);
  // Four presses are exactly the way from v1 to v5; the next one must do nothing.
  m = Press(m, {"right", "right", "right", "right"});
  EXPECT_THAT(Frame(m), HasSubstr("Diff: a.txt v5 ↔ working"));
  EXPECT_EQ(Step(m, Key("right")).second.msgs.size(), 0u);
  m = Start(fake, {.Version = 1, .DiffVersion = 4});
  fake->ClearCalls();
  // Two stored versions move together and keep their distance: v1 ↔ v4 becomes v2 ↔ v5. The pair
  // stops as soon as one side reaches an end of the history, so the distance never shrinks.
  m = Press(m, {"right"});
  EXPECT_THAT(Frame(m), HasSubstr("v2 ↔ v5"));
  fake->ClearCalls();
  // At the newest nothing more.
  EXPECT_EQ(Press(m, {"right"}).diff2VersionNum, 5);
  EXPECT_TRUE(fake->Calls().empty());
  m = Press(m, {"h"});
  EXPECT_THAT(Frame(m), HasSubstr("v1 ↔ v4"));
  // The left side is at v1 already, so the pair stays although v4 could still go down.
  EXPECT_EQ(Press(m, {"left"}).diff1VersionNum, 1);
  // Between the press and the answer the old texts stay, not ready.
  auto [waiting, ran] = Step(m, Key("right"));
  EXPECT_THAT(Frame(waiting), HasSubstr("Initializing diff view..."));
  EXPECT_THAT(Frame(waiting), HasSubstr("v2 ↔ v5"));
}

TEST_F(DiffTest, IdenticalTextsShowOnlyThatNothingChanged) {
  auto fake = Daemon(2);
  fake->diffs[{"a.txt", 1, 0}]->After.Content = "line 2\n";
  // The x is inserted and deleted again, so there are two operations and no change. The texts must
  // decide what is shown, not the number of patches; even the provenance mode puts no legend above
  // the message.
  fake->diffs[{"a.txt", 1, 0}]->Patches = {{"splice", 0, "x", 0, Json(), {}},
                                           {"del", 0, "", 1, Json(), {}}};
  Model m = Start(fake, {});
  EXPECT_EQ(Content(m), "\n\n  No changes between versions\n\n");
  m = Press(m, {"p"});
  EXPECT_TRUE(m.diffProvenanceMode);
  EXPECT_THAT(Frame(m), HasSubstr("[Provenance: ON]"));
  EXPECT_EQ(Content(m), "\n\n  No changes between versions\n\n");
}

TEST_F(DiffTest, TheProvenanceLegend) {
  auto fake = Daemon(2);
  // Patches without marks still allow the mode: the legend says that it has nothing to tell, and
  // the diff follows below it.
  Model m = Press(Start(fake, {}), {"p"});
  EXPECT_THAT(Content(m), HasSubstr("No provenance information available for these changes"));
  EXPECT_THAT(Content(m), HasSubstr("- line 2"));

  auto marked = Daemon(2);
  auto mark = [](const std::string& exchange, const std::string& session) {
    return Json{{"ambrel:provenance",
                 {{"exchangeId", exchange}, {"sessionId", session}, {"agentType", "claude"}}}};
  };
  marked->diffs[{"a.txt", 1, 0}]->Patches = {
      {"splice", 0, "a", 0, mark("ex-one", "s1"), {}},
      {"splice", 0, "b", 0, mark("ex-two-with-a-long-identifier", "session-with-a-long-id"), {}},
      {"splice", 0, "c", 0, mark("ex-two-with-a-long-identifier", "other"), {}},
      {"splice", 0, "d", 0, Json{{"ambrel:provenance", "{\"exchangeId\":\"as-text\"}"}}, {}},
      {"splice", 0, "e", 0, mark("", "s3"), {}},
  };
  // An empty right side that comes with patches makes the screen work the text out from the left
  // side and the patches.
  marked->diffs[{"a.txt", 1, 0}]->After.Content = "";
  m = Press(Start(marked, {}), {"p"});
  const std::string legend = Content(m);
  // The exchange with more operations comes first, though ex-one is earlier in the patches. Its
  // session is that of its first patch, so "other" doesn't appear. Long ids are cut to 17
  // characters and "...", 20 in all.
  EXPECT_THAT(legend, HasSubstr("Provenance\n  2 exchange(s) contributed to these changes:\n\n"
                                "  • ex-two-with-a-lon... [2 ops] session: session-with-a-lo...\n"
                                "  • ex-one [1 ops] session: s1\n\n"));
  EXPECT_THAT(legend, Not(HasSubstr("as-text")));
  // The patches applied give the right side when the daemon sends none.
  EXPECT_EQ(*m.diff2Content, "edcbaline 2\n");
}

TEST_F(DiffTest, AWorkingCopyPairHasNoSteps) {
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/a.txt", "edited\n", 0644));
  // The pair is made of two separately loaded texts, so there are no patches to step through or to
  // take marks from. Both keys must then leave their modes off instead of opening an empty view.
  Model m = Start(Daemon(3), {.Version = 3, .DiffVersion = 3, .BaseUseWorking = true});
  EXPECT_THAT(Frame(m), HasSubstr("Automerge operations: 0\n"));
  EXPECT_THAT(Frame(m), Not(HasSubstr("Steps:")));
  EXPECT_THAT(Content(m), HasSubstr("- line 3"));
  EXPECT_THAT(Content(m), HasSubstr("+ edited"));
  EXPECT_FALSE(Press(m, {" "}).diffStepMode);
  EXPECT_FALSE(Press(m, {"p"}).diffProvenanceMode);
}

TEST_F(DiffTest, StepMode) {
  auto fake = Daemon(2);
  // Both texts are emptied so that the patches alone build the document: step 0 has nothing to
  // show and the right side comes from applying them. `.Version = 1` opens v1 ↔ v2, hence the key
  // 0, 1.
  fake->diffs[{"a.txt", 0, 1}]->Before.Content = "";
  fake->diffs[{"a.txt", 0, 1}]->After.Content = "";
  fake->diffs[{"a.txt", 0, 1}]->Patches = {
      {"splice", 0, "hello\nworld", 0, Json(), {}},
      {"splice",
       6,
       std::string(50, 'w'),
       0,
       Json{{"ambrel:provenance", {{"agentType", "claude"}, {"exchangeId", "ex1"}}}},
       {}},
      {"del", 0, "", 6, Json(), {}},
  };
  Model m = Start(fake, {.Version = 1});
  EXPECT_THAT(Frame(m), HasSubstr("Automerge operations: 3\n"));
  EXPECT_THAT(Frame(m),
              HasSubstr("Steps:       space Toggle  •  ] Next  •  [ Prev  •  p Provenance"));
  // "[" and "]" do nothing outside step mode.
  EXPECT_EQ(Press(m, {"]"}).diffCurrentStep, 0);
  m = Press(m, {" "});
  ASSERT_TRUE(m.diffStepMode);
  EXPECT_THAT(Frame(m), HasSubstr("Automerge operations: 3 (step 0/3)"));
  std::string step = Content(m);
  EXPECT_THAT(step, HasSubstr("> 0  base"));
  EXPECT_THAT(step, HasSubstr("Step 0 - base"));
  EXPECT_THAT(step, HasSubstr("(document is empty)"));
  // The newline is shown escaped, so an operation keeps to one row of the timeline.
  EXPECT_THAT(step, HasSubstr("  1  + \"hello\\nworld\""));
  EXPECT_THAT(step, HasSubstr("  3  - 6 chars"));

  m = Press(m, {"]", "]"});
  step = Content(m);
  // The row is cut to 32 columns, marker and number included: 8 for `> 2  + "`, 23 letters and the
  // ellipsis. The summary has its own, longer limit.
  EXPECT_THAT(step, HasSubstr("> 2  + \"" + std::string(23, 'w') + "…"));
  EXPECT_THAT(step, HasSubstr("Step 2"));
  // The position is that of the index in the text before the patch, counted from 1. "hello\n" is
  // six code points long, so index 6 is the start of the second line, L2 C1.
  EXPECT_THAT(step, HasSubstr("Inserted \"" + std::string(37, 'w') + "...\" at L2 C1"));
  EXPECT_THAT(step, HasSubstr("Authored by claude • exchange ex1"));
  // The sides in step mode are the texts after the previous step and after the current one, not
  // the two versions.
  EXPECT_THAT(step, HasSubstr("step-1"));
  EXPECT_THAT(step, HasSubstr("step-2"));

  m = Press(m, {"]", "]", "]"});
  // From step 2 three more presses would lead to 5, but the last step is the number of patches, 3.
  EXPECT_EQ(m.diffCurrentStep, 3);
  step = Content(m);
  // The del patch carries only a length. The text it removed is read from the document as it was
  // before this step, where the first six code points are "hello\n".
  EXPECT_THAT(step, HasSubstr("Deleted 6 chars at L1 C1 \"hello\\n\""));
  m = Press(m, {"[", "[", "[", "[", "["});
  EXPECT_EQ(m.diffCurrentStep, 0);
  // Off and on again starts at the base.
  m = Press(m, {"]", " ", " "});
  EXPECT_EQ(m.diffCurrentStep, 0);
  EXPECT_TRUE(m.diffStepMode);
}

// An index outside the text is pulled to its nearer end and a length is cut at the end of the
// text, so no patch makes the call fail. Each patch works on the result of the one before: in "the
// engine's names" abcdef becomes adef, and then Z goes in at 1.
TEST(DiffHelpersTest, ApplyTextPatches) {
  struct Case {
    std::string name, text;
    std::vector<TextPatch> patches;
    std::string want;
  } cases[] = {
      {"splice", "abc", {{"splice", 1, "XY", 0, Json(), {}}}, "aXYbc"},
      {"del", "abcdef", {{"del", 2, "", 2, Json(), {}}}, "abef"},
      {"del past the end removes nothing", "abc", {{"del", 9, "", 2, Json(), {}}}, "abc"},
      {"del running over the end", "abc", {{"del", 2, "", 5, Json(), {}}}, "ab"},
      {"splice past the end appends", "abc", {{"splice", 9, "!", 0, Json(), {}}}, "abc!"},
      {"a negative index is the start", "abc", {{"splice", -3, "<", 0, Json(), {}}}, "<abc"},
      {"del of nothing", "abc", {{"del", 0, "", 0, Json(), {}}}, "abc"},
      {"the engine's names",
       "abcdef",
       {{"delete_seq", 1, "", 2, Json(), {}}, {"splice_text", 1, "Z", 0, Json(), {}}},
       "aZdef"},
      {"other actions change nothing", "abc", {{"mark", 0, "zz", 2, Json(), {}}}, "abc"},
      {"in order",
       "abc",
       {{"splice", 3, "d", 0, Json(), {}}, {"del", 0, "", 1, Json(), {}}},
       "bcd"},
      {"code points, not bytes",
       "日本語",
       {{"del", 1, "", 1, Json(), {}}, {"splice", 1, "é", 0, Json(), {}}},
       "日é語"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(applyTextPatches(c.text, c.patches), c.want);
  }
  // Bytes that are no UTF-8 come back as they were.
  EXPECT_EQ(applyTextPatches("a\xff"
                             "b",
                             {{"splice", 3, "c", 0, Json(), {}}}),
            "a\xff"
            "bc");
}

TEST(DiffHelpersTest, TextsOfPatches) {
  EXPECT_EQ(summarizeLiteral(""), "\"\"");
  EXPECT_EQ(summarizeLiteral("tab\there \"q\""), "\"tab\\there \\\"q\\\"\"");
  // Forty bytes are the longest text kept whole. Beyond that 37 bytes and three dots make 40
  // again, not counting the quotes.
  EXPECT_EQ(summarizeLiteral(std::string(40, 'a')), "\"" + std::string(40, 'a') + "\"");
  EXPECT_EQ(summarizeLiteral(std::string(50, 'a')), "\"" + std::string(37, 'a') + "...\"");
  EXPECT_EQ(describePatchShort({"del", 0, "", 4, Json(), {}}), "- 4 chars");
  EXPECT_EQ(describePatchShort({"splice", 0, "x\n", 0, Json(), {}}), "+ \"x\\n\"");
  EXPECT_EQ(describePatchShort({"mark", 0, "", 0, Json(), {}}), "mark");
  EXPECT_EQ(truncateVisual("abcdef", 0), "");
  EXPECT_EQ(truncateVisual("abcdef", 6), "abcdef");
  // The ellipsis counts towards the width, so at width 1 nothing else fits.
  EXPECT_EQ(truncateVisual("abcdef", 1), "…");
  EXPECT_EQ(truncateVisual("abcdef", 4), "abc…");
  // Width is counted in columns, not characters: 日 takes two and the ellipsis one, which makes 3.
  // A second character would need 5, so one column stays unused.
  EXPECT_EQ(truncateVisual("日本語", 4), "日…");
  EXPECT_EQ(truncateTimelineLine("x   "), "x");
  // The limit is 32 columns with the ellipsis. Blanks at the end go, as the case above shows,
  // since the timeline pads its rows itself.
  EXPECT_EQ(truncateTimelineLine(std::string(40, 'x')), std::string(31, 'x') + "…");
  EXPECT_EQ(styleForAction("del").Render("x"), term::Style().Foreground("160").Render("x"));
  EXPECT_EQ(styleForAction("splice").Render("x"), term::Style().Foreground("34").Render("x"));
  EXPECT_EQ(styleForAction("other").Render("x"), term::Style().Foreground("244").Render("x"));
}

TEST(DiffHelpersTest, OperationTimeline) {
  const std::vector<TextPatch> patches = {
      {"splice",
       0,
       "a",
       0,
       Json{{"ambrel:provenance", {{"agentType", "claude"}, {"actorUsername", "ann"}}}},
       {}},
      {"del", 0, "", 1, Json(), {}},
  };
  // Step 1 is the first patch, as 0 stands for the base. The rows are padded to the widest one so
  // that the bars line up; the widest has 25 columns here, and the names from the mark count
  // towards it.
  const std::string timeline = term::StripAnsi(buildOperationTimeline(patches, 1));
  EXPECT_EQ(timeline,
            "  0  base                 │\n"
            "> 1  + \"a\" [claude • ann] │\n"
            "  2  - 1 chars            │");
  // A long insertion must not push the diff beside the timeline away: a row's 32 columns plus a
  // blank and the bar stay within 35.
  EXPECT_LE(
      term::Width(buildOperationTimeline({{"splice", 0, std::string(100, 'z'), 0, Json(), {}}}, 0)),
      35);
}

TEST_F(DiffTest, AnEmptySideIsNotASideStillLoading) {
  // An empty version against a working copy that is not there.
  auto fake = Daemon(2);
  // With a.txt missing in the project root both sides are now empty. Readiness must therefore come
  // from the answers having arrived, not from the texts having content.
  fake->documents[{"a.txt", 1}]->Content = "";
  Model m = Start(fake, {.Version = 2, .DiffVersion = 2, .BaseUseWorking = true});
  EXPECT_TRUE(m.diffReady);
  EXPECT_THAT(Frame(m), Not(HasSubstr("Initializing diff view...")));
  EXPECT_THAT(Frame(m), HasSubstr("No changes between versions"));
  // Two empty versions.
  auto empty = Daemon(2);
  empty->diffs[{"a.txt", 1, 0}]->Before.Content = "";
  empty->diffs[{"a.txt", 1, 0}]->After.Content = "";
  // The patches have to go too. With an empty right side they would be applied to the empty left
  // one, where the splice appends its "1" and the texts would differ.
  empty->diffs[{"a.txt", 1, 0}]->Patches.clear();
  m = Start(empty, {});
  EXPECT_THAT(Frame(m), Not(HasSubstr("Loading diff...")));
  EXPECT_THAT(Frame(m), HasSubstr("No changes between versions"));
  // Before any answer: loading.
  Model loading =
      NewModel(empty, base::Context::Background(), {.View = kDiffView, .FilePath = "a.txt"});
  // The start command has not been run here, so no answer can have come in.
  EXPECT_THAT(Frame(loading), HasSubstr("Loading diff..."));
}

TEST_F(DiffTest, TheWorkingCopyIsReadAtTheProjectRoot) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/src", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/src/a.txt", "at the root\n", 0644));
  auto fake = Daemon(1);
  fake->histories["src/a.txt"] = fake->histories["a.txt"];
  fake->documents[{"src/a.txt", 0}] = fake->documents[{"a.txt", 0}];
  // The UI runs elsewhere; the path is the project's.
  const Model m = Start(
      fake, {.FilePath = "src/a.txt", .Version = 1, .DiffVersion = 1, .BaseUseWorking = true});
  EXPECT_THAT(Content(m), HasSubstr("- line 1"));
  EXPECT_THAT(Content(m), HasSubstr("+ at the root"));

  // A link that leads out of the project counts as a missing file.
  const std::string outside = *base::MakeTempDir("", "quirn-tui-outside-");
  ASSERT_TRUE(base::WriteFileAtomic(outside + "/secret.txt", "secret\n", 0644));
  // create_symlink fails when something already has the name, so the file must go first.
  std::filesystem::remove(root_ + "/src/a.txt");
  std::filesystem::create_symlink(outside + "/secret.txt", root_ + "/src/a.txt");
  const Model linked = Start(
      fake, {.FilePath = "src/a.txt", .Version = 1, .DiffVersion = 1, .BaseUseWorking = true});
  // The right side is then empty, so the version's line shows as deleted and no error is raised.
  EXPECT_THAT(Content(linked), Not(HasSubstr("secret")));
  EXPECT_THAT(Content(linked), HasSubstr("- line 1"));
  EXPECT_FALSE(linked.err);
  (void)base::RemoveAll(outside);
}

TEST_F(DiffTest, AnswersOfEarlierLoadsAreDropped) {
  auto fake = Daemon(5);
  Model m = Start(fake, {.Version = 3});
  ASSERT_THAT(Frame(m), HasSubstr("v3 ↔ v2"));
  // From v3 ↔ v2 the two presses ask for v4 ↔ v3 and then v5 ↔ v4. Each sends one message, as a
  // pair of stored versions is a single GetDiff.
  auto [first, first_ran] = Step(m, Key("right"));
  auto [second, second_ran] = Step(first, Key("right"));
  ASSERT_EQ(first_ran.msgs.size(), 1u);
  ASSERT_EQ(second_ran.msgs.size(), 1u);
  // The later load's answer goes in first and the earlier one after it. Without the request number
  // the late answer would put v4 ↔ v3 under the newer label.
  Model shown = Step(Step(second, second_ran.msgs[0]).first, first_ran.msgs[0]).first;
  EXPECT_THAT(Frame(shown), HasSubstr("v5 ↔ v4"));
  EXPECT_THAT(Content(shown), HasSubstr("- line 5"));
  EXPECT_THAT(Content(shown), HasSubstr("+ line 4"));

  // The same for the two loads of a working-copy pair.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/a.txt", "edited\n", 0644));
  Model w = Start(fake, {.Version = 2, .DiffVersion = 2, .BaseUseWorking = true});
  // Both loads are set up before either runs, so the second has already replaced the first as the
  // current request. A base of 0 stands for the working copy; the targets are v2 and v4.
  const Cmd older = loadDiffContent(w, 0, 2);
  const Cmd newer = loadDiffContent(w, 0, 4);
  const testing::Ran late = testing::Run(older);
  for (const Msg& msg : testing::Run(newer).msgs) w = Step(w, msg).first;
  for (const Msg& msg : late.msgs) w = Step(w, msg).first;
  EXPECT_THAT(Content(w), HasSubstr("+ line 4"));
}

TEST_F(DiffTest, FailuresReachTheErrorLine) {
  auto fake = Daemon(3);
  // The newest pair of three versions is v3 ↔ v2, index 2 and 1, so the default start runs into
  // the missing answer.
  fake->diffs.erase({"a.txt", 2, 1});
  Model m = Start(fake, {});
  EXPECT_THAT(Frame(m), HasSubstr("Error: RPC error: no answer for GetDiff a.txt 2 1"));
  EXPECT_THAT(Frame(m), HasSubstr("Loading diff..."));
  // A working copy that cannot be read (a folder in its place).
  ASSERT_TRUE(base::MakeDirs(root_ + "/a.txt", 0755));
  m = Start(fake, {.Version = 2, .DiffVersion = 2, .BaseUseWorking = true});
  EXPECT_TRUE(m.err.has_value());
  EXPECT_FALSE(m.diffReady);
}

TEST_F(DiffTest, ScrollingNeverRendersAgain) {
  auto fake = Daemon(2);
  std::string big;
  for (int i = 0; i < 300; ++i) big += "line " + std::to_string(i) + "\n";
  fake->diffs[{"a.txt", 1, 0}]->Before.Content = big;
  fake->diffs[{"a.txt", 1, 0}]->After.Content = "other\n";
  fake->diffs[{"a.txt", 1, 0}]->Patches.clear();
  Model m = Start(fake, {});
  // Taken at 120 columns and compared again at the end, after the terminal has been far too small
  // and then 60 columns wide.
  const int lines = m.diffViewport.TotalLineCount();
  m = Press(m, {"j", "j", "ctrl+d", "G"});
  EXPECT_TRUE(m.diffViewport.AtBottom());
  m = Press(m, {"g", "down"});
  // "g" goes to the top, so the one line is the work of "down".
  EXPECT_EQ(m.diffViewport.YOffset(), 1);
  m = Press(m, {"ctrl+d", "ctrl+u"});
  EXPECT_EQ(m.diffViewport.YOffset(), 1);
  m = Press(m, {"ctrl+u"});
  EXPECT_EQ(m.diffViewport.YOffset(), 0);
  // Narrower than the frame around it: nothing breaks.
  m = Step(m, term::WindowSizeMsg{3, 2}).first;
  // The frame takes 4 columns and 8 rows, as 60 by 20 gives 56 by 12 below. For 3 columns that
  // would be -1, which must end as 0.
  EXPECT_EQ(m.diffViewport.Width(), 0);
  EXPECT_FALSE(m.View().empty());
  m = Press(m, {"p", " ", "]"});
  EXPECT_FALSE(m.View().empty());
  m = Press(m, {" "});
  m = Step(m, term::WindowSizeMsg{60, 20}).first;
  EXPECT_EQ(m.diffViewport.Width(), 56);
  EXPECT_EQ(m.diffViewport.Height(), 12);
  EXPECT_EQ(m.diffViewport.TotalLineCount(), lines);
}

TEST_F(DiffTest, TheShowScreensDiffKey) {
  auto fake = Daemon(3);
  Model show =
      NewModel(fake, base::Context::Background(), {.View = kShowView, .FilePath = "a.txt"});
  show = testing::Settle(Step(show, term::WindowSizeMsg{120, 40}).first, show.Init());
  // A stale value from an earlier visit by way of the digest. The key must overwrite it, or esc
  // would lead to the wrong screen.
  show.diffReturnView = kDigestView;
  Model m = Press(show, {"d"});
  EXPECT_EQ(m.view, kDiffView);
  EXPECT_EQ(m.diffReturnView, kShowView);
  // The newest version is shown, v3, and its neighbour is the older one. The older side stands on
  // the left here, while the start options put the asked version there.
  EXPECT_THAT(Frame(m), HasSubstr("v2 ↔ v3"));
  EXPECT_EQ(Press(m, {"esc"}).view, kShowView);
  // The oldest against the next; a single version opens with nothing to load.
  show.showVersion = 1;
  EXPECT_THAT(Frame(Press(show, {"d"})), HasSubstr("v1 ↔ v2"));
  // A blob: only the status.
  show.currentFileIsBlob = true;
  Model blob = Press(show, {"d"});
  EXPECT_EQ(blob.view, kShowView);
  EXPECT_EQ(blob.status, "Diff not available for binary files");
}

TEST_F(DiffTest, AFileOfOneVersionIsComparedWithItsWorkingCopy) {
  // a.txt's diff was shown before b.txt, of one version, opens.
  auto fake = Daemon(3);
  client::HistoryEntry e;
  e.ChangeType = "create";
  fake->histories["b.txt"] = client::HistoryResponse{"", {e}, 0};
  client::DocumentResponse doc;
  doc.Content = "only\n";
  fake->documents[{"b.txt", 0}] = doc;
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/b.txt", "only\nand more\n", 0644));
  Model m = Start(fake, {.Version = 3});
  ASSERT_THAT(Content(m), HasSubstr("- line 3"));
  // Leaving with "s" keeps a.txt's texts loaded, which is the state that could leak into the next
  // file's diff.
  m = Press(m, {"s"});
  openFile(m, "b.txt");
  // The 3 was meant for a.txt, and b.txt has a single version.
  m.options.Version = 0;
  m = testing::Settle(m, fetchFileHistoryCmd(m));
  ASSERT_EQ(m.view, kShowView);
  // A message left from another file, which opening the diff has to clear.
  m.status = "Diff not available for binary files";
  auto [opened, ran] = Step(m, Key("d"));
  EXPECT_EQ(opened.view, kDiffView);
  EXPECT_EQ(opened.status, "");
  // Until its sides arrive nothing of the other file shows.
  EXPECT_THAT(Frame(opened), HasSubstr("Loading diff..."));
  EXPECT_THAT(Frame(opened), Not(HasSubstr("line 3")));
  // The version and the working copy come as separate answers, and the pair is complete after the
  // last of them.
  for (const Msg& msg : ran.msgs) opened = Step(opened, msg).first;
  EXPECT_THAT(Frame(opened), HasSubstr("Diff: b.txt v1 ↔ working"));
  EXPECT_THAT(Content(opened), HasSubstr("+ and more"));
  EXPECT_THAT(Content(opened), Not(HasSubstr("line 3")));
}

TEST_F(DiffTest, TheEnginesPatchNamesStep) {
  auto fake = Daemon(2);
  // A reference into the fake's map, so the changes below are what the daemon will answer.
  auto& diff = *fake->diffs[{"a.txt", 0, 1}];
  diff.Before.Content = "hello world\n";
  diff.After.Content = "";
  // "hello world\n" becomes "hello big world\n" and then, without its first six code points, "big
  // world\n". The engine's own names must apply, read and be coloured just like splice and del.
  diff.Patches = {{"splice_text", 6, "big ", 0, Json(), {}}, {"delete_seq", 0, "", 6, Json(), {}}};
  Model m = Press(Start(fake, {.Version = 1}), {" "});
  EXPECT_EQ(*m.diff2Content, "big world\n");
  EXPECT_THAT(Content(m), HasSubstr("  1  + \"big \""));
  EXPECT_THAT(Content(m), HasSubstr("  2  - 6 chars"));
  m = Press(m, {"]"});
  // Index 6 is the seventh code point of the line, and columns count from 1.
  EXPECT_THAT(Content(m), HasSubstr("Inserted \"big \" at L1 C7"));
  EXPECT_THAT(Content(m), HasSubstr("+ hello big world"));
  m = Press(m, {"]"});
  EXPECT_THAT(Content(m), HasSubstr("Deleted 6 chars at L1 C1 \"hello \""));
  EXPECT_THAT(Content(m), HasSubstr("+ big world"));
  EXPECT_EQ(styleForAction("delete_seq").Render("x"), styleForAction("del").Render("x"));
  EXPECT_EQ(styleForAction("splice_text").Render("x"), styleForAction("splice").Render("x"));
}

TEST_F(DiffTest, AResizeLaysTheDiffOutAgain) {
  auto fake = Daemon(2);
  Model m = Step(Start(fake, {}), term::WindowSizeMsg{160, 48}).first;
  // Laid out for 160 columns and cut at 76, the right side would be lost.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{100, 30}, {80, 24}}) {
    m = Step(m, term::WindowSizeMsg{w, h}).first;
    // The viewport is read here and not Content, which would lay the diff out afresh and pass even
    // if the viewport still held the text made for the old width.
    const std::string view = Plain(m.diffViewport.View());
    EXPECT_THAT(view, HasSubstr("- line 2")) << w;
    EXPECT_THAT(view, HasSubstr("+ line 1")) << w;
  }
}

}  // namespace
}  // namespace quirn::tui
