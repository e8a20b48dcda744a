// The keys of the episode workspace: the picker while it is open, then the
// search field, the focus between the three panes, the actions, and what is
// left to the focused pane.
#include <fmt/format.h>

#include "pkg/tui/episodes.h"
#include "pkg/tui/episodes_view.h"
#include "pkg/tui/keys.h"

namespace quirn::tui {
namespace {

// The selected node's path when it is a file (placeholders count).
std::string currentEpisodeFile(const EpisodeWorkspace& ws) {
  // Empty stands alike for no tree, nothing selected and a folder; callers need only test for an
  // empty name.
  if (!ws.episodeFileTree) return "";
  const FileTreeNode* node = ws.episodeFileTree->CurrentNode();
  if (node == nullptr || node->IsDir) return "";
  return node->Path;
}

// The focused tab's episode, else the previewed one.
std::string currentEpisodeSelection(const EpisodeWorkspace& ws) {
  // The tab that opens the picker stands for no episode and gives an empty name, so on it "s" and
  // "i" act on the previewed episode.
  std::string name = ws.episodeTabBar ? ws.episodeTabBar->Current() : "";
  return name.empty() ? ws.episodePreview : name;
}

// Enter and esc are taken before the list sees them, so they choose or close even while a filter
// is being typed; the list gets the other keys.
Cmd pickerKey(Model& m, EpisodeWorkspace& ws, const term::KeyMsg& key) {
  if (!ws.episodePicker) ensureEpisodePicker(m);
  if (key.Key == "enter") {
    const auto item = ws.episodePicker->SelectedItem();
    const auto* row = dynamic_cast<const episodePickerItem*>(item.get());
    // A filter that matches nothing leaves no row to choose: enter then does nothing and the
    // picker stays open.
    if (row == nullptr || !row->meta) return nullptr;
    ws.episodePickerActive = false;
    return term::Emit(episodeTabActivatedMsg{row->meta->Name, false});
  }
  if (key.Key == "esc") {
    ws.episodePickerActive = false;
    ws.episodeStatus = "Picker closed";
    return nullptr;
  }
  auto [next, cmd] = ws.episodePicker->Update(key);
  ws.episodePicker = std::make_shared<term::List>(std::move(next));
  return cmd;
}

// The search query applied to the tree, the match count kept.
int refilter(EpisodeWorkspace& ws) {
  // Needs both the search field and the tree; neither pointer is checked here, so callers test the
  // tree first.
  const int matches = ws.episodeFileTree->SetFilter(ws.fileSearch->Query());
  ws.fileSearch->SetMatches(matches);
  return matches;
}

// True when the search field took the key; `cmd` is then the answer.
bool searchKey(Model& m, EpisodeWorkspace& ws, const term::KeyMsg& key, Cmd& cmd) {
  FileSearchUpdate got = ws.fileSearch->Update(key);
  if (got.QueryChanged && ws.episodeFileTree) {
    // With no match there is no file to preview, so the old text is cleared instead of staying
    // beside an empty tree.
    if (refilter(ws) == 0) {
      clearEpisodeFilePreview(m);
    } else if (Cmd preview = queueEpisodeFilePreview(m)) {
      cmd = std::move(preview);
      return true;
    }
  }
  if (got.Closed) {
    // The query is read again after the close: esc has emptied it, so this brings the whole tree
    // back.
    if (ws.episodeFileTree) refilter(ws);
    cmd = std::move(got.Cmd);
    return true;
  }
  if (got.Cmd) {
    cmd = std::move(got.Cmd);
    return true;
  }
  // A changed query uses up the key even without a command; otherwise a typed "n" would also
  // toggle line numbers. A key the field had no use for goes on to the screen's other keys.
  return got.QueryChanged;
}

// The tree is asked first, and left and right move the focus only when it declines them: left on
// an open folder closes the folder, right on a file goes to the preview.
Cmd filesKey(Model& m, EpisodeWorkspace& ws, const term::KeyMsg& key) {
  if (ws.episodeFileTree) {
    // Read before HandleKey, which may move the selection.
    const std::string before = currentEpisodeFile(ws);
    const TreeKeyResult got = ws.episodeFileTree->HandleKey(key);
    if (got.Handled) {
      if (!got.SelectionChanged) return nullptr;
      // The diff belongs to the file that was selected, so it goes as soon as the selection moves.
      if (ws.episodeDiffMode) exitEpisodeDiff(m);
      // Still on the file on show: nothing to fetch or redraw.
      const FileTreeNode* node = ws.episodeFileTree->CurrentNode();
      if (node != nullptr && !node->IsDir && !node->Virtual && node->Path == before) {
        return nullptr;
      }
      return queueEpisodeFilePreview(m);
    }
  }
  if (term::Matches(key, keyLeft)) ws.episodeFocus = kEpisodeTabsPane;
  if (term::Matches(key, keyRight)) ws.episodeFocus = kEpisodePreviewPane;
  return nullptr;
}

}  // namespace

// The order of the branches decides what a key means. Esc, for one, answers a question, closes the
// picker, leaves diff mode, closes the search or returns to the main menu, one of these for each
// press.
Cmd handleEpisodeKeys(Model& m, const term::KeyMsg& key) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  ws.episodeStatusFromAction = false;
  if (ws.episodeConfirm) {
    // Moved out before the reset destroys it, since the name is still needed below. With the
    // question gone, a preview that arrives late has nothing to fill.
    const auto action = std::move(*ws.episodeConfirm);
    ws.episodeConfirm.reset();
    // Just the lower-case "y" agrees; "Y", enter and "q" all cancel, and the key has no further
    // effect.
    if (key.Key != "y") {
      ws.episodeStatus = "Cancelled";
      return nullptr;
    }
    // The status waits for the reply.
    return action.integrate ? episodeIntegrateCmd(m, action.name)
                            : episodeSwitchCmd(m, action.name);
  }
  if (ws.episodePickerActive) return pickerKey(m, ws, key);

