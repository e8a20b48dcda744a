/*
 * Filters the timeline's entries and turns key presses into changes of its selection, expansion,
 * filter and picks. Update gives every key to the filter input while that is being typed in;
 * otherwise it tries the single-character digest, refresh and picking keys, then the list jumps,
 * then movement, expansion and sorting. The indices count positions in the list that
 * getFilteredEntries builds anew on each call, so moveUp, moveDown and toggleExpansion first clamp
 * selectedIdx to its present length. Requests for the daemon leave as messages in the returned
 * command.
 */
#include "pkg/tui/timeline.h"

#include <algorithm>

#include "pkg/base/format.h"
#include "pkg/tui/format.h"
#include "pkg/tui/keys.h"

namespace quirn::tui {
namespace {

using client::TimelineEntry;

// Only the text is lower-cased here, so the needle must arrive in lower case or it can miss. An
// empty text fails even against an empty needle.
bool Has(const std::string& text, const std::string& needle) {
  return !text.empty() && lowerText(text).find(needle) != std::string::npos;
}

bool AnyHas(const std::vector<std::string>& texts, const std::string& needle) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return Has(t, needle); });
}

bool containsFileMatch(const TimelineEntry& e, const std::string& needle) {
  return std::any_of(e.FileChanges.begin(), e.FileChanges.end(),
                     [&](const auto& f) { return Has(f.FilePath, needle); });
}

bool containsEnrichmentMatch(const client::DecisionEnrichment& d, const std::string& needle) {
  return Has(d.Title, needle) || Has(d.Intent, needle) || Has(d.Approach, needle) ||
         Has(d.Impact, needle) || Has(d.Phase, needle) || Has(d.Complexity, needle) ||
         AnyHas(d.Tags, needle);
}

bool containsSessionEnrichmentMatch(const client::SessionEnrichment& s, const std::string& needle) {
  return Has(s.Title, needle) || Has(s.Intent, needle) || Has(s.Approach, needle) ||
         Has(s.Impact, needle) || Has(s.Scope, needle) || AnyHas(s.Technologies, needle) ||
         AnyHas(s.KeyDecisions, needle) || AnyHas(s.Challenges, needle);
}

bool HasNested(const TimelineEntry& e) { return e.Type == "session" && !e.Exchanges.empty(); }

// One character typed, not a named key.
bool SingleCharacter(const std::string& key) {
  // The first character must fill the whole key: "d" and a two-byte "é" pass, while "esc" decodes
  // to one byte of three and fails.
  return !key.empty() && base::DecodeRune(key).size == key.size();
}

}  // namespace

// One matching field is enough. The cards are optional and are tested for presence before they are
// read.
bool timelineEntryMatches(const TimelineEntry& e, const std::string& needle) {
  if (Has(e.UserPrompt, needle) || Has(e.InferredIntent, needle) || Has(e.AgentType, needle) ||
      Has(e.SessionID, needle) || Has(e.SnapshotID, needle) || Has(e.SnapshotTitle, needle) ||
      Has(e.DigestID, needle) || Has(e.DigestTitle, needle) || Has(e.DigestDescription, needle)) {
    return true;
  }
  if (containsFileMatch(e, needle)) return true;
  if (e.Enrichment && containsEnrichmentMatch(*e.Enrichment, needle)) return true;
  return e.SessionEnrichment && containsSessionEnrichmentMatch(*e.SessionEnrichment, needle);
}

TimelineModel NewTimelineModel(std::vector<TimelineEntry> entries, int width, int height) {
  TimelineModel t;
  t.entries = std::move(entries);
  t.width = width;
  t.height = height;
  t.filterInput.Placeholder = "Type to filter timeline...";
  t.filterInput.CharLimit = 100;
  t.filterInput.Width = width - 4;
  t.filterInput.Blur();
  return t;
}

// Returns copies, so callers may keep or move from the result without touching the model. The
// filter is lower-cased once here for all entries.
std::vector<TimelineEntry> TimelineModel::getFilteredEntries() const {
  if (filterValue.empty()) return entries;
  const std::string needle = lowerText(filterValue);
  std::vector<TimelineEntry> out;
  for (const TimelineEntry& e : entries) {
    if (timelineEntryMatches(e, needle)) out.push_back(e);
  }
  return out;
}

