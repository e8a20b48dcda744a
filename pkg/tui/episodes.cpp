/*
 * Drives the episode screen as a loop of commands and messages. A command copies the client and
 * the names it needs, calls the service when run, and returns a message; a handler then writes the
 * result into the EpisodeWorkspace held by the Model. Opening the screen fetches the list, the
 * list reply fetches a snapshot of the previewed episode, and the snapshot reply asks for the diff
 * summary and a file preview. Replies may arrive after the user has moved on, so those tied to one
 * episode are checked against episodePreview before use. Switching and integrating have a question
 * text, built from a preview of the files they touch, and a successful action reloads the list and
 * the snapshot.
 */
#include "pkg/tui/episodes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "pkg/service/global_config.h"
#include "pkg/tui/episodes_view.h"
#include "pkg/tui/keys.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::tui {

std::string episodePickerItem::Title() const { return meta ? ui::RecordedCell(meta->Name) : ""; }

// An item without metadata gives an empty line. With metadata, an empty ParentEpisode is spelled
// out, so the line ends in "parent: none".
std::string episodePickerItem::Description() const {
  if (!meta) return "";
  const std::string parent = meta->ParentEpisode.empty() ? "none" : meta->ParentEpisode;
  return ui::RecordedCell(fmt::format("{} • parent: {}", meta->Status, parent));
}

// Filtering runs on the name as stored, while Title shows it passed through RecordedCell, so the
// two texts may differ.
std::string episodePickerItem::FilterValue() const { return meta ? meta->Name : ""; }

// Creates the workspace on first use, so handlers can take a reference without a null check. The
// reference holds only as long as m.episodes is not replaced.
EpisodeWorkspace& episodeWorkspace(Model& m) {
  if (!m.episodes) m.episodes = std::make_shared<EpisodeWorkspace>();
  return *m.episodes;
}

// The commands.

Cmd fetchEpisodeListCmd(const Model& m) {
  // Captures the client and not m: the command runs later, when the model may have changed or
  // gone. The other commands here do the same.
  return [client = m.client](const base::Context& ctx) -> Msg {
    auto listed = client->EpisodeList(ctx, false);
    if (!listed) return episodeListMsg{{}, listed.error()};
    return episodeListMsg{std::move(*listed), std::nullopt};
  };
}

Cmd fetchEpisodeSnapshotCmd(const Model& m, const std::string& name) {
  return [client = m.client, name](const base::Context& ctx) -> Msg {
    // Asks with false and an empty path; fetchEpisodeFileContentCmd makes the same call with true
    // and a path when it wants one file's Content.
    auto snapshot = client->EpisodeSnapshot(ctx, name, false, "");
    // The name travels back even on failure, so onSnapshot can drop an error that belongs to an
    // episode no longer previewed.
    if (!snapshot) return episodeSnapshotMsg{name, nullptr, snapshot.error()};
    return episodeSnapshotMsg{
        name, std::make_shared<const episode::EpisodeSnapshot>(std::move(*snapshot)), std::nullopt};
  };
}

// Makes the same call as fetchEpisodeDiffCmd, but with no file named and another message type: the
// reply goes to onDiffSummary, which marks the tree instead of opening a diff.
Cmd fetchEpisodeDiffSummaryCmd(const Model& m, const std::string& name) {
  return [client = m.client, name](const base::Context& ctx) -> Msg {
    auto diff = client->EpisodeDiff(ctx, name, "", "");
    if (!diff) return episodeDiffSummaryMsg{name, std::nullopt, diff.error()};
    return episodeDiffSummaryMsg{name, std::move(*diff), std::nullopt};
  };
}

Cmd fetchEpisodeDiffCmd(const Model& m, const std::string& name, const std::string& file) {
  return [client = m.client, name, file](const base::Context& ctx) -> Msg {
    auto diff = client->EpisodeDiff(ctx, name, "", file);
    // Both name and file are echoed: onDiff checks the first against the current tab and uses the
    // second to pick the entry to open.
    if (!diff) return episodeDiffMsg{name, file, std::nullopt, diff.error()};
    return episodeDiffMsg{name, file, std::move(*diff), std::nullopt};
  };
}

