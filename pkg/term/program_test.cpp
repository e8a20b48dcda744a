/*
 * Drives the message loop against a fake terminal. The run goes on a thread of its own, while the
 * test types keys, sends signals or moves a fake clock, and waits for text on the screen between
 * steps. Those waits fix the order of events: commands and keys reach the loop from different
 * threads, so a key typed too early could overtake the message under test. TestModel logs each
 * message, and the log of the model that Run returns is compared with the expected order. The last
 * test checks the terminal refusals without a loop.
 */
#include "pkg/term/program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/base/latch.h"
#include "pkg/term/fake_terminal.h"

namespace quirn::term {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

struct Named {
  std::string name;
};

// A model that logs every message and lets each test say what a message does.
struct TestModel {
  std::function<Cmd()> on_init;
  // Runs after the message is logged and gets the next model, so a test can change its log or its
  // quitting flag.
  std::function<Cmd(TestModel&, const Msg&)> on_msg;
  Log log;
  bool quitting = false;

  Cmd Init() { return on_init ? on_init() : nullptr; }

  // Works on a copy and returns it; the loop then puts that copy in place of the current model.
  std::pair<TestModel, Cmd> Update(const Msg& msg) const {
    TestModel next = *this;
    if (const auto* size = msg.As<WindowSizeMsg>()) {
      next.log.push_back("size " + std::to_string(size->Width) + "x" +
                         std::to_string(size->Height));
    } else if (const auto* key = msg.As<KeyMsg>()) {
      next.log.push_back("key " + key->Key);
    } else if (const auto* named = msg.As<Named>()) {
      next.log.push_back(named->name);
    } else {
      // A type private to one test lands here; its on_msg may rename the entry.
      next.log.push_back("other");
    }
    Cmd cmd = on_msg ? on_msg(next, msg) : nullptr;
    return {std::move(next), std::move(cmd)};
  }

  std::string View() const {
    if (quitting) return "";
    std::string out;
    for (const std::string& line : log) out += line + "\n";
    // A log of "a" and "b" gives the rows "a", "b" and "end".
    return out + "end";
  }
};

// Quits on "q", the way the shell does: the last frame is empty.
Cmd QuitOnQ(TestModel& m, const Msg& msg) {
  // As returns null for a message of another type, so that is tested before the key is read.
  const auto* key = msg.As<KeyMsg>();
  if (key == nullptr || key->Key != "q") return nullptr;
  m.quitting = true;
  return Quit();
}

class ProgramTest : public ::testing::Test {
 protected:
  // Overrides the caller's terminal and AltScreen; the other options pass through.
  Result<TestModel> RunModel(TestModel model, ProgramOptions options = {}) {
    options.terminal = &terminal_;
    options.AltScreen = true;
    return term::Run(base::Context::Background(), std::move(model), options);
  }

  // Runs the model on a thread, so the test can type and wait meanwhile.
  std::future<Result<TestModel>> Start(TestModel model, ProgramOptions options = {}) {
    // The thread owns its model and options. Each test must end the run, since a future from
    // std::async waits in its destructor for the thread to finish.
    return std::async(std::launch::async, [this, model = std::move(model), options]() mutable {
      return RunModel(std::move(model), options);
    });
  }

