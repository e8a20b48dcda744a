// The file histories every screen that shows a stored version loads.
#pragma once

#include "pkg/tui/model.h"

namespace quirn::tui {

// GetHistory of currentFile.
Cmd fetchFileHistoryCmd(const Model& m);

}  // namespace quirn::tui