Cmd fetchEpisodeFileContentCmd(const Model& m, const std::string& name, const std::string& path) {
  return [client = m.client, name, path](const base::Context& ctx) -> Msg {
    auto snapshot = client->EpisodeSnapshot(ctx, name, true, path);
    if (!snapshot) return episodeFileContentMsg{name, path, "", snapshot.error()};
    // A reply with no files becomes empty text, not an error. Only the first file is read, since
    // the request named a single path.
    std::string content = snapshot->Files.empty() ? "" : std::move(snapshot->Files.front().Content);
    return episodeFileContentMsg{name, path, std::move(content), std::nullopt};
  };
}

Cmd episodeSwitchCmd(const Model& m, const std::string& name) {
  return [client = m.client, name](const base::Context& ctx) -> Msg {
    Status done = client->EpisodeSwitch(ctx, name);
    std::optional<Error> err;
    if (!done) err = done.error();
    // The success text is filled in even when err is set; onAction looks at err first and then
    // ignores the text.
    return episodeActionMsg{fmt::format("Switched workspace to {}", name), std::move(err)};
  };
}

namespace {

// How many names a question or a summary spells out before "and N more".
constexpr size_t kNamedFiles = 3;

// Works for any element type with a FilePath. With five files a to e it gives "a, b, c and 2
// more"; with exactly three there is no tail, and an empty list gives an empty string.
template <class Named>
std::string FirstNames(const std::vector<Named>& files, size_t named = kNamedFiles) {
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size() && i < named; ++i) {
    names.push_back(ui::RecordedCell(files[i].FilePath));
  }
  std::string out = fmt::format("{}", fmt::join(names, ", "));
  if (files.size() > named) out += fmt::format(" and {} more", files.size() - named);
  return out;
}

// Where what the disk holds of the named files now is kept.
std::string KeptWhere(const client::EpisodePreview& p) {
  constexpr std::string_view kBackups = ".quirn/backups";
  // Files are sorted by KeptIn into two groups: those that go to the backup directory, which are
  // only counted, and those an episode's history already holds, whose episode names are collected.
  // The caller must pass a preview with at least one overwritten or removed file, or the sentence
  // has nothing to name.
  size_t backed_up = 0;
  std::vector<std::string> episodes;
  for (const auto* list : {&p.Overwritten, &p.Removed}) {
    for (const client::TreeLoss& f : *list) {
      if (f.KeptIn == kBackups) {
        ++backed_up;
      } else if (std::find(episodes.begin(), episodes.end(), f.KeptIn) == episodes.end()) {
        // Each episode is named once, in the order first met, however many files it keeps.
        episodes.push_back(f.KeptIn);
      }
    }
  }
  const size_t total = p.Overwritten.size() + p.Removed.size();
  std::vector<std::string> histories;
  // Two episodes a and b read as "a's and b's history".
  for (const std::string& e : episodes) histories.push_back(ui::RecordedCell(e) + "'s");
  const std::string history = fmt::format("{} history", fmt::join(histories, " and "));
  const char* what = total == 1 ? "Its content" : "Their content";
  // Three cases: none backed up, all backed up, or a mix. With five files of which two go to
  // backups, the mix reads "2 not yet recorded: backed up to .quirn/backups first; the rest stays
  // in a's history."
  if (backed_up == 0) return fmt::format("{} stays in {}.", what, history);
  if (backed_up == total) return fmt::format("{} is backed up to {} first.", what, kBackups);
  return fmt::format("{} not yet recorded: backed up to {} first; the rest stays in {}.", backed_up,
                     kBackups, history);
}

}  // namespace

