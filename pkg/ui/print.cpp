#include "pkg/ui/ui.h"

namespace quirn::ui::internal {

std::string JoinPrint(const std::vector<Piece>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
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

void WriteIconLine(std::string_view kind, std::string_view message) {
  if (kind == "warning") {
    log::UserWarn("{} {}\n", Warning(kIconWarning), message);
  } else if (kind == "error") {
    log::UserError("{} {}\n", Error(kIconError), message);
  } else if (kind == "info") {
    log::UserMessage("{} {}\n", Info(kIconInfo), message);
  } else if (kind == "action") {
    log::UserMessage("{} {}\n", Info(kIconAction), message);
  } else {
    log::UserMessage("{} {}\n", Success(kIconSuccess), message);
  }
}

}  // namespace quirn::ui::internal
