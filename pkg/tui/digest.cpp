// The digest model: its setters, the keys of the session picker, the
// create form and the detail, the file list and the session aggregation.
#include "pkg/tui/digest.h"

#include <algorithm>
#include <set>
#include <utility>

#include "pkg/base/strings.h"
#include "pkg/term/binding.h"
#include "pkg/tui/diff.h"
#include "pkg/tui/keys.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

bool Is(const term::KeyMsg& key, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return key.Key == n; });
}

term::TextInput NewInput(const char* placeholder, int limit) {
  term::TextInput input;
  input.Placeholder = placeholder;
  input.CharLimit = limit;
  input.Blur();
  return input;
}

}  // namespace

DigestModel NewDigestModel(int width, int height) {
  DigestModel d;
  d.titleInput = NewInput("Enter digest title...", 200);
  d.descriptionInput = NewInput("Enter description (optional)...", 500);
  // Sizes the inputs too; there is no detail yet to size.
  d.SetDimensions(width, height);
  return d;
}

// The cursor and the picks belong to the old list and go with it. An answer that brings picks of
// its own sets the fields directly, as handleSessionsLoadedWithPreselectionMsg does.
void DigestModel::SetSessions(std::vector<client::SessionEnrichment> list) {
  sessions = std::move(list);
  selectedSessions.clear();
  selectedIdx = 0;
}

void DigestModel::SetDigests(std::vector<client::DigestDetail> list) {
  digests = std::move(list);
  // The list may have shrunk under the cursor.
  if (selectedIdx >= static_cast<int>(digests.size())) {
    // With 10 digests and the cursor at 9, a new list of 4 puts it at 3. An empty list gives
    // max(-1, 0) = 0, so index 0 can be out of range and has to be checked before use.
    selectedIdx = std::max(static_cast<int>(digests.size()) - 1, 0);
  }
}

void DigestModel::SetDimensions(int w, int h) {
  width = w;
  height = h;
  titleInput.Width = std::max(w - 10, 0);
  descriptionInput.Width = std::max(w - 10, 0);
  // Before initDetailViewport has run there is nothing to resize; it takes the same margins from
  // width and height when it builds the view. At 100 by 30 both give 96 by 22, and a window
  // smaller than the margins gives 0 instead of a negative size.
  if (detailReady) detailViewport.SetSize(std::max(w - 4, 0), std::max(h - 8, 0));
}

void DigestModel::SetFileExchanges(std::vector<client::Exchange> list) {
  fileExchanges = std::move(list);
  // Set even for an empty list, since the flag is what tells "no exchanges" from "still waiting".
  // Enter in the detail and leaving the exchanges clear it again.
  fileExchangesLoaded = true;
  fileExchangeIdx = 0;
}

void DigestModel::SetRecordingStatus(const std::string& text) { recordingStatus = text; }

std::string getExchangeTitle(const client::Exchange& exchange) {
  // A 60-byte prompt becomes at most 47 bytes plus the three dots, 50 in all. Newlines are
  // replaced after the cut, one byte for one, so the length holds.
  std::string title = ui::CutText(exchange.UserPrompt, 50, 47, "...");
  std::replace(title.begin(), title.end(), '\n', ' ');
  return title;
}

term::Cmd DigestModel::Update(const term::Msg& msg) {
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  switch (mode) {
    case kDigestSessionPicker:
      return updateSessionPicker(*key);
    case kDigestCreateForm:
      return updateCreateForm(*key);
    case kDigestDetail:
      return updateDetail(*key);
    case kDigestList:
      return updateList(*key);
    case kDigestFileExchanges:
      return updateFileExchanges(*key);
    case kDigestFinalizeConfirm:
      return updateFinalizeConfirm(*key);
    case kDigestRecordingWait:
      return updateRecordingWait(*key);
    default:
      return nullptr;
  }
}

term::Cmd DigestModel::updateList(const term::KeyMsg& key) {
  // Kept signed: for an empty list n - 1 is -1, so the down key leaves the cursor at 0, where an
  // unsigned size would wrap around.
  const int n = static_cast<int>(digests.size());
  if (term::Matches(key, keyUp)) {
    if (selectedIdx > 0) --selectedIdx;
  } else if (term::Matches(key, keyDown)) {
    if (selectedIdx < n - 1) ++selectedIdx;
  } else if (auto to = listJump(key.Key, selectedIdx, n, digestListRows(height))) {
    selectedIdx = *to;
  } else if (key.Key == "enter") {
    if (selectedIdx >= 0 && selectedIdx < n) {
      currentDigest = digests[selectedIdx];
      mode = kDigestDetail;
      selectedFileIdx = 0;
      initDetailViewport();
    }
  } else if (key.Key == "c") {
    mode = kDigestSessionPicker;
    // The list and the picker share this cursor, so it restarts at the top of the sessions.
    selectedIdx = 0;
    selectedSessions.clear();
  }
  return nullptr;
}

