// A terminal for tests: input typed through a pipe, signals and resizes on
// demand, and the output kept both as bytes and as the screen a terminal
// would show (a small emulator of the sequences the renderer writes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/term/terminal.h"

namespace quirn::term {

class FakeTerminal final : public Terminal {
 public:
  explicit FakeTerminal(TerminalSize size = {});
  ~FakeTerminal() override;
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  Status Start(const TerminalSetup& setup) override;
  void Restore() override;
  int InputFd() const override { return input_[0]; }
  int SignalFd() const override { return signals_[0]; }
  TerminalSize Size() const override;
  Status Write(std::string_view bytes) override;

  // Sends bytes as if typed.
  void Type(std::string_view bytes);
  // Changes the size and reports it as SIGWINCH would.
  void Resize(TerminalSize size);
  // Delivers a signal as the real terminal's handler would note it.
  void SendSignal(int sig);
  // Closes the input, as a terminal that hung up.
  void CloseInput();

  // Everything written so far.
  std::string Output() const;
  // The rows of the screen now shown (normal or alternate), escape
  // sequences applied, trailing blanks removed.
  std::vector<std::string> Screen() const;
  // The alternate screen's rows as last shown, also after leaving it.
  std::vector<std::string> AltScreen() const;
  bool AltScreenActive() const;
  bool CursorVisible() const;
  // Whether Start ran and Restore has not yet.
  bool Raw() const;
  int Starts() const;
  int Restores() const;

  // Waits until `ready` holds for the screen now shown, or `timeout` passes.
  bool WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& ready,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Buffer {
    std::vector<std::vector<std::string>> cells;  // one cluster per cell; "" after a wide one
    int row = 0;
    int col = 0;
    bool pending_wrap = false;
  };

  void ApplyLocked(std::string_view bytes);
  void CsiLocked(std::string_view body, char final);
  void PutLocked(std::string_view cluster, int width);
  void LineFeedLocked();
  Buffer& CurrentLocked() { return alt_active_ ? alt_ : main_; }
  static std::vector<std::string> RowsOf(const Buffer& buffer);
  void ResizeBufferLocked(Buffer& buffer);

  int input_[2] = {-1, -1};
  int signals_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TerminalSize size_;
  TerminalSetup setup_;
  std::string output_;
  Buffer main_;
  Buffer alt_;
  bool alt_active_ = false;
  int saved_row_ = 0;
  int saved_col_ = 0;
  bool cursor_visible_ = true;
  bool raw_ = false;
  int starts_ = 0;
  int restores_ = 0;
};

}  // namespace quirn::term
