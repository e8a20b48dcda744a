// Three-way merge of texts by lines: the edits that `ours` and `theirs` each
// made to `base`, combined.
//
//   auto m = difflib::Merge3("a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n");
//   // m.text == "A\nb\nC\n", m.conflicts == 0
//
// Where both sides changed the same lines differently, both versions are
// kept, ours first, and the region counts as a conflict: nothing either side
// wrote is dropped, and the caller can tell the user to look.
#pragma once

#include <string>
#include <string_view>

namespace quirn::difflib {

struct Merge3Result {
  std::string text;
  size_t conflicts = 0;  // regions both sides changed differently
};

Merge3Result Merge3(std::string_view base, std::string_view ours, std::string_view theirs);

// How many of ours' edits to `base` touch lines that theirs also edited:
// both changed or removed a common base line, both inserted at the same
// place, or one inserted inside (or just before) lines the other changed.
// Unlike Merge3, edits to adjacent lines do not count: a character-level
// merge combines those soundly. An identical edit on both sides counts, as
// such a merge may hold it twice.
size_t OverlappingEdits(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace quirn::difflib