term::Cmd DigestModel::updateFileExchanges(const term::KeyMsg& key) {
  const int n = static_cast<int>(fileExchanges.size());
  // Drops the file and its exchanges, so an answer still under way finds no selected file and
  // handleFileExchangesLoadedMsg ignores it.
  const auto backToDetail = [&] {
    mode = kDigestDetail;
    selectedFile.reset();
    fileExchanges.clear();
    fileExchangesLoaded = false;
    fileExchangeIdx = 0;
  };
  if (Is(key, {"esc", "b"})) {
    backToDetail();
    return nullptr;
  }
  if (term::Matches(key, keyUp)) {
    if (n > 0 && fileExchangeIdx > 0) --fileExchangeIdx;
    return nullptr;
  }
  if (term::Matches(key, keyDown)) {
    if (n > 0 && fileExchangeIdx < n - 1) ++fileExchangeIdx;
    return nullptr;
  }
  const bool onExchange = fileExchangeIdx >= 0 && fileExchangeIdx < n;
  if (key.Key == "enter") {
    if (onExchange) return term::Emit(viewExchangeFromDigestMsg{fileExchanges[fileExchangeIdx]});
    return nullptr;
  }
  if (key.Key == "d") {
    if (selectedFile) return term::Emit(viewDiffFromDigestMsg{selectedFile->FilePath});
    return nullptr;
  }
  if (key.Key == "f") {
    if (!onExchange) return nullptr;
    const client::Exchange& picked = fileExchanges[fileExchangeIdx];
    // Both values are copied before backToDetail empties fileExchanges, because picked refers into
    // that list.
    filterExchangeID = picked.ExchangeID;
    filterExchangeTitle = getExchangeTitle(picked);
    backToDetail();
    // The narrowed list is a different one, so the file cursor starts over; initDetailViewport
    // then rebuilds the files with the filter just set and renders the body again.
    selectedFileIdx = 0;
    initDetailViewport();
  }
  return nullptr;
}

term::Cmd DigestModel::updateFinalizeConfirm(const term::KeyMsg& key) {
  if (Is(key, {"esc", "n"})) {
    mode = kDigestDetail;
    recordingDigestID.clear();
    status.clear();
    return nullptr;
  }
  if (key.Key == "r") {
    mode = kDigestRecordingWait;
    recordingStatus = "opening browser...";
    return term::Emit(digestStartRecordingMsg{recordingDigestID});
  }
  if (Is(key, {"s", "enter"})) {
    mode = kDigestDetail;
    // The id is taken out and the field cleared in one step; clearing first would send an empty id
    // to the shell.
    const std::string id = std::exchange(recordingDigestID, std::string());
    return term::Emit(digestStatusUpdateMsg{id, "finalized"});
  }
  return nullptr;
}

term::Cmd DigestModel::updateRecordingWait(const term::KeyMsg& key) {
  if (!Is(key, {"c", "esc"})) return nullptr;
  mode = kDigestDetail;
  recordingDigestID.clear();
  recordingStatus.clear();
  status = "Recording cancelled";
  // The screen goes back at once, but the recording itself is still running:
  // handleDigestCancelRecordingMsg holds the way to end it, so the shell has to get this message.
  return term::Emit(digestCancelRecordingMsg{});
}

term::Cmd DigestModel::updateSessionPicker(const term::KeyMsg& key) {
  const int n = static_cast<int>(sessions.size());
  if (term::Matches(key, keyUp)) {
    if (selectedIdx > 0) --selectedIdx;
  } else if (term::Matches(key, keyDown)) {
    if (selectedIdx < n - 1) ++selectedIdx;
  } else if (Is(key, {" ", "x"})) {
    if (selectedIdx >= 0 && selectedIdx < n) {
      // operator[] adds a false entry for a session not yet in the map, so the first press picks
      // it. A second press leaves the entry in place as false, which is why countSelected and
      // GetSelectedSessionIDs look at the value and not at the size of the map.
      bool& flag = selectedSessions[sessions[selectedIdx].SessionID];
      flag = !flag;
    }
  } else if (key.Key == "a") {
    for (const auto& s : sessions) selectedSessions[s.SessionID] = true;
  } else if (key.Key == "n") {
    selectedSessions.clear();
  } else if (key.Key == "enter") {
    if (countSelected() == 0) {
      status = "Please select at least one session";
      return nullptr;
    }
    aggregation = aggregateSessions();
    mode = kDigestCreateForm;
    formStep = 0;
    // The description may hold the focus from an earlier digest.
    descriptionInput.Blur();
    titleInput.Focus();
    status.clear();
  }
  return nullptr;
}