// Builds the text for three states of the pending action: the preview failed, is still awaited, or
// has arrived. The question can be put before the preview is there; onPreview calls this again to
// replace the text once the reply is in.
std::string episodeQuestion(const std::string& active,
                            const EpisodeWorkspace::pendingAction& action) {
  std::string q = action.integrate ? fmt::format("Integrate {} into {}?", action.name, active)
                                   : fmt::format("Switch workspace to {}?", action.name);
  if (action.previewErr) {
    q += fmt::format(" Could not list the files it changes: {}.", action.previewErr->message());
  } else if (!action.preview) {
    q += " Checking the files it changes...";
  } else {
    const client::EpisodePreview& p = *action.preview;
    std::vector<std::string> parts;
    if (!p.Overwritten.empty()) {
      parts.push_back(fmt::format("overwrites {} file(s): {}", p.Overwritten.size(),
                                  FirstNames(p.Overwritten)));
    }
    if (!p.Removed.empty()) {
      parts.push_back(
          fmt::format("removes {} file(s): {}", p.Removed.size(), FirstNames(p.Removed)));
    }
    if (parts.empty()) {
      q += " No file on disk is overwritten or removed.";
    } else {
      std::string said = fmt::format("{}", fmt::join(parts, "; "));
      // Either part may come first, so both are written in lower case and the joined text is
      // capitalised here: "Overwrites 2 file(s): a, b; removes 1 file(s): c". parts is not empty
      // in this branch, so said[0] exists. The cast is needed because toupper is undefined for
      // negative char values.
      said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
      q += fmt::format(" {}. {}", said, KeptWhere(p));
    }
    // Skipped files are mentioned only for an integration, and also when nothing is overwritten or
    // removed.
    if (action.integrate && !p.Skipped.empty()) {
      q += fmt::format(" Skips {} file(s).", p.Skipped.size());
    }
  }
  return q + " (y/n)";
}

Cmd episodePreviewCmd(const Model& m, bool integrate, const std::string& name) {
  return [client = m.client, integrate, name](const base::Context& ctx) -> Msg {
    // These arguments match the ones episodeIntegrateCmd passes to the apply call. Keep the two in
    // step, or the question would describe a different integration from the one carried out.
    auto preview = integrate ? client->EpisodeIntegratePreview(ctx, name, "", "auto", {})
                             : client->EpisodeSwitchPreview(ctx, name);
    // integrate and name go back with the reply, as onPreview needs both to tell whether the
    // question it belongs to is still open.
    if (!preview) return episodePreviewMsg{integrate, name, std::nullopt, preview.error()};
    return episodePreviewMsg{integrate, name, std::move(*preview), std::nullopt};
  };
}

// Builds one status line from the report, adding a clause only for lists that have entries. Unlike
// FirstNames, it spells out each file, because the backup path or the reason differs from one to
// the next.
std::string integrateSummary(const std::string& name, const episode::ApplyReport& report) {
  std::string out = fmt::format("Integrated {} into workspace ({} file(s) applied)", name,
                                report.Applied.size());
  // What the tree got otherwise: an edit of its own kept as a backup first,
  // or a file left as it was.
  if (!report.Backups.empty()) {
    std::vector<std::string> named;
    for (const episode::TreeNote& b : report.Backups) {
      named.push_back(
          fmt::format("{} to {}", ui::RecordedCell(b.FilePath), ui::RecordedCell(b.BackupPath)));
    }
    out += fmt::format("; backed up {}: {}", report.Backups.size(), fmt::join(named, ", "));
  }
  if (!report.NotWritten.empty()) {
    std::vector<std::string> named;
    for (const episode::TreeNote& n : report.NotWritten) {
      named.push_back(
          fmt::format("{} ({})", ui::RecordedCell(n.FilePath), ui::RecordedCell(n.Reason)));
    }
    out += fmt::format("; not written on disk {}: {}", report.NotWritten.size(),
                       fmt::join(named, ", "));
  }
  if (report.Skipped.empty()) return out;
  if (report.SkippedFiles.empty()) {
    // A daemon that gives no reasons: the two it can have.
    std::vector<std::string> names;
    for (const std::string& path : report.Skipped) names.push_back(ui::RecordedCell(path));
    return out + fmt::format("; skipped {}, changed on both sides or already the same: {}",
                             report.Skipped.size(), fmt::join(names, ", "));
  }
  std::vector<std::string> named;
  for (const episode::SkippedFile& f : report.SkippedFiles) {
    named.push_back(
        fmt::format("{} ({})", ui::RecordedCell(f.FilePath), ui::RecordedCell(f.Reason)));
  }
  // The count comes from SkippedFiles, the list being named, so number and names agree.
  return out + fmt::format("; skipped {}: {}", report.SkippedFiles.size(), fmt::join(named, ", "));
}

