// The metadata screen's component: everything known about one history
// entry in a scrolling frame, rendered once, when its first window size
// arrives.
#pragma once

#include <string>
#include <utility>

#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/term/viewport.h"

namespace quirn::tui {

struct MetadataView {
  term::Viewport viewport;
  client::HistoryEntry entry;
  bool ready = false;
  int width = 0;
  int height = 0;

  term::Cmd Init() const { return nullptr; }
  // Window sizes (the first one renders the content), the view's keys and
  // then the viewport's own keys; "q" and "esc" end the run.
  std::pair<MetadataView, term::Cmd> Update(const term::Msg& msg) const;
  std::string View() const;
  // The text put into the viewport.
  std::string renderMetadata() const;
};

}  // namespace quirn::tui
