#include <memory>
#include <utility>

#include "pkg/service/components.h"
#include "pkg/service/file_watcher.h"

namespace quirn::service {
namespace {

class WorkingTreeWatcher final : public EpisodeFileWatcher {
 public:
  explicit WorkingTreeWatcher(std::shared_ptr<FileWatcher> watcher)
      : watcher_(std::move(watcher)) {}
  void ApplyRenameConfig(const RenameConfig& config) override {
    watcher_->ApplyRenameConfig(config);
  }
  Status Start() override { return watcher_->Start(); }
  Status Stop() override { return watcher_->Stop(); }
  void MarkInitialSyncDone() override { watcher_->MarkInitialSyncDone(); }

 private:
  std::shared_ptr<FileWatcher> watcher_;
};

Result<std::shared_ptr<EpisodeFileWatcher>> NewWorkingTreeWatcher(const FileWatcherParams& p) {
  QUIRN_ASSIGN_OR_RETURN(std::shared_ptr<FileWatcher> watcher,
                         NewFileWatcherWithActor(p.ProjectRoot, p.Ignore, p.Journal, p.OutboxWriter,
                                                 p.SkipList, p.Catchup, p.Actor, p.Clock));
  return std::make_shared<WorkingTreeWatcher>(std::move(watcher));
}

}  // namespace

// Each package that provides one of these components installs its factory
// here; the start-up never changes for it.
ServiceFactories DefaultFactories() {
  ServiceFactories factories;
  factories.FileWatcher = NewWorkingTreeWatcher;
  return factories;
}

}  // namespace quirn::service