Cmd episodeIntegrateCmd(const Model& m, const std::string& name) {
  return [client = m.client, name](const base::Context& ctx) -> Msg {
    auto report = client->EpisodeIntegrateApply(ctx, name, "", "auto", {});
    if (!report) {
      return episodeActionMsg{fmt::format("Integrated {} into workspace", name), report.error()};
    }
    // Skipped or unwritten files still count as success: they are told in the summary, and err
    // stays empty.
    return episodeActionMsg{integrateSummary(name, *report), std::nullopt};
  };
}

// Opening.

void loadEpisodePreferences(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  if (ws.episodePrefsLoaded) return;
  // Set before the read, so a failed load is not tried again for this workspace and the defaults
  // stay in force.
  ws.episodePrefsLoaded = true;
  auto loaded = service::LoadGlobalConfig();
  // Two checks: the load itself may fail, or it may succeed without giving a config.
  if (!loaded || !*loaded) return;
  const auto& browser = (*loaded)->EpisodeBrowser;
  // Overrides the default only if the setting is present; an absent one is not taken as false.
  if (browser && browser->ShowLineNumbers) ws.showLineNumbers = *browser->ShowLineNumbers;
}

// Resets what the screen shows, then lays it out and returns the first commands. episodePreview is
// left alone on purpose of effect: onList keeps it if that episode still exists, so coming back
// reopens the same tab.
Cmd switchToEpisodes(Model& m) {
  loadEpisodePreferences(m);
  EpisodeWorkspace& ws = episodeWorkspace(m);
  m.view = kEpisodesView;
  m.err.reset();
  ws.episodeStatus = "Loading episodes...";
  ws.episodeList.clear();
  ws.episodeSnapshot.reset();
  ws.episodeFocus = kEpisodeTabsPane;
  ws.episodeTabBar = std::make_shared<EpisodeTabBar>();
  ws.fileSearch = std::make_shared<FileSearch>(NewFileSearch());
  ws.episodeDiffMode = false;
  ws.episodeSplitDiff.reset();
  ws.episodeFileTree.reset();
  ws.episodeDiffSummary.reset();
  ws.episodePicker.reset();
  ws.episodePickerActive = false;
  ws.episodeFileCache = std::make_shared<episodeTextMap>();
  // The layout makes the preview's viewport afresh, at its size.
  ws.episodeFileReady = false;
  applyEpisodeLayout(m);
  clearEpisodeFilePreview(m);
  return term::Batch(ws.episodeTabBar->Init(), fetchEpisodeListCmd(m), takeEpisodeHighlightCmd(m));
}

bool hasEpisode(const Model& m, const std::string& name) {
  // Takes a const Model and so does not create the workspace; without one, no episode is known.
  if (!m.episodes) return false;
  const auto& list = m.episodes->episodeList;
  return std::any_of(list.begin(), list.end(),
                     [&](const episode::Metadata& e) { return e.Name == name; });
}