  if (key.Key == "esc" && ws.episodeDiffMode) {
    exitEpisodeDiff(m);
    ws.episodeStatus = "Diff mode exited";
    return nullptr;
  }
  if (ws.fileSearch && ws.fileSearch->Active()) {
    Cmd cmd;
    if (searchKey(m, ws, key, cmd)) return cmd;
  }
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    ws.episodeStatus.clear();
    return nullptr;
  }
  if (key.Key == "tab") {
    switch (ws.episodeFocus) {
      case kEpisodeTabsPane:
        // Without a tree there is no files pane to focus, so tab skips it.
        ws.episodeFocus = ws.episodeFileTree ? kEpisodeFilesPane : kEpisodePreviewPane;
        break;
      case kEpisodeFilesPane:
        ws.episodeFocus = kEpisodePreviewPane;
        break;
      case kEpisodePreviewPane:
        ws.episodeFocus = kEpisodeTabsPane;
        break;
    }
    return nullptr;
  }
  if (key.Key == "/") {
    if (!ws.fileSearch) ws.fileSearch = std::make_shared<FileSearch>(NewFileSearch());
    if (!ws.episodeSnapshot) {
      ws.episodeStatus = "Load an episode before searching";
      return nullptr;
    }
    ws.fileSearch->Activate();
    // Brings the tree and the match count in line with the field's query before the first letter
    // is typed.
    if (ws.episodeFileTree && refilter(ws) > 0) return queueEpisodeFilePreview(m);
    return nullptr;
  }
  if (key.Key == "d") {
    // Tested before the focus, so "d" leaves diff mode from whichever pane has the keys.
    if (ws.episodeDiffMode) {
      exitEpisodeDiff(m);
      ws.episodeStatus = "Diff mode exited";
      return nullptr;
    }
    const std::string file = currentEpisodeFile(ws);
    // The tree keeps its selection while another pane has the focus, so a selected file alone is
    // not enough.
    if (ws.episodeFocus != kEpisodeFilesPane) {
      ws.episodeStatus = "Focus files pane (tab) to diff";
    } else if (ws.episodePreview.empty()) {
      ws.episodeStatus = "Select an episode to diff";
    } else if (file.empty()) {
      ws.episodeStatus = "Select a file to diff";
    } else {
      return fetchEpisodeDiffCmd(m, ws.episodePreview, file);
    }
    return nullptr;
  }
  if (key.Key == "i" || key.Key == "s") {
    const std::string name = currentEpisodeSelection(ws);
    if (!name.empty()) {
      const bool integrate = key.Key == "i";
      // An integration goes into the active episode, so that episode cannot be its own source. A
      // switch to it is still allowed.
      if (integrate && name == ws.episodeActive) {
        ws.episodeStatus = fmt::format("{} is already the active episode", name);
        return nullptr;
      }
      // Both answers start empty, so the question first says that it is checking the files. "y" is
      // accepted from this moment, whether or not the preview has come.
      ws.episodeConfirm = EpisodeWorkspace::pendingAction{integrate, name, {}, {}};
      ws.episodeStatus = episodeQuestion(ws.episodeActive, *ws.episodeConfirm);
      // The question names the files once the daemon says which.
      return episodePreviewCmd(m, integrate, name);
    }
  } else if (key.Key == "n") {
    ws.showLineNumbers = !ws.showLineNumbers;
    ws.episodeStatus = fmt::format("Line numbers {}", ws.showLineNumbers ? "on" : "off");
    // The flag stays on screen either way; the note says it was not kept.
    if (Status saved = persistShowLineNumbers(m); !saved) {
      ws.episodeStatus = fmt::format("Line numbers not saved: {}", saved.error().message());
    }
    // The text already loaded is drawn again with the new flag; no command is needed.
    refreshEpisodePreviewContent(m);
    return nullptr;
  }

  switch (ws.episodeFocus) {
    case kEpisodeTabsPane:
      if (ws.episodeTabBar) return ws.episodeTabBar->Update(key);
      return nullptr;
    case kEpisodeFilesPane:
      return filesKey(m, ws, key);
    case kEpisodePreviewPane:
      if (term::Matches(key, keyLeft)) {
        ws.episodeFocus = ws.episodeFileTree ? kEpisodeFilesPane : kEpisodeTabsPane;
        return nullptr;
      }
      if (term::Matches(key, keyRight)) {
        ws.episodeFocus = kEpisodeTabsPane;
        return nullptr;
      }
      {
        auto [next, cmd] = ws.episodeFileViewport.Update(key);
        ws.episodeFileViewport = std::move(next);
        return cmd;
      }
  }
  return nullptr;
}

}  // namespace quirn::tui

namespace quirn::tui {

bool episodesHaveTextFocus(const Model& m) {
  // The record is looked at directly because episodeWorkspace would create it and needs a model it
  // can change.
  if (!m.episodes) return false;
  const EpisodeWorkspace& ws = *m.episodes;
  // The question takes the next key, "q" included.
  if (ws.episodeConfirm) return true;
  // An open picker decides alone, as it also takes keys ahead of the search field: a search left
  // active beneath it does not count.
  if (ws.episodePickerActive) {
    return ws.episodePicker && ws.episodePicker->FilterState() == term::FilterState::kFiltering;
  }
  return ws.fileSearch && ws.fileSearch->Active();
}

}  // namespace quirn::tui
