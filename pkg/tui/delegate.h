// The row renderer of the UI's selectable lists: a title line and, when
// there is one, an indented description; the selected row "→ " and green.
#pragma once

#include <string>

#include "pkg/term/list.h"

namespace quirn::tui {

// The kinds of item the delegate draws (the exchange browser's rows derive
// from it); any other kind of item draws as an empty row.
class rowItem : public term::Item {};

class itemDelegate final : public term::ItemDelegate {
 public:
  int Height() const override { return 3; }
  int Spacing() const override { return 0; }
  term::Cmd Update(const term::Msg&, term::List&) const override { return nullptr; }
  void Render(std::string& writer, const term::List& list, int index,
              const term::Item& item) const override;
};

}  // namespace quirn::tui
