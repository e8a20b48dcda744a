// Screen 13 in the shell: the entry points from the decision timeline, the
// screen's keys and view, the digest messages and the commands that load,
// create and change digests over the daemon connection, and the video
// flow: recording in the browser, looking up and playing a digest's video.
#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/digest/video.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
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
  // A model kept from an earlier visit still has the size and state it had then, so the size is
  // set again here and the callers reset the fields they depend on.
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
  // Cleared because createDigestRPCCmd looks at the snapshot ids before the session ids; a range
  // left from an earlier visit would win over the picks.
  d.baselineSnapshotID.clear();
  d.currentSnapshotID.clear();
  // The picks are set at once and again when the sessions arrive: the ids travel with the command,
  // and its handler replaces the whole selection with them.
  for (const auto& id : sessionIDs) d.selectedSessions[id] = true;
  EndTimelineSelection(m);
  return fetchSessionsForDigestWithPreselectionCmd(m, sessionIDs);
}

Cmd switchToDigestWithSnapshotRange(Model& m, const std::string& baselineSnapshotID,
                                    const std::string& currentSnapshotID) {
  DigestModel& d = Open(m);
  // Also drops picked sessions, so the digest is made from the range alone. No sessions have to be
  // loaded, which is why this entry skips the picker and returns no command.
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
  // The detail opens before its digest has arrived. handleDigestDetailLoadedMsg clears the status
  // and fills the screen; on failure handleDigestErrorMsg puts the error there instead.
  d.mode = kDigestDetail;
  d.status = "Loading digest...";
  return fetchDigestDetailCmd(m, digestID);
}

Cmd updateDigest(Model& m, const term::KeyMsg& key) {
  // In the create form letters belong to the title and the description, so a quit key that is a
  // letter must be typed and not end the program. ctrl+c quits in either case.
  const bool typing = m.digestModel && m.digestModel->mode == kDigestCreateForm;
  if (key.Key == "ctrl+c" || (!typing && term::Matches(key, keyQuit))) {
    m.quitting = true;
    return term::Quit();
  }
  // In the other modes the key is passed on to the model, which handles the way back within the
  // screen itself. The picker and the list have no such step, so the shell goes to the main menu
  // from there. The model is kept for the next visit.
  if (term::Matches(key, keyBack) &&
      (!m.digestModel || m.digestModel->mode == kDigestSessionPicker ||
       m.digestModel->mode == kDigestList)) {
    m.view = kMainMenuView;
    m.err.reset();
    return nullptr;
  }
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  const int before = d.mode;
  Cmd cmd = d.Update(key);
  if (before != kDigestList && d.mode == kDigestList)
    return term::Batch({cmd, fetchDigestListCmd(m)});
  // A list entry holds the digest's summary only; its files come with the
  // whole record.
  if (before == kDigestList && d.mode == kDigestDetail && d.currentDigest) {
    return term::Batch({cmd, fetchDigestDetailCmd(m, d.currentDigest->DigestID)});
  }
  return cmd;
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
    // At most 50 sessions are asked for, so a session picked on the timeline may be missing from
    // the list; its id still counts as picked.
    filter.Limit = 50;
    auto sessions = client->ListSessionEnrichments(ctx, filter);
    if (!sessions) return errMsg{sessions.error()};
    return sessionsLoadedWithPreselectionMsg{std::move(sessions->Sessions), ids};
  };
}

Cmd fetchDigestDetailCmd(const Model& m, const std::string& digestID, bool for_finalize) {
  // for_finalize is not sent to the daemon. It comes back with the answer, so that the handler can
  // tell filling in the finalize question from a request to show the detail.
  return [client = m.client, digestID, for_finalize](const base::Context& ctx) -> Msg {
    auto got = client->GetDigest(ctx, digestID);
    if (!got) return digestErrorMsg{got.error()};
    if (!got->Found || !got->Digest) {
      return digestErrorMsg{Errorf("digest not found: {}", digestID)};
    }
    return digestDetailLoadedMsg{std::move(*got->Digest), for_finalize};
  };
}

