// The metadata screen: the component by itself (content, the first size
// that renders it, its keys) and inside the model, opened from the show
// screen on the version shown.
#include "pkg/tui/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/model.h"
#include "pkg/tui/show.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"

namespace quirn::tui {
namespace {

using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Press;
using testing::Step;

// Strips escape sequences and each line's trailing blanks, so the tests compare text without
// colours or padding. Line breaks are kept, a final one too: "a  \nb" becomes "a\nb".
std::string Plain(const std::string& text) {
  const std::string stripped = term::StripAnsi(text);
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t nl = stripped.find('\n', start);
    // On the last line nl is npos, which substr takes as "up to the end"; otherwise the length is
    // nl - start.
    std::string line = stripped.substr(start, nl == std::string::npos ? nl : nl - start);
    // A line of blanks gives npos, and npos + 1 wraps to 0, so the line becomes empty.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line;
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

// Built apart from the rule in metadata.cpp, so a changed length there fails these tests.
std::string Rule40() {
  std::string r;
  for (int i = 0; i < 40; ++i) r += "─";
  return r;
}

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed colour profile makes the styled output the same whether or not the tests run in a
    // terminal.
    term::SetColorProfile(term::ColorProfile::kANSI256);
    // The expected timestamps are UTC clock times, so the zone must not come from the machine.
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override { unsetenv("TZ"); }

  // Holds no agent, prompt or reply, so by itself it brings up the notice about missing AI
  // metadata; each test adds the fields it is about.
  static client::HistoryEntry Bare() {
    client::HistoryEntry e;
    e.ExchangeID = "ex-1";
    e.ChangeType = "modify";
    e.Timestamp = base::FromUnixSeconds(1714557600);  // 2024-05-01 10:00:00 UTC
    return e;
  }

  // Sets the entry before the size, since the first size renders the text into the viewport and
  // makes the view ready.
  static MetadataView Sized(client::HistoryEntry entry, int width = 100, int height = 30) {
    MetadataView v;
    v.entry = std::move(entry);
    return v.Update(term::WindowSizeMsg{width, height}).first;
  }
};

// Compares the whole text, which also fixes the order of the lines and the empty lines between
// them.
TEST_F(MetadataTest, AnEntryWithoutAIMetadata) {
  EXPECT_EQ(Plain(Sized(Bare()).renderMetadata()),
            "Exchange Details\n" + Rule40() +
                "\n"
                "\n"
                "Exchange ID: ex-1\n"
                "Timestamp: 2024-05-01 10:00:00\n"
                "Change Type: modify\n"
                "\n"
                "No AI metadata available for this version.\n"
                "This change was made manually or before AI tracking was enabled.\n");
  // The exchange id line is there also when it is empty.
  client::HistoryEntry none = Bare();
  none.ExchangeID.clear();
  EXPECT_THAT(Plain(Sized(none).renderMetadata()), HasSubstr("Exchange ID:\n"));
}

TEST_F(MetadataTest, TheActor) {
  struct Case {
    std::string user, host, line;
  } cases[] = {
      {"ann", "box", "Actor: ann@box\n"},
      {"ann", "", "Actor: ann\n"},
      {"", "box", "Actor: box\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    client::HistoryEntry e = Bare();
    e.ActorUsername = c.user;
    e.ActorHost = c.host;
    EXPECT_THAT(Plain(Sized(e).renderMetadata()), HasSubstr("Change Type"));
    EXPECT_THAT(Plain(Sized(e).renderMetadata()), HasSubstr(c.line));
  }
  // With neither user nor host the line is gone, label included.
  EXPECT_THAT(Plain(Sized(Bare()).renderMetadata()), Not(HasSubstr("Actor:")));
}

TEST_F(MetadataTest, AnExchangesFullRecord) {
  client::HistoryEntry e = Bare();
  e.SessionID = "sess-9";
  e.AgentType = "claude-code";
  // Message and reply carry terminal sequences, one that sets the window title and one that clears
  // the screen. Both have to come out as visible text, with the ESC byte written as \x1b.
  e.Message = "Edited by agent \x1b]0;owned\x07";
  // 50 + 1 + 50 = 101 characters do not fit the 80 columns, so the text breaks at the blank into
  // two lines of 50.
  e.UserPrompt = std::string(50, 'p') + " " + std::string(50, 'q');
  e.AgentReply = "done \x1b[2J";
  const MetadataView v = Sized(e);
  const std::string content = Plain(v.renderMetadata());
  EXPECT_THAT(content, HasSubstr("Exchange ID: ex-1\nSession ID: sess-9\nAgent Type: claude-code\n"
                                 "Timestamp: 2024-05-01 10:00:00\nChange Type: modify\n"
                                 "Message: Edited by agent \\x1b]0;owned\\x07\n"));
  EXPECT_THAT(content, HasSubstr("\nUser Prompt\n" + Rule40() + "\n" + std::string(50, 'p') + "\n" +
                                 std::string(50, 'q') + "\n"));
  EXPECT_THAT(content, HasSubstr("\nAI Response\n" + Rule40() + "\ndone \\x1b[2J\n"));
  EXPECT_THAT(content, Not(HasSubstr("No AI metadata")));
  // Looks at the raw view and not at Plain's text, because stripping escape sequences would hide
  // one that got through.
  EXPECT_THAT(v.View(), Not(HasSubstr("\x1b]0;")));
  EXPECT_THAT(v.View(), Not(HasSubstr("\x1b[2J")));
}

TEST_F(MetadataTest, TheFrameAndTheFirstSize) {
  MetadataView v;
  v.entry = Bare();
  // Before the first size there is no rendered text to show, only the loading line.
  EXPECT_EQ(v.View(), "\n  Initializing metadata view...");
  EXPECT_FALSE(v.Init());
  v = v.Update(term::WindowSizeMsg{60, 20}).first;
  ASSERT_TRUE(v.ready);
  // 60 - 4 columns and 20 - 6 rows.
  EXPECT_EQ(v.viewport.Width(), 56);
  EXPECT_EQ(v.viewport.Height(), 14);
  const std::string frame = Plain(v.View());
  EXPECT_TRUE(frame.starts_with("Exchange Metadata\n╭")) << frame;
  EXPECT_TRUE(frame.ends_with("╯\nPress esc to close • j/k to scroll • g/G for top/bottom"))
      << frame;
  // The title, the box of 20 - 4 = 16 rows and the help line.
  EXPECT_EQ(term::Height(frame), 1 + 16 + 1);
  // A second size resizes, and keeps what the first one rendered.
  v.entry.ChangeType = "delete";
  v = v.Update(term::WindowSizeMsg{80, 30}).first;
  EXPECT_EQ(v.viewport.Width(), 76);
  EXPECT_EQ(v.viewport.Height(), 24);
  EXPECT_THAT(Plain(v.View()), HasSubstr("Change Type: modify"));
  EXPECT_THAT(Plain(v.View()), Not(HasSubstr("delete")));
}

TEST_F(MetadataTest, KeysMoveAsFarAsBothHandlersTakeThem) {
  client::HistoryEntry e = Bare();
  // Eighty reply lines are several times the viewport's 20 rows, so no move from the top in the
  // cases is cut short by the end of the text.
  for (int i = 0; i < 80; ++i) e.AgentReply += "line " + std::to_string(i) + "\n";
  const MetadataView top = Sized(e, 100, 26);  // a viewport 20 lines high
  // A key that both the view and its viewport know moves twice: "j" goes 1 + 1 = 2 lines and
  // "ctrl+d" 10 + 10 = 20. "f", the space and "d" are the viewport's alone and move once, by 20,
  // 20 and 10.
  struct Case {
    std::vector<std::string> keys;
    // Other negative values count up from there: -3 is two lines above the bottom and -21 twenty
    // lines above it.
    int offset;  // -1: the bottom
  } cases[] = {
      {{"j"}, 2},      {{"down"}, 2},
      {{"j", "k"}, 0}, {{"ctrl+d"}, 20},
      {{"G"}, -1},     {{"end"}, -1},
      {{"G", "g"}, 0}, {{"G", "home"}, 0},
      {{"f"}, 20},     {{" "}, 20},
      {{"d"}, 10},     {{"G", "up"}, -3},
      {{"ctrl+u"}, 0}, {{"G", "ctrl+u"}, -21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    // Update returns a changed copy and leaves top as it was, so each case starts at offset 0.
    MetadataView v = top;
    for (const std::string& k : c.keys) v = v.Update(Key(k)).first;
    const int bottom = v.viewport.MaxYOffset();
    EXPECT_EQ(v.viewport.YOffset(), c.offset < 0 ? bottom + c.offset + 1 : c.offset);
  }
  // By itself the view ends the run on "q" and "esc".
  for (const char* quit : {"q", "esc"}) {
    auto [v, cmd] = top.Update(Key(quit));
    EXPECT_TRUE(testing::Run(cmd).quit) << quit;
    // The quit keys return before the viewport gets them, so nothing has scrolled.
    EXPECT_EQ(v.viewport.YOffset(), 0);
  }
}

TEST_F(MetadataTest, OpenedFromTheShowScreen) {
  auto fake = std::make_shared<testing::FakeDaemonClient>();
  client::HistoryResponse history;
  // The entries go in from ex-v3 down to ex-v1, the newest first, while the text of version v is
  // stored under v - 1: version 2 is document 1.
  for (int v = 3; v >= 1; --v) {
    client::HistoryEntry e = Bare();
    e.ExchangeID = "ex-v" + std::to_string(v);
    history.History.push_back(e);
    client::DocumentResponse doc;
    doc.Content = "v" + std::to_string(v) + "\n";
    fake->documents[{"a.txt", v - 1}] = doc;
  }
  fake->histories["a.txt"] = history;
  Model m = NewModel(fake, base::Context::Background(),
                     {.View = kShowView, .FilePath = "a.txt", .Version = 2});
  m = Step(m, term::WindowSizeMsg{160, 30}).first;  // the footer on one line
  // The history has to be loaded first: "m" opens nothing while no version is shown.
  m = testing::Settle(m, m.Init());
  ASSERT_EQ(m.showVersion, 2);
  EXPECT_THAT(Plain(m.View()), HasSubstr("r Restore  •  m Metadata"));

  m = Press(m, {"m"});
  EXPECT_EQ(m.view, kMetadataView);
  EXPECT_TRUE(m.metadataView.ready);
  // openMetadata delivered the window's size itself, with no new size message: 160 - 4 columns.
  EXPECT_EQ(m.metadataView.viewport.Width(), 156);
  EXPECT_THAT(Plain(m.View()), HasSubstr("Exchange Metadata\n╭"));
  EXPECT_THAT(Plain(m.View()), HasSubstr("Exchange ID: ex-v2"));
  // Window sizes reach it while it is shown.
  m = Step(m, term::WindowSizeMsg{90, 25}).first;
  // The size message went to the shown view through the model: 90 - 4 columns.
  EXPECT_EQ(m.metadataView.viewport.Width(), 86);
  // Inside the model "esc" goes back to the show screen.
  m = Press(m, {"esc"});
  EXPECT_EQ(m.view, kShowView);
  // The component by itself would have ended the run on this key; the model takes it first.
  EXPECT_FALSE(m.quitting);
  // The next version's metadata is a new view, not the one made first.
  m = Press(m, {"right", "m"});
  EXPECT_EQ(m.view, kMetadataView);
  // "right" moved the show screen from version 2 to version 3 before "m" opened the view.
  EXPECT_THAT(Plain(m.View()), HasSubstr("Exchange ID: ex-v3"));
  // The new view starts from the window's current 90 columns, not from the 160 of the first one.
  EXPECT_EQ(m.metadataView.viewport.Width(), 86);
  // "q" still ends the run.
  EXPECT_TRUE(Step(m, Key("q")).second.quit);

  // Without a version shown "m" opens nothing and the footer names no key.
  Model empty = NewModel(fake, base::Context::Background(), {.View = kShowView});
  // Calls Update and not Step, so the command itself can be checked for being empty.
  auto [same, cmd] = empty.Update(Key("m"));
  EXPECT_EQ(same.view, kShowView);
  EXPECT_FALSE(cmd);
  EXPECT_EQ(shownEntry(empty), nullptr);
}

TEST_F(MetadataTest, TheExchangesFullPromptAndReply) {
  // The history holds a 100-character preview of the prompt and no reply;
  // the exchange holds both whole.
  auto fake = std::make_shared<testing::FakeDaemonClient>();
  // The first 100 characters are all "p", so the words after them show whether the whole prompt or
  // just the preview was used.
  const std::string prompt = std::string(100, 'p') + " and the rest of the question";
  client::HistoryEntry e = Bare();
  e.AgentType = "claude-code";
  e.UserPrompt = prompt.substr(0, 100);
  // The message is a raw record here, so the check on the message line below can tell a described
  // change from the record itself.
  e.Message = R"({"exchangeId":"ex-1","changeType":"modify"})";
  fake->histories["a.txt"] = client::HistoryResponse{"", {e}, 0};
  client::DocumentResponse doc;
  doc.Content = "text\n";
  fake->documents[{"a.txt", 0}] = doc;
  client::ExchangeResponse x;
  x.Exchange.ExchangeID = "ex-1";
  x.Exchange.UserPrompt = prompt;
  x.Exchange.AgentReply = "Done: the header is fixed.";
  // Stored under the id that Bare gives the entry, which is how the two are matched.
  fake->exchanges["ex-1"] = x;
  Model m = NewModel(fake, base::Context::Background(), {.View = kShowView, .FilePath = "a.txt"});
  m = Step(m, term::WindowSizeMsg{160, 40}).first;
  m = testing::Settle(m, m.Init());
  // The exchange is asked for while the show screen loads, before "m" is pressed.
  EXPECT_THAT(fake->Calls(), ::testing::Contains("GetExchange ex-1"));
  const std::string shown = Plain(renderShowContent(m));
  EXPECT_THAT(shown, HasSubstr("and the rest of the question"));
  EXPECT_THAT(shown, HasSubstr("AI Response"));
  EXPECT_THAT(shown, HasSubstr("Done: the header is fixed."));
  m = Press(m, {"m"});
  // The metadata text has the full prompt and reply too, so what the show screen fetched reaches
  // the entry given to openMetadata.
  const std::string meta = Plain(m.metadataView.renderMetadata());
  EXPECT_THAT(meta, HasSubstr("and the rest of the question"));
  EXPECT_THAT(meta, HasSubstr("Done: the header is fixed."));
  // The message line tells the change, not its raw record.
  EXPECT_THAT(meta, HasSubstr("Message: " + prompt.substr(0, 100) + "…\n"));
  // The exchange is asked for once; an unknown one leaves the preview.
  fake->ClearCalls();
  m = Press(m, {"esc", "m"});
  // Opening the metadata a second time makes no call to the daemon at all.
  EXPECT_THAT(fake->Calls(), ::testing::IsEmpty());
  // An empty response plays the unknown exchange. A new model is made for it, since the first one
  // already holds the full prompt and reply.
  fake->exchanges["ex-1"] = client::ExchangeResponse{};
  Model unknown =
      NewModel(fake, base::Context::Background(), {.View = kShowView, .FilePath = "a.txt"});
  unknown = testing::Settle(Step(unknown, term::WindowSizeMsg{160, 40}).first, unknown.Init());
  // An exchange that is not found is no error for the user: the error line stays empty and the
  // preview is shown.
  EXPECT_FALSE(unknown.err);
  EXPECT_THAT(Plain(renderShowContent(unknown)), Not(HasSubstr("and the rest")));
  // Looks for 80 of the preview's 100 characters, so the check does not need the whole run to
  // stand on one line.
  EXPECT_THAT(Plain(renderShowContent(unknown)), HasSubstr(std::string(80, 'p')));
  EXPECT_THAT(Plain(renderShowContent(unknown)), Not(HasSubstr("AI Response")));
}

}  // namespace
}  // namespace quirn::tui