  bool ScreenShows(const std::string& text) {
    // Matches any part of any row, so "size" is enough to wait for the first frame.
    return terminal_.WaitForScreen([&](const std::vector<std::string>& rows) {
      for (const std::string& row : rows) {
        if (row.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  void ExpectRestored() {
    EXPECT_FALSE(terminal_.Raw());
    // Exactly one: Run restores through its guard explicitly, and the guard's later destruction
    // must not count as a second restore.
    EXPECT_EQ(terminal_.Restores(), 1);
    EXPECT_FALSE(terminal_.AltScreenActive());
    EXPECT_TRUE(terminal_.CursorVisible());
  }

  FakeTerminal terminal_{{40, 10}};
};

TEST_F(ProgramTest, WindowSizeComesFirstAndQuitLeavesAnEmptyLastFrame) {
  TestModel model;
  model.on_init = [] { return Emit(Named{"from init"}); };
  model.on_msg = QuitOnQ;
  auto run = Start(model);
  // Waits for the command's message to be drawn, so "from init" is sure to stand before the keys
  // in the log.
  ASSERT_TRUE(ScreenShows("from init"));
  terminal_.Type("xq");
  Result<TestModel> done = run.get();
  ASSERT_TRUE(done) << done.error().message();
  // Both keys come from one Type call and must arrive as two messages, in typing order.
  EXPECT_EQ(done->log, (Log{"size 40x10", "from init", "key x", "key q"}));
  // The frame of the quitting model was drawn before the screen was left.
  EXPECT_EQ(terminal_.AltScreen(), std::vector<std::string>(10, ""));
  ExpectRestored();
}

TEST_F(ProgramTest, FirstFrameIsDrawnAtTheWindowSizeWithoutWaitingAFrameInterval) {
  TestModel model;
  model.on_msg = QuitOnQ;
  ProgramOptions options;
  // A second frame would come only after the interval: the size must be in
  // the first one.
  options.FrameInterval = std::chrono::hours(1);
  auto run = Start(model, options);
  ASSERT_TRUE(ScreenShows("size 40x10"));
  // The hour's interval does not hold up the quit: a message wakes the waiting loop, and the quit
  // draws without checking the interval.
  terminal_.Type("q");
  ASSERT_TRUE(run.get());
}

TEST_F(ProgramTest, FirstFrameIsDrawnAtOnceOnAClockThatReadsLessThanAFrameInterval) {
  // As on a machine booted an hour ago with a frame interval longer than that.
  base::FakeClock clock;
  TestModel model;
  model.on_msg = QuitOnQ;
  ProgramOptions options;
  options.FrameInterval = std::chrono::hours(5);
  // The clock is never advanced, so no time passes between frames and only the first frame can
  // show the size.
  options.frame_clock = &clock;
  auto run = Start(model, options);
  ASSERT_TRUE(ScreenShows("size 40x10"));
  terminal_.Type("q");
  ASSERT_TRUE(run.get());
}

TEST_F(ProgramTest, BatchDeliversResultsInCompletionOrder) {
  std::promise<void> gates[3];
  std::shared_future<void> opened[3] = {
      gates[0].get_future().share(), gates[1].get_future().share(), gates[2].get_future().share()};
  auto part = [&](int k) -> Cmd {
    // Each part keeps its own copy of the shared future and blocks on a worker until the test
    // opens its gate.
    return [k, gate = opened[k]](const base::Context&) {
      gate.wait();
      return Msg(Named{"part " + std::to_string(k)});
    };
  };
  TestModel model;
  // The null among the parts must be dropped, leaving three commands.
  model.on_init = [&] { return Batch(part(0), part(1), nullptr, part(2)); };
  model.on_msg = QuitOnQ;
  auto run = Start(model);
  // Opens one gate at a time and waits to see its part, so completion order is 2, 0, 1, unlike the
  // order in the batch.
  for (int k : {2, 0, 1}) {
    gates[k].set_value();
    ASSERT_TRUE(ScreenShows("part " + std::to_string(k)));
  }
  terminal_.Type("q");
  Result<TestModel> done = run.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->log, (Log{"size 40x10", "part 2", "part 0", "part 1", "key q"}));
}

TEST_F(ProgramTest, TickFiresOnceWithItsTime) {
  base::FakeClock clock;
  const base::Time start = clock.Now();
  // A type local to the test still works as a message, because messages are told apart by type
  // alone.
  struct Fired {
    base::Time at;
  };
  base::Time fired_at{};
  TestModel model;
  model.on_init = [] { return Tick(3s, [](base::Time t) { return Msg(Fired{t}); }); };
  model.on_msg = [&fired_at](TestModel& m, const Msg& msg) -> Cmd {
    if (const auto* fired = msg.As<Fired>()) {
      fired_at = fired->at;
      // Update has just logged this message as "other"; the last entry is renamed so the screen
      // and the log can show it.
      m.log.back() = "fired";
    }
    return QuitOnQ(m, msg);
  };
  auto run = Start(model, {.clock = &clock});
  // Time may move only once the tick is asleep; advanced earlier, the clock would start the three
  // seconds late.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  // Two seconds fall short of the tick's three; the next second completes them.
  clock.Advance(2s);
  clock.Advance(1s);
  ASSERT_TRUE(ScreenShows("fired"));
  // One-shot: no second firing however far the clock moves.
  clock.Advance(10s);
  terminal_.Type("q");
  Result<TestModel> done = run.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->log, (Log{"size 40x10", "fired", "key q"}));
  // Written on the loop's thread and read here only after run.get(), which orders the two.
  EXPECT_EQ(fired_at, start + 3s);
}

TEST_F(ProgramTest, EmptyResultSendsNothing) {
  TestModel model;
  model.on_init = [] {
    // Handed to the model, an empty message would be logged as "other", so the exact log below
    // shows that it was not.
    return Batch([](const base::Context&) { return Msg(); },
                 [](const base::Context&) { return Msg(Named{"sent"}); });
  };
  model.on_msg = QuitOnQ;
  auto run = Start(model);
  ASSERT_TRUE(ScreenShows("sent"));
  terminal_.Type("q");
  Result<TestModel> done = run.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->log, (Log{"size 40x10", "sent", "key q"}));
}

TEST_F(ProgramTest, ResizeSendsTheNewSizeAndRedraws) {
  TestModel model;
  model.on_msg = QuitOnQ;
  auto run = Start(model);
  // The old size must be seen first; an earlier resize could already be the size read at start.
  ASSERT_TRUE(ScreenShows("size 40x10"));
  terminal_.Resize({60, 12});
  ASSERT_TRUE(ScreenShows("size 60x12"));
  terminal_.Type("q");
  ASSERT_TRUE(run.get());
}

TEST_F(ProgramTest, CommandsStillRunningAtQuitAreCancelled) {
  auto finished = std::make_shared<base::Latch>();
  TestModel model;
  model.on_init = [finished] {
    return [finished](const base::Context& ctx) {
      // Blocks until the run's context ends, so only a cancel at quit lets this command finish.
      ctx.Wait();
      finished->Set();
      return Msg(Named{"too late"});
    };
  };
  model.on_msg = QuitOnQ;
  auto run = Start(model);
  ASSERT_TRUE(ScreenShows("size"));
  terminal_.Type("q");
  Result<TestModel> done = run.get();
  ASSERT_TRUE(done);
  // Run waited for the command to see its context end; its message was dropped.
  EXPECT_TRUE(finished->IsSet());
  EXPECT_EQ(done->log, (Log{"size 40x10", "key q"}));
}

// Ends one run per case by a signal, a throw from the model, a throw from a command or closed
// input, then makes the same checks on the error and the terminal.
TEST_F(ProgramTest, EveryWayOutRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::function<void(FakeTerminal&)> end;
    std::string error;
  } cases[] = {
      {"SIGTERM", [](FakeTerminal& t) { t.SendSignal(SIGTERM); }, "terminal UI ended by SIGTERM"},
      {"SIGHUP", [](FakeTerminal& t) { t.SendSignal(SIGHUP); }, "terminal UI ended by SIGHUP"},
      {"SIGINT", [](FakeTerminal& t) { t.SendSignal(SIGINT); }, "terminal UI ended by SIGINT"},
      {"exception", [](FakeTerminal& t) { t.Type("!"); }, "terminal UI failed: model broke"},
      {"command exception", [](FakeTerminal& t) { t.Type("c"); },
       "terminal UI command failed: command broke"},
      {"hang-up", [](FakeTerminal& t) { t.CloseInput(); }, "terminal input closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new terminal for each case, so its restore count and output belong to that run alone.
    FakeTerminal terminal({40, 10});
    TestModel model;
    model.on_msg = [](TestModel&, const Msg& msg) -> Cmd {
      const auto* key = msg.As<KeyMsg>();
      // Thrown on the loop's thread inside Update, whereas "c" throws on a worker; the two are
      // reported with different prefixes.
      if (key != nullptr && key->Key == "!") throw std::runtime_error("model broke");
      if (key != nullptr && key->Key == "c") {
        return [](const base::Context&) -> Msg { throw std::runtime_error("command broke"); };
      }
      return nullptr;
    };
    // Captures by reference. The future is declared after the terminal and the model, so it is
    // destroyed first and waits for the thread using them.
    auto run = std::async(std::launch::async, [&] {
      return term::Run(base::Context::Background(), model,
                       {.AltScreen = true, .MouseCellMotion = true, .terminal = &terminal});
    });
    ASSERT_TRUE(terminal.WaitForScreen([](const auto& rows) { return rows[0] == "size 40x10"; }));
    c.end(terminal);
    Result<TestModel> done = run.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.error);
    // The kind must be set for the three signal cases only; their expected texts are the ones
    // containing "SIG".
    EXPECT_EQ(done.error().Is(ErrEndedBySignal), c.error.find("SIG") != std::string::npos);
    EXPECT_FALSE(terminal.Raw());
    EXPECT_EQ(terminal.Restores(), 1);
    EXPECT_FALSE(terminal.AltScreenActive());
    EXPECT_TRUE(terminal.CursorVisible());
    const std::string out = terminal.Output();
    // MouseCellMotion was turned on for the run, so its reset sequence must appear in the output.
    EXPECT_NE(out.find("\x1b[?1002l"), std::string::npos) << "mouse reports left on";
    EXPECT_NE(out.find("\x1b[?2004l"), std::string::npos) << "bracketed paste left on";
  }
}

TEST_F(ProgramTest, EndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With no on_msg this model never quits, so the cancel is what ends the run.
  TestModel model;
  auto run = std::async(std::launch::async,
                        [&, ctx = ctx] { return term::Run(ctx, model, {.terminal = &terminal_}); });
  ASSERT_TRUE(ScreenShows("size"));
  cancel();
  Result<TestModel> done = run.get();
  ASSERT_FALSE(done);
  // The caller's context error must come back as it is, not wrapped as a failure of the loop.
  EXPECT_TRUE(done.error().Is(base::ErrCanceled));
  ExpectRestored();
}

TEST(TerminalCheckTest, RefusesWhatIsNoTerminal) {
  EXPECT_TRUE(CheckTerminal(true, true, "xterm-256color"));
  // An unset TERM is accepted; only the streams decide here.
  EXPECT_TRUE(CheckTerminal(true, true, nullptr));
  // The three pairs are all the cases in which at least one stream is not a terminal.
  for (auto [in, out] : {std::pair{false, true}, {true, false}, {false, false}}) {
    Status s = CheckTerminal(in, out, "xterm");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "the terminal UI needs a terminal: run quirn from an interactive terminal");
  }
  // Refused by its name although both streams are terminals, and with a message of its own.
  Status dumb = CheckTerminal(true, true, "dumb");
  ASSERT_FALSE(dumb);
  EXPECT_EQ(dumb.error().message(), "the terminal UI cannot run on a dumb terminal (TERM=dumb)");
}

}  // namespace
}  // namespace quirn::term
