/*
 * Opening a file or version sets the model's fields and returns a Cmd that fetches the history of
 * currentFile. handleFileHistoryMsg takes the result, picks the version to show and loads what the
 * current view needs.
 */
#include "pkg/tui/file_history.h"

#include "pkg/tui/diff.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/restore.h"
#include "pkg/tui/show.h"

namespace quirn::tui {

void openFile(Model& m, const std::string& path) {
  // A restore re-poll, and a status line, belong to the file they were for.
  if (path != m.currentFile) {
    endPendingHistory(m);
    m.status.clear();
  }
  m.currentFile = path;
}

Cmd fetchFileHistoryCmd(const Model& m) {
  // Captures the path by value, so a later change of currentFile cannot alter a request already
  // made.
  return [client = m.client, file = m.currentFile](const base::Context& ctx) -> Msg {
    auto history = client->GetHistory(ctx, file);
    if (!history) return errMsg{history.error()};
    return fileHistoryMsg{
        std::make_shared<const std::vector<client::HistoryEntry>>(std::move(history->History))};
  };
}

Cmd loadFileHistory(Model& m) {
  m.view = kShowView;
  m.err.reset();
  return fetchFileHistoryCmd(m);
}

Cmd handleFileHistoryMsg(Model& m, const fileHistoryMsg& msg) {
  m.history = Shared<std::vector<client::HistoryEntry>>(msg.history);
  const int n = static_cast<int>(m.history->size());
  Cmd cmd;
  if (n == 0) {
    m.showVersion = 0;
  } else {
    const int wanted = m.options.Version;
    // An option outside 1..n falls back to n: with 5 entries, 3 stays 3, but 0 or 9 gives 5.
    m.showVersion = wanted >= 1 && wanted <= n ? wanted : n;
    switch (m.view) {
      case kFileHistoryView:
        break;
      case kDiffView:
        cmd = loadDiffForHistory(m);
        break;
      default:
        cmd = loadVersionContent(m);
        break;
    }
  }
  // Reached for an empty history too, with cmd still empty.
  return handlePendingHistory(m, std::move(cmd));
}

Cmd handleFileViewRequestMsg(Model& m, const FileViewRequestMsg& msg) {
  openFile(m, msg.FilePath);
  m.view = kShowView;
  m.err.reset();
  m.options.Version = msg.Version;
  return fetchFileHistoryCmd(m);
}

}  // namespace quirn::tui
