// What trace.exchange needs of a document's text: provenance marks count
// code points, so lines are found over code points, never bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quirn::service {

// Code-point offsets where lines begin: 0, and the offset just after every
// line feed that is not the text's last character.
std::vector<int64_t> lineStartsOf(const std::string& text);

// The 1-based first and last lines of a mark over [start, end), code points,
// end exclusive; none when an end of it lies before the text.
std::optional<std::pair<int64_t, int64_t>> markLineRange(const std::vector<int64_t>& line_starts,
                                                         int64_t start, int64_t end);

}  // namespace quirn::service
