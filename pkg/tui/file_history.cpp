#include "pkg/tui/file_history.h"

#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd fetchFileHistoryCmd(const Model&) { return placeholderCmd("fetchFileHistoryCmd"); }

}  // namespace quirn::tui
