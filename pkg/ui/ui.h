// How human-readable command output looks: the colour switch, colours, icons,
// the print functions over the user message writer (so --silent mutes them),
// text trees and tables, and relative times. Errors, warnings, hints and
// progress go to standard error (Print*); a command's result (help, tables,
// reports, version) goes to standard output (Out*), as git and gh do.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/time.h"
#include "pkg/log/user_message.h"

namespace quirn::ui {

// Terminal escape sequences.
using Color = std::string_view;
inline constexpr Color kReset = "\033[0m";
inline constexpr Color kBold = "\033[1m";
inline constexpr Color kRed = "\033[31m";
inline constexpr Color kGreen = "\033[32m";
inline constexpr Color kYellow = "\033[33m";
inline constexpr Color kCyan = "\033[36m";
inline constexpr Color kGrey = "\033[90m";

inline constexpr std::string_view kIconSuccess = "✓";
inline constexpr std::string_view kIconError = "✗";
inline constexpr std::string_view kIconWarning = "\u26a0\ufe0f";
inline constexpr std::string_view kIconInfo = "\u2139\ufe0f";
inline constexpr std::string_view kIconAction = "⚡";
inline constexpr std::string_view kIconPending = "\u23f1\ufe0f";
inline constexpr std::string_view kIconBullet = "•";
inline constexpr std::string_view kIconArrow = "→";

// The colour switch: whether texts are coloured as they are built. On when
// NO_COLOR is unset or empty, TERM is not "dumb" and standard output or
// standard error is a terminal; the writer then drops the escape codes of
// text bound for a stream that is not one (log::SetStreamColours), so colour
// is decided per stream. Decided on first use unless set before.
bool ColorsEnabled();
void SetColorsEnabled(bool on);
// The rule itself, over the environment values (null: unset) and whether a
// stream the text may go to is a terminal.
bool CheckColorsEnabled(const char* no_color, const char* term, bool terminal);
// Decides the switch from this process's environment and streams.
void InitColors();

// Each returns the text unchanged when colour is off.
std::string Colorize(Color color, std::string_view text);
std::string BoldText(std::string_view text);
std::string Success(std::string_view text);
std::string Error(std::string_view text);
std::string Warning(std::string_view text);
std::string Info(std::string_view text);
std::string Muted(std::string_view text);
// Colours by the status word, compared in lower case.
std::string StatusColor(std::string_view status, std::string_view text);
// The icon of a status word, compared exactly.
std::string_view GetStatusSymbol(std::string_view status);
// The icon (uncoloured), a blank and the message coloured by the status.
std::string StatusLine(std::string_view status, std::string_view message);

// The banner: the program's name in block letters, green, six lines.
std::string Logo();
std::string HorizontalLine(int width);
std::string SectionHeader(std::string_view title, std::string_view icon);
std::string NextSteps(const std::vector<std::string>& hints);

// The text without its ESC [ ... m sequences.
std::string StripANSI(std::string_view text);
// Code points after StripANSI.
size_t DisplayWidth(std::string_view text);
// Blanks added up to `width`; never cut.
std::string Pad(std::string_view text, size_t width);
// Centred in `width` blanks, an odd blank behind; never cut.
std::string Center(std::string_view text, size_t width);
// `count` blanks in front of every line that is not empty.
std::string Indent(std::string_view text, size_t count);

// How long ago `time` was, seen at `now`; clock times in the local zone.
std::string FormatRelativeTime(base::Time time, base::Time now);
std::string FormatRelativeTime(base::Time time);

namespace internal {

// One value of Print/Println in its default form; `text` when it was a
// string, which decides where Print puts blanks.
struct Piece {
  std::string form;
  bool text;
};

template <typename T>
Piece MakePiece(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(value)), true};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {value ? "true" : "false", false};
  } else {
    return {fmt::format("{}", value), false};
  }
}

std::string JoinPrint(const std::vector<Piece>& pieces);
std::string JoinPrintln(const std::vector<Piece>& pieces);
void WriteIconLine(std::string_view kind, std::string_view message);
std::string IconLineText(std::string_view kind, std::string_view message);

}  // namespace internal

