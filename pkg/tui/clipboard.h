// Copying text to the system clipboard through xclip or xsel.
#pragma once

#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace quirn::tui {

// Runs `xclip -selection clipboard`, else `xsel --clipboard --input`, with
// the text on its standard input (never through a shell); neither on the
// search path: "no clipboard command found". A failure to start or a
// non-zero exit is the error. The program's output goes to /dev/null, as
// xclip leaves a child behind holding it to own the selection, and it gets
// 5 s.
Status copyToClipboard(const base::Context& ctx, std::string_view text);

}  // namespace quirn::tui
