// The decision timeline (9).
//
// Until it is built: its loading text; its fetch answers a placeholder.
#pragma once

#include <string>

#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

struct TimelineModel {};

Cmd switchToTimeline(Model& m);
Cmd fetchTimelineCmd(const Model& m, bool show_snapshots, const std::string& focus_digest_id);
Cmd updateTimeline(Model& m, const term::KeyMsg& key);
std::string viewTimeline(const Model& m);
bool timelineHasTextFocus(const Model& m);
// The timeline's size and its filter's width follow the window.
void resizeTimeline(Model& m);

}  // namespace quirn::tui
