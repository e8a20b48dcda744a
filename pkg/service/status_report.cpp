// The daemon's status report and the correlation statistics: read-only,
// built from handles copied under the read lock, every component query
// bounded so one that hangs cannot hold the report.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/buildinfo/buildinfo.h"
#include "pkg/base/duration.h"
#include "pkg/base/files.h"
#include "pkg/base/path.h"
#include "pkg/base/time.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

using base::json::Json;

// Limits each context made for the report, and is also the wait Bounded falls back on when its
// context has no deadline.
constexpr auto kStatusDeadline = std::chrono::milliseconds(200);
// Bounded returns this when its wait runs out while the context itself reports no error.
inline const ErrorKind ErrNoAnswer{"context deadline exceeded"};

// Runs `call(ctx)` on a task of its own and waits for it until `ctx` ends; a
// call that ignores its context is left to finish in the background, holding
// what it captured, and the caller gets the deadline error.
template <typename T, typename F>
Result<T> Bounded(const base::Context& ctx, F call) {
  // Shared between this frame and the thread, because the thread may set its value after the
  // caller has given up and returned. A promise living only on this stack would be gone by then.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  std::future<Result<T>> answer = promise->get_future();
  // Detached, since joining would make the caller wait for a hung call after all. For the same
  // reason the callable must own what it uses: the callers capture shared pointers by value, not
  // references to locals.
  std::thread([promise, ctx, call = std::move(call)]() mutable {
    promise->set_value(call(ctx));
  }).detach();
  const auto deadline = ctx.Deadline().value_or(std::chrono::steady_clock::now() + kStatusDeadline);
  if (answer.wait_until(deadline) != std::future_status::ready) {
    // The context's own error is preferred, so that the caller sees why it ended.
    if (Status err = ctx.Err(); !err) return Fail(err.error());
    return Fail(ErrNoAnswer);
  }
  return answer.get();
}

std::string RFC3339(base::Time t) { return base::FormatRFC3339Local(t); }

// The first argument of this process's command line, as it was started.
std::string BinaryPathHint() {
  // Arguments in this file are separated by NUL bytes, so cutting at the first one leaves the
  // program's own. Without a NUL, find gives npos and the whole text is kept; where the file
  // cannot be read, the hint is empty.
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline) return "";
  return cmdline->substr(0, cmdline->find('\0'));
}

Json WatcherValues(const WatcherStats& stats, base::Time now) {
  Json values = Json::object();
  values["filesWatched"] = stats.FilesWatched;
  values["changesTracked"] = stats.ChangesTracked;
  // A start time that was never set counts as zero elapsed, instead of the whole span since the
  // zero time. The floor below then drops the fraction, so 29.9 seconds reads as 29.
  auto elapsed = base::IsZero(stats.StartTime)
                     ? std::chrono::nanoseconds(0)
                     : std::chrono::duration_cast<std::chrono::nanoseconds>(now - stats.StartTime);
  // Whole seconds: "29s", "1h2m3s", never nine fractional digits.
  values["uptime"] = base::FormatDuration(std::chrono::floor<std::chrono::seconds>(elapsed));
  return values;
}

}  // namespace

// Store must not be null, registry may be. A failure is reported through *error with a null Json;
// success leaves *error untouched, so the caller has to pass in an empty string and test that.
Json Manager::outboxStatus(const std::shared_ptr<outbox::Store>& store,
                           const std::shared_ptr<outbox::Registry>& registry, std::string* error) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStatusDeadline);
  auto status = Bounded<outbox::StoreStatus>(
      ctx, [store](const base::Context& c) { return store->GetStatus(c); });
  // By now the answer has arrived or been given up. Cancelling also signals a query still running
  // in the background that nobody waits for it.
  cancel();
  if (!status) {
    *error = status.error().message();
    return Json();
  }
  Json out = Json::object();
  out["enabled"] = status->Enabled;
  out["workerCount"] = status->WorkerCount;
  out["activeWorkers"] = status->ActiveWorkers;
  out["pending"] = status->Pending;
  // Without a registry the two counts are left out, not reported as zero.
  if (registry) {
    out["durableSubscribers"] = static_cast<int64_t>(registry->DurableCount());
    out["ephemeralSubscribers"] = static_cast<int64_t>(registry->EphemeralCount());
  }
  if (!status->LastError.empty()) {
    out["lastError"] = status->LastError;
    if (!base::IsZero(status->LastErrorAt)) out["lastErrorAt"] = RFC3339(status->LastErrorAt);
  }
  return out;
}

