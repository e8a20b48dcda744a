/*
 * Runs the message loop on three kinds of thread: the caller's thread runs the model and draws, a
 * reader turns terminal bytes and signals into messages, and workers run commands. Reader and
 * workers hand their results over through one inbox, so the loop thread alone touches the model
 * and the renderer. Failures and signals travel the same way, as messages that end the run. On the
 * way out the parts stop in a fixed order: reader, terminal, inbox, workers.
 */
#include "pkg/term/program.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/task_group.h"
#include "pkg/term/input.h"
#include "pkg/term/renderer.h"

namespace quirn::term::internal {
namespace {

// The loop's own messages, never handed to the model.
struct SignalMsg {
  int sig = 0;
};
struct FailureMsg {
  Error error;
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    default:
      return fmt::format("signal {}", sig);
  }
}

// Call it only inside a catch block: the bare throw rethrows the exception being handled, and with
// none it would end the process.
std::string ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

class Loop {
 public:
  // Delegates so that the pair from WithCancel, made once, can be split between run_ctx_ and
  // cancel_.
  Loop(const base::Context& ctx, Terminal& terminal, ModelHandle& model,
       const ProgramOptions& options)
      : Loop(ctx, base::WithCancel(ctx), terminal, model, options) {}

  Status Run() {
    TerminalGuard guard(terminal_);
    QUIRN_RETURN_IF_ERROR(terminal_.Start({options_.AltScreen, options_.MouseCellMotion}));
    // From here on each path must reach the join, since destroying a joinable std::thread ends the
    // process. That is why whatever Serve throws is caught and becomes a result.
    std::thread reader([this] { ReadInput(); });

    Status result;
    try {
      result = Serve();
    } catch (...) {
      result = Failf("terminal UI failed: {}", ExceptionText());
    }

    // The reader goes first, so it reads nothing meant for the shell; then
    // the terminal comes back before waiting for the commands, which may
    // take a moment to see their context end.
    cancel_();
    reader.join();
    guard.Restore();
    inbox_.Close();
    workers_.Cancel();
    // Tasks hold `this`, so they must finish before the Loop is destroyed.
    workers_.Wait();
    return result;
  }

 private:
  Loop(const base::Context& ctx, std::pair<base::Context, base::CancelFunc> run, Terminal& terminal,
       ModelHandle& model, const ProgramOptions& options)
      : outer_(ctx),
        run_ctx_(std::move(run.first)),
        cancel_(std::move(run.second)),
        terminal_(terminal),
        model_(model),
        options_(options),
        clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
        frame_clock_(options.frame_clock != nullptr ? *options.frame_clock : base::RealClock()),
        renderer_(options.AltScreen),
        workers_(run_ctx_) {}

  // Called from the reader and the workers. The result is ignored because a message refused after
  // the inbox closes is meant to be dropped.
  void Push(Msg msg) { (void)inbox_.TryPush(std::move(msg)); }

  void Spawn(Cmd cmd) {
    if (!cmd || run_ctx_.Done()) return;
    workers_.Spawn([this, cmd = std::move(cmd)](const base::Context& ctx) {
      // An exception becomes a message, so Serve ends the run with its text on the loop thread.
      try {
        Dispatch(ctx, cmd(ctx));
      } catch (...) {
        Push(FailureMsg{Errorf("terminal UI command failed: {}", ExceptionText())});
      }
    });
  }

  // On a worker: a batch starts its parts, a tick waits, anything else goes
  // to the loop.
  void Dispatch(const base::Context& ctx, Msg msg) {
    if (msg.Empty()) return;
    if (const auto* batch = msg.As<BatchMsg>()) {
      // Each part gets its own worker and passes through Dispatch again, so batches may nest.
      for (const Cmd& cmd : batch->Cmds) Spawn(cmd);
      return;
    }
    if (const auto* tick = msg.As<TickRequest>()) {
      if (!clock_.SleepFor(ctx, tick->After)) return;
      // Fire's message is dispatched in turn: it may be a batch, or another tick that then waits
      // on this same worker.
      if (tick->Fire) Dispatch(ctx, tick->Fire(clock_.Now()));
      return;
    }
    Push(std::move(msg));
  }

