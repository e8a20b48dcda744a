/*
 * Turns window sizes, loaded pins and keys into focus moves, pin changes and messages for the
 * workspace, and draws the tabs that fit. The name list in order is derived by rebuildOrder from
 * the episodes and the pinned set, and focusIndex and scrollOffset are positions in it. Code that
 * moves the focus or changes the list or the width then runs ensureScroll, which brings the
 * focused tab back into the drawn range. The pins arrive later than the first frame may: Init's
 * command reads them, and Update hands the answer to applyPinned.
 */
#include "pkg/tui/episode_tab_bar.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/service/global_config.h"
#include "pkg/term/binding.h"
#include "pkg/term/layout.h"
#include "pkg/term/style.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/styles.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

constexpr std::string_view kAllEpisodesLabel = "[+] All Episodes";
constexpr size_t kLabelLongerThan = 24;
constexpr size_t kLabelKeep = 21;

}  // namespace

term::Cmd EpisodeTabBar::Init() const {
  // The settings are read when the returned command runs, not in Init itself, and the result comes
  // back through Update as a message.
  return [](const base::Context&) -> term::Msg {
    return pinnedEpisodesLoadedMsg{loadPinnedEpisodes()};
  };
}

term::Cmd EpisodeTabBar::Update(const term::Msg& msg) {
  if (const auto* size = msg.As<term::WindowSizeMsg>()) {
    // A width of 0 or less is ignored, so the last usable width stays.
    if (size->Width > 0) {
      width = size->Width;
      ensureScroll();
    }
    return nullptr;
  }
  if (const auto* loaded = msg.As<pinnedEpisodesLoadedMsg>()) {
    applyPinned(loaded->Names);
    return nullptr;
  }
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  if (width <= 0) width = 80;
  const int count = static_cast<int>(order.size());
  if (term::Matches(*key, keyLeft)) {
    if (focusIndex > 0) {
      --focusIndex;
      ensureScroll();
    }
    return nullptr;
  }
  if (term::Matches(*key, keyRight)) {
    if (focusIndex < count - 1) {
      ++focusIndex;
      ensureScroll();
    }
    return nullptr;
  }
  if (key->Key == "enter") {
    // Before the first rebuildOrder the list is empty while focusIndex is already 0, so the index
    // has to be checked.
    if (focusIndex < 0 || focusIndex >= count) return nullptr;
    const std::string& name = order[static_cast<size_t>(focusIndex)];
    if (name == kAllEpisodesTab) return term::Emit(episodeTabOpenPickerMsg{});
    return term::Emit(episodeTabActivatedMsg{name, false});
  }
  if (key->Key == "ctrl+p") return togglePin();
  if (quickSwitchPosition(key->Key) >= 0) return activateQuickSwitch(key->Key);
  return nullptr;
}

void EpisodeTabBar::SetWidth(int w) {
  if (w > 0) width = w;
  ensureScroll();
}

void EpisodeTabBar::SetEpisodes(std::vector<episode::Metadata> list, const std::string& active,
                                const std::string& preview) {
  episodes = std::move(list);
  activeEpisode = active;
  previewEpisode = preview.empty() ? active : preview;
  rebuildOrder();
}

void EpisodeTabBar::SetPreview(const std::string& name) {
  // An empty name keeps the previous preview, but the focus still returns to that episode's tab.
  if (!name.empty()) previewEpisode = name;
  syncFocusToPreview();
}

void EpisodeTabBar::syncFocusToPreview() {
  if (previewEpisode.empty()) return;
  const auto it = std::ranges::find(order, previewEpisode);
  // A previewed episode that has no tab leaves the focus where it was.
  if (it == order.end()) return;
  focusIndex = static_cast<int>(it - order.begin());
  ensureScroll();
}

std::string EpisodeTabBar::Current() const {
  if (focusIndex < 0 || focusIndex >= static_cast<int>(order.size())) return "";
  const std::string& name = order[static_cast<size_t>(focusIndex)];
  return name == kAllEpisodesTab ? "" : name;
}

