// The episode workspaces (12): the project's episodes as tabs, the file tree
// of the previewed episode, a highlighted preview of one file, a side-by-side
// diff against the daemon's active episode, and switching and integrating.
//
// The screen's state is one record held by the model by reference; daemon
// calls run as commands whose replies come back as the messages below. A
// reply names the episode it was asked for, and one for an episode no longer
// previewed is dropped, so a quick tab change never shows another episode's
// files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/client/records.h"
#include "pkg/episode/metadata.h"
#include "pkg/episode/snapshot.h"
#include "pkg/term/list.h"
#include "pkg/term/msg.h"
#include "pkg/term/viewport.h"
#include "pkg/tui/episode_file_tree.h"
#include "pkg/tui/episode_tab_bar.h"
#include "pkg/tui/file_search.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// Which pane takes keys.
enum episodePane : int {
  kEpisodeTabsPane = 0,
  kEpisodeFilesPane = 1,
  kEpisodePreviewPane = 2,
};

// The side-by-side diff on show.
struct EpisodeDiffView {
  std::string File;
  std::string LeftLabel;
  std::string RightLabel;
  std::string Content;  // rendered
};

using episodeTextMap = std::map<std::string, std::string>;

struct EpisodeWorkspace {
  std::vector<episode::Metadata> episodeList;  // the daemon's order
  std::string episodeActive;
  // Kept when the screen is left and entered again.
  std::string episodePreview;
  // Paths, sizes and change types of the previewed episode; no contents.
  std::shared_ptr<const episode::EpisodeSnapshot> episodeSnapshot;
  std::string episodeStatus;
  // A switch's or integration's outcome stays on the status line through
  // the preview its refetch brings, until the next key.
  bool episodeStatusFromAction = false;
  episodePane episodeFocus = kEpisodeTabsPane;
  std::shared_ptr<EpisodeTabBar> episodeTabBar;
  std::shared_ptr<EpisodeFileTree> episodeFileTree;
  std::shared_ptr<term::List> episodePicker;
  bool episodePickerActive = false;
  // The previewed episode (left) against the active one (right).
  std::optional<episode::EpisodeDiff> episodeDiffSummary;
  bool episodeDiffMode = false;
  std::optional<EpisodeDiffView> episodeSplitDiff;
  // Contents fetched for the loaded snapshot, by path.
  std::shared_ptr<episodeTextMap> episodeFileCache;
  std::string episodeFilePath;
  std::string episodeFileContent;
  term::Viewport episodeFileViewport;
  bool episodeFileReady = false;
  // "path:sha256" to the highlighted text; lives as long as the model.
  std::shared_ptr<episodeTextMap> syntaxHighlightCache;
  bool showLineNumbers = false;
  bool episodePrefsLoaded = false;
  // A preview shows its text plain until the highlighting, done as a
  // command, fills the cache: the first preview of a large file would
  // otherwise hold the screen for as long as the highlighter takes.
  std::set<std::string> highlightsInFlight;  // cache keys asked for
  struct highlightRequest {
    std::string key;
    std::string path;
    std::string text;  // made safe for the terminal
  };
  std::optional<highlightRequest> highlightNext;  // not yet handed out
  // Switch and integrate rewrite the working tree: each waits for a "y"
  // to its question, which takes the next key whatever it is.
  struct pendingAction {
    bool integrate = false;
    std::string name;
    // What the action would overwrite or remove on disk, once the daemon
    // has said; or why it could not.
    std::optional<client::EpisodePreview> preview;
    std::optional<Error> previewErr;
  };
  std::optional<pendingAction> episodeConfirm;
  std::shared_ptr<FileSearch> fileSearch;
};

