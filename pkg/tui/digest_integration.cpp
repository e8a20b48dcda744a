// Screen 13 in the shell: the entry points from the decision timeline, the
// screen's keys and view, the digest messages and the commands that load,
// create and change digests over the daemon connection.
#include <fmt/format.h>

#include "pkg/tui/digest.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/timeline.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

// The digest model, made with the window's size when there is none.
DigestModel& Ensure(Model& m) {
  if (!m.digestModel) {
    DigestModel d = NewDigestModel(m.width, m.height);
    d.clock = m.clock;
    m.digestModel = std::make_shared<DigestModel>(std::move(d));
  }
  return *m.digestModel;
}

// The common steps of every entry: the screen shown, the error line
// cleared, the model made on first use and sized to the window.
DigestModel& Open(Model& m) {
  m.view = kDigestView;
  m.err.reset();
  DigestModel& d = Ensure(m);
  d.SetDimensions(m.width, m.height);
  return d;
}

void EndTimelineSelection(Model& m) {
  if (m.timelineModel) m.timelineModel->ClearSelection();
}

}  // namespace

Cmd switchToDigestWithSessions(Model& m, const std::vector<std::string>& sessionIDs) {
  DigestModel& d = Open(m);
  d.mode = kDigestSessionPicker;
  d.baselineSnapshotID.clear();
  d.currentSnapshotID.clear();
  for (const auto& id : sessionIDs) d.selectedSessions[id] = true;
  EndTimelineSelection(m);
  return fetchSessionsForDigestWithPreselectionCmd(m, sessionIDs);
}

Cmd switchToDigestWithSnapshotRange(Model& m, const std::string& baselineSnapshotID,
                                    const std::string& currentSnapshotID) {
  DigestModel& d = Open(m);
  d.SetSnapshotRange(baselineSnapshotID, currentSnapshotID);
  d.mode = kDigestCreateForm;
  d.formStep = 0;
  d.descriptionInput.Blur();
  d.titleInput.Focus();
  d.status = fmt::format("Creating digest from snapshot range: {} → {}",
                         ui::CutText(baselineSnapshotID, 8, 8, ""),
                         ui::CutText(currentSnapshotID, 8, 8, ""));
  EndTimelineSelection(m);
  return nullptr;
}

Cmd switchToDigestDetail(Model& m, const std::string& digestID) {
  DigestModel& d = Open(m);
  d.mode = kDigestDetail;
  d.status = "Loading digest...";
  return fetchDigestDetailCmd(m, digestID);
}

Cmd updateDigest(Model& m, const term::KeyMsg& key) {
  const bool typing = m.digestModel && m.digestModel->mode == kDigestCreateForm;
  if (key.Key == "ctrl+c" || (!typing && term::Matches(key, keyQuit))) {
    m.quitting = true;
    return term::Quit();
  }
  if (term::Matches(key, keyBack) &&
      (!m.digestModel || m.digestModel->mode == kDigestSessionPicker ||
       m.digestModel->mode == kDigestList)) {
    m.view = kMainMenuView;
    m.err.reset();
    return nullptr;
  }
  if (!m.digestModel) return nullptr;
  return m.digestModel->Update(key);
}

std::string viewDigest(const Model& m) {
  if (!m.digestModel) return "Loading digest view...";
  return m.digestModel->View();
}

bool digestHasTextFocus(const Model& m) {
  return m.view == kDigestView && m.digestModel && m.digestModel->mode == kDigestCreateForm;
}

void resizeDigest(Model& m) {
  if (m.digestModel) m.digestModel->SetDimensions(m.width, m.height);
}

// ---- commands ----

Cmd fetchSessionsForDigestWithPreselectionCmd(const Model& m, std::vector<std::string> ids) {
  return [client = m.client, ids = std::move(ids)](const base::Context& ctx) -> Msg {
    client::SessionFilter filter;
    filter.Limit = 50;
    auto sessions = client->ListSessionEnrichments(ctx, filter);
    if (!sessions) return errMsg{sessions.error()};
    return sessionsLoadedWithPreselectionMsg{std::move(sessions->Sessions), ids};
  };
}

Cmd fetchDigestDetailCmd(const Model& m, const std::string& digestID) {
  return [client = m.client, digestID](const base::Context& ctx) -> Msg {
    auto got = client->GetDigest(ctx, digestID);
    if (!got) return digestErrorMsg{got.error()};
    if (!got->Found || !got->Digest) {
      return digestErrorMsg{Errorf("digest not found: {}", digestID)};
    }
    return digestDetailLoadedMsg{std::move(*got->Digest)};
  };
}

Cmd createDigestRPCCmd(const Model& m, const digestCreateReadyMsg& msg) {
  return [client = m.client, msg](const base::Context& ctx) -> Msg {
    Result<client::DigestCreateResponse> made;
    if (!msg.BaselineSnapshotID.empty() || !msg.CurrentSnapshotID.empty()) {
      client::DigestCreateOptions options;
      options.Title = msg.Title;
      options.Description = msg.Description;
      options.BaselineSnapshotID = msg.BaselineSnapshotID;
      options.CurrentSnapshotID = msg.CurrentSnapshotID;
      made = client->CreateDigestWithOptions(ctx, options);
    } else {
      made = client->CreateDigest(ctx, msg.Title, msg.Description, msg.SessionIDs);
    }
    if (!made) return digestErrorMsg{made.error()};
    if (made->DigestID.empty()) return digestErrorMsg{Error("failed to create digest")};
    auto got = client->GetDigest(ctx, made->DigestID);
    if (!got) {
      return digestErrorMsg{Wrap(got.error(), "digest created but failed to fetch details")};
    }
    if (!got->Digest) return digestErrorMsg{Error("digest created but not found")};
    return digestCreatedMsg{std::move(*got->Digest)};
  };
}

