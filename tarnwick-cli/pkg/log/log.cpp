/*
 * Builds the coloured texts and sends them to the descriptors with write, with no stdio buffer in
 * between. The quiet flag is read by the message and warning writers; errors and standard output
 * go out regardless of it.
 */
#include "tarnwick-cli/pkg/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace tarnwick::log {
namespace {

constexpr std::string_view kOrange = "\033[38;5;208m";
constexpr std::string_view kBrightRed = "\033[91m";
constexpr std::string_view kReset = "\033[0m";

// Write errors on the terminal are ignored: there is nowhere to report them.
void WriteFd(int fd, std::string_view text) {
  // One write may take only part of the text: with 10 bytes to send and 4 taken, the next round
  // sends the remaining 6.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that arrived before any byte was written is no failure, so the same text is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStderr(std::string_view text) { WriteFd(STDERR_FILENO, text); }

// Atomic, so one thread may flip the switch while others are writing messages.
std::atomic<bool> quiet{false};

}  // namespace

void SetQuiet(bool on) { quiet = on; }
bool Quiet() { return quiet; }

void WriteStdout(std::string_view text) { WriteFd(STDOUT_FILENO, text); }

void WriteUserMessage(std::string_view text) {
  if (!Quiet()) WriteStderr(text);
}

std::string FormatUserWarning(std::string_view text) {
  return fmt::format("\n{}Warning: {}\n{}", kOrange, text, kReset);
}

std::string FormatUserError(std::string_view text) {
  return fmt::format("\n{}Error: {}\n{}", kBrightRed, text, kReset);
}

void WriteUserWarning(std::string_view text) {
  if (!Quiet()) WriteStderr(FormatUserWarning(text));
}

void WriteUserError(std::string_view text) { WriteStderr(FormatUserError(text)); }

}  // namespace tarnwick::log
