/*
 * Joins the values of the print templates into one string and forms the icon lines. IconLineText
 * returns a complete line, while WriteIconLine hands it to the message, warning or error writer.
 */
#include "pkg/ui/ui.h"

namespace quirn::ui::internal {

std::string JoinPrint(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The values 1, 2, "a", 3 give "1 2a3".
    if (i > 0 && !pieces[i - 1].text && !pieces[i].text) out += ' ';
    out += pieces[i].form;
  }
  return out;
}

std::string JoinPrintln(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += pieces[i].form;
  }
  out += '\n';
  return out;
}

std::string IconLineText(std::string_view kind, std::string_view message) {
  if (kind == "warning") {
    return fmt::format("{} {} {}\n", log::LabelText(log::kWarnColour, "Warning:"),
                       Warning(kIconWarning), message);
  }
  if (kind == "error") {
    return fmt::format("{} {} {}\n", log::LabelText(log::kErrorColour, "Error:"),
                       Error(kIconError), message);
  }
  if (kind == "info") return fmt::format("{} {}\n", Info(kIconInfo), message);
  if (kind == "action") return fmt::format("{} {}\n", Info(kIconAction), message);
  // Takes every other kind, "step" and "success" among them.
  return fmt::format("{} {}\n", Success(kIconSuccess), message);
}

void WriteIconLine(std::string_view kind, std::string_view message) {
  if (kind == "warning") {
    // The writer puts "Warning:" in front itself, so only the icon and message are passed;
    // IconLineText has to add the word.
    log::UserWarn("{} {}\n", Warning(kIconWarning), message);
  } else if (kind == "error") {
    log::UserError("{} {}\n", Error(kIconError), message);
  } else {
    // The finished line is an argument, not the format, so braces in the message are left alone.
    log::UserMessage("{}", IconLineText(kind, message));
  }
}

}  // namespace quirn::ui::internal
