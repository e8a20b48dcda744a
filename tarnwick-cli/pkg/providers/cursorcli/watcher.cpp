/*
 * Polls a project's directory of Cursor sessions and hands a session on when the number of blobs
 * in its store.db has grown. Start spawns one task, which first waits for the directory if need be
 * and then runs checkForChanges once per interval. Each check compares a session's count with
 * last_counts_, and for a grown one reads the records, converts them, stores the count and
 * delivers the result. SetInitialState belongs before Start, since it sets the counts that the
 * first check compares with. Stop runs one last check, then ends the polling and waits for
 * deliveries.
 */
#include "tarnwick-cli/pkg/providers/cursorcli/watcher.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pkg/base/path.h"
#include "pkg/log/log.h"
#include "tarnwick-cli/pkg/providers/cursorcli/debug_output.h"
#include "tarnwick-cli/pkg/providers/cursorcli/store.h"

namespace tarnwick::cursorcli {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kComponent = "cursorcli";

}  // namespace

quirn::Result<std::unique_ptr<CursorWatcher>> NewCursorWatcher(std::string project_path,
                                                               bool debug_raw,
                                                               spi::SessionCallback callback,
                                                               WatchOptions options) {
  // Looked up while project_path is still intact, as it is moved into the watcher below. Start
  // copes with a directory that is not there yet.
  quirn::Result<std::string> hash_dir = GetProjectHashDir(project_path);
  if (!hash_dir) {
    return quirn::Fail(quirn::Wrap(hash_dir.error(), "failed to get project hash directory"));
  }
  return std::unique_ptr<CursorWatcher>(new CursorWatcher(
      std::move(project_path), std::move(*hash_dir), debug_raw, std::move(callback), options));
}

// ts_cache_ is built from clock_, and members are initialised in the order of their declaration,
// so clock_ has to be declared before it. Without a clock in options the real one is used.
CursorWatcher::CursorWatcher(std::string project_path, std::string hash_dir, bool debug_raw,
                             spi::SessionCallback callback, WatchOptions options)
    : project_path_(std::move(project_path)),
      hash_dir_(std::move(hash_dir)),
      debug_raw_(debug_raw),
      callback_(std::move(callback)),
      clock_(options.clock != nullptr ? *options.clock : quirn::base::RealClock()),
      poll_interval_(options.poll_interval),
      ts_cache_(clock_) {}

// A watcher still running gets a full Stop, last check included. The lock is let go first because
// Stop takes lifecycle_mu_ itself. The cancel and waits below also cover a watcher that was never
// started or is already stopped; the polling must have ended before the members go, since its task
// uses this.
CursorWatcher::~CursorWatcher() {
  bool running = false;
  {
    std::lock_guard lock(lifecycle_mu_);
    running = started_ && !stopped_;
  }
  if (running) Stop();
  poll_tasks_.Cancel();
  poll_tasks_.Wait();
  deliveries_.Wait();
}

// Replaces the stored counts. With known counts A=5 and B=3 and B resumed, last_counts_ keeps only
// A=5: A is delivered once it has more than 5 blobs, B as soon as a check finds any. A session in
// neither place is treated like B.
void CursorWatcher::SetInitialState(std::map<std::string, int64_t> known_counts,
                                    std::string resumed_session_id) {
  std::unique_lock lock(mu_);
  known_counts_ = std::move(known_counts);
  resumed_session_ = std::move(resumed_session_id);
  // Known sessions are polled from their counts at start; the resumed one is
  // delivered at its first check with content.
  last_counts_ = known_counts_;
  if (!resumed_session_.empty()) {
    last_counts_.erase(resumed_session_);
    quirn::log::Info("Watcher will monitor resumed session for changes",
                     {{"component", kComponent}, {"sessionId", resumed_session_}});
  }
  quirn::log::Debug("Watcher initialized with existing sessions",
                    {{"component", kComponent}, {"count", known_counts_.size()}});
}

quirn::Status CursorWatcher::Start() {
  {
    std::lock_guard lock(lifecycle_mu_);
    // The flag is tested and set under one lock, so of two simultaneous calls only one spawns a
    // task. Later calls return Ok and do nothing.
    if (started_) return quirn::Ok();
    started_ = true;
  }
  quirn::log::Info("Starting Cursor CLI watcher", {{"component", kComponent},
                                                   {"projectPath", project_path_},
                                                   {"hashDir", hash_dir_},
                                                   {"pollInterval", poll_interval_}});
  std::error_code ec;
  const fs::file_status status = fs::status(hash_dir_, ec);
  if (!ec && fs::exists(status)) {
    quirn::log::Info(
        "Project hash directory exists",
        {{"component", kComponent}, {"hashDir", hash_dir_}, {"isDir", fs::is_directory(status)}});
    poll_tasks_.Spawn([this](const quirn::base::Context& ctx) { watchLoop(ctx); });
    return quirn::Ok();
  }
  // A missing directory can show up with or without an error code, and both count as not there
  // yet. Other errors are logged as a warning, but the wait begins all the same.
  if (!ec || ec == std::errc::no_such_file_or_directory) {
    quirn::log::Info("Project hash directory doesn't exist yet, will watch for it",
                     {{"component", kComponent}, {"hashDir", hash_dir_}});
  } else {
    quirn::log::Warn("Cannot access project hash directory",
                     {{"component", kComponent}, {"hashDir", hash_dir_}, {"error", ec.message()}});
  }
  poll_tasks_.Spawn([this](const quirn::base::Context& ctx) { watchForDirectory(ctx); });
  return quirn::Ok();
}

