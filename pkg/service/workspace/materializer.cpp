#include "pkg/service/workspace/materializer.h"

#include <cctype>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "pkg/service/workspace/workspace_fs.h"

namespace quirn::service {
namespace {

log::Logger MaterializerLog() { return log::Default().With("component", "materializer"); }

std::string TextField(const crdt::ValueMap& doc, std::string_view key) {
  const std::string* text = automerge::FindAs<std::string>(doc, key);
  return text ? *text : std::string();
}

}  // namespace

std::string NormalizeChangeType(std::string_view change_type) {
  std::string out(base::TrimSpace(change_type));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.empty()) out = "modify";
  return out;
}

std::shared_ptr<Materializer> NewMaterializer(MaterializerParams params) {
  return std::make_shared<Materializer>(std::move(params));
}

Materializer::Materializer(MaterializerParams params) : params_(std::move(params)) {}

Materializer::~Materializer() { Stop(); }

base::Clock& Materializer::clock() const {
  return params_.Clock ? *params_.Clock : base::RealClock();
}

void Materializer::SetOutboxStore(std::shared_ptr<outbox::Store> store) {
  std::unique_lock lock(outbox_mu_);
  outbox_ = std::move(store);
}

void Materializer::SetBlobDownloader(BlobDownloader downloader) {
  std::unique_lock lock(downloader_mu_);
  downloader_ = std::move(downloader);
}

void Materializer::Start() {
  std::lock_guard lock(run_mu_);
  if (started_ || stopped_) return;
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  event_loop_ = std::thread([this, ctx = ctx] { eventLoop(ctx); });
  // The ticks count from the start, not from when the thread first runs, so a
  // clock that moves before the thread is scheduled still brings the tick.
  batch_writer_ =
      std::thread([this, ctx = ctx, start = clock().SteadyNow()] { batchWriter(ctx, start); });
  MaterializerLog().Info("Materializer started");
}

void Materializer::Stop() {
  {
    std::lock_guard lock(run_mu_);
    if (stopped_) return;
    stopped_ = true;
    if (cancel_) cancel_();
  }
  // Refuse new events, so the subscriber offers them to the next one.
  events_.Close();
  // The tasks end first, so a write queued by the event being processed is
  // flushed below instead of lost.
  if (event_loop_.joinable()) event_loop_.join();
  if (batch_writer_.joinable()) batch_writer_.join();
  flushPendingWrites();
  MaterializerLog().Info("Materializer stopped");
}

bool Materializer::HandleEvent(const MaterializerEvent& event) {
  if (base::TrimSpace(event.FilePath).empty()) {
    MaterializerLog().Warn("Skipping materialize: empty filePath",
                           {{"documentId", event.DocumentID},
                            {"exchangeId", event.ExchangeID},
                            {"changeType", event.ChangeType},
                            {"episode", event.Episode}});
    return true;
  }
  if (!events_.TryPush(event)) {
    MaterializerLog().Warn("Materializer event queue full, update will be offered again",
                           {{"path", event.FilePath}});
    return false;
  }
  return true;
}

size_t Materializer::PendingWrites() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void Materializer::eventLoop(const base::Context& ctx) {
  for (;;) {
    auto event = events_.Receive(ctx);
    if (!event) return;
    processEvent(ctx, std::move(*event));
  }
}

void Materializer::batchWriter(const base::Context& ctx, base::Clock::SteadyTime start) {
  base::Clock& c = clock();
  base::Clock::SteadyTime next = start;
  for (;;) {
    next += kBatchInterval;
    if (!c.WaitUntil(ctx, next)) return;
    processPendingWrites();
  }
}

void Materializer::processEvent(const base::Context& ctx, MaterializerEvent event) {
  log::Logger logger = MaterializerLog();
  event.ChangeType = NormalizeChangeType(event.ChangeType);
  if (base::IsZero(event.ChangedAt)) event.ChangedAt = clock().Now();

  if (auto checked = CheckWorkspacePath(event.FilePath); !checked) {
    logger.Error("Refusing to materialize path", {{"path", event.FilePath}});
    emit("failed", 0, &checked.error(), event);
    return;
  }
  if (event.ChangeType == "delete" || event.ChangeType == "remove") {
    if (Status st = applyDeletion(event); !st) {
      logger.Error("Failed to delete materialized file",
                   {{"path", event.FilePath}, {"error", st.error()}});
      emit("failed", 0, &st.error(), event);
    }
    return;
  }
  if (event.DocumentID.empty()) {
    logger.Warn("Missing document ID for materialization", {{"path", event.FilePath}});
    return;
  }
  auto doc = params_.CRDT->GetDocumentByID(event.Episode, event.DocumentID);
  if (!doc) {
    logger.Error("Failed to fetch document for materialization",
                 {{"documentId", event.DocumentID}, {"error", doc.error()}});
    emit("failed", 0, &doc.error(), event);
    return;
  }
  if (TextField(*doc, "docType") == "blob") {
    std::string document_id = event.DocumentID;
    materializeBlob(ctx, event, document_id, TextField(*doc, "blobRef"));
    return;
  }
  queueWrite(std::move(event), TextField(*doc, "content"));
}