// The replies of the screen's commands.
struct episodeListMsg {
  client::EpisodeListResponse resp;
  std::optional<Error> err;
};
struct episodeSnapshotMsg {
  std::string episode;  // the episode asked for
  std::shared_ptr<const episode::EpisodeSnapshot> snapshot;
  std::optional<Error> err;
};
struct episodeDiffSummaryMsg {
  std::string episode;
  std::optional<episode::EpisodeDiff> diff;
  std::optional<Error> err;
};
struct episodeDiffMsg {
  std::string episode;
  std::string file;
  std::optional<episode::EpisodeDiff> diff;
  std::optional<Error> err;
};
struct episodeFileContentMsg {
  std::string episode;  // the episode asked for
  std::string path;
  std::string content;
  std::optional<Error> err;
};
// A highlighted rendering for the cache.
struct episodeHighlightMsg {
  std::string key;
  std::string text;
};
// "Integrated … into workspace" with the number applied and the files the
// integration skipped, named.
std::string integrateSummary(const std::string& name, const episode::ApplyReport& report);

// The question before a switch or an integration: the action and, once
// known, the files it would overwrite or remove on disk and where their
// content is kept.
std::string episodeQuestion(const std::string& active,
                            const EpisodeWorkspace::pendingAction& action);
// The daemon's answer to the preview asked with the question.
struct episodePreviewMsg {
  bool integrate = false;
  std::string name;
  std::optional<client::EpisodePreview> preview;
  std::optional<Error> err;
};

struct episodeActionMsg {
  std::string status;  // shown on success
  std::optional<Error> err;
};

// One episode as a row of the "All Episodes" picker.
class episodePickerItem final : public term::Item {
 public:
  explicit episodePickerItem(std::optional<episode::Metadata> meta) : meta(std::move(meta)) {}
  std::string Title() const override;
  // "<status> • parent: <parent or none>"
  std::string Description() const override;
  std::string FilterValue() const override;

  std::optional<episode::Metadata> meta;
};

// The screen's record, made on first use.
EpisodeWorkspace& episodeWorkspace(Model& m);

// Opens the screen: everything but the previewed and active episode, the
// highlight cache and the line-number flag starts afresh.
Cmd switchToEpisodes(Model& m);
// Reads the line-number preference once per model.
void loadEpisodePreferences(Model& m);
// Every message of the screen (the ten below and keys).
Cmd updateEpisodes(Model& m, const Msg& msg);
// Applies `msg` when it is one of the screen's messages, which reach the
// screen whatever is shown; false for any other.
bool applyEpisodeMessage(Model& m, const Msg& msg, Cmd& cmd);
// The search field or the picker's filter is taking typed text.
bool episodesHaveTextFocus(const Model& m);
// The keys of the screen.
Cmd handleEpisodeKeys(Model& m, const term::KeyMsg& key);
// Builds the picker from the episode list, on the previewed episode's row.
void ensureEpisodePicker(Model& m);
// None for no files; else sized to the files pane.
std::shared_ptr<EpisodeFileTree> buildEpisodeFileTree(
    const Model& m, const std::vector<episode::FileSnapshot>& files);
bool hasEpisode(const Model& m, const std::string& name);
// Diff mode off and the file preview back.
void exitEpisodeDiff(Model& m);

// The daemon calls, each answering one message; values are taken now.
Cmd fetchEpisodeListCmd(const Model& m);
Cmd fetchEpisodeSnapshotCmd(const Model& m, const std::string& name);
Cmd fetchEpisodeDiffSummaryCmd(const Model& m, const std::string& name);
Cmd fetchEpisodeDiffCmd(const Model& m, const std::string& name, const std::string& file);
Cmd fetchEpisodeFileContentCmd(const Model& m, const std::string& name, const std::string& path);
Cmd episodeSwitchCmd(const Model& m, const std::string& name);
// Asks what the switch (or the integration into the active episode) would
// overwrite or remove: episodePreviewMsg.
Cmd episodePreviewCmd(const Model& m, bool integrate, const std::string& name);
Cmd episodeIntegrateCmd(const Model& m, const std::string& name);

// Drawing, layout and preview.
void applyEpisodeLayout(Model& m);
std::string viewEpisodes(const Model& m);

}  // namespace quirn::tui
