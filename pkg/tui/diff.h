// The diff screen (4).
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

Cmd updateDiff(Model& m, const term::KeyMsg& key);
std::string viewDiff(const Model& m);

}  // namespace quirn::tui
