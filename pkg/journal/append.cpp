// Appends through the outbox writer, and the transaction helper that the
// writer and the entry marks share.
#include <fmt/format.h>

#include "pkg/base/json.h"
#include "pkg/journal/bus_internal.h"
#include "pkg/journal/group_commit.h"
#include "pkg/journal/internal.h"
#include "pkg/journal/outbox_writer.h"
#include "pkg/log/log.h"

namespace quirn::journal {
namespace internal {

// The caller gets the error that ended the work; a rollback that fails as well is only logged, so
// it can't hide the first cause.
Status WithTransaction(const base::Context& ctx, sqlite::Pool& db,
                       const std::function<Status(sqlite::Transaction&)>& fn) {
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Wrap(tx.error(), "journal begin tx"));
  auto rollback = [&] {
    if (Status st = tx->Rollback(); !st) {
      log::Error("Transaction rollback failed — possible partial commit",
                 {{"component", "journal"}, {"error", st.error()}});
    }
  };
  base::CancelRegistration interrupt = tx->conn().InterruptOnCancel(ctx);
  if (Status st = fn(*tx); !st) {
    // Released before the rollback, because the failure may be the cancellation itself and a
    // context still registered could interrupt the rollback too.
    interrupt.Reset();
    rollback();
    return st;
  }
  // Commit and rollback give the connection back to the pool; it must not
  // stay registered for interruption by this context.
  interrupt.Reset();
  if (Status st = tx->Commit(); !st) {
    // A failed commit can leave the transaction open or already ended, and only an open one needs
    // the rollback.
    if (tx->active()) rollback();
    return Fail(Wrap(st.error(), "journal commit tx"));
  }
  return Ok();
}

// OrderedJson keeps insertion order, so the alphabetical order of these lines is the key order of
// the output. Optional fields are left out when empty rather than written as "".
std::string MarshalAppendedPayload(const Entry& e) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  if (!e.ChangeType.empty()) out["changeType"] = e.ChangeType;
  out["event"] = "appended";
  if (!e.ExchangeID.empty()) out["exchangeId"] = e.ExchangeID;
  if (!e.FilePath.empty()) out["filePath"] = e.FilePath;
  out["id"] = e.ID;
  if (!e.SessionID.empty()) out["sessionId"] = e.SessionID;
  out["source"] = e.Source;
  out["timestamp"] = base::FormatRFC3339Nano(e.Timestamp);
  out["type"] = e.Type;
  return base::json::Encode(out);
}

}  // namespace internal

std::shared_ptr<OutboxWriter> NewOutboxWriter(std::shared_ptr<SQLiteJournal> journal,
                                              std::shared_ptr<outbox::Store> store) {
  return std::make_shared<OutboxWriter>(std::move(journal), std::move(store));
}

namespace {

// The row and its "appended" message, inside the open transaction `tx`.
Status AppendInTx(const base::Context& ctx, outbox::Store& store, sqlite::Transaction& tx,
                  const Entry& entry) {
  // Changes reports on the last statement, so nothing else may run on this connection between the
  // insert and that check.
  QUIRN_ASSIGN_OR_RETURN(base::Time timestamp, internal::AppendWithExec(tx.conn(), entry));
  // An id already stored inserted nothing: the stored row is the one
  // subscribers were told about, so announce nothing.
  if (tx.conn().Changes() == 0) return Ok();
  // The message must carry the stored time, which differs from the entry's when that was zero.
  Entry appended = entry;
  appended.Timestamp = timestamp;
  std::string payload;
  try {
    payload = internal::MarshalAppendedPayload(appended);
  } catch (const std::exception& e) {
    return Fail(Wrap(Error(e.what()), "marshal outbox payload"));
  }
  outbox::EnqueueParams params{
      "journal.entry", "appended", std::move(payload), {{"source", appended.Source}}};
  // Enqueued in the row's own transaction: an error here undoes the row too, so no entry is stored
  // unannounced.
  auto id = store.EnqueueTx(ctx, &tx, params);
  if (!id) return Fail(id.error());
  return Ok();
}

Status RunCached(sqlite::Connection& conn, const char* sql) {
  auto stmt = conn.PrepareCached(sql);
  if (!stmt) return Fail(stmt.error());
  return stmt->Run();
}

}  // namespace

Status OutboxWriter::Append(const base::Context& ctx, const Entry& entry) const {
  if (!journal_) return Fail(Error("outbox writer not initialised"));
  if (!store_) return journal_->Append(ctx, entry);
  // The group may run this function a second time after a shared transaction failed, so it must
  // change nothing outside `tx`.
  return journal_->WriteGroup().Run(
      ctx, [&](sqlite::Transaction& tx) { return AppendInTx(ctx, *store_, tx, entry); });
}

// Entries before the first failure are committed even though `failure` is set, so a caller can go
// on from index `appended`. For {a, b, a again, no id, c}, `appended` is 3, the fourth gives the
// failure and c is not tried. A repeated id counts as appended although it writes nothing.
OutboxWriter::BatchResult OutboxWriter::AppendBatch(
    const base::Context& ctx, const std::vector<const Entry*>& entries) const {
  BatchResult result;
  if (entries.empty()) return result;
  if (!journal_) {
    result.failure = Fail(Error("outbox writer not initialised"));
    return result;
  }
  size_t done = 0;
  Status first_failure = Ok();
  Status committed = journal_->WriteGroup().Run(ctx, [&](sqlite::Transaction& tx) -> Status {
    // Run again alone when a shared transaction failed: count afresh.
    done = 0;
    first_failure = Ok();
    sqlite::Connection& conn = tx.conn();
    for (const Entry* entry : entries) {
      if (entry->ID.empty()) {
        first_failure = Fail(Error("journal entry missing ID"));
        break;
      }
      // An error from the savepoint statements fails the whole transaction, unlike an error from
      // the entry, which only ends the loop.
      QUIRN_RETURN_IF_ERROR(RunCached(conn, "SAVEPOINT journal_entry"));
      Status st = Ok();
      if (store_) {
        st = AppendInTx(ctx, *store_, tx, *entry);
      } else if (auto written = internal::AppendWithExec(conn, *entry); !written) {
        st = Fail(written.error());
      }
      if (!st) {
        // Only this entry's rows go; the earlier ones stay in the
        // transaction.
        QUIRN_RETURN_IF_ERROR(RunCached(conn, "ROLLBACK TO journal_entry"));
        // ROLLBACK TO undoes the work but leaves the savepoint open, so it still has to be
        // released.
        QUIRN_RETURN_IF_ERROR(RunCached(conn, "RELEASE journal_entry"));
        first_failure = st;
        break;
      }
      QUIRN_RETURN_IF_ERROR(RunCached(conn, "RELEASE journal_entry"));
      ++done;
    }
    // Ok even when an entry failed: returning its error would roll back the earlier entries as
    // well.
    return Ok();
  });
  // Nothing was stored, so the count in `done` is dropped.
  if (!committed) {
    result.failure = committed;
    return result;
  }
  result.appended = done;
  result.failure = first_failure;
  return result;
}

// With a writer, the entry goes to the journal that writer holds and `journal` is not used.
Status AppendWithOutbox(const base::Context& ctx, const OutboxWriter* writer, Journal& journal,
                        const Entry& entry) {
  if (writer != nullptr) return writer->Append(ctx, entry);
  return journal.Append(ctx, entry);
}

}  // namespace quirn::journal
