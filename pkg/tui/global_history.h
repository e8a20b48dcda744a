// The global history screen (2): the newest change of every file the
// daemon lists, narrowed by a filter on the path, and on request every
// version of one file; choosing a version opens it in the show screen.
// While the screen is shown with auto-refresh on it refreshes every 3 s.
// Also the file history screen (1), which has only its back key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The browser's two lists.
using BrowseMode = int;
inline constexpr BrowseMode kLatestMode = 0;    // one row per file, newest change first
inline constexpr BrowseMode kVersionsMode = 1;  // every version of selectedFile

// The browser asks for one file's versions.
struct LoadFileVersionsMsg {
  std::string FilePath;
};

// One file's versions, newest first, or the error of asking for them.
struct FileVersionsLoadedMsg {
  std::string FilePath;
  std::vector<client::GlobalHistoryEntry> Entries;
  std::optional<quirn::Error> Error;
};

// The browser asks the daemon for a page of its list: the files after the
// first `Offset` whose path holds `Filter`.
struct GlobalHistoryQueryMsg {
  std::string Filter;
  int64_t Offset = 0;
};

// A global history arrived. `opens` is set for the fetches of the start
// and of switchToGlobalHistory, whose arrival shows screen 2; a refresh's
// answer only updates the data, wherever the user is by then. The page is
// the one asked for with `filter` from `offset`; `fileCount` files match
// in all (0: the daemon does not say) and `hasMore` tells that more follow.
struct globalHistoryMsg {
  globalHistoryMsg() = default;
  globalHistoryMsg(std::shared_ptr<const std::vector<client::GlobalHistoryEntry>> entries,
                   bool opens = false, std::string filter = "", int64_t offset = 0,
                   int64_t fileCount = 0, bool hasMore = false)
      : entries(std::move(entries)),
        opens(opens),
        filter(std::move(filter)),
        offset(offset),
        fileCount(fileCount),
        hasMore(hasMore) {}

  std::shared_ptr<const std::vector<client::GlobalHistoryEntry>> entries;
  bool opens = false;
  std::string filter;
  int64_t offset = 0;
  int64_t fileCount = 0;
  bool hasMore = false;
};

struct BrowseModel {
  std::vector<client::GlobalHistoryEntry> entries;  // the last global history
  int width = 0;
  int height = 0;
  term::TextInput filterInput;
  bool filterMode = false;  // the filter is open and takes the keys
  std::string filterValue;  // the filter in force; empty: none
  int selectedEntryIdx = 0;
  bool sortAscending = false;
  BrowseMode browseMode = kLatestMode;
  std::string selectedFile;  // whose versions are listed; empty in the latest mode
  // The versions of selectedFile were asked for and have not arrived: the
  // list is empty meanwhile, so no other file's versions show under its name.
  bool loadingVersions = false;
  std::vector<client::GlobalHistoryEntry> filteredEntries;  // the versions mode's list
  std::vector<client::GlobalHistoryEntry> latestEntries;    // the latest mode's list
  int totalCount = 0;
  // What the daemon holds beyond the loaded pages: the files that match the
  // filter in all (0: unknown), whether more pages follow, and that the
  // next one has been asked for.
  int64_t fileCount = 0;
  bool hasMore = false;
  bool loadingMore = false;
  // The filter `entries` were fetched with; pages continue only that list.
  std::string entriesFilter;
  bool autoRefresh = true;
  bool refreshing = false;
  base::Time lastRefresh = base::kZeroTime;
  std::optional<quirn::Error> refreshError;
  // Ages are shown against it. Not owned.
  const base::Clock* clock = &base::RealClock();

  // Rebuilds the current list from `entries`.
  void processEntries();
  void processLatestEntries();
  void processFileVersions();
  // Takes the versions of `path` when it is the selected file.
  void SetFileVersions(const std::string& path, std::vector<client::GlobalHistoryEntry> versions);

  // FileVersionsLoadedMsg and keys; any other message changes nothing.
  std::pair<BrowseModel, Cmd> Update(const Msg& msg) const;
  // The same, on this model in place.
  Cmd update(const Msg& msg);

  // `reservedRows`: lines the shell draws under the screen (its error
  // line), which the table leaves free.
  std::string ViewWithPulse(int pulseFrame, int reservedRows = 0) const;
  std::string View() const { return ViewWithPulse(0); }

  // The entry of the current list at the selection, if it lies inside.
  std::optional<client::GlobalHistoryEntry> SelectedItem() const;
  std::pair<int, int> Dimensions() const { return {width, height}; }
  void SetDimensions(int w, int h);

  // The versions mode's list ordered by version, as sortAscending says.
  void sortFileVersions();
  // The table rows the screen has room for.
  int windowRows(int reservedRows = 0) const;
  // Moves the selection to `index` (kept inside the list); near the end of
  // the loaded files it asks for the next page.
  Cmd select(int index);
  // Asks the daemon for the files from `offset` under the filter in force.
  Cmd QueryCmd(int64_t offset) const;
};

BrowseModel NewBrowseModel(std::vector<client::GlobalHistoryEntry> entries, int width, int height,
                           const base::Clock* clock = &base::RealClock());

// The first page of the global history, 50 files or as many as the browser
// has loaded, with its filter: globalHistoryMsg or errMsg. `opens`: the
// answer shows screen 2.
Cmd fetchGlobalHistoryCmd(const Model& m, bool opens = true);
// One page from `offset` with `filter`.
Cmd fetchGlobalHistoryPageCmd(const Model& m, const std::string& filter, int64_t offset);
Cmd handleGlobalHistoryQueryMsg(Model& m, const GlobalHistoryQueryMsg& msg);
// GetHistory of one file as the browser's versions: FileVersionsLoadedMsg.
Cmd loadFileVersionsCmd(const Model& m, const std::string& path);

// Screen 2 at once when the browser exists, else when the history arrives;
// fetches the global history and restarts the refresh cycle.
Cmd switchToGlobalHistory(Model& m);
Cmd updateGlobalHistory(Model& m, const term::KeyMsg& key);
Cmd updateFileHistory(Model& m, const term::KeyMsg& key);
std::string viewGlobalHistory(const Model& m);
std::string viewFileHistory(const Model& m);
bool globalHistoryHasTextFocus(const Model& m);
// The browser's size follows the window.
void resizeGlobalHistory(Model& m);

Cmd handleGlobalHistoryMsg(Model& m, const globalHistoryMsg& msg);
Cmd handleLoadFileVersionsMsg(Model& m, const LoadFileVersionsMsg& msg);
Cmd handleFileVersionsLoadedMsg(Model& m, const FileVersionsLoadedMsg& msg);
// The 3 s tick while screen 2 is shown, and whether its pulse goes on.
Cmd globalHistoryTick(Model& m);
bool globalHistoryPulses(const Model& m);
// A failed command while screen 2 is shown ends the browser's refresh.
void globalHistoryError(Model& m, const Error& err);

}  // namespace quirn::tui
