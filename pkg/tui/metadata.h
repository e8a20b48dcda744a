// The metadata screen (7): everything known about one history entry,
// opened from the show screen on the version it shows.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/tui/metadata_view.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// "q" ends the run, "esc" goes back to the show screen, every other key
// goes to the metadata view.
Cmd updateMetadata(Model& m, const term::KeyMsg& key);
std::string viewMetadata(const Model& m);
// Window sizes reach the metadata view while it is shown.
void resizeMetadata(Model& m, const term::WindowSizeMsg& size);
// A new metadata view of `entry` (a view renders its content only once,
// so none is reused), screen 7, and the window's size delivered to it.
void openMetadata(Model& m, const client::HistoryEntry& entry);

}  // namespace quirn::tui
