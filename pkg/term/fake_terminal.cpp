/*
 * Plays both ends of a terminal in memory. Two pipes carry typed bytes and signal numbers to
 * whoever polls InputFd and SignalFd. Output goes the other way: Write logs the raw bytes, then
 * ApplyLocked splits them into segments that move the cursor or change cells of the normal or the
 * alternate grid. One mutex guards the log, the grids and the counters; the helpers ending in
 * Locked expect it held, except in the constructor, where no other thread can know the object yet.
 * Writes and Restore notify changed_, which wakes WaitForScreen.
 */
#include "pkg/term/fake_terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "pkg/term/width.h"

namespace quirn::term {
namespace {

// Splits a CSI body at ';', with -1 for a number left out: "5;" gives {5, -1}, and an empty body
// gives {-1}, so the result has at least one entry.
std::vector<int> Params(std::string_view body) {
  std::vector<int> out;
  int value = -1;
  for (char c : body) {
    if (c == ';') {
      out.push_back(value);
      value = -1;
    } else if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
    }
  }
  out.push_back(value);
  return out;
}

// A pipe may take part of the bytes, hence the loop; on an error the remainder is dropped.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FakeTerminal::FakeTerminal(TerminalSize size) : size_(size) {
  // O_CLOEXEC keeps the pipe ends out of programs the process executes.
  if (pipe2(input_, O_CLOEXEC) != 0 || pipe2(signals_, O_CLOEXEC) != 0) std::abort();
  ResizeBufferLocked(main_);
  ResizeBufferLocked(alt_);
}

FakeTerminal::~FakeTerminal() {
  for (int fd : {input_[0], input_[1], signals_[0], signals_[1]}) {
    if (fd >= 0) close(fd);
  }
}

Status FakeTerminal::Start(const TerminalSetup& setup) {
  std::string init;
  {
    // The block ends the lock before Write, which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    setup_ = setup;
    raw_ = true;
    ++starts_;
  }
  if (setup.AltScreen) init += "\x1b[?1049h\x1b[H\x1b[2J";
  init += "\x1b[?25l\x1b[?2004h";
  if (setup.MouseCellMotion) init += "\x1b[?1002h\x1b[?1006h";
  return Write(init);
}

void FakeTerminal::Restore() {
  TerminalSetup setup;
  {
    std::lock_guard lock(mu_);
    // Without a Start before it, or when called a second time, Restore writes and counts nothing.
    if (!raw_) return;
    setup = setup_;
  }
  // Undoes Start in reverse order, so the alternate screen, entered first, is left last.
  std::string reset = "\x1b[0m";
  if (setup.MouseCellMotion) reset += "\x1b[?1006l\x1b[?1002l";
  reset += "\x1b[?2004l\x1b[?25h";
  if (setup.AltScreen) reset += "\x1b[?1049l";
  (void)Write(reset);
  std::lock_guard lock(mu_);
  // Cleared after the write, so once Raw() turns false the reset bytes are already in Output().
  raw_ = false;
  ++restores_;
  changed_.notify_all();
}

TerminalSize FakeTerminal::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

Status FakeTerminal::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_.append(bytes);
  ApplyLocked(bytes);
  changed_.notify_all();
  return Ok();
}

void FakeTerminal::Type(std::string_view bytes) { WriteAll(input_[1], bytes); }

void FakeTerminal::Resize(TerminalSize size) {
  {
    std::lock_guard lock(mu_);
    size_ = size;
    ResizeBufferLocked(main_);
    ResizeBufferLocked(alt_);
  }
  // Sent after the new size is stored, so a reader woken by it finds that size in Size(), and
  // outside the lock, since a pipe write can block.
  SendSignal(SIGWINCH);
}

void FakeTerminal::SendSignal(int sig) {
  const char byte = static_cast<char>(sig);
  WriteAll(signals_[1], std::string_view(&byte, 1));
}

void FakeTerminal::CloseInput() {
  close(input_[1]);
  // Keeps the destructor from closing the same number again, which may belong to another file by
  // then.
  input_[1] = -1;
}

