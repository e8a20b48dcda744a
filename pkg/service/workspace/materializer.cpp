/*
 * Carries document changes into the working tree in two stages, each on its own thread.
 * HandleEvent fills a bounded queue; the event loop takes events from it, works out which contents
 * the disk may hold beforehand, carries out deletions directly and hands other changes to
 * queueWrite. The batch writer later passes each pending write to applyWrite, which compares the
 * disk with those contents before it replaces anything. Both threads share pending_ and wake_
 * under mu_, and results leave through emit. Stop joins the threads before it flushes what is
 * pending, and a stopped object cannot be started again.
 */
#include "pkg/service/workspace/materializer.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/log/log.h"
#include "pkg/treefs/workspace_fs.h"

namespace quirn::service {
namespace {

log::Logger MaterializerLog() { return log::Default().With("component", "materializer"); }

// A missing field and one that is not a string both read as empty, so a document without "docType"
// is treated as text.
std::string TextField(const crdt::ValueMap& doc, std::string_view key) {
  const std::string* text = automerge::FindAs<std::string>(doc, key);
  return text ? *text : std::string();
}

}  // namespace

std::string NormalizeChangeType(std::string_view change_type) {
  std::string out(base::TrimSpace(change_type));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be. For example, " Delete " becomes "delete".
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.empty()) out = "modify";
  return out;
}

std::shared_ptr<Materializer> NewMaterializer(MaterializerParams params) {
  return std::make_shared<Materializer>(std::move(params));
}

Materializer::Materializer(MaterializerParams params) : params_(std::move(params)) {}

// The threads use this object's members, so they must have ended before any member is destroyed;
// destroying a joinable std::thread would also end the process.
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
  // Both flags are never reset, so a second Start, or one after Stop, does nothing.
  if (started_ || stopped_) return;
  started_ = true;
  // Derived from the background context, so the tasks end through Stop and not with some caller's
  // request.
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
    // A second call returns at once, even while the first is still joining or flushing.
    if (stopped_) return;
    stopped_ = true;
    // Unset when Start was never called; the joins below are then passed over as well.
    if (cancel_) cancel_();
  }
  // Refuse new events, so the subscriber offers them to the next one.
  events_.Close();
  // The tasks end first, so a write queued by the event being processed is
  // flushed below instead of lost.
  if (event_loop_.joinable()) event_loop_.join();
  if (batch_writer_.joinable()) batch_writer_.join();
  // With both threads gone nothing can add to pending_ any more, so this pass sees every remaining
  // write.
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
    // Accepted although nothing is done: offering the same event again could not give it a path.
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

// Events are handled one at a time, so a slow blob download holds back the events queued behind
// it.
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
  // Ticks every kBatchInterval from the start while writes are pending; with
  // none, it sleeps until one is queued and then takes the next tick.
  constexpr auto kIdleWait = std::chrono::hours(1);
  for (;;) {
    // Ticks are added to the previous tick and not to the current time, so the time spent writing
    // does not shift the later ones.
    next += kBatchInterval;
    // The idle wait gets a child context: a queued write can cancel it alone, while cancelling ctx
    // in Stop ends it too.
    base::Context idle = ctx;
    base::CancelFunc cancel_idle;
    {
      // The check for pending writes and the setting of wake_ share one lock. A write queued
      // before it is seen here, and one queued after it finds wake_ set, so no wake-up is lost.
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        auto [waiting, cancel] = base::WithCancel(ctx);
        idle = waiting;
        cancel_idle = cancel;
        wake_ = cancel;
      }
    }
    if (cancel_idle) {
      (void)c.WaitUntil(idle, c.SteadyNow() + kIdleWait);
      {
        std::lock_guard lock(mu_);
        // Also needed when the hour ran out or the materializer is stopping, as queueWrite has not
        // cleared it then.
        wake_ = nullptr;
      }
      cancel_idle();
      if (ctx.Done()) return;
      // The grid's latest tick not after now: the clock may have moved past
      // the tick while the write was queued, and that tick is still taken.
      const base::Clock::SteadyTime now = c.SteadyNow();
      // With next at 1000 ms and now at 2300 ms, two whole intervals have passed and next becomes
      // 2000 ms. At 1300 ms it stays at 1000 ms.
      if (now - next >= kBatchInterval) next += kBatchInterval * ((now - next) / kBatchInterval);
    }
    // A wait cut short by the stop ends the writer here; Stop flushes whatever is still pending.
    if (!c.WaitUntil(ctx, next)) return;
    processPendingWrites();
  }
}

