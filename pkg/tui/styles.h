// The text styles every screen shares, built once at program start.
#pragma once

#include "pkg/term/style.h"

namespace quirn::tui {

// Adding a style takes a declaration here and a definition of the same name in styles.cpp; a name
// declared but not defined fails at link time once it is used. The initialiser of a global in
// another source file must not read these, as the language does not fix which file's globals are
// built first.
extern const term::Style aiBadgeStyle;
extern const term::Style agentTypeStyle;
extern const term::Style promptStyle;
extern const term::Style responseStyle;
extern const term::Style sectionTitleStyle;
extern const term::Style exchangeIDStyle;
extern const term::Style sessionIDStyle;
extern const term::Style ruleStyle;
extern const term::Style binaryHeadingStyle;
extern const term::Style treeSelectedStyle;
extern const term::Style treeRowStyle;
extern const term::Style treeCursorStyle;
extern const term::Style badgeAddedStyle;
extern const term::Style badgeModifiedStyle;
extern const term::Style badgeDeletedStyle;
extern const term::Style badgeRenamedStyle;
extern const term::Style badgeOtherStyle;
extern const term::Style treeFileInfoStyle;
extern const term::Style treeDirInfoStyle;
extern const term::Style treeVirtualStyle;
extern const term::Style tabDividerStyle;
extern const term::Style tabStyle;
extern const term::Style tabActiveStyle;
extern const term::Style tabPreviewStyle;
extern const term::Style tabPinnedStyle;
extern const term::Style tabScrollStyle;
extern const term::Style tabStatusStyle;
// Besides its border, a pane takes three columns: one of padding on either side and one of margin
// on the right.
extern const term::Style paneStyle;
extern const term::Style paneFocusedStyle;
extern const term::Style dimStyle;
extern const term::Style itemStyle;
extern const term::Style selectedItemStyle;
extern const term::Style labelStyle;
extern const term::Style valueStyle;
extern const term::Style boxStyle;

}  // namespace quirn::tui
