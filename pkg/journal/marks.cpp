// Changes to existing entries: matched, processed (announced on the outbox),
// suppressed; and deletion by age.
#include <fmt/format.h>

#include "pkg/base/json.h"
#include "pkg/journal/bus_internal.h"
#include "pkg/journal/group_commit.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::journal {
namespace {

// Both updates bind the time in Unix microseconds first and the id last. This one leaves the
// stored payload as it is, while the next replaces it.
constexpr std::string_view kUpdateProcessed = "UPDATE events SET processed_at = ? WHERE id = ?";
constexpr std::string_view kUpdateProcessedPayload =
    "UPDATE events SET processed_at = ?, payload = ? WHERE id = ?";

// Builds the record used when there is no JSON object to merge into. Ordered JSON keeps the keys
// in the order they are set here.
std::string EncodeSuppression(bool suppressed, const std::string& by, const std::string& reason) {
  base::json::OrderedJson record = base::json::OrderedJson::object();
  record["suppressed"] = suppressed;
  record["suppressedBy"] = by;
  record["reason"] = reason;
  return base::json::Encode(record);
}

// The empty deleter is needed because RealClock() hands out an object this pointer does not own;
// the default one would try to delete it.
std::shared_ptr<base::Clock> RealClockPtr() {
  static std::shared_ptr<base::Clock> clock(&base::RealClock(), [](base::Clock*) {});
  return clock;
}

// Enqueues through the caller's transaction, so the "processed" message commits or rolls back
// together with the row it reports.
Status EnqueueProcessed(const base::Context& ctx, outbox::Store& store, sqlite::Transaction& tx,
                        const std::string& id, const std::string& payload, base::Time at) {
  outbox::EnqueueParams params{"journal.entry",
                               "processed",
                               internal::MarshalProcessedPayload(id, payload, at),
                               {{"event", "processed"}}};
  auto enqueued = store.EnqueueTx(ctx, &tx, params);
  if (!enqueued) return Fail(enqueued.error());
  return Ok();
}

}  // namespace

namespace internal {

std::string MarshalProcessedPayload(const std::string& id, const std::string& payload,
                                    base::Time processed_at) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["event"] = "processed";
  out["id"] = id;
  // An empty payload leaves the key out altogether. MarkProcessed relies on this: it passes ""
  // because it does not touch the stored payload.
  if (!payload.empty()) {
    out["payload"] = base::json::EncodeBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  out["processedAt"] = base::FormatRFC3339Nano(processed_at);
  return base::json::Encode(out);
}

}  // namespace internal

// Adds the three suppression keys to a payload and keeps its other keys. For example, {"a":1}
// becomes an object with a, reason, suppressed and suppressedBy, in that order; existing values
// under the last three are overwritten. A payload that is empty, unparsable or not an object, such
// as [1], is replaced by a new record.
std::string MergeSuppressionMetadata(std::string_view payload, bool suppressed,
                                     const std::string& suppressed_by, const std::string& reason) {
  if (payload.empty()) return EncodeSuppression(suppressed, suppressed_by, reason);
  auto decoded = base::json::Parse(payload);
  if (!decoded || !decoded->is_object()) {
    return EncodeSuppression(suppressed, suppressed_by, reason);
  }
  base::json::Json object = std::move(*decoded);  // keys encode in ascending order
  object["suppressed"] = suppressed;
  object["suppressedBy"] = suppressed_by;
  object["reason"] = reason;
  return base::json::Encode(object);
}

void SQLiteJournal::SetClock(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }

std::shared_ptr<base::Clock> SQLiteJournal::clock() const {
  // With no clock set, or after SetClock(nullptr), time comes from the real clock.
  return clock_ ? clock_ : RealClockPtr();
}

