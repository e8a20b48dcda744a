// Messages and commands of the terminal UI's message loop.
//
// A message is any value: the loop's own (keys, mouse, pastes, window sizes)
// and each screen's (data arriving, timers, errors) travel as one type-erased
// `Msg` and are told apart by type:
//
//   if (const auto* key = msg.As<term::KeyMsg>()) { ... }
//   if (const auto* loaded = msg.As<historyLoadedMsg>()) { ... }
//
// A message is immutable once made, and copies share it, so large payloads
// (a file's content) are not copied as the message is passed along. A
// command may return its message type directly; it converts to Msg.
//
// A command is a function the loop runs on a worker thread; it returns at
// most one message (an empty `Msg` sends nothing). It gets a context that
// ends when the run ends: a command that blocks should pass it on, so the
// run does not wait for it. A command must not touch the live model: it
// captures, when it is made, copies of what it needs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/time.h"

namespace quirn::term {

class Msg {
 public:
  // No message.
  Msg() = default;

  // Any value becomes a message (moved in; copies of the message share it).
  template <typename T, typename D = std::decay_t<T>>
  requires(!std::is_same_v<D, Msg>)
      Msg(T&& value)  // NOLINT(google-explicit-constructor): messages are made implicitly
      : holder_(std::make_shared<const Holder<D>>(std::forward<T>(value))) {}

  bool Empty() const { return holder_ == nullptr; }
  explicit operator bool() const { return holder_ != nullptr; }

  // The value when the message holds a T, else null.
  template <typename T>
  const T* As() const {
    if (holder_ == nullptr || holder_->tag != &kTag<T>) return nullptr;
    return &static_cast<const Holder<T>*>(holder_.get())->value;
  }
  template <typename T>
  bool Is() const {
    return As<T>() != nullptr;
  }

 private:
  // One address per type, the same in every translation unit.
  template <typename T>
  static inline const char kTag = 0;

  struct HolderBase {
    explicit HolderBase(const char* t) : tag(t) {}
    virtual ~HolderBase() = default;
    const char* tag;
  };
  template <typename T>
  struct Holder final : HolderBase {
    template <typename U>
    explicit Holder(U&& v) : HolderBase(&kTag<T>), value(std::forward<U>(v)) {}
    T value;
  };

  std::shared_ptr<const HolderBase> holder_;
};

// A command; an empty function is no command.
using Cmd = std::function<Msg(const base::Context&)>;

// What the Batch command returns: the loop runs the parts in parallel and
// delivers each part's message as it finishes.
struct BatchMsg {
  std::vector<Cmd> Cmds;
};

// What the Quit command returns: the loop draws the current frame and ends.
struct QuitMsg {};

// What the Tick command returns: the loop waits `After` on its clock, then
// delivers `Fire(time)` with the time of firing.
struct TickRequest {
  base::Clock::Duration After{};
  std::function<Msg(base::Time)> Fire;
};

// The commands in parallel. Empty commands are dropped; none left gives no
// command, one left is returned as itself.
Cmd Batch(std::vector<Cmd> cmds);
template <typename... Cmds>
Cmd Batch(Cmds&&... cmds) {
  std::vector<Cmd> all;
  all.reserve(sizeof...(Cmds));
  (all.emplace_back(std::forward<Cmds>(cmds)), ...);
  return Batch(std::move(all));
}

// Ends the run after the current frame.
Cmd Quit();

// Fires once, `after` from when the loop runs it, with the time of firing;
// a repeating timer is a chain in which each message arms the next tick.
Cmd Tick(base::Clock::Duration after, std::function<Msg(base::Time)> fire);

// A command that only delivers `msg`.
Cmd Emit(Msg msg);

// A key. `Key` is its text form, the name bindings match:
//   printable characters as themselves (case-sensitive, UTF-8), the space
//   bar " "; "up", "down", "left", "right", "home", "end", "pgup",
//   "pgdown", "insert", "delete", "enter", "tab", "backspace", "esc";
//   "ctrl+a" … "ctrl+z" (except 0x08, 0x09 and 0x0d, which are
//   "backspace", "tab" and "enter"); "shift+tab";
//   keys with modifiers as "alt+", "ctrl+" and "shift+" before the key, in
//   that order: "shift+left", "ctrl+right", "alt+x", "alt+enter",
//   "ctrl+1" … "ctrl+9", "ctrl+shift+up".
// `Text` is what the key types into a text field: the character for a
// printable key without alt or ctrl, empty for every other key.
struct KeyMsg {
  std::string Key;
  std::string Text;

  const std::string& String() const { return Key; }
};

// Pasted text, all of it in one message. It is input only: nothing in it
// was decoded as keys, and it holds no control characters but tabs and
// line breaks ("\n"; a pasted CR LF or CR arrives as "\n").
struct PasteMsg {
  std::string Text;
};

enum class MouseButton {
  kNone,
  kLeft,
  kMiddle,
  kRight,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight
};
enum class MouseAction { kPress, kRelease, kMotion };

// A mouse report. Column X and row Y count from 0 at the top left. A wheel
// notch is a press of a wheel button; motion is reported while a button is
// held (cell motion).
struct MouseMsg {
  int X = 0;
  int Y = 0;
  MouseButton Button = MouseButton::kNone;
  MouseAction Action = MouseAction::kPress;
  bool Shift = false;
  bool Alt = false;
  bool Ctrl = false;

  bool IsWheel() const {
    return Button == MouseButton::kWheelUp || Button == MouseButton::kWheelDown ||
           Button == MouseButton::kWheelLeft || Button == MouseButton::kWheelRight;
  }
};

// The terminal's size in cells: sent once at start, before any other
// message, and after every resize.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

}  // namespace quirn::term
