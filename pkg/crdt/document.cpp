/*
 * Records file changes in the automerge engine through a bridge and tells others about the
 * outcome. A save turns the change into its recorded form, announces the start, calls the engine
 * under a time limit, runs the sync callback and then queues a completed or failed event. The
 * active episode is guarded by active_episode_mu_, the callbacks and the outbox store by
 * network_mu_; they are copied out under the lock and used after it is released. Polling must stop
 * before the bridge is shut down.
 */
#include "pkg/crdt/document.h"

#include <algorithm>
#include <exception>

#include "pkg/automerge/save_file_change.h"
#include "pkg/automerge/value_json.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/uuid.h"
#include "pkg/blob/blob.h"
#include "pkg/log/log.h"

namespace quirn::crdt {
namespace {

constexpr std::string_view kComponent = "crdt";

// Content that the engine cannot keep as text: a NUL byte anywhere would cut
// it short at the C boundary, and whatever the blob cache keeps as a blob
// (binary, not UTF-8, or very large) is recorded the same way.
bool IsBinaryContent(std::string_view content) {
  return content.find('\0') != std::string_view::npos || blob::IsBlobContent(content);
}

// Rounds toward zero, so 1999 microseconds count as 1 ms.
int64_t WholeMillis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// One run of SaveFileChangeToEpisode, as its events report it.
struct SaveJob {
  // Repeated in each event of the run, so a reader can match a "started" with its "completed" or
  // "failed".
  std::string id;
  std::string episode;
  // The wall clock gives the times that are reported, the steady clock the durations, because the
  // wall clock can be set while a save runs.
  base::Time started_at;
  std::chrono::steady_clock::time_point steady_start;
};

// The fields common to the save events. Callers pass the change as they received it, so filePath
// is the path as given, not the cleaned one. The change type is normalized here, whereas
// EngineParams passes it on untouched.
ValueMap SaveEventPayload(const SaveJob& job, const FileChange& change) {
  return {{"jobId", job.id},
          {"episode", job.episode},
          {"filePath", change.FilePath},
          {"changeType", automerge::NormalizeChangeType(change.ChangeType)},
          {"exchangeId", change.ExchangeID}};
}

void EmitSaveStarted(Manager& manager, const SaveJob& job, const FileChange& change) {
  ValueMap payload = SaveEventPayload(job, change);
  payload["startedAt"] = base::FormatRFC3339Nano(job.started_at);
  manager.EnqueueOutbox("crdt.save", "started", payload);
}

void EmitSaveFailed(Manager& manager, const SaveJob& job, const FileChange& change,
                    const Error& err) {
  ValueMap payload = SaveEventPayload(job, change);
  payload["startedAt"] = base::FormatRFC3339Nano(job.started_at);
  payload["failedAt"] = base::FormatRFC3339Nano(base::Now());
  payload["error"] = err.message();
  manager.EnqueueOutbox("crdt.save", "failed", payload);
}

// Queues "completed" and, when a document is known, a "changed" event in the same call, so that
// both go to the store as one batch.
void EmitSaveCompleted(Manager& manager, const SaveJob& job, const FileChange& change,
                       const std::string& document_id,
                       std::chrono::steady_clock::duration elapsed) {
  // Derived from the start plus the steady duration, so that completedAt agrees with startedAt and
  // durationMs even if the wall clock was set meanwhile. A start at 10:00:00 and 1.5 seconds
  // elapsed give 10:00:01.5 and 1500.
  const std::string done_at = base::FormatRFC3339Nano(
      job.started_at + std::chrono::duration_cast<base::Time::duration>(elapsed));
  ValueMap payload = SaveEventPayload(job, change);
  payload["completedAt"] = done_at;
  payload["durationMs"] = WholeMillis(elapsed);
  std::vector<Manager::OutboxEvent> events;
  events.push_back({"crdt.save", "completed", std::move(payload)});
  // Without an id there is no document to name, so just the "completed" event goes out.
  if (!document_id.empty()) {
    events.push_back({"crdt.document",
                      "changed",
                      {{"episode", job.episode},
                       {"filePath", change.FilePath},
                       {"documentId", document_id},
                       {"exchangeId", change.ExchangeID},
                       {"changeType", automerge::NormalizeChangeType(change.ChangeType)},
                       {"changedAt", done_at},
                       {"source", change.Source}}});
  }
  manager.EnqueueOutbox(events);
}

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
  // Shared with the Manager, which holds the same engine for GetBridge; it lives until the last
  // holder lets go.
  std::shared_ptr<automerge::AutomergeEngine> engine_;
};

}  // namespace