term::Cmd DigestModel::updateCreateForm(const term::KeyMsg& key) {
  const auto toStep = [&](int step) {
    formStep = step;
    if (step == 0) {
      descriptionInput.Blur();
      titleInput.Focus();
    } else {
      titleInput.Blur();
      descriptionInput.Focus();
    }
  };
  const bool titleGiven = !base::TrimSpace(titleInput.Value()).empty();
  if (key.Key == "esc") {
    mode = kDigestSessionPicker;
    formStep = 0;
    titleInput.Reset();
    descriptionInput.Reset();
    titleInput.Blur();
    descriptionInput.Blur();
    // With these left in place, a digest made next from picked sessions would still be created
    // from the snapshot range, which createDigestRPCCmd prefers over session ids.
    baselineSnapshotID.clear();
    currentSnapshotID.clear();
    status.clear();
    return nullptr;
  }
  if (Is(key, {"tab", "shift+tab"})) {
    toStep(formStep == 1 ? 0 : 1);
    return nullptr;
  }
  if (key.Key == "enter") {
    if (formStep == 1) {
      // A title emptied after tabbing away is refused here too, and the
      // title gets the focus back.
      if (!titleGiven) {
        status = "Title is required";
        toStep(0);
        return nullptr;
      }
      status = "Creating digest...";
      // The form stays open until the answer comes: handleDigestCreatedMsg switches to the detail,
      // while handleDigestErrorMsg leaves the mode alone, so the texts can be sent again.
      return createDigestCmd();
    }
    if (titleGiven) {
      toStep(1);
      status.clear();
    } else {
      status = "Title is required";
    }
    return nullptr;
  }
  term::TextInput& input = formStep == 0 ? titleInput : descriptionInput;
  auto [next, cmd] = input.Update(key);
  input = std::move(next);
  return cmd;
}

term::Cmd DigestModel::updateDetail(const term::KeyMsg& key) {
  const int n = static_cast<int>(allFiles.size());
  const std::string digestStatus = currentDigest ? currentDigest->Status : "";
  const auto clearFilter = [&] {
    filterExchangeID.clear();
    filterExchangeTitle.clear();
    rebuildFileList();
    initDetailViewport();
  };
  if (Is(key, {"esc", "b"})) {
    // Leaving takes two presses when a filter is set: the first shows the full file list again,
    // the second returns to the list of digests. Going back there makes updateDigest load that
    // list anew.
    if (!filterExchangeID.empty()) {
      clearFilter();
    } else {
      mode = kDigestList;
      currentDigest.reset();
      selectedFileIdx = 0;
      allFiles.clear();
    }
    return nullptr;
  }
  if (term::Matches(key, keyUp)) {
    if (n > 0 && selectedFileIdx > 0) {
      --selectedFileIdx;
      initDetailViewport();
    }
    return nullptr;
  }
  if (term::Matches(key, keyDown)) {
    if (n > 0 && selectedFileIdx < n - 1) {
      ++selectedFileIdx;
      initDetailViewport();
    }
    return nullptr;
  }
  if (key.Key == "enter") {
    if (selectedFileIdx < 0 || selectedFileIdx >= n) return nullptr;
    // A copy, so rebuilding allFiles later cannot change which file the exchanges belong to.
    selectedFile = allFiles[selectedFileIdx];
    fileExchangesLoaded = false;
    fileExchangeIdx = 0;
    mode = kDigestFileExchanges;
    return fetchFileExchangesCmd();
  }
  if (key.Key == "c") {
    if (!filterExchangeID.empty()) clearFilter();
    return nullptr;
  }
  // The hint names a lower-case f, as the timeline takes both.
  if (Is(key, {"F", "f"})) {
    // The status decides which change is offered: a draft can be finalized, a finalized digest
    // archived, and a finalized or archived one reopened as a draft with "r". A key that does not
    // fit the status does nothing.
    if (currentDigest && digestStatus == "draft") {
      recordingDigestID = currentDigest->DigestID;
      mode = kDigestFinalizeConfirm;
      status.clear();
    }
    return nullptr;
  }
  if (key.Key == "a") {
    if (currentDigest && digestStatus == "finalized") {
      return term::Emit(digestStatusUpdateMsg{currentDigest->DigestID, "archived"});
    }
    return nullptr;
  }
  if (key.Key == "p") {
    if (currentDigest) return term::Emit(digestPlayVideoMsg{currentDigest->DigestID});
    return nullptr;
  }
  if (key.Key == "r") {
    if (currentDigest && (digestStatus == "finalized" || digestStatus == "archived")) {
      return term::Emit(digestStatusUpdateMsg{currentDigest->DigestID, "draft"});
    }
    return nullptr;
  }
  if (Is(key, {"ctrl+d", "ctrl+u", "g", "G"})) {
    if (!detailReady) return nullptr;
    auto [next, cmd] = detailViewport.Update(key);
    detailViewport = std::move(next);
    return cmd;
  }
  return nullptr;
}

