#include "pkg/tui/restore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "pkg/base/path.h"
#include "pkg/term/layout.h"
#include "pkg/term/sanitize.h"
#include "pkg/term/style.h"
#include "pkg/tui/change_text.h"
#include "pkg/tui/exchange.h"
#include "pkg/tui/file_history.h"
#include "pkg/tui/format.h"
#include "pkg/tui/global_history.h"
#include "pkg/tui/keys.h"
#include "pkg/tui/messages.h"
#include "pkg/tui/show.h"

namespace quirn::tui {
namespace {

using namespace std::chrono_literals;
using term::SanitizeForTerminal;

constexpr int kMaxPendingHistoryTries = 10;

struct DiskFile {
  int64_t size = 0;
  base::Time modified = base::kZeroTime;
};

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The working file as it is on disk, at the project root whatever folder
// the UI runs in; nothing when it is missing, is no regular file, or its
// real path (links followed) leads out of the project.
std::optional<DiskFile> StatInsideRoot(const std::string& root, const std::string& file) {
  const std::string base = root.empty() ? "." : root;
  const std::string target =
      !file.empty() && file.front() == '/' ? file : base::path::Join(base, file);
  const auto real_root = RealPath(base);
  const auto real_target = RealPath(target);
  if (!real_root || !real_target) return std::nullopt;
  const bool inside = *real_target == *real_root ||
                      (real_target->starts_with(*real_root) &&
                       (real_root->ends_with('/') || (*real_target)[real_root->size()] == '/'));
  if (!inside) return std::nullopt;
  struct stat st {};
  if (::stat(real_target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return DiskFile{static_cast<int64_t>(st.st_size),
                  base::FromUnixNanos(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                      st.st_mtim.tv_nsec)};
}

// The first `rows` lines of `text`, the last of them "…" when lines were
// left out.
std::string CutLines(const std::string& text, int rows) {
  size_t end = 0;
  for (int i = 0; i + 1 < rows; ++i) {
    end = text.find('\n', end);
    if (end == std::string::npos) return text;
    ++end;
  }
  if (text.find('\n', end) == std::string::npos) return text;
  return text.substr(0, end) + "…";
}

std::string Actor(const client::HistoryEntry& e) {
  if (!e.ActorUsername.empty() && !e.ActorHost.empty()) {
    return e.ActorUsername + "@" + e.ActorHost;
  }
  return e.ActorUsername.empty() ? e.ActorHost : e.ActorUsername;
}

Cmd RepollTimer() {
  return term::Tick(200ms, [](base::Time) { return Msg(historyRefreshTick{}); });
}

// The re-poll's fetch: a history like every other, but a failure counts
// as one try of the re-poll.
Cmd FetchPendingHistory(const Model& m) {
  return [client = m.client, file = m.currentFile](const base::Context& ctx) -> Msg {
    auto history = client->GetHistory(ctx, file);
    if (!history) return pendingHistoryFailedMsg{history.error(), file};
    return fileHistoryMsg{
        std::make_shared<const std::vector<client::HistoryEntry>>(std::move(history->History))};
  };
}

}  // namespace

std::string viewRestore(const Model& m) {
  if (m.currentFile.empty() || m.showVersion == 0) return "No version selected";
  static const term::Style kTitle = term::Style().Bold().Foreground("214");
  static const term::Style kBold = term::Style().Bold();
  static const term::Style kName = term::Style().Bold().Foreground("42");
  static const term::Style kDim = term::Style().Foreground("240");
  static const term::Style kUnderline = term::Style().Underline();
  static const term::Style kNote = term::Style().Foreground("240").Italic();
  static const term::Style kConfirm = term::Style().Bold().Foreground("42");
  static const term::Style kCancel = term::Style().Bold().Foreground("196");

  const size_t slash = m.currentFile.rfind('/');
  const std::string name = SanitizeForTerminal(
      slash == std::string::npos ? m.currentFile : m.currentFile.substr(slash + 1));
  const std::string dir =
      slash == std::string::npos ? "." : SanitizeForTerminal(m.currentFile.substr(0, slash));

  std::string body = kBold.Render("This will restore:") + "\n\n";
  body += fmt::format("{} {}\n", m.currentFileIsBlob ? "📦" : "📄", kName.Render(name));
  body += "   in " + kDim.Render(dir) + "\n";
  body += "   to version " + kBold.Render(fmt::format("v{}", m.showVersion)) + "\n";
  if (const auto disk = StatInsideRoot(m.options.ProjectRoot, m.currentFile)) {
    body += "\n" + kUnderline.Render("Current file:") + "\n";
    body += fmt::format("  Size: {} bytes\n", disk->size);
    body += fmt::format("  Modified: {}\n", formatRelativeTime(disk->modified, *m.clock));
  }
  const int count = static_cast<int>(m.history->size());
  if (m.showVersion > 0 && m.showVersion <= count) {
    const client::HistoryEntry& e = (*m.history)[static_cast<size_t>(count - m.showVersion)];
    body += "\n" + kUnderline.Render("Will restore to:") + "\n";
    body += fmt::format("  Created: {}\n", formatRelativeTime(e.Timestamp, *m.clock));
    body += fmt::format("  Change: {}\n", SanitizeForTerminal(describeChange(e)));
    if (const std::string actor = Actor(e); !actor.empty()) {
      body += fmt::format("  Actor: {}\n", SanitizeForTerminal(actor));
    }
    if (!m.showContent->empty()) body += fmt::format("  Size: {} bytes\n", m.showContent->size());
  }
  body += "\n" + kNote.Render("💡 A backup will be created before restoring");
  const std::string keys = kConfirm.Render("y/Enter") + " Confirm restore   •   " +
                           kCancel.Render("n/b/Esc") + " Cancel   •   " +
                           kDim.Render("B browse files");
  // The question and its keys stay on screen: on a low window the blank
  // lines and the box's padding go first, then the box's last lines. The
  // title, the box's border, the question, the keys and the shell's lines
  // under the screen always take their rows.
  static constexpr std::string_view kQuestion = "Are you sure you want to restore this file?";
  const int cols = std::max(m.width, 1);
  const auto rows_of = [cols](int cells) { return std::max((cells + cols - 1) / cols, 1); };
  const int fixed =
      1 + 2 + rows_of(static_cast<int>(kQuestion.size())) + rows_of(term::Width(keys)) +
      (m.err ? 3 : 0) +
      (m.status.empty() ? 0
                        : 1 + static_cast<int>(std::count(m.status.begin(), m.status.end(), '\n')));
  constexpr int kSpacing = 5;  // three blank lines and the padding above and below
  const int body_rows = static_cast<int>(std::count(body.begin(), body.end(), '\n')) + 1;
  const bool compact = m.height - fixed - kSpacing < body_rows;
  body = CutLines(body, std::max(m.height - fixed - (compact ? 0 : kSpacing), 1));
  const char* gap = compact ? "\n" : "\n\n";

  const term::Style box = term::Style()
                              .Border(term::kRoundedBorder)
                              .BorderForeground("214")
                              .Padding(compact ? 0 : 1, 2)
                              .Width(m.width - 4);
  const term::Style centred = term::Style().Width(m.width).Align(term::Align::kCenter);
  std::string out =
      kTitle.Width(m.width).Align(term::Align::kCenter).Render("⚠️  Restore Confirmation") +
      gap;
  out += box.Render(body) + gap;
  out += kBold.Width(m.width).Align(term::Align::kCenter).Render(std::string(kQuestion)) + gap;
  out += centred.Render(keys);
  return out;
}

Cmd updateRestore(Model& m, const term::KeyMsg& key) {
  if (term::Matches(key, keyEnter) || key.Key == "y") {
    // One confirmation makes one restore: more are ignored until it ends.
    if (m.restoring) return nullptr;
    m.restoring = true;
    m.status = fmt::format("Restoring {} to version {}...", m.currentFile, m.showVersion);
    return performRestore(m);
  }
  // "b" cancels too, as the key line says.
  if (term::Matches(key, keyBack) || key.Key == "n" || key.Key == "b") {
    m.view = kShowView;
    m.err.reset();
  }
  return nullptr;
}

Cmd performRestore(const Model& m) {
  return [client = m.client, file = m.currentFile, version = m.showVersion,
          count = static_cast<int>(m.history->size())](const base::Context& ctx) -> Msg {
    const int index = version - 1;
    if (index < 0 || index >= count) return restoreFailedMsg{Error("invalid version index")};
    // The path the user named, so a file renamed and then deleted comes
    // back under its last name, not the one its document started with.
    auto answer = client->RestoreFile(ctx, file, index, file);
    if (!answer) return restoreFailedMsg{Wrap(answer.error(), "restore failed")};
    if (!answer->Success) return restoreFailedMsg{Error("restore failed")};
    return restoreSuccessMsg{answer->TargetPath.empty() ? answer->FilePath : answer->TargetPath,
                             static_cast<int>(answer->RestoreVersion), answer->BackupPath};
  };
}

void endPendingHistory(Model& m) {
  m.pendingHistory = false;
  m.targetHistoryLen = 0;
  m.pendingHistoryTries = 0;
}

Cmd handlePendingHistory(Model& m, Cmd cmd) {
  if (!m.pendingHistory) return cmd;
  const int n = static_cast<int>(m.history->size());
  if (n < m.targetHistoryLen && m.pendingHistoryTries < kMaxPendingHistoryTries) {
    ++m.pendingHistoryTries;
    return term::Batch(std::move(cmd), RepollTimer());
  }
  // The restore's entry is there, or the tries are spent: the newest
  // version is shown, and its load is the latest, so it stays.
  endPendingHistory(m);
  m.options.Version = 0;
  if (n == 0) return cmd;
  m.showVersion = n;
  return term::Batch(std::move(cmd), loadVersionContent(m));
}

Cmd handleRestoreSuccessMsg(Model& m, const restoreSuccessMsg& msg) {
  m.restoring = false;
  m.view = kShowView;
  m.err.reset();
  openFile(m, msg.filePath);
  m.status = fmt::format("✓ Successfully restored {} to version {}", msg.filePath, msg.version);
  if (!msg.backupPath.empty()) m.status += fmt::format("\nBackup saved to: {}", msg.backupPath);
  // While the re-poll runs the restored version shows; then the newest.
  m.options.Version = msg.version;
  m.options.DiffVersion = 0;
  m.options.BaseUseWorking = false;
  m.options.DiffUseWorking = false;
  m.pendingHistory = true;
  m.pendingHistoryTries = 0;
  m.targetHistoryLen = std::max(msg.version + 1, static_cast<int>(m.history->size()) + 1);
  return term::Batch(FetchPendingHistory(m), RepollTimer());
}

Cmd handleRestoreFailedMsg(Model& m, const restoreFailedMsg& msg) {
  m.restoring = false;
  if (m.status.starts_with("Restoring ")) m.status.clear();
  return handleErrMsg(m, errMsg{msg.err});
}

Cmd handleHistoryRefreshTick(Model& m, const historyRefreshTick&) {
  return m.pendingHistory ? FetchPendingHistory(m) : nullptr;
}

Cmd handlePendingHistoryFailedMsg(Model& m, const pendingHistoryFailedMsg& msg) {
  handleErrMsg(m, errMsg{msg.err});
  if (!m.pendingHistory || msg.file != m.currentFile) return nullptr;
  if (m.pendingHistoryTries < kMaxPendingHistoryTries) {
    ++m.pendingHistoryTries;
    return RepollTimer();
  }
  endPendingHistory(m);
  m.options.Version = 0;
  return nullptr;
}

Cmd handleExchangeRestoreMsg(Model& m, const exchangeRestoreMsg& msg) {
  exchangeRestoreDone(m);
  if (!msg.response) return nullptr;
  int restored = 0;
  int failed = 0;
  for (const client::RestoreExchangeFileResult& file : msg.response->Files) {
    ++(file.Error.empty() ? restored : failed);
  }
  m.status = fmt::format("Restored exchange {} ({} file(s))",
                         prefixBytes(msg.response->ExchangeID, 8), restored) +
             exchangeRestoreDetails(m, *msg.response);
  if (failed > 0) {
    m.err = Error(fmt::format("{} file restore failure(s)", failed));
  } else {
    m.err.reset();
  }
  // The browser's data is stale now: fetched again on screen 2, else
  // built anew the next time it opens.
  if (m.view == kGlobalHistoryView) return switchToGlobalHistory(m);
  m.browseModel.reset();
  return nullptr;
}

}  // namespace quirn::tui
