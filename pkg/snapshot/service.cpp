/*
 * Creates snapshots and reads them back by passing calls on to the CRDTManager with a resolved
 * episode name. Create captures the current heads, fills in a record and stores it, while the
 * reads ask for one snapshot, a page or a document. The two lookups, by time and by session,
 * search a single page in listing order. The active episode is the one field that changes after
 * construction, and mu_ guards it.
 */
#include "pkg/snapshot/service.h"

#include <mutex>
#include <utility>

#include "pkg/base/uuid.h"
#include "pkg/log/log.h"

namespace quirn::snapshot {
namespace {

constexpr std::string_view kDefaultEpisode = "main";
// The lookups by time and by session read one listing of this many.
constexpr int64_t kLookupListLimit = 100;

log::Logger Logger() { return log::Default().With("component", "snapshot"); }

}  // namespace

Service::Service(std::shared_ptr<CRDTManager> crdt, std::shared_ptr<base::Clock> clock)
    : crdt_(std::move(crdt)), clock_(std::move(clock)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<CRDTManager> crdt,
                                    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<Service>(std::move(crdt), std::move(clock));
}

base::Clock& Service::clock() const { return clock_ ? *clock_ : base::RealClock(); }

void Service::SetActiveEpisode(const std::string& episode) {
  std::unique_lock lock(mu_);
  // An empty name clears the choice, so resolveEpisode falls back to "main" again.
  active_episode_ = episode;
}

// Returns a copy, so the name stays valid after the lock is released, even if SetActiveEpisode
// then changes the field.
std::string Service::resolveEpisode(const std::string& episode) const {
  if (!episode.empty()) return episode;
  std::shared_lock lock(mu_);
  return active_episode_.empty() ? std::string(kDefaultEpisode) : active_episode_;
}

Result<Snapshot> Service::Create(const base::Context& ctx, const CreateOptions& options) {
  // Resolved once and used for capture, record and storage, so a SetActiveEpisode in between
  // cannot split one snapshot over two episodes.
  const std::string episode = resolveEpisode(options.EpisodeName);
  Logger().Info(
      "Creating snapshot",
      {{"episode", episode}, {"trigger", options.TriggerType}, {"sessionId", options.SessionID}});
  auto state = crdt_->SnapshotEpisodeState(ctx, episode);
  if (!state) return Fail(Wrap(state.error(), "failed to capture episode state"));

  // From the captured state only the heads are kept; identity and time are set here. DocumentCount
  // stays 0, even with heads present.
  Snapshot record;
  record.SnapshotID = base::NewUuidString();
  record.EpisodeName = episode;
  record.Timestamp = clock().Now();
  record.TriggerType = options.TriggerType;
  record.SessionID = options.SessionID;
  record.GitCommitSHA = options.GitCommitSHA;
  record.Title = options.Title;
  record.ActorUsername = options.ActorUsername;
  record.ActorHost = options.ActorHost;
  record.DocumentHeads = std::move(state->DocumentHeads);

  if (Status st = crdt_->CreateSnapshot(ctx, episode, record); !st) {
    return Fail(Wrap(st.error(), "failed to persist snapshot"));
  }
  Logger().Info("Snapshot created",
                {{"snapshotId", record.SnapshotID},
                 {"documentCount", static_cast<int64_t>(record.DocumentHeads.size())}});
  return record;
}

Result<Snapshot> Service::Get(const base::Context& ctx, const std::string& snapshot_id) {
  return GetForEpisode(ctx, "", snapshot_id);
}

Result<Snapshot> Service::GetForEpisode(const base::Context& ctx, const std::string& episode,
                                        const std::string& snapshot_id) {
  QUIRN_ASSIGN_OR_RETURN(std::optional<Snapshot> found,
                         crdt_->GetSnapshot(ctx, resolveEpisode(episode), snapshot_id));
  // The store reports a missing snapshot as an empty optional without error; here it becomes an
  // error that names the identifier.
  if (!found) return Failf("snapshot not found: {}", snapshot_id);
  return std::move(*found);
}

Result<SnapshotPage> Service::List(const base::Context& ctx, const ListSnapshotOpts& opts) {
  return ListForEpisode(ctx, "", opts);
}

Result<SnapshotPage> Service::ListForEpisode(const base::Context& ctx, const std::string& episode,
                                             const ListSnapshotOpts& opts) {
  return crdt_->ListSnapshots(ctx, resolveEpisode(episode), opts.Limit, opts.Offset);
}

Result<FileState> Service::GetDocumentAt(const base::Context& ctx, const std::string& snapshot_id,
                                         const std::string& file_path) {
  return crdt_->GetDocumentAtSnapshot(ctx, resolveEpisode(""), snapshot_id, file_path);
}

Result<Snapshot> Service::GetSnapshotBefore(const base::Context& ctx, base::Time t) {
  QUIRN_ASSIGN_OR_RETURN(SnapshotPage page,
                         crdt_->ListSnapshots(ctx, resolveEpisode(""), kLookupListLimit, 0));
  for (Snapshot& s : page.Snapshots) {
    // With listed times 30, 20 and 10 and t = 20, the first two are passed over and 10 is
    // returned. The first match wins, so the closest earlier snapshot comes back as long as the
    // listing runs newest first.
    if (s.Timestamp < t) return std::move(s);
  }
  return Failf("no snapshot found before {}", base::FormatRFC3339(t));
}

Result<Snapshot> Service::GetSnapshotForSession(const base::Context& ctx,
                                                const std::string& session_id) {
  QUIRN_ASSIGN_OR_RETURN(SnapshotPage page,
                         crdt_->ListSnapshots(ctx, resolveEpisode(""), kLookupListLimit, 0));
  for (Snapshot& s : page.Snapshots) {
    if (s.SessionID == session_id) return std::move(s);
  }
  return Failf("no snapshot found for session {}", session_id);
}

}  // namespace quirn::snapshot