Cmd createDigestRPCCmd(const Model& m, const digestCreateReadyMsg& msg) {
  return [client = m.client, msg](const base::Context& ctx) -> Msg {
    Result<client::DigestCreateResponse> made;
    // One id is enough to choose the range form, and the session ids are then left out of the
    // request. After SetSnapshotRange they start out empty anyway.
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
      // The prefix tells the user that the digest does exist, so that this is not taken for a
      // failed creation and tried again.
      return digestErrorMsg{Wrap(got.error(), "digest created but failed to fetch details")};
    }
    if (!got->Digest) return digestErrorMsg{Error("digest created but not found")};
    return digestCreatedMsg{std::move(*got->Digest)};
  };
}

namespace {

// Sends the updates, then reads the digest back to report its title.
Cmd UpdateAndReport(const Model& m, const std::string& digestID, base::json::Json updates,
                    const std::string& newStatus) {
  return [client = m.client, digestID, updates = std::move(updates),
          newStatus](const base::Context& ctx) -> Msg {
    if (auto updated = client->UpdateDigest(ctx, digestID, updates); !updated) {
      return digestErrorMsg{updated.error()};
    }
    auto got = client->GetDigest(ctx, digestID);
    if (!got) return digestErrorMsg{got.error()};
    if (!got->Found || !got->Digest) {
      return digestErrorMsg{Error("digest not found after update")};
    }
    // The status reported is the one asked for, not one read from the digest; the title is what
    // the second call is made for.
    return digestStatusUpdatedMsg{digestID, newStatus, got->Digest->Title};
  };
}

}  // namespace

Cmd updateDigestStatusCmd(const Model& m, const std::string& digestID,
                          const std::string& newStatus) {
  return UpdateAndReport(m, digestID, {{"status", newStatus}}, newStatus);
}

Cmd finalizeDigestWithVideoCmd(const Model& m, const std::string& digestID,
                               const std::string& videoID) {
  // The video and the status go in one update, so the digest is not left finalized without its
  // video id by a failure between two calls.
  return UpdateAndReport(m, digestID, {{"videoId", videoID}, {"status", "finalized"}}, "finalized");
}

Cmd fetchDigestListCmd(const Model& m) {
  return [client = m.client](const base::Context& ctx) -> Msg {
    auto listed = client->ListDigests(ctx, 50, "");
    if (!listed) return digestErrorMsg{listed.error()};
    digestsLoadedMsg out;
    for (const client::DigestSummary& s : listed->Digests) {
      // Each summary is put into the detail type, so that the list and the open digest share one
      // type in the model. The file lists stay empty and only the counts are known until
      // updateDigest has fetched the whole record.
      client::DigestDetail d;
      d.DigestID = s.DigestID;
      d.EpisodeName = s.EpisodeName;
      d.Title = s.Title;
      d.Status = s.Status;
      d.CreatedAt = s.CreatedAt;
      d.UpdatedAt = s.UpdatedAt;
      client::DigestSummaryInfo info;
      info.SessionCount = s.SessionCount;
      info.FileCount = s.FileCount;
      d.Summary = info;
      out.Digests.push_back(std::move(d));
    }
    return out;
  };
}

Cmd startVideoRecordingCmd(const base::Context& recording_ctx, const std::string& digestID,
                           uint64_t recording) {
  // The context passed to the command is ignored: recording_ctx has a cancel function of its own,
  // so one recording can be stopped without touching other commands. The number goes into both
  // answers for Finished to look up.
  return [recording_ctx, digestID, recording](const base::Context&) -> Msg {
    auto video = digest::RecordDigestVideo(recording_ctx, digestID, digest::DefaultVideoConfig());
    if (!video) return digestRecordingErrorMsg{video.error(), recording};
    return digestRecordingCompleteMsg{digestID, *video, recording};
  };
}

