// The show screen over an in-memory daemon: which version opens, stepping,
// the body's metadata, numbered lines and provenance comments, blobs, the
// marks key, and answers that arrive late or out of order.
#include "pkg/tui/show.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

using base::json::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// A file of `versions` versions whose version v holds "v<v>\n".
std::shared_ptr<testing::FakeDaemonClient> Daemon(int versions, const std::string& file = "a.txt") {
  auto fake = std::make_shared<testing::FakeDaemonClient>();
  client::HistoryResponse history;
  // Filled newest first, the order in which the screen reads a history, while documents are keyed
  // by zero-based version: of three versions, History[0] is v3 and {file, 2} holds "v3\n".
  for (int v = versions; v >= 1; --v) {
    client::HistoryEntry e;
    e.ExchangeID = "ex" + std::to_string(v);
    e.ChangeType = v == 1 ? "create" : "modify";
    e.Timestamp = base::FromUnixSeconds(1714557600 + v);
    history.History.push_back(e);
    client::DocumentResponse doc;
    doc.Content = "v" + std::to_string(v) + "\n";
    fake->documents[{file, v - 1}] = doc;
  }
  fake->histories[file] = history;
  return fake;
}

// The show screen on `file` once its history and first content arrived.
Model Open(std::shared_ptr<testing::FakeDaemonClient> fake, int version = 0,
           const std::string& file = "a.txt", int width = 100) {
  Model m = NewModel(fake, base::Context::Background(),
                     {.View = kShowView, .FilePath = file, .Version = version});
  // The size has to be known before the content arrives, because the viewport takes its width and
  // height from the model when it is first made.
  m = Step(m, term::WindowSizeMsg{width, 40}).first;
  return testing::Settle(m, m.Init());
}

// Without escapes and without the blanks that fill the lines.
std::string Plain(const std::string& text) {
  const std::string stripped = term::StripAnsi(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = stripped.find('\n', start);
    std::string line = stripped.substr(start, nl == std::string::npos ? nl : nl - start);
    // On a line of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, so the
    // whole line is erased. Expected texts therefore have nothing after the bar of an empty line.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    // The last piece gets no line feed of its own, which keeps the ends_with checks exact.
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}
// The whole body as rendered from the model, not cut to the viewport, so it can be checked without
// scrolling.
std::string Body(const Model& m) { return Plain(renderShowContent(m)); }
// What the user would see: the header, the visible part of the body, the footer and any error
// line.
std::string Frame(const Model& m) { return Plain(m.View()); }

// Fixes the two global settings the expected texts depend on. The colour profile makes styling
// independent of the terminal that runs the tests, and TZ makes formatted timestamps come out in
// UTC.
class ShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    term::SetColorProfile(term::ColorProfile::kANSI256);
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override { unsetenv("TZ"); }
};

