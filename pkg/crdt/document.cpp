#include "pkg/crdt/document.h"

#include "pkg/base/path.h"

namespace quirn::crdt {
namespace {

// The engine behind the bridge interface.
class EngineBridge final : public BridgeClient {
 public:
  explicit EngineBridge(std::shared_ptr<automerge::AutomergeEngine> engine)
      : engine_(std::move(engine)) {}
  Result<ValueMap> Call(std::string_view method, const ValueMap& params) override {
    return engine_->Call(method, params);
  }
  Result<ValueMap> CallContext(const base::Context& ctx, std::string_view method,
                               const ValueMap& params) override {
    return engine_->CallContext(ctx, method, params);
  }
  Status FlushEpisodeDocuments(const std::string& episode) override {
    return engine_->FlushEpisodeDocuments(episode);
  }
  Status Shutdown() override { return engine_->Shutdown(); }

 private:
  std::shared_ptr<automerge::AutomergeEngine> engine_;
};

}  // namespace

Manager::Manager(std::unique_ptr<BridgeClient> bridge,
                 std::shared_ptr<automerge::AutomergeEngine> engine, std::string project_root)
    : bridge_(std::move(bridge)),
      engine_(std::move(engine)),
      project_root_(std::move(project_root)),
      agent_session_mappings_(std::make_shared<automerge::AgentSessionMappings>(
          base::path::Join(project_root_, ".quirn"))) {}

Manager::~Manager() = default;

Result<std::shared_ptr<Manager>> NewManagerWithProjectRoot(const std::string& project_root,
                                                           const std::string& storage_path) {
  auto engine = std::make_shared<automerge::AutomergeEngine>(storage_path);
  return std::make_shared<Manager>(std::make_unique<EngineBridge>(engine), engine, project_root);
}

std::string Manager::GetActiveEpisode() const {
  std::shared_lock lock(active_episode_mu_);
  return active_episode_;
}

std::string Manager::DefaultEpisode(const std::string& episode) const {
  if (!episode.empty()) return episode;
  auto active = GetActiveEpisode();
  return active.empty() ? "main" : active;
}

std::shared_ptr<automerge::AutomergeEngine> Manager::GetBridge() const { return engine_; }

}  // namespace quirn::crdt