Cmd fetchDigestVideoURLCmd(const std::string& digestID) {
  return [digestID](const base::Context& ctx) -> Msg {
    const auto answer = [&](Error err) { return digestVideoURLMsg{digestID, "", std::move(err)}; };
    const digest::VideoConfig config = digest::DefaultVideoConfig();
    if (config.WebURL.empty()) return answer(Error("web app not configured: set QUIRN_WEB_URL"));
    httpclient::Client http({.Timeout = std::chrono::seconds(10)});
    // Escaped, so no id can add to the query or cut it short.
    const httpclient::Request request{
        .Method = "GET",
        .URL = config.WebURL +
               "/api/v1/digest/record/status?digestId=" + httpclient::QueryEscape(digestID)};
    auto response = http.Do(ctx, request);
    if (!response) return answer(response.error());
    if (response->StatusCode != 200) {
      return answer(Errorf("failed to get video status: {}", response->Body));
    }
    auto body = base::json::Parse(response->Body);
    // JSON that parses but is no object, such as [] or 3, is turned into an error here, so that it
    // takes the same way out as a parse failure and the lookups below have an object to search.
    if (body && !body->is_object()) body = std::unexpected(Error("not a JSON object"));
    if (!body) return answer(Wrap(body.error(), "failed to parse response"));
    // A missing key and a value that is not a string, such as null, both read as empty text.
    const auto text = [&](const char* key) -> std::string {
      const auto it = body->find(key);
      return it != body->end() && it->is_string() ? it->get<std::string>() : "";
    };
    // The address is looked at before the status, so a reply with a videoUrl succeeds whatever its
    // status says. With a status of "processing" and no address the answer is "video not ready
    // (status: processing)".
    if (std::string url = text("videoUrl"); !url.empty()) {
      return digestVideoURLMsg{digestID, std::move(url), std::nullopt};
    }
    const std::string state = text("status");
    if (state == "not_found") return answer(Error("no video recorded for this digest"));
    return answer(Errorf("video not ready (status: {})", state));
  };
}

Cmd playDigestVideoCmd(const std::string& url) {
  return [url](const base::Context&) -> Msg {
    Status played = digest::PlayVideo(url);
    if (!played) return digestVideoPlayedMsg{played.error()};
    return digestVideoPlayedMsg{std::nullopt};
  };
}

// ---- handlers ----

Cmd handleSessionsLoadedWithPreselectionMsg(Model& m,
                                            const sessionsLoadedWithPreselectionMsg& msg) {
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  d.sessions = msg.Sessions;
  // The answer decides the whole selection: picks made while it was under way are replaced by the
  // ids that it carries.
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
    // The mode is left alone, so after a failed creation the form is still open with its texts.
    // The error is also set on the shell, where Open clears it at the next entry.
    m.digestModel->err = msg.Err;
    m.digestModel->status = "Error: " + msg.Err.message();
  }
  m.err = msg.Err;
  return nullptr;
}

Cmd handleDigestDetailLoadedMsg(Model& m, const digestDetailLoadedMsg& msg) {
  DigestModel& d = Ensure(m);
  if (msg.ForFinalize) {
    // Only while the question about that digest is still asked.
    if (d.mode == kDigestFinalizeConfirm && d.recordingDigestID == msg.Digest.DigestID) {
      d.currentDigest = msg.Digest;
    }
    return nullptr;
  }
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
    // Going back to draft is worded as the action, so "draft" gives "Digest reopened!"; the other
    // two statuses are used as they are.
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
  // Enough of a digest to ask the question at once, before the daemon has answered. It is marked
  // as a draft, the status that finalizing starts from.
  client::DigestDetail digest;
  digest.DigestID = msg.DigestID;
  digest.Title = msg.Title;
  digest.Status = "draft";
  d.currentDigest = std::move(digest);
  // The answers to the question act on this id, and the fetched digest is accepted only if its id
  // matches.
  d.recordingDigestID = msg.DigestID;
  d.mode = kDigestFinalizeConfirm;
  d.status.clear();
  m.view = kDigestView;
  // The timeline's entry names the digest only: its counts and author come
  // with the digest itself.
  return fetchDigestDetailCmd(m, msg.DigestID, /*for_finalize=*/true);
}

