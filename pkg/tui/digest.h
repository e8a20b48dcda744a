// The digest screen (13): picking sessions for a new digest, its create
// form, the detail of one digest with its changed files, and the shell's
// side of it: the entry points from the decision timeline, the key routing,
// the digest messages and the commands that create digests and change
// their status over the daemon connection.
//
// The model does no I/O and reads no clock but the one it is given: keys
// that need the daemon answer with a message for the shell. Its lists and
// modes 3 to 6 (the list, a file's exchanges, finalizing, recording) share
// the state kept here.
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
#include "pkg/client/records.h"
#include "pkg/crdt/digest.h"
#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/term/viewport.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/model.h"
#include "pkg/tui/timeline.h"

namespace quirn::tui {

enum DigestMode : int {
  kDigestSessionPicker = 0,
  kDigestCreateForm = 1,
  kDigestDetail = 2,
  kDigestList = 3,
  kDigestFileExchanges = 4,
  kDigestFinalizeConfirm = 5,
  kDigestRecordingWait = 6,
};

// The rows of the digest and session lists shown at once, `height` lines
// high.
int digestListRows(int height);

// What the picked sessions add up to, for the create form.
struct SessionAggregation {
  std::vector<digest::FileChange> FilesAdded;  // left empty
  std::vector<digest::FileChange> FilesModified;
  std::vector<digest::FileChange> FilesDeleted;
  std::vector<std::string> KeyDecisions;  // each text once, first place kept
  std::vector<std::string> Technologies;
  int64_t TotalExchanges = 0;
};

// ---- messages ----

// The sessions for the picker arrived, with the ids the timeline picked.
struct sessionsLoadedWithPreselectionMsg {
  std::vector<client::SessionEnrichment> Sessions;
  std::vector<std::string> PreselectedIDs;
};
// The create form is filled in; the shell creates the digest.
struct digestCreateReadyMsg {
  std::string Title;
  std::string Description;
  std::vector<std::string> SessionIDs;
  std::string BaselineSnapshotID;
  std::string CurrentSnapshotID;
};
struct digestCreatedMsg {
  client::DigestDetail Digest;
};
struct digestErrorMsg {
  Error Err;
};
struct digestDetailLoadedMsg {
  client::DigestDetail Digest;
  // Asked for by the finalize question: it fills the question, which stays.
  bool ForFinalize = false;
};
// The daemon confirmed a status change of DigestID.
struct digestStatusUpdatedMsg {
  std::string DigestID;
  std::string NewStatus;
  std::string Title;
};
// Play the digest's walkthrough video ("p" in the detail).
struct digestPlayVideoMsg {
  std::string DigestID;
};
// Open an exchange of a digest file in the exchange detail.
struct viewExchangeFromDigestMsg {
  client::Exchange Exchange;
};
struct sessionsLoadedMsg {
  std::vector<client::SessionEnrichment> Sessions;
};
struct digestsLoadedMsg {
  std::vector<client::DigestDetail> Digests;
};

// The video flow. A recording is known to the shell by its number, which
// its answers carry, so the answer of a cancelled one can be told apart.
struct digestStartRecordingMsg {
  std::string DigestID;
};
struct digestRecordingStatusMsg {
  std::string Status;
};
struct digestRecordingCompleteMsg {
  std::string DigestID;
  std::string VideoID;
  uint64_t Recording = 0;
};
struct digestRecordingErrorMsg {
  Error Err;
  uint64_t Recording = 0;
};
struct digestCancelRecordingMsg {};
struct digestVideoURLMsg {
  std::string DigestID;
  std::string VideoURL;
  std::optional<Error> Err;
};
struct digestVideoPlayedMsg {
  std::optional<Error> Err;
};

// The recordings under way, each under its own child of the UI's context;
// the one the wait screen shows is `shown` (0: none).
struct DigestRecordings {
  uint64_t last = 0;
  uint64_t shown = 0;
  std::map<uint64_t, base::CancelFunc> running;
};

struct DigestModel {
  std::vector<client::SessionEnrichment> sessions;
  std::vector<client::DigestDetail> digests;
  int width = 0;
  int height = 0;
  int mode = kDigestSessionPicker;
  int selectedIdx = 0;
  // A session counts as picked when its entry is true; entries may name
  // sessions not in `sessions` (picked on the timeline).
  std::map<std::string, bool> selectedSessions;
  std::string baselineSnapshotID;
  std::string currentSnapshotID;
  term::TextInput titleInput;
  term::TextInput descriptionInput;
  int formStep = 0;
  std::optional<client::DigestDetail> currentDigest;
  term::Viewport detailViewport;
  bool detailReady = false;
  std::vector<client::DigestFileChange> allFiles;
  int selectedFileIdx = 0;
  std::optional<client::DigestFileChange> selectedFile;
  std::vector<client::Exchange> fileExchanges;
  // The answer for the file has arrived, so an empty list means none.
  bool fileExchangesLoaded = false;
  int fileExchangeIdx = 0;
  std::string filterExchangeID;
  std::string filterExchangeTitle;
  std::optional<SessionAggregation> aggregation;
  std::string status;
  std::optional<Error> err;
  std::string recordingDigestID;
  std::string recordingStatus;
  // Each digest's video address, once looked up.
  std::map<std::string, std::string> videoURLs;
  std::shared_ptr<DigestRecordings> recordings = std::make_shared<DigestRecordings>();
  // Session and digest ages are shown against it. Not owned.
  const base::Clock* clock = &base::RealClock();