void CursorWatcher::watchForDirectory(const quirn::base::Context& ctx) {
  auto next = clock_.SteadyNow();
  while (true) {
    // The first look comes one interval after the start, as Start has only just looked.
    next += poll_interval_;
    if (!clock_.WaitUntil(ctx, next)) return;
    std::error_code ec;
    // This overload returns false on an error instead of throwing, so a directory that cannot be
    // examined is simply tried again.
    if (fs::exists(hash_dir_, ec)) {
      quirn::log::Info("Project hash directory detected, starting session watcher",
                       {{"component", kComponent}, {"hashDir", hash_dir_}});
      // Runs the loop inside this same task, so there is one polling task whichever way Start
      // went.
      watchLoop(ctx);
      return;
    }
  }
}

// Checks at once, then at steps counted from the start, so the time a check takes does not add to
// the interval. With an interval of 100, a check from 0 to 30 is followed by one at 100; if that
// one lasts until 350, the next runs at 350 and the one after is due at 450.
void CursorWatcher::watchLoop(const quirn::base::Context& ctx) {
  auto next = clock_.SteadyNow();
  while (!ctx.Done()) {
    checkForChanges();
    next += poll_interval_;
    const auto now = clock_.SteadyNow();
    if (next <= now) {
      // The check overran the interval: the next one runs at once and the
      // missed ticks are not made up.
      next = now;
      continue;
    }
    if (!clock_.WaitUntil(ctx, next)) return;
  }
}

void CursorWatcher::checkForChanges() {
  // The polling task and the last check in Stop may meet here. Comparing a count and storing it
  // are separate steps with mu_ released between them, so two overlapping checks could both see
  // the same growth and deliver the session twice.
  std::lock_guard check_lock(check_mu_);
  quirn::Result<std::vector<std::string>> sessions = GetCursorSessionDirs(hash_dir_);
  if (!sessions) {
    quirn::log::Debug("Failed to get session directories",
                      {{"component", kComponent}, {"error", sessions.error()}});
    return;
  }
  for (const std::string& session_id : *sessions) {
    bool known = false;
    bool resumed = false;
    {
      // The shared lock must end with this block, because hasSessionChanged takes mu_ exclusively.
      std::shared_lock lock(mu_);
      known = known_counts_.contains(session_id);
      resumed = !resumed_session_.empty() && session_id == resumed_session_;
    }
    const std::string store_path =
        quirn::base::path::Join(quirn::base::path::Join(hash_dir_, session_id), "store.db");
    std::error_code ec;
    // A session directory without a store.db yet is passed over and looked at again in the next
    // check.
    if (fs::symlink_status(store_path, ec).type() == fs::file_type::not_found || ec) continue;

    // The resumed session gets the same test and processing as the others; only the log lines
    // differ.
    if (resumed) {
      quirn::log::Debug("Polling resumed session for changes",
                        {{"component", kComponent}, {"sessionId", session_id}});
      if (std::optional<int64_t> count = hasSessionChanged(session_id, store_path)) {
        quirn::log::Info("Detected changes in resumed Cursor session",
                         {{"component", kComponent}, {"sessionId", session_id}});
        processSessionChanges(session_id, store_path, *count);
      } else {
        quirn::log::Debug("No changes detected in resumed session",
                          {{"component", kComponent}, {"sessionId", session_id}});
      }
      continue;
    }
    if (std::optional<int64_t> count = hasSessionChanged(session_id, store_path)) {
      quirn::log::Info(known ? "Detected changes in Cursor session" : "Detected NEW Cursor session",
                       {{"component", kComponent}, {"sessionId", session_id}});
      processSessionChanges(session_id, store_path, *count);
    }
  }
}