// Builds a new picker on each call, even if one exists, from the current list and with the cursor
// on the previewed episode.
void ensureEpisodePicker(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  std::vector<term::ItemPtr> items;
  items.reserve(ws.episodeList.size());
  // Stays -1 when the previewed episode is not listed, and then no row is selected explicitly.
  int preview_at = -1;
  for (size_t i = 0; i < ws.episodeList.size(); ++i) {
    if (preview_at < 0 && ws.episodeList[i].Name == ws.episodePreview) {
      preview_at = static_cast<int>(i);
    }
    items.push_back(std::make_shared<episodePickerItem>(ws.episodeList[i]));
  }
  // Half the window, but at least 40 by 10: a width of 200 gives 100, a width of 60 gives 40.
  auto picker =
      std::make_shared<term::List>(std::move(items), std::make_shared<term::DefaultDelegate>(),
                                   std::max(m.width / 2, 40), std::max(m.height / 2, 10));
  picker->Title = "All Episodes";
  picker->ShowStatusBar = false;
  picker->FilteringEnabled = true;
  // Select puts the row on its own page: page k / per page, cursor k mod per page.
  if (preview_at >= 0) picker->Select(preview_at);
  ws.episodePicker = std::move(picker);
}

std::shared_ptr<EpisodeFileTree> buildEpisodeFileTree(
    const Model& m, const std::vector<episode::FileSnapshot>& files) {
  // No files means no tree, so users of episodeFileTree must test it for null.
  if (files.empty()) return nullptr;
  auto tree = NewEpisodeFileTree(files);
  const episodeLayoutSizes layout = episodeLayout(m);
  // Takes 2 off each dimension of the pane. The height is held at 1 or more: a body of 20 gives
  // 18, a body of 2 gives 1.
  tree->SetSize(layout.filesWidth - 2, std::max(layout.bodyHeight - 2, 1));
  return tree;
}

void exitEpisodeDiff(Model& m) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // The diff state is dropped before the refresh, so the preview is rebuilt with diff mode already
  // off.
  ws.episodeDiffMode = false;
  ws.episodeSplitDiff.reset();
  refreshEpisodePreviewContent(m);
}