  void SetSessions(std::vector<client::SessionEnrichment> list);
  void SetDigests(std::vector<client::DigestDetail> list);
  void SetDimensions(int w, int h);
  void SetFileExchanges(std::vector<client::Exchange> list);
  void SetRecordingStatus(const std::string& text);

  // Key presses only, by mode; every command carries the values taken when
  // the key was handled.
  term::Cmd Update(const term::Msg& msg);
  term::Cmd updateSessionPicker(const term::KeyMsg& key);
  term::Cmd updateCreateForm(const term::KeyMsg& key);
  term::Cmd updateDetail(const term::KeyMsg& key);
  term::Cmd updateList(const term::KeyMsg& key);
  term::Cmd updateFileExchanges(const term::KeyMsg& key);
  term::Cmd updateFinalizeConfirm(const term::KeyMsg& key);
  term::Cmd updateRecordingWait(const term::KeyMsg& key);
  term::Cmd createDigestCmd() const;
  term::Cmd fetchFileExchangesCmd() const;

  SessionAggregation aggregateSessions() const;
  int countSelected() const;
  std::vector<std::string> GetSelectedSessionIDs() const;
  std::string GetTitle() const;
  std::string GetDescription() const;
  void SetSnapshotRange(const std::string& baseline, const std::string& current);
  bool HasSnapshotRange() const {
    return !baselineSnapshotID.empty() && !currentSnapshotID.empty();
  }
  const std::string& GetBaselineSnapshotID() const { return baselineSnapshotID; }
  const std::string& GetCurrentSnapshotID() const { return currentSnapshotID; }

  // The current digest's files (added, modified, deleted), narrowed to the
  // filter's exchange when one is set.
  void rebuildFileList();
  // Rebuilds the file list and the body, the view back at its top.
  void initDetailViewport();

