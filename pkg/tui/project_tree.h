// Project time travel (11): a timeline slider over the exchanges of the
// project's newest changes, above the project's files as they stood at
// the exchange the slider picked, drawn as a tree of folders.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/tui/model.h"
#include "pkg/tui/timeline_slider.h"

namespace quirn::tui {

// The project at one exchange.
struct ProjectState {
  std::string ExchangeID;
  base::Time Timestamp = base::kZeroTime;  // when the state arrived
  std::vector<client::FileState> Files;
  client::StateStats Stats;
};

struct TreeNode {
  std::string Name;  // "." for the root
  std::string Path;  // empty for the root
  bool IsDir = false;
  std::shared_ptr<const client::FileState> File;  // none for folders
  std::vector<std::shared_ptr<TreeNode>> Children;
  bool Expanded = false;
};

// A state load was started for the exchange.
struct ProjectStateLoadingMsg {
  std::string ExchangeID;
};

struct ProjectTreeModel {
  std::string currentExchange;
  base::Time currentTime = base::kZeroTime;
  std::vector<client::FileState> files;
  std::shared_ptr<TreeNode> treeRoot;
  bool showMetadata = false;
  bool highlightChanges = false;
  int selectedIdx = 0;
  bool loading = false;
  double loadProgress = 0;
  std::string loadStatus;
  client::StateStats stats;
  int width = 0;
  int height = 0;

  void SetProjectState(ProjectState state);
  term::Cmd Update(const term::Msg& msg);
  // The whole block in the model's height.
  std::string View() const { return ViewWithin(height); }
  // The same in `lines` lines: the tree shows a window of its lines around
  // the selection; the header, legend and help stay.
  std::string ViewWithin(int lines) const;
  void SetLoading(bool on, double progress, const std::string& status);
  void SetDimensions(int w, int h) {
    width = w;
    height = h;
  }
  term::Cmd LoadStateAtExchange(const std::string& exchange_id) const;

  // The visible lines: a depth-first walk of the expanded folders.
  int visibleCount() const;
  std::shared_ptr<TreeNode> nodeAt(int line) const;
  std::string fileIcon(const client::FileState& file) const;
};

// Sorted by path: in each folder its subfolders first (in the order they
// first occur), then its files.
std::shared_ptr<TreeNode> buildTreeStructure(const std::vector<client::FileState>& files);

// "%d B", then "%.1f KB", "MB", … by powers of 1024.
std::string formatSize(int64_t bytes);

// The state of the project at an exchange arrived, or failed.
struct ProjectStateLoadedMsg {
  std::string ExchangeID;
  std::vector<client::FileState> Files;
  client::StateStats Stats;
  // The id asked for, when the answer names the exchange otherwise.
  std::string Requested;
};
struct ProjectStateErrorMsg {
  std::string ExchangeID;
  ::quirn::Error Error;
};

// Every exchange and hand edit of the project, oldest first.
struct timelineExchangesLoadedMsg {
  std::vector<TimelineExchange> exchanges;
};

// The id every hand edit's versions carry.
inline constexpr std::string_view kManualChangeID = "manual-change";

// One file's versions, newest first.
struct FileVersions {
  std::string path;
  std::vector<client::HistoryEntry> versions;
};

// The histories of the project's files (the first 1000 by their newest
// change) grouped into slider positions: timelineExchangesLoadedMsg or
// errMsg.
Cmd loadTimelineExchangesCmd(const Model& m);
// GetProjectStateAtExchange: ProjectStateLoadedMsg or ProjectStateErrorMsg.
Cmd loadProjectStateCmd(const Model& m, const std::string& exchange_id);
// The project as it stood at `at`, for the position `position_id`.
Cmd loadProjectStateAtTimeCmd(const Model& m, const std::string& position_id, base::Time at);
// The grouping itself, for the loader and tests: one position per exchange
// at its newest change, counting each file once, and one per moment of
// hand edits (their id is manualPositionID of the moment).
std::vector<TimelineExchange> groupVersionsIntoExchanges(const std::vector<FileVersions>& files);
std::string manualPositionID(base::Time at);
bool isManualVersion(const std::string& exchange_id, const std::string& agent_type);

Cmd switchToProjectTree(Model& m);
Cmd updateProjectTree(Model& m, const term::KeyMsg& key);
std::string viewProjectTree(const Model& m);
// The tree's size and the slider's width follow the window.
void resizeProjectTree(Model& m);

Cmd handleTimelineExchangesLoadedMsg(Model& m, const timelineExchangesLoadedMsg& msg);
Cmd handleTimelinePositionChangedMsg(Model& m, const TimelinePositionChangedMsg& msg);
Cmd handleProjectStateLoadedMsg(Model& m, const ProjectStateLoadedMsg& msg);
Cmd handleProjectStateErrorMsg(Model& m, const ProjectStateErrorMsg& msg);

}  // namespace quirn::tui
