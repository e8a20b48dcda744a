/*
 * Builds the UI's start model, routes each message to the code that handles it and joins the
 * pieces of a frame. NewModel picks a first command by start view and leaves it in initCmd for
 * Init to hand out. Model::Update copies the model and lets update change the copy: the message
 * catalogue is asked first, then come window sizes, keys and the ask screen's mouse input. If the
 * view differs afterwards, screenChanged adjusts the status line and refresh cycle. Model::View
 * draws the screen chosen by the same view field and appends any error and status below it.
 */
#include "pkg/tui/model.h"

#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/tui/ask.h"
#include "pkg/tui/diff.h"
#include "pkg/tui/digest.h"
#include "pkg/tui/episodes.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/menu.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/metadata.h"
#include "pkg/tui/project_tree.h"
#include "pkg/tui/restore.h"
#include "pkg/tui/show.h"
#include "pkg/tui/snapshot.h"
#include "pkg/tui/status.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {

// NewModel copies these entries to the front of the menu in this order, so inserting one shifts
// the index of every entry after it.
const std::vector<std::string>& primaryMenuExtensions() {
  static const std::vector<std::string> entries = {"Browse Decision Timeline", "Ask Quirn",
                                                   "Episode Workspaces"};
  return entries;
}

const std::vector<std::string>& secondaryMenuExtensions() {
  static const std::vector<std::string> entries;
  return entries;
}

Model NewModel(std::shared_ptr<DaemonClient> client, const base::Context& ctx,
               const Options& options) {
  Model m;
  m.mainMenuItems = primaryMenuExtensions();
  const auto& secondary = secondaryMenuExtensions();
  // The menu order is fixed here: three primary entries, no secondary ones at present, then the
  // five below, eight in all, with "Browse Exchanges" at index 3.
  m.mainMenuItems.insert(m.mainMenuItems.end(), secondary.begin(), secondary.end());
  for (const char* entry : {"Browse Exchanges", "Browse File History", "Project Time-Travel",
                            "Show Service Status", "Exit"}) {
    m.mainMenuItems.emplace_back(entry);
  }
  // Client, context, options and view go in before the switch, because the start commands below
  // are built from the model.
  m.client = std::move(client);
  m.ctx = ctx;
  m.options = options;
  m.view = options.View;
  // Before the start screen is prepared: a start question carries it.
  m.askLimit = options.AskLimit > 0 ? options.AskLimit : 8;

  Cmd cmd;
  switch (m.view) {
    // Both list views share this branch, but a list handed over in the options is used only for
    // the global history; the file history view fetches its own.
    case kFileHistoryView:
    case kGlobalHistoryView:
      if (options.GlobalHistory && m.view == kGlobalHistoryView) {
        // Taken at once, so the first frame is the list, not a loading line.
        const int64_t count = options.GlobalHistoryFileCount;
        // The last value tells whether the list is only part of the whole: 200 entries with a file
        // count of 500 give true, 200 with 200 give false.
        cmd = handleGlobalHistoryMsg(
            m, globalHistoryMsg{options.GlobalHistory, true, "", 0, count,
                                count > static_cast<int64_t>(options.GlobalHistory->size())});
      } else {
        cmd = fetchGlobalHistoryCmd(m);
      }
      break;
    case kShowView:
    case kDiffView:
    case kRestoreView:
      // Without a path these three screens start with no command and currentFile stays empty.
      if (!options.FilePath.empty()) {
        m.currentFile = options.FilePath;
        cmd = fetchFileHistoryCmd(m);
      }
      break;
    case kServiceStatusView:
      // Opening directly on the status screen turns refreshing on and starts the tick and pulse
      // chains along with the first fetch.
      m.autoRefresh = true;
      cmd = term::Batch(fetchServiceStatusCmd(m), armTick(m), armPulse(m));
      break;
    case kExchangeView:
      cmd = exchangeStartCmd(m);
      break;
    case kTimelineView:
      cmd = term::Batch(fetchTimelineCmd(m), fetchLLMNoticeCmd(m));
      break;
    case kAskView:
      cmd = initAskView(m);
      break;
    case kEpisodesView:
      cmd = switchToEpisodes(m);
      break;
    default:
      break;
  }
  // A file history opened on a path needs both the file list and that file's versions. This
  // assignment replaces the command chosen in the switch, so the list fetch has to be part of the
  // new batch.
  if (m.view == kFileHistoryView && !options.FilePath.empty()) {
    m.currentFile = options.FilePath;
    cmd = term::Batch(fetchGlobalHistoryCmd(m), fetchFileHistoryCmd(m));
  }
  m.showLineNumbers = true;
  m.diffReturnView = kShowView;
  // In the ask view initAskView has already run, and a new input here would discard whatever it
  // put into the old one.
  if (m.view != kAskView) {
    m.askInput = term::TextInput();
    m.askInput.Placeholder = "Ask the project…";
    m.askInput.Prompt = "you> ";
    m.askInput.CharLimit = 0;
    m.askInput.Blur();
  }
  // Stored last, since the steps above may still replace the command.
  m.initCmd = std::move(cmd);
  return m;
}