void Materializer::processEvent(const base::Context& ctx, MaterializerEvent event) {
  log::Logger logger = MaterializerLog();
  event.ChangeType = NormalizeChangeType(event.ChangeType);
  if (base::IsZero(event.ChangedAt)) event.ChangedAt = clock().Now();

  // Checked before the path is used for history or disk, so a refused path reaches neither.
  if (auto checked = treefs::CheckWorkspacePath(event.FilePath); !checked) {
    logger.Error("Refusing to materialize path", {{"path", event.FilePath}});
    emit("failed", 0, &checked.error(), event);
    return;
  }
  auto previous = previousVersions(event);
  if (!previous) {
    logger.Error("Failed to read document history for materialization",
                 {{"path", event.FilePath}, {"error", previous.error()}});
    emit("failed", 0, &previous.error(), event);
    return;
  }
  // Handled before the document ID is looked at, because a deletion goes by path alone.
  if (event.ChangeType == "delete" || event.ChangeType == "remove") {
    if (Status st = applyDeletion(event, *previous); !st) {
      logger.Error("Failed to delete materialized file",
                   {{"path", event.FilePath}, {"error", st.error()}});
      // A failed deletion is reported once and not kept for another try, unlike a failed write.
      emit("failed", 0, &st.error(), event);
    }
    return;
  }
  if (event.DocumentID.empty()) {
    logger.Warn("Missing document ID for materialization", {{"path", event.FilePath}});
    return;
  }
  // The event carries neither content nor version, so what gets written is what the document holds
  // when the event is processed.
  auto doc = params_.CRDT->GetDocumentByID(event.Episode, event.DocumentID);
  if (!doc) {
    logger.Error("Failed to fetch document for materialization",
                 {{"documentId", event.DocumentID}, {"error", doc.error()}});
    emit("failed", 0, &doc.error(), event);
    return;
  }
  if (TextField(*doc, "docType") == "blob") {
    std::string document_id = event.DocumentID;
    materializeBlob(ctx, event, document_id, TextField(*doc, "blobRef"), std::move(*previous));
    return;
  }
  queueWrite(std::move(event), TextField(*doc, "content"), std::move(*previous));
}

// Collects what the disk may hold before the change: the keys of up to four versions behind the
// newest. For versions 7, 6, 5, 4 and 3 those are the keys of 6 to 3. A version that cannot be
// read fails the whole call, so no write is judged by an incomplete set.
Result<Materializer::Accepted> Materializer::previousVersions(const MaterializerEvent& event) {
  constexpr int64_t kRecent = 5;
  QUIRN_ASSIGN_OR_RETURN(std::vector<crdt::History> history,
                         params_.CRDT->GetFileHistory(event.Episode, event.FilePath, kRecent));
  // Newest first: index 0 is then the change being applied, which the loop below leaves out, and
  // back() is the oldest version fetched.
  std::sort(history.begin(), history.end(), [](const crdt::History& a, const crdt::History& b) {
    return a.VersionIndex > b.VersionIndex;
  });
  Accepted accepted;
  // A document's first version: the file did not exist before it.
  if (history.size() <= 1 || history.back().VersionIndex == 0) accepted.insert("");
  for (size_t i = 1; i < history.size(); ++i) {
    QUIRN_ASSIGN_OR_RETURN(crdt::ValueMap version,
                           params_.CRDT->GetDocumentAtVersionIndex(event.Episode, event.FilePath,
                                                                   history[i].VersionIndex));
    const std::string change_type = NormalizeChangeType(TextField(version, "changeType"));
    if (change_type == "delete" || change_type == "remove") {
      accepted.insert("");
    } else if (TextField(version, "docType") == "blob") {
      // The key comes from the recorded reference, so an earlier blob need not be fetched to
      // recognise it on disk.
      accepted.insert(RecordedKey(TextField(version, "blobRef")));
    } else {
      accepted.insert(ContentKey(TextField(version, "content")));
    }
  }
  return accepted;
}

