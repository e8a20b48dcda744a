// Materializer: writes into the working tree the document changes that did
// not start there (changes integrated from another episode, received from the
// sync server) and removes files whose documents were deleted.
//
// Two tasks: an event loop that applies each deletion at once and turns every
// other change into a pending write, and a batch writer that writes a pending
// content once it has been quiet for 500 ms of the clock, so a burst of
// changes to one file lands on disk once, with its last content. Every
// attempt is reported as a "materialization.write" outbox message.
//
// The tree is the user's: a file is written or removed only while the disk
// still holds one of the document's recent earlier versions (or nothing,
// where the document had none); a file edited since is left alone and the
// change reported as failed once. A path the writer refuses (a link, a
// folder in the way, ignored, over the size limit) is reported once and not
// tried again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "pkg/base/channel.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/blob/blob.h"
#include "pkg/crdt/document.h"
#include "pkg/outbox/store.h"
#include "pkg/service/types/write_announcer.h"
#include "pkg/service/workspace/tree_state.h"

namespace quirn::service {

// One document change to apply to the working tree, as the outbox
// subscriber hands it to the materializer.
struct MaterializerEvent {
  std::string Episode;
  std::string DocumentID;
  std::string FilePath;  // relative to the project root
  std::string ChangeType;
  std::string ExchangeID;
  base::Time ChangedAt = base::kZeroTime;
};

class MaterializerSink {
 public:
  virtual ~MaterializerSink() = default;
  // Never blocks. False when the event was not queued (queue full), so the
  // subscriber can have the message offered again instead of dropping it.
  virtual bool HandleEvent(const MaterializerEvent& event) = 0;
};

using BlobDownloader =
    std::function<Result<std::string>(const base::Context& ctx, const std::string& blob_ref)>;

struct MaterializerParams {
  std::shared_ptr<crdt::Manager> CRDT;
  std::shared_ptr<service::WriteAnnouncer> SkipList;  // may be null
  std::string ProjectRoot;
  std::shared_ptr<blob::Cache> BlobCache;  // may be null
  std::shared_ptr<base::Clock> Clock;      // null: the real clock
  TreeRules Rules;
};

class Materializer final : public MaterializerSink {
 public:
  static constexpr size_t kQueueSize = 256;
  static constexpr base::Clock::Duration kBatchInterval = std::chrono::milliseconds(500);
  static constexpr auto kEnqueueTimeout = std::chrono::milliseconds(500);

  explicit Materializer(MaterializerParams params);
  // Stops, if still running.
  ~Materializer() override;
  Materializer(const Materializer&) = delete;
  Materializer& operator=(const Materializer&) = delete;

  // An absent store turns the messages off.
  void SetOutboxStore(std::shared_ptr<outbox::Store> store);
  void SetBlobDownloader(BlobDownloader downloader);

  // Starts the event loop and the batch writer once.
  void Start();
  // Once: ends both tasks, then applies every pending write regardless of
  // its age (a failure is reported and dropped). Events still queued are not
  // processed; the workspace materialisation of the next start covers them.
  void Stop();

  // Never blocks. An event without a file path is dropped (true); false when
  // the queue is full or the materializer stopped, so the caller offers the
  // change again later.
  bool HandleEvent(const MaterializerEvent& event) override;

  // The number of writes waiting for the batch writer.
  size_t PendingWrites() const;

 private:
  // The content keys (ContentKey; empty for "no file") the disk may hold
  // for a write or removal to go ahead: the document's recent versions
  // before the change.
  using Accepted = std::set<std::string>;
  struct PendingWrite {
    MaterializerEvent Event;
    std::string Content;
    base::Clock::SteadyTime Timestamp;
    Accepted Previous;
  };
  // What became of one attempt.
  enum class Outcome { kDone, kRetry, kDropped };

  void eventLoop(const base::Context& ctx);
  void batchWriter(const base::Context& ctx, base::Clock::SteadyTime start);
  void processEvent(const base::Context& ctx, MaterializerEvent event);
  void materializeBlob(const base::Context& ctx, const MaterializerEvent& event,
                       const std::string& document_id, const std::string& blob_ref,
                       Accepted previous);
  void queueWrite(MaterializerEvent event, std::string content, Accepted previous);
  void processPendingWrites();
  void flushPendingWrites();
  Outcome applyWrite(const PendingWrite& write, bool last_attempt);
  Status applyDeletion(const MaterializerEvent& event, const Accepted& previous);
  // The document's versions before its newest, as content keys.
  Result<Accepted> previousVersions(const MaterializerEvent& event);
  void emit(std::string_view status, size_t bytes, const Error* error,
            const MaterializerEvent& event);
  base::Clock& clock() const;

  const MaterializerParams params_;
  base::Channel<MaterializerEvent> events_{kQueueSize};

  mutable std::mutex mu_;  // guards pending_ and wake_; held for a whole batch pass
  std::map<std::string, PendingWrite> pending_;
  // Set while the batch writer sleeps with nothing pending; a queued write
  // calls it.
  base::CancelFunc wake_;

  std::shared_mutex outbox_mu_;
  std::shared_ptr<outbox::Store> outbox_;
  std::shared_mutex downloader_mu_;
  BlobDownloader downloader_;

  std::mutex run_mu_;  // guards the fields below
  bool started_ = false;
  bool stopped_ = false;
  base::CancelFunc cancel_;
  std::thread event_loop_;
  std::thread batch_writer_;
};

std::shared_ptr<Materializer> NewMaterializer(MaterializerParams params);

// Surrounding white space removed, lower case; empty becomes "modify".
std::string NormalizeChangeType(std::string_view change_type);

}  // namespace quirn::service