// The values in their default forms, a blank only between two neighbours that
// are both not text, no newline. Nothing for no values.
template <typename... Args>
void Print(const Args&... values) {
  if constexpr (sizeof...(Args) > 0) {
    log::UserMessage("{}", internal::JoinPrint({internal::MakePiece(values)...}));
  }
}

// The values with a blank between every two and a newline.
template <typename... Args>
void Println(const Args&... values) {
  log::UserMessage("{}", internal::JoinPrintln({internal::MakePiece(values)...}));
}

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... values) {
  log::UserMessage(format, std::forward<Args>(values)...);
}

// A command's result on standard output, formed as Print, Println and Printf
// form theirs.
template <typename... Args>
void Out(const Args&... values) {
  if constexpr (sizeof...(Args) > 0) {
    log::UserResult("{}", internal::JoinPrint({internal::MakePiece(values)...}));
  }
}
template <typename... Args>
void Outln(const Args&... values) {
  log::UserResult("{}", internal::JoinPrintln({internal::MakePiece(values)...}));
}
template <typename... Args>
void Outf(fmt::format_string<Args...> format, Args&&... values) {
  log::UserResult(format, std::forward<Args>(values)...);
}

// The coloured icon, a blank, the message and a newline.
#define QUIRN_UI_ICON_PRINTER(Name, kind)                                              \
  template <typename... Args>                                                          \
  void Name(fmt::format_string<Args...> format, Args&&... values) {                    \
    internal::WriteIconLine(kind, fmt::format(format, std::forward<Args>(values)...)); \
  }
QUIRN_UI_ICON_PRINTER(PrintSuccess, "success")
QUIRN_UI_ICON_PRINTER(PrintStep, "step")
QUIRN_UI_ICON_PRINTER(PrintInfo, "info")
QUIRN_UI_ICON_PRINTER(PrintAction, "action")
// Through the warning writer: "Warning: ⚠️ <message>".
QUIRN_UI_ICON_PRINTER(PrintWarning, "warning")
// Through the error writer: "Error: ✗ <message>".
QUIRN_UI_ICON_PRINTER(PrintError, "error")
#undef QUIRN_UI_ICON_PRINTER

// The line PrintSuccess, PrintInfo, PrintAction, PrintWarning or PrintError
// writes, for a result on standard output that holds one (a state in a
// report): the coloured icon, a blank, the message and a newline; warnings and
// errors with their "Warning:" or "Error:" word in front.
template <typename... Args>
std::string SuccessLine(fmt::format_string<Args...> format, Args&&... values) {
  return internal::IconLineText("success", fmt::format(format, std::forward<Args>(values)...));
}
template <typename... Args>
std::string InfoLine(fmt::format_string<Args...> format, Args&&... values) {
  return internal::IconLineText("info", fmt::format(format, std::forward<Args>(values)...));
}
template <typename... Args>
std::string ActionLine(fmt::format_string<Args...> format, Args&&... values) {
  return internal::IconLineText("action", fmt::format(format, std::forward<Args>(values)...));
}
template <typename... Args>
std::string WarningLine(fmt::format_string<Args...> format, Args&&... values) {
  return internal::IconLineText("warning", fmt::format(format, std::forward<Args>(values)...));
}
template <typename... Args>
std::string ErrorLine(fmt::format_string<Args...> format, Args&&... values) {
  return internal::IconLineText("error", fmt::format(format, std::forward<Args>(values)...));
}

struct TreeItem {
  std::string Text{};
  std::vector<TreeItem> Children{};
  bool IsLast = false;
};

class Tree {
 public:
  void AddItem(std::string text);
  void AddItemWithChildren(std::string text, const std::vector<std::string>& children);
  // Every text on its own line, depth first, children right after their
  // parent; no branch marks, no indentation, no final newline.
  std::string Render() const;

  std::vector<TreeItem> Items;
};
inline Tree NewTree() { return Tree{}; }

class Table {
 public:
  explicit Table(std::vector<std::string> headers);
  // Cut or completed with empty cells to one cell per header.
  void AddRow(std::vector<std::string> cells);
  // Bold headers, a rule, the rows; columns padded and two blanks apart; no
  // final newline.
  std::string Render() const;

  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;
  std::vector<size_t> Widths;
};
template <typename... Headers>
Table NewTable(Headers&&... headers) {
  return Table({std::string(std::forward<Headers>(headers))...});
}

}  // namespace quirn::ui
