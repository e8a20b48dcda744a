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

}  // namespace quirn::tui::testing