Status SQLiteJournal::MarkMatched(const base::Context& ctx, const std::string& id,
                                  const std::string& exchange_id) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "mark matched")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  // Kept in a named local so that it stays alive until the statement below has run.
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  // An empty exchange id is bound as a default Value, not as an empty string.
  sqlite::Value exchange = exchange_id.empty() ? sqlite::Value{} : sqlite::Value{exchange_id};
  auto changed = internal::ExecuteCached(
      **conn,
      "UPDATE events SET matched = 1, exchange_id = ?, processed_at = processed_at WHERE id = ?",
      exchange, id);
  if (!changed) return fail(changed.error());
  // SQLite counts the rows the WHERE clause hits, even if their values stay the same. Zero
  // therefore means an unknown id, and marking an entry twice succeeds.
  if (*changed == 0) return Fail(ErrEntryNotFound);
  return Ok();
}

Status SQLiteJournal::MarkProcessed(const base::Context& ctx, const std::string& id) {
  // Read once, so that the row and the outbox message carry the same moment.
  base::Time now = clock()->Now();
  auto fail = [](const Error& err) { return Fail(Wrap(err, "mark processed")); };
  // This local reference keeps the outbox alive until the transaction is done, even if the journal
  // is given another one meanwhile. Without an outbox there is nothing to announce, and a single
  // update on a pooled connection is enough.
  std::shared_ptr<outbox::Store> store = currentOutboxStore();
  if (!store) {
    auto conn = db_->Acquire(ctx);
    if (!conn) return fail(conn.error());
    auto interrupt = (*conn)->InterruptOnCancel(ctx);
    auto changed = internal::ExecuteCached(**conn, kUpdateProcessed, base::UnixMicros(now), id);
    if (!changed) return fail(changed.error());
    if (*changed == 0) return Fail(ErrEntryNotFound);
    return Ok();
  }
  return write_group_->Run(ctx, [&](sqlite::Transaction& tx) -> Status {
    auto changed = internal::ExecuteCached(tx.conn(), kUpdateProcessed, base::UnixMicros(now), id);
    if (!changed) return fail(changed.error());
    if (*changed == 0) return Fail(ErrEntryNotFound);
    return EnqueueProcessed(ctx, *store, tx, id, "", now);
  });
}

Status SQLiteJournal::MarkProcessedWithPayload(const base::Context& ctx, const std::string& id,
                                               const std::string& payload) {
  return markProcessedWithPayload(ctx, id, payload, nullptr, {}, nullptr);
}

// True means that the messages in `announce` were stored in the same transaction as the mark. An
// ok result of false means that the entry is marked but the caller's messages were not stored: the
// journal has no outbox, `store` is a different one, the list is empty, or a message was refused.
Result<bool> SQLiteJournal::MarkProcessedAnnouncing(
    const base::Context& ctx, const std::string& id, const std::string& payload,
    const outbox::Store* store, std::span<const outbox::EnqueueParams> announce) {
  bool announced = false;
  QUIRN_RETURN_IF_ERROR(markProcessedWithPayload(ctx, id, payload, store, announce, &announced));
  return announced;
}