std::string FakeTerminal::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::vector<std::string> FakeTerminal::RowsOf(const Buffer& buffer) {
  std::vector<std::string> rows;
  for (const auto& row : buffer.cells) {
    std::string text;
    for (const auto& cell : row) text += cell;
    // Cells behind a wide cluster are "" and add nothing to the text; a row of blanks finds no end
    // and becomes "".
    const size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    rows.push_back(std::move(text));
  }
  return rows;
}

std::vector<std::string> FakeTerminal::Screen() const {
  std::lock_guard lock(mu_);
  return RowsOf(alt_active_ ? alt_ : main_);
}

std::vector<std::string> FakeTerminal::AltScreen() const {
  std::lock_guard lock(mu_);
  return RowsOf(alt_);
}

bool FakeTerminal::AltScreenActive() const {
  std::lock_guard lock(mu_);
  return alt_active_;
}

bool FakeTerminal::CursorVisible() const {
  std::lock_guard lock(mu_);
  return cursor_visible_;
}

bool FakeTerminal::Raw() const {
  std::lock_guard lock(mu_);
  return raw_;
}

int FakeTerminal::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

int FakeTerminal::Restores() const {
  std::lock_guard lock(mu_);
  return restores_;
}

bool FakeTerminal::WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& ready,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // `ready` is tested before the first wait and runs with mu_ held, so it must not call back into
  // this object.
  return changed_.wait_for(lock, timeout,
                           [&] { return ready(RowsOf(alt_active_ ? alt_ : main_)); });
}

// Keeps what still fits from the top left corner, fills new cells with blanks and pulls the cursor
// inside the grid.
void FakeTerminal::ResizeBufferLocked(Buffer& buffer) {
  buffer.cells.resize(static_cast<size_t>(size_.Height));
  for (auto& row : buffer.cells) row.resize(static_cast<size_t>(size_.Width), " ");
  buffer.row = std::min(buffer.row, size_.Height - 1);
  buffer.col = std::min(buffer.col, size_.Width - 1);
}

// Moves down in the same column; on the last row the top row is dropped instead, and the cursor
// stays where it is.
void FakeTerminal::LineFeedLocked() {
  Buffer& b = CurrentLocked();
  b.pending_wrap = false;
  if (b.row + 1 < size_.Height) {
    ++b.row;
    return;
  }
  b.cells.erase(b.cells.begin());
  b.cells.emplace_back(static_cast<size_t>(size_.Width), " ");
}

void FakeTerminal::PutLocked(std::string_view cluster, int width) {
  Buffer& b = CurrentLocked();
  if (width == 0) {
    // Marks join the cell before them.
    const int col = b.pending_wrap ? b.col : b.col - 1;
    if (col >= 0) b.cells[static_cast<size_t>(b.row)][static_cast<size_t>(col)] += cluster;
    return;
  }
  // Wrapping is put off until the next cluster. On 10 columns, a narrow one at column 9 leaves the
  // cursor there with pending_wrap set, and the following one starts the next row. A wide one at
  // column 9 wraps at once, as 9 + 2 > 10.
  if (b.pending_wrap || b.col + width > size_.Width) {
    b.col = 0;
    LineFeedLocked();
  }
  auto& row = b.cells[static_cast<size_t>(b.row)];
  row[static_cast<size_t>(b.col)] = std::string(cluster);
  for (int k = 1; k < width && b.col + k < size_.Width; ++k)
    row[static_cast<size_t>(b.col + k)] = "";
  if (b.col + width >= size_.Width) {
    b.col = size_.Width - 1;
    b.pending_wrap = true;
  } else {
    b.col += width;
  }
}

