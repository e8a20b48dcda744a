// Short file-name-safe names for sessions, made from the first user message.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::spi {

// The first four words of `message`, accents removed, lower-cased, joined with
// "-": "Fix the @ sign & add #tags" gives "fix-the-at-sign". May be empty.
std::string GenerateFilenameFromUserMessage(std::string_view message);

}  // namespace tarnwick::spi