void Materializer::materializeBlob(const base::Context& ctx, const MaterializerEvent& event,
                                   const std::string& document_id, const std::string& blob_ref,
                                   Accepted previous) {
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
  // The cache is asked first; the content found there or downloaded then takes the same queue as
  // text.
  auto cached = params_.BlobCache->Get(blob_ref);
  if (cached) {
    queueWrite(event, std::move(*cached), std::move(previous));
    return;
  }
  BlobDownloader downloader;
  {
    // Copied out so that the lock is not held during the download and SetBlobDownloader need not
    // wait for it.
    std::shared_lock lock(downloader_mu_);
    downloader = downloader_;
  }
  // Only a missing blob leads to a download; any other cache error is reported as it is.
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
    queueWrite(event, std::move(*downloaded), std::move(previous));
    return;
  }
  logger.Error("Failed to fetch blob from cache",
               {{"documentId", document_id}, {"blobRef", blob_ref}, {"error", cached.error()}});
  emit("failed", 0, &cached.error(), event);
}

// A newer change to a path replaces the pending one and restarts its quiet time. With ticks every
// 500 ms from 0 and changes at 0, 300 and 600 ms, the tick at 1000 finds an age of 400 and waits;
// the one at 1500 writes the last content.
void Materializer::queueWrite(MaterializerEvent event, std::string content, Accepted previous) {
  event.ChangeType = NormalizeChangeType(event.ChangeType);
  if (base::IsZero(event.ChangedAt)) event.ChangedAt = clock().Now();
  std::lock_guard lock(mu_);
  std::string path = event.FilePath;
  // The disk still holds what came before the first change of a burst.
  if (auto it = pending_.find(path); it != pending_.end()) {
    // If the disk holds A and changes to B and then C arrive before a write, A must stay accepted
    // even when the later event's short history no longer reaches it.
    previous.insert(it->second.Previous.begin(), it->second.Previous.end());
  }
  pending_[path] = PendingWrite{.Event = std::move(event),
                                .Content = std::move(content),
                                .Timestamp = clock().SteadyNow(),
                                .Previous = std::move(previous)};
  // Called under mu_ and then cleared, so each idle wait is woken at most once from here.
  if (wake_) {
    wake_();
    wake_ = nullptr;
  }
}

void Materializer::processPendingWrites() {
  // Held during the disk writes too. A deletion of the same path takes this lock first, so it
  // waits for a running pass and then removes the file, instead of having it written back
  // afterwards.
  std::lock_guard lock(mu_);
  const base::Clock::SteadyTime now = clock().SteadyNow();
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingWrite& write = it->second;
    if (now - write.Timestamp < kBatchInterval) {
      ++it;
      continue;
    }
    if (applyWrite(write, false) == Outcome::kRetry) {
      // The failed write counts as new again, so it waits at least one more interval. It stays
      // pending until an attempt succeeds or is refused, or a deletion or the flush removes it.
      write.Timestamp = clock().SteadyNow();
      ++it;
      continue;
    }
    it = pending_.erase(it);
  }
}

void Materializer::flushPendingWrites() {
  std::lock_guard lock(mu_);
  // Passing true turns every outcome that would be retried into a drop, as no later pass will
  // come.
  for (const auto& [path, write] : pending_) (void)applyWrite(write, true);
  pending_.clear();
}

// Tries one write. The order of the checks matters: first whether the path may be touched, then
// whether the content is already there, and last whether the disk holds an accepted earlier
// version. The caller holds mu_, so nothing here may take it again.
Materializer::Outcome Materializer::applyWrite(const PendingWrite& write, bool last_attempt) {
  const std::string& path = write.Event.FilePath;
  const std::string& root = params_.ProjectRoot;
  log::Logger logger = MaterializerLog();
  // A refusal stays a refusal: reported once, not tried again.
  auto drop = [&](const Error& err) {
    logger.Warn("Left file alone", {{"path", path}, {"error", err}});
    emit("failed", write.Content.size(), &err, write.Event);
    return Outcome::kDropped;
  };
  auto retry = [&](const Error& err) {
    logger.Error(
        last_attempt ? "Failed to materialize file during flush" : "Failed to materialize file",
        {{"path", path}, {"error", err}});
    emit("failed", write.Content.size(), &err, write.Event);
    return last_attempt ? Outcome::kDropped : Outcome::kRetry;
  };
  auto disk = InspectDisk(root, path);
  if (!disk) {
    if (disk.error().Is(treefs::ErrUnsafeWorkspacePath)) return drop(disk.error());
    return retry(disk.error());
  }
  if (const std::string why = WhyUntouchable(root, path, disk->entry(), params_.Rules);
      !why.empty()) {
    return drop(Error("not written: " + why));
  }
  auto key = disk->Key();
  // Finding the key can fail separately from the inspection; this is treated as passing and tried
  // again.
  if (!key) return retry(key.error());
  // Tested before Previous, because the new content need not be among the earlier versions and a
  // file already up to date would be reported as edited. The absent() test keeps a missing file
  // from passing as already written.
  if (*key == ContentKey(write.Content) && !disk->absent()) {
    // The disk holds it already (the writer of the change put it there).
    emit("completed", write.Content.size(), nullptr, write.Event);
    return Outcome::kDone;
  }
  // If the accepted key is A and the disk holds A, the file is replaced; if the user has since
  // saved X, it is left alone.
  if (!write.Previous.contains(*key)) {
    return drop(Error("not written: the file was changed on disk since"));
  }
  if (Status st = treefs::WriteWorkspaceFileBeneath(root, path, write.Content,
                                                    params_.SkipList.get(), "replace file");
      !st) {
    const Error& err = st.error();
    // These errors come from what stands at the path, so trying again every interval would only
    // repeat the report.
    if (err.Is(treefs::ErrNotAFolder) || err.Is(treefs::ErrIsAFolder) ||
        err.Is(treefs::ErrUnsafeWorkspacePath)) {
      return drop(err);
    }
    return retry(err);
  }
  emit("completed", write.Content.size(), nullptr, write.Event);
  return Outcome::kDone;
}

