// Messages for the person at the terminal, on standard error, muted as a
// whole by the silent flag. Formats are {fmt} format strings.
#pragma once

#include <fmt/format.h>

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

namespace internal {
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

}  // namespace quirn::log
