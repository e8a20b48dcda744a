#include "pkg/tui/diff.h"

namespace quirn::tui {

Cmd updateDiff(Model&, const term::KeyMsg&) { return nullptr; }

std::string viewDiff(const Model& m) { return m.currentFile.empty() ? "No file selected" : "Loading diff..."; }

}  // namespace quirn::tui
