// Short file-name-safe names for sessions, made from the first user message.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::spi {

// The first four words of `message`, accents removed, lower-cased, joined with
// "-": "Fix the @ sign & add #tags" gives "fix-the-at-sign". May be empty.
std::string GenerateFilenameFromUserMessage(std::string_view message);

// A listing's name for a session: the message's words joined by single
// blanks; past 100 bytes cut before the last blank within them (or at 100
// bytes, moved back to the start of a character it would split) and "..."
// appended.
std::string GenerateReadableName(std::string_view message);

}  // namespace tarnwick::spi
