// Line scanning of Droid session files: lines up to 250 MiB, read through a
// buffer of 4096 bytes or more, with an early stop for callers that need only
// the head.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnwick::droidcli {

// A callback returns it to end a scan early; scanLines hands it back as it is.
inline const quirn::ErrorKind errStopScan{"stop scan"};

// The longest line accepted, line feed included: 250 MiB.
inline constexpr size_t kMaxLineBytes = 250ull * 1024 * 1024;

// Fills up to `size` bytes of `buffer`; 0 at the end of the stream.
using ReadFunc = std::function<quirn::Result<size_t>(char* buffer, size_t size)>;

// One line as passed on: its number (from 1, blank lines counted), its text
// without the line feed and trailing carriage returns, and whether it ended
// with a line feed (a last line without one may still be being written).
using LineFunc = std::function<quirn::Status(int number, std::string_view line, bool terminated)>;

// Calls `callback` for every non-empty line of the stream, in order. Fails
// with the read error, with "line %d exceeds reasonable size limit (%d MB)"
// for a line longer than kMaxLineBytes (`max_line_bytes` for tests), or with
// the callback's own error unchanged. Reads `buffer_bytes` at a time (at
// least 4096); a line that lies whole in one read is passed on uncopied.
quirn::Status scanLines(const ReadFunc& read, const LineFunc& callback,
                        size_t max_line_bytes = kMaxLineBytes, size_t buffer_bytes = 4096);

// Reads the open file `fd` (named `path` in errors).
ReadFunc fdReader(int fd, std::string path);

}  // namespace tarnwick::droidcli
