/*
 * Turns one list item into styled text appended to the caller's string, picking the style by
 * comparing the row with the list's selection.
 */
#include "pkg/tui/delegate.h"

#include "pkg/term/style.h"
#include "pkg/tui/styles.h"

namespace quirn::tui {

void itemDelegate::Render(std::string& writer, const term::List& list, int index,
                          const term::Item& item) const {
  if (dynamic_cast<const rowItem*>(&item) == nullptr) return;
  std::string text = item.Title();
  if (const std::string desc = item.Description(); !desc.empty()) {
    static const term::Style kDescription = term::Style().Foreground("240");
    // Styled before the outer Render, so the grey sits inside the row's own colour.
    text += "\n  " + kDescription.Render(desc);
  }
  if (index == list.Index()) {
    writer += selectedItemStyle.Render("→ " + text);
  } else {
    writer += itemStyle.Render(text);
  }
}

}  // namespace quirn::tui
