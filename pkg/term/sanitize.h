// The one door through which text from the record (file contents, paths,
// prompts, replies, status texts, daemon errors) enters a frame.
#pragma once

#include <string>
#include <string_view>

namespace quirn::term {

// Recorded text made safe and measurable for a frame: line breaks stay, a
// carriage return before a line break is dropped, every tab becomes four
// blanks (no tab stops, so the frame keeps its measured width), and every
// other control character (C0, DEL, C1, ESC) and every byte that is not
// UTF-8 is shown escaped, as ui::RecordedLines shows them ("\x1b",
// "\u009b", "\xff"), so nothing in it is executed by the terminal.
std::string SanitizeForTerminal(std::string_view text);

}  // namespace quirn::term