namespace {

std::string errText(const Error& err) { return err.message(); }

Cmd onList(Model& m, const episodeListMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // A failed load changes only the status; the list and tabs from the last good reply remain.
  if (msg.err) {
    ws.episodeStatus = fmt::format("Failed to load episodes: {}", errText(*msg.err));
    return nullptr;
  }
  // The outcome of an action stays readable: the reloads it starts would otherwise replace it with
  // a routine "Loaded" line.
  if (!ws.episodeStatusFromAction)
    ws.episodeStatus = fmt::format("Loaded {} episodes", msg.resp.Episodes.size());
  ws.episodeList = msg.resp.Episodes;
  // The picker's rows were made from the old list; ensureEpisodePicker makes new ones when it is
  // next opened.
  ws.episodePicker.reset();
  ws.episodeActive = msg.resp.Active;
  if (!ws.episodeList.empty()) {
    if (ws.episodePreview.empty()) ws.episodePreview = ws.episodeActive;
    // Keeps the user's tab if its episode still exists. If "b" was previewed and is gone, the
    // active episode takes its place, or the first in the list when none is active.
    if (!hasEpisode(m, ws.episodePreview)) {
      ws.episodePreview = ws.episodeActive.empty() ? ws.episodeList.front().Name : ws.episodeActive;
    }
  } else {
    ws.episodePreview.clear();
  }
  if (!ws.episodeTabBar) ws.episodeTabBar = std::make_shared<EpisodeTabBar>();
  ws.episodeTabBar->SetEpisodes(ws.episodeList, ws.episodeActive, ws.episodePreview);
  // With no episodes there is nothing to fetch, and the chain of requests ends here.
  if (ws.episodePreview.empty()) return nullptr;
  return fetchEpisodeSnapshotCmd(m, ws.episodePreview);
}

Cmd onSnapshot(Model& m, const episodeSnapshotMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // A reply for an episode no longer previewed would show its files under
  // another episode's tab.
  if (msg.episode != ws.episodePreview) return nullptr;
  if (msg.err) {
    ws.episodeStatus = fmt::format("Snapshot error: {}", errText(*msg.err));
    return nullptr;
  }
  // A missing snapshot is replaced by an empty one, so the reads of Files below have an object to
  // work on.
  ws.episodeSnapshot =
      msg.snapshot ? msg.snapshot : std::make_shared<const episode::EpisodeSnapshot>();
  if (!ws.episodeStatusFromAction)
    ws.episodeStatus = fmt::format("Snapshot ready ({} files)", ws.episodeSnapshot->Files.size());
  // Cached texts and diff marks belong to the previous snapshot, even when the episode is the
  // same, so both are dropped with it.
  ws.episodeFileCache = std::make_shared<episodeTextMap>();
  ws.episodeFileTree = buildEpisodeFileTree(m, ws.episodeSnapshot->Files);
  ws.episodeDiffSummary.reset();
  applyEpisodeLayout(m);
  clearEpisodeFilePreview(m);
  if (ws.fileSearch && ws.episodeFileTree) {
    // The new tree starts without the filter, so the query still in the search box is applied to
    // it and the match count brought up to date.
    ws.fileSearch->SetMatches(ws.episodeFileTree->SetFilter(ws.fileSearch->Query()));
  }
  Cmd summary =
      ws.episodePreview.empty() ? nullptr : fetchEpisodeDiffSummaryCmd(m, ws.episodePreview);
  return term::Batch(std::move(summary), queueEpisodeFilePreview(m));
}

Cmd onDiffSummary(Model& m, const episodeDiffSummaryMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // Another episode's marks, or its failure, say nothing of the tree on show.
  if (msg.episode != ws.episodePreview) return nullptr;
  if (msg.err) {
    ws.episodeStatus = fmt::format("Diff summary error: {}", errText(*msg.err));
    return nullptr;
  }
  // Marks need a tree to go on; a snapshot without files has none, and its summary is dropped.
  if (ws.episodeFileTree && msg.diff) {
    ws.episodeDiffSummary = msg.diff;
    // Passes the workspace's own copy, not the message's, so the pointer does not depend on how
    // long the message lives.
    applyDiffSummary(m, &*ws.episodeDiffSummary);
  }
  return nullptr;
}

Cmd onDiff(Model& m, const episodeDiffMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // A diff asked for before a tab change would open under the new tab.
  if (msg.episode != ws.episodePreview) return nullptr;
  if (msg.err) {
    ws.episodeStatus = fmt::format("Diff error: {}", errText(*msg.err));
    return nullptr;
  }
  if (!msg.diff) {
    ws.episodeStatus = "No differences found";
    return nullptr;
  }
  const auto& files = msg.diff->Files;
  const auto found = std::find_if(files.begin(), files.end(), [&](const episode::FileDiff& f) {
    return msg.file.empty() || f.Path == msg.file;
  });
  // An empty msg.file matches the first entry, so this is reached with no file named only if the
  // diff has no files at all.
  if (found == files.end()) {
    ws.episodeStatus = msg.file.empty() ? "No differences found"
                                        : fmt::format("No diff available for {}", msg.file);
    return nullptr;
  }
  // The second pointer leads into msg.diff and is valid only while the message is.
  enterEpisodeDiff(m, *msg.diff, &*found);
  return nullptr;
}

Cmd onTabActivated(Model& m, const episodeTabActivatedMsg& msg) {
  if (msg.Name.empty()) return nullptr;
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // The open diff belongs to the tab being left, so it is closed before episodePreview changes.
  if (ws.episodeDiffMode) exitEpisodeDiff(m);
  // From here on, replies for the earlier episode fail the check at the top of their handlers.
  ws.episodePreview = msg.Name;
  if (!ws.episodeTabBar) ws.episodeTabBar = std::make_shared<EpisodeTabBar>();
  ws.episodeTabBar->SetPreview(msg.Name);
  if (msg.FromQuick) {
    ws.episodeTabBar->Status("Switched");
  } else {
    ws.episodeTabBar->ClearStatus();
  }
  // The snapshot in hand is already this episode's, as when its own tab is activated again, so it
  // is shown without a new request.
  if (ws.episodeSnapshot && ws.episodeSnapshot->Episode == msg.Name) {
    ws.episodeStatus = fmt::format("Loaded {}", msg.Name);
    refreshEpisodePreviewContent(m);
    return nullptr;
  }
  // Emptied before the request goes out, so the old episode's files are not shown under the new
  // tab while it loads.
  ws.episodeSnapshot.reset();
  ws.episodeFileTree.reset();
  ws.episodeDiffSummary.reset();
  ws.episodeFileCache = std::make_shared<episodeTextMap>();
  clearEpisodeFilePreview(m);
  ws.episodeStatus = fmt::format("Loading snapshot for {}...", msg.Name);
  return fetchEpisodeSnapshotCmd(m, msg.Name);
}

Cmd onFileContent(Model& m, const episodeFileContentMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // Contents of another episode's file belong to neither its cache nor the
  // preview.
  if (msg.episode != ws.episodePreview) return nullptr;
  if (msg.err) {
    ws.episodeStatus = fmt::format("Preview error: {}", errText(*msg.err));
    return nullptr;
  }
  // The name check above is not enough for the cache. After going from tab a to b and back to a, a
  // late reply for a matches the preview while its snapshot is still being fetched; it is then not
  // cached.
  if (ws.episodeSnapshot && ws.episodeSnapshot->Episode == msg.episode) {
    if (!ws.episodeFileCache) ws.episodeFileCache = std::make_shared<episodeTextMap>();
    (*ws.episodeFileCache)[msg.path] = msg.content;
  }
  // The selection may have moved on while the content was on its way.
  const FileTreeNode* node = ws.episodeFileTree ? ws.episodeFileTree->CurrentNode() : nullptr;
  // The text is shown only if its file is still the selected node. When it is not, the copy cached
  // above remains for later use.
  if (node == nullptr || node->IsDir || node->Path != msg.path) return nullptr;
  ws.episodeFilePath = msg.path;
  ws.episodeFileContent = msg.content;
  refreshEpisodePreviewContent(m);
  if (!ws.episodeStatusFromAction) ws.episodeStatus = fmt::format("Previewing {}", msg.path);
  return nullptr;
}

Cmd onPreview(Model& m, const episodePreviewMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // The question was answered, or another one asked, meanwhile.
  if (!ws.episodeConfirm || ws.episodeConfirm->integrate != msg.integrate ||
      ws.episodeConfirm->name != msg.name) {
    return nullptr;
  }
  ws.episodeConfirm->preview = msg.preview;
  ws.episodeConfirm->previewErr = msg.err;
  // Replaces the "Checking the files it changes..." text with the files found, or with the reason
  // they could not be listed.
  ws.episodeStatus = episodeQuestion(ws.episodeActive, *ws.episodeConfirm);
  return nullptr;
}

Cmd onAction(Model& m, const episodeActionMsg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  // A failed action leaves the open diff and the loaded data as they are and starts no reload.
  if (msg.err) {
    ws.episodeStatus = fmt::format("Action failed: {}", errText(*msg.err));
    return nullptr;
  }
  // The diff was made before the action and may no longer hold, so it is closed before the reload.
  if (ws.episodeDiffMode) exitEpisodeDiff(m);
  ws.episodeStatus = msg.status;
  // Set before the reloads are started, since their replies test it before writing a status of
  // their own.
  ws.episodeStatusFromAction = true;
  Cmd snapshot =
      ws.episodePreview.empty() ? nullptr : fetchEpisodeSnapshotCmd(m, ws.episodePreview);
  // The snapshot fetched is that of the previewed tab, which need not be the episode acted on.
  return term::Batch(fetchEpisodeListCmd(m), std::move(snapshot));
}

}  // namespace

