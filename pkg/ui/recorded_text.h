// Text that comes from recorded data (paths, prompts, replies, ids, the
// daemon's error texts) is not ours: an agent's output or a file name can
// carry escape sequences that a terminal would execute. Everything printed
// from the record goes through one of these first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quirn::ui {

// Control characters (C0, DEL and the C1 code points) shown escaped: bytes
// below 0x20 and DEL as "\x1b", C1 code points as "\u009b"; bytes that are
// not valid UTF-8 as "\xff". Everything else is kept.
std::string RecordedText(std::string_view text);

// The same, but line breaks and tabs kept, for bodies printed whole.
std::string RecordedLines(std::string_view text);

// For a table cell, which must stay on one line: "\r\n", "\n", "\r" and "\t"
// each become one blank, the other controls are escaped as above.
std::string RecordedCell(std::string_view text);

// `text` when it has at most `longer_than` bytes; otherwise its longest
// prefix of at most `keep` bytes that ends on a whole character, followed by
// `suffix`. Bytes that are not valid UTF-8 count as characters of their own.
std::string CutText(std::string_view text, size_t longer_than, size_t keep,
                    std::string_view suffix = "...");

}  // namespace quirn::ui
