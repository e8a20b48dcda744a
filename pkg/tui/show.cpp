#include "pkg/tui/show.h"

namespace quirn::tui {

Cmd updateShow(Model&, const term::KeyMsg&) { return nullptr; }

std::string viewShow(const Model&) { return "Loading..."; }

void toggleShowMarks(Model&) {}

}  // namespace quirn::tui