// The mappings path is built from the member project_root_, since the parameter of that role has
// been moved from by then. Members are initialized in the order the class declares them, so
// project_root_ must be declared before agent_session_mappings_.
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
  // One engine serves both roles: wrapped as the bridge for calls, and directly as what GetBridge
  // returns.
  auto engine = std::make_shared<automerge::AutomergeEngine>(storage_path);
  return std::make_shared<Manager>(std::make_unique<EngineBridge>(engine), engine, project_root);
}

std::string Manager::GetActiveEpisode() const {
  // Readers share the lock. The name is returned as a copy, so a later SetActiveEpisode cannot
  // change it under the caller.
  std::shared_lock lock(active_episode_mu_);
  return active_episode_;
}

// The given name wins, then the active episode, then "main". The active name is read once, so the
// test and the returned value cannot disagree.
std::string Manager::DefaultEpisode(const std::string& episode) const {
  if (!episode.empty()) return episode;
  auto active = GetActiveEpisode();
  return active.empty() ? "main" : active;
}

// Returns the engine itself, not the bridge_ wrapper; it is null when the Manager was built
// without an engine.
std::shared_ptr<automerge::AutomergeEngine> Manager::GetBridge() const { return engine_; }

// Grants 45 seconds plus 15 for each started block of 128 KiB, at most 300. Empty content gets 45,
// a single byte 60, and 131073 bytes fill one block and start a second, so 75. Seventeen blocks
// reach exactly 300.
std::chrono::seconds Manager::SaveTimeLimit(size_t content_bytes) {
  constexpr std::chrono::seconds kBase{45};
  constexpr std::chrono::seconds kPerBlock{15};
  constexpr std::chrono::seconds kMax{300};
  constexpr size_t kBlockBytes = 128 * 1024;
  if (content_bytes == 0) return kBase;
  // Rounds up through the remainder; adding the block size less one before dividing could overflow
  // for huge sizes.
  size_t blocks = content_bytes / kBlockBytes + (content_bytes % kBlockBytes != 0 ? 1 : 0);
  // Past this many blocks the cap applies anyway; stopping here keeps the
  // product from overflowing.
  constexpr size_t kBlocksToCap = (kMax - kBase) / kPerBlock + 1;
  if (blocks >= kBlocksToCap) return kMax;
  return std::min(kMax, kBase + kPerBlock * static_cast<int64_t>(blocks));
}

// Stores the name, loads the episode's agent session mappings, then tells the engine. Failed
// mappings are just logged, while a failed engine call is returned; the name has been stored by
// then and stays set.
Status Manager::SetActiveEpisode(const std::string& episode) {
  {
    // Held for the assignment alone, so readers of the name do not wait for the loading or the
    // engine call.
    std::unique_lock lock(active_episode_mu_);
    active_episode_ = episode;
  }
  if (agent_session_mappings_) {
    if (auto st = agent_session_mappings_->Load(episode); !st) {
      log::Warn("Failed to load agent session mappings",
                {{"component", kComponent}, {"episode", episode}, {"error", st.error()}});
    } else {
      log::Debug("Loaded agent session mappings",
                 {{"component", kComponent}, {"episode", episode}});
    }
  }
  auto r = bridge_->Call("set_active_episode", {{"episodeName", episode}});
  if (!r) return Fail(r.error());
  return Ok();
}

