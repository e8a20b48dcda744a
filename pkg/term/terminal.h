// The terminal a UI runs on: the process's own (standard input and output)
// or, in tests, a fake one.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::term {

// The refusals: the UI never draws on something that is not a terminal.
inline const ErrorKind ErrNotATerminal{
    "the terminal UI needs a terminal: run quirn from an interactive terminal"};
inline const ErrorKind ErrDumbTerminal{"the terminal UI cannot run on a dumb terminal (TERM=dumb)"};
// A second UI in the same process while one runs.
inline const ErrorKind ErrTerminalBusy{"the terminal UI is already running"};

struct TerminalSize {
  int Width = 80;
  int Height = 24;
};

struct TerminalSetup {
  bool AltScreen = false;
  bool MouseCellMotion = false;
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Puts the terminal into the UI's mode: raw input, hidden cursor,
  // bracketed paste, and the alternate screen and mouse reports when asked.
  virtual Status Start(const TerminalSetup& setup) = 0;
  // Undoes whatever Start did, also after a Start that failed halfway.
  // Idempotent; never fails (a terminal that is gone is left alone).
  virtual void Restore() = 0;

  // Readable when input bytes wait.
  virtual int InputFd() const = 0;
  // Readable when a signal came in: one byte per signal, its number
  // (SIGWINCH for a resize; SIGTERM, SIGHUP and SIGINT end the run).
  virtual int SignalFd() const = 0;

  virtual TerminalSize Size() const = 0;
  virtual Status Write(std::string_view bytes) = 0;
};

// Restores the terminal when it goes out of scope, however the scope is left.
class TerminalGuard {
 public:
  explicit TerminalGuard(Terminal& terminal) : terminal_(&terminal) {}
  ~TerminalGuard() { Restore(); }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  void Restore() {
    if (terminal_ != nullptr) terminal_->Restore();
    terminal_ = nullptr;
  }

 private:
  Terminal* terminal_;
};

// The rule for the process's terminal: both standard input and output are
// terminals, and TERM is not "dumb" (`term` null when unset).
Status CheckTerminal(bool stdin_is_terminal, bool stdout_is_terminal, const char* term);

// The process's own terminal, after CheckTerminal on this process. While it
// is started, SIGWINCH, SIGTERM, SIGHUP and SIGINT are caught by handlers
// that only note them for SignalFd; Restore puts the earlier handlers back.
Result<std::unique_ptr<Terminal>> OpenTerminal();

}  // namespace quirn::term
