// The ask screen's keys and mouse presses: the two key modes, copies to the
// clipboard and the code-match focus and folds.
#include <fmt/format.h>

#include <chrono>

#include "pkg/base/strings.h"
#include "pkg/tui/ask.h"
#include "pkg/tui/clipboard.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using Kind = askCopyDoneMsg::Kind;

// Every code match of the answered turns, in order.
std::vector<codeMatchPos> allCodeMatches(const Model& m) {
  std::vector<codeMatchPos> out;
  const auto& turns = *m.askTurns;
  for (size_t t = 0; t < turns.size(); ++t) {
    if (!turns[t].Response) continue;
    const auto& results = turns[t].Response->Results;
    for (size_t r = 0; r < results.size(); ++r) {
      for (size_t c = 0; c < results[r].CodeMatches.size(); ++c) {
        // The turn index counts unanswered turns too. If turn 0 failed and the first result of
        // turn 1 has two matches, the list is {1,0,0}, {1,0,1}.
        out.push_back({static_cast<int>(t), static_cast<int>(r), static_cast<int>(c)});
      }
    }
  }
  return out;
}

// The clipboard program runs in the background and answers when it ends;
// the screen keeps drawing and taking keys meanwhile.
Cmd copyCmd(std::string text, askCopyDoneMsg done) {
  return [text = std::move(text), done](const base::Context& ctx) -> Msg {
    // The captured message is const inside the lambda, so a copy carries the outcome.
    askCopyDoneMsg out = done;
    out.copied = copyToClipboard(ctx, text);
    return out;
  };
}

void enterInputMode(Model& m) {
  m.askInput.Focus();
  m.askStatus.clear();
}

// Only the view changes: the session and a running question stay, and the answer is still taken by
// applyAskMessage.
Cmd leave(Model& m) {
  m.view = kMainMenuView;
  m.status.clear();
  return nullptr;
}

Cmd inputModeKey(Model& m, const term::KeyMsg& key) {
  if (key.Key == "enter") {
    // While a question runs, Enter does nothing and the typed text stays, because the input is
    // reset only once a question is really sent. One question at a time keeps the single pending
    // index enough.
    if (m.askLoading) return nullptr;
    const std::string text(base::TrimSpace(m.askInput.Value()));
    if (text.empty()) return nullptr;
    m.askInput.Reset();
    return submitAskPrompt(m, text);
  }
  if (key.Key == "ctrl+s") {
    m.askInput.Blur();
    m.askStatus = "Scroll mode (Ctrl+S to type, ↑/↓ to scroll, c/t to copy)";
    return nullptr;
  }
  if (key.Key == "esc") return leave(m);
  auto [input, cmd] = m.askInput.Update(key);
  m.askInput = std::move(input);
  return cmd;
}

// A scroll-mode key the screen acts on; false sends it to the viewport.
bool scrollModeKey(Model& m, const term::KeyMsg& key, Cmd& cmd) {
  const std::string& k = key.Key;
  const bool idle = !m.askLoading;
  if (k == "enter" || k == "ctrl+s") {
    enterInputMode(m);
    return true;
  }
  if (k == "esc") {
    cmd = leave(m);
    return true;
  }
  if (k == "c") {
    // The key counts as used even when there is nothing to copy or a question is running, so it
    // never reaches the viewport.
    if (!m.askLastResponse.empty() && idle) {
      cmd = copyCmd(m.askLastResponse, askCopyDoneMsg{Kind::kResponse, 0, 0, {}});
    }
    return true;
  }
  if (k == "t") {
    if (!m.askTurns->empty() && idle) {
      cmd = copyCmd(askTurnAsText(m.askTurns->back()), askCopyDoneMsg{Kind::kTurn, 0, 0, {}});
    }
    return true;
  }
  // The code-match keys work only when no question is running; until then they go to the viewport
  // like any other key.
  if (!idle) return false;
  if (k == "n" && hasCodeMatches(m)) {
    jumpToNextCodeMatch(m, +1);
    m.askContentDirty = true;
    return true;
  }
  if ((k == "N" || k == "shift+n") && hasCodeMatches(m)) {
    jumpToNextCodeMatch(m, -1);
    m.askContentDirty = true;
    return true;
  }
  // Without a focused match, space and "e" fall through to the viewport.
  if ((k == " " || k == "e") && m.askFocusedCodeMatch) {
    toggleFocusedCodeMatch(m);
    return true;
  }
  if ((k == "E" || k == "shift+e") && hasCodeMatches(m)) {
    expandAllCodeMatches(m, true);
    m.askContentDirty = true;
    m.askStatus = "All code matches expanded";
    cmd = askStatusResetCmd();
    return true;
  }
  if (k == "ctrl+e" && hasCodeMatches(m)) {
    expandAllCodeMatches(m, false);
    m.askContentDirty = true;
    m.askStatus = "All code matches collapsed";
    cmd = askStatusResetCmd();
    return true;
  }
  return false;
}

}  // namespace

std::string codeMatchKey(int turn, int result, int match) {
  return fmt::format("{}:{}:{}", turn, result, match);
}

Cmd askStatusResetCmd() {
  return term::Tick(2s, [](base::Time) { return Msg(askStatusResetMsg{}); });
}

// The list has to match the keys scrollModeKey tests; a key added there but not here would go to
// the shell's global keys first. Keys are claimed by name alone, even when scrollModeKey then does
// nothing with them.
bool askTakesKeyFirst(const Model& m, const term::KeyMsg& key) {
  if (m.askInput.Focused()) return false;
  static const char* const kKeys[] = {"enter",   "ctrl+s", "esc", "c", "t",       "n",     "N",
                                      "shift+n", " ",      "e",   "E", "shift+e", "ctrl+e"};
  for (const char* k : kKeys) {
    if (key.Key == k) return true;
  }
  return false;
}

