/*
 * Writes messages for the user straight to standard output or standard error, past the log
 * handlers. The settings are process-wide atomics read on each call, so a change shows from the
 * next message on. Whether a label is coloured and whether escape codes are stripped from the text
 * are decided separately.
 */
#include "pkg/log/user_message.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "pkg/log/writer.h"

namespace quirn::log {
namespace {
std::atomic<bool> silent{false};
// -1: not decided yet.
std::atomic<int> label_colour{-1};
std::atomic<bool> strip_stdout{false};
std::atomic<bool> strip_stderr{false};

void WriteTo(const std::shared_ptr<Writer>& writer, bool strip, std::string_view text) {
  // Nothing useful can be done when the stream cannot be written.
  if (strip && text.find('\033') != std::string_view::npos) {
    (void)writer->Write(StripColourCodes(text));
  } else {
    (void)writer->Write(text);
  }
}
}  // namespace

void SetSilent(bool value) { silent.store(value); }
bool IsSilent() { return silent.load(); }

void SetLabelColour(bool on) { label_colour.store(on ? 1 : 0); }

bool LabelColour() {
  int state = label_colour.load();
  if (state < 0) {
    // The answer is kept, so redirecting standard error later does not change it.
    state = isatty(STDERR_FILENO) == 1 ? 1 : 0;
    label_colour.store(state);
  }
  return state == 1;
}

void SetStreamColours(bool stdout_on, bool stderr_on) {
  strip_stdout.store(!stdout_on);
  strip_stderr.store(!stderr_on);
}

// For "a", ESC[91m, "b", ESC[0m, "c", each round copies the text before a sequence and cuts
// through its "m"; the leftover "c" is added last, giving "abc".
std::string StripColourCodes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const size_t esc = text.find("\033[");
    if (esc == std::string_view::npos) break;
    const size_t m = text.find('m', esc);
    if (m == std::string_view::npos) break;
    out += text.substr(0, esc);
    text.remove_prefix(m + 1);
  }
  out += text;
  return out;
}

std::string LabelText(std::string_view colour, std::string_view label) {
  if (!LabelColour()) return std::string(label);
  std::string out;
  out.reserve(colour.size() + label.size() + kResetColour.size());
  out += colour;
  out += label;
  out += kResetColour;
  return out;
}

namespace internal {

void WriteUserResult(std::string_view text) {
  if (IsSilent()) return;
  WriteTo(StdoutWriter(), strip_stdout.load(), text);
}

void WriteUserMessage(std::string_view colour, std::string_view label, std::string_view text) {
  if (IsSilent()) return;
  const bool strip = strip_stderr.load();
  // Label and text are joined first, so they reach the stream in one write.
  std::string out;
  if (!label.empty()) {
    out += LabelText(colour, label);
    out += ' ';
  }
  // The label's own colour follows LabelColour; only the text is stripped.
  if (strip && text.find('\033') != std::string_view::npos) {
    out += StripColourCodes(text);
  } else {
    out += text;
  }
  // The text has been stripped already; passing true would remove the label's colour too.
  WriteTo(StderrWriter(), false, out);
}

}  // namespace internal
}  // namespace quirn::log
