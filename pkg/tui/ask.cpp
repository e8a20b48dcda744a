/*
 * Keeps the ask conversation's state and answers the messages that change it. A question adds a
 * pending turn and starts a background query; its answer comes back as a message that fills that
 * turn, while trace polls add tool steps to it in the meantime. Commands capture what they need by
 * value and never touch the Model; only the handlers change it. Handlers mostly mark the content
 * dirty, and updateAsk rebuilds it once at the end. The session id has to be set before the query
 * and poll commands are built, since both copy it.
 */
#include "pkg/tui/ask.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/term/layout.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/status.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultAskLimit = 8;
constexpr const char* kNoTurnsStatus = "Enter a prompt to explore decisions";

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// An id shorter than eight characters comes back whole, as substr only clips the end.
std::string shortSession(const std::string& id) { return id.substr(0, 8); }

// The status an answer gives, by the table of answer rows.
std::string answerStatus(const std::string& session, const client::AskResponse& resp) {
  // Results win over traces: session "1234abcd-77" with three results gives "Session 1234abcd • 3
  // result(s)", even when there is an answer text too.
  const std::string id = shortSession(session);
  if (!resp.Results.empty())
    return fmt::format("Session {} • {} result(s)", id, resp.Results.size());
  if (!resp.Traces.empty() && !resp.Answer.empty()) {
    return fmt::format("Session {} • Response ready", id);
  }
  return fmt::format("Session {}", id);
}