// A failed query does not fail the report: it becomes episodesError or cursorError beside the
// fields that could be filled. Journal may be null, in which case no cursor is reported.
Json Manager::remoteStatusInfo(const std::shared_ptr<journal::SQLiteJournal>& journal) {
  // Takes the read lock itself: never called with it held.
  RemoteStatus status = GetRemoteStatus();
  std::shared_ptr<RemoteSync> sync = remote_sync_.Get();
  Json out = Json::object();
  out["enabled"] = status.Enabled;
  out["state"] = status.State;
  out["connected"] = status.Connected;
  if (!status.URL.empty()) out["url"] = status.URL;
  if (!base::IsZero(status.LastConnectAt)) out["lastConnectAt"] = RFC3339(status.LastConnectAt);
  if (!status.Error.empty()) out["error"] = status.Error;

  // One context serves both queries below, so they share a single deadline: a catalog that takes
  // 150 ms of the 200 leaves the cursor about 50.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStatusDeadline);
  if (sync) {
    auto catalog = Bounded<std::vector<EpisodeCatalogEntry>>(
        ctx, [sync](const base::Context& c) { return sync->EpisodeCatalog(c); });
    // A failed catalog and an empty one differ in the output: the first gives episodesError, the
    // second no field.
    if (!catalog) {
      out["episodesError"] = catalog.error().message();
    } else if (!catalog->empty()) {
      Json episodes = Json::array();
      for (const EpisodeCatalogEntry& e : *catalog) {
        Json entry = Json::object();
        entry["name"] = e.Name;
        if (!e.ParentEpisode.empty()) entry["parentEpisode"] = e.ParentEpisode;
        if (!e.Status.empty()) entry["status"] = e.Status;
        episodes.push_back(std::move(entry));
      }
      out["episodes"] = std::move(episodes);
    }
  }
  if (journal) {
    auto cursor = Bounded<int64_t>(ctx, [journal](const base::Context& c) {
      return journal->GetRemoteCursor(c, "remote-sync.default");
    });
    if (cursor) {
      out["lastCursor"] = *cursor;
    } else {
      out["cursorError"] = cursor.error().message();
    }
  }
  cancel();
  return out;
}

