/*
 * Shows unified diffs of recorded files, or opens the terminal UI on two versions of one file.
 * With --from, two snapshots, or a snapshot and the working copy, are compared; otherwise the
 * argument names a file and its versions. Both modes fetch texts through the diffRPCClient
 * interface, hold each side as an optional that is empty where the file does not exist, and end in
 * outputUnifiedDiff unless the UI takes over. Patches go to the output stream passed in, apart
 * from headings and messages. Working copies are read under the root of the daemon found, and only
 * after their path is shown to stay inside it.
 */
#include "cmd/diff.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "cmd/completion.h"
#include "cmd/version_spec.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/difflib/difflib.h"
#include "pkg/tui/tui.h"
#include "pkg/ui/recorded_text.h"

namespace quirn::cmd {
namespace {

// The real client behind the narrow interface; the terminal UI needs it.
class rpcDiffClient final : public diffRPCClient {
 public:
  // Only stores the socket path in the client; runDiff calls Connect before the first request.
  explicit rpcDiffClient(const std::string& socket_path) : client_(socket_path) {}
  Status Close() override { return client_.Close(); }
  Status Connect() override { return client_.Connect(); }
  Result<client::SnapshotDiffResponse> DiffSnapshots(const base::Context& ctx,
                                                     const std::string& base_id,
                                                     const std::string& target_id) override {
    return client_.DiffSnapshots(ctx, base_id, target_id);
  }
  Result<client::HistoryResponse> GetHistory(const base::Context& ctx,
                                             const std::string& file_path) override {
    return client_.GetHistory(ctx, file_path);
  }
  Result<client::SnapshotFileState> GetSnapshotDocument(const base::Context& ctx,
                                                        const std::string& snapshot_id,
                                                        const std::string& file_path) override {
    return client_.GetSnapshotDocument(ctx, snapshot_id, file_path);
  }
  Result<client::DocumentResponse> GetDocumentAtVersion(const base::Context& ctx,
                                                        const std::string& file_path,
                                                        int64_t version_index) override {
    return client_.GetDocumentAtVersion(ctx, file_path, version_index);
  }
  // Lends the wrapped client, which stays owned by this object, so the terminal UI must not
  // outlive it.
  client::RPCClient& Real() { return client_; }