std::pair<TimelineEntry, bool> TimelineModel::SelectedItem() const {
  auto filtered = getFilteredEntries();
  if (selectedIdx < 0 || selectedIdx >= static_cast<int>(filtered.size())) return {{}, false};
  // The list is a local copy, so moving the entry out of it leaves the model's own entries whole.
  return {std::move(filtered[selectedIdx]), true};
}

void TimelineModel::SetDimensions(int w, int h) {
  width = w;
  height = h;
  filterInput.Width = w - 4;
}

void TimelineModel::ClearSelection() {
  digestSelectionMode = false;
  selectedSessionIDs.clear();
  selectedBaselineSnapshotID.clear();
  selectedCurrentSnapshotID.clear();
}

// Only the upper end is clamped: with 4 entries, 9 becomes 3, but a negative index stays, and the
// callers deal with that themselves.
bool TimelineModel::clampSelection(int n) {
  if (n == 0) return false;
  if (selectedIdx >= n) selectedIdx = n - 1;
  return true;
}

void TimelineModel::moveUp() {
  const auto filtered = getFilteredEntries();
  if (!clampSelection(static_cast<int>(filtered.size()))) return;
  // From exchange 0 this gives -1, which puts the selection back on the session's own row; the
  // entry above takes another press.
  if (selectedNestedIdx >= 0) {
    --selectedNestedIdx;
    expandedNestedIdx = -1;
    return;
  }
  if (selectedIdx <= 0) return;
  --selectedIdx;
  const TimelineEntry& e = filtered[selectedIdx];
  // Coming from below, an open session is entered at its last exchange, index 2 of 3, so that
  // going up retraces moveDown's path.
  if (selectedIdx == expandedIdx && HasNested(e)) {
    selectedNestedIdx = static_cast<int>(e.Exchanges.size()) - 1;
  }
  expandedNestedIdx = -1;
}

void TimelineModel::moveDown() {
  const auto filtered = getFilteredEntries();
  const int n = static_cast<int>(filtered.size());
  if (!clampSelection(n)) return;
  // The clamp has ruled out an empty list, so index 0 exists when selectedIdx is negative.
  const TimelineEntry& e = filtered[std::max(selectedIdx, 0)];
  if (selectedNestedIdx == -1 && selectedIdx == expandedIdx && HasNested(e)) {
    selectedNestedIdx = 0;
    expandedNestedIdx = -1;
    return;
  }
  // With 3 exchanges the row goes 0, 1, 2; at 2 this test fails and the step below leaves the
  // session for the next entry.
  if (selectedNestedIdx >= 0 && e.Type == "session" &&
      selectedNestedIdx < static_cast<int>(e.Exchanges.size()) - 1) {
    ++selectedNestedIdx;
    expandedNestedIdx = -1;
    return;
  }
  if (selectedIdx < n - 1) {
    ++selectedIdx;
    selectedNestedIdx = -1;
    expandedNestedIdx = -1;
  }
}

// Works on the level the selection is on: an entry, or an exchange within it. One index per level
// means that opening one closes the one open before.
void TimelineModel::toggleExpansion() {
  if (!clampSelection(static_cast<int>(getFilteredEntries().size()))) return;
  if (selectedNestedIdx < 0) {
    expandedIdx = expandedIdx == selectedIdx ? -1 : selectedIdx;
    selectedNestedIdx = -1;
    expandedNestedIdx = -1;
    return;
  }
  expandedNestedIdx = expandedNestedIdx == selectedNestedIdx ? -1 : selectedNestedIdx;
}

void TimelineModel::toggleSort() {
  sortAscending = !sortAscending;
  // No times are compared: the order is flipped as it stands, so the result is sorted only if the
  // entries came sorted.
  std::reverse(entries.begin(), entries.end());
  const int n = static_cast<int>(getFilteredEntries().size());
  selectedIdx = std::min(selectedIdx, n - 1);
  // An empty list makes the minimum -1, which is brought back to 0.
  if (selectedIdx < 0) selectedIdx = 0;
}

bool TimelineModel::jump(const std::string& key) {
  const int n = static_cast<int>(getFilteredEntries().size());
  // An entry takes three or four lines collapsed; a page is about the
  // entries a window holds.
  const int page = std::max((height - 14) / 4, 1);
  auto to = listJump(key, selectedIdx, n, page);
  // No target means the key is not a jump, and Update goes on to try it as something else.
  if (!to) return false;
  selectedIdx = *to;
  selectedNestedIdx = -1;
  expandedNestedIdx = -1;
  return true;
}

