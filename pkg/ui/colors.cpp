/*
 * Decides whether output is coloured and wraps texts in escape sequences accordingly. The decision
 * lives in one process-wide atomic, which the first ColorsEnabled call fills in unless it was set
 * before. The named colour functions go through Colorize, which asks for it at each call. Text is
 * therefore coloured or not at the moment it is built, and a later switch does not change strings
 * already made.
 */
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "pkg/ui/ui.h"

namespace quirn::ui {
namespace {

// -1: not decided yet.
std::atomic<int> colors_state{-1};

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char holding a non-ASCII byte can
  // have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool CheckColorsEnabled(const char* no_color, const char* term, bool terminal) {
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return terminal;
}

void InitColors() {
  SetColorsEnabled(CheckColorsEnabled(std::getenv("NO_COLOR"), std::getenv("TERM"),
                                      isatty(STDOUT_FILENO) == 1 || isatty(STDERR_FILENO) == 1));
}

// A call before the first ColorsEnabled keeps that one from reading the environment; a later call
// replaces what was decided.
void SetColorsEnabled(bool on) { colors_state.store(on ? 1 : 0); }

bool ColorsEnabled() {
  if (colors_state.load() < 0) InitColors();
  return colors_state.load() == 1;
}

std::string Colorize(Color color, std::string_view text) {
  if (!ColorsEnabled()) return std::string(text);
  std::string out;
  out.reserve(color.size() + text.size() + kReset.size());
  out += color;
  out += text;
  // The reset ends every attribute, not just this colour: in Error("a" + BoldText("b") + "c") the
  // c comes out plain.
  out += kReset;
  return out;
}

std::string BoldText(std::string_view text) { return Colorize(kBold, text); }
std::string Success(std::string_view text) { return Colorize(kGreen, text); }
std::string Error(std::string_view text) { return Colorize(kRed, text); }
std::string Warning(std::string_view text) { return Colorize(kYellow, text); }
std::string Info(std::string_view text) { return Colorize(kCyan, text); }
std::string Muted(std::string_view text) { return Colorize(kGrey, text); }

std::string StatusColor(std::string_view status, std::string_view text) {
  const std::string s = Lower(status);
  if (s == "ok" || s == "done" || s == "active" || s == "running" || s == "success" ||
      s == "complete") {
    return Success(text);
  }
  if (s == "info") return Info(text);
  if (s == "warn" || s == "warning") return Warning(text);
  if (s == "fail" || s == "error" || s == "failed") return Error(text);
  // Words without a colour, such as "pending" or "processing", leave the text plain although
  // GetStatusSymbol has icons for them.
  return std::string(text);
}

std::string_view GetStatusSymbol(std::string_view s) {
  if (s == "ok" || s == "done" || s == "success" || s == "complete") return kIconSuccess;
  if (s == "fail" || s == "error" || s == "failed") return kIconError;
  if (s == "warn" || s == "warning") return kIconWarning;
  if (s == "info") return kIconInfo;
  if (s == "active" || s == "running" || s == "processing") return kIconAction;
  if (s == "pending" || s == "waiting") return kIconPending;
  return kIconBullet;
}

std::string StatusLine(std::string_view status, std::string_view message) {
  // The symbol match is case-sensitive and the colour match is not, so "OK" gives the bullet with
  // green text.
  return fmt::format("{} {}", GetStatusSymbol(status), StatusColor(status, message));
}

std::string Logo() {
  static constexpr std::string_view kBanner =
      " ██████╗ ██╗   ██╗██╗██████╗ ███╗   ██╗\n"
      "██╔═══██╗██║   ██║██║██╔══██╗████╗  ██║\n"
      "██║   ██║██║   ██║██║██████╔╝██╔██╗ ██║\n"
      "██║██ ██║██║   ██║██║██╔══██╗██║╚██╗██║\n"
      "╚██████╔╝╚██████╔╝██║██║  ██║██║ ╚████║\n"
      " ╚══██═╝  ╚═════╝ ╚═╝╚═╝  ╚═╝╚═╝  ╚═══╝";
  return Colorize(kGreen, kBanner);
}

}  // namespace quirn::ui
