// The terminal UI's one model: a record passed by value through Update and
// View. Every Update works on a copy, so what a copy holds is cheap to copy:
// large texts and lists sit behind shared immutable pointers (Shared), and
// the screens' own models are held by reference, shared by every copy.
//
// The screens live in their own files (menu.cpp, show.cpp, diff.cpp, …) as
// free functions over the model; the shell (model.cpp) routes keys and
// sizes to them and messages.cpp holds the catalogue of the other messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/time.h"
#include "pkg/client/records.h"
#include "pkg/term/list.h"
#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/term/viewport.h"
#include "pkg/tui/ask_types.h"
#include "pkg/tui/daemon_client.h"
#include "pkg/tui/metadata_view.h"
#include "pkg/tui/provenance.h"
#include "pkg/tui/tui.h"

namespace quirn::tui {

using term::Cmd;
using term::Msg;

// An immutable value shared by every copy of the model: copying costs a
// pointer, and setting replaces the value for this copy only.
template <typename T>
class Shared {
 public:
  Shared() : value_(Empty()) {}
  explicit Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}
  explicit Shared(std::shared_ptr<const T> value) : value_(value ? std::move(value) : Empty()) {}

  const T& get() const { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  const std::shared_ptr<const T>& ptr() const { return value_; }
  void set(T value) { value_ = std::make_shared<const T>(std::move(value)); }
  void clear() { value_ = Empty(); }

 private:
  static const std::shared_ptr<const T>& Empty() {
    static const std::shared_ptr<const T> empty = std::make_shared<const T>();
    return empty;
  }
  std::shared_ptr<const T> value_;
};

// One provenance stretch of the shown version, folded to lines (from 1).
struct lineMark {
  int startLine = 0;
  int endLine = 0;
  std::string summary;
  provenanceInfo info;
};

// The screens' own models; each is defined by its screen's header.
struct BrowseModel;
struct ExchangeModel;
struct TimelineModel;
struct ProjectTreeModel;
struct TimelineSlider;
struct DigestModel;
struct EpisodeWorkspace;

struct Model {
  // The framework's three operations.
  Cmd Init() const { return initCmd; }
  std::pair<Model, Cmd> Update(const Msg& msg) const;
  std::string View() const;

  ViewType view = kMainMenuView;
  // The file shown, diffed or restored, as the daemon knows it.
  std::string currentFile;
  // Its versions, newest first: of n entries, position i is version n − i.
  Shared<std::vector<client::HistoryEntry>> history;
  std::shared_ptr<DaemonClient> client;
  // The run's context. Commands call the daemon under the context the loop
  // gives them, which ends with this one and with the run, so a quit never
  // waits on a call without a limit of its own.
  base::Context ctx = base::Context::Background();
  // The wall clock that ages are shown against and refresh times read
  // from; tests set a fake one. Not owned.
  const base::Clock* clock = &base::RealClock();

  int mainMenuIndex = 0;
  std::vector<std::string> mainMenuItems;

  std::vector<std::string> files;
  std::map<std::string, base::Time> fileTimestamps;

  // The show screen.
  Shared<std::string> showContent;
  int showVersion = 0;
  term::Viewport showViewport;
  bool showReady = false;
  bool showMarksMode = false;
  Shared<std::vector<lineMark>> showLineMarks;
  Shared<std::vector<client::TextMark>> showMarks;
  bool currentFileIsBlob = false;
  std::string currentBlobRef;
  int64_t currentBlobSize = 0;
  // The latest content load; an answer to an earlier one is dropped.
  uint64_t showRequest = 0;
  // The exchange of a version shown, for its full prompt and reply.
  std::shared_ptr<const client::Exchange> shownExchange;

  // The diff screen.
  Shared<std::string> diff1Content;
  Shared<std::string> diff2Content;
  std::string diff1Version;
  std::string diff2Version;
  int diff1VersionNum = 0;
  int diff2VersionNum = 0;
  term::Viewport diffViewport;
  bool diffReady = false;
  Shared<std::vector<client::TextPatch>> diffPatches;
  bool diffStepMode = false;
  int diffCurrentStep = 0;
  Shared<std::string> diffStepBase;
  ViewType diffReturnView = kShowView;
  bool diffProvenanceMode = false;
  // The latest load; answers of an earlier one are dropped.
  uint64_t diffRequest = 0;
  // Each side's text of the latest load has arrived (an empty text counts).
  bool diff1Arrived = false;
  bool diff2Arrived = false;
  // A text is held for the side, of this load or the one before.
  bool diff1Held = false;
  bool diff2Held = false;