Cmd updateAskKey(Model& m, const term::KeyMsg& key) {
  if (key.Key == "ctrl+n") {
    // Taken before the two key modes, so it works in both. It is ignored while a question runs,
    // because the late answer would add its turn and its session id to the fresh session.
    if (!m.askLoading) startNewAskSession(m);
    return nullptr;
  }
  if (m.askInput.Focused()) return inputModeKey(m, key);
  Cmd cmd;
  if (scrollModeKey(m, key, cmd)) return cmd;
  auto [viewport, vcmd] = m.askViewport.Update(key);
  m.askViewport = std::move(viewport);
  return vcmd;
}

Cmd updateAskMouse(Model& m, const term::MouseMsg& mouse, bool& consumed) {
  consumed = false;
  if (mouse.Button != term::MouseButton::kLeft || mouse.Action != term::MouseAction::kPress) {
    return nullptr;
  }
  const int top = askViewportTop(m);
  if (mouse.Y < top || mouse.Y >= top + m.askViewport.Height()) return nullptr;
  const int line = mouse.Y - top + m.askViewport.YOffset();
  for (const resultBounds& span : *m.askResultBounds) {
    if (line < span.startLine || line > span.endLine) continue;
    std::string text =
        span.exchangeID.empty() ? span.title : fmt::format("[{}] {}", span.exchangeID, span.title);
    text += "\n" + span.summary;
    consumed = true;
    // Indices count from 0 and the status text from 1, so turn 0, result 2 is reported as "Result
    // 1.3".
    return copyCmd(std::move(text),
                   askCopyDoneMsg{Kind::kResult, span.turnIndex + 1, span.resultIndex + 1, {}});
  }
  return nullptr;
}

Cmd handleAskCopyDone(Model& m, const askCopyDoneMsg& msg) {
  if (msg.kind == Kind::kResult) {
    // A failed copy by a press changes nothing.
    if (!msg.copied) return nullptr;
    m.askStatus = fmt::format("Result {}.{} copied to clipboard!", msg.turn, msg.result);
    return askStatusResetCmd();
  }
  if (!msg.copied) {
    m.askStatus = "Copy failed: " + msg.copied.error().message();
  } else {
    m.askStatus =
        msg.kind == Kind::kResponse ? "Response copied! (t for full turn)" : "Full turn copied!";
  }
  return askStatusResetCmd();
}

// A turn with neither a response nor an error, such as one still pending, gives only the question.
// Results are numbered from 1, and empty summaries and exchange ids leave out their lines.
std::string askTurnAsText(const askTurn& turn) {
  std::string out = "You: " + turn.Query + "\n\n";
  if (turn.Response) {
    const client::AskResponse& resp = *turn.Response;
    out += "Quirn: " + resp.Answer + "\n\n";
    if (!resp.Results.empty()) {
      out += "Results:\n";
      for (size_t i = 0; i < resp.Results.size(); ++i) {
        const client::AskResult& r = resp.Results[i];
        out += fmt::format("{}. {}\n", i + 1, r.Title);
        if (!r.Summary.empty()) out += "   " + r.Summary + "\n";
        if (!r.ExchangeID.empty()) out += "   Exchange: " + r.ExchangeID + "\n";
      }
    }
  } else if (turn.Err) {
    out += "Error: " + turn.Err->message() + "\n";
  }
  return out;
}

void jumpToNextCodeMatch(Model& m, int direction) {
  const std::vector<codeMatchPos> all = allCodeMatches(m);
  if (all.empty()) return;
  const int count = static_cast<int>(all.size());
  // Stays -1 when nothing is focused or the focused match is no longer in the list; the jump then
  // starts at the first match going forward, or at the last going back.
  int position = -1;
  if (m.askFocusedCodeMatch) {
    for (int i = 0; i < count; ++i) {
      if (all[i] == *m.askFocusedCodeMatch) position = i;
    }
  }
  if (position < 0) {
    position = direction > 0 ? 0 : count - 1;
  } else {
    // In C++ the remainder of a negative number is negative, so the count is added before the
    // second remainder. With 3 matches, going back from 0 gives (-1 + 3) % 3 = 2, the last one.
    position = ((position + direction) % count + count) % count;
  }
  m.askFocusedCodeMatch = all[position];
  m.askStatus = fmt::format("Code match {}/{}", position + 1, count);
}

void toggleFocusedCodeMatch(Model& m) {
  if (!m.askFocusedCodeMatch) return;
  const codeMatchPos& f = *m.askFocusedCodeMatch;
  // A match without a mark gets one that starts as false, so the first toggle expands it.
  bool& mark = m.askExpandedCodeMatches[codeMatchKey(f.turnIdx, f.resultIdx, f.matchIdx)];
  mark = !mark;
  m.askContentDirty = true;
}

// Writes a mark for each match, whatever it was before. Unlike toggleFocusedCodeMatch it does not
// mark the content dirty; the caller has to, or the folds would not be redrawn.
void expandAllCodeMatches(Model& m, bool expanded) {
  for (const codeMatchPos& p : allCodeMatches(m)) {
    m.askExpandedCodeMatches[codeMatchKey(p.turnIdx, p.resultIdx, p.matchIdx)] = expanded;
  }
}

}  // namespace quirn::tui
