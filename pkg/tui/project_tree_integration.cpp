// Screen 11 in the shell: the loaders, the keys, the view and the
// handlers of the slider's and the loaders' messages.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "pkg/base/time.h"
#include "pkg/term/style.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/project_tree.h"

namespace quirn::tui {
namespace {

// The files whose histories the slider is built from.
constexpr int64_t kTimelineFileLimit = 1000;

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

bool isManualVersion(const std::string& exchange_id, const std::string& agent_type) {
  return exchange_id == kManualChangeID || agent_type == "manual";
}

std::vector<TimelineExchange> groupVersionsIntoExchanges(const std::vector<FileVersions>& files) {
  std::vector<TimelineExchange> out;
  std::map<std::string, size_t> index;
  // The files each position counts, each once.
  std::vector<std::set<std::string>> counted;
  std::vector<std::vector<std::string>> manual_paths;
  for (const FileVersions& file : files) {
    for (const client::HistoryEntry& v : file.versions) {
      if (v.ExchangeID.empty()) continue;
      const bool manual = isManualVersion(v.ExchangeID, v.AgentType);
      // Every hand edit carries the same id: each moment is its own position.
      const std::string id = manual ? manualPositionID(v.Timestamp) : v.ExchangeID;
      const auto [it, fresh] = index.try_emplace(id, out.size());
      if (fresh) {
        // A hand edit's prompt is the same text for all; the files name it.
        out.push_back(TimelineExchange{id, v.Timestamp, manual ? "" : v.UserPrompt, 0,
                                       v.SessionID, manual ? std::string("manual") : v.AgentType,
                                       manual ? "" : v.AgentReply});
        counted.emplace_back();
        manual_paths.emplace_back();
      }
      TimelineExchange& x = out[it->second];
      // At its newest change: the state shown holds all of it.
      if (v.Timestamp > x.Timestamp) x.Timestamp = v.Timestamp;
      if (!manual && x.Description.empty() && !v.UserPrompt.empty()) x.Description = v.UserPrompt;
      if (!manual && x.AgentReply.empty() && !v.AgentReply.empty()) x.AgentReply = v.AgentReply;
      if (x.SessionID.empty()) x.SessionID = v.SessionID;
      if (counted[it->second].insert(file.path).second) {
        ++x.FileCount;
        if (manual) manual_paths[it->second].push_back(file.path);
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (!manual_paths[i].empty()) {
      out[i].Description = "Manual change: " + fmt::format("{}", fmt::join(manual_paths[i], ", "));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.Timestamp != b.Timestamp ? a.Timestamp < b.Timestamp : a.ID < b.ID;
  });
  return out;
}

std::string manualPositionID(base::Time at) {
  return std::string(kManualChangeID) + "@" + base::FormatRFC3339Nano(at);
}

Cmd loadTimelineExchangesCmd(const Model& m) {
  return [client = m.client](const base::Context& ctx) -> Msg {
    // The newest change of each file names the files; their whole
    // histories name every exchange and every hand edit.
    auto latest = client->GetGlobalHistory(ctx, kTimelineFileLimit, std::nullopt);
    if (!latest) return errMsg{latest.error()};
    std::vector<FileVersions> files;
    files.reserve(latest->Entries.size());
    for (const client::GlobalHistoryEntry& e : latest->Entries) {
      auto history = client->GetHistory(ctx, e.FilePath);
      if (!history) return errMsg{history.error()};
      files.push_back(FileVersions{e.FilePath, std::move(history->History)});
    }
    return timelineExchangesLoadedMsg{groupVersionsIntoExchanges(files)};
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

Cmd loadProjectStateAtTimeCmd(const Model& m, const std::string& position_id, base::Time at) {
  return [client = m.client, position_id, at](const base::Context& ctx) -> Msg {
    auto state = client->GetProjectStateAtTime(ctx, std::string(kManualChangeID), at);
    if (!state) return ProjectStateErrorMsg{position_id, state.error()};
    return ProjectStateLoadedMsg{state->ExchangeID, std::move(state->Files), state->Stats,
                                 position_id};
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
  // Moves are announced by commands, whose messages may arrive in any
  // order: only the move to where the slider now stands loads a tree.
  if (m.timelineSlider && m.timelineSlider->GetCurrentExchangeID() != msg.ExchangeID) {
    return nullptr;
  }
  m.projectStateRequest = msg.ExchangeID;
  // A hand edit is shown as the project stood at its moment: its id is
  // shared by every hand edit.
  if (m.timelineSlider) {
    for (const TimelineExchange& x : m.timelineSlider->exchanges()) {
      if (x.ID == msg.ExchangeID && x.ID.starts_with(kManualChangeID)) {
        return loadProjectStateAtTimeCmd(m, x.ID, x.Timestamp);
      }
    }
  }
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