// Flips the pin of the focused episode, saves the whole set and reports the new state. The list in
// order is not rebuilt here, so the tab keeps its place until rebuildOrder next runs.
term::Cmd EpisodeTabBar::togglePin() {
  const std::string name = Current();
  if (name.empty()) return nullptr;
  // The set is saved whole: pins still on their way from the settings file
  // would be written over, so they are read first.
  if (!loadedPinned) {
    for (std::string& pinned : loadPinnedEpisodes()) {
      if (!pinned.empty()) pinnedSet.insert(std::move(pinned));
    }
    loadedPinned = true;
  }
  bool pinned = false;
  // The erase doubles as the test: it removes nothing when the name was not pinned, and then the
  // name is inserted.
  if (pinnedSet.erase(name) > 0) {
    status = "Unpinned";
  } else {
    pinnedSet.insert(name);
    pinned = true;
    status = "Pinned";
  }
  // The pin stays on screen either way; the note says it was not kept.
  if (auto saved = savePinnedEpisodes(sortedPinned()); !saved) {
    status = fmt::format("Pins not saved: {}", saved.error().message());
  }
  return term::Emit(episodeTabPinnedMsg{name, pinned});
}

// "ctrl+1" … "ctrl+9", and "alt+1" … "alt+9", which terminals that send
// nothing for ctrl with a digit (tmux, xterm) can type: the tab position
// from 0, else -1.
int quickSwitchPosition(std::string_view key) {
  std::string_view digit;
  if (key.starts_with("ctrl+")) {
    digit = key.substr(5);
  } else if (key.starts_with("alt+")) {
    digit = key.substr(4);
  }
  // Exactly one digit from 1 to 9 must follow the prefix: "alt+3" gives 2, while "ctrl+10",
  // "ctrl+0" and a key without either prefix give -1.
  if (digit.size() != 1 || digit[0] < '1' || digit[0] > '9') return -1;
  return digit[0] - '1';
}

term::Cmd EpisodeTabBar::activateQuickSwitch(std::string_view key) {
  const int position = quickSwitchPosition(key);
  if (position < 0) return nullptr;
  if (position >= static_cast<int>(order.size())) return nullptr;
  const std::string& name = order[static_cast<size_t>(position)];
  // Unlike enter, a quick switch onto the "All Episodes" tab does nothing, and the focus stays
  // where it was.
  if (name == kAllEpisodesTab) return nullptr;
  focusIndex = position;
  ensureScroll();
  return term::Emit(episodeTabActivatedMsg{name, true});
}

// The position must lie within order, as it is not checked here.
std::string EpisodeTabBar::renderTab(int position) const {
  const std::string& name = order[static_cast<size_t>(position)];
  const bool focused = position == focusIndex;
  if (name == kAllEpisodesTab) {
    return (focused ? tabActiveStyle : tabStyle).Render(kAllEpisodesLabel);
  }
  // Names come from the daemon: shown escaped, cut on whole characters.
  const std::string label = ui::CutText(ui::RecordedCell(name), kLabelLongerThan, kLabelKeep);
  const bool pinned = pinnedSet.contains(name);
  term::Style style = tabStyle;
  // The active episode is marked whether or not it is the one previewed.
  if (name == activeEpisode) {
    style = tabActiveStyle;
  } else if (name == previewEpisode) {
    style = tabPreviewStyle;
  }
  // Pinned colours the tab, and the focus then wins over both; background,
  // bold and underline of the style below stay.
  if (pinned) style = style.Foreground("214");
  if (focused) style = style.Foreground("230").Background("63").Bold();
  // Both prefixes are two characters long, so pinning does not shift the label.
  return style.Render((pinned ? "* " : "  ") + label);
}

int EpisodeTabBar::tabWidth(int position) const { return term::Width(renderTab(position)); }

// Pinned episodes keep the order of the episode list, not that of the set: with a, b, c and only c
// pinned the tabs are c, a, b, then "All Episodes". A pinned name without an episode gets no tab
// but stays in the set.
void EpisodeTabBar::rebuildOrder() {
  order.clear();
  if (!pinnedSet.empty()) {
    for (const episode::Metadata& ep : episodes) {
      if (pinnedSet.contains(ep.Name)) order.push_back(ep.Name);
    }
  }
  for (const episode::Metadata& ep : episodes) {
    if (!pinnedSet.contains(ep.Name)) order.push_back(ep.Name);
  }
  order.emplace_back(kAllEpisodesTab);
  if (!previewEpisode.empty()) {
    const auto it = std::ranges::find(order, previewEpisode);
    if (it != order.end()) focusIndex = static_cast<int>(it - order.begin());
  }
  ensureScroll();
}

// The first position that overflows the full width, markers not counted, or count when all fit;
// callers use it to decide on the right marker. With three tabs of 30 cells and a width of 80, the
// sums 30, 60, 90 give 2.
int EpisodeTabBar::visibleEnd() const {
  const int w = effectiveWidth();
  const int count = static_cast<int>(order.size());
  int sum = 0;
  for (int i = std::max(scrollOffset, 0); i < count; ++i) {
    sum += tabWidth(i);
    if (sum > w) return i;
  }
  return count;
}