// An empty callback turns syncing off. A save that copied the old callback just before the swap
// may still call it after this returns.
void Manager::SetOnFileChangeSync(SyncCallback cb) {
  std::lock_guard lock(network_mu_);
  on_file_change_sync_ = std::move(cb);
}

void Manager::SetOnSessionChangeSync(SyncCallback cb) {
  std::lock_guard lock(network_mu_);
  on_session_change_sync_ = std::move(cb);
}

// With a null store, events are dropped without a log entry.
void Manager::SetOutboxStore(std::shared_ptr<outbox::Store> store) {
  std::lock_guard lock(network_mu_);
  outbox_store_ = std::move(store);
}

// Has no caller's deadline, so the time limit set in SaveFileChangeToEpisode is the one that
// applies. The document id is discarded, so a save that ended without one also counts as success.
Status Manager::SaveFileChange(const FileChange& change) {
  auto r = SaveFileChangeToEpisode(base::Context::Background(), GetActiveEpisode(), change);
  if (!r) return Fail(r.error());
  return Ok();
}

namespace {

// What the engine records: the path in its cleaned form, and content that
// cannot cross as text (a NUL byte would cut it short) as a blob change.
Result<FileChange> RecordedForm(const FileChange& change) {
  // Comes first, so that a path that cannot be cleaned is refused before the engine is called or
  // an event is queued.
  auto clean_path = automerge::CleanProjectPath(change.FilePath);
  if (!clean_path) {
    return Failf("crdt: invalid filePath {} for exchange {}", base::Quote(change.FilePath),
                 change.ExchangeID);
  }
  FileChange recorded = change;
  recorded.FilePath = *clean_path;
  // A change that already carries a BlobRef is left as it is, content included.
  if (recorded.BlobRef.empty() && IsBinaryContent(recorded.Content)) {
    // The reference and the size must be taken before the content is cleared, or they would
    // describe an empty string.
    recorded.BlobRef = blob::ComputeBlobRef(recorded.Content);
    recorded.BlobSize = static_cast<int64_t>(recorded.Content.size());
    recorded.Content.clear();
  }
  return recorded;
}

// Builds the parameters that a save and a relabel have in common. The old path and the blob keys
// are present just when set, and blobSize goes along with blobRef, never alone.
ValueMap EngineParams(const std::string& episode, const FileChange& change) {
  ValueMap params{
      {"episodeName", episode},
      {"filePath", change.FilePath},
      {"exchangeId", change.ExchangeID},
      {"changeType", change.ChangeType},
      {"content", change.Content},
      {"sessionId", change.SessionID},
      {"agentType", change.AgentType},
      {"agentModel", change.AgentModel},
      {"actorHost", change.ActorHost},
      {"actorUsername", change.ActorUsername},
      {"userPrompt", change.UserPrompt},
      {"agentReply", change.AgentReply},
      {"timestamp", base::UnixSeconds(change.Timestamp)},
      {"messageId", change.MessageID},
  };
  if (!change.OldFilePath.empty()) params["oldFilePath"] = change.OldFilePath;
  if (!change.BlobRef.empty()) {
    params["blobRef"] = change.BlobRef;
    params["blobSize"] = change.BlobSize;
  }
  return params;
}

}  // namespace