// Removes the file of a deleted document. Failures are returned and reported by processEvent, so
// only success is emitted here; emitting both would send two messages for one deletion.
Status Materializer::applyDeletion(const MaterializerEvent& event, const Accepted& previous) {
  // A write of the path still waiting would bring the file back.
  {
    std::lock_guard lock(mu_);
    pending_.erase(event.FilePath);
  }
  const std::string& root = params_.ProjectRoot;
  QUIRN_ASSIGN_OR_RETURN(DiskState disk, InspectDisk(root, event.FilePath));
  // With no file on disk there is no user content to protect, so both checks are passed over.
  if (!disk.absent()) {
    if (const std::string why = WhyUntouchable(root, event.FilePath, disk.entry(), params_.Rules);
        !why.empty()) {
      return Fail(Error("not removed: " + why));
    }
    QUIRN_ASSIGN_OR_RETURN(std::string key, disk.Key());
    if (!previous.contains(key)) return Fail("not removed: the file was changed on disk since");
  }
  auto removed = treefs::RemoveWorkspaceFileBeneath(params_.ProjectRoot, event.FilePath,
                                                    params_.SkipList.get());
  if (!removed) return Fail(Wrap(removed.error(), "remove file"));
  if (Status st = treefs::CleanupEmptyParentsBeneath(params_.ProjectRoot, event.FilePath,
                                                     params_.SkipList.get());
      !st) {
    // The file itself is already gone, so leftover folders do not turn the deletion into a
    // failure.
    MaterializerLog().Warn("Failed to remove empty parent directories",
                           {{"path", event.FilePath}, {"error", st.error()}});
  }
  emit("completed", 0, nullptr, event);
  return Ok();
}

// Queues one outbox message about an attempt. Its own failures are only logged, so a lost report
// never changes what happens to the file.
void Materializer::emit(std::string_view status, size_t bytes, const Error* error,
                        const MaterializerEvent& event) {
  std::shared_ptr<outbox::Store> store;
  {
    // The pointer is copied so that the lock is free during Enqueue; the copy also keeps the store
    // alive if SetOutboxStore replaces it meanwhile.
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
  // Empty identifiers are left out of the message instead of being sent as empty strings.
  if (!event.DocumentID.empty()) payload["documentId"] = event.DocumentID;
  if (!event.Episode.empty()) payload["episode"] = event.Episode;
  if (error != nullptr && status == "failed") payload["error"] = error->message();
  if (!event.ExchangeID.empty()) payload["exchangeId"] = event.ExchangeID;
  payload["filePath"] = event.FilePath;
  payload["materializedAt"] = base::FormatRFC3339Nano(clock().Now());
  payload["status"] = std::string(status);
  std::string encoded;
  // This runs on the worker threads, where an exception that escapes would end the process.
  try {
    encoded = base::json::Encode(payload);
  } catch (const std::exception& e) {
    MaterializerLog().Error("Failed to marshal materializer event payload",
                            {{"error", std::string(e.what())}});
    return;
  }
  // Built on the background context and not the tasks' own, which Stop has cancelled by the time
  // it flushes; the flush's messages could not be sent with that one. The timeout matters because
  // applyWrite calls this with mu_ held.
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
