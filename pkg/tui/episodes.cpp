#include "pkg/tui/episodes.h"

#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"

namespace quirn::tui {

Cmd switchToEpisodes(Model& m) {
  m.view = kEpisodesView;
  m.err.reset();
  return placeholderCmd("switchToEpisodes");
}

Cmd updateEpisodes(Model& m, const Msg& msg) {
  const auto* key = msg.As<term::KeyMsg>();
  if (key != nullptr && term::Matches(*key, keyBack)) {
    m.view = kMainMenuView;
    m.err.reset();
  }
  return nullptr;
}

void applyEpisodeLayout(Model&) {}

std::string viewEpisodes(const Model&) { return "Loading episodes..."; }

}  // namespace quirn::tui
