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
}  // namespace

void SetSilent(bool value) { silent.store(value); }
bool IsSilent() { return silent.load(); }

void SetLabelColour(bool on) { label_colour.store(on ? 1 : 0); }

bool LabelColour() {
  int state = label_colour.load();
  if (state < 0) {
    state = isatty(STDERR_FILENO) == 1 ? 1 : 0;
    label_colour.store(state);
  }
  return state == 1;
}

namespace internal {

void WriteUserMessage(std::string_view colour, std::string_view label, std::string_view text) {
  if (IsSilent()) return;
  std::string out;
  if (!label.empty()) {
    const bool coloured = LabelColour();
    out.reserve(colour.size() + label.size() + kResetColour.size() + 1 + text.size());
    if (coloured) out += colour;
    out += label;
    if (coloured) out += kResetColour;
    out += ' ';
  }
  out += text;
  // Nothing useful can be done when standard error cannot be written.
  (void)StderrWriter()->Write(out);
}

}  // namespace internal
}  // namespace quirn::log