// Uses the same engine call as a save, with the id of the exchange to relabel added. Returns true
// when the engine relabelled a version and false when it did not, in which case no event or sync
// follows. It queues no "started" event, so its job id first appears in "completed".
Result<bool> Manager::RelabelFileChange(const FileChange& change,
                                        const std::string& relabels_exchange_id) {
  QUIRN_ASSIGN_OR_RETURN(FileChange recorded, RecordedForm(change));
  const std::string episode = GetActiveEpisode();
  ValueMap params = EngineParams(episode, recorded);
  params["relabelsExchangeId"] = relabels_exchange_id;
  const SaveJob job{base::NewUuidString(), episode, base::Now(), std::chrono::steady_clock::now()};
  auto result = bridge_->Call("save_file_change", params);
  if (!result) return Fail(Wrap(result.error(), "failed to relabel file change"));
  // A reply without this flag counts as not relabelled.
  if (!automerge::GetBoolean(*result, "relabeled").value_or(false)) return false;
  const std::string id = automerge::GetText(*result, "documentId");
  log::Info("CRDT version relabelled", {{"component", kComponent},
                                        {"filePath", recorded.FilePath},
                                        {"exchangeId", recorded.ExchangeID},
                                        {"episode", episode},
                                        {"documentId", id}});
  // Readers of the document hear of it as of any save.
  EmitSaveCompleted(*this, job, change, id, std::chrono::steady_clock::now() - job.steady_start);
  if (!id.empty()) TriggerFileSync(episode, id, recorded);
  return true;
}

Result<std::string> Manager::SaveFileChangeToEpisode(const base::Context& ctx,
                                                     const std::string& episode,
                                                     const FileChange& change) {
  // Returns at once on an invalid path. That is before the "started" event, so no job is announced
  // that would never be closed.
  QUIRN_ASSIGN_OR_RETURN(FileChange recorded, RecordedForm(change));

  const SaveJob job{base::NewUuidString(), episode, base::Now(), std::chrono::steady_clock::now()};
  EmitSaveStarted(*this, job, change);

  // Sized from the caller's content, because the recorded form of binary content is empty and
  // would get the 45-second minimum. 1 MiB is 8 blocks, so 45 + 120 = 165 seconds.
  auto [limited, release] = base::WithTimeout(ctx, SaveTimeLimit(change.Content.size()));
  auto id = SaveFileChangeNow(limited, episode, recorded);
  if (!id) {
    log::Error("CRDT save failed", {{"component", kComponent},
                                    {"filePath", change.FilePath},
                                    {"changeType", change.ChangeType},
                                    {"episode", episode},
                                    {"error", id.error()}});
    // The event carries the same error that the caller gets back.
    EmitSaveFailed(*this, job, change, id.error());
    release();
    return Fail(id.error());
  }
  log::Info("CRDT save succeeded",
            {{"component", kComponent},
             {"filePath", change.FilePath},
             {"changeType", change.ChangeType},
             {"episode", episode},
             {"documentId", *id},
             {"elapsedMs", WholeMillis(std::chrono::steady_clock::now() - job.steady_start)}});
  // SaveFileChangeNow runs the sync callback before it returns, so the reported duration includes
  // the time spent there.
  EmitSaveCompleted(*this, job, change, *id, std::chrono::steady_clock::now() - job.steady_start);
  release();
  return id;
}

// Makes the engine call and then the sync. It expects the recorded form of the change, so the path
// used in the lookup below is the one the engine was given.
Result<std::string> Manager::SaveFileChangeNow(const base::Context& ctx, const std::string& episode,
                                               const FileChange& change) {
  auto result = bridge_->CallContext(ctx, "save_file_change", EngineParams(episode, change));
  if (!result) return Fail(Wrap(result.error(), "failed to save file change"));

  std::string id = automerge::GetText(*result, "documentId");
  if (id.empty()) {
    // Second try when the reply names no document. A failed lookup is not reported, as the change
    // itself has been saved; the id just stays empty.
    if (auto found = GetDocumentIDForFileInEpisode(episode, change.FilePath); found) id = *found;
  }
  if (id.empty()) {
    log::Warn("No document ID after save, cannot trigger sync",
              {{"component", kComponent},
               {"filePath", change.FilePath},
               {"changeType", change.ChangeType}});
    // An empty id is still a success: the caller reports "completed" but no document change.
    return id;
  }
  TriggerFileSync(episode, id, change);
  return id;
}

