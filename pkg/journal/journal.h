// The journal interface that the daemon's components hold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"
#include "pkg/journal/entry.h"

namespace quirn::journal {

// The receiving end of a live feed of entries (Watch, Stream); closed when
// the feed ends.
using EntryFeed = std::shared_ptr<base::Channel<Entry>>;

// The append-only record of one episode. Every operation takes a context
// first; Close ignores it.
class Journal {
 public:
  virtual ~Journal() = default;

  // Stores one entry; an entry whose id is already stored is ignored.
  virtual Status Append(const base::Context& ctx, const Entry& entry) = 0;
  // Stops the background task and closes the database; later calls fail.
  virtual Status Close(const base::Context& ctx) = 0;
  // Deletes every entry older than `before`.
  virtual Status Compact(const base::Context& ctx, base::Time before) = 0;
  virtual Result<int64_t> Count(const base::Context& ctx, const Filter& filter) = 0;
  virtual Status CreateSlackDocThread(const base::Context& ctx, const SlackDocThread& thread) = 0;
  virtual Status CreateSlackThread(const base::Context& ctx, const SlackThread& thread) = 0;
  virtual Result<CatchupSession> GetCatchupSession(const base::Context& ctx,
                                                   const std::string& session_id) = 0;
  virtual Result<CatchupSnapshotMeta> GetCatchupSnapshotMeta(const base::Context& ctx) = 0;
  // The entry with the greatest timestamp; ErrEntryNotFound when empty.
  virtual Result<Entry> GetLatest(const base::Context& ctx) = 0;
  virtual Result<CatchupSession> GetLatestCatchupSession(const base::Context& ctx) = 0;
  // ErrEntryNotFound when the document has no thread.
  virtual Result<SlackDocThread> GetSlackDocThread(const base::Context& ctx,
                                                   const std::string& file_path) = 0;
  // ErrEntryNotFound when the session has no thread.
  virtual Result<SlackThread> GetSlackThread(const base::Context& ctx,
                                             const std::string& session_id) = 0;
  virtual Status IterateCatchupSnapshot(
      const base::Context& ctx, const std::function<Status(const CatchupSnapshotFile&)>& fn) = 0;
  virtual Result<std::vector<CatchupSnapshotFile>> ListCatchupSnapshotFiles(
      const base::Context& ctx) = 0;
  virtual Status MarkMatched(const base::Context& ctx, const std::string& id,
                             const std::string& exchange_id) = 0;
  virtual Status MarkProcessed(const base::Context& ctx, const std::string& id) = 0;
  virtual Status MarkProcessedWithPayload(const base::Context& ctx, const std::string& id,
                                          const std::string& payload) = 0;
  virtual Status MarkSuppressed(const base::Context& ctx, const std::string& id,
                                const std::string& suppressed_by, const std::string& reason) = 0;
  virtual Result<std::vector<Entry>> Query(const base::Context& ctx, const Filter& filter) = 0;
  virtual Status RemoveCatchupSnapshotFiles(const base::Context& ctx,
                                            const std::vector<std::string>& paths) = 0;
  virtual Status ReplaceCatchupSnapshot(const base::Context& ctx,
                                        const std::vector<CatchupSnapshotFile>& files,
                                        const CatchupSnapshotMeta& meta) = 0;
  virtual Status SaveCatchupSession(const base::Context& ctx, const CatchupSession& session) = 0;
  // Entries after `cursor` ("<unix micros>|<id>", empty for the beginning),
  // then new ones as they arrive.
  virtual Result<EntryFeed> Stream(const base::Context& ctx, const std::string& cursor,
                                   const Filter& filter) = 0;
  virtual Status UpdateCatchupSnapshotMeta(const base::Context& ctx,
                                           const CatchupSnapshotMeta& meta) = 0;
  virtual Status UpdateSlackDocThread(const base::Context& ctx, const std::string& file_path,
                                      const std::string& content_hash,
                                      const std::string& session_id) = 0;
  virtual Status UpdateSlackThread(const base::Context& ctx, const std::string& session_id,
                                   int64_t version, const std::string& header_message_ts) = 0;
  virtual Status UpsertCatchupSnapshotFiles(const base::Context& ctx,
                                            const std::vector<CatchupSnapshotFile>& files) = 0;
  // Matching entries written from shortly before the call on.
  virtual Result<EntryFeed> Watch(const base::Context& ctx, const Filter& filter) = 0;
};

}  // namespace quirn::journal
