/*
 * Keeps a selection and a text filter over a set of items, and draws the page the selection is on.
 * Positions count the visible items; VisibleAt turns them into items, through filtered_ when a
 * filter is open or applied. The selection is stored as page_ and cursor_, while the page size is
 * worked out anew by ComputeLayout, so a change of items, size or filter must bring both back into
 * range. Update works on a copy and returns it; the vectors are shared between copies, and are
 * replaced rather than changed.
 */
#include "pkg/term/list.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

#include "pkg/term/layout.h"
#include "pkg/term/utf8.h"
#include "pkg/term/width.h"

namespace quirn::term {
namespace {

// Lower case for matching without regard to case, by code point.
std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    const base::DecodedRune rune = base::DecodeRune(text.substr(i));
    AppendUtf8(out,
               static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune.rune))));
    i += rune.size;
  }
  return out;
}

// Entry i belongs to items[i], and ApplyFilter relies on that for its indices. So this has to run
// after null items are erased and before the items are moved away.
std::shared_ptr<const std::vector<std::string>> LowerAll(const std::vector<ItemPtr>& items) {
  auto lowered = std::make_shared<std::vector<std::string>>();
  lowered->reserve(items.size());
  for (const ItemPtr& item : items) lowered->push_back(item ? Lower(item->FilterValue()) : "");
  return lowered;
}

}  // namespace

void DefaultDelegate::Render(std::string& writer, const List& list, int index,
                             const Item& item) const {
  const bool selected = index == list.Index();
  const Style& title_style = selected ? SelectedTitle : NormalTitle;
  const Style& desc_style = selected ? SelectedDesc : NormalDesc;
  std::string title = item.Title();
  std::string desc = item.Description();
  // Both texts are cut to the room the title's style leaves. With no room left they are written
  // uncut.
  const int room = list.Width() - title_style.HorizontalFrameSize();
  if (room > 0) {
    title = Truncate(title, room, "…");
    desc = Truncate(desc, room, "…");
  }
  writer += title_style.Render(title);
  if (ShowDescription) {
    writer += '\n';
    writer += desc_style.Render(desc);
  }
}

// Null items are erased because View dereferences what it draws. SetSize comes last, as it
// measures the prompt and counts the items, so both must be in place.
List::List(std::vector<ItemPtr> items, std::shared_ptr<const ItemDelegate> delegate, int width,
           int height)
    : delegate_(delegate ? std::move(delegate) : std::make_shared<const DefaultDelegate>()),
      width_(std::max(width, 0)),
      height_(std::max(height, 0)) {
  std::erase(items, nullptr);
  lowered_ = LowerAll(items);
  items_ = std::make_shared<const std::vector<ItemPtr>>(std::move(items));
  filtered_ = std::make_shared<const std::vector<int>>();
  filter_input_.Prompt = "Filter: ";
  filter_input_.CharLimit = 100;
  SetSize(width_, height_);
}

void List::SetSize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  // At width 40, the 8 cells of "Filter: " and 1 more leave 31 for the text.
  filter_input_.Width = std::max(width_ - StringWidth(filter_input_.Prompt) - 1, 0);
  KeepInRange();
}

void List::SetItems(std::vector<ItemPtr> items) {
  std::erase(items, nullptr);
  lowered_ = LowerAll(items);
  items_ = std::make_shared<const std::vector<ItemPtr>>(std::move(items));
  // filtered_ still holds indices into the old items, so it is rebuilt before anything counts or
  // reads through it; otherwise VisibleAt could reach past the end of a shorter list.
  if (filter_state_ != term::FilterState::kUnfiltered) ApplyFilter();
  KeepInRange();
}

int List::VisibleCount() const {
  return filter_state_ == term::FilterState::kUnfiltered ? static_cast<int>(items_->size())
                                                         : static_cast<int>(filtered_->size());
}

// Doesn't check the index: callers keep it from 0 to VisibleCount() - 1.
const ItemPtr& List::VisibleAt(int index) const {
  const auto i = static_cast<size_t>(index);
  return filter_state_ == term::FilterState::kUnfiltered
             ? (*items_)[i]
             : (*items_)[static_cast<size_t>((*filtered_)[i])];
}

std::vector<ItemPtr> List::VisibleItems() const {
  std::vector<ItemPtr> out;
  const int n = VisibleCount();
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(VisibleAt(i));
  return out;
}

