// The edit script between two texts, compared as extended grapheme clusters
// with Myers' algorithm, so that equal runs keep their elements.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quirn::crdtcore {

struct TextEdit {
  uint64_t pos = 0;         // code points before the edit, in the old text
  uint64_t del = 0;         // code points of the old text it removes
  std::string_view insert;  // UTF-8 of the new text it inserts
};

// Edits in ascending order of position; none when the texts are equal.
std::vector<TextEdit> DiffText(std::string_view old_text, std::string_view new_text);

}  // namespace quirn::crdtcore
