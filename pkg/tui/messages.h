// The shell's own messages and timers, and the catalogue through which
// Update applies every message that is not a key, a size or the mouse.
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The 3 s refresh tick and the 500 ms pulse, each with its firing time.
struct tickMsg {
  base::Time time;
};
struct animTickMsg {
  base::Time time;
};

// A command failed; shown as the error line under every screen.
struct errMsg {
  Error err;
};

// Shows the error and ends the refresh the shown screen was running.
Cmd handleErrMsg(Model& m, const errMsg& msg);

// One-shot timers: a chain exists only while each tick arms the next.
Cmd tickCmd();
Cmd animTickCmd();
// The same, counted in the model's pendingTicks and pendingPulses: the
// shell arms its timers through these, so an arriving timer arms the next
// only when no other is on its way.
Cmd armTick(Model& m);
Cmd armPulse(Model& m);
// The same when no timer of the kind is on its way, else no command: a
// screen that arms through these never has two of a kind pending.
Cmd armTickOnce(Model& m);
Cmd armPulseOnce(Model& m);

// Applies `msg` when the catalogue knows its type; false for any other.
bool applyCatalogue(Model& m, const Msg& msg, Cmd& cmd);

}  // namespace quirn::tui

namespace quirn::tui {

// What a screen's command answers until that screen is built: the name of
// the command. No row of the catalogue applies it, so the screen keeps its
// loading text.
struct placeholderMsg {
  std::string command;
};

}  // namespace quirn::tui
