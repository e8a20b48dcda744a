// FTSIndexer: keeps the episode's full-text tables filled. Once per start of
// the episode services it rebuilds them from the decision timeline; from
// then on it updates the file-content table for every change the file
// watcher journals.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/crdt/document.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/service/types/timeline.h"

namespace quirn::service {

// What the outbox subscriber hands to the indexer.
class FTSIndexSink {
 public:
  virtual ~FTSIndexSink() = default;
  // A returned error makes the outbox offer the message again.
  virtual Status HandleJournalEntry(const base::Context& ctx, const journal::Entry& entry) = 0;
};

// Builds a timeline over the documents, the journal and the episode, without
// a session enricher. Installed by the package that provides the timeline;
// without one the rebuild has nothing to read.
using TimelineReaderFactory = std::function<std::shared_ptr<types::Timeline>(
    std::shared_ptr<crdt::Manager> crdt, std::shared_ptr<journal::SQLiteJournal> journal,
    const std::string& episode)>;

// Most bytes of one file's content that one row holds.
inline constexpr size_t kFTSMaxContentBytes = 1048576;
// Most timeline entries one rebuild reads.
inline constexpr int64_t kFTSRebuildLimit = 10000;

class FTSIndexer final : public FTSIndexSink {
 public:
  FTSIndexer(std::shared_ptr<crdt::Manager> crdt, std::shared_ptr<journal::SQLiteJournal> journal,
             std::string active_episode, TimelineReaderFactory timeline = nullptr);

  // Rebuilds both tables from the newest timeline entries. Stops at the next
  // entry once Stop was called.
  Status RebuildIndex(const base::Context& ctx);
  // One "filesystem" journal entry: indexes, replaces or removes its path's
  // content. An error asks for the entry to be offered again.
  Status HandleJournalEntry(const base::Context& ctx, const journal::Entry& entry) override;
  // A change of `file_path` was attributed to `exchange_id`: its content,
  // indexed under the file's document before the exchange was known, moves
  // to the exchange, so code search hits name it.
  Status HandleAttribution(const base::Context& ctx, const std::string& exchange_id,
                           const std::string& file_path);
  // Refuses new work and waits for the work under way. Must not be called
  // from inside that work.
  void Stop();

 private:
  bool beginWork();
  void endWork();
  bool shouldStop() const;
  void indexTimelineEntry(const base::Context& ctx, const types::TimelineEntry& entry);
  Status indexLive(const base::Context& ctx, const journal::Entry& entry, const std::string& path,
                   const std::string& change_type);

  const std::shared_ptr<crdt::Manager> crdt_;
  const std::shared_ptr<journal::SQLiteJournal> journal_;
  const std::string active_episode_;
  const TimelineReaderFactory timeline_;

  mutable std::mutex lifecycle_mu_;  // guards stopping_ and in_flight_
  std::condition_variable idle_;
  bool stopping_ = false;
  int64_t in_flight_ = 0;
};

}  // namespace quirn::service
