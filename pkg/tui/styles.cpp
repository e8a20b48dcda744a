/*
 * Builds the shared text styles as constant objects, by chained calls on an empty `Style`. The
 * include does more than bring in the type: a const at namespace scope is local to its file unless
 * an earlier declaration says extern, so without the header's declarations other files could not
 * link to these. No style is built from another, so their order here is free.
 */
#include "pkg/tui/styles.h"

namespace quirn::tui {

using term::Style;

const Style aiBadgeStyle = Style().Foreground("42").Bold().Background("234").Padding(0, 1);
const Style agentTypeStyle = Style().Foreground("86").Bold();
const Style promptStyle = Style().Foreground("250");
const Style responseStyle = Style().Foreground("245");
const Style sectionTitleStyle = Style().Bold().Foreground("205");
const Style exchangeIDStyle = Style().Foreground("86");
const Style sessionIDStyle = Style().Foreground("240");
const Style ruleStyle = Style().Foreground("238");
const Style binaryHeadingStyle = Style().Foreground("177").Bold();
const Style treeSelectedStyle = Style().Foreground("230");
const Style treeRowStyle = Style();
const Style treeCursorStyle = Style().Foreground("42").Bold();
const Style badgeAddedStyle = Style().Foreground("42");
const Style badgeModifiedStyle = Style().Foreground("208");
const Style badgeDeletedStyle = Style().Foreground("160");
const Style badgeRenamedStyle = Style().Foreground("39");
const Style badgeOtherStyle = Style().Foreground("244");
const Style treeFileInfoStyle = Style().Foreground("244");
const Style treeDirInfoStyle = Style().Foreground("244");
const Style treeVirtualStyle = Style().Foreground("244").Faint();
const Style tabDividerStyle = Style().Foreground("239");
const Style tabStyle = Style().Padding(0, 1);
const Style tabActiveStyle = Style().Padding(0, 1).Foreground("230").Background("63").Bold();
const Style tabPreviewStyle = Style().Padding(0, 1).Foreground("111").Underline();
const Style tabPinnedStyle = Style().Padding(0, 1).Foreground("214");
const Style tabScrollStyle = Style().Foreground("246").PaddingLeft(1);
const Style tabStatusStyle = Style().Foreground("244");
// Differs from paneFocusedStyle in the border colour alone, so moving the focus does not shift the
// layout.
const Style paneStyle =
    Style().Border(term::kNormalBorder).BorderForeground("240").Padding(0, 1).MarginRight(1);
const Style paneFocusedStyle =
    Style().Border(term::kNormalBorder).BorderForeground("42").Padding(0, 1).MarginRight(1);
const Style dimStyle = Style().Foreground("240").Faint();
const Style itemStyle = Style().PaddingLeft(2);
// Indented one column less than itemStyle: the texts line up when a one-column mark goes before
// the selected one.
const Style selectedItemStyle = Style().PaddingLeft(1).Foreground("42");
const Style labelStyle = Style().Foreground("241");
const Style valueStyle = Style().Foreground("250");
const Style boxStyle = Style().Border(term::kRoundedBorder).BorderForeground("62");

}  // namespace quirn::tui
