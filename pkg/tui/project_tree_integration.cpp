// Screen 11 in the shell: the loaders, the keys, the view and the
// handlers of the slider's and the loaders' messages.
#include <algorithm>
#include <map>

#include "pkg/term/style.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/project_tree.h"

namespace quirn::tui {
namespace {

constexpr int64_t kTimelineHistoryLimit = 100;

bool IsSliderKey(const std::string& k) {
  static const char* const kKeys[] = {"left", "h",           "right", "l",   "shift+left",
                                      "H",    "shift+right", "L",     "g",   "[",
                                      "]",    "home",        "G",     "end", "gg"};
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* s) { return k == s; });
}

int LineCount(const std::string& text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

std::vector<TimelineExchange> groupHistoryIntoExchanges(
    const std::vector<client::GlobalHistoryEntry>& entries) {
  std::vector<TimelineExchange> out;
  std::map<std::string, size_t> index;
  for (const client::GlobalHistoryEntry& e : entries) {
    if (e.ExchangeID.empty()) continue;
    const auto [it, fresh] = index.try_emplace(e.ExchangeID, out.size());
    if (fresh) {
      out.push_back(TimelineExchange{e.ExchangeID, e.Timestamp, e.UserPrompt, 1, e.SessionID,
                                     e.AgentType, e.AgentReply});
      continue;
    }
    TimelineExchange& x = out[it->second];
    ++x.FileCount;
    if (x.Description.empty() && !e.UserPrompt.empty()) x.Description = e.UserPrompt;
    if (x.AgentReply.empty() && !e.AgentReply.empty()) x.AgentReply = e.AgentReply;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Timestamp < b.Timestamp; });
  return out;
}

Cmd loadTimelineExchangesCmd(const Model& m) {
  return [client = m.client](const base::Context& ctx) -> Msg {
    auto history = client->GetGlobalHistory(ctx, kTimelineHistoryLimit, std::nullopt);
    if (!history) return errMsg{history.error()};
    return timelineExchangesLoadedMsg{groupHistoryIntoExchanges(history->Entries)};
  };
}

Cmd loadProjectStateCmd(const Model& m, const std::string& exchange_id) {
  return [client = m.client, exchange_id](const base::Context& ctx) -> Msg {
    auto state = client->GetProjectStateAtExchange(ctx, exchange_id);
    if (!state) return ProjectStateErrorMsg{exchange_id, state.error()};
    return ProjectStateLoadedMsg{state->ExchangeID, std::move(state->Files), state->Stats,
                                 exchange_id};
  };
}

Cmd switchToProjectTree(Model& m) {
  m.view = kProjectTreeView;
  m.err.reset();
  m.showTimeline = true;
  return loadTimelineExchangesCmd(m);
}

Cmd updateProjectTree(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyQuit)) {
    m.quitting = true;
    return term::Quit();
  }
  // The instructions name "b" beside esc.
  if (term::Matches(key, keyBack) || key.Key == "b") {
    m.view = kMainMenuView;
    return nullptr;
  }
  if (key.Key == "t") {
    m.showTimeline = !m.showTimeline;
    return nullptr;
  }
  if (IsSliderKey(key.Key) && m.showTimeline && m.timelineSlider) {
    return m.timelineSlider->Update(key);
  }
  if (m.projectTree) return m.projectTree->Update(key);
  if (m.showTimeline && m.timelineSlider) return m.timelineSlider->Update(key);
  return nullptr;
}

std::string viewProjectTree(const Model& m) {
  std::string out;
  int used = 0;
  if (m.showTimeline && m.timelineSlider) {
    const std::string slider = m.timelineSlider->View();
    used = LineCount(slider) + 1;
    out += slider + "\n\n";
  }
  if (m.projectTree) {
    // The lines under the slider, less the shell's error and status lines.
    const int reserve = (m.err ? 3 : 0) + (m.status.empty() ? 0 : 1);
    out += m.projectTree->ViewWithin(std::max(m.height - used - reserve, 1));
    return out;
  }
  static const term::Style kInstructions = term::Style().Foreground("244").Padding(2, 4);
  out += kInstructions.Render(
      "Use the timeline slider to select an exchange and view the project state.\n\n"
      "Controls:\n"
      "  • ←/→ or h/l: Navigate between exchanges\n"
      "  • [/]: Adjust time granularity\n"
      "  • t: Toggle timeline visibility\n"
      "  • Esc/b: Back to main menu");
  return out;
}

void resizeProjectTree(Model& m) {
  if (m.projectTree) m.projectTree->SetDimensions(m.width, m.height);
  if (m.timelineSlider) m.timelineSlider->SetWidth(m.width);
}

Cmd handleTimelineExchangesLoadedMsg(Model& m, const timelineExchangesLoadedMsg& msg) {
  // A slider once made keeps its exchanges and position.
  if (!m.timelineSlider && !msg.exchanges.empty()) {
    m.timelineSlider = std::make_shared<TimelineSlider>(NewTimelineSlider(msg.exchanges, m.width));
  }
  return nullptr;
}

Cmd handleTimelinePositionChangedMsg(Model& m, const TimelinePositionChangedMsg& msg) {
  m.projectStateRequest = msg.ExchangeID;
  return loadProjectStateCmd(m, msg.ExchangeID);
}

// Answers to an earlier move are dropped: the tree shows the exchange the
// slider is on.
Cmd handleProjectStateLoadedMsg(Model& m, const ProjectStateLoadedMsg& msg) {
  const std::string& asked = msg.Requested.empty() ? msg.ExchangeID : msg.Requested;
  if (asked != m.projectStateRequest) return nullptr;
  if (!m.projectTree) {
    m.projectTree = std::make_shared<ProjectTreeModel>();
    m.projectTree->showMetadata = true;
    m.projectTree->highlightChanges = true;
    m.projectTree->SetDimensions(m.width, m.height);
  }
  m.projectTree->SetProjectState(
      ProjectState{msg.ExchangeID, m.clock->Now(), msg.Files, msg.Stats});
  return nullptr;
}

Cmd handleProjectStateErrorMsg(Model& m, const ProjectStateErrorMsg& msg) {
  if (msg.ExchangeID != m.projectStateRequest) return nullptr;
  if (m.projectTree) m.projectTree->SetLoading(false, 0, "");
  m.err = msg.Error;
  return nullptr;
}

}  // namespace quirn::tui
