// Appends that announce themselves on the outbox, and the suppression record
// that the entry marks merge into a payload.
#pragma once

#include <memory>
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
  // and enqueues nothing. Concurrent writers of the journal share
  // transactions (the journal's group commit, group_commit.h); each returns
  // once its entry has committed.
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
  std::shared_ptr<SQLiteJournal> journal_;
  std::shared_ptr<outbox::Store> store_;  // fixed once built; may be null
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