// What "c" copies: the answer, or one line per result when it has none.
std::string copyText(const client::AskResponse& resp) {
  // With neither an answer nor results this returns the empty answer, and the "c" key then has
  // nothing to copy. Otherwise each result gives its summary, or its title when the summary is
  // empty; a result with neither adds no line.
  if (!resp.Answer.empty() || resp.Results.empty()) return resp.Answer;
  std::vector<std::string> lines;
  for (const client::AskResult& r : resp.Results) {
    if (!r.Summary.empty()) {
      lines.push_back(r.Summary);
    } else if (!r.Title.empty()) {
      lines.push_back(r.Title);
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

int viewportHeightOnEntry(int height) { return height < 13 ? 10 : height - 12; }

// Scrolled to the top, the mouse wheel on.
term::Viewport newAskViewport(int width, int height) {
  term::Viewport viewport(width, height);
  viewport.MouseWheelEnabled = true;
  return viewport;
}

std::string turnCountStatus(const Model& m) {
  return fmt::format("Session {} • {} turn(s)", shortSession(m.askSessionID), m.askTurns->size());
}

// A failed status request leaves the mode and the notice as they were. A blank mode means that no
// LLM is reachable, and the viewport is refitted only when that changes, because the notice then
// takes or frees rows.
Cmd handleAskStatus(Model& m, const askStatusMsg& msg) {
  if (msg.err) {
    m.err = *msg.err;
    return nullptr;
  }
  if (!msg.mode.empty()) m.askModeLabel = msg.mode;
  if (!msg.episode.empty()) m.episodeActive = msg.episode;
  const bool none = trimmed(msg.mode).empty();
  // A mode named before (a daemon since restarted without its LLM) is no
  // longer true.
  if (none) m.askModeLabel.clear();
  if (none != m.askNoLLM) {
    m.askNoLLM = none;
    refitAskViewport(m);
  }
  return nullptr;
}

Cmd handleAskTrace(Model& m, const askTraceMsg& msg) {
  if (msg.err) {
    // A failed poll is tried again from the same offset while the question still runs, so no step
    // is skipped.
    return m.askLoading ? askTracePollCmd(m, m.askSessionID, m.askTraceOffset) : nullptr;
  }
  bool follow = false;
  const bool arrived = !msg.traces.empty();
  if (arrived) {
    m.askTraces.insert(m.askTraces.end(), msg.traces.begin(), msg.traces.end());
    m.askTraceOffset = msg.offset;
    // Read before the content is rebuilt: new steps can move the bottom down, and the view should
    // follow only if the user was already there.
    follow = m.askViewport.YOffset() >= m.askViewport.MaxYOffset();
    std::vector<askTurn> turns = *m.askTurns;
    if (!turns.empty()) {
      const int n = static_cast<int>(turns.size());
      askTurn& turn =
          m.askPendingIdx >= 0 && m.askPendingIdx < n ? turns[m.askPendingIdx] : turns.back();
      turn.Traces.insert(turn.Traces.end(), msg.traces.begin(), msg.traces.end());
      m.askTurns.set(std::move(turns));
    }
    m.askContentDirty = true;
  }
  Cmd next;
  // Each poll arms the next one. The chain ends with the first page that is empty or failed once
  // the question is no longer running.
  if (m.askLoading || arrived) next = askTracePollCmd(m, m.askSessionID, m.askTraceOffset);
  if (m.askContentDirty && m.askReady) updateAskContent(m);
  if (follow) m.askViewport.GotoBottom();
  return next;
}

// A timer set before a new question may fire while that question runs; it must not replace the
// "Searching…" line.
Cmd handleAskStatusReset(Model& m) {
  if (!m.askLoading) m.askStatus = askIdleStatus(m);
  return nullptr;
}

int noticeRows(const Model& m) {
  const std::string notice = askNoticeBlock(m);
  return notice.empty() ? 0 : term::Height(notice);
}

Cmd handleWindowSize(Model& m, const term::WindowSizeMsg& size) {
  // A terminal of 40 rows with a notice of 2 rows leaves 40 - 12 - 2 = 26 rows; a small one still
  // gets 5.
  const int height = std::max(size.Height - 12 - noticeRows(m), 5);
  if (!m.askReady) {
    m.askViewport = newAskViewport(size.Width, height);
    m.askReady = true;
  } else {
    m.askViewport.SetSize(size.Width, height);
  }
  m.askContentDirty = true;
  return nullptr;
}

Cmd toViewport(Model& m, const Msg& msg) {
  auto [viewport, cmd] = m.askViewport.Update(msg);
  m.askViewport = std::move(viewport);
  return cmd;
}

}  // namespace

const std::vector<std::string>& askPhrases() {
  static const std::vector<std::string> phrases = {"Thinking",  "Reasoning",     "Synthesizing",
                                                   "Exploring", "Investigating", "Searching",
                                                   "Scouting",  "Mapping"};
  return phrases;
}

// Folds and focus are kept by turn, result and match index, so marks left over from dropped turns
// would land on other matches.
void resetCodeMatchState(Model& m) {
  m.askExpandedCodeMatches = {};
  m.askFocusedCodeMatch.reset();
}

std::string askIdleStatus(const Model& m) {
  if (trimmed(m.askSessionID).empty() || m.askTurns->empty()) {
    return kNoTurnsStatus;
  }
  const askTurn& last = m.askTurns->back();
  // A last turn that is still pending or that failed has no response, so the turn count is shown
  // instead.
  if (!last.Response) return turnCountStatus(m);
  return answerStatus(m.askSessionID, *last.Response);
}

Cmd initAskView(Model& m) {
  if (m.askLimit <= 0) m.askLimit = kDefaultAskLimit;
  const std::string prompt = trimmed(m.options.AskPrompt);

  m.askInput = term::TextInput();
  m.askInput.Placeholder = "Type your question…";
  m.askInput.Prompt = "➜ ";
  m.askInput.CharLimit = 0;
  m.askInput.Focus();
  m.askInput.SetValue(prompt);

  m.askPendingIdx = -1;
  // The session lasts as long as the UI: leaving and entering the screen
  // again goes on with it, so follow-ups keep what was asked before.
  if (trimmed(m.askSessionID).empty()) m.askSessionID = trimmed(m.options.AskSessionID);
  if (!m.askLoading) {
    m.askTraces.clear();
    m.askTraceOffset = 0;
  }
  m.askActivePhrase = askPhrases().front();
  resetCodeMatchState(m);

  if (m.askTurns->empty()) {
    m.askStatus = kNoTurnsStatus;
  } else if (!m.askLoading) {
    m.askStatus = turnCountStatus(m);
  }

  m.askViewport = newAskViewport(m.width, viewportHeightOnEntry(m.height - noticeRows(m)));
  m.askReady = true;
  m.askContentDirty = true;
  updateAskContent(m);

  std::vector<Cmd> cmds;
  if (m.client) {
    cmds.push_back(fetchAskStatusCmd(m));
    cmds.push_back(fetchLLMNoticeCmd(m));
  }
  // The prompt from the options is asked once: it is cleared here, so entering the screen again
  // with no turns does not send it a second time. The local copy is what goes on to the query.
  if (!prompt.empty() && m.askTurns->empty()) {
    m.options.AskPrompt.clear();
    m.askStatus = "Searching…";
    m.askLoading = true;
    appendAskTurn(m, prompt);
    cmds.push_back(askQueryCmd(m, prompt));
    cmds.push_back(armPulse(m));
  }
  return term::Batch(std::move(cmds));
}

// Keeps the width and recomputes only the height, with the same sum as handleWindowSize. Before
// the viewport exists there is nothing to fit.
void refitAskViewport(Model& m) {
  if (!m.askReady) return;
  m.askViewport.SetSize(m.askViewport.Width(), std::max(m.height - 12 - noticeRows(m), 5));
  m.askContentDirty = true;
  updateAskContent(m);
}

void startNewAskSession(Model& m) {
  m.askSessionID.clear();
  m.askTurns.set({});
  m.askPendingIdx = -1;
  m.askTraces.clear();
  m.askTraceOffset = 0;
  m.askLastQuery.clear();
  m.askLastResponse.clear();
  resetCodeMatchState(m);
  m.askStatus = "New session • " + std::string(kNoTurnsStatus);
  m.askContentDirty = true;
  if (m.askReady) updateAskContent(m);
}

void appendAskTurn(Model& m, const std::string& question) {
  // The list is copied, changed and set back as a whole. The pending index must name the new last
  // turn, since handleAskResponse writes the answer there.
  std::vector<askTurn> turns = *m.askTurns;
  askTurn turn;
  turn.Query = question;
  turn.Time = m.clock->Now();
  turns.push_back(std::move(turn));
  m.askPendingIdx = static_cast<int>(turns.size()) - 1;
  m.askTurns.set(std::move(turns));
  m.askLastQuery = question;
  m.askContentDirty = true;
  if (m.askReady) {
    updateAskContent(m);
    m.askViewport.GotoBottom();
  }
}

Cmd submitAskPrompt(Model& m, const std::string& question) {
  m.askLoading = true;
  m.askStatus = "Searching…";
  const int phrases = static_cast<int>(askPhrases().size());
  // Steps through the phrases and wraps around: with eight of them, index 7 is followed by 0.
  m.askPhraseIndex = (m.askPhraseIndex + 1) % phrases;
  m.askActivePhrase = askPhrases()[m.askPhraseIndex];
  // Must come before the commands below are built: with an empty id askTracePollCmd returns no
  // command and no steps would show.
  if (trimmed(m.askSessionID).empty()) m.askSessionID = base::NewUuidString();
  m.askTraces.clear();
  m.askTraceOffset = 0;
  resetCodeMatchState(m);
  appendAskTurn(m, question);
  return term::Batch(askQueryCmd(m, question), armPulse(m), askTracePollCmd(m, m.askSessionID, 0));
}

Cmd askQueryCmd(const Model& m, const std::string& question) {
  client::AskRequest request;
  request.SessionID = m.askSessionID;
  request.Query = question;
  request.Limit = m.askLimit > 0 ? m.askLimit : kDefaultAskLimit;
  request.Episode = trimmed(m.episodeActive);
  // The question travels back with the answer or the error, so that handleAskResponse can rebuild
  // the turn if none is pending.
  return [client = m.client, ctx = m.ctx, request](const base::Context&) -> Msg {
    if (!client) return askResponseMsg{request.Query, nullptr, Error("RPC client unavailable")};
    auto resp = client->Ask(ctx, request);
    if (!resp) return askResponseMsg{request.Query, nullptr, resp.error()};
    return askResponseMsg{
        request.Query, std::make_shared<const client::AskResponse>(std::move(*resp)), std::nullopt};
  };
}

Cmd fetchAskStatusCmd(const Model& m) {
  return [client = m.client, ctx = m.ctx](const base::Context&) -> Msg {
    if (!client) return askStatusMsg{};
    auto status = client->GetAskStatus(ctx);
    if (!status) return askStatusMsg{"", "", status.error()};
    return askStatusMsg{status->Mode, status->Episode, std::nullopt};
  };
}

// One delayed request, not a repeating timer; handleAskTrace arms the next with the offset this
// page returns.
Cmd askTracePollCmd(const Model& m, const std::string& session_id, int64_t offset) {
  if (session_id.empty() || !m.client) return nullptr;
  return term::Tick(100ms, [client = m.client, ctx = m.ctx, session_id, offset](base::Time) -> Msg {
    auto page = client->GetAskTraces(ctx, session_id, offset);
    askTraceMsg msg{std::move(page.Traces), page.NextOffset, std::nullopt};
    if (!page.Err) msg.err = page.Err.error();
    return msg;
  });
}

Cmd handleAskResponse(Model& m, const askResponseMsg& msg) {
  m.askLoading = false;
  const int n = static_cast<int>(m.askTurns->size());
  // Without a valid pending index a turn is added for the question, which also sets the index, so
  // the access below stays in range. The list is therefore copied only after this step.
  if (m.askPendingIdx < 0 || m.askPendingIdx >= n) appendAskTurn(m, msg.query);
  std::vector<askTurn> turns = *m.askTurns;
  askTurn& turn = turns[m.askPendingIdx];
  turn.Response = msg.err ? nullptr : msg.resp;
  turn.Err = msg.err;
  turn.Time = m.clock->Now();
  // The response's steps replace the polled ones rather than adding to them, which would show them
  // twice. If it brings none, the polled steps stay.
  if (turn.Response && !turn.Response->Traces.empty()) turn.Traces = turn.Response->Traces;
  m.askTurns.set(std::move(turns));
  m.askPendingIdx = -1;
  m.askContentDirty = true;

  if (msg.err) {
    m.askStatus = "Query failed: " + msg.err->message();
    if (askMode(m) != "API") m.askStatus += " • " + std::string(kLLMHint);
    m.askLastResponse.clear();
  } else if (msg.resp) {
    const client::AskResponse& resp = *msg.resp;
    m.askSessionID = resp.SessionID;
    if (!trimmed(resp.Mode).empty()) m.askModeLabel = resp.Mode;
    if (!trimmed(resp.Episode).empty()) m.episodeActive = resp.Episode;
    m.askStatus = answerStatus(m.askSessionID, resp);
    m.askTraces = resp.Traces;
    // The offset counts the steps already held, so it has to match the list just stored: five
    // traces give offset 5.
    m.askTraceOffset = static_cast<int64_t>(resp.Traces.size());
    m.askLastResponse = copyText(resp);
  }
  if (m.askReady) updateAskContent(m);
  m.askViewport.GotoBottom();
  return nullptr;
}

// Keys are not passed on here because updateAskKey gives the viewport those it does not use. A
// mouse event goes on unless a press copied a result; sizes and traces go on as well.
Cmd updateAsk(Model& m, const Msg& msg) {
  Cmd cmd;
  bool pass_on = false;
  if (const auto* key = msg.As<term::KeyMsg>()) {
    cmd = updateAskKey(m, *key);
  } else if (const auto* mouse = msg.As<term::MouseMsg>()) {
    bool consumed = false;
    cmd = updateAskMouse(m, *mouse, consumed);
    pass_on = !consumed;
  } else if (const auto* size = msg.As<term::WindowSizeMsg>()) {
    cmd = handleWindowSize(m, *size);
    pass_on = true;
  } else if (const auto* trace = msg.As<askTraceMsg>()) {
    cmd = handleAskTrace(m, *trace);
    pass_on = true;
  } else if (const auto* status = msg.As<askStatusMsg>()) {
    cmd = handleAskStatus(m, *status);
  } else if (msg.Is<askStatusResetMsg>()) {
    cmd = handleAskStatusReset(m);
  } else if (const auto* copied = msg.As<askCopyDoneMsg>()) {
    cmd = handleAskCopyDone(m, *copied);
  }
  if (pass_on) cmd = term::Batch(std::move(cmd), toViewport(m, msg));
  if (m.askContentDirty && m.askReady) updateAskContent(m);
  return cmd;
}

// The answer is taken on every screen because it clears askLoading; were it dropped, Enter would
// stay blocked on return. The other messages count as handled even when dropped, and dropping a
// trace page ends the polling, since only its handler arms the next poll.
bool applyAskMessage(Model& m, const Msg& msg, Cmd& cmd) {
  if (const auto* answer = msg.As<askResponseMsg>()) {
    cmd = handleAskResponse(m, *answer);
    return true;
  }
  const bool ours = msg.Is<askStatusMsg>() || msg.Is<askTraceMsg>() ||
                    msg.Is<askStatusResetMsg>() || msg.Is<askCopyDoneMsg>();
  if (!ours) return false;
  cmd = m.view == kAskView ? updateAsk(m, msg) : nullptr;
  return true;
}

bool askHasTextFocus(const Model& m) { return m.view == kAskView && m.askInput.Focused(); }

}  // namespace quirn::tui