int EpisodeTabBar::scrollEnd(int available) const {
  const int count = static_cast<int>(order.size());
  int sum = 0;
  for (int i = scrollOffset; i < count; ++i) {
    sum += tabWidth(i);
    if (sum > available) {
      // A focused tab too wide even alone: scrolling on would not help.
      return (i == focusIndex && i == scrollOffset) ? i + 1 : i;
    }
    // Once the focused tab fits, the rest does not matter: count lies past any focus and ends the
    // loop in ensureScroll.
    if (i == focusIndex) return count;
  }
  return count;
}

void EpisodeTabBar::ensureScroll() {
  const int count = static_cast<int>(order.size());
  if (count == 0) {
    scrollOffset = 0;
    return;
  }
  focusIndex = std::clamp(focusIndex, 0, count - 1);
  // This also pulls back an offset left beyond the end when the list got shorter, since the focus
  // was clamped just above.
  if (focusIndex < scrollOffset) {
    scrollOffset = focusIndex;
    return;
  }
  // The room the markers leave, taken again at every offset: View draws
  // with the markers of the offset it ends on, and the focused tab must fit
  // there.
  auto available = [&] {
    int a = effectiveWidth();
    // Two cells are set aside for each marker, while View measures the rendered ones; a change to
    // the padding of tabScrollStyle has to be matched here.
    if (scrollOffset > 0) a -= 2;
    if (visibleEnd() < count) a -= 2;
    return a;
  };
  int end = scrollEnd(available());
  // With five tabs of 30 cells, width 80, offset 0 and focus 2, 78 cells hold only two tabs, so
  // the end is 2 and the offset becomes 1. Now both markers leave 76 cells, tabs 1 and 2 take 60,
  // and the loop stops. It ends at the latest when the offset reaches the focus.
  while (scrollOffset < count - 1 && focusIndex >= end) {
    ++scrollOffset;
    end = scrollEnd(available());
  }
}

std::vector<std::string> EpisodeTabBar::sortedPinned() const {
  // A std::set already holds them in byte order.
  return {pinnedSet.begin(), pinnedSet.end()};
}

void EpisodeTabBar::applyPinned(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!name.empty()) pinnedSet.insert(name);
  }
  // Set even when no names came, so togglePin does not read the settings again.
  loadedPinned = true;
  rebuildOrder();
}

std::string EpisodeTabBar::View() {
  // rebuildOrder always appends the "All Episodes" tab, so an empty list means it has not run yet.
  if (order.empty()) return tabStatusStyle.Render("Episode tabs unavailable");
  ensureScroll();
  int available = effectiveWidth();
  const int count = static_cast<int>(order.size());
  std::vector<std::string> parts;
  if (scrollOffset > 0) {
    parts.push_back(tabScrollStyle.Render("◀"));
    available -= term::Width(parts.back());
  }
  std::string right;
  // The right marker is rendered before the tabs so that its room is taken off first, and it joins
  // the row after them.
  if (visibleEnd() < count) {
    right = tabScrollStyle.PaddingLeft(0).PaddingRight(1).Render("▶");
    available -= term::Width(right);
  }
  int sum = 0;
  for (int i = scrollOffset; i < count; ++i) {
    std::string tab = renderTab(i);
    const int w = term::Width(tab);
    // Only whole tabs are drawn; the first that does not fit ends the row.
    if (sum + w > available) break;
    sum += w;
    parts.push_back(std::move(tab));
  }
  if (!right.empty()) parts.push_back(std::move(right));
  std::string row = tabDividerStyle.Render(term::JoinHorizontal(term::VAlign::kTop, parts));
  // The status can hold the error text of a failed save, so it is escaped as the names are.
  if (!status.empty()) row += " " + tabStatusStyle.Render(ui::RecordedCell(status));
  return row;
}

std::vector<std::string> loadPinnedEpisodes() {
  auto loaded = service::LoadGlobalConfig();
  // A failed read, an absent configuration and one without the episode browser section all give an
  // empty list.
  if (!loaded || !loaded->has_value() || !(*loaded)->EpisodeBrowser.has_value()) return {};
  return (*loaded)->EpisodeBrowser->PinnedEpisodes;
}

Status savePinnedEpisodes(const std::vector<std::string>& names) {
  service::EpisodeBrowserPrefs change;
  change.PinnedEpisodes = names;
  return service::UpdateEpisodeBrowserPrefs(change);
}

}  // namespace quirn::tui
