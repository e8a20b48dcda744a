// Syntax highlighting of a previewed file for a 256-colour terminal, in
// process through GNU Source-highlight.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quirn::tui {

// The content with 256-colour escape sequences. The language is the one the
// library maps the file name to, else the one it infers from the content
// (a "#!" line, an editor mode line), else plain text. The colours are our
// "monokai" style, or the library's own 256-colour style when ours cannot
// be loaded. A failure of the library is returned as an error; the caller
// then shows the content as it is.
Result<std::string> highlightContent(std::string_view content, const std::string& fileName);

// Every highlight run so far; tests read it to see that a cache was used.
int highlightRunsForTesting();

}  // namespace quirn::tui