// Calls the callback on the saving thread, after releasing the lock. It may therefore take
// network_mu_ itself, as EnqueueOutbox does, and a slow one does not hold up other users of that
// lock.
void Manager::TriggerFileSync(const std::string& episode, const std::string& id,
                              const FileChange& change) {
  SyncCallback sync;
  {
    std::lock_guard lock(network_mu_);
    sync = on_file_change_sync_;
  }
  if (sync) {
    log::Info("Triggering sync for saved document", {{"component", kComponent},
                                                     {"filePath", change.FilePath},
                                                     {"changeType", change.ChangeType},
                                                     {"documentId", id},
                                                     {"episode", episode}});
    sync(episode, id);
  }
}

Result<std::string> Manager::GetDocumentIDForFile(const std::string& file_path) {
  return GetDocumentIDForFileInEpisode(GetActiveEpisode(), file_path);
}

// A reply without an id gives an empty string, not an error, so callers must check for both.
Result<std::string> Manager::GetDocumentIDForFileInEpisode(const std::string& episode,
                                                           const std::string& file_path) {
  auto r = bridge_->Call("get_document_id_for_file",
                         {{"episodeName", episode}, {"filePath", file_path}});
  if (!r) return Fail(Wrap(r.error(), "failed to get document ID"));
  return automerge::GetText(*r, "documentId");
}

Status Manager::FlushEpisodeDocuments(const std::string& episode) {
  return bridge_->FlushEpisodeDocuments(episode);
}

Status Manager::Shutdown() {
  // The poller calls the bridge: it must have ended before the bridge shuts.
  StopPolling();
  return bridge_->Shutdown();
}

void Manager::EnqueueOutbox(const std::string& topic, const std::string& type,
                            const ValueMap& payload) {
  EnqueueOutbox({OutboxEvent{topic, type, payload}});
}

// Best effort: it returns nothing, and a failure to encode or store is logged, so a save does not
// fail because of its events.
void Manager::EnqueueOutbox(const std::vector<OutboxEvent>& events) {
  std::shared_ptr<outbox::Store> store;
  {
    std::lock_guard lock(network_mu_);
    store = outbox_store_;
  }
  if (!store) return;
  std::vector<outbox::EnqueueParams> batch;
  // Points into the caller's vector, which outlives this call, and lists just the events that made
  // it into the batch.
  std::vector<const OutboxEvent*> queued;
  batch.reserve(events.size());
  for (const OutboxEvent& event : events) {
    try {
      // Encoding happens before anything is appended, so if it throws, this event is missing from
      // both lists and the remaining ones still go out.
      batch.push_back({event.topic,
                       event.type,
                       base::json::Encode(automerge::ValueToJson(Value(event.payload))),
                       {}});
      queued.push_back(&event);
    } catch (const std::exception& e) {
      log::Error("Failed to marshal CRDT payload",
                 {{"component", kComponent}, {"topic", event.topic}, {"error", e.what()}});
    }
  }
  // Reached with nothing to write when the input was empty or no event could be encoded.
  if (batch.empty()) return;
  Status written = Ok();
  if (batch.size() == 1) {
    auto id = store->Enqueue(base::Context::Background(), batch.front());
    if (!id) written = Fail(id.error());
  } else {
    auto ids = store->EnqueueBatch(base::Context::Background(), batch);
    if (!ids) written = Fail(ids.error());
  }
  if (written) return;
  // The store gives one result for the whole write, so the same error is logged for each event in
  // it.
  for (const OutboxEvent* event : queued) {
    log::Error("Failed to enqueue CRDT message", {{"component", kComponent},
                                                  {"topic", event->topic},
                                                  {"eventType", event->type},
                                                  {"error", written.error()}});
  }
}

}  // namespace quirn::crdt
