// The RPC methods' view of the service manager.
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "pkg/service/manager.h"
#include "pkg/service/rpc/rpc_server.h"
#include "pkg/service/timeline/timeline_service.h"

namespace quirn::service {

// Adapts a service manager to the daemon interface that the RPC methods call. NewManagerRPCDaemon
// wraps a raw manager pointer in a file-local adapter and hands it out as the interface, so
// callers never see the manager itself. Each call asks the manager afresh and the adapter caches
// nothing between calls. Most calls pass straight through; the baseline, status and correlation
// calls also reshape what the manager returns. The git dependencies are built by a function
// outside the unnamed namespace, so code in other files can use it without an adapter.
GitMethodDeps GitMethodDepsFrom(const Manager& manager) {
  return GitMethodDeps{.ProjectRoot = manager.ProjectRoot(),
                       .Journal = manager.Journal(),
                       .GitMetadata = manager.GitMetadata()};
}

namespace {

// Its only state is the manager pointer, so two adapters on one manager behave alike. A method
// added here should stay a plain forward unless the RPC side needs another type.
class ManagerRPCDaemon final : public RPCDaemon {
 public:
  explicit ManagerRPCDaemon(Manager* manager) : m_(manager) {}

  std::string ActiveEpisode() override { return m_->ActiveEpisode(); }
  std::shared_ptr<journal::Journal> Journal() override { return m_->Journal(); }
  GitMethodDeps GitDeps() override { return GitMethodDepsFrom(*m_); }
  std::shared_ptr<RestoreHelper> Restore() override { return m_->Restore(); }
  std::shared_ptr<types::Timeline> Timeline() override { return m_->Timeline(); }
  std::vector<AppliedTreeWrite> MaterializeAfterIntegrate(
      const std::string& episode, const std::vector<AppliedTreeChange>& changes) override {
    return m_->MaterializeAfterIntegrate(episode, changes);
  }
  TreePreview PreviewIntegrateTree(const std::string& episode,
                                   const std::vector<AppliedTreeChange>& changes) override {
    return m_->PreviewIntegrateTree(episode, changes);
  }
  Result<TreePreview> PreviewSwitch(const base::Context& ctx, const std::string& next) override {
    return m_->PreviewSwitch(ctx, next);
  }
  // Reads the config on every call, so the adapter holds no copy of the setting that could fall
  // behind the manager's.
  bool MaterializerDisabled() override { return m_->GetConfig().DisableMaterializer; }
  std::string ProjectRoot() override { return m_->ProjectRoot(); }
  std::shared_ptr<AskService> Ask() override { return m_->Ask(); }
  std::shared_ptr<LLMClientFactory> LLMFactory() override { return m_->LLMFactory(); }
  std::string ProjectAnthropicModel() override { return m_->GetConfig().LLM.AnthropicModel; }
  std::shared_ptr<enrichment::SessionHistoryReader> Sessions() override { return m_->Sessions(); }
  std::shared_ptr<AmbrelDB> SideDatabase() override { return m_->SideDatabase(); }
  std::shared_ptr<digest::Analyzer> DigestAnalyzer() override { return m_->DigestAnalyzer(); }
  Result<ProjectState> GetProjectStateAtExchange(const base::Context& ctx,
                                                 const std::string& exchange_id) override {
    return m_->GetProjectStateAtExchange(ctx, exchange_id);
  }
  Result<ProjectState> GetProjectStateAtTime(const base::Context& ctx, base::Time at) override {
    return m_->GetProjectStateAtTime(ctx, at);
  }
  Status CreateEpisodeFromExchange(const base::Context& ctx, const std::string& exchange_id,
                                   const std::string& name,
                                   const std::string& description) override {
    return m_->CreateEpisodeFromExchange(ctx, exchange_id, name, description);
  }
  // Builds a new bundle for each call. HasVersions starts null and stays null when there is no
  // document manager or when the listing fails; a failed listing is not reported, and the other
  // fields are still returned. Code that uses the bundle has to test HasVersions before calling
  // it.
  BaselineDeps Baseline() override {
    BaselineDeps deps{.ProjectRoot = m_->ProjectRoot(),
                      .Journal = m_->Journal(),
                      .Writer = m_->JournalWriter(),
                      .BlobCache = m_->BlobCache(),
                      .HasVersions = nullptr,
                      .UploadBlob = m_->BaselineBlobUploader()};
    // The files that have a document have a version already; read once.
    if (auto crdt = m_->CRDTManager()) {
      // Lists the episode that is active at this moment; a later switch of episode does not change
      // a bundle already handed out.
      if (auto paths = crdt->ListDocumentPaths(m_->ActiveEpisode())) {
        // Held by shared pointer so that copies of the function share one set and keep it alive
        // after this method returns. The set is a snapshot: with documents a.go and b.go,
        // HasVersions("a.go") is true and HasVersions("c.go") is false, even if c.go gets a
        // document later.
        auto known = std::make_shared<std::unordered_set<std::string>>(paths->begin(), paths->end());
        deps.HasVersions = [known](const std::string& path) { return known->contains(path); };
      }
    }
    return deps;
  }
  std::shared_ptr<episode::Manager> EpisodeManager() override { return m_->EpisodeManager(); }
  Status SetActiveEpisode(const base::Context& ctx, const std::string& name) override {
    return m_->SetActiveEpisode(ctx, name);
  }
  Status CreateEpisode(const base::Context& ctx, const std::string& name, const std::string& from,
                       const std::string& description) override {
    return m_->CreateEpisode(ctx, name, from, description);
  }
  Status ArchiveEpisode(const base::Context& ctx, const std::string& name) override {
    return m_->ArchiveEpisode(ctx, name);
  }
  Result<std::unique_ptr<journal::RebuildRun>> RebuildCRDT(
      const base::Context& ctx, const journal::RebuildOptions& options) override {
    return m_->RebuildCRDT(ctx, options);
  }