  // digest_view.cpp: texts only, the model unchanged.
  std::string View() const;
  std::string viewSessionPicker() const;
  std::string renderSessionItem(bool cursor, bool selected,
                                const client::SessionEnrichment& session) const;
  std::string viewCreateForm() const;
  std::string viewList() const;
  std::string renderDigestItem(bool cursor, const client::DigestDetail& d) const;
  std::string viewDetail() const;
  std::string renderDigestDetailContent() const;
  std::string viewFileExchanges() const;
  std::string viewFinalizeConfirm() const;
  std::string viewRecordingWait() const;
};

// An exchange's prompt on one line, at most 50 bytes (a longer one cut to
// 47 and "...", never inside a character).
std::string getExchangeTitle(const client::Exchange& exchange);

DigestModel NewDigestModel(int width, int height);

// The badge of a digest status; an unknown status as its bare word.
std::string formatStatusBadge(const std::string& status);

// ---- the shell's side (digest_integration.cpp) ----

// The entry points from the decision timeline.
Cmd switchToDigestWithSessions(Model& m, const std::vector<std::string>& sessionIDs);
Cmd switchToDigestWithSnapshotRange(Model& m, const std::string& baselineSnapshotID,
                                    const std::string& currentSnapshotID);
Cmd switchToDigestDetail(Model& m, const std::string& digestID);

Cmd updateDigest(Model& m, const term::KeyMsg& key);
std::string viewDigest(const Model& m);
// The create form's fields take every key but ctrl+c.
bool digestHasTextFocus(const Model& m);
// The model's size follows the window.
void resizeDigest(Model& m);

Cmd fetchSessionsForDigestWithPreselectionCmd(const Model& m, std::vector<std::string> ids);
Cmd fetchDigestDetailCmd(const Model& m, const std::string& digestID, bool for_finalize = false);
Cmd createDigestRPCCmd(const Model& m, const digestCreateReadyMsg& msg);
Cmd updateDigestStatusCmd(const Model& m, const std::string& digestID,
                          const std::string& newStatus);

Cmd handleSessionsLoadedWithPreselectionMsg(Model& m, const sessionsLoadedWithPreselectionMsg& msg);
Cmd handleDigestCreateReadyMsg(Model& m, const digestCreateReadyMsg& msg);
Cmd handleDigestCreatedMsg(Model& m, const digestCreatedMsg& msg);
Cmd handleDigestErrorMsg(Model& m, const digestErrorMsg& msg);
Cmd handleDigestDetailLoadedMsg(Model& m, const digestDetailLoadedMsg& msg);
Cmd handleDigestStatusUpdateMsg(Model& m, const digestStatusUpdateMsg& msg);
Cmd handleDigestStatusUpdatedMsg(Model& m, const digestStatusUpdatedMsg& msg);
Cmd handleDigestFinalizeRequestMsg(Model& m, const digestFinalizeRequestMsg& msg);
Cmd handleFileExchangesLoadedMsg(Model& m, const fileExchangesLoadedMsg& msg);
Cmd handleViewExchangeFromDigestMsg(Model& m, const viewExchangeFromDigestMsg& msg);
Cmd handleSessionsLoadedMsg(Model& m, const sessionsLoadedMsg& msg);
Cmd handleDigestsLoadedMsg(Model& m, const digestsLoadedMsg& msg);

// The list of every digest, the newest 50.
Cmd fetchDigestListCmd(const Model& m);

// The video flow.
Cmd startVideoRecordingCmd(const base::Context& recording_ctx, const std::string& digestID,
                           uint64_t recording);
Cmd finalizeDigestWithVideoCmd(const Model& m, const std::string& digestID,
                               const std::string& videoID);
Cmd fetchDigestVideoURLCmd(const std::string& digestID);
Cmd playDigestVideoCmd(const std::string& url);

Cmd handleDigestStartRecordingMsg(Model& m, const digestStartRecordingMsg& msg);
Cmd handleDigestRecordingStatusMsg(Model& m, const digestRecordingStatusMsg& msg);
Cmd handleDigestRecordingCompleteMsg(Model& m, const digestRecordingCompleteMsg& msg);
Cmd handleDigestRecordingErrorMsg(Model& m, const digestRecordingErrorMsg& msg);
Cmd handleDigestCancelRecordingMsg(Model& m, const digestCancelRecordingMsg& msg);
Cmd handleDigestPlayVideoMsg(Model& m, const digestPlayVideoMsg& msg);
Cmd handleDigestVideoURLMsg(Model& m, const digestVideoURLMsg& msg);
Cmd handleDigestVideoPlayedMsg(Model& m, const digestVideoPlayedMsg& msg);

}  // namespace quirn::tui
