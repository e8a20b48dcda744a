#include "pkg/tui/global_history.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd switchToGlobalHistory(Model& m) {
  m.view = kGlobalHistoryView;
  m.err.reset();
  return fetchGlobalHistoryCmd(m);
}

Cmd fetchGlobalHistoryCmd(const Model&) { return placeholderCmd("fetchGlobalHistoryCmd"); }

Cmd updateGlobalHistory(Model& m, const term::KeyMsg& key) {
  if (globalHistoryHasTextFocus(m)) {
    auto [input, cmd] = m.browseModel->filterInput.Update(key);
    m.browseModel->filterInput = std::move(input);
    return cmd;
  }
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

Cmd updateFileHistory(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

std::string viewGlobalHistory(const Model& m) {
  if (m.browseModel && m.browseModel->filterMode) return m.browseModel->filterInput.View();
  return "Loading global history...";
}

std::string viewFileHistory(const Model& m) {
  return m.fileList ? m.fileList->View() : "Loading files...";
}

bool globalHistoryHasTextFocus(const Model& m) {
  return m.browseModel != nullptr && m.browseModel->filterMode;
}

void resizeGlobalHistory(Model&) {}

}  // namespace quirn::tui
