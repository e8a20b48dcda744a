/*
 * Fetches one stored snapshot and shows it in a scrollable pane. Opening the screen records the
 * wanted id and hands back a command; its answer comes in as a message, which is matched against
 * that id before the pane is built and filled. snapshotReady tells that the pane exists, and
 * resizing and scrolling wait for it. Leaving clears the id, so an answer still on its way finds
 * no match.
 */
#include <fmt/format.h>

#include <algorithm>

#include "pkg/term/style.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/snapshot.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {
namespace {

// Kept at least one cell each way, however small the window.
void SizePane(Model& m) {
  // An 80x24 window gives a 76x14 pane; a 2x5 one would give negative sizes and is held at 1x1.
  m.snapshotViewport.SetSize(std::max(m.width - 4, 1), std::max(m.height - 10, 1));
}

}  // namespace

Cmd switchToSnapshot(Model& m, const std::string& id) {
  m.view = kSnapshotView;
  m.snapshotID = id;
  // The old snapshot goes before the fetch starts, so the view shows the loading line and not the
  // previous fields.
  m.snapshotData.reset();
  m.snapshotReady = false;
  return fetchSnapshotCmd(m, id);
}

Cmd fetchSnapshotCmd(const Model& m, const std::string& id) {
  // The client and the id are captured by value, since the command runs after this call has
  // returned.
  return [client = m.client, id](const base::Context& ctx) -> Msg {
    auto got = client->GetSnapshot(ctx, id);
    // Failures carry the id too, as the handler drops an answer whose id is not the current one.
    if (!got) return snapshotLoadedMsg{id, nullptr, got.error()};
    // A call can succeed and still bring no snapshot; that becomes an error here, so a null
    // Snapshot is sent only with an Err.
    if (!got->Found || !got->Snapshot) {
      return snapshotLoadedMsg{id, nullptr, Error("snapshot not found")};
    }
    return snapshotLoadedMsg{
        id, std::make_shared<const client::SnapshotDetail>(std::move(*got->Snapshot)),
        std::nullopt};
  };
}

Cmd handleSnapshotLoadedMsg(Model& m, const snapshotLoadedMsg& msg) {
  // A late answer for a snapshot no longer shown would replace the one
  // that is.
  if (msg.SnapshotID != m.snapshotID) return nullptr;
  if (msg.Err || !msg.Snapshot) {
    const Error err = msg.Err.value_or(Error("snapshot not found"));
    m.err = err;
    m.status = fmt::format("Error loading snapshot: {}", err.message());
    return nullptr;
  }
  // The text is rendered from snapshotData, so that is set first; snapshotReady comes last, once
  // the pane has its size and content. The new Viewport drops the scroll position of the one
  // before.
  m.snapshotData = msg.Snapshot;
  m.snapshotViewport = term::Viewport();
  SizePane(m);
  m.snapshotViewport.SetContent(renderSnapshotContent(m));
  m.snapshotReady = true;
  return nullptr;
}

void resizeSnapshot(Model& m) {
  if (m.snapshotReady) SizePane(m);
}

Cmd updateSnapshot(Model& m, const Msg& msg) {
  if (const auto* size = msg.As<term::WindowSizeMsg>()) {
    m.width = size->Width;
    m.height = size->Height;
    resizeSnapshot(m);
    return nullptr;
  }
  const auto* key = msg.As<term::KeyMsg>();
  if (key == nullptr) return nullptr;
  // Going back works while loading too, as it is handled before the check for a ready pane.
  if (key->Key == "b" || term::Matches(*key, keyBack)) {
    m.view = kTimelineView;
    m.snapshotData.reset();
    m.snapshotID.clear();
    return nullptr;
  }
  if (!m.snapshotReady) return nullptr;
  // Update hands back the changed pane; without storing it the scroll step would be lost.
  auto [viewport, cmd] = m.snapshotViewport.Update(*key);
  m.snapshotViewport = std::move(viewport);
  return cmd;
}

std::string viewSnapshot(const Model& m) {
  std::string out =
      term::Style().Bold().Foreground("178").Padding(1, 2).Render("📸 Snapshot Details") + "\n\n";
  if (!m.snapshotData) return out + "  Loading snapshot...";
  if (m.snapshotReady) out += m.snapshotViewport.View();
  out += "\n\n" + term::Style().Foreground("244").Render(
                      "  ↑/↓ Scroll • b Back • q Quit");
  return out;
}

std::string renderSnapshotContent(const Model& m) {
  if (!m.snapshotData) return "No snapshot data";
  const client::SnapshotDetail& s = *m.snapshotData;
  const term::Style label = term::Style().Foreground("244").Width(15);
  const term::Style value = term::Style().Foreground("252");
  // Every value is recorded text and stays on its line.
  auto line = [&](const char* name, const std::string& text, const term::Style& style) {
    // Labels are padded to 15 cells so that the values line up: "Title:" is followed by 9 spaces.
    return label.Render(name) + style.Render(ui::RecordedCell(text)) + "\n";
  };
  std::string out = line("Snapshot ID:", s.SnapshotID, value);
  if (!s.Title.empty()) out += line("Title:", s.Title, value);
  out += line("Timestamp:", s.Timestamp, value);
  out += line("Trigger:", s.TriggerType, term::Style().Foreground("81"));
  if (!s.SessionID.empty()) out += line("Session ID:", s.SessionID, value);
  if (!s.GitCommitSha.empty()) {
    out += line("Git Commit:", s.GitCommitSha, term::Style().Foreground("178"));
  }
  if (!s.ActorUsername.empty() || !s.ActorHost.empty()) {
    // With one part empty the plain concatenation is just the other part, so "@" appears only
    // between two set parts.
    const std::string actor = !s.ActorUsername.empty() && !s.ActorHost.empty()
                                  ? s.ActorUsername + "@" + s.ActorHost
                                  : s.ActorUsername + s.ActorHost;
    out += line("Actor:", actor, value);
  }
  out += "\n";
  // The heads hold every document of the episode; the sessions' have no
  // file to name.
  std::vector<const client::SnapshotDocumentHead*> files;
  for (const client::SnapshotDocumentHead& head : s.DocumentHeads) {
    // A head without a type counts as a file as long as it has a path. The pointers stay valid
    // because the model holds the snapshot throughout.
    if (!head.FilePath.empty() && (head.DocType.empty() || head.DocType == "file")) {
      files.push_back(&head);
    }
  }
  out += term::Style().Bold().Foreground("244").Render(fmt::format("Files ({}):", files.size())) +
         "\n\n";
  for (const client::SnapshotDocumentHead* head : files) {
    out += "  • " + value.Render(ui::RecordedCell(head->FilePath)) + "\n";
  }
  return out;
}

}  // namespace quirn::tui
