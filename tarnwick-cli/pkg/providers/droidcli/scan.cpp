/*
 * Cuts a byte stream into numbered lines and hands the non-empty ones to a callback, ending at the
 * first error from the reader or the callback. Bytes come through a ReadFunc, which fdReader
 * builds for an open descriptor. The text passed on is a view into the read buffer or into the
 * gathering string, both reused for later lines, so a callback must copy what it keeps.
 */
#include "tarnwick-cli/pkg/providers/droidcli/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pkg/base/files.h"

namespace tarnwick::droidcli {

namespace {
constexpr size_t kReadBuffer = 4096;
}  // namespace

quirn::Status scanLines(const ReadFunc& read, const LineFunc& callback, size_t max_line_bytes,
                        size_t buffer_bytes) {
  buffer_bytes = std::max(buffer_bytes, kReadBuffer);
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_bytes);
  std::string line;  // the part of a line read so far when it spans reads
  int number = 0;
  bool in_line = false;
  auto finish = [&](std::string_view text, bool terminated) -> quirn::Status {
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Cleared even for a blank line, so that the next byte starts a new number.
    in_line = false;
    if (text.empty()) return quirn::Ok();
    return callback(number, text, terminated);
  };
  for (;;) {
    QUIRN_ASSIGN_OR_RETURN(const size_t got, read(buffer.get(), buffer_bytes));
    if (got == 0) break;
    std::string_view rest(buffer.get(), got);
    while (!rest.empty()) {
      if (!in_line) {
        // Counted at a line's first byte, so blank lines have numbers and a final line feed starts
        // no further line.
        ++number;
        in_line = true;
        line.clear();
      }
      const size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      // The line as read counts its line feed.
      const size_t length = line.size() + piece.size() + (end == std::string_view::npos ? 0 : 1);
      // Checked before the append, so an overlong line fails without being gathered whole.
      if (length > max_line_bytes) {
        return quirn::Failf("line {} exceeds reasonable size limit ({} MB)", number,
                            max_line_bytes / (1024 * 1024));
      }
      if (end == std::string_view::npos) {
        line.append(piece);
        break;
      }
      rest.remove_prefix(end + 1);
      if (line.empty()) {
        // The whole line lies in the buffer: passed on without a copy.
        QUIRN_RETURN_IF_ERROR(finish(piece, true));
      } else {
        line.append(piece);
        QUIRN_RETURN_IF_ERROR(finish(line, true));
      }
    }
  }
  // Still being in a line here means that the stream ended without a line feed.
  if (in_line) return finish(line, false);
  return quirn::Ok();
}

ReadFunc fdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buffer, size_t size) -> quirn::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A read broken off by a signal is tried again.
      if (errno != EINTR) return quirn::Fail(quirn::base::PathError("read", path, errno));
    }
  };
}

}  // namespace tarnwick::droidcli