  int width = 80;
  int height = 24;
  std::optional<Error> err;
  std::string status;

  std::shared_ptr<term::List> fileList;
  std::shared_ptr<BrowseModel> browseModel;

  // The service status screen.
  Shared<base::json::Json> serviceStatus;
  bool autoRefresh = false;
  bool refreshing = false;
  base::Time lastRefresh = base::kZeroTime;
  std::optional<Error> refreshError;
  // Advanced by every 500 ms pulse; picks the refresh glyph.
  int pulseFrame = 0;
  // The 3 s ticks and 500 ms pulses armed and not yet arrived (armTick,
  // armPulse): a tick or pulse arriving while another is on its way does
  // not arm the next, so re-entering a screen or toggling its refresh never
  // leaves two chains running side by side.
  int pendingTicks = 0;
  int pendingPulses = 0;
  // The daemon's connection was lost and a probe is on its way (reconnect.h).
  bool reconnecting = false;

  // The metadata screen of one history entry.
  MetadataView metadataView;

  // The exchange browser, decision timeline and time travel.
  std::shared_ptr<ExchangeModel> exchangeModel;
  std::shared_ptr<TimelineModel> timelineModel;
  std::shared_ptr<ProjectTreeModel> projectTree;
  std::shared_ptr<TimelineSlider> timelineSlider;
  bool showTimeline = false;
  // The exchange whose project state was asked for last; answers for
  // another are dropped.
  std::string projectStateRequest;
  std::shared_ptr<DigestModel> digestModel;

  // The snapshot detail screen: the snapshot asked for (empty: none), the
  // loaded record and the pane that shows it.
  std::string snapshotID;
  std::shared_ptr<const client::SnapshotDetail> snapshotData;
  term::Viewport snapshotViewport;
  bool snapshotReady = false;
  bool showLineNumbers = true;

  bool quitting = false;
  // Version, DiffVersion and the working-copy flags are rewritten later
  // and read when a history arrives.
  Options options;
  Cmd initCmd;

  // A restore was confirmed and its answer has not arrived: further
  // confirmations are ignored, so one confirmation makes one restore.
  bool restoring = false;

  // The history re-poll after a restore.
  bool pendingHistory = false;
  int targetHistoryLen = 0;
  int pendingHistoryTries = 0;
  bool pendingDiffFromDigest = false;

  // The ask screen: the shell sizes the input and keeps the pulse going
  // while a question runs.
  term::TextInput askInput;
  bool askLoading = false;
  int askLimit = 8;

  // The rest of the ask screen's state (ask.h). Turns are never dropped;
  // they sit behind a shared pointer so copying the model stays cheap.
  Shared<std::vector<askTurn>> askTurns;
  std::string askStatus;
  std::string askSessionID;
  std::string askLastQuery;
  std::string askLastResponse;
  int askPendingIdx = -1;
  int askPhraseIndex = 0;
  std::string askActivePhrase;
  std::string askModeLabel;
  // The daemon's Ask service answered its status with no mode: no LLM can
  // answer, so the screen says how to give it one.
  bool askNoLLM = false;
  std::vector<client::AskTrace> askTraces;
  int64_t askTraceOffset = 0;
  term::Viewport askViewport;
  bool askReady = false;
  bool askContentDirty = false;
  Shared<std::vector<resultBounds>> askResultBounds;
  std::map<std::string, bool> askExpandedCodeMatches;
  std::optional<codeMatchPos> askFocusedCodeMatch;
  // The active episode's name, as the daemon's Ask service last reported it.
  std::string episodeActive;
  // The daemon's notice that its LLM features are off, shown by the
  // timeline and Ask; empty while they are on or not yet known.
  std::string llmNotice;
  // The episode workspaces, made when first opened or messaged.
  std::shared_ptr<EpisodeWorkspace> episodes;
};

// The model a run starts from, with its first command in initCmd.
Model NewModel(std::shared_ptr<DaemonClient> client, const base::Context& ctx,
               const Options& options);

// The entries of the two menu extension lists, shown ahead of the fixed
// five. A screen reached only from the menu adds its entry here.
const std::vector<std::string>& primaryMenuExtensions();
const std::vector<std::string>& secondaryMenuExtensions();

// Whether the shown screen has a text entry with focus: then only ctrl+c
// is global and every other key goes to the screen.
bool screenHasTextFocus(const Model& m);

}  // namespace quirn::tui