term::Cmd DigestModel::createDigestCmd() const {
  return term::Emit(digestCreateReadyMsg{GetTitle(), GetDescription(), GetSelectedSessionIDs(),
                                         baselineSnapshotID, currentSnapshotID});
}

term::Cmd DigestModel::fetchFileExchangesCmd() const {
  if (selectedFile && !selectedFile->ExchangeIDs.empty()) {
    return term::Emit(fetchExchangesForFileMsg{selectedFile->ExchangeIDs, selectedFile->FilePath});
  }
  // A file without exchange ids needs no request. It is answered with an empty list through the
  // same message, so the waiting ends in the same handler.
  return term::Emit(fileExchangesLoadedMsg{{}, selectedFile ? selectedFile->FilePath : ""});
}

int DigestModel::countSelected() const {
  return static_cast<int>(std::count_if(selectedSessions.begin(), selectedSessions.end(),
                                        [](const auto& entry) { return entry.second; }));
}

SessionAggregation DigestModel::aggregateSessions() const {
  SessionAggregation agg;
  std::set<std::string> seenTech, seenDecisions;
  // Walks the listed sessions, not the picks, so a timeline pick missing from the list adds
  // nothing here although its id is still sent. Picking one session with 3 exchanges and Go, SQL
  // and another with 5 and SQL, Rust gives 8 exchanges and Go, SQL, Rust.
  for (const auto& s : sessions) {
    const auto it = selectedSessions.find(s.SessionID);
    if (it == selectedSessions.end() || !it->second) continue;
    agg.TotalExchanges += s.ExchangeCount;
    for (const auto& t : s.Technologies) {
      if (seenTech.insert(t).second) agg.Technologies.push_back(t);
    }
    for (const auto& k : s.KeyDecisions) {
      if (seenDecisions.insert(k).second) agg.KeyDecisions.push_back(k);
    }
  }
  return agg;
}

std::vector<std::string> DigestModel::GetSelectedSessionIDs() const {
  std::vector<std::string> ids;
  // The ids come out in the order of the map, sorted by id, not in the order of picking.
  for (const auto& [id, on] : selectedSessions) {
    if (on) ids.push_back(id);
  }
  return ids;
}

std::string DigestModel::GetTitle() const {
  return std::string(base::TrimSpace(titleInput.Value()));
}

std::string DigestModel::GetDescription() const {
  return std::string(base::TrimSpace(descriptionInput.Value()));
}

void DigestModel::SetSnapshotRange(const std::string& baseline, const std::string& current) {
  baselineSnapshotID = baseline;
  currentSnapshotID = current;
  // A range and picked sessions are alternatives, so setting the range drops the picks.
  selectedSessions.clear();
}

void DigestModel::rebuildFileList() {
  allFiles.clear();
  if (!currentDigest) return;
  const auto take = [&](const std::vector<client::DigestFileChange>& files) {
    for (const auto& f : files) {
      if (filterExchangeID.empty() || std::find(f.ExchangeIDs.begin(), f.ExchangeIDs.end(),
                                                filterExchangeID) != f.ExchangeIDs.end()) {
        allFiles.push_back(f);
      }
    }
  };
  take(currentDigest->FilesAdded);
  take(currentDigest->FilesModified);
  take(currentDigest->FilesDeleted);
  // The cursor goes back to the top when the list became too short for it: index 4 with 2 files
  // left gives 0. On an empty list 0 >= 0 holds and it stays 0.
  if (selectedFileIdx >= static_cast<int>(allFiles.size())) selectedFileIdx = 0;
}

void DigestModel::initDetailViewport() {
  if (!currentDigest) return;
  rebuildFileList();
  detailViewport = term::Viewport(std::max(width - 4, 0), std::max(height - 8, 0));
  detailViewport.SetContent(renderDigestDetailContent());
  detailReady = true;
}

}  // namespace quirn::tui
