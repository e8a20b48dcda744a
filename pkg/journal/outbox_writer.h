// Appends that announce themselves on the outbox, and the suppression record
// that the entry marks merge into a payload.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/journal/journal.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/outbox/store.h"

namespace quirn::journal {

// Stores a row and its "journal.entry"/"appended" message in one transaction.
// Owns neither the journal nor the store.
class OutboxWriter {
 public:
  OutboxWriter(std::shared_ptr<SQLiteJournal> journal, std::shared_ptr<outbox::Store> store)
      : journal_(std::move(journal)), store_(std::move(store)) {}

  // Without a store, a plain append. An id already stored inserts nothing
  // and enqueues nothing. Concurrent callers share transactions (group
  // commit): one of them writes every entry queued meanwhile, each in a
  // savepoint of its own, so one entry's failure is that entry's alone; when
  // the shared transaction itself fails, each caller tries again alone under
  // its own context. Each returns once its entry has committed.
  Status Append(const base::Context& ctx, const Entry& entry) const;

  // What AppendBatch did: the first `appended` entries are in the journal;
  // when that is fewer than were given, `failure` says why the next one
  // (or the commit of them all) failed.
  struct BatchResult {
    size_t appended = 0;
    Status failure = Ok();
  };
  // Group commit: appends `entries` in order, rows and messages, in one
  // transaction, each entry in a savepoint of its own. The first entry that
  // fails is rolled back to its savepoint and ends the batch; the ones
  // before it still commit, so the journal's order is the order given.
  // Each entry counts as appended only once the transaction has committed.
  BatchResult AppendBatch(const base::Context& ctx, const std::vector<const Entry*>& entries) const;

 private:
  // One caller's entry waiting in the group.
  struct Waiter {
    const Entry* entry = nullptr;
    Status result = Ok();
    bool done = false;
    bool alone = false;  // the group's transaction failed: try alone
  };
  Status appendAlone(const base::Context& ctx, const Entry& entry) const;
  // Writes `group` in one transaction, every entry in its savepoint; sets
  // each waiter's result (or `alone` when the transaction failed).
  void writeGroup(const base::Context& ctx, const std::vector<Waiter*>& group) const;

  std::shared_ptr<SQLiteJournal> journal_;
  std::shared_ptr<outbox::Store> store_;  // fixed once built; may be null

  mutable std::mutex group_mu_;
  mutable std::condition_variable group_cv_;
  mutable std::vector<Waiter*> queued_;  // guarded by group_mu_
  mutable bool writing_ = false;         // a caller writes a group; guarded by group_mu_
};

std::shared_ptr<OutboxWriter> NewOutboxWriter(std::shared_ptr<SQLiteJournal> journal,
                                              std::shared_ptr<outbox::Store> store);

// The writer's Append when there is a writer, else `journal`'s own Append.
Status AppendWithOutbox(const base::Context& ctx, const OutboxWriter* writer, Journal& journal,
                        const Entry& entry);

struct SuppressionMetadata {
  bool Suppressed = false;   // "suppressed"
  std::string SuppressedBy;  // "suppressedBy"
  std::string Reason;        // "reason"
};

// Sets the suppression keys in a payload object (keys then in ascending
// order); a payload that is empty or not an object becomes the record alone.
std::string MergeSuppressionMetadata(std::string_view payload, bool suppressed,
                                     const std::string& suppressed_by, const std::string& reason);

}  // namespace quirn::journal
