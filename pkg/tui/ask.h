// The ask screen (10): a conversation with the daemon's Ask service. A
// question runs in the background while its tool steps are polled every
// 100 ms; answers come back as text and result boxes, which can be copied
// and whose code matches can be stepped through and folded.
//
// ask.cpp holds the state and the messages, ask_view.cpp the drawing and
// ask_keys.cpp the keys, the mouse and the copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/client/records.h"
#include "pkg/term/msg.h"
#include "pkg/term/textinput.h"
#include "pkg/tui/ask_types.h"
#include "pkg/tui/model.h"

namespace quirn::tui {

// The question command's answer; handled on every screen.
struct askResponseMsg {
  std::string query;
  std::shared_ptr<const client::AskResponse> resp;
  std::optional<Error> err;
};
struct askStatusMsg {
  std::string mode;
  std::string episode;
  std::optional<Error> err;
};
struct askTraceMsg {
  std::vector<client::AskTrace> traces;
  int64_t offset = 0;
  std::optional<Error> err;
};
// A 2 s timer after a copy or a fold of every code match: the idle status
// comes back.
struct askStatusResetMsg {};
// A copy to the clipboard ended. The copy runs in the background, so the
// screen keeps drawing while the clipboard program runs.
struct askCopyDoneMsg {
  enum class Kind { kResponse, kTurn, kResult };
  Kind kind = Kind::kResponse;
  int turn = 0;  // kResult: the turn and result numbers, from 1
  int result = 0;
  Status copied;
};

// The working line's phrases, in order.
const std::vector<std::string>& askPhrases();

Cmd initAskView(Model& m);
// The daemon's notice that its LLM features are off, under the status
// line; empty while they are on.
std::string askNoticeBlock(const Model& m);
// The conversation's height follows the lines the notice takes.
void refitAskViewport(Model& m);
Cmd submitAskPrompt(Model& m, const std::string& question);
void appendAskTurn(Model& m, const std::string& question);
// ctrl+n: the turns and the session are dropped; the next question starts
// a new session.
void startNewAskSession(Model& m);
// What Ask can do without an LLM, before kLLMHint.
inline constexpr std::string_view kAskNoLLMNotice =
    "No LLM is reachable: answers list recent decisions only.";
// How to give the daemon an LLM, shown where Ask or the summaries need one.
inline constexpr std::string_view kLLMHint =
    "To use an LLM, set ANTHROPIC_API_KEY or llm.anthropicApiKey in .quirn/config.json "
    "(or install the claude CLI) and restart the daemon";
Cmd askQueryCmd(const Model& m, const std::string& question);
Cmd fetchAskStatusCmd(const Model& m);
Cmd askTracePollCmd(const Model& m, const std::string& session_id, int64_t offset);
Cmd handleAskResponse(Model& m, const askResponseMsg& msg);
Cmd updateAsk(Model& m, const Msg& msg);
void resetCodeMatchState(Model& m);
// The idle summary of the session: what a status reset shows.
std::string askIdleStatus(const Model& m);

// The catalogue's row for the screen's messages: the answer on every
// screen, the others only while the screen is shown (dropped elsewhere).
bool applyAskMessage(Model& m, const Msg& msg, Cmd& cmd);

// Drawing (ask_view.cpp).
std::string viewAsk(const Model& m);
void updateAskContent(Model& m);
// The viewport content and its result spans, built from the turns.
std::pair<std::string, std::vector<resultBounds>> buildAskContent(const Model& m);
std::pair<std::string, std::vector<resultBounds>> renderAskTurnWithTracking(const Model& m,
                                                                            int turn_index,
                                                                            int width,
                                                                            const askTurn& turn);
std::string renderAskTurnView(const Model& m, int turn_index, int width, bool pending,
                              const std::string& query, const client::AskResponse* response,
                              const std::optional<Error>& err, base::Time time,
                              const std::vector<client::AskTrace>& traces);
std::string askMode(const Model& m);
bool hasCodeMatches(const Model& m);
// The turn width: the terminal width (100 when not positive) less 8, at
// least 40.
int askTurnWidth(const Model& m);
// The viewport's first screen row: below the working line while it shows.
int askViewportTop(const Model& m);
bool askWorkingLineShown(const Model& m);

// Keys, the mouse and copies (ask_keys.cpp).
Cmd updateAskKey(Model& m, const term::KeyMsg& key);
Cmd updateAskMouse(Model& m, const term::MouseMsg& mouse, bool& consumed);
Cmd handleAskCopyDone(Model& m, const askCopyDoneMsg& msg);
void jumpToNextCodeMatch(Model& m, int direction);
void toggleFocusedCodeMatch(Model& m);
void expandAllCodeMatches(Model& m, bool expanded);
// The last turn as the "t" key copies it.
std::string askTurnAsText(const askTurn& turn);
// "%d:%d:%d" of the turn, result and match indices.
std::string codeMatchKey(int turn, int result, int match);
Cmd askStatusResetCmd();

bool askHasTextFocus(const Model& m);
// With the input unfocused, the screen's own keys come before the shell's
// global keys.
bool askTakesKeyFirst(const Model& m, const term::KeyMsg& key);

}  // namespace quirn::tui
