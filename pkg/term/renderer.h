// Drawing frames: the bytes that turn the screen showing the last frame into
// one showing the next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/term/terminal.h"

namespace quirn::term {

// Each frame is written from the frame's top line: the cursor goes home
// (on the alternate screen; inline, up to where the last frame began), only
// lines that differ from the last frame are rewritten, each followed by
// clear-to-end, and rows the last frame had below the new one are cleared.
// Lines wider than the terminal are cut by display width (escape sequences
// kept, so styles still end); a frame taller than the terminal keeps its
// top lines; a tab becomes four blanks.
class Renderer {
 public:
  explicit Renderer(bool alt_screen, TerminalSize size = {});

  // The next frame redraws every line, as the terminal may have reflowed.
  void Resize(TerminalSize size);

  // The bytes to write for `view`; empty when nothing changed.
  std::string Frame(std::string_view view);

  // Inline only: moves the cursor below the last frame, so what follows
  // (the shell's prompt) starts on a line of its own.
  std::string Finish() const;

 private:
  bool alt_screen_;
  TerminalSize size_;
  bool repaint_ = true;
  std::vector<std::string> lines_;  // the last frame's lines, as given
  int cursor_row_ = 0;              // inline: the cursor's row below the frame's top
};

}  // namespace quirn::term
