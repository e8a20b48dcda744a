#include <set>
#include <string>

#include "pkg/service/manager.h"
#include "pkg/service/workspace/workspace.h"

namespace quirn::service {

// The pass itself lives with the other working-tree writers; the manager
// hands it the episode's components and keeps its record of the files.
Status Manager::materializeWorkspace(const std::string& episode,
                                     const std::set<std::string>* previous,
                                     bool keep_offline_edits) {
  QUIRN_ASSIGN_OR_RETURN(std::set<std::string> written,
                         MaterializeWorkspace(WorkspaceSources{.ProjectRoot = project_root_,
                                                               .CRDT = crdt_manager_.Get(),
                                                               .Journal = journal_.Get(),
                                                               .BlobCache = blob_cache_.Get(),
                                                               .SkipList = skip_list_.Get()},
                                              episode, previous, keep_offline_edits));
  std::lock_guard lock(materialized_mu_);
  materialized_files_ = std::move(written);
  return Ok();
}

Status Manager::MaterializeAfterIntegrate(const std::string& episode) {
  const std::set<std::string> so_far = MaterializedFiles();
  return materializeWorkspace(episode, so_far.empty() ? nullptr : &so_far, false);
}

}  // namespace quirn::service
