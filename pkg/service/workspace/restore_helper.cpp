#include "pkg/service/workspace/restore_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "pkg/automerge/value.h"
#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/uuid.h"
#include "pkg/service/workspace/workspace.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::service {
namespace {

using base::json::OrderedJson;

constexpr std::string_view kDefaultOperation = "restore-file";
constexpr std::string_view kExchangeOperation = "restore-exchange";
// Links followed before a target counts as a loop.
constexpr int kMaxLinkHops = 40;

bool IsUnder(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return Fail(base::PathError("realpath", path, errno));
  return std::string(buf);
}

// Where a write to `path` (absolute, clean) lands: the deepest existing
// folder with its links resolved, the folders still to be made, and the file
// itself followed when it is a link (a dangling one too, since the write
// would create its target).
Result<std::string> ResolveForWrite(std::string path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::string dir = Parent(path);
    std::string missing;  // folders below the deepest existing one
    while (true) {
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0) break;
      if (errno != ENOENT) return Fail(base::PathError("stat", dir, errno));
      // A dangling link among the folders: where it leads cannot be tested.
      if (::lstat(dir.c_str(), &st) == 0) return Fail(base::PathError("stat", dir, ENOENT));
      missing = missing.empty() ? BaseName(dir) : BaseName(dir) + "/" + missing;
      dir = Parent(dir);
    }
    QUIRN_ASSIGN_OR_RETURN(std::string real_dir, RealPath(dir));
    std::string resolved = base::path::Join(base::path::Join(real_dir, missing), BaseName(path));
    struct stat st;
    if (!missing.empty() || ::lstat(resolved.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return resolved;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(resolved.c_str(), buf, sizeof(buf));
    if (n < 0) return Fail(base::PathError("readlink", resolved, errno));
    std::string link(buf, static_cast<size_t>(n));
    path =
        link.starts_with('/') ? base::path::Clean(link) : base::path::Join(Parent(resolved), link);
  }
  return Fail(base::PathError("resolve", path, ELOOP));
}

bool IsDeletion(std::string_view change_type) {
  return change_type == "delete" || change_type == "remove";
}

// Whether something lies at the path itself (a link counts, whatever it
// leads to).
Result<bool> TargetPresent(const std::string& root, const std::string& relative) {
  const std::string path = base::path::Join(root, relative);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Fail(Wrap(base::PathError("stat", path, errno), "stat target"));
}

}  // namespace

