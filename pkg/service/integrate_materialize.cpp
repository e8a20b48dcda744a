#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/episode/metadata_store.h"
#include "pkg/service/manager.h"
#include "pkg/service/workspace/workspace.h"

namespace quirn::service {
namespace {

// QUIRN_MAX_FILE_SIZE lowers the size limit of the tree writers (a whole
// number of bytes); tests use it to reach the limit with small files.
int64_t MaxTreeFileSize() {
  const char* text = std::getenv("QUIRN_MAX_FILE_SIZE");
  if (text == nullptr || *text == '\0') return kMaxTreeFileSize;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > kMaxTreeFileSize) {
    return kMaxTreeFileSize;
  }
  return value;
}

}  // namespace

TreeRules Manager::treeRules() const {
  TreeRules rules;
  if (std::shared_ptr<IgnoreManager> ignore = ignore_mgr_.Get()) {
    rules.Ignored = [ignore](const std::string& path) { return ignore->ShouldIgnore(path); };
  }
  rules.MaxFileSize = MaxTreeFileSize();
  return rules;
}

// The pass itself lives with the other working-tree writers; the manager
// hands it the episode's components and keeps its record of the files.
Status Manager::materializeWorkspace(const std::string& episode, const WorkspacePass& pass) {
  QUIRN_ASSIGN_OR_RETURN(std::set<std::string> written,
                         MaterializeWorkspace(workspaceSources(), episode, pass));
  std::lock_guard lock(materialized_mu_);
  materialized_files_ = std::move(written);
  return Ok();
}

WorkspaceSources Manager::workspaceSources() const {
  return WorkspaceSources{.ProjectRoot = project_root_,
                          .CRDT = crdt_manager_.Get(),
                          .Journal = journal_.Get(),
                          .BlobCache = blob_cache_.Get(),
                          .SkipList = skip_list_.Get(),
                          .Rules = treeRules()};
}

TreePreview Manager::PreviewIntegrateTree(const std::string& episode,
                                          const std::vector<AppliedTreeChange>& changes) {
  if (episode != RunningEpisode()) return {};
  return PreviewApplied(workspaceSources(), changes, episode);
}

Result<TreePreview> Manager::PreviewSwitch(const base::Context& ctx, const std::string& next) {
  std::shared_ptr<episode::Manager> episodes = episode_mgr_.Get();
  if (!episodes) return Fail("episode manager not initialised");
  const std::string name(base::TrimSpace(next));
  if (auto found = episodes->Store().Get(ctx, name); !found) {
    if (found.error().Is(episode::ErrEpisodeNotFound)) {
      return Failf("unknown episode {}", base::Quote(name));
    }
    return Fail(found.error());
  }
  // A switch under way changes what the tree holds; the preview waits.
  std::shared_lock lock(mu_);
  if (config_.DisableMaterializer) return TreePreview{};
  return service::PreviewSwitch(workspaceSources(), RunningEpisode(), name);
}

std::vector<AppliedTreeWrite> Manager::MaterializeAfterIntegrate(
    const std::string& episode, const std::vector<AppliedTreeChange>& changes) {
  if (episode != RunningEpisode()) return {};
  std::vector<AppliedTreeWrite> writes = MaterializeApplied(workspaceSources(), changes);
  // A replaced edit lives on in its backup; its changes still waiting to be
  // attributed would otherwise put it back into the document, behind the
  // integration's content.
  if (std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get()) {
    const base::Context& ctx = base::Context::Background();
    for (const AppliedTreeWrite& w : writes) {
      if (w.BackupPath.empty()) continue;
      journal::Filter open;
      open.Source = std::string(journal::kSourceFilesystem);
      open.Type = std::string(journal::kTypeFileChange);
      open.FilePath = w.FilePath;
      open.Processed = false;
      auto entries = journal->Query(ctx, open);
      if (!entries) continue;
      for (const journal::Entry& e : *entries) {
        (void)journal->MarkSuppressed(ctx, e.ID, "", "superseded-by-integration");
      }
    }
  }
  std::lock_guard lock(materialized_mu_);
  for (const AppliedTreeWrite& w : writes) {
    if (w.Outcome == "written") materialized_files_.insert(w.FilePath);
    if (w.Outcome == "removed") materialized_files_.erase(w.FilePath);
  }
  return writes;
}

}  // namespace quirn::service
