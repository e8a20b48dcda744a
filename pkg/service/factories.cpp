#include <memory>
#include <utility>

#include "pkg/client/rpc_client.h"
#include "pkg/correlation/engine.h"
#include "pkg/service/components.h"
#include "pkg/service/file_watcher.h"
#include "pkg/service/git_metadata.h"
#include "pkg/service/rpc_server.h"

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
  QUIRN_ASSIGN_OR_RETURN(
      std::shared_ptr<FileWatcher> watcher,
      NewFileWatcherWithActor(p.ProjectRoot, p.Ignore, p.Journal, p.OutboxWriter, p.SkipList,
                              p.Catchup, p.Actor, p.BlobCache, p.Clock));
  return std::make_shared<WorkingTreeWatcher>(std::move(watcher));
}

class AttributionEngine final : public CorrelationEngine {
 public:
  explicit AttributionEngine(std::shared_ptr<correlation::Engine> engine)
      : engine_(std::move(engine)) {}
  void SetOutboxStore(std::shared_ptr<outbox::Store> store) override {
    engine_->SetOutboxStore(std::move(store));
  }
  void SetPollInterval(std::chrono::nanoseconds interval) override {
    engine_->SetPollInterval(interval);
  }
  void Run(const base::Context& ctx) override { engine_->Run(ctx); }
  Status ProcessStreamEvent(const base::Context& ctx, const journal::Entry& entry) override {
    return engine_->ProcessStreamEvent(ctx, entry);
  }
  Status ProcessHintEvent(const base::Context& ctx, const journal::Entry& entry) override {
    return engine_->ProcessHintEvent(ctx, entry);
  }
  CorrelationStats Stats() const override {
    correlation::StatsSnapshot s = engine_->Stats();
    return CorrelationStats{s.Matched, s.Unmatched, s.Conflicts, s.TotalScore};
  }
  void Stop() override { engine_->Stop(); }

 private:
  std::shared_ptr<correlation::Engine> engine_;
};

std::shared_ptr<CorrelationEngine> NewAttributionEngine(const CorrelationEngineParams& p) {
  std::vector<correlation::Option> options{correlation::WithProjectRoot(p.ProjectRoot),
                                           correlation::WithClock(p.Clock)};
  if (p.OnMatch) options.push_back(correlation::WithOnMatch(p.OnMatch));
  return std::make_shared<AttributionEngine>(correlation::NewEngineWithOptions(
      p.Journal, correlation::NewManagerClient(p.CRDT), p.ActiveEpisode, std::move(options)));
}

// The daemon's own client of its socket, for the enrichment service.
class SelfClient final : public SelfRPCClient {
 public:
  explicit SelfClient(const std::string& socket_path)
      : client_(std::make_shared<client::RPCClient>(socket_path)) {}
  Status Connect() override { return client_->Connect(); }

 private:
  std::shared_ptr<client::RPCClient> client_;
};

}  // namespace

// Each package that provides one of these components installs its factory
// here; the start-up never changes for it.
ServiceFactories DefaultFactories() {
  ServiceFactories factories;
  factories.FileWatcher = NewWorkingTreeWatcher;
  factories.Correlation = NewAttributionEngine;
  factories.GitMetadata = NewGitMetadataSync;
  factories.RPC = NewRPCServerFromParams;
  factories.SelfClient = [](const std::string& socket_path) -> std::shared_ptr<SelfRPCClient> {
    return std::make_shared<SelfClient>(socket_path);
  };
  return factories;
}

}  // namespace quirn::service