OrderedJson ToJson(const FileRestoreResult& r) {
  OrderedJson j = OrderedJson::object();
  j["filePath"] = r.FilePath;
  j["targetPath"] = r.TargetPath;
  if (!r.BackupPath.empty()) j["backupPath"] = r.BackupPath;
  j["restoreId"] = r.RestoreID;
  j["restoreVersion"] = r.RestoreVersion;
  j["journalEntryId"] = r.JournalEntryID;
  j["operation"] = r.Operation;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

OrderedJson ToJson(const ExchangeRestoreResult& r) {
  OrderedJson files = OrderedJson::array();
  for (const FileRestoreResult& f : r.Files) files.push_back(ToJson(f));
  OrderedJson j = OrderedJson::object();
  j["exchangeId"] = r.ExchangeID;
  j["restoreId"] = r.RestoreID;
  j["files"] = std::move(files);
  return j;
}

RestoreHelper::RestoreHelper(RestoreHelperOptions options) : o_(std::move(options)) {
  o_.ProjectRoot = base::path::Clean(o_.ProjectRoot);
  auto real = RealPath(o_.ProjectRoot);
  real_root_ = real ? *real : o_.ProjectRoot;
}

base::Time RestoreHelper::Now() const {
  return o_.Clock ? o_.Clock->Now() : std::chrono::system_clock::now();
}

Result<std::string> RestoreHelper::relativePath(const std::string& path) const {
  const std::string& root = o_.ProjectRoot;
  std::string abs = path.starts_with('/') ? base::path::Clean(path) : base::path::Join(root, path);
  if (!IsUnder(abs, root) && root != "/") return Failf("path {} escapes project root", path);
  auto rel = base::path::Rel(root, abs);
  if (!rel) return Fail(Wrap(rel.error(), "relative path"));
  return std::move(*rel);
}

// A document path can come from a sync peer and a folder in the tree can be
// a link, so the test is made on where the write would really land: inside
// the project, and outside the daemon's data and git's own folder.
Result<RestoreHelper::Target> RestoreHelper::resolveTarget(const std::string& relative) const {
  Target t{relative, base::path::Join(o_.ProjectRoot, relative)};
  auto resolved = ResolveForWrite(t.absolute);
  if (!resolved) return Fail(Wrapf(resolved.error(), "resolve restore target {}", relative));
  if (!IsUnder(*resolved, real_root_)) return Failf("path {} escapes project root", relative);
  for (std::string_view inner : {".quirn", ".git"}) {
    if (IsUnder(*resolved, base::path::Join(real_root_, inner))) {
      return Failf("restore target {} is inside {}", relative, inner);
    }
  }
  t.absolute = std::move(*resolved);
  return t;
}

Result<std::string> RestoreHelper::createBackup(const std::string& relative,
                                                const std::string& absolute) const {
  struct stat st;
  if (::stat(absolute.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Wrap(base::PathError("stat", absolute, errno), "stat target"));
  }
  // Only a regular file is backed up and then written over: opening a FIFO
  // or a device would hold the request for good.
  if (!S_ISREG(st.st_mode)) {
    return Failf("restore target {} is not a regular file", relative);
  }
  auto content = base::ReadRegularFile(absolute);
  if (!content) return Fail(Wrap(content.error(), "read target"));
  if (content->empty()) return std::string();
  // Written whole under a temporary name and linked into place: a crash
  // leaves no partial file under a backup's name.
  return WriteBackup(o_.ProjectRoot, relative, *content, st.st_mode & 0777, Now());
}

Result<std::string> RestoreHelper::removeForDeletion(const Target& dest) const {
  const std::string lexical = base::path::Join(o_.ProjectRoot, dest.relative);
  struct stat st;
  if (::lstat(lexical.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Wrap(base::PathError("stat", lexical, errno), "stat target"));
  }
  if (S_ISDIR(st.st_mode)) {
    return Fail(Wrap(base::PathError("remove", lexical, EISDIR), "remove restored deletion"));
  }
  QUIRN_ASSIGN_OR_RETURN(std::string backup, createBackup(dest.relative, dest.absolute));
  // The path itself goes (a link too, never what it leads to); announced
  // first, so the watcher does not record it as the user's removal.
  auto removed =
      treefs::RemoveWorkspaceFileBeneath(o_.ProjectRoot, dest.relative, o_.SkipList.get());
  if (!removed) return Fail(Wrap(removed.error(), "remove restored deletion"));
  return backup;
}

Result<int64_t> RestoreHelper::versionIndexForExchange(const std::string& path,
                                                       const std::string& exchange_id) const {
  if (!o_.CRDT) return Failf("load history for {}: no document manager", path);
  auto history = o_.CRDT->GetFileHistory(o_.ActiveEpisode, path, 0);
  if (!history) return Fail(Wrapf(history.error(), "load history for {}", path));
  // The list is by time, which copied file times can disorder; each entry
  // carries its own index, and the newest version is the highest one.
  std::optional<int64_t> newest;
  for (const crdt::History& h : *history) {
    if (h.ExchangeID == exchange_id)
      newest = std::max(newest.value_or(h.VersionIndex), h.VersionIndex);
  }
  if (!newest) return Failf("exchange {} not found in history for {}", exchange_id, path);
  return *newest;
}

Result<RestoreResult> RestoreHelper::RestoreFile(const base::Context& ctx,
                                                 const RestoreRequest& request) {
  if (base::TrimSpace(request.FilePath).empty()) return Fail("file path is required");
  if (request.VersionIndex < 0) return Fail("version index must be non-negative");
  QUIRN_ASSIGN_OR_RETURN(std::string source, relativePath(request.FilePath));
  if (!o_.CRDT) return Fail("load document version: no document manager");

  auto version = o_.CRDT->GetDocumentAtVersionIndex(o_.ActiveEpisode, source, request.VersionIndex);
  if (!version) return Fail(Wrap(version.error(), "load document version"));
  const std::string document_id = automerge::GetText(*version, "documentId");

  // A rename version goes back where the file lived before it; the old path
  // is the version's own, never another journal entry's.
  std::string target =
      std::string(base::TrimSpace(request.TargetPath)).empty() ? std::string() : request.TargetPath;
  if (target.empty() && automerge::GetText(*version, "changeType") == "rename") {
    target = automerge::GetText(*version, "oldFilePath");
  }
  if (target.empty()) target = source;
  QUIRN_ASSIGN_OR_RETURN(std::string relative_target, relativePath(target));
  QUIRN_ASSIGN_OR_RETURN(Target dest, resolveTarget(relative_target));

  const bool deletion = IsDeletion(automerge::GetText(*version, "changeType"));
  std::string content;
  std::optional<blob::BlobMeta> blob_meta;
  std::string backup;
  if (deletion) {
    // A deletion is restored by removing the file; when it is not there and
    // the document already ends in its deletion, there is nothing to do.
    QUIRN_ASSIGN_OR_RETURN(bool present, TargetPresent(o_.ProjectRoot, dest.relative));
    if (!present) {
      auto newest = o_.CRDT->GetFileHistory(o_.ActiveEpisode, dest.relative, 1);
      if (newest && (newest->empty() || IsDeletion(newest->front().ChangeType))) {
        RestoreResult result;
        result.FilePath = source;
        result.TargetPath = dest.relative;
        result.RestoreVersion = request.VersionIndex + 1;
        result.Operation =
            request.Operation.empty() ? std::string(kDefaultOperation) : request.Operation;
        result.RestoreID = request.RestoreID;
        result.Deleted = true;
        return result;
      }
    } else {
      QUIRN_ASSIGN_OR_RETURN(backup, removeForDeletion(dest));
    }
  } else {
    // A binary version holds its bytes in the blob cache, not in the text;
    // an empty file in their place would pass for a restore.
    const std::string blob_ref = automerge::GetText(*version, "blobRef");
    if (automerge::GetText(*version, "docType") == "blob" && !blob_ref.empty()) {
      auto bytes = o_.BlobCache ? o_.BlobCache->Get(blob_ref)
                                : Result<std::string>(Fail(blob::ErrBlobNotFound));
      if (!bytes) {
        return Failf("version {} of {} is binary and its content is not in the blob cache",
                     request.VersionIndex, source);
      }
      content = std::move(*bytes);
      blob_meta =
          blob::BlobMeta{blob::ComputeBlobRef(content), static_cast<int64_t>(content.size())};
    } else {
      content = automerge::GetText(*version, "content");
    }
    QUIRN_ASSIGN_OR_RETURN(backup, createBackup(dest.relative, dest.absolute));
    // The file where the bytes really go (through a link, its target) is
    // replaced whole: written beside it under a temporary name, flushed and
    // renamed over it, its mode kept. After a crash it holds the old or the
    // new content, never a part.
    auto real_relative = base::path::Rel(real_root_, dest.absolute);
    if (!real_relative) return Fail(Wrap(real_relative.error(), "write restored content"));
    const std::string lexical = base::path::Join(o_.ProjectRoot, dest.relative);
    if (o_.SkipList && lexical != dest.absolute) o_.SkipList->Add(lexical, content);
    if (Status w = treefs::WriteWorkspaceFileBeneath(real_root_, *real_relative, content,
                                                     o_.SkipList.get(), "write restored content",
                                                     /*durable=*/true);
        !w) {
      return Fail(w.error());
    }
  }

  const int64_t restore_version = request.VersionIndex + 1;
  const std::string operation =
      request.Operation.empty() ? std::string(kDefaultOperation) : request.Operation;
  journal::Entry entry;
  entry.ID = base::NewUuidString();
  entry.Timestamp = Now();
  entry.Source = journal::kSourceRestore;
  entry.Type = journal::kTypeRestore;
  entry.ChangeType = deletion ? "delete" : "restore";
  entry.FilePath = dest.relative;
  entry.ContentHash = deletion ? std::string() : base::Sha256Hex(content);
  entry.Operation = operation;
  entry.ParentID = fmt::format("{}@v{}", document_id, restore_version);
  entry.RestoreID = request.RestoreID.empty() ? base::NewUuidString() : request.RestoreID;
  entry.RestoreVersion = restore_version;
  // Binary bytes stay in the blob cache; the entry points at them as the
  // watcher's entries do.
  entry.Payload = blob_meta ? blob::EncodeBlobMeta(*blob_meta) : content;
  if (!o_.Journal) return Fail("append restore entry: no journal");
  if (Status st = journal::AppendWithOutbox(ctx, o_.Writer.get(), *o_.Journal, entry); !st) {
    return Fail(Wrap(st.error(), "append restore entry"));
  }

  crdt::FileChange change;
  change.FilePath = dest.relative;
  change.ExchangeID = entry.RestoreID;
  change.ChangeType = deletion ? "delete" : "restore";
  change.Timestamp = entry.Timestamp;
  change.SessionID = "restore";
  change.AgentType = "restore-helper";
  change.AgentModel = "restore-helper";
  change.UserPrompt = operation;
  change.AgentReply = fmt::format("restore version v{}", restore_version);
  change.Source = "restore";
  if (blob_meta) {
    change.BlobRef = blob_meta->BlobRef;
    change.BlobSize = blob_meta->BlobSize;
  } else {
    change.Content = content;
  }
  if (Status st = o_.CRDT->SaveFileChange(change); !st) {
    return Fail(Wrap(st.error(), "save restore CRDT change"));
  }
  if (Status st = o_.Journal->MarkProcessedWithPayload(ctx, entry.ID, entry.Payload); !st) {
    return Fail(Wrap(st.error(), "mark restore entry processed"));
  }

  RestoreResult result;
  result.FilePath = source;
  result.TargetPath = dest.relative;
  result.BackupPath = std::move(backup);
  result.RestoredBytes = static_cast<int64_t>(content.size());
  result.RestoreID = entry.RestoreID;
  result.RestoreVersion = restore_version;
  result.JournalEntryID = entry.ID;
  result.Operation = operation;
  result.Deleted = deletion;
  return result;
}

Result<ExchangeRestoreResult> RestoreHelper::RestoreExchange(
    const base::Context& ctx, const ExchangeRestoreRequest& request) {
  if (base::TrimSpace(request.ExchangeID).empty()) return Fail("exchange ID is required");
  if (!o_.CRDT) return Fail("load exchange files: no document manager");
  auto files = o_.CRDT->GetExchangeFiles(o_.ActiveEpisode, request.ExchangeID);
  if (!files) return Fail(Wrap(files.error(), "load exchange files"));
  if (!request.Files.empty()) {
    std::erase_if(*files, [&](const crdt::FileChange& f) {
      return std::find(request.Files.begin(), request.Files.end(), f.FilePath) ==
             request.Files.end();
    });
  }
  if (files->empty()) return Failf("no files found for exchange {}", request.ExchangeID);

  ExchangeRestoreResult out;
  out.ExchangeID = request.ExchangeID;
  out.RestoreID = base::NewUuidString();
  for (const crdt::FileChange& f : *files) {
    FileRestoreResult r;
    r.FilePath = f.FilePath;
    auto index = versionIndexForExchange(f.FilePath, request.ExchangeID);
    if (!index) {
      r.Error = index.error().message();
      out.Files.push_back(std::move(r));
      continue;
    }
    RestoreRequest one;
    one.FilePath = f.FilePath;
    one.VersionIndex = *index;
    if (auto it = request.TargetOverrides.find(f.FilePath); it != request.TargetOverrides.end()) {
      one.TargetPath = it->second;
    }
    one.Operation = kExchangeOperation;
    one.RestoreID = out.RestoreID;
    auto restored = RestoreFile(ctx, one);
    if (!restored) {
      r.Error = restored.error().message();
    } else {
      r.TargetPath = restored->TargetPath;
      r.BackupPath = restored->BackupPath;
      r.RestoreID = restored->RestoreID;
      r.RestoreVersion = restored->RestoreVersion;
      r.JournalEntryID = restored->JournalEntryID;
      r.Operation = restored->Operation;
    }
    out.Files.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<RestoreHelper> NewRestoreHelper(RestoreHelperOptions options) {
  return std::make_shared<RestoreHelper>(std::move(options));
}

}  // namespace quirn::service
