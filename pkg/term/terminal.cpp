/*
 * Runs the UI on the process's standard input and output. Start saves the terminal settings,
 * routes four signals into a pipe, switches the input to raw mode and then writes the sequences
 * that set up the screen. Restore goes through these steps backwards, and a flag, count or
 * descriptor for each step tells it what there is to undo. OpenTerminal checks the environment and
 * hands out one terminal at a time, because signal handlers and terminal modes belong to the whole
 * process.
 */
#include "pkg/term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quirn::term {
namespace {

// The write end of the running terminal's self-pipe; -1 while none runs.
// Read by the signal handler, so it is a lock-free atomic.
std::atomic<int> g_signal_pipe{-1};
// Claimed in OpenTerminal and released by the destructor, not by Restore: a restored terminal that
// still exists keeps a second one from being opened.
std::atomic<bool> g_terminal_busy{false};

// A handler may interrupt code that is using the same atomic; with a hidden lock it could then
// wait forever.
static_assert(std::atomic<int>::is_always_lock_free);

void NoteSignal(int sig) {
  // write may change errno, and the interrupted code may be just about to read it.
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    // The pipe does not block, so when it is full the byte is dropped instead of hanging the
    // handler.
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

// The index here is also the index into saved_actions_, and caught_ counts how many from the front
// are installed.
constexpr int kCaught[] = {SIGWINCH, SIGTERM, SIGHUP, SIGINT};

class TtyTerminal final : public Terminal {
 public:
  ~TtyTerminal() override {
    Restore();
    g_terminal_busy.store(false);
  }

  Status Start(const TerminalSetup& setup) override {
    if (tcgetattr(STDIN_FILENO, &saved_termios_) != 0) {
      return Failf("read terminal settings: {}", std::strerror(errno));
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return Failf("create signal pipe: {}", std::strerror(errno));
    }
    pipe_read_ = fds[0];
    pipe_write_ = fds[1];
    // Published before the first handler is installed, so a signal arriving right away finds the
    // descriptor.
    g_signal_pipe.store(pipe_write_);
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kCaught); ++i) {
      if (sigaction(kCaught[i], &action, &saved_actions_[i]) != 0) {
        return Failf("install signal handler: {}", std::strerror(errno));
      }
      // Counted one by one, so after a failure Restore puts back only the handlers that were
      // replaced.
      caught_ = i + 1;
    }

    // Raw input: no echo, no line editing; ISIG off so ctrl+c and ctrl+z are
    // keys, IXON off so ctrl+s and ctrl+q are keys instead of freezing the
    // output, ICRNL off so enter is 0x0d; output keeps "\n" → CR LF.
    struct termios raw = saved_termios_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read returns as soon as one byte is there and has no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
      return Failf("set terminal to raw mode: {}", std::strerror(errno));
    }
    raw_ = true;

    std::string init;
    if (setup.AltScreen) init += "\x1b[?1049h\x1b[H\x1b[2J";
    init += "\x1b[?25l\x1b[?2004h";
    // 1002 reports buttons and motion while one is held; 1006 selects the SGR form of those
    // reports.
    if (setup.MouseCellMotion) init += "\x1b[?1002h\x1b[?1006h";
    setup_ = setup;
    // Set before the write, so that a write failing partway is still undone by Restore.
    started_ = true;
    return Write(init);
  }

  void Restore() override {
    if (started_) {
      std::string reset = "\x1b[0m";
      if (setup_.MouseCellMotion) reset += "\x1b[?1006l\x1b[?1002l";
      reset += "\x1b[?2004l\x1b[?25h";
      if (setup_.AltScreen) reset += "\x1b[?1049l";
      (void)Write(reset);
      started_ = false;
    }
    if (raw_) {
      // TCSAFLUSH drops input typed for the UI that it never read, so it
      // does not reach the shell.
      (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios_);
      raw_ = false;
    }
    // The handlers go back before the pipe closes; the other way round, a signal could reach
    // NoteSignal with a closed descriptor.
    for (size_t i = caught_; i > 0; --i)
      (void)sigaction(kCaught[i - 1], &saved_actions_[i - 1], nullptr);
    caught_ = 0;
    if (pipe_write_ >= 0) {
      g_signal_pipe.store(-1);
      close(pipe_write_);
      close(pipe_read_);
      pipe_write_ = pipe_read_ = -1;
    }
  }

  int InputFd() const override { return STDIN_FILENO; }
  int SignalFd() const override { return pipe_read_; }

  TerminalSize Size() const override {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      return {ws.ws_col, ws.ws_row};
    }
    // A failed query or a zero dimension gives the defaults of TerminalSize, 80 by 24.
    return {};
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n > 0) {
        // The terminal may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Standard output may be in non-blocking mode. Waiting up to 100 ms for room before each
      // retry avoids a busy loop.
      if (n < 0 && errno == EAGAIN) {
        struct pollfd p {
          STDOUT_FILENO, POLLOUT, 0
        };
        (void)poll(&p, 1, 100);
        continue;
      }
      return Failf("write to terminal: {}", std::strerror(errno));
    }
    return Ok();
  }

 private:
  struct termios saved_termios_ {};
  bool raw_ = false;
  bool started_ = false;
  TerminalSetup setup_;
  struct sigaction saved_actions_[std::size(kCaught)]{};
  size_t caught_ = 0;
  int pipe_read_ = -1;
  int pipe_write_ = -1;
};

}  // namespace

Status CheckTerminal(bool stdin_is_terminal, bool stdout_is_terminal, const char* term) {
  if (!stdin_is_terminal || !stdout_is_terminal) return Fail(ErrNotATerminal);
  if (term != nullptr && std::string_view(term) == "dumb") return Fail(ErrDumbTerminal);
  return Ok();
}

Result<std::unique_ptr<Terminal>> OpenTerminal() {
  QUIRN_RETURN_IF_ERROR(
      CheckTerminal(isatty(STDIN_FILENO) == 1, isatty(STDOUT_FILENO) == 1, std::getenv("TERM")));
  // exchange tests and sets in one step, so two callers at once cannot both pass. It runs after
  // the check, so a refused terminal does not leave the flag set.
  if (g_terminal_busy.exchange(true)) return Fail(ErrTerminalBusy);
  return std::unique_ptr<Terminal>(std::make_unique<TtyTerminal>());
}

}  // namespace quirn::term
