// The list: selectable items drawn by a delegate, in pages, with an
// optional filter typed into the list's own text input.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/term/binding.h"
#include "pkg/term/msg.h"
#include "pkg/term/style.h"
#include "pkg/term/textinput.h"

namespace quirn::term {

// One row of a list. Items are immutable and shared between copies of the
// list; a delegate tells its own kinds apart with dynamic_cast.
class Item {
 public:
  virtual ~Item() = default;
  virtual std::string Title() const { return ""; }
  virtual std::string Description() const { return ""; }
  // The text the filter searches.
  virtual std::string FilterValue() const = 0;
};
using ItemPtr = std::shared_ptr<const Item>;

// An item of three texts; the filter value is the title unless given.
class TextItem final : public Item {
 public:
  explicit TextItem(std::string title, std::string description = "", std::string filter = "")
      : title_(std::move(title)),
        description_(std::move(description)),
        filter_(filter.empty() ? title_ : std::move(filter)) {}
  std::string Title() const override { return title_; }
  std::string Description() const override { return description_; }
  std::string FilterValue() const override { return filter_; }

 private:
  std::string title_, description_, filter_;
};

class List;

// How a list draws its rows. The list reserves Height() + Spacing() rows
// per item when it divides its height into pages, writes Spacing() empty
// lines between items, and draws each row with Render, which writes no line
// break after it.
class ItemDelegate {
 public:
  virtual ~ItemDelegate() = default;
  virtual int Height() const = 0;
  virtual int Spacing() const = 0;
  // Sees every message the list's Update gets, with the list it works on.
  virtual Cmd Update(const Msg& msg, List& list) const = 0;
  // `index` is the item's place among the visible (filtered) items; it is
  // the selected one when it equals list.Index().
  virtual void Render(std::string& writer, const List& list, int index, const Item& item) const = 0;
};

// The standard two-line delegate: the title, then the description in a
// dimmer colour (an empty line when there is none); height 2, spacing 1;
// the selected row marked by a bar on its left and the selection colour.
// Both lines are cut to the list's width with "…".
class DefaultDelegate final : public ItemDelegate {
 public:
  int Height() const override { return ShowDescription ? 2 : 1; }
  int Spacing() const override { return 1; }
  Cmd Update(const Msg&, List&) const override { return nullptr; }
  void Render(std::string& writer, const List& list, int index, const Item& item) const override;

  bool ShowDescription = true;
  Style NormalTitle = Style().Foreground("252").PaddingLeft(2);
  Style NormalDesc = Style().Foreground("244").PaddingLeft(2);
  Style SelectedTitle = Style()
                            .Border(kNormalBorder, false, false, false, true)
                            .BorderForeground("42")
                            .Foreground("42")
                            .PaddingLeft(1);
  Style SelectedDesc = SelectedTitle.Foreground("35");
};

enum class FilterState {
  kUnfiltered,     // all items shown
  kFiltering,      // the filter input is open and takes every key
  kFilterApplied,  // the filter is in force, the input closed
};

struct ListKeyMap {
  Binding CursorUp{{"up", "k"}, {"↑/k", "up"}};
  Binding CursorDown{{"down", "j"}, {"↓/j", "down"}};
  Binding PrevPage{{"left", "h", "pgup"}, {"←/h/pgup", "prev page"}};
  Binding NextPage{{"right", "l", "pgdown"}, {"→/l/pgdn", "next page"}};
  Binding GoToStart{{"home", "g"}, {"g/home", "go to start"}};
  Binding GoToEnd{{"end", "G"}, {"G/end", "go to end"}};
  Binding Filter{{"/"}, {"/", "filter"}};
  Binding ClearFilter{{"esc"}, {"esc", "clear filter"}};
  Binding CancelWhileFiltering{{"esc"}, {"esc", "cancel"}};
  Binding AcceptWhileFiltering{{"enter"}, {"enter", "apply filter"}};
};

struct Paginator {
  int Page = 0;
  int PerPage = 1;
  int TotalPages = 1;
};

// A value: copies share the items; Update returns the next list. The list
// has no quit key and draws no help: the screens own both. Its text goes
// out as given, so callers sanitise recorded text first.
//
// Layout, top to bottom: the title line (or the filter input while it is
// open), the status line (the item count, or the filtered count, and the
// page dots when there is more than one page; with the status bar hidden
// only the dots), then the items of the current page. Items per page:
// ⌊rows left ÷ (delegate height + spacing)⌋, at least 1.
class List {
 public:
  List(std::vector<ItemPtr> items, std::shared_ptr<const ItemDelegate> delegate, int width,
       int height);

  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  // New items; the selection stays where it was, kept in range, and a
  // filter in force is applied to them.
  void SetItems(std::vector<ItemPtr> items);
  const std::vector<ItemPtr>& Items() const { return *items_; }
  // The items shown: all of them, or those the filter keeps.
  std::vector<ItemPtr> VisibleItems() const;

  // The selected item's place among the visible items: page × per page + cursor.
  int Index() const { return page_ * PerPage() + cursor_; }
  // The cursor's row on the current page.
  int Cursor() const { return cursor_; }
  // The selected item, or null when nothing is shown.
  ItemPtr SelectedItem() const;
  // Selects the visible item at `index` (kept in range), on its page.
  void Select(int index);
  term::Paginator Paginator() const;

  term::FilterState FilterState() const { return filter_state_; }
  std::string FilterValue() const { return filter_input_.Value(); }
  // Back to all items, the filter emptied and closed.
  void ResetFilter();

  // Keys by KeyMap: while the filter is open every key goes to it ("esc"
  // clears it, "enter" applies it; each change narrows the items at once);
  // otherwise the cursor and page keys, "/" to open the filter (when
  // FilteringEnabled) and "esc" to clear an applied filter. Every message
  // also goes to the delegate.
  std::pair<List, Cmd> Update(const Msg& msg) const;
  std::string View() const;

  std::string Title;
  Style TitleStyle = Style().Bold();
  bool ShowTitle = true;
  bool ShowStatusBar = true;
  bool FilteringEnabled = true;
  Style StatusStyle = Style().Foreground("244");
  Style ActiveDotStyle = Style().Foreground("252");
  Style InactiveDotStyle = Style().Foreground("238");
  ListKeyMap KeyMap;

 private:
  struct Layout {
    bool title_line = false;
    bool status_line = false;
    int per_page = 1;
    int total_pages = 1;
  };
  Layout ComputeLayout() const;
  int VisibleCount() const;
  int PerPage() const { return ComputeLayout().per_page; }
  int ItemsOnPage(int page) const;
  // The item of items_ at a visible position.
  const ItemPtr& VisibleAt(int index) const;
  void ApplyFilter();
  void KeepInRange();
  void UpdateFiltering(const KeyMsg* key, const Msg& msg, std::vector<Cmd>& cmds);

  std::shared_ptr<const std::vector<ItemPtr>> items_;
  // Lower-cased filter values of items_, made once per item list.
  std::shared_ptr<const std::vector<std::string>> lowered_;
  std::shared_ptr<const ItemDelegate> delegate_;
  // Indices into items_ of the items the filter keeps.
  std::shared_ptr<const std::vector<int>> filtered_;
  term::FilterState filter_state_ = term::FilterState::kUnfiltered;
  TextInput filter_input_;
  int width_ = 0;
  int height_ = 0;
  int page_ = 0;
  int cursor_ = 0;
};

}  // namespace quirn::term
