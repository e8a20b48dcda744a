// The decision timeline (9): the project's history as one list of
// sessions (their exchanges nested inside), exchanges, manual changes,
// snapshots and digests, newest first. The model holds the list, its
// filter, the selection down to a row inside an expanded session, the
// digest focus and the picking of sessions or a snapshot range for a new
// digest. It does no I/O and reads no clock: keys that need the daemon or
// another screen answer with a message for the shell.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The timeline is to be fetched again ("n", "d").
struct timelineRefetchMsg {};
// A digest's status is to change ("a": archived, "o": draft).
struct digestStatusUpdateMsg {
  std::string DigestID;
  std::string NewStatus;
};
// A draft digest is to be finalized ("f", "F").
struct digestFinalizeRequestMsg {
  std::string DigestID;
  std::string Title;
};
// A timeline fetch answered, in the daemon's order.
struct timelineMsg {
  std::vector<client::TimelineEntry> entries;
};

struct TimelineModel {
  std::vector<client::TimelineEntry> entries;
  int width = 0;
  int height = 0;
  // The daemon's notice that its LLM features are off; empty while on.
  std::string llmNotice;
  term::TextInput filterInput;
  bool filterMode = false;
  std::string filterValue;
  // Indices into the filtered list; the nested ones into the selected
  // session's exchanges. -1: none.
  int selectedIdx = 0;
  int expandedIdx = -1;
  int selectedNestedIdx = -1;
  int expandedNestedIdx = -1;
  bool sortAscending = false;
  bool showSnapshots = true;
  std::string focusDigestID;
  bool digestSelectionMode = false;
  std::set<std::string> selectedSessionIDs;
  std::string selectedBaselineSnapshotID;
  std::string selectedCurrentSnapshotID;
  bool autoRefresh = true;
  bool refreshing = false;
  base::Time lastRefresh = base::kZeroTime;
  std::optional<Error> refreshError;
  // The wall clock that entry ages and the refresh age are shown against;
  // the shell hands in its own.
  const base::Clock* clock = &base::RealClock();

  // Keys only; every command carries the values of the entry selected
  // when the key was pressed.
  term::Cmd Update(const term::Msg& msg);

  // The entries that pass the filter, in the order of `entries`; only
  // top-level entries are tested.
  std::vector<client::TimelineEntry> getFilteredEntries() const;
  // The filtered entry at selectedIdx (a session when one of its rows is
  // selected), or false.
  std::pair<client::TimelineEntry, bool> SelectedItem() const;
  void SetDimensions(int w, int h);

  // The screen's text: title, filter line, the window of entries around
  // the selection, counts and key hints. Changes nothing.
  std::string ViewWithPulse(int pulseFrame) const;
  std::string View() const { return ViewWithPulse(0); }
  // One entry as its header, information and (expanded) detail lines; the
  // text ends with a connector line unless the entry is the last.
  std::string renderEntry(const client::TimelineEntry& entry, bool isSelected, bool isExpanded,
                          bool isLast) const;

  bool ShowSnapshots() const { return showSnapshots; }
  const std::string& FocusDigestID() const { return focusDigestID; }
  bool InSelectionMode() const { return digestSelectionMode; }
  std::vector<std::string> SelectedSessionIDs() const {
    return {selectedSessionIDs.begin(), selectedSessionIDs.end()};
  }
  const std::string& SelectedBaselineSnapshotID() const { return selectedBaselineSnapshotID; }
  const std::string& SelectedCurrentSnapshotID() const { return selectedCurrentSnapshotID; }
  bool HasSnapshotRangeSelected() const {
    return !selectedBaselineSnapshotID.empty() && !selectedCurrentSnapshotID.empty();
  }
  void SetShowSnapshots(bool on) { showSnapshots = on; }
  void SetFocusDigestID(const std::string& id) { focusDigestID = id; }
  void ClearSelection();

 private:
  term::Cmd handleFilterKey(const term::KeyMsg& key);
  void moveUp();
  void moveDown();
  // pgup/pgdown, home/end and g/G: whole entries, leaving any nested row.
  bool jump(const std::string& key);
  void toggleExpansion();
  void toggleSort();
  void snapshotRangeStep(const std::string& id);
  // Clamps selectedIdx into a non-empty filtered list of `n`; false when
  // the list is empty.
  bool clampSelection(int n);
};

TimelineModel NewTimelineModel(std::vector<client::TimelineEntry> entries, int width, int height);

// Whether `entry` passes the lower-cased filter `needle`.
bool timelineEntryMatches(const client::TimelineEntry& entry, const std::string& needle);

// timeline.get with the timeline's fixed request and, taken now, the
// model's snapshot flag and digest focus (snapshots and no focus before
// any model): timelineMsg or errMsg.
Cmd fetchTimelineCmd(const Model& m);

Cmd switchToTimeline(Model& m);
Cmd updateTimeline(Model& m, const term::KeyMsg& key);
std::string viewTimeline(const Model& m);
bool timelineHasTextFocus(const Model& m);
// The timeline's size and its filter's width follow the window.
void resizeTimeline(Model& m);

// The shell's messages for the timeline, in whatever screen is shown.
Cmd handleTimelineMsg(Model& m, const timelineMsg& msg);
Cmd handleTimelineRefetchMsg(Model& m, const timelineRefetchMsg& msg);
// Screen 9's refresh tick: a fetch unless one runs, and the next tick,
// while auto-refresh is on.
Cmd timelineTick(Model& m);
// Whether screen 9 keeps its pulse going.
bool timelinePulses(const Model& m);
// An error on screen 9 ends the refresh that was running.
void timelineError(Model& m, const Error& err);

}  // namespace quirn::tui
