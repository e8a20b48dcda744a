// The capture code's own lines for the person at the terminal: warnings and
// errors on standard error, set off by an empty line and coloured whole.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tarnwick::log {

// Writes "\n<orange>Warning: <text>\n<reset>" to standard error, unless quiet.
void WriteUserWarning(std::string_view text);
// Writes "\n<bright red>Error: <text>\n<reset>" to standard error.
void WriteUserError(std::string_view text);

// The module's quiet switch, off at start: when on, UserMessage and UserWarn
// write nothing.
void SetQuiet(bool quiet);
bool Quiet();

// Writes `text` to standard output as it is, unbuffered (help texts mix
// standard output and standard error in order).
void WriteStdout(std::string_view text);

// Writes `text` to standard error as it is, no line feed added, unless quiet.
void WriteUserMessage(std::string_view text);

template <typename... Args>
void UserMessage(fmt::format_string<Args...> format, Args&&... args) {
  if (!Quiet()) WriteUserMessage(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void UserWarn(fmt::format_string<Args...> format, Args&&... args) {
  WriteUserWarning(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void UserError(fmt::format_string<Args...> format, Args&&... args) {
  WriteUserError(fmt::format(format, std::forward<Args>(args)...));
}

// The texts as written, for tests and for callers with their own stream.
std::string FormatUserWarning(std::string_view text);
std::string FormatUserError(std::string_view text);

}  // namespace tarnwick::log
