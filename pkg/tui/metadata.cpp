/*
 * Writes one history entry out as text and lets the user scroll it inside a frame. openMetadata
 * puts the entry into a new MetadataView and sends it the window's size; that first size renders
 * the text into the viewport, and later keys scroll it. MetadataView::Update changes a copy and
 * returns it with a command, so the caller has to store the copy back into the model. The entry's
 * strings are sanitized before they are styled, because sanitizing afterwards would also hit the
 * styles' own escape sequences.
 */
#include "pkg/tui/metadata.h"

#include <fmt/format.h>

#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/tui/change_text.h"
#include "pkg/tui/format.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/styles.h"

namespace quirn::tui {
namespace {

using term::SanitizeForTerminal;

// Built on the first call and kept. The dash takes three bytes in UTF-8, so it is appended as a
// string: 40 columns are 120 bytes.
const std::string& Rule() {
  static const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 40; ++i) r += "─";
    return ruleStyle.Render(r);
  }();
  return rule;
}

std::string Labelled(const char* label, const std::string& value) {
  return fmt::format("{} {}\n", labelStyle.Render(label), value);
}

}  // namespace

// Session, agent, actor and message lines are left out when empty; exchange id, timestamp and
// change type are written even then.
std::string MetadataView::renderMetadata() const {
  const client::HistoryEntry& e = entry;
  std::string out = sectionTitleStyle.Render("Exchange Details") + "\n" + Rule() + "\n\n";
  out += Labelled("Exchange ID:", exchangeIDStyle.Render(SanitizeForTerminal(e.ExchangeID)));
  if (!e.SessionID.empty()) {
    out += Labelled("Session ID:", sessionIDStyle.Render(SanitizeForTerminal(e.SessionID)));
  }
  if (!e.AgentType.empty()) {
    out += Labelled("Agent Type:", agentTypeStyle.Render(SanitizeForTerminal(e.AgentType)));
  }
  // "ann" and "box" give "ann@box", one of them alone stands by itself, and with both empty the
  // line is left out.
  std::string actor = e.ActorUsername.empty() ? e.ActorHost : e.ActorUsername;
  if (!e.ActorUsername.empty() && !e.ActorHost.empty()) {
    actor = e.ActorUsername + "@" + e.ActorHost;
  }
  if (!actor.empty()) out += Labelled("Actor:", valueStyle.Render(SanitizeForTerminal(actor)));
  out += Labelled("Timestamp:", valueStyle.Render(formatTimestamp(e.Timestamp)));
  out += Labelled("Change Type:", valueStyle.Render(SanitizeForTerminal(e.ChangeType)));
  if (!e.Message.empty()) {
    out += Labelled("Message:", valueStyle.Render(SanitizeForTerminal(describeChange(e))));
  }
  auto block = [&](const char* title, const std::string& text, const term::Style& style) {
    out += "\n" + sectionTitleStyle.Render(title) + "\n" + Rule() + "\n";
    out += style.Render(SanitizeForTerminal(wrapText(text, 80))) + "\n";
  };
  if (!e.UserPrompt.empty()) block("User Prompt", e.UserPrompt, promptStyle);
  if (!e.AgentReply.empty()) block("AI Response", e.AgentReply, responseStyle);
  // A session id does not count here: an entry that has one but no agent, prompt or reply still
  // gets this notice.
  if (e.AgentType.empty() && e.UserPrompt.empty() && e.AgentReply.empty()) {
    out += "\n" + labelStyle.Render("No AI metadata available for this version.") + "\n";
    out += labelStyle.Render("This change was made manually or before AI tracking was enabled.") +
           "\n";
  }
  return out;
}

std::pair<MetadataView, term::Cmd> MetadataView::Update(const term::Msg& msg) const {
  MetadataView next = *this;
  if (const auto* size = msg.As<term::WindowSizeMsg>()) {
    if (!next.ready) {
      // Leaves 4 columns and 6 rows for the frame, the title and the help line: a 60 by 20 window
      // gives a viewport of 56 by 14. The entry must be set by now, since its text is rendered
      // just this once.
      next.viewport = term::Viewport(size->Width - 4, size->Height - 6);
      next.viewport.SetContent(next.renderMetadata());
      next.ready = true;
    } else {
      // The text is wrapped at a fixed 80 columns, so a new window size does not call for
      // rendering it again.
      next.viewport.SetSize(size->Width - 4, size->Height - 6);
    }
    next.width = size->Width;
    next.height = size->Height;
  } else if (const auto* key = msg.As<term::KeyMsg>()) {
    const std::string& k = key->Key;
    // Returns before the viewport sees the key. Inside the model updateMetadata handles "q" and
    // "esc" first, so there "esc" goes back instead of quitting.
    if (k == "q" || k == "esc") return {std::move(next), term::Quit()};
    if (k == "G" || k == "end") {
      next.viewport.GotoBottom();
    } else if (k == "g" || k == "home") {
      next.viewport.GotoTop();
    } else if (k == "j" || k == "down") {
      next.viewport.LineDown(1);
    } else if (k == "k" || k == "up") {
      next.viewport.LineUp(1);
    } else if (k == "ctrl+d") {
      next.viewport.HalfViewDown();
    } else if (k == "ctrl+u") {
      if (!next.viewport.AtTop()) next.viewport.HalfViewUp();
    }
  }
  // The viewport takes every message too, with its own keys: the keys
  // both know move twice.
  auto [viewport, cmd] = next.viewport.Update(msg);
  next.viewport = std::move(viewport);
  return {std::move(next), std::move(cmd)};
}

std::string MetadataView::View() const {
  if (!ready) return "\n  Initializing metadata view...";
  // In a window 20 rows high the box gets 16, and the title and the help line add one row each.
  return fmt::format("{}\n{}\n{}", sectionTitleStyle.Render("Exchange Metadata"),
                     boxStyle.Width(width - 2).Height(height - 4).Render(viewport.View()),
                     labelStyle.Render("Press esc to close • j/k to scroll • g/G for top/bottom"));
}

Cmd updateMetadata(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyQuit)) {
    m.quitting = true;
    return term::Quit();
  }
  if (term::Matches(key, keyBack)) {
    m.view = kShowView;
    return nullptr;
  }
  auto [view, cmd] = m.metadataView.Update(key);
  m.metadataView = std::move(view);
  return cmd;
}

std::string viewMetadata(const Model& m) { return m.metadataView.View(); }

void resizeMetadata(Model& m, const term::WindowSizeMsg& size) {
  m.metadataView = m.metadataView.Update(size).first;
}

// The entry has to be in place before the size is sent, because the first size renders it.
void openMetadata(Model& m, const client::HistoryEntry& entry) {
  m.metadataView = MetadataView{};
  m.metadataView.entry = entry;
  m.view = kMetadataView;
  resizeMetadata(m, term::WindowSizeMsg{m.width, m.height});
}

}  // namespace quirn::tui