// Builds the report section by section from whichever components exist; a missing one drops its
// section or is shown as disabled, so callers must treat most fields as optional.
Json Manager::GetStatus() {
  std::shared_ptr<episode::Manager> episodes;
  std::string active;
  std::shared_ptr<journal::SQLiteJournal> journal;
  std::shared_ptr<EpisodeFileWatcher> watcher;
  std::shared_ptr<crdt::Manager> crdt;
  std::shared_ptr<outbox::Store> store;
  std::shared_ptr<outbox::Registry> registry;
  std::shared_ptr<CorrelationEngine> correlation;
  std::shared_ptr<IgnoreManager> ignore;
  {
    // The copied shared pointers keep the components alive after the lock is released. It has to
    // be released before the queries: they may be slow, and remoteStatusInfo takes the read lock
    // again on this same thread.
    std::shared_lock lock(mu_);
    ignore = ignore_mgr_.Get();
    episodes = episode_mgr_.Get();
    active = RunningEpisode();
    journal = journal_.Get();
    watcher = watcher_.Get();
    crdt = crdt_manager_.Get();
    store = outbox_store_.Get();
    registry = outbox_registry_.Get();
    correlation = correlation_.Get();
  }

  Json status = Json::object();
  status["running"] = true;
  status["projectRoot"] = project_root_;
  if (episodes) status["episode"] = Json{{"active", active}};
  // Without an episode manager there is no episode path to ask for, so the project's fixed journal
  // location is reported.
  status["journal"] =
      Json{{"path", episodes ? episodes->GetJournalPath(active)
                             : base::path::Join(project_root_, ".quirn/db/journal.db")}};
  Json stats = Json::object();
  if (watcher) {
    // Assigned to "watcher" as a copy, so the file counts added to stats further down appear only
    // under "stats".
    stats = WatcherValues(watcher->GetStats(), clock().Now());
    status["watcher"] = stats;
  }
  if (crdt) {
    // A failed count leaves the field out, so a reader does not mistake it for zero files.
    if (auto tracked = crdt->CountDocumentPaths(active)) stats["filesTracked"] = *tracked;
  }
  // Files the record cannot hold, so the user learns why they have no
  // history.
  if (const size_t unrecordable = ignore ? ignore->UnrecordablePaths() : 0; unrecordable > 0) {
    stats["filesNotRecorded"] = static_cast<int64_t>(unrecordable);
    stats["filesNotRecordedReason"] = std::string(IgnoreManager::kUnrecordableReason);
  }
  // Stats can be filled without a watcher, for example by the tracked count alone; it is left out
  // only when nothing contributed.
  if (!stats.empty()) status["stats"] = std::move(stats);
  // Merges of edits made on two machines to the same lines, which may hold
  // text neither wrote: listed so the user looks at them.
  if (crdt) {
    // Both a failed listing and an empty one leave sameLineEdits out.
    if (auto listed = crdt->ListSameLineConflicts(active); listed && !listed->empty()) {
      Json files = Json::array();
      for (const auto& c : *listed) {
        files.push_back(Json{{"filePath", c.FilePath},
                             {"documentId", c.DocumentID},
                             {"detectedAt", c.DetectedAt},
                             {"regions", c.Regions}});
      }
      status["sameLineEdits"] = std::move(files);
    }
  }
  // So the user learns why exchanges get no decision card.
  if (enricher_.Get()) {
    const bool llm = llmConfigured();
    status["llm"] = Json{{"enabled", llm}};
    if (!llm) status["llm"]["notice"] = std::string(kLLMOffNotice);
  }

  // One read of the outbox serves both reports; the document manager's
  // leaves out the subscriber counts.
  std::string outbox_error;
  // Without a store the error text stays empty as well, so the branches below test the store
  // first.
  Json outbox = store ? outboxStatus(store, registry, &outbox_error) : Json();
  if (store) {
    // The value is copied here, which lets the code below erase fields from outbox and then move
    // it without touching this section.
    status["outbox"] =
        outbox_error.empty() ? outbox : Json{{"enabled", true}, {"error", outbox_error}};
  }

  Json automerge = Json::object();
  automerge["enabled"] = crdt != nullptr;
  automerge["mode"] = "synchronous";
  if (!store) {
    automerge["outbox"] = "disabled";
  } else if (outbox_error.empty()) {
    // Erasing a key that is not there does nothing, so this also holds when no registry supplied
    // the counts.
    outbox.erase("durableSubscribers");
    outbox.erase("ephemeralSubscribers");
    automerge["outbox"] = std::move(outbox);
  } else {
    automerge["outboxError"] = outbox_error;
  }
  status["automerge"] = std::move(automerge);
  status["remote"] = remoteStatusInfo(journal);

  if (correlation) {
    service::CorrelationStats counters = correlation->Stats();
    status["correlation"] = Json{{"matched", counters.Matched}, {"unmatched", counters.Unmatched}};
  }
  status["build"] = Json{{"version", buildinfo::Version()},
                         {"gitSHA", buildinfo::GitCommit()},
                         {"buildDate", buildinfo::BuildDate()},
                         {"projectRoot", project_root_},
                         {"binaryPathHint", BinaryPathHint()}};
  return status;
}

// Returns the counters together with a Status, so a failed backlog count still delivers what the
// engine supplied. The count runs under the caller's context, not one made here.
std::pair<CorrelationSnapshot, Status> Manager::CorrelationStats(const base::Context& ctx) {
  std::shared_ptr<CorrelationEngine> correlation;
  std::shared_ptr<journal::SQLiteJournal> journal;
  {
    std::shared_lock lock(mu_);
    correlation = correlation_.Get();
    journal = journal_.Get();
  }
  CorrelationSnapshot snapshot;
  if (correlation) {
    service::CorrelationStats counters = correlation->Stats();
    snapshot.Matched = counters.Matched;
    snapshot.Unmatched = counters.Unmatched;
    snapshot.Conflicts = counters.Conflicts;
    snapshot.TotalScore = counters.TotalScore;
    snapshot.EngineAvailable = true;
    // Guards the division when nothing has matched yet. The casts make it a floating-point
    // division: a total of 7 over 2 matches gives 3.5.
    if (snapshot.Matched > 0) {
      snapshot.AverageScore =
          static_cast<double>(snapshot.TotalScore) / static_cast<double>(snapshot.Matched);
    }
  }
  if (journal) {
    // The backlog is the number of filesystem events that are neither matched nor processed.
    journal::Filter filter;
    filter.Source = "filesystem";
    filter.Matched = false;
    filter.Processed = false;
    auto backlog = journal->Count(ctx, filter);
    // Backlog has not been assigned at this point, so the caller must check the Status before
    // using it.
    if (!backlog) return {snapshot, Fail(Wrap(backlog.error(), "count unmatched events"))};
    snapshot.Backlog = *backlog;
  }
  return {snapshot, Ok()};
}

}  // namespace quirn::service