// Returns the new count if it has grown, else none, and also none when the store cannot be read. A
// grown count is not stored here; processSessionChanges does that once the session has been
// converted. The caller must not hold mu_.
std::optional<int64_t> CursorWatcher::hasSessionChanged(const std::string& session_id,
                                                        const std::string& store_path) {
  std::unique_lock lock(mu_);
  quirn::Result<StoreDB> db = StoreDB::OpenReadOnly(store_path);
  if (!db) {
    quirn::log::Error(
        "Failed to open database",
        {{"component", kComponent}, {"sessionId", session_id}, {"error", db.error()}});
    return std::nullopt;
  }
  quirn::Result<int64_t> count = CountBlobs(*db);
  // Closed before count is examined, so the database is closed whether or not counting worked. A
  // failed close is only logged.
  if (quirn::Status closed = db->Close(); !closed) {
    quirn::log::Debug("Failed to close database",
                      {{"component", kComponent}, {"error", closed.error()}});
  }
  if (!count) {
    quirn::log::Error(
        "Failed to count blobs",
        {{"component", kComponent}, {"sessionId", session_id}, {"error", count.error()}});
    return std::nullopt;
  }
  const auto last = last_counts_.find(session_id);
  if (last == last_counts_.end()) {
    if (*count > 0) {
      quirn::log::Debug(
          "First check of session with content",
          {{"component", kComponent}, {"sessionId", session_id}, {"recordCount", *count}});
      return *count;
    }
    quirn::log::Debug("First check of session but empty",
                      {{"component", kComponent}, {"sessionId", session_id}});
    // Storing 0 makes the first blob count as growth at a later check.
    last_counts_[session_id] = 0;
    return std::nullopt;
  }
  // With 10 stored, a count of 8 reports nothing and stores 8, after which a count of 9 is
  // reported.
  if (*count > last->second) {
    quirn::log::Debug("Session has new records", {{"component", kComponent},
                                                  {"sessionId", session_id},
                                                  {"oldCount", last->second},
                                                  {"newCount", *count}});
    return *count;
  }
  // A count that fell is what later counts are compared with.
  last->second = *count;
  return std::nullopt;
}

// count was taken before the records are read here. Blobs that arrive in between may already be in
// this delivery, but they still exceed the stored count, so the next check picks the session up
// again rather than missing them.
void CursorWatcher::processSessionChanges(const std::string& session_id,
                                          const std::string& store_path, int64_t count) {
  quirn::log::Info("Processing Cursor session changes",
                   {{"component", kComponent}, {"sessionId", session_id}});
  const std::string session_path = fs::path(store_path).parent_path().native();
  quirn::Result<SessionRead> read = ReadSessionData(session_path);
  if (!read) {
    quirn::log::Error(
        "Failed to read session data",
        {{"component", kComponent}, {"sessionId", session_id}, {"error", read.error()}});
    return;
  }
  // Returns without storing the count, so a session that has blobs but no message records yet is
  // read again at each check.
  if (read->Records.empty()) {
    quirn::log::Debug("Session has no message records",
                      {{"component", kComponent}, {"sessionId", session_id}});
    return;
  }
  // ts_cache_ is passed to every conversion and so carries over from one check to the next. The
  // calls do not overlap, because checkForChanges holds check_mu_ throughout.
  quirn::Result<std::shared_ptr<schema::SessionData>> data = GenerateAgentSession(
      read->Records, project_path_, session_id, read->CreatedAt, read->Slug, &ts_cache_);
  if (!data) {
    quirn::log::Error(
        "Failed to generate SessionData",
        {{"component", kComponent}, {"sessionId", session_id}, {"error", data.error()}});
    return;
  }
  std::string raw_data = EncodeBlobRecords(read->Records);
  if (debug_raw_) {
    // Debug output is a side product: a failed write is logged and the delivery goes on.
    if (quirn::Status written = writeDebugOutput(project_path_, session_id, raw_data, {});
        !written) {
      quirn::log::Debug(
          "Failed to write debug output",
          {{"component", kComponent}, {"sessionID", session_id}, {"error", written.error()}});
    }
  }
  {
    // Remembered only now: a session that could not be read or converted is
    // tried again at the next check.
    std::unique_lock lock(mu_);
    last_counts_[session_id] = count;
  }
  // Without a callback the count is already stored, so the session is not processed again until it
  // grows.
  if (!callback_) return;
  // Moves data and raw_data away, so the debug write has to come before this.
  spi::AgentChatSession session{session_id, read->CreatedAt, read->Slug, std::move(*data),
                                std::move(raw_data)};
  deliveries_.Deliver(std::move(session));
  quirn::log::Info("Detected session changes, callback invoked",
                   {{"component", kComponent}, {"sessionId", session_id}});
}

// The first call does the work; later ones return at once. lifecycle_mu_ is held only to set the
// flag, not during the waits.
void CursorWatcher::Stop() {
  {
    std::lock_guard lock(lifecycle_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  quirn::log::Info("Stopping Cursor watcher", {{"component", kComponent}});
  quirn::log::Info("Performing final check for changes before stopping",
                   {{"component", kComponent}});
  // Picks up what changed since the last poll. If a poll is under way, this waits for it on
  // check_mu_.
  checkForChanges();
  poll_tasks_.Cancel();
  // Polling has to end before the wait for deliveries, since a check still running could hand over
  // one more session.
  poll_tasks_.Wait();
  quirn::log::Info("Waiting for pending callbacks to complete", {{"component", kComponent}});
  deliveries_.Wait();
  quirn::log::Info("Cursor watcher stopped", {{"component", kComponent}});
}

}  // namespace tarnwick::cursorcli