// With height 10, a title, the status bar and 3 rows per item, 8 rows are left and a page holds 2
// items; 7 items then make (7 + 2 - 1) / 2 = 4 pages.
List::Layout List::ComputeLayout() const {
  Layout layout;
  // The filter input takes the title's line, so the line is there while typing even if ShowTitle
  // is off.
  layout.title_line = ShowTitle || filter_state_ == term::FilterState::kFiltering;
  int rows = height_ - (layout.title_line ? 1 : 0);
  // At least 1, because it is used as a divisor and a delegate may return 0 for both.
  const int per_item = std::max(delegate_->Height() + delegate_->Spacing(), 1);
  const int count = VisibleCount();
  auto pages = [&](int per_page) { return std::max((count + per_page - 1) / per_page, 1); };
  layout.status_line = ShowStatusBar;
  if (layout.status_line) --rows;
  layout.per_page = std::max(rows / per_item, 1);
  // Without a status bar the page dots need a line of their own.
  if (!layout.status_line && pages(layout.per_page) > 1) {
    layout.status_line = true;
    // The dots cost a row, so the page size is worked out again. It can only shrink, so there is
    // still more than one page and the line stays needed.
    layout.per_page = std::max((rows - 1) / per_item, 1);
  }
  layout.total_pages = pages(layout.per_page);
  return layout;
}

int List::ItemsOnPage(int page) const {
  const int per_page = PerPage();
  return std::clamp(VisibleCount() - page * per_page, 0, per_page);
}

term::Paginator List::Paginator() const {
  const Layout layout = ComputeLayout();
  return {page_, layout.per_page, layout.total_pages};
}

ItemPtr List::SelectedItem() const {
  const int index = Index();
  if (index < 0 || index >= VisibleCount()) return nullptr;
  return VisibleAt(index);
}

// Index 7 at 3 per page becomes page 2, cursor 1. With nothing visible both become 0.
void List::Select(int index) {
  const int count = VisibleCount();
  const int per_page = PerPage();
  index = std::clamp(index, 0, std::max(count - 1, 0));
  page_ = index / per_page;
  cursor_ = index % per_page;
}

// The page is settled first because the cursor's limit depends on how many items that page holds.
// An empty list still has one page, so both end at 0.
void List::KeepInRange() {
  const Layout layout = ComputeLayout();
  page_ = std::clamp(page_, 0, layout.total_pages - 1);
  cursor_ = std::clamp(cursor_, 0, std::max(ItemsOnPage(page_) - 1, 0));
}

// Indices come out in item order, and an empty needle keeps everything. The page and the cursor
// are left to the caller.
void List::ApplyFilter() {
  const std::string needle = Lower(filter_input_.Value());
  auto kept = std::make_shared<std::vector<int>>();
  const auto& lowered = *lowered_;
  for (size_t i = 0; i < lowered.size(); ++i) {
    if (needle.empty() || lowered[i].find(needle) != std::string::npos) {
      kept->push_back(static_cast<int>(i));
    }
  }
  filtered_ = std::move(kept);
}

// The state changes before KeepInRange, which then counts the full list.
void List::ResetFilter() {
  filter_state_ = term::FilterState::kUnfiltered;
  filter_input_.Reset();
  filter_input_.Blur();
  filtered_ = std::make_shared<const std::vector<int>>();
  KeepInRange();
}

// key is null for a paste, which goes straight to the input. Cancel and accept are tested first,
// so the input doesn't see those keys.
void List::UpdateFiltering(const KeyMsg* key, const Msg& msg, std::vector<Cmd>& cmds) {
  if (key != nullptr && Matches(*key, KeyMap.CancelWhileFiltering)) {
    ResetFilter();
    return;
  }
  if (key != nullptr && Matches(*key, KeyMap.AcceptWhileFiltering)) {
    filter_input_.Blur();
    // Accepting an empty text closes the filter, so kFilterApplied is set only when there is a
    // text to search for.
    if (filter_input_.Value().empty()) {
      ResetFilter();
    } else {
      filter_state_ = term::FilterState::kFilterApplied;
      KeepInRange();
    }
    return;
  }
  auto [input, cmd] = filter_input_.Update(msg);
  filter_input_ = std::move(input);
  cmds.push_back(std::move(cmd));
  // If the input reports no change, the selection stays; a new text starts again at the first
  // match.
  if (filter_input_.Changed()) {
    ApplyFilter();
    page_ = 0;
    cursor_ = 0;
  }
}

