// The ask screen against the in-memory daemon and a fake clock: entering it,
// questions and answers, step polling, the status texts, the drawing, the
// keys and mouse presses, copies through a clipboard program of the test's
// own, and the status resets.
#include "pkg/tui/ask.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/files.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/term/width.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/model.h"
#include "pkg/tui/testing/drive.h"
#include "pkg/tui/testing/fake_daemon_client.h"
#include "pkg/tui/testing/lines.h"
#include "pkg/ui/ui.h"
#include "tests/support/scoped_env.h"

namespace quirn::tui {
namespace {

using client::AskCodeMatch;
using client::AskResponse;
using client::AskResult;
using client::AskTrace;
using ::testing::HasSubstr;
using testing::Key;
using ::testing::Not;
using testing::Ran;
using testing::Step;

using namespace std::chrono_literals;

// The frame without styling, each line without its trailing blanks.
std::vector<std::string> Plain(const std::string& text) {
  // A line of blanks alone gives npos from the search; npos + 1 wraps to 0, so erase empties the
  // whole line. Blank rows therefore compare equal to "".
  std::vector<std::string> lines = testing::Lines(term::StripAnsi(text));
  for (std::string& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

// Sets three fields and leaves the rest at their defaults; a test that needs a timestamp, an
// enrichment, a reply or code matches adds it to the returned value.
AskResult Result(std::string title, std::string summary, std::string exchange) {
  AskResult r;
  r.Title = std::move(title);
  r.Summary = std::move(summary);
  r.ExchangeID = std::move(exchange);
  return r;
}

AskCodeMatch Match(std::string path, std::string snippet, int context = 0) {
  AskCodeMatch c;
  c.FilePath = std::move(path);
  c.LineNumber = 7;
  c.Snippet = std::move(snippet);
  for (int i = 0; i < context; ++i) c.ContextLines.push_back("line " + std::to_string(i));
  return c;
}

// Results and traces default to none, so a two-argument call stands for a plain text answer. An
// empty session is a case of its own: it makes the screen forget the session it had.
AskResponse Answer(std::string session, std::string answer, std::vector<AskResult> results = {},
                   std::vector<AskTrace> traces = {}) {
  AskResponse r;
  r.SessionID = std::move(session);
  r.Answer = std::move(answer);
  r.Results = std::move(results);
  r.Traces = std::move(traces);
  return r;
}

template <typename T>
std::vector<T> All(const Ran& ran) {
  std::vector<T> out;
  for (const term::Msg& msg : ran.msgs) {
    if (const T* v = msg.As<T>()) out.push_back(*v);
  }
  return out;
}

class AskScreenTest : public ::testing::Test {
 protected:
  // Each test gets a new fake client, so requests and registered answers do not carry over between
  // tests. The Ask mode starts as "API" with no episode; tests that need another mode set
  // askStatus before entering the screen.
  void SetUp() override {
    term::SetColorProfile(term::ColorProfile::kNoColor);
    fake_ = std::make_shared<testing::FakeDaemonClient>();
    fake_->askStatus = client::AskStatus{"", "API"};
  }

  // The model borrows the fixture's clock by pointer, so it must not be used after the test ends.
  // Options go to NewModel because the start prompt and session are read while the model is built.
  Model Menu(Options options = {}) {
    Model m = NewModel(fake_, base::Context::Background(), options);
    m.clock = &clock_;
    return m;
  }

  // The menu's "Ask Quirn" chosen and the status answer delivered.
  Model Enter(Model m, Ran* ran = nullptr) {
    // The view and the menu index are forced, so this works from a model in any state, not just a
    // new one. The index is tied to the item's label by the check below it; a reordered menu fails
    // there instead of opening another screen.
    m.view = kMainMenuView;
    m.mainMenuIndex = 1;
    EXPECT_EQ(m.mainMenuItems[1], "Ask Quirn");
    auto [next, first] = Step(m, Key("enter"));
    EXPECT_EQ(next.view, kAskView);
    m = next;
    // Only the Ask status is delivered. Other answers that entering brings, such as the daemon's
    // own status, stay in `ran`, and tests that draw its notice deliver them themselves.
    for (const term::Msg& msg : first.msgs) {
      if (msg.Is<askStatusMsg>()) m = Step(m, msg).first;
    }
    if (ran) *ran = first;
    return m;
  }

  // A question typed and sent; the answer and timers are left in `ran`.
  Model Ask(Model m, const std::string& question, Ran* ran) {
    // One key press is made per byte, so questions given here have to be plain ASCII; a character
    // of several bytes would arrive in pieces.
    for (const char c : question) m = Step(m, Key(std::string(1, c))).first;
    auto [next, sent] = Step(m, Key("enter"));
    *ran = sent;
    return next;
  }

  // The answer is registered under the exact question text, and then the question is typed, sent
  // and answered in one go. The timers in `ran` are dropped, so no steps are polled on this path.
  // Without an answer message the check fails but the unanswered model is returned, which avoids
  // reading through a null pointer.
  Model AskAndAnswer(Model m, const std::string& question, const AskResponse& resp) {
    fake_->askAnswers[question] = resp;
    Ran ran;
    m = Ask(std::move(m), question, &ran);
    const auto* answer = ran.Find<askResponseMsg>();
    EXPECT_NE(answer, nullptr);
    return answer ? Step(m, *answer).first : m;
  }

  // Time stands still unless a test advances it, so relative times and timer firings come out the
  // same on each run.
  base::FakeClock clock_;
  std::shared_ptr<testing::FakeDaemonClient> fake_;
};

TEST_F(AskScreenTest, StartPromptIsSentOnceAndOnlyWithoutTurns) {
  // Blanks send nothing and leave the input empty.
  Model blank = Menu({.View = kAskView, .AskPrompt = "   "});
  // Init is where a start prompt would be sent, so running its command and finding no answer
  // message shows that a blank prompt asked nothing.
  Ran ran = testing::Run(blank.Init());
  EXPECT_EQ(ran.Find<askResponseMsg>(), nullptr);
  EXPECT_EQ(blank.askInput.Value(), "");
  EXPECT_FALSE(blank.askLoading);

  fake_->askAnswers["why caching?"] = Answer("s-1", "Because.");
  // The prompt has blanks on both sides; the input and the request must both hold the trimmed
  // text, since the fake finds its answer by the exact question.
  Model m = Menu({.View = kAskView, .AskPrompt = "  why caching? ", .AskLimit = 3});
  EXPECT_TRUE(m.askLoading);
  EXPECT_EQ(m.askStatus, "Searching…");
  EXPECT_EQ(m.askInput.Value(), "why caching?");
  EXPECT_EQ(m.askActivePhrase, "Thinking");
  ran = testing::Run(m.Init());
  // The pulse, and no step polling for the start question.
  EXPECT_EQ(ran.TickMillis(), std::vector<long>{500});
  // The size is asserted, not just expected, because the next lines index the first request.
  ASSERT_EQ(fake_->askRequests.size(), 1u);
  EXPECT_EQ(fake_->askRequests[0].Query, "why caching?");
  EXPECT_EQ(fake_->askRequests[0].SessionID, "");
  EXPECT_EQ(fake_->askRequests[0].Limit, 3);
  m = Step(m, *ran.Find<askResponseMsg>()).first;
  // Leaving and coming back sends nothing again.
  m = Step(m, Key("esc")).first;
  m.options.AskPrompt = "again";
  // The prompt was changed to "again" just before this, so a screen that sent its prompt on each
  // entry would make a second request. The turn from the first answer is what holds it back.
  m = Enter(m, &ran);
  EXPECT_EQ(fake_->askRequests.size(), 1u);
  EXPECT_EQ(m.askTurns->size(), 1u);
}

TEST_F(AskScreenTest, EmptySessionInAnAnswerClearsItAndTheNextQuestionGetsANewOne) {
  // Blanks around the given session id are trimmed before it is used, so the daemon sees
  // "old-session".
  Model m = Enter(Menu({.AskSessionID = " old-session "}));
  EXPECT_EQ(m.askSessionID, "old-session");
  m = AskAndAnswer(m, "first", Answer("", "One."));
  EXPECT_EQ(fake_->askRequests.back().SessionID, "old-session");
  // The first typed question shows the second phrase.
  EXPECT_EQ(m.askActivePhrase, "Reasoning");
  EXPECT_EQ(m.askSessionID, "");
  Ran ran;
  m = Ask(m, "second", &ran);
  // With the session cleared by the answer, sending the next question makes a new id of 36
  // characters. The request carries the same id, so it is chosen before the daemon replies and not
  // taken from the answer.
  EXPECT_EQ(m.askSessionID.size(), 36u);
  EXPECT_EQ(fake_->askRequests.back().SessionID, m.askSessionID);
  EXPECT_EQ(m.askActivePhrase, "Synthesizing");
}

// The session lasts for the UI's life: a follow-up after leaving the
// screen and coming back goes to the same session, ctrl+n starts another,
// and the status line names the session once.
TEST_F(AskScreenTest, TheSessionOutlivesTheScreenUntilCtrlN) {
  Model m = AskAndAnswer(Enter(Menu()), "first", Answer("fa8381e9-0000", "One."));
  // Escape goes to the main menu and Enter opens the Ask screen again, with the same model carried
  // through; the session id and the turns must survive both steps.
  m = Enter(Step(m, Key("esc")).first);
  m = AskAndAnswer(m, "again", Answer("fa8381e9-0000", "Two."));
  ASSERT_EQ(fake_->askRequests.size(), 2u);
  EXPECT_EQ(fake_->askRequests[1].SessionID, "fa8381e9-0000");
  EXPECT_EQ(m.askTurns->size(), 2u);
  const std::string frame = term::StripAnsi(m.View());
  EXPECT_THAT(frame, HasSubstr("Session fa8381e9 • Mode API"));
  // After a text answer without steps the status text is itself "Session fa8381e9". Drawing the
  // session in front of it would print the name twice, so the status line has to notice that it is
  // already there.
  EXPECT_THAT(frame, Not(HasSubstr("Session fa8381e9 • Session")));
  EXPECT_THAT(frame, HasSubstr("Ctrl+N=new session"));

  // Unlike leaving the screen, this key drops both the session id and the turns. The following
  // question must then go out with an id that is neither empty nor the old one.
  m = Step(m, Key("ctrl+n")).first;
  EXPECT_EQ(m.askSessionID, "");
  EXPECT_TRUE(m.askTurns->empty());
  EXPECT_EQ(m.askStatus, "New session • Enter a prompt to explore decisions");
  m = AskAndAnswer(m, "fresh", Answer("other-session", "Three."));
  ASSERT_EQ(fake_->askRequests.size(), 3u);
  EXPECT_NE(fake_->askRequests[2].SessionID, "fa8381e9-0000");
  EXPECT_FALSE(fake_->askRequests[2].SessionID.empty());

  // A failure through the API is only the failure; through the CLI (or no
  // LLM at all) it says how to configure one.
  fake_->askAnswers.erase("nothing");
  Ran ran;
  Model failed = Ask(m, "nothing", &ran);
  // The same failure is delivered twice to the same waiting model, first with the mode "API" and
  // then with "CLI". Step returns a new model and leaves its argument alone, so the second
  // delivery starts from a question that is still open.
  EXPECT_EQ(Step(failed, *ran.Find<askResponseMsg>()).first.askStatus,
            "Query failed: RPC error: no answer for Ask nothing");
  failed.askModeLabel = "CLI";
  EXPECT_THAT(Step(failed, *ran.Find<askResponseMsg>()).first.askStatus,
              HasSubstr("set ANTHROPIC_API_KEY or llm.anthropicApiKey"));
}

TEST_F(AskScreenTest, AnswersAfterLeavingOrReentering) {
  fake_->askAnswers["q"] = Answer("abcdefgh-1234", "A.");
  Model m = Enter(Menu());
  Ran ran;
  m = Ask(m, "q", &ran);
  // The answer is kept as a copy because two separate histories below, both starting from the same
  // waiting model, each receive it.
  const askResponseMsg answer = *ran.Find<askResponseMsg>();

  // Left: the answer still completes its turn.
  Model left = Step(m, Key("esc")).first;
  EXPECT_EQ(left.view, kMainMenuView);
  // The main menu is showing at this point, so an answer must be handled whatever view is open;
  // dropping it would leave the turn without a response for good.
  left = Step(left, answer).first;
  ASSERT_EQ(left.askTurns->size(), 1u);
  EXPECT_TRUE(left.askTurns->front().Response);
  // Entering again goes on with the session.
  left = Enter(left);
  EXPECT_EQ(left.askSessionID, "abcdefgh-1234");
  // The session is shown by its first eight characters: "abcdefgh-1234" becomes "abcdefgh".
  EXPECT_EQ(left.askStatus, "Session abcdefgh • 1 turn(s)");

  // Re-entered while it runs: the status stays and the answer is a new turn.
  Model back = Enter(Step(m, Key("esc")).first);
  // Entering must not replace the status with the idle text while the question is still open, or
  // the screen would look finished before the answer arrives.
  EXPECT_EQ(back.askStatus, "Searching…");
  back = Step(back, answer).first;
  ASSERT_EQ(back.askTurns->size(), 2u);
  // The first turn stays open even though `left` completed its own copy of it: models made from
  // `m` must not see each other's changes to the turns. The answer brings its own query text, so
  // it can stand as a second turn.
  EXPECT_FALSE(back.askTurns->at(0).Response);
  EXPECT_EQ(back.askTurns->at(1).Query, "q");
  EXPECT_TRUE(back.askTurns->at(1).Response);
}

TEST_F(AskScreenTest, StepPollingRunsWhileTheQuestionRunsAndEndsOnTheFirstEmptyPage) {
  fake_->askAnswers["q"] = Answer("sess", "A.");
  // Pages are keyed by the offset asked for, and each names the offset to ask for next. Offset 0
  // gives two steps and leads to 2, offset 2 gives one and leads to 3, and nothing is registered
  // at 3, so that poll comes back empty and ends the chain.
  fake_->askTracePages[0] = {{{1, "search_decisions", "{}", ""}, {2, "read", "", "ok"}}, 2, {}};
  fake_->askTracePages[2] = {{{3, "late", "", ""}}, 3, {}};
  Model m = Enter(Menu({.AskSessionID = "sess"}));
  Ran ran;
  m = Ask(m, "q", &ran);
  const askResponseMsg answer = *ran.Find<askResponseMsg>();
  // A typed question arms two timers in this order: the 500 ms pulse and the 100 ms step poll. The
  // test fires ticks[1], so the order matters here.
  ASSERT_EQ(ran.TickMillis(), (std::vector<long>{500, 100}));

  // A poll while the question runs brings steps and the next poll.
  auto poll = [&](const term::TickRequest& tick) { return Step(m, tick.Fire(clock_.Now())); };
  auto [polled, next] = poll(ran.ticks[1]);
  // The poll helper holds `m` by reference, so each result has to be stored back before the next
  // poll or that poll would start again from the old offset.
  m = polled;
  EXPECT_EQ(m.askTraces.size(), 2u);
  EXPECT_EQ(m.askTraceOffset, 2);
  EXPECT_EQ(m.askTurns->back().Traces.size(), 2u);
  // The step's last field is its outcome. The first step has none and is drawn as running, with
  // its arguments in brackets.
  EXPECT_THAT(term::StripAnsi(buildAskContent(m).first),
              HasSubstr("1. search_decisions({}) – running…"));
  ASSERT_EQ(next.TickMillis(), std::vector<long>{100});

  // The question ends; steps that still arrive bring exactly one more poll.
  m = Step(m, answer).first;
  auto [late, after_late] = poll(next.ticks[0]);
  m = late;
  EXPECT_EQ(m.askTraces.size(), 1u);  // the answer's steps (none), then the late one
  // The question is over, but this page held a step, so one more poll is due. Stopping at the
  // answer itself would lose steps that the daemon records a little later.
  ASSERT_EQ(after_late.TickMillis(), std::vector<long>{100});
  auto [done, after_empty] = poll(after_late.ticks[0]);
  EXPECT_TRUE(after_empty.ticks.empty());
  // The last page gave 3 as its next offset, and the final, empty poll asked from there.
  EXPECT_EQ(fake_->Calls().back(), "GetAskTraces sess 3");

  // Leaving ends the chain: a poll answer outside the screen is dropped.
  Model away = Step(m, Key("esc")).first;
  // Loading is switched on by hand so that it cannot be the reason for the missing timer; what is
  // left to stop the chain is that another view is open.
  away.askLoading = true;
  EXPECT_TRUE(Step(away, askTraceMsg{{{9, "x", "", ""}}, 9, std::nullopt}).second.ticks.empty());
}

TEST_F(AskScreenTest, AFailedPollRepeatsOnlyWhileTheQuestionRuns) {
  fake_->askAnswers["q"] = Answer("sess", "A.");
  Model m = Enter(Menu({.AskSessionID = "sess"}));
  Ran ran;
  m = Ask(m, "q", &ran);
  // The steps are delivered by hand, which moves the offset to 1 without using a page from the
  // fake.
  m = Step(m, askTraceMsg{{{1, "grep", "", ""}}, 1, std::nullopt}).first;
  // A failed poll has no steps and an offset of 0. Neither may be taken over: the steps already
  // shown stay, and the retry asks from 1, not from 0.
  const askTraceMsg failed{{}, 0, Error("connection refused")};
  // Running: the next poll starts from the offset reached so far.
  auto [running, again] = Step(m, failed);
  EXPECT_EQ(running.askTraces.size(), 1u);
  ASSERT_EQ(again.TickMillis(), std::vector<long>{100});
  // The returned model is ignored; firing the timer is enough to make the fake record the call
  // checked next.
  Step(running, again.ticks[0].Fire(clock_.Now()));
  EXPECT_EQ(fake_->Calls().back(), "GetAskTraces sess 1");
  // Answered: polling ends.
  m = Step(m, *ran.Find<askResponseMsg>()).first;
  // The same failure now arms no timer. With the question answered, a daemon that cannot be
  // reached would otherwise be polled without end.
  EXPECT_TRUE(Step(m, failed).second.ticks.empty());
}

TEST_F(AskScreenTest, StatusTexts) {
  const std::vector<AskTrace> steps = {{1, "search", "", ""}};
  // The cases walk through the order of choice: a result count comes first, then "Response ready"
  // when there are both steps and text, and with just one of those the session stands alone.
  struct Case {
    std::string name;
    AskResponse resp;
    std::string status;
  } cases[] = {
      {"results", Answer("abcdefgh-1", "", {Result("a", "", ""), Result("b", "", "")}),
       "Session abcdefgh • 2 result(s)"},
      {"steps and text", Answer("abcdefgh-1", "Done", {}, steps),
       "Session abcdefgh • Response ready"},
      {"steps, no text", Answer("abcdefgh-1", "", {}, steps), "Session abcdefgh"},
      {"text, no steps", Answer("abcdefgh-1", "Done"), "Session abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = AskAndAnswer(Enter(Menu()), "q", c.resp);
    EXPECT_EQ(m.askStatus, c.status);
    // A foreign text is put in place so that the reset has to work the status out again from the
    // last turn; otherwise an untouched status would pass as well.
    m.askStatus = "something else";
    EXPECT_EQ(Step(m, askStatusResetMsg{}).first.askStatus, c.status);
  }

  Model m = Enter(Menu());
  EXPECT_EQ(m.askStatus, "Enter a prompt to explore decisions");
  // The loop registered answers for "q" in this same fake, so the entry must go before a failure
  // can be provoked with that question.
  fake_->askAnswers.erase("q");
  Ran ran;
  m = Ask(m, "q", &ran);
  EXPECT_EQ(m.askStatus, "Searching…");
  m = Step(m, *ran.Find<askResponseMsg>()).first;
  EXPECT_EQ(m.askStatus, "Query failed: RPC error: no answer for Ask q");
  EXPECT_EQ(m.askLastResponse, "");
  // The last turn unanswered: the number of turns.
  m.askStatus.clear();
  // The model made the session id itself, so the expected text is built from it. The failed turn
  // has no response to describe, and the status falls back to counting turns.
  EXPECT_EQ(Step(m, askStatusResetMsg{}).first.askStatus,
            "Session " + m.askSessionID.substr(0, 8) + " • 1 turn(s)");
  // Turns but no session, or a session but no turns.
  Model no_session = m;
  no_session.askSessionID.clear();
  // A session given at the start is not enough for a session status; without turns the screen
  // still invites a first prompt, just as it does with turns but no session.
  Model no_turns = Enter(Menu({.AskSessionID = "abc"}));
  for (const Model& idle : {no_session, no_turns}) {
    EXPECT_EQ(Step(idle, askStatusResetMsg{}).first.askStatus,
              "Enter a prompt to explore decisions");
  }
  // Entering with turns while idle.
  EXPECT_EQ(Enter(Step(m, Key("esc")).first).askStatus,
            "Session " + m.askSessionID.substr(0, 8) + " • 1 turn(s)");
}

TEST_F(AskScreenTest, CopyTextIsTheAnswerOrTheResultLines) {
  Model m = AskAndAnswer(
      Enter(Menu()), "q",
      Answer("s", "", {Result("T1", "S1", ""), Result("T2", "", ""), Result("", "", "")}));
  // The answer is empty, so each result gives one line: its summary, or its title when there is no
  // summary. The third has neither and adds no line, not even a blank one.
  EXPECT_EQ(m.askLastResponse, "S1\nT2");
}

TEST_F(AskScreenTest, ViewportHeights) {
  Model small = Menu();
  small.height = 12;
  // Setting the height by hand and entering gives 10 rows, while a size message for the same 12
  // rows gives 5. The layout for the real terminal size comes with the message, so tests that
  // depend on it send one.
  EXPECT_EQ(Enter(small).askViewport.Height(), 10);
  EXPECT_EQ(Step(Enter(small), term::WindowSizeMsg{80, 12}).first.askViewport.Height(), 5);
  Model tall = Enter(Menu());
  // Of 40 rows 28 are left for the conversation, 12 fewer than the terminal has. Taking 12 from
  // the small terminal's 12 would leave nothing, and 5 is the least it gets there.
  EXPECT_EQ(Step(tall, term::WindowSizeMsg{100, 40}).first.askViewport.Height(), 28);
}

TEST_F(AskScreenTest, TheDaemonsNoticeShowsWhileItsLLMFeaturesAreOff) {
  const std::string notice =
      "decision cards and summaries are off: set ANTHROPIC_API_KEY or llm.anthropicApiKey, or "
      "install the claude program";
  // Every answer of entering the screen delivered, at 100x40.
  const auto open = [&](base::json::Json status) {
    // The status has to be set before the screen is entered, because entering is what asks for it.
    fake_->status = std::move(status);
    Model m = Step(Menu(), term::WindowSizeMsg{100, 40}).first;
    Ran ran;
    m = Enter(m, &ran);
    for (const term::Msg& msg : ran.msgs) {
      // Enter has already delivered the Ask status; a second delivery is skipped and the rest, the
      // daemon's status among them, goes in here.
      if (!msg.Is<askStatusMsg>()) m = Step(m, msg).first;
    }
    return m;
  };
  const Model off = open({{"llm", {{"enabled", false}, {"notice", notice}}}});
  const Model on = open({{"llm", {{"enabled", true}}}});
  // The notice is longer than the 100 columns of the frame and must wrap, so it is looked for
  // through Words and not in a single line.
  EXPECT_THAT(testing::Words(term::StripAnsi(off.View())), HasSubstr(notice));
  EXPECT_THAT(term::StripAnsi(on.View()), Not(HasSubstr("are off")));
  // The conversation gives up the notice's lines: the frame keeps its height.
  EXPECT_LT(off.askViewport.Height(), on.askViewport.Height());
  EXPECT_EQ(term::Height(off.View()), term::Height(on.View()));
  // The same balance has to hold after a resize, when the conversation's height is worked out anew
  // with the notice still showing.
  EXPECT_EQ(term::Height(Step(off, term::WindowSizeMsg{100, 30}).first.View()),
            term::Height(Step(on, term::WindowSizeMsg{100, 30}).first.View()));
}

// The daemon's Ask service names no mode when no LLM can answer (no key,
// no `claude` program): entering the screen says how to give it one, in
// place of the daemon's notice about cards and summaries.
TEST_F(AskScreenTest, WithoutAnLLMEnteringSaysHowToConfigureOne) {
  const std::string cards_notice = "decision cards and summaries are off";
  fake_->status = base::json::Json{{"llm", {{"enabled", false}, {"notice", cards_notice}}}};
  const auto open = [&](const std::string& mode) {
    // An empty mode is how the daemon says that nothing can answer. The daemon's own status, set
    // above, stays the same for both modes, so any difference between the frames comes from the
    // mode.
    fake_->askStatus = client::AskStatus{"", mode};
    Model m = Step(Menu(), term::WindowSizeMsg{100, 40}).first;
    Ran ran;
    m = Enter(m, &ran);
    for (const term::Msg& msg : ran.msgs) {
      if (!msg.Is<askStatusMsg>()) m = Step(m, msg).first;
    }
    return m;
  };
  const Model none = open("");
  const std::string frame = testing::Words(term::StripAnsi(none.View()));
  EXPECT_THAT(frame, HasSubstr("No LLM is reachable"));
  EXPECT_THAT(frame, HasSubstr("set ANTHROPIC_API_KEY or llm.anthropicApiKey"));
  // The cards notice has been delivered too, but the two texts share one place and the missing LLM
  // takes it.
  EXPECT_THAT(frame, Not(HasSubstr(cards_notice)));
  EXPECT_THAT(frame, Not(HasSubstr("Mode")));

  const Model cli = open("CLI");
  // The conversation gives up the hint's lines: the frame keeps its height.
  EXPECT_EQ(term::Height(none.View()), term::Height(cli.View()));
  EXPECT_THAT(testing::Words(term::StripAnsi(cli.View())), Not(HasSubstr("No LLM is reachable")));
  EXPECT_THAT(testing::Words(term::StripAnsi(cli.View())), HasSubstr(cards_notice));
  // A later status that names a mode takes the hint away.
  Model back = Step(none, askStatusMsg{"CLI", "", std::nullopt}).first;
  EXPECT_THAT(testing::Words(term::StripAnsi(back.View())), Not(HasSubstr("No LLM is reachable")));
  // The rows lent to the hint return to the conversation as soon as a mode is known, without
  // waiting for a size message.
  EXPECT_GT(back.askViewport.Height(), none.askViewport.Height());
  // And one without a mode drops the mode named before.
  const Model gone = Step(back, askStatusMsg{"", "", std::nullopt}).first;
  EXPECT_THAT(term::StripAnsi(gone.View()), Not(HasSubstr("Mode CLI")));
  EXPECT_THAT(testing::Words(term::StripAnsi(gone.View())), HasSubstr("No LLM is reachable"));
}

TEST_F(AskScreenTest, WithoutAClientTheQuestionFailsAndNothingIsPolled) {
  // A null client is a supported state: the screen opens and accepts a question, and the question
  // then fails through the usual answer message.
  Model m = NewModel(nullptr, base::Context::Background(), {});
  m.clock = &clock_;
  Ran entered;
  m = Enter(m, &entered);
  EXPECT_EQ(entered.Find<askStatusMsg>(), nullptr);
  Ran ran;
  m = Ask(m, "q", &ran);
  // Just the pulse is armed. With a client a typed question also arms the 100 ms poll, but here
  // there is nobody to ask for steps.
  EXPECT_EQ(ran.TickMillis(), std::vector<long>{500});
  m = Step(m, *ran.Find<askResponseMsg>()).first;
  // No mode known: how to give the daemon an LLM follows the failure.
  EXPECT_EQ(m.askStatus, "Query failed: RPC client unavailable • " + std::string(kLLMHint));
}

TEST_F(AskScreenTest, StatusAnswerSetsModeAndEpisodeOrTheError) {
  fake_->askStatus = client::AskStatus{"feature-x", "CLI"};
  Model m = Enter(Menu());
  EXPECT_EQ(m.askModeLabel, "CLI");
  EXPECT_EQ(m.episodeActive, "feature-x");
  // The status is the third row of the frame, after the title and a blank. Its parts are joined in
  // a fixed order: session, status text, mode, episode.
  EXPECT_THAT(Plain(m.View())[2],
              "  Session not started • Enter a prompt to explore decisions • Mode CLI • Episode "
              "feature-x");
  // The episode goes with the question.
  m = AskAndAnswer(m, "q", Answer("s", "A"));
  EXPECT_EQ(fake_->askRequests.back().Episode, "feature-x");
  // Without a status the fake answers with an error, and the error must reach the model's `err`
  // instead of being lost.
  fake_->askStatus.reset();
  EXPECT_THAT(Enter(m).err->message(), HasSubstr("no answer for GetAskStatus"));
}

// The drawing.

TEST_F(AskScreenTest, NoTurns) {
  const Model m = Enter(Menu());
  const std::vector<std::string> lines = Plain(m.View());
  EXPECT_EQ(lines[0], "  Quirn Ask");
  EXPECT_EQ(lines[2], "  Session not started • Enter a prompt to explore decisions • Mode API");
  // The example prompts are part of the scrolling content, so they are checked in what
  // buildAskContent returns; the title and the status above belong to the frame around it.
  EXPECT_EQ(Plain(buildAskContent(m).first)[0],
            "  Try prompts like \"authentication system design decisions\" or \"recent caching "
            "optimisations\".");
  EXPECT_THAT(m.View(), HasSubstr("Ctrl+S=scroll mode • Enter=submit"));
  // No results are drawn, so there must be no row on which a mouse press would copy something.
  EXPECT_TRUE(m.askResultBounds->empty());
}

TEST_F(AskScreenTest, TurnWidthFollowsTheTerminal) {
  // A turn is the terminal's width less 8, so 120 gives 112. At 30 that would be 22, and the lower
  // bound of 40 applies. A width of 0, before any size is known, gives 92, as 100 columns would.
  struct Case {
    int width, turn;
  } cases[] = {{0, 92}, {30, 40}, {120, 112}};
  for (const Case& c : cases) {
    Model m = AskAndAnswer(Enter(Menu()), "q", Answer("s", "A"));
    m.width = c.width;
    EXPECT_EQ(askTurnWidth(m), c.turn);
    const std::vector<std::string> lines = Plain(buildAskContent(m).first);
    // The rule is appended piece by piece because "─" takes several bytes in UTF-8 and cannot be
    // repeated with the fill constructor used for plain characters.
    std::string separator = "  ";
    for (int i = 0; i < c.turn; ++i) separator += "─";
    EXPECT_EQ(lines[0], separator) << c.width;
    // The question wraps to the turn width less four.
    const std::string word(c.turn, 'x');
    // Each word is as long as the turn is wide, so it does not fit and has to be broken. For a
    // turn of 40 the first row holds 36 characters, after the two blanks of the margin.
    const std::string turn = renderAskTurnView(m, 0, c.turn, false, word + " " + word, nullptr,
                                               std::nullopt, base::kZeroTime, {});
    EXPECT_EQ(Plain(turn)[2], "  " + std::string(c.turn - 4, 'x')) << c.width;
  }
}

TEST_F(AskScreenTest, AnswerWithResultsAndNoText) {
  // An answer of one blank counts as no text: the heading gives the number of results, and a
  // placeholder stands where the text would be.
  const Model m = AskAndAnswer(Enter(Menu()), "q", Answer("s", " ", {Result("T", "S", "ex-1")}));
  const std::vector<std::string> lines = Plain(buildAskContent(m).first);
  EXPECT_EQ(lines[6], "  ambrel · 1 result(s)");
  EXPECT_EQ(lines[8], "  No summary provided.");
}

TEST_F(AskScreenTest, CodeMatchDetail) {
  const std::string sixty(60, 's');
  // The last character takes bytes 60 and 61. A cut after 60 bytes would leave half of it, so the
  // cut moves back to 59 bytes and the ellipsis follows the last "a".
  const std::string two_byte_cut = std::string(59, 'a') + "é";  // 61 bytes
  struct Case {
    std::string name;
    AskCodeMatch match;
    bool expanded;
    std::vector<std::string> shown;  // the lines after the heading
  } cases[] = {
      {"snippet of 60 bytes", Match("a.go", sixty), false, {"    " + sixty}},
      {"snippet of 61 bytes", Match("a.go", sixty + "t"), false, {"    " + sixty + "…"}},
      {"cut on a character",
       Match("a.go", two_byte_cut),
       false,
       {"    " + std::string(59, 'a') + "…"}},
      {"empty snippet", Match("a.go", ""), false, {""}},
      {"10 context lines",
       Match("a.go", "line 3", 10),
       true,
       {"    line 0", "    line 1", "    line 2", "    line 3", "    line 4", "    line 5",
        "    line 6", "    line 7", "    line 8", "    line 9"}},
      {"11 context lines",
       Match("a.go", "line 3", 11),
       true,
       {"    line 0", "    line 1", "    line 2", "    line 3", "    line 4", "    line 5",
        "    line 6", "    line 7", "    line 8", "    line 9", "    ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskResult r = Result("T", "", "");
    r.CodeMatches = {c.match};
    Model m = AskAndAnswer(Enter(Menu()), "q", Answer("s", "A", {r}));
    // The key is made of turn, result and match, each counted from 0. Marks for expansion are
    // looked up by this key when the content is drawn.
    if (c.expanded) m.askExpandedCodeMatches[codeMatchKey(0, 0, 0)] = true;
    updateAskContent(m);
    const std::vector<std::string> lines = Plain(buildAskContent(m).first);
    // The heading is found by its path and line number, since its row depends on what is drawn
    // above it; the rows after it are then read relative to it.
    auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("a.go:7") != std::string::npos;
    });
    ASSERT_NE(heading, lines.end());
    EXPECT_THAT(*heading, HasSubstr(c.expanded ? "│   ▼ a.go:7" : "│   ▶ a.go:7"));
    for (size_t i = 0; i < c.shown.size(); ++i) {
      // Removes the margin and the left border. find and size both count bytes, so the border's
      // several bytes are skipped as a whole.
      std::string inside =
          heading[i + 1].substr(heading[i + 1].find("│") + std::string("│ ").size());
      // The set is matched byte by byte, so this strips blanks and the bytes of the right border.
      // A closing "…" survives because its last byte is not in the set. A row with nothing inside
      // becomes empty, which is what the empty snippet expects.
      inside.erase(inside.find_last_not_of(" │") + 1);
      EXPECT_EQ(inside, c.shown[i].empty() ? "" : c.shown[i]) << i;
    }
    // The row after the expected ones must be the bottom of the box. This is what catches an
    // eleventh context line or a stray blank row.
    EXPECT_THAT(heading[c.shown.size() + 1], ::testing::StartsWith("  ╰"));
  }
}

// The limit is tried on both sides: 59 bytes of arguments are shown and 60 are left out. The two
// strings use different letters so that finding one cannot be mistaken for finding the other.
TEST_F(AskScreenTest, WorkingStepsShowArgumentsShorterThan60Bytes) {
  const std::string args59(59, 'a');
  const std::string args60(60, 'b');
  Model m = Enter(Menu());
  fake_->askAnswers["q"] = Answer("s", "A");
  Ran ran;
  m = Ask(m, "q", &ran);
  // The steps come in by message while the question is still open, since the "working" heading
  // belongs to an unanswered turn.
  m = Step(m,
           askTraceMsg{{{1, "grep", args59, ""}, {2, "read", args60, "found 2"}}, 2, std::nullopt})
          .first;
  EXPECT_THAT(term::StripAnsi(m.View()), HasSubstr("Reasoning with Quirn"));
  const std::string screen = term::StripAnsi(buildAskContent(m).first);
  EXPECT_THAT(screen, HasSubstr("ambrel · working"));
  EXPECT_THAT(screen, HasSubstr("1. grep(" + args59 + ") – running…"));
  EXPECT_THAT(screen, HasSubstr("2. read – found 2"));
  EXPECT_EQ(screen.find(args60), std::string::npos);
}

TEST_F(AskScreenTest, ToolsOfAnAnswerComeFromTheAnswer) {
  Model m = AskAndAnswer(Enter(Menu()), "q",
                         Answer("s", "A", {}, {{1, "search_decisions", "", "3 hits"}}));
  // Polled steps are planted after the answer. An answered turn must draw the steps it came with,
  // or leftovers from polling would appear under it.
  m.askTraces = {{1, "polled_tool", "", ""}};
  const std::string content = term::StripAnsi(buildAskContent(m).first);
  EXPECT_THAT(content, HasSubstr("  tools\n\n  1. search_decisions – 3 hits"));
  EXPECT_EQ(content.find("polled_tool"), std::string::npos);
}

TEST_F(AskScreenTest, ResultSpansAreTheBoxLines) {
  // The second case puts box corners into titles and summaries. Spans found by searching the drawn
  // text for corners would go wrong there, so they have to come from the layout itself.
  struct Case {
    std::string name;
    std::vector<AskResult> results;
  } cases[] = {
      {"plain", {Result("First", "one", "ex-1"), Result("Second", "two", "ex-2")}},
      {"corners in the text",
       {Result("a ╭ title", "has ╰ inside", "ex-1"), Result("╰ ╭", "╭╮╰╯", "ex-2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = AskAndAnswer(Enter(Menu()), "q", Answer("s", "A", c.results));
    const std::vector<std::string> lines = Plain(buildAskContent(m).first);
    // Drawn alone, the turn reports its spans from its own first row; the whole content has to
    // shift them by the rows above the turn.
    const auto [turn_text, turn_spans] =
        renderAskTurnWithTracking(m, 0, askTurnWidth(m), m.askTurns->front());
    const std::vector<resultBounds>& spans = *m.askResultBounds;
    ASSERT_EQ(spans.size(), 2u);
    // The turn starts at content line 2.
    EXPECT_EQ(spans[0].startLine, 2 + turn_spans[0].startLine);
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_THAT(lines[spans[i].startLine], ::testing::StartsWith("  ╭")) << i;
      EXPECT_THAT(lines[spans[i].endLine], ::testing::StartsWith("  ╰")) << i;
      EXPECT_EQ(spans[i].resultIndex, static_cast<int>(i));
      EXPECT_EQ(spans[i].title, c.results[i].Title);
      EXPECT_EQ(spans[i].exchangeID, c.results[i].ExchangeID);
    }
    // One blank row separates the boxes: the next box starts two rows after the last row of the
    // one before.
    EXPECT_EQ(spans[1].startLine, spans[0].endLine + 2);
  }
}

// The viewport is handed the content in pieces; it must show exactly the
// joined content, blank lines between blocks included.
TEST_F(AskScreenTest, ViewportShowsTheBuiltContent) {
  Model m = AskAndAnswer(Enter(Menu()), "q", Answer("s", "A", {Result("First", "one", "ex-1")}));
  m = AskAndAnswer(m, "again", Answer("s", "B", {Result("Second", "two", "ex-2")}));
  ASSERT_EQ(m.askTurns->size(), 2u);
  updateAskContent(m);
  const std::vector<std::string> want = Plain(buildAskContent(m).first);
  // A copy is resized to the full length of the content, so that one view shows all of it without
  // scrolling and can be compared row by row.
  term::Viewport tall = m.askViewport;
  tall.SetSize(m.askViewport.Width(), static_cast<int>(want.size()));
  tall.GotoTop();
  // The viewport's own count must agree as well, because a wrong count would change how far it can
  // scroll even if the visible rows look right.
  EXPECT_EQ(tall.TotalLineCount(), static_cast<int>(want.size()));
  EXPECT_EQ(Plain(tall.View()), want);
}

TEST_F(AskScreenTest, ResultBoxMetaBodyAndTags) {
  const base::Time hour_ago = clock_.Now() - 1h;
  // The result is taken by value, changed and returned, which lets a case set one more field
  // inside the table.
  auto with = [](AskResult r, auto change) {
    change(r);
    return r;
  };
  // The cases show what fills the body: the trimmed summary first, then the enrichment's summary
  // when the result's own is blank, or the agent's reply. The exchange id is cut to eight
  // characters, so "abcdefghijk" reads "abcdefgh", and a tab in a tag is drawn as a blank.
  struct Case {
    std::string name;
    AskResult result;
    std::vector<std::string> inside;  // the box's lines after the title
  } cases[] = {
      {"exchange only",
       Result("T", "  the summary ", "abcdefghijk"),
       {"exchange abcdefgh", "the summary"}},
      {"time and exchange",
       with(Result("T", "S", "abcdefghijk"), [&](AskResult& r) { r.Timestamp = hour_ago; }),
       {ui::FormatRelativeTime(hour_ago, clock_.Now()) + " • exchange abcdefgh", "S"}},
      {"enrichment summary and tags",
       with(Result("T", " ", ""),
            [](AskResult& r) {
              r.Enrichment = client::AskEnrichment{"enriched", {"a", "b\tc"}};
            }),
       {"enriched", "Tags: a, b c"}},
      {"agent reply",
       with(Result("T", "", ""), [](AskResult& r) { r.AgentReply = "reply"; }),
       {"reply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = AskAndAnswer(Enter(Menu()), "q", Answer("s", "A", {c.result}));
    const std::vector<std::string> lines = Plain(buildAskContent(m).first);
    ASSERT_EQ(m.askResultBounds->size(), 1u);
    const resultBounds& span = m.askResultBounds->front();
    std::vector<std::string> inside;
    // The span starts at the top border and the title is on the row after it, so the body begins
    // two rows in. The end row is the bottom border and is left out.
    for (int i = span.startLine + 2; i < span.endLine; ++i) {
      std::string line = lines[i].substr(lines[i].find("│") + std::string("│ ").size());
      line.erase(line.find_last_not_of(" │") + 1);
      inside.push_back(line);
    }
    EXPECT_EQ(inside, c.inside);
  }
}

TEST_F(AskScreenTest, RecordedTextIsEscaped) {
  // Control sequences are put into each text that a daemon could hand over: title, summary, path,
  // snippet, question and answer. Drawn raw, they could retitle or clear the user's terminal.
  AskResult r = Result("bad\x1b]0;title\x07", "sum\x1b[2J", "ex");
  r.CodeMatches = {Match("p\x1b.go", "x\x1b")};
  Model m = AskAndAnswer(Enter(Menu()), "ask\x1b[31m", Answer("s", "answer\x1b[H", {r}));
  const std::string content = buildAskContent(m).first;
  // Styling is removed first, since it uses escape bytes of its own. Stripping may also swallow a
  // raw sequence from the texts, so the next check looks for the written-out form in the
  // unstripped content.
  EXPECT_EQ(term::StripAnsi(content).find('\x1b'), std::string::npos);
  EXPECT_THAT(content, HasSubstr("bad\\x1b]0;title\\x07"));
  // The copy stays as received.
  EXPECT_EQ(m.askLastResponse, "answer\x1b[H");
}

// Keys, the mouse and copies, with a clipboard program of the test's own:
// an `xclip` that stores its input and, as xclip does to own the selection,
// leaves a child behind holding its output.
class AskKeysTest : public AskScreenTest {
 protected:
  // The base set-up runs first because it creates the fake client. The script stores its input in
  // "clip" and leaves a background sleep that inherits its output, so a caller waiting for the
  // output to close would hang for 30 seconds.
  void SetUp() override {
    AskScreenTest::SetUp();
    dir_ = *base::MakeTempDir("", "quirn-ask-clip-");
    ASSERT_TRUE(base::MakeDirs(dir_ + "/bin", 0755));
    ASSERT_TRUE(base::MakeDirs(dir_ + "/empty", 0755));
    const std::string script = "#!/bin/sh\ncat > '" + dir_ + "/clip'\nsleep 30 &\nexit 0\n";
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/bin/xclip", script, 0755));
    // The mode is set once more outright, since a umask can take bits away from the mode given
    // when a file is created; without the execute bit the program could not be run.
    ASSERT_EQ(::chmod((dir_ + "/bin/xclip").c_str(), 0755), 0);
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // The PATH holds the fake xclip and the shell's own tools.
  std::string ClipPath() const { return dir_ + "/bin:/usr/bin:/bin"; }
  std::string Clip() const { return base::ReadFile(dir_ + "/clip").value_or("<none>"); }

  // In scroll mode, after one answered question.
  Model Answered(const AskResponse& resp) {
    // Scroll mode is needed because "c", "t", "n" and the other letters are plain text while the
    // input has focus.
    Model m = AskAndAnswer(Enter(Menu()), "q", resp);
    return Step(m, Key("ctrl+s")).first;
  }

  std::string dir_;
};

TEST_F(AskKeysTest, EnterWithBlanksSendsNothing) {
  Model m = Enter(Menu());
  m = Step(m, Key(" ")).first;
  m = Step(m, Key(" ")).first;
  auto [next, ran] = Step(m, Key("enter"));
  EXPECT_TRUE(ran.msgs.empty());
  EXPECT_TRUE(ran.ticks.empty());
  // The blanks are still in the input: a refused question is left as typed, whereas a blank start
  // prompt leaves the input empty.
  EXPECT_EQ(next.askInput.Value(), "  ");
  EXPECT_TRUE(next.askTurns->empty());
}

TEST_F(AskKeysTest, ModesAndKeysThatNeedAFinishedQuestion) {
  Model m = Enter(Menu());
  // Letters are text while the input has focus, the global ones included.
  m = testing::Press(m, {"q", "B", "E"});
  EXPECT_EQ(m.askInput.Value(), "qBE");
  EXPECT_FALSE(m.quitting);
  m = Step(m, Key("ctrl+s")).first;
  EXPECT_FALSE(m.askInput.Focused());
  EXPECT_EQ(m.askStatus, "Scroll mode (Ctrl+S to type, ↑/↓ to scroll, c/t to copy)");
  EXPECT_THAT(m.View(), HasSubstr("↕ scroll • c=copy response • t=copy turn • Ctrl+S/Enter=type"));
  // "c" and "t" with nothing to copy do nothing.
  for (const char* key : {"c", "t"}) EXPECT_FALSE(m.Update(Key(key)).second) << key;
  // In scroll mode Enter goes back to typing and does not send; it also clears the status, which
  // still described the scroll keys.
  m = Step(m, Key("enter")).first;
  EXPECT_TRUE(m.askInput.Focused());
  EXPECT_EQ(m.askStatus, "");
  // Esc leaves from either mode.
  m.status = "old";
  // `status` is a field apart from `askStatus`; leaving must clear it so that an old message does
  // not turn up in the main menu.
  Model left = Step(m, Key("esc")).first;
  EXPECT_EQ(left.view, kMainMenuView);
  EXPECT_EQ(left.status, "");
}

TEST_F(AskKeysTest, TurnTextAfterAFailureAndAfterAnAnswer) {
  askTurn failed;
  failed.Query = "why?";
  failed.Err = Error("boom");
  EXPECT_EQ(askTurnAsText(failed), "You: why?\n\nError: boom\n");
  askTurn answered;
  answered.Query = "why?";
  answered.Response = std::make_shared<const AskResponse>(
      Answer("s", "Because.", {Result("T1", "S1", "ex-1"), Result("T2", "", "")}));
  // Optional parts vanish without a trace: the second result has no summary and no exchange, so
  // just its numbered title is written.
  EXPECT_EQ(askTurnAsText(answered),
            "You: why?\n\nQuirn: Because.\n\nResults:\n1. T1\n   S1\n   Exchange: ex-1\n2. T2\n");
  // After a failed question "c" does nothing and "t" copies.
  Model m = Enter(Menu());
  Ran ran;
  m = Ask(m, "why?", &ran);
  m = Step(Step(m, *ran.Find<askResponseMsg>()).first, Key("ctrl+s")).first;
  // Update returns no command, so nothing would run. The failed turn has no response for "c" to
  // copy, but "t" can still copy the question and its error.
  EXPECT_FALSE(m.Update(Key("c")).second);
  testsupport::ScopedEnv path("PATH", ClipPath());
  m = testing::Settle(m, m.Update(Key("t")).second);
  EXPECT_EQ(m.askStatus, "Full turn copied!");
  EXPECT_EQ(Clip(), "You: why?\n\nError: RPC error: no answer for Ask why?\n");
}

TEST_F(AskKeysTest, CodeMatchNavigationAndFolding) {
  AskResult a = Result("A", "", "");
  a.CodeMatches = {Match("a.go", "x", 2), Match("b.go", "y", 2)};
  AskResult b = Result("B", "", "");
  b.CodeMatches = {Match("c.go", "z", 2)};
  const Model answered = Answered(Answer("s", "A", {a, b}));
  EXPECT_TRUE(hasCodeMatches(answered));
  // Matches are counted through all results, so 3/3 is the first match of the second result, {0,
  // 1, 0}. Without a focus "n" takes the first and "N" the last, and both wrap around at the ends.
  struct Case {
    std::vector<std::string> keys;
    std::string status;
    codeMatchPos focus;
  } cases[] = {
      {{"n"}, "Code match 1/3", {0, 0, 0}},
      {{"N"}, "Code match 3/3", {0, 1, 0}},
      {{"shift+n"}, "Code match 3/3", {0, 1, 0}},
      {{"n", "n", "n"}, "Code match 3/3", {0, 1, 0}},
      {{"n", "n", "n", "n"}, "Code match 1/3", {0, 0, 0}},
      {{"n", "N"}, "Code match 3/3", {0, 1, 0}},
  };
  for (const Case& c : cases) {
    const Model m = testing::Press(answered, c.keys);
    EXPECT_EQ(m.askStatus, c.status) << c.keys.size();
    ASSERT_TRUE(m.askFocusedCodeMatch);
    EXPECT_EQ(*m.askFocusedCodeMatch, c.focus);
  }
  EXPECT_THAT(testing::Press(answered, {"n"}).View(),
              HasSubstr("n/N=jump • space=expand • shift+e=expand all • c/t=copy"));

  // Space and e fold the focused match; expand-all then collapse-all.
  Model m = testing::Press(answered, {"n", " "});
  // Indexing the map adds a missing key as false, so the model has to be modifiable here.
  EXPECT_TRUE(m.askExpandedCodeMatches[codeMatchKey(0, 0, 0)]);
  EXPECT_THAT(term::StripAnsi(m.askViewport.View()), HasSubstr("(space to collapse)"));
  m = testing::Press(m, {"e"});
  EXPECT_FALSE(m.askExpandedCodeMatches[codeMatchKey(0, 0, 0)]);
  auto [expanded, armed] = Step(m, Key("E"));
  EXPECT_EQ(expanded.askStatus, "All code matches expanded");
  EXPECT_EQ(armed.TickMillis(), std::vector<long>{2000});
  auto [collapsed, armed_again] = Step(expanded, Key("ctrl+e"));
  EXPECT_EQ(collapsed.askStatus, "All code matches collapsed");
  EXPECT_EQ(armed_again.TickMillis(), std::vector<long>{2000});
  // Collapsing all keeps an entry for each of the three matches and sets it to false; it does not
  // empty the map. The focus stays too, which is why a space then opens the first match again.
  ASSERT_EQ(collapsed.askExpandedCodeMatches.size(), 3u);
  for (const auto& [key, on] : collapsed.askExpandedCodeMatches) EXPECT_FALSE(on) << key;
  EXPECT_TRUE(testing::Press(collapsed, {" "}).askExpandedCodeMatches[codeMatchKey(0, 0, 0)]);
  // A new question clears the marks and the focus.
  Model typed = testing::Press(collapsed, {"enter", "x"});
  fake_->askAnswers["x"] = Answer("s", "B");
  // The answer is not delivered, so the marks and the focus must already be gone when the question
  // is sent.
  typed = Step(typed, Key("enter")).first;
  EXPECT_TRUE(typed.askExpandedCodeMatches.empty());
  EXPECT_FALSE(typed.askFocusedCodeMatch);
}

TEST_F(AskKeysTest, SpaceWithoutAFocusPagesDown) {
  AskResult r = Result("T", "", "");
  r.CodeMatches = {Match("a.go", "x", 2)};
  // Six boxes make the content long enough that a full page down is not cut short by its end;
  // otherwise the offset below would be smaller.
  std::vector<AskResult> many(6, r);
  Model m = Answered(Answer("s", "A", many));
  m.askViewport.GotoTop();
  const int before = m.askViewport.YOffset();
  Model paged = Step(m, Key(" ")).first;
  EXPECT_EQ(paged.askViewport.YOffset(), before + m.askViewport.Height());
  // "e" without a focus does nothing.
  EXPECT_EQ(Step(m, Key("e")).first.askViewport.YOffset(), before);
}

TEST_F(AskKeysTest, PressOnAResultCopiesIt) {
  testsupport::ScopedEnv path("PATH", ClipPath());
  Model m =
      Answered(Answer("s", "A", {Result("First", "one", "ex-1"), Result("Second", "two", "")}));
  // The terminal is made tall enough to show both boxes. With the viewport at its top, content row
  // n is on screen row top + n, which the presses below rely on.
  m = Step(m, term::WindowSizeMsg{100, 60}).first;
  m.askViewport.GotoTop();
  const std::vector<resultBounds> spans = *m.askResultBounds;
  ASSERT_EQ(spans.size(), 2u);
  const int top = askViewportTop(m);
  auto press = [&](int line) {
    return term::MouseMsg{5, top + line, term::MouseButton::kLeft, term::MouseAction::kPress};
  };
  // Both borders and the inside of a box count as the result. The status numbers turn and result
  // from 1, and the bracketed exchange id is left out of the copy when a result has none.
  struct Case {
    int line;
    std::string clip;
    std::string status;
  } cases[] = {
      {spans[0].startLine, "[ex-1] First\none", "Result 1.1 copied to clipboard!"},
      {spans[0].endLine, "[ex-1] First\none", "Result 1.1 copied to clipboard!"},
      {spans[1].startLine + 1, "Second\ntwo", "Result 1.2 copied to clipboard!"},
  };
  for (const Case& c : cases) {
    (void)base::RemoveAll(dir_ + "/clip");
    // The old file was removed just before, so the text read below must come from this press and
    // not from an earlier case with the same text.
    auto [pressed, ran] = Step(m, press(c.line));
    ASSERT_EQ(ran.msgs.size(), 1u);
    auto [copied, reset] = Step(pressed, ran.msgs[0]);
    EXPECT_EQ(copied.askStatus, c.status);
    EXPECT_EQ(reset.TickMillis(), std::vector<long>{2000});
    EXPECT_EQ(Clip(), c.clip);
  }
  // Between the boxes, and a release: nothing copied.
  for (const term::MouseMsg& msg :
       {press(spans[0].endLine + 1),
        term::MouseMsg{5, top + spans[0].startLine, term::MouseButton::kLeft,
                       term::MouseAction::kRelease}}) {
    EXPECT_TRUE(Step(m, msg).second.msgs.empty());
  }
}

TEST_F(AskKeysTest, CopyRunsInTheBackgroundAndTheScreenKeepsAnswering) {
  testsupport::ScopedEnv path("PATH", ClipPath());
  Model m = Answered(Answer("s", "The answer.", {Result("T", "S", "")}));
  // Update is called directly because it returns the copy as a command that has not run yet; the
  // test can then look at the state in between.
  auto [pressed, copy] = m.Update(Key("c"));
  ASSERT_TRUE(copy);
  // The key returned before the clipboard program ran; keys still work.
  EXPECT_EQ(Clip(), "<none>");
  Model moved = Step(pressed, Key("ctrl+s")).first;
  EXPECT_TRUE(moved.askInput.Focused());
  // The copy ends although xclip's child still holds its output.
  Model done = testing::Settle(pressed, copy);
  EXPECT_EQ(done.askStatus, "Response copied! (t for full turn)");
  EXPECT_EQ(Clip(), "The answer.");
}

TEST_F(AskKeysTest, NoClipboardProgram) {
  // The PATH holds one empty directory, so no clipboard program can be found, whatever the machine
  // has installed.
  testsupport::ScopedEnv path("PATH", dir_ + "/empty");
  Model m = Answered(Answer("s", "A"));
  auto [pressed, copy] = m.Update(Key("c"));
  auto [done, reset] = Step(pressed, testing::Run(copy).msgs.at(0));
  // The failure is shown like a success, in the status and with the same 2 s timer, so it does not
  // stay on the screen.
  EXPECT_EQ(done.askStatus, "Copy failed: no clipboard command found");
  EXPECT_EQ(reset.TickMillis(), std::vector<long>{2000});
}

TEST_F(AskKeysTest, XselWhenNoXclipAndAFailingProgramIsTheError) {
  // Each program records its arguments and input, then exits with the code.
  struct Case {
    std::string name;
    std::string program;
    int exit_code;
    std::string status;
    std::string clip;
  } cases[] = {
      {"xsel", "xsel", 0, "Response copied! (t for full turn)", "--clipboard --input|A"},
      {"xclip failing", "xclip", 1, "Copy failed: exit status 1", "-selection clipboard|A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory with one program in it, so the program of one case cannot be
    // picked up by the other.
    const std::string bin = dir_ + "/" + c.name;
    ASSERT_TRUE(base::MakeDirs(bin, 0755));
    // The script writes its arguments joined by blanks, a bar, and then its input: "--clipboard
    // --input|A". It exits after writing, so even the failing case leaves a record of how it was
    // called.
    const std::string script =
        fmt::format("#!/bin/sh\nprintf '%s|' \"$*\" > '{0}/clip'\ncat >> '{0}/clip'\nexit {1}\n",
                    dir_, c.exit_code);
    ASSERT_TRUE(base::WriteFileAtomic(bin + "/" + c.program, script, 0755));
    ASSERT_EQ(::chmod((bin + "/" + c.program).c_str(), 0755), 0);
    testsupport::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
    Model m = Answered(Answer("s", "A"));
    m = testing::Settle(m, m.Update(Key("c")).second);
    EXPECT_EQ(m.askStatus, c.status);
    EXPECT_EQ(Clip(), c.clip);
  }
}

TEST_F(AskKeysTest, StatusResets) {
  testsupport::ScopedEnv path("PATH", ClipPath());
  Model m = Answered(Answer("abcdefgh-99", "A", {Result("a", "", ""), Result("b", "", "")}));
  // The result count, not "Response ready", is the idle text here, since the answer has results.
  const std::string idle = "Session abcdefgh • 2 result(s)";
  // Two copies 1.5 s apart: each timer resets the status when it fires.
  auto [first, first_ran] = Step(m, testing::Run(m.Update(Key("c")).second).msgs.at(0));
  clock_.Advance(1500ms);
  auto [second, second_ran] = Step(first, testing::Run(first.Update(Key("t")).second).msgs.at(0));
  EXPECT_EQ(second.askStatus, "Full turn copied!");
  ASSERT_EQ(first_ran.ticks.size(), 1u);
  ASSERT_EQ(second_ran.ticks.size(), 1u);
  clock_.Advance(500ms);
  // On the fake clock the first copy was at 0 s, the second at 1.5 s, and the first timer fires at
  // 2 s. It clears the second copy's message after just 0.5 s, because a timer does not know which
  // message armed it.
  Model reset = Step(second, first_ran.ticks[0].Fire(clock_.Now())).first;
  EXPECT_EQ(reset.askStatus, idle);
  reset.askStatus = "All code matches expanded";
  clock_.Advance(1500ms);
  // The second timer fires at 3.5 s and resets whatever status is there by then, even one that has
  // nothing to do with a copy.
  reset = Step(reset, second_ran.ticks[0].Fire(clock_.Now())).first;
  EXPECT_EQ(reset.askStatus, idle);

  // While a question runs, a reset changes nothing.
  Model running = second;
  running.askLoading = true;
  EXPECT_EQ(Step(running, askStatusResetMsg{}).first.askStatus, "Full turn copied!");
  // Left within 2 s: the reset is dropped.
  Model left = Step(second, Key("esc")).first;
  // The old text stays in the model unseen; entering the screen again sets a fresh status anyway.
  EXPECT_EQ(Step(left, askStatusResetMsg{}).first.askStatus, "Full turn copied!");
}

}  // namespace
}  // namespace quirn::tui
