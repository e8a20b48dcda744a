// The show screen (3): one version of the current file, with the metadata
// of the change that made it, numbered lines and, on request, comment lines
// naming who wrote each stretch; a binary version shows what is known of
// its blob instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// A loaded version. `request` is the load it answers: only the latest
// load's answer is applied, so a slow answer to an earlier step never fills
// the body under a later header.
struct contentMsg {
  std::shared_ptr<const std::string> content;
  int version = 0;
  std::vector<client::TextMark> marks;
  std::string docType;
  std::string blobRef;
  int64_t blobSize = 0;
  uint64_t request = 0;
};

// Loads version showVersion of currentFile: contentMsg, or errMsg ("invalid
// version index" outside the history). Counts a new load.
Cmd loadVersionContent(Model& m);
Cmd handleContentMsg(Model& m, const contentMsg& msg);

// The provenance marks of the shown content folded to lines, in the marks'
// order: code-point offsets, end exclusive, clamped to the text.
std::vector<lineMark> buildShowLineMarks(const Model& m);
// The viewport's content: metadata, then the numbered lines or the blob.
std::string renderShowContent(const Model& m);
std::string renderBlobInfo(const Model& m);
// "%d B", "%.1f KB", "%.1f MB" or "%.1f GB".
std::string formatBlobSize(int64_t bytes);

// The history entry of the version shown; null when there is none.
const client::HistoryEntry* shownEntry(const Model& m);

std::string viewShow(const Model& m);
Cmd updateShow(Model& m, const term::KeyMsg& key);
// The shell's marks key on this screen: the overlay on or off, redrawn in
// place; nothing before the content or on a blob.
void toggleShowMarks(Model& m);
// The reading keys a text pane shares: half and whole pages, top and
// bottom, and sideways; whether the key was one of them.
bool scrollViewport(term::Viewport& viewport, const term::KeyMsg& key);

}  // namespace quirn::tui