namespace {

Cmd dispatch(Model& m, const Msg& msg) {
  EpisodeWorkspace& ws = episodeWorkspace(m);
  if (const auto* highlight = msg.As<episodeHighlightMsg>()) {
    applyEpisodeHighlight(m, *highlight);
    return nullptr;
  }
  if (msg.Is<episodeTabOpenPickerMsg>()) {
    // Rebuilt at each opening, so the rows and the cursor follow the current list and preview.
    ensureEpisodePicker(m);
    ws.episodePickerActive = true;
    ws.episodeStatus = "Select an episode with Enter or Esc to cancel";
    return nullptr;
  }
  if (const auto* pinned = msg.As<episodeTabPinnedMsg>()) {
    if (!pinned->Name.empty()) {
      ws.episodeStatus = fmt::format("{} {}", pinned->Pinned ? "Pinned" : "Unpinned", pinned->Name);
    }
    return nullptr;
  }
  if (const auto* key = msg.As<term::KeyMsg>()) return handleEpisodeKeys(m, *key);
  if (const auto* action = msg.As<episodeActionMsg>()) return onAction(m, *action);
  if (const auto* preview = msg.As<episodePreviewMsg>()) return onPreview(m, *preview);
  if (const auto* list = msg.As<episodeListMsg>()) return onList(m, *list);
  if (const auto* snapshot = msg.As<episodeSnapshotMsg>()) return onSnapshot(m, *snapshot);
  if (const auto* summary = msg.As<episodeDiffSummaryMsg>()) return onDiffSummary(m, *summary);
  if (const auto* diff = msg.As<episodeDiffMsg>()) return onDiff(m, *diff);
  if (msg.Is<pinnedEpisodesLoadedMsg>()) {
    // Pins can arrive before there is a tab bar to take them, and are then ignored.
    if (!ws.episodeTabBar) return nullptr;
    return ws.episodeTabBar->Update(msg);
  }
  if (const auto* tab = msg.As<episodeTabActivatedMsg>()) return onTabActivated(m, *tab);
  if (const auto* content = msg.As<episodeFileContentMsg>()) return onFileContent(m, *content);
  return nullptr;
}

}  // namespace