Cmd handleFileExchangesLoadedMsg(Model& m, const fileExchangesLoadedMsg& msg) {
  // An answer for a file no longer shown would be listed under another.
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  // The path links the answer to its request. The empty answer that fetchFileExchangesCmd gives
  // without asking the daemon carries it too, and so passes the same test.
  if (d.mode != kDigestFileExchanges || !d.selectedFile ||
      d.selectedFile->FilePath != msg.FilePath) {
    return nullptr;
  }
  d.SetFileExchanges(msg.Exchanges);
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

Cmd handleDigestStartRecordingMsg(Model& m, const digestStartRecordingMsg& msg) {
  // The recording is cancelled through the digest model, so none starts
  // without one.
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  d.recordingStatus = "opening browser...";
  DigestRecordings& r = *d.recordings;
  // A child of the UI's context, so the recording ends with the UI and can also be cancelled
  // alone.
  auto [ctx, cancel] = base::WithCancel(m.ctx);
  // Raised before use, so the first recording is number 1 and 0 stays free for "none". If 1 is
  // cancelled and another started, that one is 2, and a late answer from 1 cannot be taken for it.
  const uint64_t n = ++r.last;
  r.running[n] = std::move(cancel);
  r.shown = n;
  return startVideoRecordingCmd(ctx, msg.DigestID, n);
}

Cmd handleDigestRecordingStatusMsg(Model& m, const digestRecordingStatusMsg& msg) {
  if (m.digestModel) m.digestModel->SetRecordingStatus(msg.Status);
  return nullptr;
}

namespace {

// Ends the bookkeeping of a recording that reported; false when it was
// cancelled (or is unknown), whose answer is then dropped.
bool Finished(DigestModel& d, uint64_t recording) {
  DigestRecordings& r = *d.recordings;
  const auto it = r.running.find(recording);
  if (it == r.running.end()) return false;
  it->second();  // releases the child context
  r.running.erase(it);
  // Cleared only if it names this recording; a newer one on the wait screen keeps its number.
  if (r.shown == recording) r.shown = 0;
  d.mode = kDigestDetail;
  d.recordingDigestID.clear();
  d.recordingStatus.clear();
  return true;
}

}  // namespace

Cmd handleDigestRecordingCompleteMsg(Model& m, const digestRecordingCompleteMsg& msg) {
  if (!m.digestModel || !Finished(*m.digestModel, msg.Recording)) return nullptr;
  // Reached only for a recording that was still running, so the answer of a cancelled one does not
  // finalize its digest. The id comes from the message, because Finished has cleared
  // recordingDigestID.
  return finalizeDigestWithVideoCmd(m, msg.DigestID, msg.VideoID);
}

Cmd handleDigestRecordingErrorMsg(Model& m, const digestRecordingErrorMsg& msg) {
  if (!m.digestModel || !Finished(*m.digestModel, msg.Recording)) return nullptr;
  m.digestModel->status = "Recording failed: " + msg.Err.message();
  return nullptr;
}

Cmd handleDigestCancelRecordingMsg(Model& m, const digestCancelRecordingMsg&) {
  // The wait screen is already back at the detail; the recording it showed
  // is ended, and its answer will find no entry.
  if (!m.digestModel) return nullptr;
  DigestRecordings& r = *m.digestModel->recordings;
  // If no recording is shown the number is 0, which has no entry because numbering starts at 1, so
  // nothing is cancelled.
  if (const auto it = r.running.find(r.shown); it != r.running.end()) {
    it->second();
    r.running.erase(it);
  }
  r.shown = 0;
  return nullptr;
}

Cmd handleDigestPlayVideoMsg(Model& m, const digestPlayVideoMsg& msg) {
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  // An address found once is played again without asking the web app. Otherwise playing takes two
  // rounds: the lookup, then handleDigestVideoURLMsg, which stores the address and starts the
  // playback.
  if (const auto it = d.videoURLs.find(msg.DigestID); it != d.videoURLs.end()) {
    d.status = "Playing video...";
    return playDigestVideoCmd(it->second);
  }
  d.status = "Fetching video URL...";
  return fetchDigestVideoURLCmd(msg.DigestID);
}

Cmd handleDigestVideoURLMsg(Model& m, const digestVideoURLMsg& msg) {
  if (!m.digestModel) return nullptr;
  DigestModel& d = *m.digestModel;
  if (msg.Err) {
    // Nothing is stored on failure, so pressing "p" later looks again, for instance once a
    // recording is ready.
    d.status = "Failed to get video: " + msg.Err->message();
    return nullptr;
  }
  // fetchDigestVideoURLCmd sends an error along with an empty address, so this covers an answer
  // that has neither.
  if (msg.VideoURL.empty()) {
    d.status = "No video available for this digest";
    return nullptr;
  }
  d.videoURLs[msg.DigestID] = msg.VideoURL;
  d.status = "Playing video...";
  return playDigestVideoCmd(msg.VideoURL);
}

Cmd handleDigestVideoPlayedMsg(Model& m, const digestVideoPlayedMsg& msg) {
  if (!m.digestModel) return nullptr;
  m.digestModel->status = msg.Err ? "Video playback error: " + msg.Err->message()
                                  : std::string("Video playback complete");
  return nullptr;
}

}  // namespace quirn::tui
