// The RPC methods' view of the service manager.
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/path.h"
#include "pkg/journal/entry.h"
#include "pkg/service/manager.h"
#include "pkg/service/rpc_server.h"

namespace quirn::service {
namespace {

constexpr std::string_view kRemoteSchemes[] = {"quirn://", "ambrel://"};

class ManagerRPCDaemon final : public RPCDaemon {
 public:
  explicit ManagerRPCDaemon(Manager* manager) : m_(manager) {}

  std::string ActiveEpisode() override { return m_->ActiveEpisode(); }
  std::shared_ptr<journal::Journal> Journal() override { return m_->Journal(); }
  GitMethodDeps GitDeps() override { return GitMethodDepsFrom(*m_); }
  Result<std::unique_ptr<journal::RebuildRun>> RebuildCRDT(
      const base::Context& ctx, const journal::RebuildOptions& options) override {
    return m_->RebuildCRDT(ctx, options);
  }

  // TODO(issue-30 merge): forward to the manager's own status once it has
  // one; until then the parts the methods here can read themselves.
  base::json::OrderedJson GetStatus() override {
    base::json::OrderedJson s = base::json::OrderedJson::object();
    s["running"] = true;
    s["projectRoot"] = m_->ProjectRoot();
    const std::string episode = m_->RunningEpisode();
    if (m_->EpisodeManager()) {
      s["episode"]["active"] = episode;
      s["journal"]["path"] =
          base::path::Join(m_->ProjectRoot(), ".quirn/episodes/" + episode + "/db/journal.db");
    } else {
      s["journal"]["path"] = base::path::Join(m_->ProjectRoot(), ".quirn/db/journal.db");
    }
    if (auto engine = m_->Correlation()) {
      service::CorrelationStats c = engine->Stats();
      base::json::OrderedJson corr = base::json::OrderedJson::object();
      corr["matched"] = c.Matched;
      corr["unmatched"] = c.Unmatched;
      s["correlation"] = std::move(corr);
    }
    return s;
  }

  Result<CorrelationStatsSnapshot> CorrelationStats(const base::Context& ctx) override {
    CorrelationStatsSnapshot s;
    if (auto engine = m_->Correlation()) {
      service::CorrelationStats c = engine->Stats();
      s.Matched = c.Matched;
      s.Unmatched = c.Unmatched;
      s.Conflicts = c.Conflicts;
      s.TotalScore = c.TotalScore;
      s.EngineAvailable = true;
    }
    if (s.Matched > 0) s.AverageScore = static_cast<double>(s.TotalScore) / s.Matched;
    if (auto journal = m_->Journal()) {
      journal::Filter f;
      f.Source = std::string(journal::kSourceFilesystem);
      f.Matched = false;
      f.Processed = false;
      auto n = journal->Count(ctx, f);
      if (!n) return Fail(Wrap(n.error(), "count unmatched events"));
      s.Backlog = *n;
    }
    return s;
  }

  // TODO(issue-30 merge): the manager's GetRemoteStatus.
  Result<RemoteStatus> GetRemoteStatus() override {
    const RemoteConfig& remote = m_->GetConfig().Remote;
    if (!remote.Enabled) return RemoteStatus{};
    if (auto sync = m_->Remote()) return sync->GetStatus();
    RemoteStatus status;
    status.Enabled = true;
    status.URL = remote.URL;
    status.State = "not_initialized";
    return status;
  }

  // TODO(issue-30 merge): the manager's EnableRemoteSync / DisableRemoteSync.
  Status EnableRemoteSync(const std::string& url, std::optional<int64_t>) override {
    bool valid = false;
    for (std::string_view scheme : kRemoteSchemes) valid |= url.starts_with(scheme);
    if (!valid) return Fail("invalid URL scheme: must start with 'quirn://'");
    return Fail("remote sync switching is not available in this build");
  }
  Status DisableRemoteSync() override {
    return Fail("remote sync switching is not available in this build");
  }

 private:
  Manager* m_;
};

}  // namespace

std::shared_ptr<RPCDaemon> NewManagerRPCDaemon(Manager* manager) {
  return std::make_shared<ManagerRPCDaemon>(manager);
}

}  // namespace quirn::service
