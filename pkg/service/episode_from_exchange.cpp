// The project state at an exchange for the service manager's episodes, and
// a new episode seeded with the project as it stood at an exchange.
#include <memory>
#include <string>

#include "pkg/base/strings.h"
#include "pkg/log/log.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

// Answers what the project looked like at an exchange or a moment, and builds a new episode from
// such a state. Creation first finds the episode that holds the exchange, then computes the state
// there, then creates the target episode and replays each remaining file's history into it. Both
// lookups come before the creation, so an unknown exchange or a state that cannot be computed
// leaves no new episode behind. Every path needs the document manager and fails with an error when
// it is absent.
log::Logger FromExchangeLog() { return log::Default().With("component", "episode_from_exchange"); }

}  // namespace

Result<ProjectState> Manager::GetProjectStateAtExchange(const base::Context& ctx,
                                                        const std::string& exchange_id) {
  return GetProjectStateAtExchangeForEpisode(ctx, ActiveEpisode(), exchange_id);
}

// The local shared pointer keeps the document manager alive for the whole call, even if a stop
// takes it out of the member meanwhile. With no active episode the main one is read.
Result<ProjectState> Manager::GetProjectStateAtTime(const base::Context& ctx, base::Time at) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!crdt) return Fail("CRDT manager not initialised");
  const std::string episode = ActiveEpisode();
  return getProjectStateAtTime(
      ctx, *crdt, episode.empty() ? std::string(episode::kMainEpisode) : episode, at);
}

// Reads the named episode, whether or not it is the active one; an empty name means the main
// episode.
Result<ProjectState> Manager::GetProjectStateAtExchangeForEpisode(const base::Context& ctx,
                                                                  const std::string& episode,
                                                                  const std::string& exchange_id) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!crdt) return Fail("CRDT manager not initialised");
  const std::string name = episode.empty() ? std::string(episode::kMainEpisode) : episode;
  return getProjectStateAtExchange(ctx, *crdt, name, exchange_id);
}

// Looks in the active episode first and then in the others in list order, and the first hit wins.
// An exchange present in several episodes therefore resolves to the active one if it is there.
Result<std::string> Manager::resolveExchangeEpisode(const base::Context& ctx,
                                                    const std::string& exchange_id) {
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  std::shared_ptr<episode::Manager> episodes = episode_mgr_.Get();
  if (!crdt || !episodes) return Fail("episodes not enabled");
  log::Logger logger = FromExchangeLog();
  const std::string active = ActiveEpisode();
  if (!active.empty()) {
    auto found = crdt->GetExchange(active, exchange_id);
    // Two layers: an error means the episode could not be read, an empty optional that it lacks
    // the exchange. Neither ends the search, so one unreadable episode does not hide a hit in
    // another.
    if (!found) {
      logger.Warn("Failed to check exchange in active episode",
                  {{"episode", active}, {"error", found.error()}});
    } else if (found->has_value()) {
      return active;
    }
  }
  auto list = episodes->List(ctx, std::nullopt);
  // Unlike a single unreadable episode, a failed listing ends the search, since there is nothing
  // left to go through.
  if (!list) return Fail(Wrap(list.error(), "list episodes"));
  for (const episode::Metadata& m : *list) {
    // Already checked above, and a failed read there is not tried again.
    if (m.Name == active) continue;
    auto found = crdt->GetExchange(m.Name, exchange_id);
    if (!found) {
      logger.Warn("Failed to check episode for exchange",
                  {{"episode", m.Name}, {"error", found.error()}});
      continue;
    }
    if (found->has_value()) return m.Name;
  }
  return Failf("exchange {} not found in any episode", exchange_id);
}

Status Manager::CreateEpisodeFromExchange(const base::Context& ctx, const std::string& exchange_id,
                                          const std::string& name, const std::string& description) {
  log::Logger logger = FromExchangeLog();
  logger.Info("Starting episode creation from exchange",
              {{"exchangeID", exchange_id}, {"episodeName", name}, {"description", description}});
  if (exchange_id.empty()) {
    logger.Error("Exchange ID is required");
    return Fail("exchange ID is required");
  }
  if (name.empty()) {
    logger.Error("Episode name is required");
    return Fail("episode name is required");
  }
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!crdt || !episode_mgr_.Get()) {
    logger.Error("Episodes or CRDT manager not initialised");
    return Fail("episodes not enabled");
  }

  auto source = resolveExchangeEpisode(ctx, exchange_id);
  if (!source) {
    logger.Error("Failed to resolve source episode",
                 {{"exchangeID", exchange_id}, {"error", source.error()}});
    return Fail(source.error());
  }
  logger.Info("Resolved exchange source episode",
              {{"exchangeID", exchange_id}, {"sourceEpisode", *source}});

  logger.Info("Fetching project state at exchange",
              {{"exchangeID", exchange_id}, {"episode", *source}});
  // The state is taken from the resolved source, which need not be the active episode. Its
  // timestamp and file versions are handed to the replay below.
  auto state = GetProjectStateAtExchangeForEpisode(ctx, *source, exchange_id);
  if (!state) {
    logger.Error("Failed to get project state at exchange",
                 {{"exchangeID", exchange_id}, {"episode", *source}, {"error", state.error()}});
    return Fail(Wrap(state.error(), "get project state at exchange"));
  }
  logger.Info("Project state retrieved",
              {{"exchangeID", exchange_id},
               {"episode", *source},
               {"totalFiles", static_cast<int64_t>(state->Files.size())},
               {"timestamp", base::FormatRFC3339Nano(state->Timestamp)}});

  if (Status created = CreateEpisode(ctx, name, "", description); !created) {
    logger.Error("Failed to create episode", {{"episodeName", name}, {"error", created.error()}});
    return Fail(Wrap(created.error(), "create episode"));
  }
  logger.Info("Episode directories created", {{"episode", name}});

  // The episode is recorded under its trimmed name; its documents go there.
  const std::string target(base::TrimSpace(name));
  int64_t seeded = 0;
  for (const FileState& file : state->Files) {
    // A file whose last change up to the exchange was a deletion is not part of the project then;
    // both spellings of the type are accepted. With three files in the state and one of them
    // deleted, totalFiles is logged as 3 and seededFiles as 2.
    if (file.Path.empty() || file.ChangeType == "delete" || file.ChangeType == "deleted") continue;
    Status replayed = replayFileHistoryToEpisode(ctx, *crdt, *source, target, file.Path,
                                                 file.Version, exchange_id, state->Timestamp);
    // The first failed replay ends the call with its error, and the files after it are not seeded.
    if (!replayed) {
      logger.Error("Failed to replay file history",
                   {{"path", file.Path}, {"error", replayed.error()}});
      return replayed;
    }
    ++seeded;
  }
  logger.Info("Episode created from exchange", {{"episode", name},
                                                {"sourceEpisode", *source},
                                                {"exchange", exchange_id},
                                                {"seededFiles", seeded},
                                                {"description", description}});
  return Ok();
}

}  // namespace quirn::service
