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

}  // namespace quirn::difflib
