#include "pkg/journal/rebuild.h"

#include <algorithm>
#include <map>
#include <vector>

#include "pkg/automerge/save_file_change.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/log/log.h"

namespace quirn::journal {
namespace {

constexpr std::string_view kComponent = "rebuilder";
constexpr std::string_view kSource = "rebuild";
constexpr std::string_view kChangeTypeRename = "rename";

// The exchange id, session and agent labels that attribution records for a
// change no agent exchange was matched to, and the restore component for a
// restore; a replay records the same.
constexpr std::string_view kManualExchange = "manual-change";
constexpr std::string_view kManualLabel = "manual";
constexpr std::string_view kRestoreSession = "restore";
constexpr std::string_view kRestoreAgent = "restore-helper";

// What one change leaves in the file's document: text, or a blob reference.
struct SavedContent {
  std::string text;
  std::string blob_ref;
  int64_t blob_size = 0;
};

// An entry that a later one superseded (MarkSuppressed) is a duplicate of
// it and is not replayed.
bool IsSuppressed(const Entry& entry) {
  if (entry.Payload.empty() || entry.Payload.front() != '{') return false;
  auto parsed = base::json::Parse(entry.Payload);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("suppressed");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

// A file change reached the documents once attribution processed it
// (matched or manual); a matched one whose save failed is replayed too.
// Unprocessed, unmatched changes still wait for attribution.
bool IsRecordedFileChange(const Entry& entry) {
  return (entry.Matched || entry.ProcessedAt.has_value()) && !IsSuppressed(entry);
}

bool IsRename(const Entry& entry) { return entry.ChangeType == kChangeTypeRename; }

// The content hash of an empty text file.
const std::string& EmptyContentHash() {
  static const std::string hash = base::Sha256Hex("");
  return hash;
}

// Provenance of the change an entry records, taken from the entry's own
// columns (a matched change adds its provenance hint's, see HintFor). Never
// from the payload: a processed entry's payload is the file's content, and
// keys inside it say nothing about who wrote it.
void FillProvenance(const Entry& entry, crdt::FileChange& change) {
  change.ExchangeID = entry.ExchangeID;
  change.SessionID = entry.SessionID;
  change.AgentType = entry.AgentType;
  change.AgentModel = entry.AgentModel;
  change.ActorHost = entry.ActorHost;
  change.ActorUsername = entry.ActorUsername;
  auto fill = [](std::string& field, std::string_view fallback) {
    if (field.empty()) field = fallback;
  };
  if (entry.Type == kTypeRestore) {
    fill(change.ExchangeID, entry.RestoreID);
    fill(change.SessionID, kRestoreSession);
    fill(change.AgentType, kRestoreAgent);
    fill(change.AgentModel, kRestoreAgent);
    change.UserPrompt = entry.Operation;
    if (entry.RestoreVersion > 0) {
      change.AgentReply = fmt::format("restore version v{}", entry.RestoreVersion);
    }
  } else if (!entry.Matched && entry.ExchangeID.empty()) {
    fill(change.ExchangeID, kManualExchange);
    fill(change.SessionID, kManualLabel);
    fill(change.AgentType, kManualLabel);
    fill(change.AgentModel, kManualLabel);
    change.UserPrompt = IsRename(entry) ? "Manual rename" : "Manual change";
  }
}

class Run {
 public:
  Run(std::shared_ptr<Journal> journal, std::shared_ptr<crdt::Manager> crdt, std::string episode,
      std::shared_ptr<const blob::Cache> blobs, RebuildOptions options, base::Context ctx,
      RebuildProgressFeed progress)
      : journal_(std::move(journal)),
        crdt_(std::move(crdt)),
        episode_(std::move(episode)),
        blobs_(std::move(blobs)),
        options_(std::move(options)),
        ctx_(std::move(ctx)),
        progress_(std::move(progress)) {}

  // The whole run; its result goes to the result feed.
  Status Execute() {
    if (journal_ == nullptr || crdt_ == nullptr) return Fail("rebuilder not initialised");
    // One episode for the whole run, even if the active one changes meanwhile.
    episode_ = crdt_->DefaultEpisode(episode_);
    QUIRN_ASSIGN_OR_RETURN(auto entries, CollectEntries());
    std::vector<FilePlan> files;
    std::map<std::string, size_t> index;
    for (const auto& e : entries) {
      auto [it, added] = index.try_emplace(e.FilePath, files.size());
      if (added) {
        files.emplace_back();
        files.back().path = e.FilePath;
      }
      ++files[it->second].count;
    }
    log::Info("Replaying journal files",
              {{"component", kComponent}, {"fileCount", static_cast<int64_t>(files.size())}});
    if (options_.DryRun || options_.ClearExisting) {
      for (const auto& file : files) QUIRN_RETURN_IF_ERROR(LeaveFileAlone(file));
      return Ok();
    }
    // Entries are replayed in journal order across files, not file by file:
    // a rename moves a document between paths, and a change of the old path
    // after the rename belongs to a new document, one before it to the moved
    // one. Each file still reports "start" before its first entry and its
    // outcome after its last.
    for (const auto& entry : entries) {
      QUIRN_RETURN_IF_ERROR(ReplayEntryOf(files[index[entry.FilePath]], entry));
    }
    // Every file was told its fate; a cancelled run still did not finish.
    return ctx_.Err();
  }

 private:
  // One file of the run: its entries to replay and how far it got.
  struct FilePlan {
    std::string path;
    int64_t count = 0;
    int64_t replayed = 0;
    bool failed = false;
    crdt::FileChange last;  // the last change saved
  };

  // The entries to replay, oldest first: every file change that reached the
  // documents and every restore, less those superseded by a later entry.
  Result<std::vector<Entry>> CollectEntries() {
    Filter filter;
    filter.Type = std::string(kTypeFileChange);
    filter.FilePath = options_.FileFilter;
    // Entries of one instant replay in the order they were journalled.
    filter.OrderBy = "timestamp ASC, created_at ASC";
    auto changes = journal_->Query(ctx_, filter);
    if (!changes) return Fail(Wrap(changes.error(), "query journal"));
    filter.Type = std::string(kTypeRestore);
    auto restores = journal_->Query(ctx_, filter);
    if (!restores) return Fail(Wrap(restores.error(), "query restore entries"));

    std::vector<Entry> all;
    for (auto& e : *changes) {
      if (IsRecordedFileChange(e)) all.push_back(std::move(e));
    }
    // Restores after the file changes, so that a stable sort puts a file
    // change before a restore of the same instant.
    for (auto& e : *restores) {
      if (!IsSuppressed(e)) all.push_back(std::move(e));
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const Entry& a, const Entry& b) { return a.Timestamp < b.Timestamp; });
    return all;
  }

  // Sends one report; fails only when the caller closed the feed, which
  // ends the run. Reports go out whatever the run's context, so that a
  // cancelled run still tells the fate of every file.
  Status Report(const std::string& path, int64_t count, std::string_view phase,
                std::optional<Error> err = std::nullopt) {
    RebuildProgress p;
    p.FilePath = path;
    p.EventCount = count;
    p.Phase = std::string(phase);
    p.Err = std::move(err);
    if (auto st = progress_->Push(base::Context::Background(), std::move(p)); !st) {
      return Fail(Wrap(st.error(), "send rebuild progress"));
    }
    return Ok();
  }

  // Dry run and clearing: the file gets its reports and nothing is saved.
  Status LeaveFileAlone(const FilePlan& file) {
    QUIRN_RETURN_IF_ERROR(Report(file.path, file.count, kPhaseStart));
    if (options_.DryRun) return Report(file.path, file.count, kPhaseDryRun);
    return Report(file.path, 0, kPhaseClear,
                  Errorf("clear existing not yet supported for {}", file.path));
  }

  // Replays one entry of the file; after a failure the file's remaining
  // entries are skipped.
  Status ReplayEntryOf(FilePlan& file, const Entry& entry) {
    if (file.failed) return Ok();
    if (file.replayed == 0) QUIRN_RETURN_IF_ERROR(Report(file.path, file.count, kPhaseStart));
    auto saved = ReplayEntry(entry);
    if (!saved) {
      file.failed = true;
      return Report(file.path, 0, kPhaseReplay, saved.error());
    }
    file.last = std::move(*saved);
    ++replayed_into_[saved_into_];
    if (++file.replayed < file.count) return Ok();
    QUIRN_RETURN_IF_ERROR(Report(file.path, file.count, kPhaseReplayed));
    if (!options_.Verify) return Ok();
    if (auto st = VerifyFile(file); !st) return Report(file.path, 0, kPhaseVerify, st.error());
    return Report(file.path, 0, kPhaseVerified);
  }

  // Saves one entry's change; gives the change saved.
  Result<crdt::FileChange> ReplayEntry(const Entry& entry) {
    QUIRN_RETURN_IF_ERROR(ctx_.Err());
    if (IsRename(entry)) {
      auto saved = ReplayRename(entry);
      if (!saved) return Fail(Wrapf(saved.error(), "replay rename {}", entry.FilePath));
      return saved;
    }
    auto base = BaseChange(entry, entry.FilePath);
    if (!base) return Fail(Wrapf(base.error(), "replay {}", entry.FilePath));
    crdt::FileChange change = std::move(*base);
    auto content = EntryContent(entry);
    if (!content) return Fail(Wrapf(content.error(), "replay {}", entry.FilePath));
    SetContent(change, *content);
    auto doc = crdt_->SaveFileChangeToEpisode(ctx_, episode_, change);
    if (!doc) return Fail(Wrapf(doc.error(), "replay {}", entry.FilePath));
    saved_into_ = std::move(*doc);
    last_saved_[entry.FilePath] = std::move(*content);
    return change;
  }

  Result<crdt::FileChange> ReplayRename(const Entry& entry) {
    QUIRN_RETURN_IF_ERROR(ctx_.Err());
    if (crdt_ == nullptr) return Fail("crdt manager unavailable for rename");
    QUIRN_ASSIGN_OR_RETURN(std::string old_path, RenameOldPath(entry));
    auto doc_id = crdt_->GetDocumentIDForFileInEpisode(episode_, old_path);
    if (!doc_id) return Fail(Wrapf(doc_id.error(), "lookup document for {}", old_path));
    if (!doc_id->empty()) {
      if (auto st = crdt_->MoveFileMapping(episode_, old_path, entry.FilePath, *doc_id); !st) {
        return Fail(Wrapf(st.error(), "update mapping {} -> {}", old_path, entry.FilePath));
      }
    } else {
      log::Warn("Document ID not found during rename replay",
                {{"component", kComponent}, {"oldPath", old_path}});
    }

    QUIRN_ASSIGN_OR_RETURN(crdt::FileChange change, BaseChange(entry, entry.FilePath));
    change.ChangeType = std::string(kChangeTypeRename);
    change.OldFilePath = old_path;
    // A rename keeps the file's content: what attribution saved with it (the
    // processed payload), else what the old path held last in this run.
    SavedContent content;
    if (entry.ProcessedAt) {
      auto resolved = EntryContent(entry);
      if (!resolved) return Fail(Wrapf(resolved.error(), "save rename change {}", entry.FilePath));
      content = std::move(*resolved);
    } else if (auto it = last_saved_.find(old_path); it != last_saved_.end()) {
      content = it->second;
    }
    SetContent(change, content);
    auto doc = crdt_->SaveFileChangeToEpisode(ctx_, episode_, change);
    if (!doc) return Fail(Wrapf(doc.error(), "save rename change {}", entry.FilePath));
    saved_into_ = std::move(*doc);
    last_saved_[entry.FilePath] = std::move(content);
    return change;
  }

  // The journal keeps a rename's old path in the operation column. The
  // payload's "oldPath" serves only while the payload is still the
  // watcher's rename record: once processed it holds the file's content.
  static Result<std::string> RenameOldPath(const Entry& entry) {
    if (!entry.Operation.empty()) return entry.Operation;
    if (!entry.ProcessedAt && !entry.Payload.empty()) {
      auto parsed = base::json::Parse(entry.Payload);
      if (!parsed || !parsed->is_object()) {
        log::Warn("Failed to decode rename payload",
                  {{"component", kComponent},
                   {"filePath", entry.FilePath},
                   {"error", parsed ? Error("not a JSON object") : parsed.error()}});
      } else if (auto old_path = base::json::GetString(*parsed, "oldPath"); !old_path.empty()) {
        return old_path;
      }
    }
    return Fail(Errorf("rename entry {} missing old path", entry.ID));
  }

  Result<crdt::FileChange> BaseChange(const Entry& entry, const std::string& path) {
    crdt::FileChange change;
    change.FilePath = path;
    change.ChangeType = entry.ChangeType;
    change.Timestamp = entry.Timestamp;
    change.Source = std::string(kSource);
    FillProvenance(entry, change);
    if (entry.Matched && !entry.ExchangeID.empty()) {
      QUIRN_ASSIGN_OR_RETURN(auto hint, HintFor(entry));
      if (hint) AddHintProvenance(*hint, change);
    }
    return change;
  }

  // The agent's provenance hint that a matched change was matched to: it
  // holds the session and agent that the file change's own columns lack,
  // and the exchange's prompt and reply. The hint of the same path is
  // preferred, as an exchange can touch several files.
  Result<std::optional<Entry>> HintFor(const Entry& entry) {
    auto it = hints_.find(entry.ExchangeID);
    if (it == hints_.end()) {
      Filter filter;
      filter.Type = std::string(kTypeProvenanceHint);
      filter.ExchangeID = entry.ExchangeID;
      filter.OrderBy = "timestamp ASC";
      auto found = journal_->Query(ctx_, filter);
      if (!found) {
        return Fail(Wrapf(found.error(), "query provenance hints of {}", entry.ExchangeID));
      }
      it = hints_.emplace(entry.ExchangeID, std::move(*found)).first;
    }
    const auto& hints = it->second;
    if (hints.empty()) return std::optional<Entry>();
    auto same_path = std::find_if(hints.begin(), hints.end(),
                                  [&](const Entry& h) { return h.FilePath == entry.FilePath; });
    return std::optional<Entry>(same_path != hints.end() ? *same_path : hints.front());
  }

  // Fills what the entry's own columns left empty.
  static void AddHintProvenance(const Entry& hint, crdt::FileChange& change) {
    auto fill = [](std::string& field, const std::string& value) {
      if (field.empty()) field = value;
    };
    fill(change.SessionID, hint.SessionID);
    fill(change.AgentType, hint.AgentType);
    fill(change.AgentModel, hint.AgentModel);
    fill(change.ActorHost, hint.ActorHost);
    fill(change.ActorUsername, hint.ActorUsername);
    if (change.MessageID.empty()) change.MessageID = hint.MessageID;
    auto payload = base::json::Parse(hint.Payload);
    if (payload && payload->is_object()) {
      change.UserPrompt = base::json::GetString(*payload, "userPrompt");
      change.AgentReply = base::json::GetString(*payload, "agentReply");
    }
  }

  static void SetContent(crdt::FileChange& change, const SavedContent& content) {
    change.Content = content.text;
    change.BlobRef = content.blob_ref;
    change.BlobSize = content.blob_size;
  }

  // What the entry's change left in the file. A processed entry's payload
  // is the content attribution saved; a blob change has none there, and is
  // known by its content hash, which is then a blob reference of the cache.
  // An unprocessed entry still holds the watcher's payload: the text, or the
  // blob pointer.
  Result<SavedContent> EntryContent(const Entry& entry) const {
    SavedContent content;
    if (automerge::IsDeleteChangeType(entry.ChangeType)) return content;
    auto pointer = blob::ParseBlobPayload(entry.Payload);
    if (blobs_ != nullptr && !entry.ContentHash.empty() && (entry.Payload.empty() || pointer) &&
        blobs_->Has(entry.ContentHash)) {
      auto bytes = blobs_->Get(entry.ContentHash);
      if (!bytes) return Fail(Wrapf(bytes.error(), "read blob {}", entry.ContentHash));
      content.blob_ref = entry.ContentHash;
      content.blob_size = static_cast<int64_t>(bytes->size());
      return content;
    }
    // A processed blob change keeps only its blob's reference: without the
    // blob it would be saved as an empty text.
    if (entry.ProcessedAt && entry.Payload.empty() && !entry.ContentHash.empty() &&
        entry.ContentHash != EmptyContentHash()) {
      return Fail(Errorf("blob {} not in cache", entry.ContentHash));
    }
    if (pointer) {
      content.blob_ref = pointer->BlobRef;
      content.blob_size = pointer->BlobSize;
      return content;
    }
    content.text = entry.Payload;
    return content;
  }

  // The file's newest version must be the last change replayed, and the
  // history of the document now at its path must hold at least every change
  // replayed into that document: a path renamed away and created again has
  // a new document, which holds only what came after.
  Status VerifyFile(const FilePlan& file) {
    auto doc = crdt_->GetDocumentIDForFileInEpisode(episode_, file.path);
    if (!doc) return Fail(Wrapf(doc.error(), "verify {}", file.path));
    if (doc->empty()) return Fail(Errorf("verify {}: no document at the path", file.path));
    int64_t expected = 0;
    if (auto it = replayed_into_.find(*doc); it != replayed_into_.end()) expected = it->second;
    auto history = crdt_->GetFileHistoryPaginated(episode_, file.path, 1);
    if (!history) return Fail(Wrapf(history.error(), "verify {}", file.path));
    if (history->TotalCount < expected || history->History.empty()) {
      return Fail(Errorf("verify {}: history holds {} versions, {} replayed", file.path,
                         history->TotalCount, expected));
    }
    const auto& newest = history->History.front();
    if (newest.ExchangeID != file.last.ExchangeID) {
      return Fail(Errorf("verify {}: newest version has exchange {}, replayed {}", file.path,
                         base::Quote(newest.ExchangeID), base::Quote(file.last.ExchangeID)));
    }
    return Ok();
  }

  std::shared_ptr<Journal> journal_;
  std::shared_ptr<crdt::Manager> crdt_;
  std::string episode_;
  std::shared_ptr<const blob::Cache> blobs_;
  RebuildOptions options_;
  base::Context ctx_;
  RebuildProgressFeed progress_;
  // What each path holds after this run's last save to it.
  std::map<std::string, SavedContent> last_saved_;
  // The document the last save went into, and how many entries went into
  // each document.
  std::string saved_into_;
  std::map<std::string, int64_t> replayed_into_;
  // Provenance hints by exchange id.
  std::map<std::string, std::vector<Entry>> hints_;
};

}  // namespace

Rebuilder::Rebuilder(std::shared_ptr<Journal> journal, std::shared_ptr<crdt::Manager> crdt,
                     std::string active_episode, std::shared_ptr<const blob::Cache> blobs)
    : journal_(std::move(journal)),
      crdt_(std::move(crdt)),
      active_episode_(std::move(active_episode)),
      blobs_(std::move(blobs)) {}

Rebuilder::~Rebuilder() = default;

RebuildRun::RebuildRun(base::CancelFunc cancel, RebuildProgressFeed progress,
                       RebuildResultFeed result)
    : cancel_(std::move(cancel)), progress_(std::move(progress)), result_(std::move(result)) {}

RebuildRun::~RebuildRun() {
  if (task_.joinable()) task_.join();
}

void RebuildRun::Stop() {
  cancel_();
  progress_->Close();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<RebuildRun> Rebuilder::Start(const base::Context& ctx,
                                             const RebuildOptions& options) const {
  // Unbounded: a caller that stops reading never holds the task up.
  auto progress = std::make_shared<base::Channel<RebuildProgress>>();
  auto result = std::make_shared<base::Channel<Status>>(1);
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  auto run =
      std::make_unique<Run>(journal_, crdt_, active_episode_, blobs_, options, run_ctx, progress);
  std::unique_ptr<RebuildRun> handle(new RebuildRun(cancel, progress, result));
  // The task owns everything it touches, so the rebuilder may go away first.
  handle->task_ = std::jthread([run = std::move(run), progress, result]() mutable {
    Status status;
    try {
      status = run->Execute();
    } catch (const std::exception& e) {
      status = Fail(Errorf("rebuild failed: {}", e.what()));
    } catch (...) {
      status = Fail(Error("rebuild failed: unknown exception"));
    }
    run.reset();  // let go of the journal and manager before the caller is told
    result->TryPush(std::move(status));
    result->Close();
    progress->Close();
  });
  return handle;
}

std::pair<RebuildProgressFeed, RebuildResultFeed> Rebuilder::Rebuild(
    const base::Context& ctx, const RebuildOptions& options) const {
  auto run = Start(ctx, options);
  std::pair<RebuildProgressFeed, RebuildResultFeed> feeds{run->Progress(), run->Result()};
  std::lock_guard lock(runs_mu_);
  runs_.push_back(std::move(run));
  return feeds;
}

void Rebuilder::Stop() {
  std::vector<std::unique_ptr<RebuildRun>> runs;
  {
    std::lock_guard lock(runs_mu_);
    runs.swap(runs_);
  }
  for (auto& run : runs) run->Stop();
}

}  // namespace quirn::journal
