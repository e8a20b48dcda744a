/*
 * Carries out three git requests for a project: committing journalled changes, and reading a
 * commit's exchanges note back raw or as line annotations. A sync splits the unsynced entries by
 * git status, records the clean ones against HEAD, commits the rest, writes their metadata under
 * the new commit and marks them in the journal. That order matters, since metadata and marks both
 * need the commit's SHA, and a process-wide mutex covers it from the first journal read to the
 * last mark. The two reading methods share their parameter checks and note reader, and differ in
 * how they shape the parsed exchanges. Failures come back as a code and text for the caller.
 */
#include "pkg/service/rpc/git_methods.h"

#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/git/commit_message.h"
#include "pkg/git/git.h"
#include "pkg/log/log.h"
#include "pkg/service/rpc/rpc_server.h"
#include "pkg/service/rpc/rpc_server_internal.h"

namespace quirn::service {
namespace {

using base::json::OrderedJson;

// Returns a bare std::unexpected, which converts to GitMethodResult<T> for any T, so the same call
// serves methods with different result types.
std::unexpected<GitMethodError> MethodFail(int code, std::string message) {
  return std::unexpected<GitMethodError>(GitMethodError{code, std::move(message)});
}

log::Logger SyncLogger() { return log::Default().With("component", "git_sync"); }

struct SyncParams {
  bool DryRun = false;
  std::string CustomMessage;
};

// Absent or null params are all defaults; anything else must be an object
// whose known members have their own types.
std::optional<SyncParams> DecodeSyncParams(const GitMethodParams& params) {
  // An absent value is passed on as a null pointer. The fields are read first and ok() is asked
  // afterwards, because a wrong type shows up there: {"dryRun": "yes"} ends as nullopt, not as
  // false.
  rpc_internal::Params p(params ? &*params : nullptr);
  SyncParams out{.DryRun = p.Bool("dryRun"), .CustomMessage = p.String("customMessage")};
  if (!p.ok()) return std::nullopt;
  return out;
}

struct NoteParams {
  std::string CommitSha;
  std::string FilePath;
};

// The shared front of git.provenance and git.annotations: params are
// required (null reads as all defaults), the commitSha checked before git
// runs.
GitMethodResult<NoteParams> DecodeNoteParams(const GitMethodParams& params) {
  // Absent params stop here as "invalid params". A JSON null goes on with an empty commitSha and
  // is refused further down as "commitSha is required".
  if (!params) return MethodFail(kRPCInvalidParams, "invalid params");
  rpc_internal::Params p(&*params);
  NoteParams out{.CommitSha = p.String("commitSha"), .FilePath = p.String("filePath")};
  if (!p.ok()) return MethodFail(kRPCInvalidParams, "invalid params");
  if (auto refused = CheckCommitSha(out.CommitSha)) return std::unexpected(*refused);
  return out;
}

// The commit's exchanges note; nothing when it has none.
GitMethodResult<std::optional<git::ExchangeNote>> ReadExchangeNote(const GitMethodDeps& deps,
                                                                   const std::string& sha) {
  auto text = git::ReadNote(deps.ProjectRoot, std::string(git::kExchangesNotesRef), sha);
  if (!text) return MethodFail(kRPCInternalError, "read exchange note: " + text.error().message());
  // A commit without a note and one with a zero-length note both count as having none, which is a
  // success. An error is kept for a failed read or for text that does not parse.
  if (!*text || (*text)->empty()) return std::optional<git::ExchangeNote>();
  auto note = git::ParseExchangeNote(**text);
  if (!note) return MethodFail(kRPCInternalError, "parse exchange note: " + note.error().message());
  return std::optional<git::ExchangeNote>(std::move(*note));
}

// Concurrent syncs would stage and record the same entries twice.
std::mutex& SyncMutex() {
  // One mutex for the whole process, so syncs of different project roots wait for each other too.
  static std::mutex mu;
  return mu;
}

GitMethodResult<OrderedJson> RunSync(const base::Context& ctx, const GitMethodDeps& deps,
                                     const SyncParams& params) {
  if (!git::IsGitRepo(deps.ProjectRoot))
    return MethodFail(kRPCInternalError, "not a git repository");
  if (!deps.Journal) return MethodFail(kRPCInternalError, "journal does not support git sync");
  // Taken before the unsynced entries are read. A sync that waited here then sees the marks of the
  // one before it and finds nothing left, instead of working from a stale list.
  std::lock_guard lock(SyncMutex());

  // Read before anything is marked, so lastSyncCommit in the answer names the commit of the
  // previous sync, even when this run records a newer one.
  auto last_sync = deps.Journal->GetLastSyncCommit(ctx);
  if (!last_sync) {
    return MethodFail(kRPCInternalError, "failed to get last sync: " + last_sync.error().message());
  }
  auto unsynced = deps.Journal->GetUnsyncedEntries(ctx);
  if (!unsynced) {
    return MethodFail(kRPCInternalError,
                      "failed to get unsynced entries: " + unsynced.error().message());
  }
  OrderedJson result = OrderedJson::object();
  if (unsynced->empty()) {
    result["noChanges"] = true;
    result["lastSyncCommit"] = *last_sync;
    return result;
  }

  auto status_text = git::GetGitStatus(deps.ProjectRoot);
  if (!status_text) {
    return MethodFail(kRPCInternalError,
                      "failed to get git status: " + status_text.error().message());
  }
  git::GitStatusResult status = git::ParseGitStatus(*status_text);

  std::vector<journal::Entry> to_commit;
  std::vector<std::string> in_git;
  for (const journal::Entry& e : *unsynced) {
    if (e.FilePath.empty()) continue;  // stays unsynced
    // The split goes by path, not by entry: if a.txt is dirty, all its unsynced entries go into
    // the commit, including those for earlier contents.
    if (status.IsDirty(e.FilePath)) {
      to_commit.push_back(e);
    } else {
      in_git.push_back(e.ID);
    }
  }

  int64_t synced_to_existing = 0;
  if (!in_git.empty()) {
    // A repository without commits has no HEAD: the entries stay unsynced.
    if (auto head = git::GetLastCommitSHA(deps.ProjectRoot)) {
      // This happens before the dry-run check, so a dry run records already-committed entries as
      // well. The SHA is that of HEAD, which need not be the commit that brought the change in. A
      // failed mark is only logged; the count stays 0 and the entries come up again in the next
      // sync.
      if (auto marked = deps.Journal->MarkEntriesAsSynced(ctx, *head, in_git)) {
        synced_to_existing = static_cast<int64_t>(in_git.size());
      } else {
        SyncLogger().Warn("Failed to mark already-committed entries as synced",
                          {{"error", marked.error()}});
      }
    }
  }
  if (to_commit.empty()) {
    result["noChanges"] = true;
    result["message"] = "All Quirn changes are already committed to Git";
    result["syncedToExistingCount"] = synced_to_existing;
    result["lastSyncCommit"] = *last_sync;
    return result;
  }

  // Sets, because several entries can share a file or an exchange. Two ex1 entries on a.txt and
  // one manual entry on tmp/new.txt give fileCount 2, exchangeCount 1, manualChangeCount 1 and
  // syncedEntryCount 3.
  std::set<std::string> exchanges;
  std::set<std::string> paths;
  int64_t manual = 0;
  for (const journal::Entry& e : to_commit) {
    if (e.ExchangeID.empty()) {
      ++manual;
    } else {
      exchanges.insert(e.ExchangeID);
    }
    paths.insert(e.FilePath);
  }

  MetadataBundle bundle;
  // Built once, before the commit, and used twice: for the generated message and for the metadata
  // written afterwards. With no GitMetadata it stays empty and the message is generated without
  // enrichments.
  if (deps.GitMetadata) bundle = deps.GitMetadata->BuildMetadata(ctx, to_commit);
  std::string message = params.CustomMessage;
  // Only a truly empty custom message falls back to the generated one; a message of blanks is used
  // as given.
  if (message.empty()) {
    message = git::GenerateCommitMessage(to_commit, bundle.Enrichments, bundle.ExchangeMetadata);
  }

  // Shared by the dry run and the real sync, so both answers carry the same fields. What tells
  // them apart is commitSha and branch, which a dry run lacks.
  auto counts = [&](OrderedJson& out) {
    out["commitMessage"] = message;
    out["fileCount"] = static_cast<int64_t>(paths.size());
    out["exchangeCount"] = static_cast<int64_t>(exchanges.size());
    out["manualChangeCount"] = manual;
    out["syncedEntryCount"] = static_cast<int64_t>(to_commit.size());
    out["syncedToExistingCount"] = synced_to_existing;
    out["lastSyncCommit"] = *last_sync;
  };
  if (params.DryRun) {
    result["noChanges"] = false;
    counts(result);
    return result;
  }

  std::vector<git::FileChange> changes;
  changes.reserve(to_commit.size());
  // One change per entry in journal order, so a path edited twice appears twice here, though
  // fileCount counts it once.
  for (const journal::Entry& e : to_commit) changes.push_back({e.FilePath, e.ChangeType});
  auto commit = git::StageAndCommit(deps.ProjectRoot, changes, message);
  if (!commit)
    return MethodFail(kRPCInternalError, "failed to commit: " + commit.error().message());
  if (deps.GitMetadata) {
    // The commit already exists at this point. An error returned from here skips the marking
    // below, so the entries remain unsynced in the journal.
    if (auto written = deps.GitMetadata->WriteCommitMetadata(ctx, commit->CommitSHA, &bundle);
        !written) {
      return MethodFail(kRPCInternalError,
                        "failed to persist provenance metadata: " + written.error().message());
    }
  }
  std::vector<std::string> ids;
  ids.reserve(to_commit.size());
  for (const journal::Entry& e : to_commit) ids.push_back(e.ID);
  // A failed mark does not fail the sync, since the commit has been made. The entries stay
  // unsynced, and if their files are still clean at the next sync, they are recorded against HEAD
  // then.
  if (auto marked = deps.Journal->MarkEntriesAsSynced(ctx, commit->CommitSHA, ids); !marked) {
    SyncLogger().Warn("Created commit but failed to mark entries as synced",
                      {{"commitSHA", commit->CommitSHA}, {"error", marked.error()}});
  }

  result["noChanges"] = false;
  result["commitSha"] = commit->CommitSHA;
  result["branch"] = commit->Branch;
  counts(result);
  return result;
}

}  // namespace

std::optional<GitMethodError> CheckCommitSha(std::string_view commit_sha) {
  // Besides refusing blanks, this guarantees that front() below is called on a non-empty view.
  if (base::TrimSpace(commit_sha).empty()) {
    return GitMethodError{kRPCInvalidParams, "commitSha is required"};
  }
  // git reads an argument that begins with "-" as an option.
  if (commit_sha.front() == '-') return GitMethodError{kRPCInvalidParams, "invalid commitSha"};
  return std::nullopt;
}

GitMethodResult<OrderedJson> GitSync(const base::Context& ctx, const GitMethodDeps& deps,
                                     const GitMethodParams& params) {
  std::optional<SyncParams> decoded = DecodeSyncParams(params);
  if (!decoded) return MethodFail(kRPCInvalidParams, "invalid params");
  auto started = std::chrono::steady_clock::now();
  auto result = RunSync(ctx, deps, *decoded);
  // Logged for failed syncs too, as the result is not looked at. Requests with invalid params
  // return earlier and leave no such line.
  SyncLogger().Info("handleGitSync completed",
                    {{"duration", std::chrono::steady_clock::now() - started}});
  return result;
}

GitMethodResult<OrderedJson> GitProvenance(const GitMethodDeps& deps,
                                           const GitMethodParams& params) {
  auto decoded = DecodeNoteParams(params);
  if (!decoded) return std::unexpected(decoded.error());
  auto note = ReadExchangeNote(deps, decoded->CommitSha);
  if (!note) return std::unexpected(note.error());
  OrderedJson result = OrderedJson::object();
  result["commitSha"] = decoded->CommitSha;
  // Starts as an array so that a commit without a note answers [] and not null.
  OrderedJson exchanges = OrderedJson::array();
  if (*note) {
    for (const git::ExchangeNoteEntry& e : (*note)->Exchanges) {
      exchanges.push_back(git::EntryToJson(e));
    }
  }
  result["exchanges"] = std::move(exchanges);
  return result;
}

GitMethodResult<OrderedJson> GitAnnotations(const GitMethodDeps& deps,
                                            const GitMethodParams& params) {
  auto decoded = DecodeNoteParams(params);
  if (!decoded) return std::unexpected(decoded.error());
  auto note = ReadExchangeNote(deps, decoded->CommitSha);
  if (!note) return std::unexpected(note.error());
  OrderedJson result = OrderedJson::object();
  // Two different empty answers: [] when the commit has no note, null when it has one but no range
  // in it qualifies.
  result["annotations"] =
      *note ? BuildAnnotations((*note)->Exchanges, decoded->FilePath) : OrderedJson::array();
  return result;
}

std::string BuildAnnotationMessage(const git::ExchangeNoteEntry& exchange) {
  // The model is added to whatever label was chosen, so a model without an agent type reads
  // "unknown agent (m)".
  std::string agent = exchange.AgentType.empty() ? "unknown agent" : exchange.AgentType;
  if (!exchange.AgentModel.empty()) agent = fmt::format("{} ({})", agent, exchange.AgentModel);
  std::vector<std::string> lines{fmt::format("Generated by {} • exchange {}", agent, exchange.ID)};
  if (!base::IsZero(exchange.Timestamp)) {
    lines.push_back("Timestamp: " + base::FormatRFC3339(exchange.Timestamp));
  }
  if (exchange.Enrichment) {
    if (!exchange.Enrichment->Intent.empty()) {
      lines.push_back("Intent: " + exchange.Enrichment->Intent);
    }
    if (!exchange.Enrichment->Complexity.empty()) {
      lines.push_back("Complexity: " + exchange.Enrichment->Complexity);
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

OrderedJson BuildAnnotations(const std::vector<git::ExchangeNoteEntry>& exchanges,
                             const std::string& file_path) {
  OrderedJson annotations = OrderedJson::array();
  for (const git::ExchangeNoteEntry& exchange : exchanges) {
    // Built once per exchange, since all its ranges carry the same text.
    std::string message = BuildAnnotationMessage(exchange);
    for (const git::ExchangeFile& file : exchange.Files) {
      if (!file_path.empty() && file.Path != file_path) continue;
      for (const git::LineRange& range : file.Lines) {
        // Lines are 1-based, so a range with either end at 0 or below is dropped whole, not
        // clipped: 0 to 3 gives no annotation.
        if (range.Start <= 0 || range.End <= 0) continue;
        OrderedJson a = OrderedJson::object();
        a["path"] = file.Path;
        a["start_line"] = range.Start;
        a["end_line"] = range.End;
        a["annotation_level"] = "notice";
        a["title"] = "Quirn Provenance";
        a["message"] = message;
        annotations.push_back(std::move(a));
      }
    }
  }
  if (annotations.empty()) return OrderedJson(nullptr);
  return annotations;
}

}  // namespace quirn::service