void Materializer::materializeBlob(const base::Context& ctx, const MaterializerEvent& event,
                                   const std::string& document_id, const std::string& blob_ref) {
  log::Logger logger = MaterializerLog();
  if (blob_ref.empty()) {
    logger.Error("Blob document missing blobRef", {{"documentId", document_id}});
    Error err("blob document missing blobRef");
    emit("failed", 0, &err, event);
    return;
  }
  if (!params_.BlobCache) {
    logger.Error("Blob cache not available for materialization", {{"documentId", document_id}});
    Error err("blob cache not available");
    emit("failed", 0, &err, event);
    return;
  }
  auto cached = params_.BlobCache->Get(blob_ref);
  if (cached) {
    queueWrite(event, std::move(*cached));
    return;
  }
  BlobDownloader downloader;
  {
    std::shared_lock lock(downloader_mu_);
    downloader = downloader_;
  }
  if (cached.error().Is(blob::ErrBlobNotFound) && downloader) {
    logger.Info("Blob cache miss, attempting remote download",
                {{"documentId", document_id}, {"blobRef", blob_ref}});
    // The materializer's own context, so that a stop does not wait for a
    // download from a server that does not answer.
    auto downloaded = downloader(ctx, blob_ref);
    if (!downloaded) {
      logger.Error(
          "Failed to download blob from remote",
          {{"documentId", document_id}, {"blobRef", blob_ref}, {"error", downloaded.error()}});
      emit("failed", 0, &downloaded.error(), event);
      return;
    }
    queueWrite(event, std::move(*downloaded));
    return;
  }
  logger.Error("Failed to fetch blob from cache",
               {{"documentId", document_id}, {"blobRef", blob_ref}, {"error", cached.error()}});
  emit("failed", 0, &cached.error(), event);
}

void Materializer::queueWrite(MaterializerEvent event, std::string content) {
  event.ChangeType = NormalizeChangeType(event.ChangeType);
  if (base::IsZero(event.ChangedAt)) event.ChangedAt = clock().Now();
  std::lock_guard lock(mu_);
  std::string path = event.FilePath;
  pending_[path] = PendingWrite{
      .Event = std::move(event), .Content = std::move(content), .Timestamp = clock().SteadyNow()};
}

void Materializer::processPendingWrites() {
  std::lock_guard lock(mu_);
  const base::Clock::SteadyTime now = clock().SteadyNow();
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingWrite& write = it->second;
    if (now - write.Timestamp < kBatchInterval) {
      ++it;
      continue;
    }
    if (Status st = applyWrite(write); !st) {
      MaterializerLog().Error("Failed to materialize file",
                              {{"path", write.Event.FilePath}, {"error", st.error()}});
      emit("failed", write.Content.size(), &st.error(), write.Event);
      write.Timestamp = clock().SteadyNow();
      ++it;
      continue;
    }
    it = pending_.erase(it);
  }
}

void Materializer::flushPendingWrites() {
  std::lock_guard lock(mu_);
  for (const auto& [path, write] : pending_) {
    if (Status st = applyWrite(write); !st) {
      MaterializerLog().Error("Failed to materialize file during flush",
                              {{"path", path}, {"error", st.error()}});
      emit("failed", write.Content.size(), &st.error(), write.Event);
    }
  }
  pending_.clear();
}

Status Materializer::applyWrite(const PendingWrite& write) {
  QUIRN_RETURN_IF_ERROR(WriteWorkspaceFileBeneath(params_.ProjectRoot, write.Event.FilePath,
                                                  write.Content, params_.SkipList.get(),
                                                  "replace file"));
  emit("completed", write.Content.size(), nullptr, write.Event);
  return Ok();
}

Status Materializer::applyDeletion(const MaterializerEvent& event) {
  // A write of the path still waiting would bring the file back.
  {
    std::lock_guard lock(mu_);
    pending_.erase(event.FilePath);
  }
  auto removed =
      RemoveWorkspaceFileBeneath(params_.ProjectRoot, event.FilePath, params_.SkipList.get());
  if (!removed) return Fail(Wrap(removed.error(), "remove file"));
  if (Status st =
          CleanupEmptyParentsBeneath(params_.ProjectRoot, event.FilePath, params_.SkipList.get());
      !st) {
    MaterializerLog().Warn("Failed to remove empty parent directories",
                           {{"path", event.FilePath}, {"error", st.error()}});
  }
  emit("completed", 0, nullptr, event);
  return Ok();
}

void Materializer::emit(std::string_view status, size_t bytes, const Error* error,
                        const MaterializerEvent& event) {
  std::shared_ptr<outbox::Store> store;
  {
    std::shared_lock lock(outbox_mu_);
    store = outbox_;
  }
  if (!store) return;
  // A map: the keys come out in ascending order.
  base::json::Json payload = base::json::Json::object();
  payload["bytes"] = static_cast<int64_t>(bytes);
  payload["changeType"] = NormalizeChangeType(event.ChangeType);
  if (!base::IsZero(event.ChangedAt))
    payload["changedAt"] = base::FormatRFC3339Nano(event.ChangedAt);
  if (!event.DocumentID.empty()) payload["documentId"] = event.DocumentID;
  if (!event.Episode.empty()) payload["episode"] = event.Episode;
  if (error != nullptr && status == "failed") payload["error"] = error->message();
  if (!event.ExchangeID.empty()) payload["exchangeId"] = event.ExchangeID;
  payload["filePath"] = event.FilePath;
  payload["materializedAt"] = base::FormatRFC3339Nano(clock().Now());
  payload["status"] = std::string(status);
  std::string encoded;
  try {
    encoded = base::json::Encode(payload);
  } catch (const std::exception& e) {
    MaterializerLog().Error("Failed to marshal materializer event payload",
                            {{"error", std::string(e.what())}});
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEnqueueTimeout);
  auto enqueued = store->Enqueue(ctx, outbox::EnqueueParams{.Topic = "materialization.write",
                                                            .Type = std::string(status),
                                                            .Payload = std::move(encoded),
                                                            .Metadata = {}});
  cancel();
  if (!enqueued) {
    MaterializerLog().Error("Failed to enqueue materialization event",
                            {{"error", enqueued.error()}});
  }
}

}  // namespace quirn::service
