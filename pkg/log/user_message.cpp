#include "pkg/log/user_message.h"

#include <atomic>
#include <string>

#include "pkg/log/writer.h"

namespace quirn::log {
namespace {
std::atomic<bool> silent{false};
}  // namespace

void SetSilent(bool value) { silent.store(value); }
bool IsSilent() { return silent.load(); }

namespace internal {

void WriteUserMessage(std::string_view colour, std::string_view label, std::string_view text) {
  if (IsSilent()) return;
  std::string out;
  if (!label.empty()) {
    out.reserve(colour.size() + label.size() + kResetColour.size() + 1 + text.size());
    out += colour;
    out += label;
    out += kResetColour;
    out += ' ';
  }
  out += text;
  // Nothing useful can be done when standard error cannot be written.
  (void)StderrWriter()->Write(out);
}

}  // namespace internal
}  // namespace quirn::log
