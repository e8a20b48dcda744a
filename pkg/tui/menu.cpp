/*
 * Draws the main menu and turns its keys into a moved highlight, a change of screen or the end of
 * the run. updateMainMenu moves mainMenuIndex over mainMenuItems and, on enter or right, hands the
 * highlighted text to openEntry, which answers with the command the new screen starts with.
 * viewMainMenu reads the same two fields, so a moved highlight shows at the next drawing.
 */
#include "pkg/tui/menu.h"

#include "pkg/term/style.h"
#include "pkg/tui/ask.h"
#include "pkg/tui/episodes.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/project_tree.h"
#include "pkg/tui/status.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {
namespace {

// The product's name in block letters with their shadows.
constexpr const char* kBanner =
    " ██████╗ ██╗   ██╗██╗██████╗ ███╗   ██╗\n"
    "██╔═══██╗██║   ██║██║██╔══██╗████╗  ██║\n"
    "██║   ██║██║   ██║██║██████╔╝██╔██╗ ██║\n"
    "██║▄▄ ██║██║   ██║██║██╔══██╗██║╚██╗██║\n"
    "╚██████╔╝╚██████╔╝██║██║  ██║██║ ╚████║\n"
    " ╚══▀▀═╝  ╚═════╝ ╚═╝╚═╝  ╚═╝╚═╝  ╚═══╝";

// Matches an entry by its text, not its place, so entries can be added or reordered without a
// change here. A text renamed in mainMenuItems must be renamed here as well, or it falls through
// to the null command.
Cmd openEntry(Model& m, const std::string& entry) {
  if (entry == "Browse Exchanges") return switchToExchanges(m);
  if (entry == "Browse File History") return switchToGlobalHistory(m);
  if (entry == "Project Time-Travel") return switchToProjectTree(m);
  if (entry == "Show Service Status") {
    m.view = kServiceStatusView;
    m.autoRefresh = true;
    // Together with the cleared refreshError this drops what an earlier visit's refresh left
    // behind.
    m.lastRefresh = base::kZeroTime;
    m.refreshError.reset();
    return term::Batch(fetchServiceStatusCmd(m), armTick(m), armPulse(m));
  }
  if (entry == "Exit") {
    m.quitting = true;
    return term::Quit();
  }
  if (entry == "Ask Quirn") {
    m.view = kAskView;
    m.err.reset();
    m.status.clear();
    return initAskView(m);
  }
  if (entry == "Episode Workspaces") return switchToEpisodes(m);
  if (entry == "Browse Decision Timeline") return switchToTimeline(m);
  return nullptr;
}

}  // namespace

std::string viewMainMenu(const Model& m) {
  static const term::Style kBannerStyle = term::Style().Bold().Foreground("42").MarginLeft(2);
  static const term::Style kTitle = term::Style().Bold().MarginLeft(2);
  static const term::Style kLine = term::Style().MarginLeft(2);
  static const term::Style kSelected = term::Style().Bold().Foreground("42");
  static const term::Style kHelp = term::Style().Foreground("240").MarginLeft(2).MarginTop(2);
  std::string out = kBannerStyle.Render(kBanner) + "\n\n";
  out += kTitle.Render("Quirn Version Control") + "\n\n";
  for (size_t i = 0; i < m.mainMenuItems.size(); ++i) {
    const std::string& entry = m.mainMenuItems[i];
    // Both prefixes are two columns wide, so the texts stay aligned when the highlight moves.
    const std::string line =
        static_cast<int>(i) == m.mainMenuIndex ? "→ " + kSelected.Render(entry) : "  " + entry;
    out += kLine.Render(line) + "\n";
  }
  out += kHelp.Render("↑/↓ Navigate • Enter Select • q/Esc Quit");
  return out;
}

Cmd updateMainMenu(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyUp)) {
    if (m.mainMenuIndex > 0) --m.mainMenuIndex;
    return nullptr;
  }
  if (term::Matches(key, keyDown)) {
    // With eight entries the index stops at 7; with an empty list 0 + 1 < 0 fails and it stays at
    // 0.
    if (m.mainMenuIndex + 1 < static_cast<int>(m.mainMenuItems.size())) ++m.mainMenuIndex;
    return nullptr;
  }
  if (term::Matches(key, keyBack, keyLeft)) {
    m.quitting = true;
    return term::Quit();
  }
  if (term::Matches(key, keyEnter, keyRight)) {
    // An empty list, or an index set outside the list, must not reach the subscript below.
    if (m.mainMenuIndex < 0 || m.mainMenuIndex >= static_cast<int>(m.mainMenuItems.size())) {
      return nullptr;
    }
    return openEntry(m, m.mainMenuItems[m.mainMenuIndex]);
  }
  return nullptr;
}

}  // namespace quirn::tui
