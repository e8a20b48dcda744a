// The lines of a rendered frame, for tests that look at one row of it.
#pragma once

#include <string>
#include <vector>

namespace quirn::tui::testing {

// Split at each line feed; a trailing line feed gives a last empty line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// The frame's text with its lines' indents dropped and the lines joined by
// a space: a wrapped paragraph reads as it was sent.
inline std::string Words(const std::string& text) {
  std::string out;
  for (const std::string& line : Lines(text)) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(' ');
    if (!out.empty()) out += ' ';
    out += line.substr(first, last - first + 1);
  }
  return out;
}

}  // namespace quirn::tui::testing
