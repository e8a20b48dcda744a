// The key bindings every screen shares. Screens test them in their own
// order and take the first that matches; "h" is both keyLeft and
// keyHistory, so the order decides.
#pragma once

#include <optional>
#include <string>

#include "pkg/term/binding.h"

namespace quirn::tui {

extern const term::Binding keyUp;         // "up", "k"
extern const term::Binding keyDown;       // "down", "j"
extern const term::Binding keyLeft;       // "left", "h"
extern const term::Binding keyRight;      // "right", "l"
extern const term::Binding keyEnter;      // "enter"
extern const term::Binding keyBack;       // "esc"
extern const term::Binding keyQuit;       // "q", "ctrl+c"
extern const term::Binding keyDiff;       // "d"
extern const term::Binding keyHistory;    // "h"
extern const term::Binding keyRestore;    // "r"
extern const term::Binding keyBrowse;     // "B"
extern const term::Binding keyMetadata;   // "m"
extern const term::Binding keyExchanges;  // "E"
extern const term::Binding keyMarks;      // "M"

// Where a page or jump key moves the selection of a list of `count` rows
// with `page` rows in view: pgup/pgdown by a page, home/end to the ends,
// and g/G as well where `letters` (screens that use those letters for
// something else leave them out). Kept inside the list; none for any other
// key.
std::optional<int> listJump(const std::string& key, int selected, int count, int page,
                            bool letters = true);

}  // namespace quirn::tui
