#include "pkg/service/workspace/workspace.h"

#include <set>
#include <string>

#include "pkg/base/files.h"
#include "pkg/base/hash.h"
#include "pkg/base/path.h"
#include "pkg/journal/entry.h"
#include "pkg/log/log.h"
#include "pkg/service/workspace/workspace_fs.h"

namespace quirn::service {
namespace {

log::Logger ComponentLog(std::string_view component) {
  return log::Default().With("component", component);
}

std::string TextField(const crdt::ValueMap& doc, std::string_view key) {
  const std::string* text = automerge::FindAs<std::string>(doc, key);
  return text ? *text : std::string();
}

// Whether the tree still holds what the journal last recorded for the path,
// so that writing or removing it loses nothing the catch-up run would have
// to record: the newest file change's content is on disk, or the file is
// absent after a recorded delete, or (a fresh clone) nothing was recorded
// and nothing is there.
Result<bool> TreeMatchesJournal(journal::SQLiteJournal* journal, const std::string& root,
                                const std::string& relative) {
  QUIRN_ASSIGN_OR_RETURN(std::optional<std::string> on_disk,
                         ReadWorkspaceFileBeneath(root, relative));
  if (journal == nullptr) return !on_disk.has_value();
  journal::Filter filter;
  filter.Type = std::string(journal::kTypeFileChange);
  filter.FilePath = relative;
  filter.OrderBy = "timestamp DESC";
  filter.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries,
                         journal->Query(base::Context::Background(), filter));
  if (entries.empty()) return !on_disk.has_value();
  const journal::Entry& last = entries.front();
  if (last.ChangeType == "delete" || last.ChangeType == "remove") return !on_disk.has_value();
  return on_disk.has_value() && base::Sha256Hex(*on_disk) == last.ContentHash;
}

}  // namespace

Status cleanupEmptyWorkspaceDirs(const std::string& project_root, const std::string& relative,
                                 SkipList* skip_list) {
  return CleanupEmptyParentsBeneath(project_root, relative, skip_list);
}

Result<std::set<std::string>> MaterializeWorkspace(const WorkspaceSources& sources,
                                                   const std::string& episode,
                                                   const std::set<std::string>* previous,
                                                   bool keep_offline_edits) {
  const std::shared_ptr<crdt::Manager>& crdt = sources.CRDT;
  if (!crdt) return Fail("CRDT manager not initialised");
  auto paths = crdt->ListDocumentPaths(episode);
  if (!paths) return Fail(Wrap(paths.error(), "list documents for materialization"));

  const std::string& root = sources.ProjectRoot;
  log::Logger skip_log = ComponentLog("materializer");
  const std::shared_ptr<service::SkipList>& skip = sources.SkipList;
  const std::shared_ptr<journal::SQLiteJournal>& journal = sources.Journal;
  const std::shared_ptr<blob::Cache>& cache = sources.BlobCache;
  auto skipping = [&](const std::string& path, const Error& err) {
    skip_log.Warn("Skipping file during materialization", {{"relativePath", path}, {"error", err}});
  };
  // At a start that is not a switch the tree may hold edits made while no
  // daemon ran; the catch-up run after this pass must find them untouched.
  auto left_for_catchup = [&](const std::string& path) {
    if (!keep_offline_edits) return false;
    auto matches = TreeMatchesJournal(journal.get(), root, path);
    if (matches && *matches) return false;
    skipping(path, matches ? Error("changed while the daemon was not running; left for catch-up")
                           : matches.error());
    return true;
  };

  std::set<std::string> stale;
  if (previous) {
    for (const std::string& path : *previous) {
      if (!path.empty()) stale.insert(path);
    }
  }
  std::set<std::string> written;
  for (const std::string& listed : *paths) {
    if (listed.empty()) continue;
    auto checked = CheckWorkspacePath(listed);
    if (!checked) {
      skipping(listed, checked.error());
      stale.erase(listed);
      continue;
    }
    const std::string& path = *checked;
    auto done = [&] {
      written.insert(path);
      stale.erase(path);
    };
    auto id = crdt->GetDocumentIDForFileInEpisode(episode, path);
    if (!id || id->empty()) {
      skipping(path, id ? Error("no document for path") : id.error());
      done();
      continue;
    }
    auto doc = crdt->GetDocumentByID(episode, *id);
    if (!doc) {
      skipping(path, doc.error());
      done();
      continue;
    }
    const std::string change_type = TextField(*doc, "lastChangeType");
    if (change_type == "delete" || change_type == "remove") {
      stale.insert(path);
      continue;
    }
    std::string content;
    if (TextField(*doc, "docType") == "blob") {
      const std::string blob_ref = TextField(*doc, "blobRef");
      if (blob_ref.empty() || !cache) {
        skipping(path, Error(blob_ref.empty() ? "blob document missing blobRef"
                                              : "blob cache not available"));
        done();
        continue;
      }
      auto bytes = cache->Get(blob_ref);
      if (!bytes) {
        skipping(path, bytes.error());
        done();
        continue;
      }
      content = std::move(*bytes);
    } else {
      content = TextField(*doc, "content");
    }
    if (!left_for_catchup(path)) {
      if (Status st =
              WriteWorkspaceFileBeneath(root, path, content, skip.get(), "replace workspace file");
          !st) {
        skipping(path, st.error());
      }
    }
    done();
  }

  log::Logger episodes_log = ComponentLog("episodes");
  for (const std::string& path : stale) {
    if (!CheckWorkspacePath(path)) continue;
    if (left_for_catchup(path)) continue;
    auto removed = RemoveWorkspaceFileBeneath(root, path, skip.get());
    if (!removed) {
      const Error& err = removed.error();
      // Refused (a folder, a link on the way) or not there: nothing of the
      // user's is removed, and the pass goes on.
      if (err.Is(ErrNotAFolder) || err.Is(ErrIsAFolder) || err.Is(ErrUnsafeWorkspacePath) ||
          err.Is(base::ErrNotExist)) {
        skip_log.Warn("Skipping stale-path removal during materialization",
                      {{"relativePath", path}, {"error", err}});
        continue;
      }
      return Fail(Wrapf(err, "remove stale path {}", path));
    }
    if (Status st = cleanupEmptyWorkspaceDirs(root, path, skip.get()); !st) {
      episodes_log.Warn("Cleanup empty dirs failed",
                        {{"relativePath", path}, {"error", st.error()}});
    }
  }
  episodes_log.Info("Materialized workspace",
                    {{"fileCount", static_cast<int64_t>(written.size())},
                     {"deletedCount", static_cast<int64_t>(stale.size())}});
  return written;
}

}  // namespace quirn::service