 private:
  client::RPCClient client_;
};

// An empty From selects the file version mode. An empty To means the working copy is the newer
// side.
struct DiffFlags {
  std::string From;
  std::string To;
  bool NoTUI = false;
};

// substr clamps the length, so an ID shorter than eight characters is shown whole.
std::string Label(const std::string& id) { return id.substr(0, 8); }

// The text of one recorded version (1 is the oldest).
Result<std::string> versionText(const base::Context& ctx, diffRPCClient& client,
                                const std::string& file, int64_t version) {
  // The daemon counts versions from 0, so version 1 is requested as index 0. Callers must pass a
  // number of at least 1.
  auto doc = client.GetDocumentAtVersion(ctx, file, version - 1);
  if (!doc) {
    return Failf("failed to get version {} of {}: {}", version, ui::RecordedText(file),
                 ui::RecordedText(doc.error().message()));
  }
  return doc->Content;
}

// Resolves the version words against the history length, then either prints a patch or starts the
// UI. args must not be empty; runDiff makes sure of that before it comes here.
Status runVersionDiffMode(const base::Context& ctx, diffRPCClient& client,
                          std::span<const std::string> args, bool no_tui,
                          const std::string& project_root, std::ostream& out) {
  // Accepts three forms: file alone compares the head with the working copy, file@3 compares
  // version 3 with it, and file@2@5 compares version 2 with version 5.
  const FileVersions arg = parseFileVersions(args[0]);
  auto history = client.GetHistory(ctx, arg.File);
  if (!history) {
    ui::PrintError("Failed to get file history: {}", ui::RecordedText(history.error().message()));
    return Fail(errSilent);
  }
  const auto n = static_cast<int64_t>(history->History.size());
  // Stops before any version is resolved, as an empty history has no valid index.
  if (n == 0) {
    ui::PrintWarning("No history found for {}", ui::RecordedText(arg.File));
    ui::Println();
    ui::Println(ui::Muted("File may not have been tracked yet"));
    return Fail(errSilent);
  }
  // Zero stands for no first version, since real ones start at 1. Below, the empty text of
  // arg.Version1 is what selects the working copy.
  int64_t version1 = 0;
  if (!arg.Version1.empty()) {
    auto index = resolveVersion(arg.Version1, n);
    if (!index) {
      ui::PrintError("Invalid version1: {}", ui::RecordedText(index.error().message()));
      return Fail(errSilent);
    }
    // resolveVersion answers with an index from 0, while labels and UI options use numbers from 1:
    // index 4 becomes v5.
    version1 = *index + 1;
  }
  auto index2 = resolveVersion(arg.Version2, n);
  if (!index2) {
    ui::PrintError("Invalid version2: {}", ui::RecordedText(index2.error().message()));
    return Fail(errSilent);
  }
  const int version2 = static_cast<int>(*index2 + 1);
  if (no_tui) {
    // As git diff reads: from the recorded version to the working copy, or
    // from the first version to the second.
    std::optional<std::string> before, after;
    std::string from_label, to_label;
    if (arg.Version1.empty()) {
      QUIRN_ASSIGN_OR_RETURN(before, versionText(ctx, client, arg.File, version2));
      auto working = readWorkingCopy(project_root, arg.File);
      if (!working) return Fail(Wrap(working.error(), "failed to read working copy"));
      // May be none when the file is gone from the working tree; the patch then shows it as
      // removed.
      after = std::move(*working);
      from_label = fmt::format("v{}", version2);
      to_label = "working";
    } else {
      QUIRN_ASSIGN_OR_RETURN(before, versionText(ctx, client, arg.File, version1));
      QUIRN_ASSIGN_OR_RETURN(after, versionText(ctx, client, arg.File, version2));
      from_label = fmt::format("v{}", version1);
      to_label = fmt::format("v{}", version2);
    }
    return outputUnifiedDiff(out, arg.File, before, after, from_label, to_label);
  }
  tui::Options options{.View = 4, .FilePath = arg.File, .ProjectRoot = project_root};
  if (arg.Version1.empty()) {
    // The working copy against that version.
    options.Version = version2;
    options.DiffVersion = version2;
    options.BaseUseWorking = true;
  } else {
    options.Version = static_cast<int>(version1);
    options.DiffVersion = version2;
  }
  // The UI takes the concrete client, so a substitute installed through newDiffRPCClient can serve
  // only the modes that print text.
  auto* real = dynamic_cast<rpcDiffClient*>(&client);
  if (!real) return Fail("interactive diff requires RPC client");
  return tui::StartWithOptions(ctx, real->Real(), options);
}

// Before and after of one file, none where the file does not exist; an
// error only from the working copy.
struct FileTexts {
  // None and an empty string differ: an existing empty file keeps its name in the patch header, a
  // missing one becomes /dev/null.
  std::optional<std::string> Before;
  std::optional<std::string> After;
};
Result<FileTexts> snapshotFileTexts(const base::Context& ctx, diffRPCClient& client,
                                    const std::string& path, const DiffFlags& flags,
                                    const std::string& project_root) {
  FileTexts texts;
  // A snapshot that lacks the file has no text of it.
  if (auto doc = client.GetSnapshotDocument(ctx, flags.From, path)) texts.Before = doc->Content;
  // With a target snapshot the function returns here and never touches the disk, so a working copy
  // error can arise only without --to.
  if (!flags.To.empty()) {
    if (auto doc = client.GetSnapshotDocument(ctx, flags.To, path)) texts.After = doc->Content;
    return texts;
  }
  QUIRN_ASSIGN_OR_RETURN(texts.After, readWorkingCopy(project_root, path));
  return texts;
}

// The form for a single file: a read error ends the command, and no heading is printed.
Status runSingleFileSnapshotDiff(const base::Context& ctx, diffRPCClient& client,
                                 const std::string& path, const DiffFlags& flags,
                                 const std::string& project_root, std::ostream& out) {
  auto texts = snapshotFileTexts(ctx, client, path, flags, project_root);
  if (!texts) return Fail(Wrap(texts.error(), "failed to read working copy"));
  return outputUnifiedDiff(out, path, texts->Before, texts->After, Label(flags.From),
                           flags.To.empty() ? "working" : Label(flags.To));
}

Status outputMultiFileSnapshotDiff(const base::Context& ctx, diffRPCClient& client,
                                   const std::vector<std::string>& paths, const DiffFlags& flags,
                                   const std::string& project_root, std::ostream& out) {
  const std::string from_label = Label(flags.From);
  const std::string to_label = flags.To.empty() ? "working" : Label(flags.To);
  // The heading is for the reader; standard output stays a patch.
  ui::Println(ui::BoldText(fmt::format("Comparing {}...{}", from_label, to_label)));
  ui::Println();
  size_t failed = 0;
  // A file that cannot be read or written is reported and counted, and the rest still get their
  // turn, so the output may hold some of the patches even when the command fails.
  for (const std::string& path : paths) {
    auto texts = snapshotFileTexts(ctx, client, path, flags, project_root);
    if (!texts) {
      ui::PrintError("Failed to read {}: {}", ui::RecordedText(path),
                     ui::RecordedText(texts.error().message()));
      ++failed;
      continue;
    }
    if (Status written =
            outputUnifiedDiff(out, path, texts->Before, texts->After, from_label, to_label);
        !written) {
      ui::PrintError("Failed to diff {}: {}", ui::RecordedText(path),
                     ui::RecordedText(written.error().message()));
      ++failed;
    }
  }
  // The others are out; the status still tells a script that some are not.
  if (failed > 0) return Fail(errSilent);
  return Ok();
}

// Asks the daemon which files differ, narrows the list to the one named on the command line if
// there is one, and then fetches and prints texts file by file.
Status runSnapshotDiffMode(const base::Context& ctx, diffRPCClient& client,
                           std::span<const std::string> args, const DiffFlags& flags,
                           const std::string& project_root, std::ostream& out) {
  auto diff = client.DiffSnapshots(ctx, flags.From, flags.To);
  if (!diff) return Fail(Wrap(diff.error(), "failed to diff snapshots"));
  // An answer that arrived but lacks a snapshot is told apart from a failed request, which carries
  // its own error.
  if (!diff->Found) {
    ui::PrintWarning("Snapshot not found");
    return Fail(errSilent);
  }
  // The daemon's diff names files only; documents without a path are left out there.
  std::vector<std::string> paths;
  // The order of the patches follows from this: added files, then removed, then modified.
  for (const auto& head : diff->FilesAdded) paths.push_back(head.FilePath);
  for (const auto& head : diff->FilesRemoved) paths.push_back(head.FilePath);
  for (const auto& file : diff->FilesModified) paths.push_back(file.FilePath);
  if (!args.empty()) {
    // A plain path here: no version suffix.
    const std::string& wanted = args[0];
    // The name must equal a recorded path exactly, so ./a.txt does not match a.txt. An unchanged
    // file is no error.
    if (std::find(paths.begin(), paths.end(), wanted) == paths.end()) {
      ui::PrintWarning("File {} was not changed between these snapshots", ui::RecordedText(wanted));
      return Ok();
    }
    // Replaces the whole list, so even a path that was named more than once is printed once.
    paths = {wanted};
  } else if (paths.empty()) {
    ui::Println(ui::Muted("No changes between snapshots"));
    return Ok();
  }
  // Both branches print patches. With --no-tui even a single file takes the second, which adds the
  // heading and handles errors file by file.
  if (paths.size() == 1 && !flags.NoTUI) {
    return runSingleFileSnapshotDiff(ctx, client, paths[0], flags, project_root, out);
  }
  return outputMultiFileSnapshotDiff(ctx, client, paths, flags, project_root, out);
}

Status runDiff(const cli::Invocation& inv) {
  const DiffFlags flags{inv.Text("from"), inv.Text("to"), inv.Bool("no-tui")};
  QUIRN_ASSIGN_OR_RETURN(const std::string cwd, RequireProjectHere());
  // Without --from the file argument is read unchecked later, although the command itself accepts
  // zero arguments, so its absence must be caught here.
  if (flags.From.empty() && inv.args.empty()) {
    ui::PrintError("File argument required (or use --from for snapshot comparison)");
    return Fail(errSilent);
  }

  // An empty std::function would throw when called, so a cleared hook falls back to the ordinary
  // search.
  auto found = diffFindDaemon ? diffFindDaemon(cwd) : findRunningDaemon(cwd);
  if (!found) {
    ui::PrintError("No running Quirn daemon found");
    ui::Println(ui::Muted("\nMake sure you have:"));
    ui::Println(ui::Muted("  1. Initialized a project: quirn init"));
    ui::Println(ui::Muted("  2. Started the service: quirn service start"));
    return Fail(errSilent);
  }
  // The daemon may serve another directory than the working one; its directory is then the root
  // for file arguments and working copies, so the user is told.
  if (found->Dir != cwd) {
    ui::Println(ui::Info(fmt::format("Connected to Quirn daemon at: {}", found->Dir)));
    ui::Println();
  }
  auto made = newDiffRPCClient(found->SocketPath);
  if (!made) return Fail(Wrap(made.error(), "failed to create RPC client"));
  std::unique_ptr<diffRPCClient> client = std::move(*made);
  if (!client->Connect()) {
    ui::PrintError("Failed to connect to daemon");
    return Fail(errSilent);
  }
  // Closes the connection on each way out below. Declared after client, it is destroyed first, so
  // its reference is still valid when Close runs.
  struct Closer {
    diffRPCClient& c;
    ~Closer() { (void)c.Close(); }
  } closer{*client};

  const base::Context& ctx = base::Context::Background();
  if (!flags.From.empty()) {
    return runSnapshotDiffMode(ctx, *client, inv.args, flags, found->Dir, inv.streams.out);
  }
  return runVersionDiffMode(ctx, *client, inv.args, flags.NoTUI, found->Dir, inv.streams.out);
}

}  // namespace

// This hook and the next can be replaced to run the command without a daemon: one supplies its
// location, the other the client that talks to it.
std::function<Result<FoundDaemon>(const std::string& dir)> diffFindDaemon = findRunningDaemon;
std::function<Result<std::unique_ptr<diffRPCClient>>(const std::string& socket_path)>
    newDiffRPCClient =
        [](const std::string& socket_path) -> Result<std::unique_ptr<diffRPCClient>> {
  return std::unique_ptr<diffRPCClient>(std::make_unique<rpcDiffClient>(socket_path));
};

// Splits at each @ and fills in what is missing. a.txt gives no first version and head as the
// second; a.txt@3 gives no first version and 3; a.txt@2@5 gives 2 and 5.
FileVersions parseFileVersions(std::string_view arg) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = arg.find('@', start);
    // The last piece runs to the end of the text, which is why npos is passed on as the length. An
    // @ at the very end adds an empty piece, as start may equal the size.
    pieces.push_back(arg.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (pieces.size() == 1) return {std::string(pieces[0]), "", "head"};
  if (pieces.size() == 2) return {std::string(pieces[0]), "", std::string(pieces[1])};
  return {std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
}

namespace {

// A name as git writes it: C-quoted when it holds a quote, a backslash or a
// control character, so a tab or a line break in a path cannot end it early.
std::string PatchName(std::string_view name) {
  // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative and
  // pass for control characters. As it is, they count as plain.
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || c == '\\' || u < 0x20 || u == 0x7f;
  });
  if (plain) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Three octal digits always, so a digit that follows in the name cannot be read as part
          // of the escape: the escape character 0x1b becomes \033.
          out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// "--- " and "+++ " names: /dev/null for a side without the file; the label
// after a tab, where git apply and patch end a name.
std::string HeaderName(std::string_view prefix, std::string_view path, bool exists,
                       std::string_view label) {
  // The prefix is joined before quoting, so the quotes enclose it too, as in "b/x\ty" for a name
  // with a tab.
  const std::string name = exists ? PatchName(fmt::format("{}/{}", prefix, path)) : "/dev/null";
  return fmt::format("{}\t({})", name, label);
}

}  // namespace

// Returns an empty string for equal texts, which callers take as nothing to print. A missing side
// is compared as empty text, so a new file shows all its lines as added.
std::string unifiedDiffText(std::string_view file_path, const std::optional<std::string>& before,
                            const std::optional<std::string>& after, std::string_view from_label,
                            std::string_view to_label) {
  const std::string_view old_text = before ? std::string_view(*before) : std::string_view();
  const std::string_view new_text = after ? std::string_view(*after) : std::string_view();
  if (old_text == new_text) return "";
  // Line ends stay part of the lines, so a change in them alone, such as CRLF to LF, still counts
  // as a difference.
  return difflib::UnifiedDiff(difflib::SplitLinesKeepEnds(old_text),
                              difflib::SplitLinesKeepEnds(new_text),
                              HeaderName("a", file_path, before.has_value(), from_label),
                              HeaderName("b", file_path, after.has_value(), to_label));
}

Status outputUnifiedDiff(std::ostream& out, std::string_view file_path,
                         const std::optional<std::string>& before,
                         const std::optional<std::string>& after, std::string_view from_label,
                         std::string_view to_label) {
  const std::string text = unifiedDiffText(file_path, before, after, from_label, to_label);
  // No difference is a success and writes nothing, not even a header.
  if (text.empty()) return Ok();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // Tested after the flush, since a buffered write may fail only then; a cut-off patch must not be
  // reported as complete.
  if (!out) return Fail("write unified diff: output stream failed");
  return Ok();
}

// Gives the text, none when the file does not exist, or an error when the path leaves the project
// or cannot be read. The path is checked twice: first as text, then with links resolved.
Result<std::optional<std::string>> readWorkingCopy(const std::string& project_root,
                                                   const std::string& path) {
  auto escapes = [&] { return Failf("path {} escapes project root", path); };
  if (path.empty() || path.front() == '/') return escapes();
  // Cleaning folds inner steps first, so src/../../x becomes ../x and is refused, while src/../x
  // is simply x.
  const std::string cleaned = base::path::Clean(path);
  // The slash in the prefix matters: a file named ..notes is an ordinary name inside the root.
  if (cleaned == ".." || cleaned.starts_with("../")) return escapes();
  // Through links: the real place of the file (or of the part of its path
  // that exists) must lie inside the real root.
  std::error_code ec;
  // The root is resolved as well; if it were itself reached through a link, the resolved file
  // would seem to lie outside it. The weak form accepts a path whose last parts do not exist, as
  // with a deleted file.
  const std::filesystem::path root = std::filesystem::weakly_canonical(project_root, ec);
  if (ec) return Fail(fmt::format("resolve project root: {}", ec.message()));
  const std::filesystem::path full =
      std::filesystem::weakly_canonical(root / std::filesystem::path(cleaned), ec);
  if (ec) return Fail(fmt::format("resolve {}: {}", path, ec.message()));
  // Compares whole path components, so /work/app2 does not pass as lying inside /work/app: its
  // relative path is ../app2.
  const auto rel = full.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return escapes();
  // A FIFO in the tree must not hold the command for good.
  auto text = base::ReadRegularFile(full.string());
  if (!text) {
    // Absence is a valid answer that callers show as a deletion; other read errors are passed on.
    if (text.error().Is(base::ErrNotExist)) return std::optional<std::string>();
    return Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// The file argument is optional here because --from can work without one; runDiff checks which
// combination it was given.
void AddDiffCommand(cli::Command& root) {
  cli::Command& diff = root.AddCommand({
      .use = "diff [file][@<version1>][@<version2>]",
      .short_help = "Show diff between two versions of a file",
      .args = cli::RangeArgs(0, 1),
      .complete_args = trackedFilesCompletion,
      .run = runDiff,
  });
  diff.Flags().Text("from", 0, "", "base snapshot ID for comparison");
  diff.Flags().Text("to", 0, "", "target snapshot ID for comparison (default: working state)");
  diff.Flags().Bool("no-tui", 0, false, "output unified diff to stdout instead of TUI");
}

}  // namespace quirn::cmd