void FakeTerminal::CsiLocked(std::string_view body, char final) {
  Buffer& b = CurrentLocked();
  const bool private_mode = !body.empty() && body[0] == '?';
  const std::vector<int> p = Params(private_mode ? body.substr(1) : body);
  // Zero and left-out numbers both take the fallback, so "\x1b[A" and "\x1b[0A" each move up one
  // row.
  auto arg = [&](size_t k, int fallback) { return k < p.size() && p[k] > 0 ? p[k] : fallback; };
  auto blank_row = [&](size_t row, int from, int to) {
    for (int c = std::max(from, 0); c < std::min(to, size_.Width); ++c) {
      b.cells[row][static_cast<size_t>(c)] = " ";
    }
  };
  if (private_mode) {
    const bool on = final == 'h';
    if (final != 'h' && final != 'l') return;
    for (int mode : p) {
      if (mode == 25) cursor_visible_ = on;
      if (mode == 1049 && on && !alt_active_) {
        saved_row_ = main_.row;
        saved_col_ = main_.col;
        alt_active_ = true;
        // Blanked on entry and not on leaving, which is what lets AltScreen() show the last
        // picture afterwards. The test of alt_active_ keeps a repeated "on" from wiping it.
        for (auto& row : alt_.cells) std::fill(row.begin(), row.end(), " ");
        alt_.row = alt_.col = 0;
      } else if (mode == 1049 && !on && alt_active_) {
        alt_active_ = false;
        main_.row = saved_row_;
        main_.col = saved_col_;
      }
    }
    return;
  }
  switch (final) {
    case 'H':
    case 'f':
      // Positions count from 1 and cells from 0: "\x1b[3;5H" goes to row 2, column 4.
      b.row = std::clamp(arg(0, 1) - 1, 0, size_.Height - 1);
      b.col = std::clamp(arg(1, 1) - 1, 0, size_.Width - 1);
      b.pending_wrap = false;
      break;
    case 'A':
      b.row = std::max(b.row - arg(0, 1), 0);
      b.pending_wrap = false;
      break;
    case 'B':
      b.row = std::min(b.row + arg(0, 1), size_.Height - 1);
      b.pending_wrap = false;
      break;
    case 'C':
      b.col = std::min(b.col + arg(0, 1), size_.Width - 1);
      b.pending_wrap = false;
      break;
    case 'D':
      b.col = std::max(b.col - arg(0, 1), 0);
      b.pending_wrap = false;
      break;
    case 'K': {
      const int mode = p.empty() || p[0] < 0 ? 0 : p[0];
      const auto row = static_cast<size_t>(b.row);
      if (mode == 0) blank_row(row, b.col, size_.Width);
      // The end is exclusive, so the + 1 blanks the cursor's own cell too.
      if (mode == 1) blank_row(row, 0, b.col + 1);
      if (mode == 2) blank_row(row, 0, size_.Width);
      b.pending_wrap = false;
      break;
    }
    // Erasing leaves the cursor in place, which is why Start homes it with a separate sequence.
    case 'J': {
      const int mode = p.empty() || p[0] < 0 ? 0 : p[0];
      if (mode == 0) {
        blank_row(static_cast<size_t>(b.row), b.col, size_.Width);
        for (int r = b.row + 1; r < size_.Height; ++r)
          blank_row(static_cast<size_t>(r), 0, size_.Width);
      } else if (mode == 2) {
        for (int r = 0; r < size_.Height; ++r) blank_row(static_cast<size_t>(r), 0, size_.Width);
      }
      break;
    }
    default:
      break;
  }
}

void FakeTerminal::ApplyLocked(std::string_view bytes) {
  // A new Segmenter for each call carries nothing over, so an escape sequence has to arrive whole
  // in one Write.
  Segmenter segmenter(bytes);
  Segment segment;
  while (segmenter.Next(segment)) {
    const std::string_view s = segment.bytes;
    if (segment.escape) {
      // The shortest CSI sequence has three bytes: "\x1b[H" passes an empty body and 'H'. Other
      // escapes leave the screen as it is.
      if (s.size() >= 3 && s[1] == '[') CsiLocked(s.substr(2, s.size() - 3), s.back());
      continue;
    }
    Buffer& b = CurrentLocked();
    if (s == "\r") {
      b.col = 0;
      b.pending_wrap = false;
    } else if (s == "\n") {
      // The terminal's output processing turns "\n" into CR LF.
      b.col = 0;
      LineFeedLocked();
    } else if (s == "\b") {
      b.col = std::max(b.col - 1, 0);
      b.pending_wrap = false;
    } else if (s == "\t") {
      // Tab stops are 8 columns apart: column 3 goes to 8 and column 8 to 16, but not past the
      // last column.
      b.col = std::min((b.col / 8 + 1) * 8, size_.Width - 1);
    } else if (static_cast<unsigned char>(s[0]) >= 0x20) {
      PutLocked(s, segment.width);
    }
  }
}

}  // namespace quirn::term
