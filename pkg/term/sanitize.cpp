#include "pkg/term/sanitize.h"

#include "pkg/ui/recorded_text.h"

namespace quirn::term {
namespace {

bool IsPlain(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string SanitizeForTerminal(std::string_view text) {
  if (IsPlain(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string expanded;
    expanded.reserve(line.size());
    for (char c : line) {
      if (c == '\t') {
        expanded += "    ";
      } else {
        expanded += c;
      }
    }
    // Per line, so the line breaks are ours and every other control, a
    // lone carriage return included, is shown escaped.
    out += ui::RecordedText(expanded);
    if (nl == std::string_view::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

}  // namespace quirn::term
