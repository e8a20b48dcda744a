// Messages for the person at the terminal, muted as a whole by the silent
// flag: errors, warnings, hints and progress on standard error, a command's
// result (help, tables, reports) on standard output. Formats are {fmt} format
// strings.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quirn::log {

void SetSilent(bool silent);
bool IsSilent();

// Whether the "Warning:" and "Error:" words carry their colour. Escape codes
// belong only on a terminal, so until set this is whether standard error is
// one; the program entry sets it once at start.
void SetLabelColour(bool on);
bool LabelColour();

// Whether colour escape codes may reach standard output and standard error.
// Text bound for a stream whose colour is off loses its ESC [ ... m sequences
// on the way, so a result piped to a file stays plain while the messages on
// the terminal keep their colour. Until set nothing is removed; the program
// entry sets both from whether each stream is a terminal.
void SetStreamColours(bool stdout_on, bool stderr_on);

// The text without its ESC [ ... m sequences: from each ESC [ up to and
// including the next "m"; an ESC [ with no "m" after it stays, with the rest.
std::string StripColourCodes(std::string_view text);

// "Error:" or "Warning:" as the writers put it in front of a message: in
// `colour` when LabelColour is on. For a result line that carries the word.
std::string LabelText(std::string_view colour, std::string_view label);

namespace internal {
// Writes the text to standard output unless silent.
void WriteUserResult(std::string_view text);
// Writes label (coloured when the label colour is on, then a space) and text
// unless silent.
void WriteUserMessage(std::string_view colour, std::string_view label, std::string_view text);
}  // namespace internal

inline constexpr std::string_view kWarnColour = "\033[38;5;208m";  // 256-colour orange
inline constexpr std::string_view kErrorColour = "\033[91m";       // bright red
inline constexpr std::string_view kResetColour = "\033[0m";

// The formatted text as it is; no newline is added.
template <typename... Args>
void UserMessage(fmt::format_string<Args...> format, Args&&... args) {
  if (IsSilent()) return;
  internal::WriteUserMessage({}, {}, fmt::format(format, std::forward<Args>(args)...));
}

// "Warning: <text>" with the word in orange on a terminal; no newline is added.
template <typename... Args>
void UserWarn(fmt::format_string<Args...> format, Args&&... args) {
  if (IsSilent()) return;
  internal::WriteUserMessage(kWarnColour,
                             "Warning:", fmt::format(format, std::forward<Args>(args)...));
}

// "Error: <text>" with the word in bright red on a terminal; no newline is
// added.
template <typename... Args>
void UserError(fmt::format_string<Args...> format, Args&&... args) {
  if (IsSilent()) return;
  internal::WriteUserMessage(kErrorColour,
                             "Error:", fmt::format(format, std::forward<Args>(args)...));
}

// A command's result on standard output; no newline is added.
template <typename... Args>
void UserResult(fmt::format_string<Args...> format, Args&&... args) {
  if (IsSilent()) return;
  internal::WriteUserResult(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace quirn::log