  void ReadInput() {
    InputDecoder decoder;
    std::vector<Msg> msgs;
    char buf[4096];
    struct pollfd fds[3] = {{run_ctx_.Fd(), POLLIN, 0},
                            {terminal_.SignalFd(), POLLIN, 0},
                            {terminal_.InputFd(), POLLIN, 0}};
    for (;;) {
      // Times out only while the decoder holds an unfinished sequence; otherwise -1 blocks until a
      // descriptor is ready.
      const int timeout = decoder.Pending() ? static_cast<int>(options_.EscapeWait.count()) : -1;
      const int ready = poll(fds, 3, timeout);
      if (run_ctx_.Done()) return;
      if (ready < 0) {
        if (errno == EINTR) continue;
        Push(FailureMsg{Errorf("wait for terminal input: {}", std::strerror(errno))});
        return;
      }
      if (ready == 0) {
        // Nothing came within EscapeWait, so the decoder gives out what it was holding.
        decoder.Flush(msgs);
      }
      if (fds[1].revents & POLLIN) {
        // Each byte is one signal number; more than 64 waiting are left for the next pass.
        unsigned char sigs[64];
        const ssize_t n = read(fds[1].fd, sigs, sizeof sigs);
        bool resized = false;
        for (ssize_t k = 0; k < n; ++k) {
          if (sigs[k] == SIGWINCH) {
            resized = true;
          } else {
            Push(SignalMsg{sigs[k]});
          }
        }
        // Several SIGWINCH in one read give one message, with the size asked once after the last
        // of them.
        if (resized) {
          const TerminalSize size = terminal_.Size();
          msgs.emplace_back(WindowSizeMsg{size.Width, size.Height});
        }
      }
      // Hang-up and error also lead to a read, whose result ends the loop; ignored, they would
      // make poll return at once forever.
      if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(fds[2].fd, buf, sizeof buf);
        if (n > 0) {
          decoder.Feed(std::string_view(buf, static_cast<size_t>(n)), msgs);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // Keys decoded before the input closed still reach the loop ahead of the failure.
          for (Msg& m : msgs) Push(std::move(m));
          Push(FailureMsg{Error("terminal input closed")});
          return;
        }
      }
      for (Msg& m : msgs) Push(std::move(m));
      msgs.clear();
    }
  }

  Status Draw() {
    const std::string bytes = renderer_.Frame(model_.View());
    if (bytes.empty()) return Ok();
    return terminal_.Write(bytes);
  }

  Status Serve() {
    // Init's command may finish at once, but its message waits in the inbox, which is not read
    // until the size has been handled below.
    Spawn(model_.Init());
    // The size goes to the model before any other message and before the
    // first frame, which is then drawn at the window's size at once rather
    // than a frame interval later.
    const TerminalSize size = terminal_.Size();
    renderer_.Resize(size);
    Spawn(model_.Update(WindowSizeMsg{size.Width, size.Height}));
    // The first frame is drawn at once: a steady clock counts from boot, so
    // pacing it from the clock's zero would hold it back for a frame interval
    // after every boot.
    bool dirty = true;
    std::optional<base::Clock::SteadyTime> last_frame;
    for (;;) {
      Result<Msg> got = Msg();
      if (dirty) {
        const base::Clock::SteadyTime now = frame_clock_.SteadyNow();
        if (!last_frame || now - *last_frame >= options_.FrameInterval) {
          QUIRN_RETURN_IF_ERROR(Draw());
          // Read again after drawing, so a slow write does not shorten the pause before the next
          // frame.
          last_frame = frame_clock_.SteadyNow();
          dirty = false;
          continue;
        }
        // With a 16 ms interval and a frame drawn 5 ms ago, waits up to 11 ms for more messages;
        // those that come are folded into the next frame.
        const auto remaining = options_.FrameInterval - (now - *last_frame);
        auto [frame_ctx, frame_cancel] = base::WithTimeout(
            run_ctx_, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
        got = inbox_.Receive(frame_ctx);
        frame_cancel();
        if (!got) {
          // A plain timeout is no error: the next pass finds the interval over and draws.
          if (outer_.Done()) return outer_.Err();
          continue;
        }
      } else {
        got = inbox_.Receive(run_ctx_);
        if (!got) return outer_.Done() ? outer_.Err() : Fail(got.error());
      }
      const Msg& msg = *got;
      if (const auto* sig = msg.As<SignalMsg>()) {
        return Fail(Error(ErrEndedBySignal, "terminal UI ended by " + SignalName(sig->sig)));
      }
      if (const auto* failure = msg.As<FailureMsg>()) return Fail(failure->error);
      if (msg.Is<QuitMsg>()) {
        // Draws whatever the interval says, so the quitting model's last state is shown before
        // Finish.
        QUIRN_RETURN_IF_ERROR(Draw());
        return terminal_.Write(renderer_.Finish());
      }
      if (const auto* size = msg.As<WindowSizeMsg>()) renderer_.Resize({size->Width, size->Height});
      Spawn(model_.Update(msg));
      dirty = true;
    }
  }

  base::Context outer_;
  base::Context run_ctx_;
  base::CancelFunc cancel_;
  Terminal& terminal_;
  ModelHandle& model_;
  // A reference, so the caller's options must outlive the loop.
  const ProgramOptions& options_;
  base::Clock& clock_;
  base::Clock& frame_clock_;
  Renderer renderer_;
  base::Channel<Msg> inbox_;
  // Declared after run_ctx_, from which it is built; members are initialized in declaration order.
  base::TaskGroup workers_;
};

}  // namespace

Status RunLoop(const base::Context& ctx, ModelHandle& model, const ProgramOptions& options) {
  // Declared before the loop, so an owned terminal is destroyed after the Loop that refers to it.
  std::unique_ptr<Terminal> own;
  Terminal* terminal = options.terminal;
  if (terminal == nullptr) {
    QUIRN_ASSIGN_OR_RETURN(own, OpenTerminal());
    terminal = own.get();
  }
  Loop loop(ctx, *terminal, model, options);
  return loop.Run();
}

}  // namespace quirn::term::internal