// Picking A, B, then C leaves A as baseline and C as current. Picking a held id again frees its
// slot, and a freed baseline is filled before the current one is replaced. Testing for held ids
// first keeps one snapshot out of both slots.
void TimelineModel::snapshotRangeStep(const std::string& id) {
  if (id == selectedBaselineSnapshotID) {
    selectedBaselineSnapshotID.clear();
  } else if (id == selectedCurrentSnapshotID) {
    selectedCurrentSnapshotID.clear();
  } else if (selectedBaselineSnapshotID.empty()) {
    selectedBaselineSnapshotID = id;
  } else {
    selectedCurrentSnapshotID = id;
  }
}

term::Cmd TimelineModel::handleFilterKey(const term::KeyMsg& key) {
  if (key.Key == "esc") {
    filterMode = false;
    filterValue.clear();
    filterInput.Reset();
    filterInput.Blur();
    selectedIdx = 0;
    return nullptr;
  }
  // Unlike esc, enter keeps filterValue, so the list stays filtered while the keys go back to
  // navigation.
  if (key.Key == "enter") {
    filterMode = false;
    filterInput.Blur();
    selectedIdx = 0;
    return nullptr;
  }
  auto [input, cmd] = filterInput.Update(key);
  filterInput = std::move(input);
  filterValue = filterInput.Value();
  // Each typed key can change which entries pass, so the selection returns to the first one.
  selectedIdx = 0;
  return cmd;
}

term::Cmd TimelineModel::Update(const term::Msg& msg) {
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  if (filterMode) return handleFilterKey(*key);

  const std::string& k = key->Key;
  if (SingleCharacter(k)) {
    auto [selected, ok] = SelectedItem();
    const bool digest = ok && selected.Type == "digest";
    if (k == "d") {
      // A set focus is cleared whatever entry is selected; only setting one needs a digest under
      // the selection.
      if (!focusDigestID.empty()) {
        focusDigestID.clear();
        return term::Emit(timelineRefetchMsg{});
      }
      if (digest) {
        focusDigestID = selected.DigestID;
        return term::Emit(timelineRefetchMsg{});
      }
      return nullptr;
    }
    if (k == "n") {
      showSnapshots = !showSnapshots;
      return term::Emit(timelineRefetchMsg{});
    }
    if (k == "o") {
      if (digest && (selected.DigestStatus == "finalized" || selected.DigestStatus == "archived")) {
        return term::Emit(digestStatusUpdateMsg{selected.DigestID, "draft"});
      }
      return nullptr;
    }
    if (k == "a") {
      if (digest && selected.DigestStatus == "finalized") {
        return term::Emit(digestStatusUpdateMsg{selected.DigestID, "archived"});
      }
      return nullptr;
    }
    if (k == "f" || k == "F") {
      if (digest && selected.DigestStatus == "draft") {
        return term::Emit(digestFinalizeRequestMsg{selected.DigestID, selected.DigestTitle});
      }
      return nullptr;
    }
    if (k == "r") {
      autoRefresh = !autoRefresh;
      return nullptr;
    }
    if (k == "c") {
      digestSelectionMode = !digestSelectionMode;
      if (!digestSelectionMode) ClearSelection();
      return nullptr;
    }
    // On other kinds of entry, or outside picking mode, space falls through to toggleExpansion
    // below.
    if (k == " " && digestSelectionMode && ok) {
      if (selected.Type == "snapshot" && !selected.SnapshotID.empty()) {
        snapshotRangeStep(selected.SnapshotID);
        return nullptr;
      }
      if (selected.Type == "session" && !selected.SessionID.empty()) {
        // erase returns how many ids it removed, so 0 means the session was not picked yet and is
        // added.
        if (!selectedSessionIDs.erase(selected.SessionID)) {
          selectedSessionIDs.insert(selected.SessionID);
        }
        return nullptr;
      }
    }
  }

  if (jump(k)) return nullptr;
  if (k == "/") {
    filterMode = true;
    filterInput.Focus();
  } else if (k == "up" || k == "k") {
    moveUp();
  } else if (k == "down" || k == "j") {
    moveDown();
  } else if (k == "enter" || k == " ") {
    toggleExpansion();
  } else if (k == "s") {
    toggleSort();
  }
  return nullptr;
}

}  // namespace quirn::tui
