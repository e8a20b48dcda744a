// The snapshot service: creates snapshots of an episode's documents and reads
// them back. The documents and the stored snapshots live in the document
// store, reached through CRDTManager (met by crdt::Manager).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/snapshot/snapshot.h"

namespace quirn::snapshot {

class CRDTManager {
 public:
  virtual ~CRDTManager() = default;
  virtual Status CreateSnapshot(const base::Context& ctx, const std::string& episode,
                                const Snapshot& s) = 0;
  virtual Result<FileState> GetDocumentAtSnapshot(const base::Context& ctx,
                                                  const std::string& episode,
                                                  const std::string& snapshot_id,
                                                  const std::string& file_path) = 0;
  // None, without error, when the snapshot is not stored.
  virtual Result<std::optional<Snapshot>> GetSnapshot(const base::Context& ctx,
                                                      const std::string& episode,
                                                      const std::string& snapshot_id) = 0;
  // A limit of 0 or less means 50.
  virtual Result<SnapshotPage> ListSnapshots(const base::Context& ctx, const std::string& episode,
                                             int64_t limit, int64_t offset) = 0;
  // The current heads of every document of the episode.
  virtual Result<Snapshot> SnapshotEpisodeState(const base::Context& ctx,
                                                const std::string& episode) = 0;
};

// What the automatic triggers need of the service.
class SnapshotCreator {
 public:
  virtual ~SnapshotCreator() = default;
  virtual Result<Snapshot> Create(const base::Context& ctx, const CreateOptions& options) = 0;
  virtual void SetActiveEpisode(const std::string& episode) = 0;
};

// Every operation works in the episode it is given, else the active one,
// else "main". Safe to call from several tasks at once.
class Service : public SnapshotCreator {
 public:
  // `clock` stamps new snapshots; null means the real clock.
  explicit Service(std::shared_ptr<CRDTManager> crdt, std::shared_ptr<base::Clock> clock = nullptr);

  void SetActiveEpisode(const std::string& episode) override;
  Result<Snapshot> Create(const base::Context& ctx, const CreateOptions& options) override;
  Result<Snapshot> Get(const base::Context& ctx, const std::string& snapshot_id);
  Result<Snapshot> GetForEpisode(const base::Context& ctx, const std::string& episode,
                                 const std::string& snapshot_id);
  Result<SnapshotPage> List(const base::Context& ctx, const ListSnapshotOpts& opts);
  Result<SnapshotPage> ListForEpisode(const base::Context& ctx, const std::string& episode,
                                      const ListSnapshotOpts& opts);
  Result<FileState> GetDocumentAt(const base::Context& ctx, const std::string& snapshot_id,
                                  const std::string& file_path);
  // The first of the 100 first-listed snapshots strictly older than `t`.
  Result<Snapshot> GetSnapshotBefore(const base::Context& ctx, base::Time t);
  // The first of the 100 first-listed snapshots of the session (an empty id
  // matches snapshots without a session).
  Result<Snapshot> GetSnapshotForSession(const base::Context& ctx, const std::string& session_id);

 private:
  std::string resolveEpisode(const std::string& episode) const;
  base::Clock& clock() const;

  std::shared_ptr<CRDTManager> crdt_;
  std::shared_ptr<base::Clock> clock_;
  mutable std::shared_mutex mu_;  // guards active_episode_
  std::string active_episode_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<CRDTManager> crdt,
                                    std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace quirn::snapshot