  base::json::OrderedJson GetStatus() override {
    // Converts between two JSON types by way of text: the manager's status is dumped and parsed
    // again as OrderedJson.
    return base::json::OrderedJson::parse(m_->GetStatus().dump());
  }

  Result<CorrelationStatsSnapshot> CorrelationStats(const base::Context& ctx) override {
    // The manager returns the counts and a status as a pair. The status is tested first, and on
    // failure the counts are dropped and only the error is passed on.
    auto [c, st] = m_->CorrelationStats(ctx);
    if (!st) return Fail(st.error());
    // Copied field by field, so a counter added to the manager's result reaches the RPC methods
    // only once it is added here too.
    return CorrelationStatsSnapshot{.Matched = c.Matched,
                                    .Unmatched = c.Unmatched,
                                    .Conflicts = c.Conflicts,
                                    .TotalScore = c.TotalScore,
                                    .AverageScore = c.AverageScore,
                                    .Backlog = c.Backlog,
                                    .EngineAvailable = c.EngineAvailable};
  }

  Result<RemoteStatus> GetRemoteStatus() override { return m_->GetRemoteStatus(); }
  Status EnableRemoteSync(const std::string& url, std::optional<int64_t> port) override {
    return m_->EnableRemoteSync(url, port);
  }
  Status DisableRemoteSync() override { return m_->DisableRemoteSync(); }

 private:
  // Not owned and not checked for null: it must point to a manager that outlives every shared
  // reference to this adapter.
  Manager* m_;
};

}  // namespace

// The returned pointer owns the adapter alone; releasing the last reference leaves the manager
// running.
std::shared_ptr<RPCDaemon> NewManagerRPCDaemon(Manager* manager) {
  return std::make_shared<ManagerRPCDaemon>(manager);
}

}  // namespace quirn::service
