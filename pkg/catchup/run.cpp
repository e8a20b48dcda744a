// The catch-up run: the stored snapshot against a fresh scan, journalled as
// one offline session, then the scan stored as the new snapshot.
#include <fmt/format.h>

#include <deque>
#include <unordered_map>

#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/uuid.h"
#include "pkg/catchup/catchup.h"
#include "pkg/catchup/internal.h"
#include "pkg/log/log.h"

namespace quirn::catchup {
namespace {

// An operation with the scanned values of `row`.
Operation FromRow(const OperationType& type, const journal::CatchupSnapshotFile& row) {
  Operation op;
  op.Type = type;
  op.Path = row.Path;
  op.ContentHash = row.ContentHash;
  op.Size = row.Size;
  op.Mode = row.Mode;
  op.Timestamp = row.MTime;
  return op;
}

journal::CatchupSnapshotMeta MetaWithHash(const std::string& manifest) {
  journal::CatchupSnapshotMeta meta;
  meta.ManifestHash = manifest;
  return meta;
}

// Built per call, so that a handler installed later is the one used.
log::Logger Logger() { return log::Default().With("component", "catchup"); }

// The whole current content of a scanned file. A file that is no longer a
// recordable regular file reads as an error: the scan just saw one there.
Result<std::string> ReadContent(const std::string& real_root, const std::string& root,
                                const std::string& rel, std::string_view what) {
  const std::string path = base::path::Join(root, rel);
  auto fail = [&](const Error& err) { return Fail(Wrapf(err, "read {} content {}", what, rel)); };
  auto file = internal::OpenRecordable(real_root, path);
  if (!file) return fail(file.error());
  if (!file->skip_reason.empty())
    return fail(Error(fmt::format("{}: {}", path, file->skip_reason)));
  auto content = internal::ReadOpened(*file, path);
  if (!content) return fail(content.error());
  return std::move(*content);
}

Result<std::string> RealRoot(const std::string& root) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (resolved == nullptr) return Fail(base::PathError("resolve", root, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

Result<std::vector<Operation>> DiffOperations(
    const base::Context& ctx, const std::string& project_root, Baseline baseline,
    const std::vector<journal::CatchupSnapshotFile>& scanned) {
  QUIRN_ASSIGN_OR_RETURN(std::string real_root, RealRoot(project_root));
  std::unordered_map<std::string, std::deque<std::string>> by_hash;
  for (const auto& [path, row] : baseline) {
    // Paths enter in ascending order because Baseline is a std::map, and the pairing takes them
    // from the front. If a.txt and b.txt with hash H are gone and c.txt and d.txt with H are new,
    // a.txt is paired with c.txt and b.txt with d.txt.
    if (!row.ContentHash.empty()) by_hash[row.ContentHash].push_back(path);
  }
  auto drop_from_hash = [&](const std::string& hash, const std::string& path) {
    auto it = by_hash.find(hash);
    if (it == by_hash.end()) return;
    std::erase(it->second, path);
    if (it->second.empty()) by_hash.erase(it);
  };

  std::vector<Operation> ops;
  for (const journal::CatchupSnapshotFile& row : scanned) {
    if (ctx.Done()) return Fail(ctx.Err().error());
    auto known = baseline.find(row.Path);
    if (known != baseline.end()) {
      const journal::CatchupSnapshotFile& before = known->second;
      // The modification time is not compared, so a touched file gives no operation, while a
      // change of mode alone gives a modify.
      if (before.ContentHash != row.ContentHash || before.Size != row.Size ||
          before.Mode != row.Mode) {
        QUIRN_ASSIGN_OR_RETURN(std::string content,
                               ReadContent(real_root, project_root, row.Path, "modify"));
        Operation op = FromRow(kOpModify, row);
        op.Content = std::move(content);
        ops.push_back(std::move(op));
      }
      // The index is keyed by the stored hash, not the scanned one. `before` refers into the
      // baseline row, so the erase has to come after its last use.
      drop_from_hash(before.ContentHash, row.Path);
      baseline.erase(known);
      continue;
    }
    std::string source;
    if (auto list = by_hash.find(row.ContentHash); list != by_hash.end()) {
      while (!list->second.empty()) {
        if (ctx.Done()) return Fail(ctx.Err().error());
        std::string candidate = std::move(list->second.front());
        list->second.pop_front();
        if (baseline.contains(candidate)) {
          source = std::move(candidate);
          break;
        }
      }
      if (list->second.empty()) by_hash.erase(list);
    }
    if (!source.empty()) {
      // Erased so that the delete loop below does not report the old path as well.
      baseline.erase(source);
      Operation op = FromRow(kOpRename, row);
      op.PrevPath = source;
      ops.push_back(std::move(op));
      continue;
    }
    // Content that cannot be read fails the whole diff, and Run then returns before it has saved a
    // session or an entry.
    QUIRN_ASSIGN_OR_RETURN(std::string content,
                           ReadContent(real_root, project_root, row.Path, "create"));
    Operation op = FromRow(kOpCreate, row);
    op.Content = std::move(content);
    ops.push_back(std::move(op));
  }
  // A deleted file has no modification time left to read, so the deletes share the time of this
  // comparison. They come last, in ascending path order.
  const base::Time compared = base::Now();
  for (const auto& [path, row] : baseline) {
    Operation op;
    op.Type = kOpDelete;
    op.Path = path;
    op.PrevPath = path;
    op.ContentHash = row.ContentHash;
    op.Timestamp = compared;
    ops.push_back(std::move(op));
  }
  return ops;
}

Result<Baseline> Manager::loadBaseline(const base::Context& ctx) {
  Baseline baseline;
  QUIRN_RETURN_IF_ERROR(
      store_->IterateCatchupSnapshot(ctx, [&](const journal::CatchupSnapshotFile& row) -> Status {
        baseline[row.Path] = row;
        return Ok();
      }));
  return baseline;
}

Result<RunResult> Manager::Run(const base::Context& ctx, const RunOptions& options) {
  // Held for the whole run, so a per-file update waits and cannot be lost between the scan and the
  // replacement of the rows.
  std::lock_guard hold(mu_);
  return runLocked(ctx, options);
}

void Manager::SetBlobCache(std::shared_ptr<blob::Cache> cache) {
  std::lock_guard hold(mu_);
  blob_cache_ = std::move(cache);
}

Result<RunResult> Manager::runLocked(const base::Context& ctx, const RunOptions& options) {
  QUIRN_RETURN_IF_ERROR(markDirtyLocked());
  QUIRN_ASSIGN_OR_RETURN(bool ready, IsReady(ctx));
  if (!ready) {
    // The flag tells bootstrap that mu_ is already held. After a bootstrap that scanned, the diff
    // below covers only what changed since that scan.
    QUIRN_RETURN_IF_ERROR(bootstrap(ctx, true));
  }

  QUIRN_ASSIGN_OR_RETURN(Baseline baseline, loadBaseline(ctx));
  QUIRN_ASSIGN_OR_RETURN(ScanResult scan, ScanFilesystem(ctx));
  QUIRN_ASSIGN_OR_RETURN(std::vector<Operation> ops,
                         DiffOperations(ctx, project_root_, std::move(baseline), scan.Rows));

  if (ops.empty()) {
    // Touching files leaves the operations empty yet alters the manifest hash, which covers
    // modification times, so the hash is stored even here. No session is saved and the rows stay
    // as they are.
    QUIRN_RETURN_IF_ERROR(store_->UpdateCatchupSnapshotMeta(ctx, MetaWithHash(scan.ManifestHash)));
    QUIRN_RETURN_IF_ERROR(clearDirtyLocked());
    RunResult result;
    result.Manifest = scan.ManifestHash;
    return result;
  }

  const base::Time made = base::Now();
  journal::CatchupSession session;
  session.SessionID = base::NewUuidString();
  session.StartedAt =
      base::IsZero(options.OfflineStart) ? made - std::chrono::seconds(1) : options.OfflineStart;
  session.EndedAt = base::IsZero(options.OfflineEnd) ? made : options.OfflineEnd;
  session.Reason = options.Reason;
  session.Hostname = options.Hostname;
  session.Username = options.Username;
  session.Status = "pending";
  // Saved before the first entry, so that the entries refer to a session the journal already has.
  // If the process dies during the loop, the session stays "pending".
  QUIRN_RETURN_IF_ERROR(store_->SaveCatchupSession(ctx, session));

  const base::Time offline_end = *session.EndedAt;
  const int64_t n = static_cast<int64_t>(ops.size());
  auto count = [&session](const OperationType& type) {
    if (type == kOpCreate) ++session.CreateCount;
    if (type == kOpModify) ++session.ModifyCount;
    if (type == kOpDelete) ++session.DeleteCount;
    if (type == kOpRename) ++session.RenameCount;
  };
  for (int64_t k = 1; k <= n; ++k) {
    const Operation& op = ops[static_cast<size_t>(k - 1)];
    count(op.Type);
    journal::Entry entry;
    entry.ID = base::NewUuidString();
    // Scanned operations carry the file's modification time and deletes the time of the
    // comparison; the session's end is the fallback for a zero time.
    entry.Timestamp = base::IsZero(op.Timestamp) ? offline_end : op.Timestamp;
    entry.Source = std::string(journal::kSourceFilesystemCatchup);
    entry.Type = std::string(journal::kTypeFileChange);
    entry.FilePath = op.Path;
    entry.ContentHash = op.ContentHash;
    entry.ChangeType = op.Type;
    entry.SessionID = session.SessionID;
    if (op.Type == kOpRename) {
      // The old path goes into both this field and the payload. A delete gets no payload.
      entry.Operation = op.PrevPath;
      entry.Payload = base::json::Encode(base::json::OrderedJson{{"prevPath", op.PrevPath}});
    } else if (op.Type != kOpDelete) {
      entry.Payload = op.Content;
      // A binary content goes to the blob cache; the row keeps a pointer.
      if (blob_cache_ && blob::IsBlobContent(op.Content)) {
        const std::string ref = blob::ComputeBlobRef(op.Content);
        if (Status stored = blob_cache_->Store(ref, op.Content); stored) {
          // Hash and payload switch to the reference only after the cache has taken the content,
          // so the entry does not point to a blob that failed to be stored. On failure the content
          // itself stays the payload and the run goes on.
          entry.ContentHash = ref;
          entry.Payload =
              blob::EncodeBlobMeta(blob::BlobMeta{ref, static_cast<int64_t>(op.Content.size())});
        } else {
          Logger().Warn("Failed to store offline change in the blob cache",
                        {{"filePath", op.Path}, {"error", stored.error()}});
        }
      }
    }
    // A failure ends the loop, and entries appended before it stay. For the second of three
    // operations the error text starts with "append entry failed at 2/3" and FileTotal is 3. The
    // snapshot is not replaced, so the next Run compares with the same stored rows.
    if (Status st = journal::AppendWithOutbox(ctx, outbox_.get(), *store_, entry); !st) {
      session.Status = "failed";
      session.Error = fmt::format("append entry failed at {}/{}: {}", k, n, st.error().message());
      session.FileTotal = n;
      session.UpdatedAt = base::Now();
      if (Status saved = store_->SaveCatchupSession(ctx, session); !saved) {
        Logger().Warn("Failed to record failed catchup session",
                      {{"sessionId", session.SessionID}, {"error", saved.error()}});
      }
      return Fail(st.error());
    }
  }

  session.Status = "complete";
  session.FileTotal = n;
  session.UpdatedAt = base::Now();
  // The session is saved as complete before the snapshot is replaced, because its entries are all
  // journalled by now. If the replacement fails, a second save turns it into "partial" and the
  // caller gets the replacement's error, whether or not that save works.
  QUIRN_RETURN_IF_ERROR(store_->SaveCatchupSession(ctx, session));

  if (Status st = store_->ReplaceCatchupSnapshot(ctx, scan.Rows, MetaWithHash(scan.ManifestHash));
      !st) {
    session.Status = "partial";
    session.Error = fmt::format("snapshot update failed: {}", st.error().message());
    session.UpdatedAt = base::Now();
    if (Status saved = store_->SaveCatchupSession(ctx, session); !saved) {
      Logger().Warn("Failed to record partial catchup session",
                    {{"sessionId", session.SessionID}, {"error", saved.error()}});
    }
    return Fail(st.error());
  }
  QUIRN_RETURN_IF_ERROR(clearDirtyLocked());
  RunResult result;
  result.Session = std::move(session);
  result.Ops = std::move(ops);
  result.Manifest = scan.ManifestHash;
  return result;
}

}  // namespace quirn::catchup
