// The protocol half of the sync client: the session opening, the message
// loop and its closing step, sync batches, the rounds the client starts and
// the handling of the server's sync messages with their routing.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "pkg/base/hash.h"
#include "pkg/log/log.h"
#include "pkg/remote/sync.h"

namespace quirn::remote {
namespace {

using base::json::Json;
using base::json::OrderedJson;

// Bounds each catalog listing, at the session opening and again when a batch is built. The batch
// listing runs on the message loop, so for as long as it takes no further server message is read.
constexpr auto kListLimit = std::chrono::seconds(5);
constexpr auto kEnsureEpisodeLimit = std::chrono::seconds(5);
constexpr auto kCloseLimit = std::chrono::seconds(2);
// The wait between a reset sync state and the round that restarts the exchange. Resets of the same
// document that arrive within it share one round through resyncPending_.
constexpr auto kResyncDelay = std::chrono::milliseconds(200);
// Messages in a row that may leave a document unchanged while this side still has a reply. The
// first four are answered normally; at the fifth the reply is thrown away and the exchange
// restarts.
constexpr int kStuckRounds = 5;
// Fresh starts the breaker may make for one document in one session.
constexpr int kMaxBreakerResets = 3;
// The session opening and the stuck-round breaker both clear sync states under this one name, so
// they act on the same peer.
constexpr const char* kServerPeer = "server";

// A member as text: anything but a string counts as missing.
std::string Text(const Json& message, const char* key) {
  // A missing member, a member of another type and an empty string all come back as "", so callers
  // need a single empty() check. A "syncMessage" of 7 is thus treated like no syncMessage at all.
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The same without a copy: a view into the message, which outlives it.
std::string_view TextView(const Json& message, const char* key) {
  // The view is valid only while the message lives and stays unmodified. It serves the base64
  // payload, which can be by far the largest member of a frame.
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The cast truncates toward zero, so a span of 1.9 ms is logged as 1.
int64_t Millis(base::Clock::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Counts a batch down; Wait returns once every round finished or was dropped.
class BatchCountdown {
 public:
  // The full number of rounds has to be known here, because there is no way to add to it later.
  // With zero, Wait returns at once, which lets an empty batch complete.
  explicit BatchCountdown(size_t n) : left_(n) {}
  void Done() {
    std::lock_guard lock(mu_);
    // The check for zero comes before the decrement because left_ is unsigned: one Done too many
    // would otherwise wrap it to a huge count and Wait would not return.
    if (left_ > 0 && --left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a Wait that starts after the last Done still
    // returns, and a spurious wakeup goes back to sleep.
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;
};

std::string SyncFrame(const std::string& document_id, const std::string& episode,
                      const automerge::Bytes& message) {
  // A string-keyed table: the keys go out in sorted order.
  Json j = Json::object();
  j["type"] = "automerge-sync";
  j["documentId"] = document_id;
  j["episodeName"] = episode;
  // The sync message is raw binary, which a JSON string cannot carry, so it travels as base64
  // text.
  j["syncMessage"] = base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  return base::json::Encode(j);
}

}  // namespace

// Keys keep the order in which they are added here. Empty optional fields are left out rather than
// sent as "", so an entry with only a name becomes {"name":"bare"}.
OrderedJson ToJson(const EpisodeCatalogEntry& entry) {
  OrderedJson j = OrderedJson::object();
  j["name"] = entry.Name;
  if (!entry.ParentEpisode.empty()) j["parentEpisode"] = entry.ParentEpisode;
  if (!entry.Status.empty()) j["status"] = entry.Status;
  return j;
}

OrderedJson ToJson(const SyncRequestMessage& message) {
  OrderedJson j = OrderedJson::object();
  j["type"] = message.Type;
  return j;
}

OrderedJson ToJson(const EpisodeCatalogMessage& message) {
  OrderedJson j = OrderedJson::object();
  j["type"] = message.Type;
  // Created as an array up front, so a catalog without entries still goes out as "episodes":[]
  // instead of null.
  OrderedJson episodes = OrderedJson::array();
  for (const EpisodeCatalogEntry& e : message.Episodes) episodes.push_back(ToJson(e));
  j["episodes"] = std::move(episodes);
  return j;
}

// Copies the manager pointer under the lock and lists outside it, so a slow listing does not hold
// up writers of mu_. A client without an episode manager gets an empty list, not an error. Entries
// of every status the manager returns are passed on; batchEpisodes does its own filtering.
Result<std::vector<EpisodeCatalogEntry>> Sync::EpisodeCatalog(const base::Context& ctx) {
  std::shared_ptr<episode::Manager> episodes;
  {
    std::shared_lock lock(mu_);
    episodes = episodeMgr_;
  }
  std::vector<EpisodeCatalogEntry> out;
  if (!episodes) return out;
  auto listed = episodes->List(ctx, std::nullopt);
  if (!listed) return Fail(Wrap(listed.error(), "list episodes"));
  out.reserve(listed->size());
  for (const episode::Metadata& m : *listed) {
    out.push_back(EpisodeCatalogEntry{m.Name, m.ParentEpisode, m.Status});
  }
  return out;
}

// Queues one round for the document and returns without waiting for it; the lower-case
// syncDocument does the work on a pool worker. A call made while disconnected is dropped and not
// remembered. The document then goes out with a later session's batch, provided its episode is
// among those batchEpisodes returns.
void Sync::SyncDocument(const std::string& document_id, const std::string& episode) {
  std::shared_ptr<syncWorkerPool> pool;
  {
    std::shared_lock lock(mu_);
    if (!connected_) return;
    pool = workerPool_;
  }
  if (pool) pool->Enqueue(document_id, episode, nullptr);
}

// ---- sending

Status Sync::sendText(const std::string& text) {
  std::shared_ptr<websocket::Conn> conn;
  {
    std::shared_lock lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail("not connected");
  return conn->WriteText(text, websocket::kDefaultWriteTimeout);
}

Status Sync::sendMessage(const Json& message) {
  std::string text;
  // A message that cannot be encoded becomes an error Status like a failed write, so callers have
  // one kind of failure to deal with.
  try {
    text = base::json::Encode(message);
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to marshal message: {}", e.what()));
  }
  return sendText(text);
}

// The same for messages whose key order matters: the ordered type keeps "type" first, where the
// plain one would sort the keys.
Status Sync::sendMessage(const OrderedJson& message) {
  std::string text;
  try {
    text = base::json::Encode(message);
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to marshal message: {}", e.what()));
  }
  return sendText(text);
}

Status Sync::sendEpisodeCatalog(const base::Context& ctx) {
  // The deadline covers only the listing. The write that follows has its own timeout in sendText.
  auto [list_ctx, cancel] = base::WithTimeout(ctx, kListLimit);
  auto entries = EpisodeCatalog(list_ctx);
  cancel();
  if (!entries) return Fail(entries.error());
  EpisodeCatalogMessage message;
  message.Episodes = std::move(*entries);
  if (Status st = sendMessage(ToJson(message)); !st) {
    return Fail(Wrap(st.error(), "send episode catalog"));
  }
  syncLogger().Info("Sent episode catalog",
                    {{"episodeCount", static_cast<int64_t>(message.Episodes.size())}});
  return Ok();
}

// ---- the session

Status Sync::openSession(const base::Context& ctx, std::shared_ptr<websocket::Conn> conn) {
  // Prepares everything a session needs, publishes it under mu_ in one step, then sends the
  // catalog and the sync-request in that order. A return with an error leaves neither a published
  // connection nor a running pool behind, so the caller has nothing to undo. The pool's function
  // captures this, so the pool has to be stopped before the Sync object goes away.
  const log::Logger& logger = syncLogger();
  auto pool = std::make_shared<syncWorkerPool>(
      kSyncWorkers, [this](const std::string& id, const std::string& ep) { syncDocument(id, ep); });
  // Every document's exchange starts from nothing: the server may have lost
  // its documents (or kept changes made elsewhere meanwhile), and what was in
  // flight when the last connection dropped never arrived. A state kept from
  // then would make the library believe the server has everything.
  std::shared_ptr<automerge::AutomergeEngine> engine;
  {
    std::shared_lock lock(mu_);
    engine = bridge_;
  }
  // Has to happen before the connection and the pool are published below. After that a round may
  // start at any moment, and it would build its first message on the old state.
  if (engine) engine->ForgetPeerSyncStates(kServerPeer);
  {
    std::lock_guard lock(maps_mu_);
    // Both counts belong to one session. Clearing them gives a document that was given up in the
    // last session its fresh starts again.
    noChangeRounds_.clear();
    breakerResets_.clear();
  }
  bool has_episodes = false;
  {
    std::unique_lock lock(mu_);
    // Tested under the exclusive lock just before publishing, so a context that is already
    // cancelled never gets its connection installed. The lock is released before Stop and Close,
    // since both can take time.
    if (ctx.Done()) {
      lock.unlock();
      pool->Stop();
      (void)conn->Close(1000, "client shutting down", kCloseLimit);
      return Fail(ctx.Err().error());
    }
    // These are set under one lock, so a reader holding mu_ finds the connection, the flag and the
    // pool in agreement.
    conn_ = conn;
    connected_ = true;
    workerPool_ = pool;
    has_episodes = episodeMgr_ != nullptr;
  }
  if (has_episodes) {
    // A failed catalog is only logged, for instance when the listing ran out of time. The session
    // can work without it; the sync-request below is what the server needs in order to answer, so
    // its failure ends the opening.
    if (Status st = sendEpisodeCatalog(ctx); !st) {
      logger.Error("Failed to send episode catalog", {{"error", st.error()}});
    }
  }
  if (Status st = sendMessage(ToJson(SyncRequestMessage{})); !st) {
    (void)conn->Close(1011, "failed to send sync request", kCloseLimit);
    std::shared_ptr<syncWorkerPool> taken;
    {
      std::unique_lock lock(mu_);
      if (conn_ == conn) conn_ = nullptr;
      connected_ = false;
      taken = std::move(workerPool_);
      workerPool_ = nullptr;
    }
    // Stopped outside the lock: Stop waits for running rounds, and a round takes mu_ in
    // syncDocument and sendText. Holding the lock here would deadlock with it.
    if (taken) taken->Stop();
    return Fail(st.error());
  }
  std::shared_ptr<BlobDocumentHandler> blobs;
  {
    std::unique_lock lock(mu_);
    // Recorded only after the sync-request was written, so an opening that failed does not count
    // as a connect.
    lastConnectAt_ = clock().Now();
    blobs = blobSync_;
  }
  if (blobs) {
    // Draining the queue runs as a background task, so the message loop can start without waiting
    // for it. It follows the session's context, not the one handed to the task.
    tasks_.Spawn([blobs, ctx](const base::Context&) { blobs->DrainQueue(ctx); });
  }
  logger.Info("Sent sync-request to server");
  return Ok();
}

// Takes the connection and the pool out of the members under the lock and shuts them down outside
// it, because running rounds need mu_ to finish. A second call finds both empty and does nothing.
// Once conn_ is cleared, a round that is about to send fails with "not connected".
void Sync::closeSession() {
  std::shared_ptr<websocket::Conn> conn;
  std::shared_ptr<syncWorkerPool> pool;
  {
    std::unique_lock lock(mu_);
    conn = std::move(conn_);
    conn_ = nullptr;
    connected_ = false;
    pool = std::move(workerPool_);
    workerPool_ = nullptr;
  }
  if (conn) (void)conn->Close(1000, "", kCloseLimit);
  if (pool) pool->Stop();
}

// Reads and handles one message at a time, so the server's messages take effect in the order they
// arrive and a slow handler delays the next read. A message that does not parse is skipped; a read
// error, a cancelled context or a missing connection ends the loop. Each way out leads through
// closeSession.
void Sync::messageLoop(const base::Context& ctx) {
  const log::Logger& logger = syncLogger();
  for (;;) {
    if (ctx.Done()) break;
    std::shared_ptr<websocket::Conn> conn;
    {
      // Fetched again on every pass, so a session closed from elsewhere ends the loop here.
      std::shared_lock lock(mu_);
      conn = conn_;
    }
    if (!conn) break;
    auto frame = conn->Read(ctx);
    if (!frame) {
      if (frame.error().Is(websocket::ErrMessageTooBig)) {
        logger.Error("Remote sync message too large",
                     {{"limit", static_cast<int64_t>(options_.MaxIncomingFrameBytes)},
                      {"error", frame.error()}});
      } else {
        logger.Error("Remote sync read error", {{"error", frame.error()}});
      }
      break;
    }
    auto parsed = base::json::Parse(frame->Data);
    // The parsed message holds all of it now: the frame's text goes before
    // the message is handled, so a large one is not held twice meanwhile.
    std::string().swap(frame->Data);
    if (!parsed) {
      logger.Error("Failed to parse server message", {{"error", parsed.error()}});
      continue;
    }
    // Valid JSON such as [] or 7 gets through the parser but has no members to look up.
    if (!parsed->is_object()) {
      logger.Error("Failed to parse server message", {{"error", "not a JSON object"}});
      continue;
    }
    const Json& message = *parsed;
    const std::string type = Text(message, "type");
    if (type == "episode-catalog-ack") {
      int64_t count = 0;
      // The count is only logged. It may come as an integer or as a floating number (2.0 becomes
      // 2); anything else is shown as 0.
      if (auto it = message.find("episodeCount"); it != message.end() && it->is_number()) {
        count = it->is_number_integer() ? it->get<int64_t>()
                                        : static_cast<int64_t>(it->get<double>());
      }
      logger.Info("Episode catalog acknowledged", {{"episodes", count}});
    } else if (type == "sync-response") {
      handleSyncResponse(ctx, message);
    } else if (type == "automerge-sync") {
      handleAutomergeSync(ctx, message);
    } else if (type == "automerge-sync-ack") {
      logger.Info("Received sync acknowledgment from server");
    } else if (type == "error") {
      const std::string code = Text(message, "code");
      const std::string text = Text(message, "error");
      // An error without a code is logged without the "code" attribute rather than with an empty
      // one.
      if (code.empty()) {
        logger.Warn("Remote sync error", {{"message", SafeServerText(text)}});
      } else {
        logger.Warn("Remote sync error",
                    {{"code", SafeServerText(code)}, {"message", SafeServerText(text)}});
      }
    } else {
      // A message without a string "type" ends up here too, with an empty type.
      logger.Warn("Received unknown message type", {{"type", SafeServerText(type)}});
    }
  }
  closeSession();
}

// The episodes whose local documents join a batch: the active one and every
// episode the catalog lists as active, each once.
std::vector<std::string> Sync::batchEpisodes(const base::Context& ctx) {
  std::vector<std::string> out;
  std::string active;
  {
    std::shared_lock lock(mu_);
    active = activeEpisode_;
  }
  // The active episode goes in first and without a look at its status, so it is still in the batch
  // when the listing below fails.
  if (!active.empty()) out.push_back(active);
  auto [list_ctx, cancel] = base::WithTimeout(ctx, kListLimit);
  auto catalog = EpisodeCatalog(list_ctx);
  cancel();
  if (!catalog) {
    syncLogger().Warn("Failed to list episodes for sync batch", {{"error", catalog.error()}});
    return out;
  }
  for (const EpisodeCatalogEntry& e : *catalog) {
    // Local documents of archived episodes are not offered to the server on their own. A document
    // the server lists itself is synced whatever the status of its episode.
    if (e.Status != episode::kStatusActive) continue;
    if (std::find(out.begin(), out.end(), e.Name) == out.end()) out.push_back(e.Name);
  }
  return out;
}

// Builds one batch from the documents the server listed plus the local ones it did not, and queues
// a round for each. The rounds run on the pool while the message loop goes on reading. The first
// batch to finish while a callback is set fires it, once in the lifetime of this object.
void Sync::handleSyncResponse(const base::Context& ctx, const Json& message) {
  const log::Logger& logger = syncLogger();
  std::vector<serverDoc> listed;
  // A missing "documents", or one that is not an array, counts as an empty list: the batch then
  // consists of the local documents alone.
  if (auto it = message.find("documents"); it != message.end() && it->is_array()) {
    for (const Json& e : *it) {
      if (!e.is_object()) continue;
      serverDoc d{Text(e, "documentId"), Text(e, "episodeName")};
      if (d.documentID.empty() || d.episodeName.empty()) continue;
      listed.push_back(std::move(d));
    }
  }
  logger.Info("Received sync-response from server",
              {{"documentCount", static_cast<int64_t>(listed.size())}});

  std::shared_ptr<automerge::AutomergeEngine> engine;
  std::shared_ptr<syncWorkerPool> pool;
  {
    std::shared_lock lock(mu_);
    engine = bridge_;
    pool = workerPool_;
  }
  if (!pool) {
    logger.Warn("Worker pool not available; dropping sync-response batch");
    return;
  }

  std::vector<serverDoc> batch;
  std::set<DocKey> seen;
  for (serverDoc& d : listed) {
    // The key is episode and document together, since one document may have a copy in several
    // episodes. A list of a@e1, a@e2, a@e1 gives two rounds. The insert copies the key before the
    // entry is moved.
    if (seen.insert({d.episodeName, d.documentID}).second) batch.push_back(std::move(d));
  }
  if (engine) {
    for (const std::string& episode : batchEpisodes(ctx)) {
      // A failed listing costs only this episode its local documents; the rest of the batch goes
      // ahead.
      auto local = engine->ListAllDocumentIDs(episode);
      if (!local) {
        logger.Error("Failed to list local documents",
                     {{"episode", episode}, {"error", local.error()}});
        continue;
      }
      logger.Info("Listed local documents",
                  {{"episode", episode}, {"count", static_cast<int64_t>(local->size())}});
      for (const std::string& id : *local) {
        if (!seen.insert({episode, id}).second) continue;
        logger.Debug("Found local document not on server", {{"documentId", id}, {"episode", episode}});
        batch.push_back(serverDoc{id, episode});
      }
    }
  }

  const auto start = clock().SteadyNow();
  const size_t count = batch.size();
  logger.Info("Starting sync batch", {{"docCount", static_cast<int64_t>(count)}});
  // Created with the full count before the first round is queued. Counting up while queueing would
  // let a quick round bring it to zero with others still to come.
  auto countdown = std::make_shared<BatchCountdown>(count);
  bool dropped_logged = false;
  for (const serverDoc& d : batch) {
    // A pool that is already stopped returns false but still runs the callback, so dropped rounds
    // are counted down as well and the waiting task below is not left hanging.
    if (!pool->Enqueue(d.documentID, d.episodeName, [countdown] { countdown->Done(); })) {
      if (!dropped_logged) {
        logger.Debug("Worker pool closed during enqueue; remaining batch dropped");
        dropped_logged = true;
      }
    }
  }

  std::function<void()> callback;
  {
    std::shared_lock lock(mu_);
    if (initialSyncFired_) return;
    callback = onInitialSyncDone_;
  }
  if (!callback) return;
  // The wait gets its own task because the message loop has to keep reading meanwhile. The task
  // shares ownership of the countdown with the queued rounds.
  tasks_.Spawn([this, countdown, callback, count, start](const base::Context&) {
    countdown->Wait();
    {
      std::unique_lock lock(mu_);
      // Asked again under the exclusive lock: two batches can both pass the check above before
      // either is finished, and only the first may fire the callback.
      if (initialSyncFired_) return;
      initialSyncFired_ = true;
    }
    const auto elapsed = clock().SteadyNow() - start;
    syncLogger().Info("Initial sync batch complete", {{"docCount", static_cast<int64_t>(count)},
                                                      {"elapsedMs", Millis(elapsed)},
                                                      {"elapsed", elapsed}});
    // Called without mu_ held, so it may call back into this object. At this point the opening
    // message of each round was sent or the round was dropped; the exchanges themselves may still
    // be going on.
    callback();
  });
}

// One round, run on a pool worker. It sends only the opening message of the exchange; what the
// server answers is handled by handleAutomergeSync on the message loop. Failures are logged and
// the round ends, without a retry.
void Sync::syncDocument(const std::string& document_id, const std::string& episode) {
  const log::Logger& logger = syncLogger();
  logger.Info("Starting document sync", {{"documentId", document_id}, {"episode", episode}});
  std::shared_ptr<automerge::AutomergeEngine> engine;
  {
    std::shared_lock lock(mu_);
    engine = bridge_;
  }
  if (!engine) {
    logger.Warn("Bridge not initialized; cannot sync document", {{"documentId", document_id}});
    return;
  }
  auto message = engine->GenerateSyncMessage(episode, document_id);
  if (!message) {
    logger.Error("Failed to generate sync message",
                 {{"documentId", document_id}, {"error", message.error()}});
    return;
  }
  if (message->Message.empty()) {
    logger.Warn("No sync message generated; document may not exist locally",
                {{"documentId", document_id}});
    return;
  }
  if (Status st = sendText(SyncFrame(document_id, episode, message->Message)); !st) {
    logger.Error("Failed to send sync message", {{"documentId", document_id}, {"error", st.error()}});
    return;
  }
  {
    std::lock_guard lock(maps_mu_);
    // Written only after a successful send, for the round-trip time logged at the answer. A later
    // round of the same document overwrites an earlier start.
    syncStartTimes_[{episode, document_id}] = clock().SteadyNow();
  }
  logger.Info("Sent sync message", {{"documentId", document_id}, {"episode", episode}});
}

// Takes one sync message through the engine, hands the document to its local handler and then
// answers. All of it runs on the message loop. The order matters: the handler may change the
// document, and the extra message at the end carries that change to the server.
void Sync::handleAutomergeSync(const base::Context& ctx, const Json& message) {
  const log::Logger& logger = syncLogger();
  const std::string document_id = Text(message, "documentId");
  const std::string episode = Text(message, "episodeName");
  const std::string_view encoded = TextView(message, "syncMessage");
  if (document_id.empty()) {
    logger.Warn("Received automerge-sync without documentId");
    return;
  }
  if (episode.empty()) {
    logger.Warn("Received automerge-sync without episodeName", {{"documentId", document_id}});
    return;
  }
  if (encoded.empty()) {
    logger.Warn("Received automerge-sync without syncMessage", {{"documentId", document_id}});
    return;
  }
  const DocKey key{episode, document_id};
  std::optional<base::Clock::SteadyTime> started;
  {
    std::lock_guard lock(maps_mu_);
    // The start time is used up by the first message that follows a round, so later messages of
    // the same exchange log no round-trip time.
    if (auto it = syncStartTimes_.find(key); it != syncStartTimes_.end()) {
      started = it->second;
      syncStartTimes_.erase(it);
    }
  }
  if (started) {
    const auto rtt = clock().SteadyNow() - *started;
    logger.Info("Document sync RTT", {{"documentId", document_id},
                                      {"episode", episode},
                                      {"rttMs", Millis(rtt)},
                                      {"rtt", rtt}});
  }
  logger.Info("Received automerge-sync message", {{"documentId", document_id}, {"episode", episode}});

  std::shared_ptr<automerge::AutomergeEngine> engine;
  std::shared_ptr<episode::Manager> episodes;
  {
    std::shared_lock lock(mu_);
    engine = bridge_;
    episodes = episodeMgr_;
  }
  if (!engine) {
    logger.Warn("Bridge not initialized; cannot process sync message", {{"documentId", document_id}});
    return;
  }
  auto decoded = base::Base64Decode(encoded);
  if (!decoded) {
    logger.Error("Failed to decode sync message",
                 {{"documentId", document_id}, {"error", decoded.error()}});
    return;
  }
  automerge::Bytes bytes(decoded->begin(), decoded->end());
  // Frees the decoded text before the engine works on the copy, so a large message is not held
  // twice.
  std::string().swap(*decoded);
  auto received = engine->ReceiveSyncMessage(episode, document_id, bytes);
  if (!received) {
    if (received.error().Is(automerge::ErrSyncStateReset)) {
      bool already = false;
      {
        std::lock_guard lock(maps_mu_);
        // The presence of the key is the mark, its value is not read. emplace leaves an existing
        // entry alone, so inserted is false exactly when a re-sync is already waiting.
        auto [it, inserted] = resyncPending_.emplace(key, true);
        already = !inserted;
      }
      if (already) {
        logger.Warn("Sync state reset, re-sync already pending",
                    {{"documentId", document_id}, {"episode", episode}});
        return;
      }
      logger.Warn("Sync state reset, re-initiating sync",
                  {{"documentId", document_id}, {"episode", episode}});
      timers_.After(kResyncDelay, [this, key] {
        std::shared_ptr<syncWorkerPool> pool;
        {
          // The pool is looked up when the timer fires, not when it is set, because the session
          // may have changed in between. Without a session no round is queued, but the mark is
          // still removed.
          std::shared_lock lock(mu_);
          pool = workerPool_;
        }
        // The mark goes first: a reset seen by the round queued here
        // schedules its own re-sync.
        {
          std::lock_guard lock(maps_mu_);
          resyncPending_.erase(key);
        }
        // A DocKey holds the episode first, while Enqueue takes the document first.
        if (pool) pool->Enqueue(key.second, key.first, nullptr);
      });
      return;
    }
    logger.Error("Failed to process sync message",
                 {{"documentId", document_id}, {"error", received.error()}});
    return;
  }
  const bool changed = received->Changed;
  automerge::Bytes reply = std::move(received->Message);

  if (episodes) {
    auto [ensure_ctx, cancel] = base::WithTimeout(ctx, kEnsureEpisodeLimit);
    // A failure here is only a warning: the engine has already taken the change in, so routing and
    // reply go on.
    if (Status st = episodes->EnsureEpisode(ensure_ctx, episode); !st) {
      logger.Warn("Failed to ensure episode exists in database",
                  {{"episode", episode}, {"error", st.error()}});
    }
    cancel();
  }

  routeDocument(ctx, document_id, episode, changed);

  if (changed) {
    std::lock_guard lock(maps_mu_);
    noChangeRounds_.erase(key);
  } else {
    int rounds = 0;
    {
      std::lock_guard lock(maps_mu_);
      // A new key starts at 0, so the first unchanged message counts as 1. Empty replies count too
      // but do not trip the breaker: after five of those, a sixth unchanged message that has a
      // reply trips it with a count of 6.
      rounds = ++noChangeRounds_[key];
      if (rounds >= kStuckRounds && !reply.empty()) noChangeRounds_.erase(key);
    }
    if (rounds >= kStuckRounds && !reply.empty()) {
      logger.Warn("Breaking stuck sync loop — document unchanged for too many rounds",
                  {{"documentId", document_id}, {"episode", episode}, {"rounds", rounds}});
      engine->ResetSyncStateForPeer(episode, document_id, kServerPeer);
      reply.clear();
      // The exchange starts again from a fresh state, whose first message
      // tells the server everything this side has; a loop that resets again
      // and again is given up for this session, and not called synchronized.
      int resets = 0;
      {
        std::lock_guard lock(maps_mu_);
        resets = ++breakerResets_[key];
      }
      // Trips one to three each get a fresh start. The fourth returns here without sending
      // anything, after 20 unchanged messages in a row that each had a reply.
      if (resets > kMaxBreakerResets) {
        logger.Warn("Document not in step with the server; giving up until the next session",
                    {{"documentId", document_id}, {"episode", episode}});
        return;
      }
      if (auto fresh = engine->GenerateSyncMessage(episode, document_id); fresh) {
        reply = std::move(fresh->Message);
      }
    }
  }

  // An empty reply means this side has nothing more to tell the server, so no frame goes out.
  if (!reply.empty()) {
    if (Status st = sendText(SyncFrame(document_id, episode, reply)); !st) {
      logger.Error("Failed to send sync response", {{"documentId", document_id}, {"error", st.error()}});
    } else {
      logger.Info("Sent sync response", {{"documentId", document_id}, {"episode", episode}});
    }
  }
  // The routing may have recorded a change of this side (a local edit
  // merged with the one that came in); the reply was made before it.
  if (changed) {
    // Made after the routing, so it includes what a handler recorded. If there is something to
    // send, the exchange is still open, and the return keeps it from being logged as synchronized.
    if (auto more = engine->GenerateSyncMessage(episode, document_id);
        more && !more->Message.empty()) {
      if (Status st = sendText(SyncFrame(document_id, episode, more->Message)); st) {
        logger.Info("Sent sync message", {{"documentId", document_id}, {"episode", episode}});
      }
      return;
    }
  }
  if (reply.empty()) {
    logger.Info("Document synchronized", {{"documentId", document_id}, {"episode", episode}});
  }
}

void Sync::routeDocument(const base::Context& ctx, const std::string& document_id,
                         const std::string& episode, bool changed) {
  const log::Logger& logger = syncLogger();
  std::shared_ptr<automerge::AutomergeEngine> engine;
  std::shared_ptr<FileDocumentHandler> files;
  std::shared_ptr<SessionDocumentHandler> sessions;
  std::shared_ptr<BlobDocumentHandler> blobs;
  {
    std::shared_lock lock(mu_);
    engine = bridge_;
    files = postSyncFileHandler_;
    sessions = postSyncSessionHandler_;
    blobs = blobSync_;
  }
  logger.Debug("PostSync handler check", {{"hasFileHandler", files != nullptr},
                                          {"hasSessionHandler", sessions != nullptr},
                                          {"documentId", document_id}});
  // Reports nothing to the caller: each failure in this method is logged, and the exchange with
  // the server continues whether or not the document could be applied locally.
  if (!files && !sessions) {
    logger.Warn("PostSync has no handler for document", {{"documentId", document_id}});
    return;
  }
  auto type = engine->GetDocumentType(episode, document_id);
  if (!type) {
    logger.Error("PostSync document handling failed",
                 {{"documentId", document_id}, {"error", type.error()}});
    return;
  }
  if (*type == "blob") {
    if (!blobs) {
      logger.Debug("PostSync blob document synced (no blob sync handler)",
                   {{"documentId", document_id}});
      return;
    }
    logger.Info("PostSync applying blob document",
                {{"documentId", document_id}, {"episode", episode}, {"docChanged", changed}});
    // Called for unchanged documents as well, with the flag passed on, so the handler decides what
    // an unchanged one needs.
    if (Status st = blobs->HandleBlobDocument(ctx, document_id, episode, changed); !st) {
      logger.Error("Failed to handle blob document", {{"documentId", document_id}, {"error", st.error()}});
    } else {
      logger.Info("Successfully handled blob document", {{"documentId", document_id}});
    }
  } else if (*type == "file") {
    // Without a file handler the document is not applied.
    if (!files) return;
    logger.Info("PostSync applying file document",
                {{"documentId", document_id}, {"episode", episode}, {"docChanged", changed}});
    if (Status st = files->HandleFileDocument(document_id, episode, changed); !st) {
      logger.Error("Failed to apply file changes", {{"documentId", document_id}, {"error", st.error()}});
    } else {
      logger.Info("Successfully handled file document", {{"documentId", document_id}});
    }
  } else if (*type == "session" || *type == "agent_session" || *type == "session_enrichment") {
    if (!sessions) {
      logger.Debug("PostSync session document synced (no handler)", {{"documentId", document_id}});
      return;
    }
    logger.Info("PostSync applying session document",
                {{"documentId", document_id}, {"episode", episode}, {"type", *type}});
    // This handler gets no changed flag, so it sees the same call for changed and unchanged rounds
    // and has to cope with repeats.
    if (Status st = sessions->HandleSessionDocument(document_id, episode); !st) {
      logger.Error("Failed to update session mapping",
                   {{"documentId", document_id}, {"error", st.error()}});
    } else {
      logger.Info("Successfully handled session document", {{"documentId", document_id}});
    }
  } else {
    // The type is asked for again on each message, so a document that has none yet can still be
    // routed once a later message brings it.
    logger.Debug("PostSync document type not yet determined",
                 {{"documentId", document_id}, {"type", *type}});
  }
}

}  // namespace quirn::remote
