// The row of episode tabs at the top of the episode workspace: pinned
// episodes first, then the others in the daemon's order, then the pseudo tab
// that opens the episode picker. It scrolls sideways when the tabs do not
// fit, marks the active and the previewed episode, pins episodes (kept in
// the user's settings) and switches quickly with "ctrl+1" to "ctrl+9" or
// "alt+1" to "alt+9".
//
// It talks to the workspace only through the messages below.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/episode/metadata.h"
#include "pkg/term/msg.h"

namespace quirn::tui {

// A tab was chosen: enter, or a quick switch (FromQuick).
struct episodeTabActivatedMsg {
  std::string Name;
  bool FromQuick = false;
};
// Enter on the "All Episodes" tab.
struct episodeTabOpenPickerMsg {};
struct episodeTabPinnedMsg {
  std::string Name;
  bool Pinned = false;
};
// The pinned names read from the user's settings at start.
struct pinnedEpisodesLoadedMsg {
  std::vector<std::string> Names;
};

// The name of the pseudo tab in `order`; always the last tab.
inline constexpr std::string_view kAllEpisodesTab = "__all_episodes__";

class EpisodeTabBar {
 public:
  // Reads the pinned names and answers pinnedEpisodesLoadedMsg.
  term::Cmd Init() const;
  // Window sizes, the pinned names and keys.
  term::Cmd Update(const term::Msg& msg);
  std::string View();

  void SetWidth(int w);
  // The previewed episode is `preview`, or `active` when that is empty.
  void SetEpisodes(std::vector<episode::Metadata> list, const std::string& active,
                   const std::string& preview);
  void SetPreview(const std::string& name);
  // The focused tab's episode; empty on the "All Episodes" tab.
  std::string Current() const;
  void Status(std::string text) { status = std::move(text); }
  void ClearStatus() { status.clear(); }

  term::Cmd togglePin();
  term::Cmd activateQuickSwitch(std::string_view key);
  std::string renderTab(int position) const;
  void rebuildOrder();
  void ensureScroll();
  int visibleEnd() const;
  std::vector<std::string> sortedPinned() const;
  void applyPinned(const std::vector<std::string>& names);

  int width = 0;  // 0 or less: 80
  std::vector<episode::Metadata> episodes;
  std::string activeEpisode;
  std::string previewEpisode;
  int focusIndex = 0;
  int scrollOffset = 0;
  std::vector<std::string> order;
  std::set<std::string> pinnedSet;
  bool loadedPinned = false;
  std::string status;

 private:
  int effectiveWidth() const { return width > 0 ? width : 80; }
  void syncFocusToPreview();
  int tabWidth(int position) const;
  // The first position from scrollOffset whose tab no longer fits in
  // `available` cells, or the position after the focused tab when that is
  // reached.
  int scrollEnd(int available) const;
};

// The pinned names from the user's settings; none when they cannot be read.
std::vector<std::string> loadPinnedEpisodes();
// Writes the pinned names (sorted) into the user's settings, changing
// nothing else there.
Status savePinnedEpisodes(const std::vector<std::string>& names);

// The tab position (from 0) a quick-switch key names, else -1.
int quickSwitchPosition(std::string_view key);

}  // namespace quirn::tui