// Shared by both public variants. Without an outbox it returns before touching `announced`, so the
// caller must initialise that flag to false.
Status SQLiteJournal::markProcessedWithPayload(const base::Context& ctx, const std::string& id,
                                               const std::string& payload,
                                               const outbox::Store* caller_store,
                                               std::span<const outbox::EnqueueParams> announce,
                                               bool* announced) {
  base::Time now = clock()->Now();
  auto fail = [](const Error& err) { return Fail(Wrap(err, "update payload")); };
  auto update = [&](sqlite::Connection& conn) -> Status {
    // The payload is bound as a blob, matching MarkSuppressed, which reads it back with
    // ColumnBlob.
    auto changed = internal::ExecuteCached(conn, kUpdateProcessedPayload, base::UnixMicros(now),
                                           sqlite::Blob{payload}, id);
    if (!changed) return fail(changed.error());
    // A missing entry is reported, and announces nothing.
    if (*changed == 0) return Fail(ErrEntryNotFound);
    return Ok();
  };
  std::shared_ptr<outbox::Store> store = currentOutboxStore();
  if (!store) {
    auto conn = db_->Acquire(ctx);
    if (!conn) return fail(conn.error());
    auto interrupt = (*conn)->InterruptOnCancel(ctx);
    return update(**conn);
  }
  // The stores are compared by address: the caller's messages may join this transaction only if
  // they are meant for the very outbox it writes to. MarkProcessedWithPayload passes an empty list
  // and so never announces.
  const bool announcing = !announce.empty() && store.get() == caller_store;
  return write_group_->Run(ctx, [&](sqlite::Transaction& tx) -> Status {
    // Cleared inside the callback, so that a repeated run could not keep the result of an earlier
    // one.
    if (announced != nullptr) *announced = false;
    QUIRN_RETURN_IF_ERROR(update(tx.conn()));
    QUIRN_RETURN_IF_ERROR(EnqueueProcessed(ctx, *store, tx, id, payload, now));
    if (!announcing) return Ok();
    // The caller's messages go in together or not at all; a refusal leaves
    // the mark standing and the publishing to the caller.
    auto exec = [&](std::string_view sql) -> Status {
      auto ran = internal::ExecuteCached(tx.conn(), sql);
      if (!ran) return Fail(ran.error());
      return Ok();
    };
    // Opened after the update and the "processed" message, so that rolling back to it undoes the
    // caller's messages and nothing before them.
    QUIRN_RETURN_IF_ERROR(exec("SAVEPOINT announce"));
    bool refused = false;
    for (const outbox::EnqueueParams& params : announce) {
      // The first refusal ends the loop. With three messages and the second refused, the first is
      // rolled back, the third is never tried, and the callback still returns Ok with `announced`
      // false.
      if (!store->EnqueueTx(ctx, &tx, params)) {
        refused = true;
        break;
      }
    }
    // In SQLite, ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE below
    // is needed on both paths.
    if (refused) QUIRN_RETURN_IF_ERROR(exec("ROLLBACK TO announce"));
    QUIRN_RETURN_IF_ERROR(exec("RELEASE announce"));
    if (announced != nullptr) *announced = !refused;
    return Ok();
  });
}

Status SQLiteJournal::MarkSuppressed(const base::Context& ctx, const std::string& id,
                                     const std::string& suppressed_by, const std::string& reason) {
  base::Time now = clock()->Now();
  // Read and write in one transaction, so a payload change made meanwhile
  // is not lost.
  return write_group_->Run(ctx, [&](sqlite::Transaction& tx) -> Status {
    auto stmt = tx.conn().PrepareCached("SELECT payload FROM events WHERE id = ?");
    if (!stmt) return Fail(Wrap(stmt.error(), "load payload"));
    if (Status st = stmt->Bind(1, id); !st) return Fail(Wrap(st.error(), "load payload"));
    auto row = stmt->Step();
    if (!row) return Fail(Wrap(row.error(), "load payload"));
    if (!*row) return Fail(ErrEntryNotFound);
    // Copied into a string before the reset, because SQLite's column memory is not valid after it.
    // The reset also ends the read before the same row is updated.
    std::string payload = stmt->ColumnBlob(0);
    stmt->Reset();
    std::string merged = MergeSuppressionMetadata(payload, true, suppressed_by, reason);
    // Suppressing also sets processed_at, but unlike the MarkProcessed family it enqueues no
    // outbox message.
    auto changed = internal::ExecuteCached(tx.conn(), kUpdateProcessedPayload,
                                           base::UnixMicros(now), sqlite::Blob{merged}, id);
    if (!changed) return Fail(Wrap(changed.error(), "update payload"));
    if (*changed == 0) return Fail(ErrEntryNotFound);
    return Ok();
  });
}

Status SQLiteJournal::Compact(const base::Context& ctx, base::Time before) {
  auto fail = [](const Error& err) { return Fail(Wrap(err, "compact journal")); };
  auto conn = db_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto interrupt = (*conn)->InterruptOnCancel(ctx);
  // The comparison is strict, so an entry stamped exactly `before` stays. Deleting nothing counts
  // as success.
  auto deleted = internal::ExecuteCached(**conn, "DELETE FROM events WHERE timestamp < ?",
                                         base::UnixMicros(before));
  if (!deleted) return fail(deleted.error());
  return Ok();
}

}  // namespace quirn::journal