TEST_F(ShowTest, TheVersionThatOpens) {
  // With three versions, 0, -1, 4 and 99 lie outside 1 to 3 and open the newest; the others open
  // as asked.
  struct Case {
    int start;
    int shown;
  } cases[] = {{0, 3}, {-1, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {99, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto fake = Daemon(3);
    const Model m = Open(fake, c.start);
    EXPECT_EQ(m.showVersion, c.shown);
    // The exact call list also shows that the version is settled before the content is fetched, so
    // a start of 99 costs no extra load. The index is one less than the version.
    EXPECT_THAT(fake->Calls(), ElementsAre("GetHistory a.txt", "GetDocumentAtVersion a.txt " +
                                                                   std::to_string(c.shown - 1)));
    EXPECT_THAT(Frame(m), HasSubstr("a.txt @ v" + std::to_string(c.shown)));
    // Each document holds its own version number, so this tells a right header over the wrong
    // document apart.
    EXPECT_THAT(Body(m), HasSubstr("   1 │ v" + std::to_string(c.shown)));
  }
}

TEST_F(ShowTest, SteppingStopsAtTheEnds) {
  auto fake = Daemon(3);
  Model m = Open(fake, 1);
  EXPECT_THAT(Frame(m), Not(HasSubstr("← Previous")));
  EXPECT_THAT(Frame(m), HasSubstr("→ Next (v2)"));
  fake->ClearCalls();
  // At version 1 the key must return no command, so there is neither a message nor a call to the
  // daemon.
  auto [same, ran] = Step(m, Key("left"));
  EXPECT_EQ(same.showVersion, 1);
  EXPECT_TRUE(ran.msgs.empty());
  EXPECT_TRUE(fake->Calls().empty());

  // Both keys step forward, from version 1 to 3, and each step fetches: index 1 for version 2,
  // then index 2 for version 3.
  m = Press(m, {"right", "l"});
  EXPECT_EQ(m.showVersion, 3);
  EXPECT_THAT(fake->Calls(),
              ElementsAre("GetDocumentAtVersion a.txt 1", "GetDocumentAtVersion a.txt 2"));
  EXPECT_THAT(Frame(m), HasSubstr("← Previous (v2)"));
  EXPECT_THAT(Frame(m), Not(HasSubstr("→ Next")));
  EXPECT_THAT(Body(m), HasSubstr("   1 │ v3"));
  fake->ClearCalls();
  EXPECT_EQ(Press(m, {"right"}).showVersion, 3);
  EXPECT_TRUE(fake->Calls().empty());

  // "h" is the previous version here; the header follows at once, before
  // the content arrives.
  auto [stepped, stepped_ran] = Step(m, Key("h"));
  EXPECT_EQ(stepped.showVersion, 2);
  EXPECT_THAT(Frame(stepped), HasSubstr("a.txt @ v2"));
  // Step hands the answer back without applying it, so the old body can be seen under the new
  // header. Applying it below brings the two together.
  EXPECT_THAT(Body(stepped), HasSubstr("   1 │ v3"));
  ASSERT_EQ(stepped_ran.msgs.size(), 1u);
  EXPECT_THAT(Body(Step(stepped, stepped_ran.msgs[0]).first), HasSubstr("   1 │ v2"));
}

TEST_F(ShowTest, FooterHints) {
  auto fake = Daemon(3);
  // Wide enough for the footer on one line.
  const std::string footer = Frame(Open(fake, 2, "a.txt", 180));
  EXPECT_THAT(
      footer,
      HasSubstr("← Previous (v1)  •  → Next (v3)  •  j/k Scroll  •  </> Sideways  •  d Diff  •  "
                "esc History  •  r Restore  •  m Metadata  •  q Quit  •  "
                "M Show Marks  •  "
                "B Browse  •  E Exchanges"));
  EXPECT_THAT(footer, Not(HasSubstr("h History")));
}

TEST_F(ShowTest, AVersionOutsideTheHistoryIsRefused) {
  // As zero-based indexes these are -1, 3 and -3, all outside the three entries, so both sides of
  // the range check are met.
  for (int version : {0, 4, -2}) {
    SCOPED_TRACE(version);
    auto fake = Daemon(3);
    Model m = Open(fake);
    fake->ClearCalls();
    // Set by hand, because the arrow keys stop at the ends and cannot lead here.
    m.showVersion = version;
    const testing::Ran ran = testing::Run(loadVersionContent(m));
    const auto* err = ran.Find<errMsg>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->err.message(), "invalid version index");
    // The refusal comes from the command itself, before it would ask the daemon.
    EXPECT_TRUE(fake->Calls().empty());
    // The error is then passed through the model like any other message, to see that it is drawn.
    m = Step(m, *err).first;
    EXPECT_THAT(Frame(m), HasSubstr("Error: invalid version index"));
  }
}

TEST_F(ShowTest, NumberedLines) {
  auto fake = Daemon(1);
  fake->documents[{"a.txt", 0}]->Content = "alpha\nbeta\n";
  const std::string body = Body(Open(fake));
  EXPECT_THAT(body, HasSubstr("File Content\n" + std::string() + "─"));
  // The closing line feed opens a third, empty line, which is numbered too; the check after this
  // one makes sure that numbering stops there.
  EXPECT_THAT(body, HasSubstr("\n   1 │ alpha\n   2 │ beta\n   3 │\n"));
  EXPECT_THAT(body, Not(HasSubstr("   4 │")));

  // Past 9,999 lines the field grows with the last number.
  std::string big;
  for (int i = 0; i < 12000; ++i) big += "x\n";
  fake->documents[{"a.txt", 0}]->Content = big;
  const std::string wide = Body(Open(fake));
  EXPECT_THAT(wide, HasSubstr("\n    1 │ x\n"));
  EXPECT_THAT(wide, HasSubstr("\n12000 │ x\n12001 │\n"));

  fake->documents[{"a.txt", 0}]->Content = "";
  EXPECT_THAT(Body(Open(fake)), HasSubstr("File Content\n"));
  EXPECT_TRUE(Body(Open(fake)).ends_with("Loading content..."));
}

TEST_F(ShowTest, MetadataOfTheVersion) {
  auto fake = Daemon(2);
  // History[0] is version 2, the one Open shows by default. The reference points into the fake, so
  // the changes further down reach each later Open.
  client::HistoryEntry& e = fake->histories["a.txt"]->History[0];
  e.AgentType = "claude";
  e.ActorUsername = "ann";
  e.ActorHost = "box";
  // Together 91 characters, more than the 80 of the wrapping, so the text must break at its only
  // blank.
  e.UserPrompt = std::string(60, 'p') + " " + std::string(30, 'q');
  e.AgentReply = "done";
  e.Timestamp = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  const std::string body = Body(Open(fake));
  EXPECT_THAT(body, HasSubstr("Exchange Metadata\n" + std::string() + "─"));
  // Matched as one block, which checks the order of the fields and that no line comes between
  // them.
  EXPECT_THAT(body, HasSubstr("Exchange ID: ex2\nAgent: claude\nActor: ann@box\n"
                              "Timestamp: 2024-05-01 10:00:00\nChange Type: modify\n"));
  EXPECT_THAT(body, HasSubstr("\nUser Prompt\n"));
  EXPECT_THAT(body, HasSubstr("\n" + std::string(60, 'p') + "\n" + std::string(30, 'q') + "\n"));
  EXPECT_THAT(body, HasSubstr("\nAI Response\n"));
  EXPECT_THAT(body, Not(HasSubstr("Restore ID:")));

  // The restore ID needs both the change type "restore" and an exchange ID, so each case but the
  // first lacks one of the two. The cases also cover an actor with neither name, only a user and
  // only a host.
  struct Case {
    std::string change, exchange, user, host;
    std::string want_actor;
    bool restore_id;
  } cases[] = {
      {"restore", "abcdef123456", "", "", "", true},
      {"restore", "", "ann", "", "Actor: ann\n", false},
      {"modify", "abcdef123456", "", "box", "Actor: box\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change + "/" + c.exchange);
    e.ChangeType = c.change;
    e.ExchangeID = c.exchange;
    e.ActorUsername = c.user;
    e.ActorHost = c.host;
    e.AgentType.clear();
    const std::string b = Body(Open(fake));
    // Eight bytes of "abcdef123456" are expected, followed at once by the line feed, so a longer
    // prefix would fail.
    EXPECT_EQ(b.find("Restore ID: abcdef12\n") != std::string::npos, c.restore_id);
    EXPECT_EQ(b.find("Exchange ID:") != std::string::npos, !c.exchange.empty());
    EXPECT_THAT(b, Not(HasSubstr("Agent:")));
    if (c.want_actor.empty()) {
      EXPECT_THAT(b, Not(HasSubstr("Actor:")));
    } else {
      // The expected text runs to the line feed, so a stray "@" beside a lone user or host would
      // be caught.
      EXPECT_THAT(b, HasSubstr(c.want_actor));
    }
  }
}

Json Provenance(const std::string& agent) {
  // The exchange ID is derived from the agent, so a comment that mixed up two marks would show a
  // pair that does not fit.
  return {{"agentType", agent}, {"exchangeId", "x-" + agent}};
}

TEST_F(ShowTest, ProvenanceComments) {
  // Lines 1..5 of "l1\n" … "l5\n": line k starts at code point 3(k − 1).
  const std::string content = "l1\nl2\nl3\nl4\nl5\n";
  struct Case {
    std::string name;
    std::vector<client::TextMark> marks;
    std::vector<std::string> comments;  // as drawn, in order
  } cases[] = {
      {"lines 2 to 4",
       {{"ambrel:provenance", 3, 11, Provenance("a")}},
       {"// Authored by a • exchange x-a (lines 2-4)"}},
      {"inside a line",
       {{"ambrel:provenance", 7, 8, Provenance("a")}},
       {"// Authored by a • exchange x-a (line 3)"}},
      {"ending just after a line feed",
       {{"ambrel:provenance", 3, 6, Provenance("a")}},
       {"// Authored by a • exchange x-a (line 2)"}},
      {"two on one line keep their order",
       {{"ambrel:provenance", 4, 5, Provenance("b")}, {"ambrel:provenance", 3, 4, Provenance("a")}},
       {"// Authored by b • exchange x-b (line 2)", "// Authored by a • exchange x-a (line 2)"}},
      {"clamped to nothing", {{"ambrel:provenance", 100, 200, Provenance("a")}}, {}},
      {"reversed", {{"ambrel:provenance", 5, 2, Provenance("a")}}, {}},
      {"another name", {{"bold", 0, 5, Provenance("a")}}, {}},
      {"no provenance", {{"ambrel:provenance", 0, 5, Json{{"timestamp", "t"}}}}, {}},
      {"clamped into the text",
       {{"ambrel:provenance", -4, 2, Provenance("a")}},
       {"// Authored by a • exchange x-a (line 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = Daemon(1);
    fake->documents[{"a.txt", 0}]->Content = content;
    fake->documents[{"a.txt", 0}]->Marks = c.marks;
    Model m = Open(fake);
    // The marks are loaded by now, but the overlay starts off, so no comment may be drawn yet.
    EXPECT_THAT(Body(m), Not(HasSubstr("//")));
    m = Press(m, {"M"});
    ASSERT_TRUE(m.showMarksMode);
    std::vector<std::string> drawn;
    // Read from the viewport and not from Body, so the test fails if the key changes the mode
    // without redrawing.
    std::istringstream in(term::StripAnsi(m.showViewport.View()));
    for (std::string line; std::getline(in, line);) {
      // The content has no "//" of its own, so each hit is a comment line.
      const size_t at = line.find("//");
      if (at != std::string::npos) {
        std::string comment = line.substr(at);
        comment.erase(comment.find_last_not_of(' ') + 1);
        drawn.push_back(comment);
      }
    }
    // Comparing the whole list checks number and order; for marks that are dropped it must be
    // empty.
    EXPECT_EQ(drawn, c.comments);
    // A comment stands above the line its stretch starts on.
    if (!c.comments.empty() && c.name == "lines 2 to 4") {
      EXPECT_THAT(Body(m),
                  HasSubstr("   1 │ l1\n// Authored by a • exchange x-a (lines 2-4)\n   2 │ l2\n"));
    }
  }
}

TEST_F(ShowTest, TheMarksKey) {
  auto fake = Daemon(2);
  fake->documents[{"a.txt", 1}]->Content = "one\ntwo\n";
  fake->documents[{"a.txt", 1}]->Marks = {{"ambrel:provenance", 0, 3, Provenance("claude")}};
  // Before the content: nothing.
  Model loading = NewModel(fake, base::Context::Background(), {.View = 3, .FilePath = "a.txt"});
  // No history or content has been delivered to this model, so its viewport is not ready and the
  // key must change nothing.
  auto [still, ran] = Step(loading, Key("M"));
  EXPECT_FALSE(still.showMarksMode);
  EXPECT_TRUE(ran.msgs.empty());

  Model m = Open(fake);
  // A low viewport leaves room to scroll, so the offset set next is a real position that a jump to
  // the top would lose.
  m.showViewport.SetHeight(3);
  m.showViewport.SetYOffset(2);
  m = Press(m, {"M"});
  EXPECT_TRUE(m.showMarksMode);
  EXPECT_THAT(Frame(m), HasSubstr("a.txt @ v2 [marks]"));
  EXPECT_THAT(Frame(m), HasSubstr("M Hide Marks"));
  EXPECT_THAT(Body(m), HasSubstr("// Authored by claude • exchange x-claude (line 1)\n   1 │ one"));
  // Redrawn in place, not moved to the top.
  EXPECT_EQ(m.showViewport.YOffset(), 2);
  // The mark covers 0 to 3, just the word "one", and so folds to a single entry.
  ASSERT_EQ(m.showLineMarks->size(), 1u);
  m = Press(m, {"M"});
  EXPECT_FALSE(m.showMarksMode);
  EXPECT_THAT(Body(m), Not(HasSubstr("//")));
  // A step keeps the overlay and builds the new version's marks.
  m = Press(m, {"M", "left"});
  EXPECT_TRUE(m.showMarksMode);
  EXPECT_EQ(m.showVersion, 1);
  // Version 1 has no marks, so an empty list shows that the entry of version 2 was cleared and not
  // carried over.
  EXPECT_TRUE(m.showLineMarks->empty());
}

TEST_F(ShowTest, BinaryVersions) {
  const std::string hash(64, 'a');
  // Covers a size in each of B, KB and MB, a size of 0 that drops the Size line, an empty
  // reference that drops the Hash line, and references on both sides of the 16-byte cut.
  struct Case {
    int64_t size;
    std::string ref;
    std::string size_line;  // empty: none
    std::string hash_line;
  } cases[] = {
      {1536, hash, "  Size:       1.5 KB", "  Hash:       aaaaaaaaaaaaaaaa..."},
      {1048576, "", "  Size:       1.0 MB", ""},
      {1023, "abc", "  Size:       1023 B", "  Hash:       abc"},
      {0, hash, "", "  Hash:       aaaaaaaaaaaaaaaa..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto fake = Daemon(2);
    // Index 1 is version 2, the newest, so Open shows the blob without a step.
    client::DocumentResponse& doc = *fake->documents[{"a.txt", 1}];
    doc.Content = "";
    doc.DocType = "blob";
    doc.BlobRef = c.ref;
    doc.BlobSize = c.size;
    Model m = Open(fake);
    const std::string body = Body(m);
    EXPECT_THAT(body, HasSubstr("Binary File\n"));
    EXPECT_THAT(body, HasSubstr("  [Binary File]\n\n  Type:       Binary (blob)\n"));
    EXPECT_EQ(body.find("Size:") != std::string::npos, !c.size_line.empty());
    if (!c.size_line.empty()) {
      // The label is padded to 12 columns and the value brings two blanks, so values start after
      // 14 columns. The line feed makes sure that nothing follows.
      EXPECT_THAT(body, HasSubstr(c.size_line + "\n"));
    }
    EXPECT_EQ(body.find("Hash:") != std::string::npos, !c.hash_line.empty());
    if (!c.hash_line.empty()) {
      EXPECT_THAT(body, HasSubstr(c.hash_line + "\n"));
    }
    EXPECT_TRUE(
        body.ends_with("\n  Binary files cannot be previewed as text.\n"
                       "  Use version navigation (←→) to browse versions."));
    // A blob returns before the numbered lines, so the text heading must not appear.
    EXPECT_THAT(body, Not(HasSubstr("File Content")));
    // No marks on a blob, and no hints for what it cannot do.
    EXPECT_FALSE(Press(m, {"M"}).showMarksMode);
    EXPECT_THAT(Frame(m), Not(HasSubstr("d Diff")));
    EXPECT_THAT(Frame(m), Not(HasSubstr("Marks")));
  }
  // A blob's content turns the overlay off.
  auto fake = Daemon(2);
  fake->documents[{"a.txt", 0}]->DocType = "blob";
  // Version 2 is still text, so the overlay can be switched on; the step left then loads the blob
  // of version 1.
  Model m = Press(Open(fake), {"M"});
  ASSERT_TRUE(m.showMarksMode);
  m = Press(m, {"left"});
  EXPECT_TRUE(m.currentFileIsBlob);
  EXPECT_FALSE(m.showMarksMode);
  EXPECT_TRUE(m.showMarks->empty());
}

TEST(FormatBlobSizeTest, Units) {
  // The values sit on both sides of each limit. A power of 1024 moves to the next unit, while
  // 1048575 stays in KB although it rounds to 1024.0.
  EXPECT_EQ(formatBlobSize(0), "0 B");
  EXPECT_EQ(formatBlobSize(1023), "1023 B");
  EXPECT_EQ(formatBlobSize(1024), "1.0 KB");
  EXPECT_EQ(formatBlobSize(1536), "1.5 KB");
  EXPECT_EQ(formatBlobSize(1048575), "1024.0 KB");
  EXPECT_EQ(formatBlobSize(1048576), "1.0 MB");
  EXPECT_EQ(formatBlobSize(1073741824), "1.0 GB");
}

TEST_F(ShowTest, AnswersOfEarlierStepsAreDropped) {
  auto fake = Daemon(3);
  Model m = Open(fake, 3);
  // Each Step returns a new model and the messages of its command, so both answers can be held
  // back and applied in the order the test wants.
  auto [first, first_ran] = Step(m, Key("left"));
  auto [second, second_ran] = Step(first, Key("left"));
  ASSERT_EQ(first_ran.msgs.size(), 1u);
  ASSERT_EQ(second_ran.msgs.size(), 1u);
  // The later step's answer comes first, the earlier one last.
  Model shown = Step(Step(second, second_ran.msgs[0]).first, first_ran.msgs[0]).first;
  // The answer for version 2 carries an older request number than the model, so it is ignored; if
  // it were applied, it would set the version back to 2 with that content.
  EXPECT_EQ(shown.showVersion, 1);
  EXPECT_THAT(Frame(shown), HasSubstr("a.txt @ v1"));
  EXPECT_THAT(Body(shown), HasSubstr("   1 │ v1"));
  EXPECT_THAT(Body(shown), HasSubstr("Exchange ID: ex1"));
}

TEST_F(ShowTest, RecordedTextCannotDriveTheTerminal) {
  auto fake = Daemon(1);
  // Control sequences in the content, the prompt and the agent name reach the screen by different
  // paths, so each of them is given some.
  fake->documents[{"a.txt", 0}]->Content = "copy \x1b]52;c;aGk=\x07 title \x1b]0;owned\x07\tend\n";
  client::HistoryEntry& e = fake->histories["a.txt"]->History[0];
  e.UserPrompt = "prompt \x1b[2J";
  e.AgentType = "agent\x9b";
  Model m = Open(fake, 0, "a.txt");
  const std::string frame = m.View();
  // Searched in the raw frame, since StripAnsi could remove the very sequences this looks for.
  for (const char* raw : {"\x1b]52", "\x1b]0;", "\x1b[2J", "\x07"}) {
    EXPECT_THAT(frame, Not(HasSubstr(raw))) << raw;
  }
  const std::string shown = term::StripAnsi(frame);
  // The control bytes come out as readable backslash text, which StripAnsi leaves alone, and the
  // tab becomes blanks.
  EXPECT_THAT(shown, HasSubstr("copy \\x1b]52;c;aGk=\\x07 title \\x1b]0;owned\\x07    end"));
  EXPECT_THAT(Body(m), HasSubstr("prompt \\x1b[2J"));
}

TEST_F(ShowTest, ScrollKeys) {
  auto fake = Daemon(1);
  std::string text;
  // Far more lines than the viewport is high, so none of the moves below is cut short by the end
  // of the text.
  for (int i = 0; i < 200; ++i) text += "line\n";
  fake->documents[{"a.txt", 0}]->Content = text;
  Model m = Open(fake);
  const int half = m.showViewport.Height() / 2;
  m = Press(m, {"j", "down"});
  EXPECT_EQ(m.showViewport.YOffset(), 2);
  m = Press(m, {"k"});
  EXPECT_EQ(m.showViewport.YOffset(), 1);
  m = Press(m, {"ctrl+d"});
  // The half page is counted from offset 1, where the keys above left it, not from the top.
  EXPECT_EQ(m.showViewport.YOffset(), 1 + half);
  m = Press(m, {"G"});
  EXPECT_TRUE(m.showViewport.AtBottom());
  m = Press(m, {"g"});
  EXPECT_EQ(m.showViewport.YOffset(), 0);
  // Already at the top, so half a page up must leave the offset at 0.
  m = Press(m, {"ctrl+u"});
  EXPECT_EQ(m.showViewport.YOffset(), 0);
  // A window smaller than the frame: the screen still draws.
  Model tiny = Step(m, term::WindowSizeMsg{2, 2}).first;
  EXPECT_FALSE(Press(tiny, {"M", "left", "G"}).View().empty());
  // Whole pages by pgdown and pgup, home and end; the viewport's other
  // page keys are not passed on (" " and "f" are no reading keys here).
  const int page = m.showViewport.Height();
  // Press returns a new model and leaves m at the top, so each of these checks starts from offset
  // 0.
  EXPECT_EQ(Press(m, {"pgdown"}).showViewport.YOffset(), page);
  EXPECT_EQ(Press(m, {"pgdown", "pgdown", "pgup"}).showViewport.YOffset(), page);
  EXPECT_TRUE(Press(m, {"end"}).showViewport.AtBottom());
  EXPECT_EQ(Press(m, {"end", "home"}).showViewport.YOffset(), 0);
  EXPECT_EQ(Press(m, {" ", "f"}).showViewport.YOffset(), 0);
  // esc goes to the global history screen and asks for nothing.
  m.browseModel = std::make_shared<BrowseModel>();
  auto [back, ran] = Step(m, Key("esc"));
  // An empty BrowseModel is enough: its presence alone makes esc switch the view without a fetch.
  EXPECT_EQ(back.view, kGlobalHistoryView);
  EXPECT_TRUE(ran.msgs.empty());
}

TEST_F(ShowTest, EscBeforeAnyGlobalHistoryFetchesIt) {
  auto fake = Daemon(2);
  client::GlobalHistoryEntry entry;
  entry.FilePath = "a.txt";
  entry.Version = 2;
  // Keyed by the limit, which has to be the 50 that the screen asks for, as the call list below
  // confirms.
  fake->globalHistories[50] = client::GlobalHistoryResponse{{entry}, 1, false};
  Model m = Open(fake);
  // An old error is planted to see that leaving by this path clears it as well.
  m.err = Error("old");
  fake->ClearCalls();
  auto [waiting, ran] = Step(m, Key("esc"));
  // The show screen stays until the history arrives, then screen 2 shows.
  EXPECT_EQ(waiting.view, kShowView);
  EXPECT_FALSE(waiting.err);
  EXPECT_THAT(fake->Calls(), ElementsAre("GetGlobalHistory 50"));
  ASSERT_EQ(ran.msgs.size(), 1u);
  // Only the arrival of the history changes the screen, so the test applies that message by
  // itself.
  const Model shown = Step(waiting, ran.msgs[0]).first;
  EXPECT_EQ(shown.view, kGlobalHistoryView);
  EXPECT_THAT(Frame(shown), HasSubstr("a.txt"));
  EXPECT_THAT(Frame(shown), Not(HasSubstr("Loading global history...")));
}

TEST_F(ShowTest, AFileViewRequestOpensTheVersion) {
  auto fake = Daemon(3, "b.txt");
  // Starts without a file, so the name and version shown later can come only from the request.
  Model m = NewModel(fake, base::Context::Background(), {});
  m.err = Error("old");
  m = Step(m, term::WindowSizeMsg{100, 40}).first;
  auto [opened, ran] = Step(m, FileViewRequestMsg{"b.txt", 2, "ex"});
  EXPECT_EQ(opened.view, kShowView);
  EXPECT_EQ(opened.currentFile, "b.txt");
  // The wanted version waits in the options because the history is not loaded yet; showVersion
  // follows from it once the answers are in.
  EXPECT_EQ(opened.options.Version, 2);
  EXPECT_FALSE(opened.err);
  // Carries on from the message that Step returned. The checked access at(0) throws if there was
  // none.
  Model shown = testing::Settle(opened, term::Emit(ran.msgs.at(0)));
  EXPECT_EQ(shown.showVersion, 2);
  EXPECT_THAT(Body(shown), HasSubstr("   1 │ v2"));
  // One history and one content fetch, index 1 for version 2: the newest version is not loaded on
  // the way.
  EXPECT_THAT(fake->Calls(), ElementsAre("GetHistory b.txt", "GetDocumentAtVersion b.txt 1"));
}

TEST_F(ShowTest, FailuresReachTheErrorLineAndKeysStillWork) {
  auto fake = Daemon(3);
  Model m = Open(fake);
  // Removes the content of version 2 (index 1) but leaves its history entry, so the step is
  // allowed and the fetch fails.
  fake->documents.erase({"a.txt", 1});
  m = Press(m, {"left"});
  // The step counted before the fetch failed, so the header stays at version 2 and the next step
  // left goes on to 1.
  EXPECT_EQ(m.showVersion, 2);
  EXPECT_THAT(Frame(m), HasSubstr("Error: RPC error: no answer for GetDocumentAtVersion a.txt 1"));
  // The body keeps the last content.
  EXPECT_THAT(Body(m), HasSubstr("   1 │ v3"));
  m = Press(m, {"left"});
  EXPECT_EQ(m.showVersion, 1);
  EXPECT_THAT(Body(m), HasSubstr("   1 │ v1"));

  // An empty history shows the loading text and loads nothing.
  auto empty = std::make_shared<testing::FakeDaemonClient>();
  // A history that arrives with no entries, as opposed to one that has not arrived.
  empty->histories["a.txt"] = client::HistoryResponse{};
  const Model none = Open(empty);
  EXPECT_EQ(none.showVersion, 0);
  // There is no version to ask for, so no content request may follow.
  EXPECT_THAT(empty->Calls(), ElementsAre("GetHistory a.txt"));
  // The whole frame is compared, so no header or footer may be drawn around the text.
  EXPECT_EQ(Frame(none), "Loading...");
}

}  // namespace
}  // namespace quirn::tui