// A screen not listed here counts as having no text entry, so the global keys act on it. One that
// gains an entry needs a case, or a typed "q" would end the run.
bool screenHasTextFocus(const Model& m) {
  switch (m.view) {
    case kGlobalHistoryView:
      return globalHistoryHasTextFocus(m);
    case kExchangeView:
      return exchangesHaveTextFocus(m);
    case kTimelineView:
      return timelineHasTextFocus(m);
    case kAskView:
      return askHasTextFocus(m);
    case kDigestView:
      return digestHasTextFocus(m);
    case kEpisodesView:
      return episodesHaveTextFocus(m);
    default:
      return false;
  }
}

namespace {

// The flag makes View return an empty string from this update on, so the frame is blank while the
// quit command is on its way.
Cmd quit(Model& m) {
  m.quitting = true;
  return term::Quit();
}

// The shown screen's own key handler.
Cmd screenKey(Model& m, const term::KeyMsg& key) {
  // A view without a case ignores its keys; a new screen needs one here and another in body.
  switch (m.view) {
    case kMainMenuView:
      return updateMainMenu(m, key);
    case kFileHistoryView:
      return updateFileHistory(m, key);
    case kGlobalHistoryView:
      return updateGlobalHistory(m, key);
    case kShowView:
      return updateShow(m, key);
    case kDiffView:
      return updateDiff(m, key);
    case kRestoreView:
      return updateRestore(m, key);
    case kServiceStatusView:
      return updateServiceStatus(m, key);
    case kMetadataView:
      return updateMetadata(m, key);
    case kExchangeView:
      return updateExchange(m, key);
    case kTimelineView:
      return updateTimeline(m, key);
    case kAskView:
      return updateAsk(m, key);
    case kProjectTreeView:
      return updateProjectTree(m, key);
    case kEpisodesView:
      return updateEpisodes(m, key);
    case kDigestView:
      return updateDigest(m, key);
    case kSnapshotView:
      return updateSnapshot(m, key);
    default:
      return nullptr;
  }
}

Cmd handleKey(Model& m, const term::KeyMsg& key) {
  // ctrl+c ends the run whatever has focus; every other key goes to a
  // focused text entry first, so a typed "q" is text, not the end.
  if (key.Key == "ctrl+c") return quit(m);
  if (screenHasTextFocus(m)) return screenKey(m, key);
  // A question the screen asked takes the answer before the global keys.
  if (exchangeConfirming(m) && !term::Matches(key, keyQuit)) return screenKey(m, key);
  if (m.view == kAskView && askTakesKeyFirst(m, key)) return updateAsk(m, key);
  // From here the global keys win over the screen: one that matches browse or exchanges switches
  // screens and never reaches screenKey, so a screen cannot reuse it for itself.
  if (term::Matches(key, keyQuit)) return quit(m);
  if (term::Matches(key, keyBrowse)) return switchToGlobalHistory(m);
  if (term::Matches(key, keyExchanges)) return switchToExchanges(m);
  if (m.view == kShowView && term::Matches(key, keyMarks)) {
    toggleShowMarks(m);
    return nullptr;
  }
  return screenKey(m, key);
}

// Width and height are stored first because most of the resize functions get only the model and
// have to take the size from there.
Cmd handleWindowSize(Model& m, const term::WindowSizeMsg& size) {
  m.width = size.Width;
  m.height = size.Height;
  resizeGlobalHistory(m);
  // The rows and columns taken off leave room for what surrounds the pane: a 100 by 30 terminal
  // gives 96 by 20 here and 96 by 22 for the diff. A pane not yet ready is left alone.
  if (m.showReady) m.showViewport.SetSize(m.width - 4, m.height - 10);
  if (m.diffReady) {
    // The side-by-side is laid out for a width: drawn anew for the new one.
    m.diffViewport.SetSize(m.width - 4, m.height - 8);
    m.diffViewport.SetContent(renderActiveDiff(m));
  }
  if (m.view == kMetadataView) resizeMetadata(m, size);
  resizeExchanges(m);
  resizeTimeline(m);
  resizeProjectTree(m);
  resizeSnapshot(m);
  resizeDigest(m);
  // Never narrower than 20 columns: a width of 100 gives 94, a width of 22 gives 20 rather than
  // 16.
  m.askInput.Width = std::max(m.width - 6, 20);
  if (m.view == kEpisodesView) applyEpisodeLayout(m);
  if (m.view == kAskView) return updateAsk(m, size);
  return nullptr;
}

Cmd update(Model& m, const Msg& msg) {
  if (msg.Empty()) return nullptr;
  Cmd cmd;
  // True means the catalogue has dealt with the message, even if cmd is still null. What neither
  // it nor the tests below take is dropped without effect.
  if (applyCatalogue(m, msg, cmd)) return cmd;
  if (const auto* size = msg.As<term::WindowSizeMsg>()) return handleWindowSize(m, *size);
  if (const auto* key = msg.As<term::KeyMsg>()) return handleKey(m, *key);
  if (msg.Is<term::MouseMsg>() && m.view == kAskView) return updateAsk(m, msg);
  return nullptr;
}

// What every change of screen does: a status line belongs to the screen
// it was set on, unless this very update set it; a self-refreshing list
// shown again takes up its refresh cycle.
Cmd screenChanged(Model& next, const Model& before, Cmd cmd) {
  if (next.status == before.status) next.status.clear();
  // The refresh commands are batched with the update's own command, so neither replaces the other.
  if (next.view == kGlobalHistoryView && globalHistoryPulses(next)) {
    cmd = term::Batch(std::move(cmd), armTickOnce(next), armPulseOnce(next));
  }
  return cmd;
}

std::string body(const Model& m) {
  switch (m.view) {
    case kMainMenuView:
      return viewMainMenu(m);
    case kFileHistoryView:
      return viewFileHistory(m);
    case kGlobalHistoryView:
      return viewGlobalHistory(m);
    case kShowView:
      return viewShow(m);
    case kDiffView:
      return viewDiff(m);
    case kRestoreView:
      return viewRestore(m);
    case kServiceStatusView:
      return viewServiceStatus(m);
    case kMetadataView:
      return viewMetadata(m);
    case kExchangeView:
      return viewExchanges(m);
    case kTimelineView:
      return viewTimeline(m);
    case kAskView:
      return viewAsk(m);
    case kProjectTreeView:
      return viewProjectTree(m);
    case kEpisodesView:
      return viewEpisodes(m);
    case kDigestView:
      return viewDigest(m);
    case kSnapshotView:
      return viewSnapshot(m);
    default:
      return "";
  }
}

}  // namespace

std::pair<Model, Cmd> Model::Update(const Msg& msg) const {
  Model next = *this;
  Cmd cmd = update(next, msg);
  // The bare view is the one before the message, as this object stays unchanged; comparing it with
  // the copy's catches a switch made anywhere in update.
  if (next.view != view) cmd = screenChanged(next, *this, std::move(cmd));
  return {std::move(next), std::move(cmd)};
}

std::string Model::View() const {
  if (quitting) return "";
  std::string out = body(*this);
  // An error is added below the screen rather than replacing it, and a status may follow it in the
  // same frame.
  if (err) {
    static const term::Style kError = term::Style().Foreground("196").Bold().Padding(1, 2);
    // Error texts carry the daemon's words and recorded paths.
    out += "\n" + kError.Render("Error: " + term::SanitizeForTerminal(err->message()));
  }
  if (!status.empty()) {
    static const term::Style kStatus = term::Style().Foreground("240").Italic();
    // Sanitised before styling, so the style's own escape sequences are added afterwards and are
    // not subject to it.
    out += "\n" + kStatus.Render(term::SanitizeForTerminal(status));
  }
  return out;
}

}  // namespace quirn::tui
