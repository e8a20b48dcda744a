// The file histories every screen that shows a stored version loads, and
// what the screen shown loads when one arrives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/client/records.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// A file's history arrived, newest first.
struct fileHistoryMsg {
  std::shared_ptr<const std::vector<client::HistoryEntry>> history;
};

// Another screen opens a version of a file in the show screen.
struct FileViewRequestMsg {
  std::string FilePath;
  int Version = 0;
  std::string Exchange;  // not read here
};

// Makes `path` the current file; a restore re-poll of another file ends.
void openFile(Model& m, const std::string& path);
// GetHistory of currentFile: fileHistoryMsg or errMsg.
Cmd fetchFileHistoryCmd(const Model& m);
// The show screen, opening on the start option Version once the history of
// currentFile arrives.
Cmd loadFileHistory(Model& m);
// Stores the history and loads what the screen shown needs of it: the
// version to show, or the pair to compare.
Cmd handleFileHistoryMsg(Model& m, const fileHistoryMsg& msg);
Cmd handleFileViewRequestMsg(Model& m, const FileViewRequestMsg& msg);

}  // namespace quirn::tui