Cmd updateEpisodes(Model& m, const Msg& msg) {
  // Kept as a statement of its own: C++ does not fix the order in which arguments are evaluated,
  // so inside the Batch call the highlight request could be taken before dispatch had put anything
  // on show.
  Cmd cmd = dispatch(m, msg);
  // Whatever was put on show asks for its highlighting here.
  return term::Batch(std::move(cmd), takeEpisodeHighlightCmd(m));
}

// Takes the message if it is one of the episode screen's own and says so by returning true;
// otherwise cmd is left untouched. Key presses are not in the list, though dispatch handles them,
// so they must reach updateEpisodes another way. A new episode message has to be added both here
// and in dispatch.
bool applyEpisodeMessage(Model& m, const Msg& msg, Cmd& cmd) {
  if (msg.Is<episodeListMsg>() || msg.Is<episodeSnapshotMsg>() || msg.Is<episodeDiffSummaryMsg>() ||
      msg.Is<episodeDiffMsg>() || msg.Is<episodeFileContentMsg>() || msg.Is<episodeActionMsg>() ||
      msg.Is<episodePreviewMsg>() || msg.Is<episodeTabActivatedMsg>() ||
      msg.Is<episodeTabPinnedMsg>() || msg.Is<episodeTabOpenPickerMsg>() ||
      msg.Is<pinnedEpisodesLoadedMsg>() || msg.Is<episodeHighlightMsg>()) {
    cmd = updateEpisodes(m, msg);
    return true;
  }
  return false;
}

}  // namespace quirn::tui
