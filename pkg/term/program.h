// The message loop: one model, one loop thread, commands in the background.
//
// A model is a value with three operations:
//
//   Cmd Init();                                  // once, before any message
//   std::pair<M, Cmd> Update(const Msg& msg);    // the next model and a command
//   std::string View() const;                    // the frame to draw
//
// Run owns the model on the calling thread: Init once, then for every
// message Update, and View for the frames drawn (frames are coalesced to at
// most about 60 a second, always from the latest model). The first message
// is a WindowSizeMsg; others are keys, mouse reports, pastes, further window
// sizes and the messages of commands, in the order they arrive.
//
// Commands run on worker threads, each on its own; Batch runs its parts in
// parallel and each part's message is delivered when it finishes; Tick waits
// on the program's clock and then delivers its message; Quit ends the run
// once its message is in: the latest model's frame is drawn, then Run returns. No message a
// command returns is lost while the run lasts; once it has ended, commands
// still running are cancelled through their context and their messages are
// dropped; Run returns only when every thread it started has finished.
//
// The terminal is restored (cooked mode, cursor shown, mouse and bracketed
// paste off, the normal screen) however the run ends: a quit, an error, an
// exception out of the model, or SIGTERM, SIGHUP or SIGINT, which end the
// run with the error "terminal UI ended by SIGTERM" (SIGHUP, SIGINT).
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/term/msg.h"
#include "pkg/term/terminal.h"

namespace quirn::term {

// The run ended by a signal; the message names it.
inline const ErrorKind ErrEndedBySignal{"terminal UI ended by a signal"};

struct ProgramOptions {
  // Draw on the alternate screen, so the user's screen comes back unchanged.
  bool AltScreen = false;
  // Report mouse presses, releases, wheel and motion while a button is held.
  bool MouseCellMotion = false;
  // The terminal to run on; null: the process's own (OpenTerminal, with its
  // refusals). Not owned.
  Terminal* terminal = nullptr;
  // The clock that Tick waits on; null: the real one. Not owned.
  base::Clock* clock = nullptr;
  // How long a lone ESC waits for the rest of a sequence before it is "esc".
  std::chrono::milliseconds EscapeWait{50};
  // The shortest time between two frames.
  std::chrono::milliseconds FrameInterval{16};
  // The clock frames are paced on; null: the real one. Kept apart from
  // `clock`, which a test may hold still while frames must still be drawn.
  // Not owned.
  base::Clock* frame_clock = nullptr;
};

template <typename M>
concept Model = std::copy_constructible<M> && requires(M model, const M& view_of, const Msg& msg) {
  { model.Init() } -> std::convertible_to<Cmd>;
  { model.Update(msg) } -> std::same_as<std::pair<M, Cmd>>;
  { view_of.View() } -> std::convertible_to<std::string>;
};

namespace internal {

// The model behind a type-erased handle, for the loop that is not a template.
class ModelHandle {
 public:
  virtual ~ModelHandle() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

template <Model M>
class ModelOf final : public ModelHandle {
 public:
  explicit ModelOf(M model) : model_(std::move(model)) {}
  Cmd Init() override { return model_.Init(); }
  Cmd Update(const Msg& msg) override {
    auto [next, cmd] = model_.Update(msg);
    model_ = std::move(next);
    return std::move(cmd);
  }
  std::string View() const override { return model_.View(); }
  M& model() { return model_; }

 private:
  M model_;
};

Status RunLoop(const base::Context& ctx, ModelHandle& model, const ProgramOptions& options);

}  // namespace internal

// Runs `model` until it quits; the final model, or the error that ended the
// run. Ends with the context's error when `ctx` ends first.
template <Model M>
Result<M> Run(const base::Context& ctx, M model, const ProgramOptions& options = {}) {
  internal::ModelOf<M> handle(std::move(model));
  QUIRN_RETURN_IF_ERROR(internal::RunLoop(ctx, handle, options));
  return std::move(handle.model());
}

}  // namespace quirn::term