Cmd updateDigestStatusCmd(const Model& m, const std::string& digestID,
                          const std::string& newStatus) {
  return [client = m.client, digestID, newStatus](const base::Context& ctx) -> Msg {
    if (auto updated = client->UpdateDigest(ctx, digestID, {{"status", newStatus}}); !updated) {
      return digestErrorMsg{updated.error()};
    }
    auto got = client->GetDigest(ctx, digestID);
    if (!got) return digestErrorMsg{got.error()};
    if (!got->Found || !got->Digest) {
      return digestErrorMsg{Error("digest not found after update")};
    }
    return digestStatusUpdatedMsg{digestID, newStatus, got->Digest->Title};
  };
}

// ---- handlers ----

Cmd handleSessionsLoadedWithPreselectionMsg(Model& m,
                                            const sessionsLoadedWithPreselectionMsg& msg) {
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  d.sessions = msg.Sessions;
  d.selectedSessions.clear();
  for (const auto& id : msg.PreselectedIDs) d.selectedSessions[id] = true;
  if (!msg.PreselectedIDs.empty()) {
    d.status = fmt::format("{} session(s) pre-selected from timeline", msg.PreselectedIDs.size());
  }
  return nullptr;
}

Cmd handleDigestCreateReadyMsg(Model& m, const digestCreateReadyMsg& msg) {
  return createDigestRPCCmd(m, msg);
}

Cmd handleDigestCreatedMsg(Model& m, const digestCreatedMsg& msg) {
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  d.currentDigest = msg.Digest;
  d.mode = kDigestDetail;
  d.initDetailViewport();
  d.status = "Digest created successfully!";
  return nullptr;
}

Cmd handleDigestErrorMsg(Model& m, const digestErrorMsg& msg) {
  if (m.digestModel) {
    m.digestModel->err = msg.Err;
    m.digestModel->status = "Error: " + msg.Err.message();
  }
  m.err = msg.Err;
  return nullptr;
}

Cmd handleDigestDetailLoadedMsg(Model& m, const digestDetailLoadedMsg& msg) {
  DigestModel& d = Ensure(m);
  d.currentDigest = msg.Digest;
  d.mode = kDigestDetail;
  d.status.clear();
  d.initDetailViewport();
  return nullptr;
}

Cmd handleDigestStatusUpdateMsg(Model& m, const digestStatusUpdateMsg& msg) {
  return updateDigestStatusCmd(m, msg.DigestID, msg.NewStatus);
}

Cmd handleDigestStatusUpdatedMsg(Model& m, const digestStatusUpdatedMsg& msg) {
  // A change made on the timeline may name another digest than the one
  // shown here; that one keeps its status.
  if (m.digestModel && m.digestModel->currentDigest &&
      m.digestModel->currentDigest->DigestID == msg.DigestID) {
    DigestModel& d = *m.digestModel;
    d.currentDigest->Status = msg.NewStatus;
    std::string word;
    if (msg.NewStatus == "draft") word = "reopened";
    if (msg.NewStatus == "archived") word = "archived";
    if (msg.NewStatus == "finalized") word = "finalized";
    d.status = fmt::format("Digest {}!", word);
    d.initDetailViewport();
  }
  if (!m.timelineModel) return nullptr;
  m.timelineModel->refreshing = true;
  m.timelineModel->refreshError.reset();
  return fetchTimelineCmd(m);
}

Cmd handleDigestFinalizeRequestMsg(Model& m, const digestFinalizeRequestMsg& msg) {
  DigestModel& d = Ensure(m);
  client::DigestDetail digest;
  digest.DigestID = msg.DigestID;
  digest.Title = msg.Title;
  digest.Status = "draft";
  d.currentDigest = std::move(digest);
  d.recordingDigestID = msg.DigestID;
  d.mode = kDigestFinalizeConfirm;
  d.status.clear();
  m.view = kDigestView;
  return nullptr;
}

Cmd handleFileExchangesLoadedMsg(Model& m, const fileExchangesLoadedMsg& msg) {
  if (m.digestModel) m.digestModel->SetFileExchanges(msg.Exchanges);
  return nullptr;
}

Cmd handleViewExchangeFromDigestMsg(Model& m, const viewExchangeFromDigestMsg& msg) {
  return loadExchangeDetail(m, msg.Exchange);
}

Cmd handleSessionsLoadedMsg(Model& m, const sessionsLoadedMsg& msg) {
  if (m.digestModel) m.digestModel->SetSessions(msg.Sessions);
  return nullptr;
}

Cmd handleDigestsLoadedMsg(Model& m, const digestsLoadedMsg& msg) {
  if (m.digestModel) m.digestModel->SetDigests(msg.Digests);
  return nullptr;
}

}  // namespace quirn::tui