std::pair<List, Cmd> List::Update(const Msg& msg) const {
  List next = *this;
  std::vector<Cmd> cmds;
  const auto* key = msg.As<KeyMsg>();
  if (filter_state_ == term::FilterState::kFiltering && (key != nullptr || msg.Is<PasteMsg>())) {
    next.UpdateFiltering(key, msg, cmds);
  } else if (key != nullptr) {
    const int per_page = PerPage();
    const int pages = ComputeLayout().total_pages;
    const int on_page = ItemsOnPage(page_);
    if (Matches(*key, KeyMap.CursorUp)) {
      if (next.cursor_ > 0) {
        --next.cursor_;
      } else if (next.page_ > 0) {
        --next.page_;
        // A page before the current one is full, so its last row is per_page - 1.
        next.cursor_ = per_page - 1;
      }
    } else if (Matches(*key, KeyMap.CursorDown)) {
      if (next.cursor_ < on_page - 1) {
        ++next.cursor_;
      } else if (next.page_ < pages - 1) {
        ++next.page_;
        next.cursor_ = 0;
      }
    } else if (Matches(*key, KeyMap.PrevPage)) {
      if (next.page_ > 0) --next.page_;
      next.KeepInRange();
    } else if (Matches(*key, KeyMap.NextPage)) {
      if (next.page_ < pages - 1) ++next.page_;
      next.KeepInRange();
    } else if (Matches(*key, KeyMap.GoToStart)) {
      next.page_ = 0;
      next.cursor_ = 0;
    } else if (Matches(*key, KeyMap.GoToEnd)) {
      next.page_ = pages - 1;
      next.cursor_ = std::max(next.ItemsOnPage(next.page_) - 1, 0);
    } else if (FilteringEnabled && Matches(*key, KeyMap.Filter)) {
      // While unfiltered, filtered_ is empty, so it is filled before the new state makes
      // VisibleCount use it. An applied filter keeps its matches, and its text for further
      // editing.
      if (next.filter_state_ == term::FilterState::kUnfiltered) next.ApplyFilter();
      next.filter_state_ = term::FilterState::kFiltering;
      next.filter_input_.Focus();
      next.filter_input_.CursorEnd();
      next.KeepInRange();
    } else if (filter_state_ == term::FilterState::kFilterApplied &&
               Matches(*key, KeyMap.ClearFilter)) {
      next.ResetFilter();
    }
  }
  // The delegate comes last and gets next itself, so it sees the new selection and may change the
  // list that is returned.
  cmds.push_back(delegate_->Update(msg, next));
  return {std::move(next), Batch(std::move(cmds))};
}

std::string List::View() const {
  const Layout layout = ComputeLayout();
  std::string out;
  int lines = 0;
  auto new_line = [&] {
    if (lines++ > 0) out += '\n';
  };
  if (layout.title_line) {
    new_line();
    out += filter_state_ == term::FilterState::kFiltering ? filter_input_.View()
                                                          : TitleStyle.Render(Title);
  }
  const int count = VisibleCount();
  if (layout.status_line) {
    new_line();
    std::string status;
    if (ShowStatusBar) {
      const int total = static_cast<int>(items_->size());
      if (filter_state_ == term::FilterState::kUnfiltered) {
        status =
            count == 0 ? "No items" : fmt::format("{} {}", count, count == 1 ? "item" : "items");
      } else {
        status = fmt::format("{} of {} {}", count, total, total == 1 ? "item" : "items");
      }
      status = StatusStyle.Render(status);
    }
    if (layout.total_pages > 1) {
      std::string dots;
      // Dots while they fit; else "page/pages".
      if (layout.total_pages * 1 + StringWidth(status) + 2 <= std::max(width_, 1)) {
        // With "12 items" and 5 pages the line needs 8 + 2 + 5 = 15 cells, the 2 being the blanks
        // before the dots; a narrower list shows "1/5" on the first page.
        for (int p = 0; p < layout.total_pages; ++p) {
          dots += p == page_ ? ActiveDotStyle.Render("●") : InactiveDotStyle.Render("○");
        }
      } else {
        dots = ActiveDotStyle.Render(fmt::format("{}/{}", page_ + 1, layout.total_pages));
      }
      status += status.empty() ? dots : "  " + dots;
    }
    out += status;
  }

  new_line();
  if (count == 0) {
    out += StatusStyle.Render("No items.");
  } else {
    const int first = page_ * layout.per_page;
    const int last = std::min(first + layout.per_page, count);
    // One break ends the item's last line and the others make the empty lines, so spacing 1 gives
    // two breaks.
    const std::string gap(static_cast<size_t>(delegate_->Spacing() + 1), '\n');
    for (int i = first; i < last; ++i) {
      if (i > first) out += gap;
      delegate_->Render(out, *this, i, *VisibleAt(i));
    }
  }
  // Fills a short page up to the list's height; a longer text is not cut. The term:: is needed
  // because the member Height hides the function that counts lines.
  for (int n = term::Height(out); n < height_; ++n) out += '\n';
  return out;
}

}  // namespace quirn::term
