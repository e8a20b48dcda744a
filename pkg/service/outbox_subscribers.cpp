// The episode's outbox store, its named subscribers and the correlation
// engine they feed.
//
// No subscriber takes the manager's `mu`: a stop or an episode switch holds
// it for writing while it waits for the workers, so a subscriber waiting on
// it would hold up the stop for the whole shut-down limit. Subscribers read
// components through their published handles and the active episode through
// its own small lock.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/blob/blob.h"
#include "pkg/correlation/engine.h"
#include "pkg/enrichment/card_queue.h"
#include "pkg/journal/entry.h"
#include "pkg/journal/group_commit.h"
#include "pkg/log/log.h"
#include "pkg/outbox/payloads.h"
#include "pkg/service/manager.h"

namespace quirn::service {
namespace {

constexpr int kDefaultWorkers = 4;
// This and the other kDefault values are fallbacks: startOutbox reads an environment variable for
// each of them first.
constexpr int kDefaultPollMillis = 50;
// Workers wake on every commit that adds a message and at a retry's due
// time; this poll only catches messages written past the store.
constexpr int kDefaultIdlePollMillis = 5000;
constexpr int kDefaultMaxRetries = 8;
// Upper bound on how long stopOutbox waits for the workers. Whoever stops the manager may be
// blocked for that long.
constexpr auto kStopLimit = std::chrono::seconds(2);
// With a store in place new journal entries reach the correlation engine as messages, so its own
// polling can be this rare.
constexpr auto kStreamedPollInterval = std::chrono::seconds(30);

log::Logger ComponentLog(std::string_view component) {
  return log::Default().With("component", component);
}

// Changes only the letters A to Z, whatever the locale. Other bytes, such as those of UTF-8
// sequences, pass through unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

bool IsRemoval(std::string_view change_type) {
  std::string normalized = NormalizeChangeType(change_type);
  return normalized == "delete" || normalized == "remove";
}

// The topic is compared exactly, the type without regard to case.
bool Takes(const outbox::Message& message, std::string_view topic, std::string_view type) {
  // Only the message's side is lowered, so `type` has to be given in lower case: a handler
  // registered for "Appended" would never match.
  return message.Topic == topic && Lower(message.Type) == type;
}

// The text members a subscriber reads of a JSON object payload; absent and
// null members read as empty. Anything but an object, or a member of another
// type, is a decoding failure.
using Fields = std::map<std::string, std::string, std::less<>>;

// On success the result has an entry for every requested key, and members that were not asked for
// are ignored. For the key id, a null gives the empty string, while the number 7 gives the error
// "decode journal appended payload: id is not a string". `record` is used only in error texts.
Result<Fields> DecodeFields(std::string_view payload, std::initializer_list<std::string_view> keys,
                            std::string_view record) {
  auto parsed = base::json::Parse(payload);
  if (!parsed) return Fail(Wrapf(parsed.error(), "decode {}", record));
  if (!parsed->is_object()) return Failf("decode {}: payload is not a JSON object", record);
  Fields fields;
  for (std::string_view key : keys) {
    auto it = parsed->find(std::string(key));
    if (it == parsed->end() || it->is_null()) {
      fields[std::string(key)] = "";
    } else if (it->is_string()) {
      fields[std::string(key)] = it->get<std::string>();
    } else {
      return Failf("decode {}: {} is not a string", record, key);
    }
  }
  return fields;
}

Result<Fields> DecodeDocumentPayload(std::string_view payload) {
  return DecodeFields(
      payload,
      {"episode", "filePath", "documentId", "exchangeId", "changeType", "changedAt", "source"},
      "crdt document payload");
}

Result<Fields> DecodeAppendedPayload(std::string_view payload) {
  return DecodeFields(payload, {"id", "source", "filePath", "changeType"},
                      "journal appended payload");
}

// The subscribers differ in what they do when this fails: the decision enrichment returns the
// error, while the file update and the snapshot drop the message.
Result<Fields> DecodeMatchPayload(std::string_view payload) {
  return DecodeFields(payload, {"exchangeId", "sessionId", "filePath", "changeType"},
                      "correlation match payload");
}

// Absent, malformed and zero times all become the current time of the given clock, so a test clock
// governs the fallback as well.
base::Time TimeOrNow(std::string_view text, base::Clock& clock) {
  auto parsed = base::ParseRFC3339(text);
  if (!parsed || base::IsZero(*parsed)) return clock.Now();
  return *parsed;
}

// Ties a subscriber to its progress record in the journal. Inside a scope only `table` and `key`
// are used and `advance` is never called, so `table` and `advance` have to name the same progress,
// or the position would depend on how the handler was run.
struct CursorOps {
  Result<bool> (journal::SQLiteJournal::*should)(const base::Context&, const std::string&, int64_t);
  Status (journal::SQLiteJournal::*advance)(const base::Context&, const std::string&, int64_t);
  std::string key;
  std::string table;  // the progress table `advance` writes
};

// The cursor moves of the message being dispatched on this thread: the
// durable scope collects them while the durable handlers run and writes
// them in one transaction before any ephemeral handler runs. Without a
// scope (a handler called on its own) each move is written at once.
// The full-text writes of the same messages join that transaction too, so
// the index rows and the indexer's cursor commit together, and no write of
// them costs a commit of its own.
struct CursorBatch {
  std::vector<
      std::pair<std::shared_ptr<journal::SQLiteJournal>, journal::SQLiteJournal::CursorAdvance>>
      moves;
  std::vector<std::pair<std::shared_ptr<journal::SQLiteJournal>, journal::FTSWrites>> fts;

  // Finds or creates the one set of full-text writes for a journal. The reference is good only
  // until the next call that adds a journal, since the vector may then move its elements.
  journal::FTSWrites& FTSOf(const std::shared_ptr<journal::SQLiteJournal>& journal) {
    for (auto& [owner, writes] : fts) {
      if (owner == journal) return writes;
    }
    return fts.emplace_back(journal, journal::FTSWrites{}).second;
  }

  // Writes one journal per round, in one call for all its moves and rows. With moves for journals
  // A, B, A and rows for B, the first round writes both moves of A, the second the move and the
  // rows of B. Each round removes at least one element, so the loop ends.
  Status Flush(const base::Context& ctx) {
    Status result = Ok();
    while (!moves.empty() || !fts.empty()) {
      std::shared_ptr<journal::SQLiteJournal> journal =
          moves.empty() ? fts.front().first : moves.front().first;
      std::vector<journal::SQLiteJournal::CursorAdvance> batch;
      std::erase_if(moves, [&](auto& move) {
        if (move.first != journal) return false;
        batch.push_back(std::move(move.second));
        return true;
      });
      journal::FTSWrites writes;
      std::erase_if(fts, [&](auto& kept) {
        if (kept.first != journal) return false;
        // Nothing is overwritten here, because FTSOf keeps at most one set for each journal.
        writes = std::move(kept.second);
        return true;
      });
      // A failure does not keep the remaining journals from being written. The first error is the
      // one reported.
      if (Status st = journal->AdvanceCursors(ctx, batch, &writes); !st && result) result = st;
    }
    return result;
  }
};
// One pointer per worker thread, so batches need no lock. It points at a local variable of the
// scope function below and is set only while that function's `run` is executing.
thread_local CursorBatch* t_cursor_batch = nullptr;

// Records that a message is done for one subscriber. Inside a scope success means only that the
// move was queued; a failure to write it comes out of Flush.
Status AdvanceCursor(const std::shared_ptr<journal::SQLiteJournal>& journal,
                     const base::Context& ctx, const CursorOps& ops, int64_t message_id) {
  // Without a table name the move cannot be expressed as a batch row, so it goes through the
  // member function at once.
  if (t_cursor_batch == nullptr || ops.table.empty()) {
    return ((*journal).*ops.advance)(ctx, ops.key, message_id);
  }
  // Batched moves need a positive id. Anything else is left out without an error.
  if (message_id <= 0) return Ok();
  t_cursor_batch->moves.emplace_back(
      journal, journal::SQLiteJournal::CursorAdvance{ops.table, ops.key, message_id});
  return Ok();
}

// The durable scope: every cursor move of one message in one transaction,
// written when the durable handlers are done (also when one of them failed,
// so the moves of those before it hold as they did one by one). Inside a
// batch the moves join the batch's, written once at its end.
Status CursorScope(const base::Context& ctx, const outbox::Message&,
                   const std::function<Status()>& run) {
  // The enclosing batch owns the write, so the handlers' result goes back as it is and no
  // transaction is opened for this message.
  if (t_cursor_batch != nullptr) return run();
  CursorBatch batch;
  CursorBatch* outer = std::exchange(t_cursor_batch, &batch);
  Status ran = run();
  // The pointer is put back before the flush, so nothing can be added to the batch while it is
  // being written.
  t_cursor_batch = outer;
  Status flushed = batch.Flush(ctx);
  // The handlers' own error comes before one from the write, though the write was attempted in
  // both cases.
  if (!ran) return ran;
  return flushed;
}

// The batch scope: the cursor moves of every message a worker claimed
// together, in one transaction after the last of them. Until it commits the
// messages are still in the outbox, so a crash before it redelivers them
// (at least once); a failed write fails the batch, which is offered again.
Status CursorBatchScope(const base::Context& ctx, const std::function<void()>& run) {
  // `run` returns nothing, so the status given back speaks only of the cursor and full-text
  // writes. How single messages fared is not visible at this level.
  CursorBatch batch;
  CursorBatch* outer = std::exchange(t_cursor_batch, &batch);
  run();
  t_cursor_batch = outer;
  return batch.Flush(ctx);
}

// Reported when the manager no longer exists. It is an error and not a success, so the message
// does not count as handled.
const Error& ManagerGone() {
  static const Error err("service manager stopped");
  return err;
}

const Error& JournalGone() {
  static const Error err("journal closed");
  return err;
}

// The outbox workers' claims and deletes through the journal's group
// commit. The journal holds the store, so the store holds it weakly.
outbox::WriteRunner JournalWrites(const std::shared_ptr<journal::SQLiteJournal>& journal) {
  return [weak = std::weak_ptr<journal::SQLiteJournal>(journal)](
             const base::Context& ctx,
             const std::function<Status(sqlite::Transaction&)>& work) -> Status {
    // The strong reference lasts until Run returns, so the journal cannot be destroyed in the
    // middle of a write. Once it is gone the store gets an error instead.
    std::shared_ptr<journal::SQLiteJournal> held = weak.lock();
    if (!held) return Fail(JournalGone());
    return held->WriteGroup().Run(ctx, work);
  };
}

}  // namespace

// Reads a whole number from the environment. " +4 " gives 4 and "-3" gives -3, so callers have to
// clamp the range themselves. Unset, blank, "4x", "+-4" and values too large for int all give the
// fallback, since the entire trimmed text must parse.
int envInt(const char* name, int fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text = base::TrimSpace(raw);
  // from_chars takes a minus sign but not a plus sign.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  if (text.empty()) return fallback;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// The subscribers, with access to the manager's handles.
struct OutboxSubscribers {
  using Work = std::function<Status(const base::Context&, const outbox::Message&, Manager&,
                                    journal::SQLiteJournal&)>;

  // The cursor rule: a message of another topic or type advances the cursor;
  // one at or below it is done; otherwise the work runs and the cursor
  // follows only when the work succeeded.
  static outbox::Handler WithCursor(std::weak_ptr<Manager> self,
                                    std::weak_ptr<journal::SQLiteJournal> bound, CursorOps ops,
                                    std::string topic, std::string type, Work work) {
    // The handler keeps only weak references, so a registered subscriber extends the life of
    // neither the manager nor the journal. Work may run twice for one message, for instance after
    // a crash between the work and the commit of the cursor, so each Work function has to tolerate
    // that.
    return [self = std::move(self), bound = std::move(bound), ops = std::move(ops),
            topic = std::move(topic), type = std::move(type), work = std::move(work)](
               const base::Context& ctx, const outbox::Message& message) -> Status {
      std::shared_ptr<journal::SQLiteJournal> journal = bound.lock();
      if (!journal) return Status(Fail(JournalGone()));
      // Messages meant for others move the cursor as well, so it keeps up with the stream even
      // when few messages match.
      if (!Takes(message, topic, type)) return AdvanceCursor(journal, ctx, ops, message.ID);
      auto should = ((*journal).*ops.should)(ctx, ops.key, message.ID);
      if (!should) return Status(Fail(should.error()));
      if (!*should) return Ok();
      // Taken only after the cursor check: a message that is already done succeeds even when the
      // manager is gone.
      std::shared_ptr<Manager> m = self.lock();
      if (!m) return Status(Fail(ManagerGone()));
      // A failure returns before the cursor moves. If message 12 fails with the cursor at 11, this
      // call leaves the cursor at 11 and the work runs again on the next delivery.
      QUIRN_RETURN_IF_ERROR(work(ctx, message, *m, *journal));
      return AdvanceCursor(journal, ctx, ops, message.ID);
    };
  }

  // A handler without a cursor that runs only for its topic and type.
  static outbox::Handler Filtered(
      std::weak_ptr<Manager> self, std::string topic, std::string type,
      std::function<Status(const base::Context&, const outbox::Message&, Manager&)> work) {
    // No progress is recorded, so a message delivered again runs the work again.
    return [self = std::move(self), topic = std::move(topic), type = std::move(type),
            work = std::move(work)](const base::Context& ctx,
                                    const outbox::Message& message) -> Status {
      if (!Takes(message, topic, type)) return Ok();
      std::shared_ptr<Manager> m = self.lock();
      if (!m) return Status(Fail(ManagerGone()));
      return work(ctx, message, *m);
    };
  }

  // The journal entry an appended message names; nullopt once it is gone.
  static Result<std::optional<journal::Entry>> EntryOf(const base::Context& ctx,
                                                       journal::SQLiteJournal& journal,
                                                       const std::string& id) {
    // Keeps two outcomes apart: a missing entry is a success with no value, which lets the caller
    // finish the message, while any other read error is passed on so that the delivery fails.
    auto entry = journal.GetEntryByID(ctx, id);
    if (entry) return std::optional<journal::Entry>(std::move(*entry));
    if (entry.error().Is(journal::ErrEntryNotFound)) return std::optional<journal::Entry>();
    return Fail(entry.error());
  }

  // Turns a document change into a write to the working tree, unless the change came from the tree
  // in the first place.
  static Status Materialize(const base::Context&, const outbox::Message& message, Manager& m) {
    QUIRN_ASSIGN_OR_RETURN(Fields p, DecodeDocumentPayload(message.Payload));
    log::Logger logger = ComponentLog("materializer");
    const std::string& source = p["source"];
    if (source == "filesystem") {
      // The file on disk already has this content. The tracker is told that the change was local,
      // and nothing is queued.
      if (auto tracker = m.local_change_tracker_.Get()) tracker->RecordLocalChange(p["filePath"]);
      logger.Debug("Skipping materialization for filesystem source", {{"filePath", p["filePath"]}});
      return Ok();
    }
    // A restore writes its file itself: written again here, it would land
    // over whatever the user typed since.
    if (source == "baseline" || source == "catchup" || source == "rebuild" || source == "restore") {
      logger.Debug("Skipping materialization for local source",
                   {{"source", source}, {"filePath", p["filePath"]}});
      return Ok();
    }
    const std::string active = m.RunningEpisode();
    // A payload without an episode is taken to mean the active one. A change to any other episode
    // is finished here without a write, since the working tree shows the active episode only.
    const std::string episode = p["episode"].empty() ? active : p["episode"];
    if (episode != active) return Ok();
    std::shared_ptr<MaterializerSink> sink = m.materializer_.Get();
    if (!sink) return Ok();
    MaterializerEvent event{.Episode = episode,
                            .DocumentID = p["documentId"],
                            .FilePath = p["filePath"],
                            .ChangeType = NormalizeChangeType(p["changeType"]),
                            .ExchangeID = p["exchangeId"],
                            .ChangedAt = TimeOrNow(p["changedAt"], m.clock())};
    // A full queue must not lose the change: have it offered again later.
    if (!sink->HandleEvent(event)) return Fail(outbox::SoftError(Error("materializer queue full")));
    return Ok();
  }

  // Keeps the set of paths that the materializer has written. A removal takes the path out and any
  // other change type puts it in, so repeated reports do no harm.
  static Status TrackMaterialized(const base::Context&, const outbox::Message& message,
                                  Manager& m) {
    QUIRN_ASSIGN_OR_RETURN(Fields p,
                           DecodeFields(message.Payload, {"filePath", "changeType", "episode"},
                                        "materialization report"));
    const std::string& path = p["filePath"];
    if (path.empty()) return Ok();
    if (!p["episode"].empty() && p["episode"] != m.RunningEpisode()) return Ok();
    // This set has its own lock. Taking the manager's main lock here could hold up a stop that is
    // waiting for the workers.
    std::lock_guard lock(m.materialized_mu_);
    if (IsRemoval(p["changeType"])) {
      m.materialized_files_.erase(path);
    } else {
      m.materialized_files_.insert(path);
    }
    return Ok();
  }

  // Feeds the correlation engine: entries from the file system go in as stream events, entries
  // from an agent as hints. Messages from other sources finish before the journal is read.
  static Status Correlate(const base::Context& ctx, const outbox::Message& message, Manager& m,
                          journal::SQLiteJournal& journal) {
    QUIRN_ASSIGN_OR_RETURN(Fields p, DecodeAppendedPayload(message.Payload));
    const bool stream = EqualFold(p["source"], journal::kSourceFilesystem);
    const bool hint = EqualFold(p["source"], journal::kSourceAgent);
    if (!stream && !hint) return Ok();
    QUIRN_ASSIGN_OR_RETURN(std::optional<journal::Entry> entry, EntryOf(ctx, journal, p["id"]));
    if (!entry) return Ok();
    std::shared_ptr<CorrelationEngine> engine = m.correlation_.Get();
    // With no engine the message still counts as done and its cursor moves on.
    if (!engine) return Ok();
    Status st =
        stream ? engine->ProcessStreamEvent(ctx, *entry) : engine->ProcessHintEvent(ctx, *entry);
    if (st) return Ok();
    // Another attribution of the path is under way, or the engine was
    // replaced between the read and the call: try again without spending an
    // attempt.
    if (st.error().Is(correlation::ErrFileInFlight) || st.error().Is(correlation::ErrEngineStopped))
      return Fail(outbox::SoftError(st.error()));
    // Any other error is an ordinary failure and counts against the message's retries.
    return st;
  }

  static Status EnrichDecision(const base::Context&, const outbox::Message& message, Manager& m,
                               journal::SQLiteJournal&) {
    QUIRN_ASSIGN_OR_RETURN(Fields p, DecodeMatchPayload(message.Payload));
    const std::string exchange = Trimmed(p["exchangeId"]);
    if (exchange.empty()) return Ok();
    std::shared_ptr<DecisionEnricher> enricher = m.enricher_.Get();
    if (!enricher) return Ok();
    // The card is written later, off this worker: the message is done once
    // the exchange is queued.
    if (Status st = enricher->ScheduleDecision(exchange); !st) {
      if (st.error().Is(enrichment::ErrCardQueueFull)) return Fail(outbox::SoftError(st.error()));
      return st;
    }
    return Ok();
  }

  // Best effort throughout: every path returns success, so the cursor moves on and a failure is
  // logged or dropped but never retried.
  static Status UpdateFileCorrelation(const base::Context& ctx, const outbox::Message& message,
                                      Manager& m, journal::SQLiteJournal&) {
    auto decoded = DecodeMatchPayload(message.Payload);
    if (!decoded) return Ok();
    Fields& p = *decoded;
    const std::string& exchange = p["exchangeId"];
    const std::string& session = p["sessionId"];
    // The search index needs only the exchange, so this runs before the check that also requires a
    // session.
    if (std::shared_ptr<service::FTSIndexer> fts = m.FTSIndexer(); fts && !exchange.empty()) {
      if (Status st = fts->HandleAttribution(ctx, exchange, p["filePath"]); !st) {
        ComponentLog("fts").Warn("Failed to attribute indexed file content",
                                 {{"exchangeId", exchange}, {"error", st.error()}});
      }
    }
    if (exchange.empty() || session.empty()) return Ok();
    std::shared_ptr<crdt::Manager> crdt = m.crdt_manager_.Get();
    if (!crdt) return Ok();
    log::Logger logger = ComponentLog("file_correlation_update");
    const std::string episode = m.RunningEpisode();
    auto present = crdt->IsExchangeInSessionEnrichment(ctx, episode, session, exchange);
    if (!present) {
      logger.Warn("Failed to check if exchange exists in session",
                  {{"exchangeId", exchange}, {"sessionId", session}, {"error", present.error()}});
      return Ok();
    }
    // Files are added only to an exchange the session's enrichment already lists. For one not yet
    // listed there is nothing to extend.
    if (!*present) return Ok();
    auto added = crdt->AddFilesToSessionEnrichmentExchange(
        ctx, episode, session, exchange,
        {crdt::SessionFileChange{.FilePath = p["filePath"], .ChangeType = p["changeType"]}});
    if (!added) {
      logger.Error("Failed to add file to session exchange", {{"exchangeId", exchange},
                                                              {"sessionId", session},
                                                              {"filePath", p["filePath"]},
                                                              {"error", added.error()}});
    } else if (*added > 0) {
      logger.Info("Added file to enriched exchange",
                  {{"exchangeId", exchange}, {"sessionId", session}, {"filePath", p["filePath"]}});
    }
    return Ok();
  }

  // Queues a session summary once an exchange has been enriched. The payload names only the
  // exchange, so the session is looked up first.
  static Status EnrichSession(const base::Context& ctx, const outbox::Message& message, Manager& m,
                              journal::SQLiteJournal&) {
    QUIRN_ASSIGN_OR_RETURN(Fields p,
                           DecodeFields(message.Payload, {"exchangeId"}, "exchange reference"));
    const std::string exchange = Trimmed(p["exchangeId"]);
    if (exchange.empty()) return Ok();
    log::Logger logger = ComponentLog("session_enrichment");
    auto found = m.getExchangeSession(ctx, exchange);
    // A failed lookup ends the message with a warning. It is not offered again.
    if (!found) {
      logger.Warn("Failed to get session for exchange",
                  {{"exchangeId", exchange}, {"error", found.error()}});
      return Ok();
    }
    const std::string& session = found->SessionID;
    const std::string& agent_type = found->AgentType;
    // These sessions are not AI conversations. "offline-catchup" is the agent type under which
    // changes found at start-up are saved.
    if (agent_type == "manual" || agent_type == "offline-catchup") {
      logger.Info("Skipping non-AI session", {{"sessionId", session}, {"agentType", agent_type}});
      return Ok();
    }
    std::shared_ptr<SessionEnricher> enricher = m.session_enricher_.Get();
    if (!enricher) return Ok();
    logger.Info("Triggering enrichment after exchange",
                {{"sessionId", session}, {"exchangeId", exchange}});
    // The summary is written later, off this worker: the message is done
    // once the session is queued.
    if (Status st = enricher->ScheduleSession(session); !st) {
      if (st.error().Is(enrichment::ErrCardQueueFull)) return Fail(outbox::SoftError(st.error()));
      return st;
    }
    return Ok();
  }

  // Creates the first document version of a file from its baseline journal entry. The source is
  // compared exactly here, unlike in the correlation and index subscribers, which ignore case.
  static Status PopulateBaseline(const base::Context& ctx, const outbox::Message& message,
                                 Manager& m, journal::SQLiteJournal& journal) {
    QUIRN_ASSIGN_OR_RETURN(Fields p, DecodeAppendedPayload(message.Payload));
    if (p["source"] != journal::kSourceBaselinePopulation) return Ok();
    QUIRN_ASSIGN_OR_RETURN(std::optional<journal::Entry> entry, EntryOf(ctx, journal, p["id"]));
    if (!entry) return Ok();
    std::shared_ptr<crdt::Manager> crdt = m.crdt_manager_.Get();
    if (!crdt) return Ok();
    // A baseline is a file's first version only: a file recorded meanwhile,
    // or a message delivered again after its save, gets none on top.
    if (auto history = crdt->GetFileHistoryPaginated("", entry->FilePath, 1);
        history && history->TotalCount > 0) {
      ComponentLog("baseline_population")
          .Debug("Baseline skipped: file already has versions", {{"filePath", entry->FilePath}});
      return Ok();
    }
    crdt::FileChange change;
    change.FilePath = entry->FilePath;
    change.ExchangeID = "baseline-initial";
    change.ChangeType = entry->ChangeType;
    change.Timestamp = entry->Timestamp;
    change.SessionID = "baseline";
    change.AgentType = "baseline-population";
    change.AgentModel = "baseline-population";
    change.ActorHost = entry->ActorHost;
    change.ActorUsername = entry->ActorUsername;
    change.Source = "baseline";
    // A payload that parses as a blob pointer gives the change a reference and a size and leaves
    // Content empty. Any other payload is the file's text itself.
    if (auto ref = blob::ParseBlobPayload(entry->Payload)) {
      change.BlobRef = ref->BlobRef;
      change.BlobSize = ref->BlobSize;
    } else {
      change.Content = entry->Payload;
    }
    // Returned as a failure, so the cursor stays and the save is tried again.
    if (Status st = crdt->SaveFileChange(change); !st) {
      ComponentLog("baseline_population")
          .Error("Failed to create CRDT", {{"filePath", entry->FilePath}, {"error", st.error()}});
      return st;
    }
    return Ok();
  }

  // Passes file system entries to the full-text index. Within a batch the row writes are captured
  // and committed together with the cursor; otherwise the indexer writes them itself.
  static Status IndexEntry(const base::Context& ctx, const outbox::Message& message, Manager& m,
                           journal::SQLiteJournal& journal) {
    QUIRN_ASSIGN_OR_RETURN(Fields p, DecodeAppendedPayload(message.Payload));
    if (!EqualFold(p["source"], journal::kSourceFilesystem)) return Ok();
    QUIRN_ASSIGN_OR_RETURN(std::optional<journal::Entry> entry, EntryOf(ctx, journal, p["id"]));
    if (!entry) return Ok();
    std::shared_ptr<FTSIndexSink> indexer = m.fts_indexer_.Get();
    if (!indexer) return Ok();
    // The batch groups writes by owning pointer, while this function gets only a reference, so the
    // owner is recovered here.
    std::shared_ptr<journal::SQLiteJournal> shared = journal.weak_from_this().lock();
    if (t_cursor_batch == nullptr || !shared || !journal.DB()) {
      return indexer->HandleJournalEntry(ctx, *entry);
    }
    // Its rows are written with the cursor moves of the message, and only
    // when the indexing as a whole succeeded.
    journal::FTSWrites writes;
    {
      // The capture lasts only for this block and has ended before its writes are moved away
      // below. If the indexing fails, the function returns inside the block and the collected rows
      // are dropped with it.
      journal::FTSWriteCapture capture(*journal.DB(), writes);
      QUIRN_RETURN_IF_ERROR(indexer->HandleJournalEntry(ctx, *entry));
    }
    t_cursor_batch->FTSOf(shared).Append(std::move(writes));
    return Ok();
  }

  static Status SyncRemote(const base::Context&, const outbox::Message& message, Manager& m,
                           journal::SQLiteJournal&) {
    QUIRN_ASSIGN_OR_RETURN(Fields p, DecodeDocumentPayload(message.Payload));
    // Trimming is only for the blank check. The id itself is passed on exactly as it came.
    if (Trimmed(p["documentId"]).empty()) return Ok();
    std::string episode = Trimmed(p["episode"]);
    if (episode.empty()) episode = m.RunningEpisode();
    // The call reports nothing back, so the message is done once the document has been handed
    // over. Without a remote it is done as well.
    if (auto remote = m.remote_sync_.Get()) remote->SyncDocument(p["documentId"], episode);
    return Ok();
  }

  static Status SnapshotExchange(const base::Context&, const outbox::Message& message, Manager& m) {
    auto decoded = DecodeMatchPayload(message.Payload);
    if (!decoded) {
      ComponentLog("exchange_snapshot")
          .Warn("Failed to parse correlation match payload", {{"error", decoded.error()}});
      return Ok();
    }
    Fields& p = *decoded;
    const std::string exchange = Trimmed(p["exchangeId"]);
    if (exchange.empty()) return Ok();
    // Only the exchange has to be present. The session and the path may be empty when the watcher
    // is called.
    if (auto watcher = m.exchange_watcher_.Get()) {
      watcher->OnCorrelationMatch(exchange, Trimmed(p["sessionId"]), Trimmed(p["filePath"]));
    }
    return Ok();
  }

  // Copies a session and its exchanges into the side database. Every path returns success, since a
  // failed row is logged and not retried.
  static Status UpdateSideDatabase(const base::Context&, const outbox::Message& message,
                                   Manager& m) {
    log::Logger logger = ComponentLog("ambreldb");
    auto parsed = base::json::Parse(message.Payload);
    if (!parsed || !parsed->is_object()) {
      Error err = parsed ? Error("payload is not a JSON object") : parsed.error();
      logger.Warn("Failed to unmarshal session payload", {{"error", err}});
      return Ok();
    }
    std::shared_ptr<AmbrelDB> db = m.ambrel_db_.Get();
    if (!db) return Ok();
    const base::json::Json& o = *parsed;
    using base::json::GetString;
    const std::string session_id = GetString(o, "sessionId");
    // Held through all the writes below, so two workers cannot mix the rows of an older and a
    // newer update of the same session.
    std::lock_guard lock(m.side_db_mu_);
    int64_t& applied = m.side_db_applied_[session_id];
    // Workers can finish out of order. With 12 already applied, message 9 is skipped, while 12
    // itself runs again if delivered twice. A message with id 0 carries no order and is always
    // applied.
    if (message.ID != 0 && message.ID < applied) {
      logger.Debug("Skipped an older session update",
                   {{"sessionId", session_id}, {"messageId", message.ID}, {"applied", applied}});
      return Ok();
    }
    // Raised before the writes, so an older message stays shut out even if one of the rows below
    // fails.
    applied = std::max(applied, message.ID);
    DBSession session{.SessionID = session_id,
                      .AgentType = GetString(o, "agentType"),
                      .StartedAt = TimeOrNow(GetString(o, "startedAt"), m.clock()),
                      .ActorHost = GetString(o, "actorHost"),
                      .ActorUsername = GetString(o, "actorUsername")};
    if (Status st = db->UpsertSession(session); !st) {
      logger.Warn("Failed to upsert session",
                  {{"sessionId", session.SessionID}, {"error", st.error()}});
    }
    int64_t count = 0;
    // A missing member or one that is not an array counts as no exchanges; the session row is
    // written either way.
    if (const base::json::Json* exchanges = base::json::Find(o, "exchanges");
        exchanges != nullptr && exchanges->is_array()) {
      for (const base::json::Json& x : *exchanges) {
        // Counts the exchanges in the payload, including those whose write fails.
        ++count;
        DBExchange row{.ExchangeID = GetString(x, "exchangeId"),
                       .SessionID = session.SessionID,
                       .Index = base::json::GetInt(x, "index"),
                       .Timestamp = TimeOrNow(GetString(x, "timestamp"), m.clock()),
                       .AgentType = GetString(x, "agentType"),
                       .AgentModel = GetString(x, "agentModel"),
                       .ActorHost = GetString(x, "actorHost"),
                       .ActorUsername = GetString(x, "actorUsername"),
                       .UserPrompt = GetString(x, "userPrompt"),
                       .AgentReply = GetString(x, "agentReply")};
        if (Status st = db->UpsertExchange(row); !st) {
          logger.Warn("Failed to upsert exchange",
                      {{"exchangeId", row.ExchangeID}, {"error", st.error()}});
        }
      }
    }
    logger.Debug("Synced session to SQLite",
                 {{"sessionId", session.SessionID}, {"exchangeCount", count}});
    return Ok();
  }

  // One handler for both Slack components, told apart by the member pointer. The handle is read
  // for each message, so a replaced component is used without registering again.
  static outbox::Handler SlackHandler(std::weak_ptr<Manager> self,
                                      Published<SlackSessionHandler> Manager::*handle) {
    return Filtered(
        std::move(self), "crdt.session", "enrichment_updated",
        [handle](const base::Context& ctx, const outbox::Message& message, Manager& m) -> Status {
          std::shared_ptr<SlackSessionHandler> h = (m.*handle).Get();
          if (!h) return Ok();
          return h->HandleSessionUpdate(ctx, message);
        });
  }
};

Status Manager::startOutbox(const base::Context& ctx,
                            const std::shared_ptr<journal::SQLiteJournal>& journal) {
  if (!journal) return Fail("startOutbox requires SQLite journal");
  // Any earlier store is shut down first, so two sets of workers never run for this manager at
  // once.
  stopOutbox();

  int workers = envInt("AMBREL_OUTBOX_WORKER_COUNT", kDefaultWorkers);
  // The out-of-range rules differ: a worker count of 0 or -2 becomes 1, a poll interval of 0
  // becomes the default of 50, and a retry count of -1 becomes 0.
  if (workers <= 0) workers = 1;
  int poll_millis = envInt("AMBREL_OUTBOX_POLL_INTERVAL_MS", kDefaultPollMillis);
  if (poll_millis <= 0) poll_millis = kDefaultPollMillis;
  int max_retries = envInt("AMBREL_OUTBOX_MAX_RETRIES", kDefaultMaxRetries);
  if (max_retries < 0) max_retries = 0;
  const std::chrono::milliseconds poll(poll_millis);
  // The idle interval is raised to the normal one if it is shorter: with polling set to 8000 and
  // the idle default of 5000, both end up at 8000.
  int idle_poll_millis = envInt("AMBREL_OUTBOX_IDLE_POLL_INTERVAL_MS", kDefaultIdlePollMillis);
  if (idle_poll_millis <= 0) idle_poll_millis = kDefaultIdlePollMillis;

  auto registry = std::make_shared<outbox::Registry>();
  QUIRN_ASSIGN_OR_RETURN(
      std::shared_ptr<outbox::Store> store,
      outbox::NewStore(journal->DB(), registry,
                       outbox::Config{.WorkerCount = workers,
                                      .PollInterval = poll,
                                      .IdlePollInterval = std::chrono::milliseconds(
                                          std::max(idle_poll_millis, poll_millis)),
                                      .MaxRetries = max_retries,
                                      .Clock = options_.Clock,
                                      .WriteTx = JournalWrites(journal)}));
  store->Start(ctx);
  // The handles are published before the subscribers are registered, because refreshOutboxHandlers
  // finds both the registry and the store through them.
  outbox_store_.Set(store);
  outbox_registry_.Set(registry);

  // From here the components get the store as the place for their messages. Those not built yet
  // are skipped, so they have to be given it when they appear.
  journal->SetOutboxStore(store);
  if (auto crdt = crdt_manager_.Get()) crdt->SetOutboxStore(store);
  if (auto materializer = materializer_impl_.Get()) materializer->SetOutboxStore(store);
  if (auto engine = correlation_.Get()) engine->SetOutboxStore(store);
  if (auto enricher = enricher_.Get()) enricher->SetOutboxStore(store);
  if (auto enricher = session_enricher_.Get()) enricher->SetOutboxStore(store);

  ComponentLog("outbox").Info("Outbox enabled",
                              {{"workers", static_cast<int64_t>(workers)},
                               {"pollInterval", poll},
                               {"maxRetries", static_cast<int64_t>(max_retries)}});
  refreshOutboxHandlers();
  return Ok();
}

// Shuts the workers down first and detaches the components afterwards. Without a store the call
// returns at once, so it may be repeated.
void Manager::stopOutbox() {
  std::shared_ptr<outbox::Store> store = outbox_store_.Get();
  if (!store) return;
  {
    auto [limited, cancel] = base::WithTimeout(base::Context::Background(), kStopLimit);
    // Done while the handles are still set, so handlers that are finishing find their components.
    // The wait ends at the time limit.
    store->Shutdown(limited);
    cancel();
  }
  outbox_store_.Set(nullptr);
  outbox_registry_.Set(nullptr);

  if (auto materializer = materializer_impl_.Get()) materializer->SetOutboxStore(nullptr);
  if (auto engine = correlation_.Get()) engine->SetOutboxStore(nullptr);
  if (auto enricher = enricher_.Get()) enricher->SetOutboxStore(nullptr);
  if (auto enricher = session_enricher_.Get()) enricher->SetOutboxStore(nullptr);
  // The journal holds the store, so this drops one of the references that keep it alive.
  if (auto journal = journal_.Get()) journal->SetOutboxStore(nullptr);
  if (auto crdt = crdt_manager_.Get()) crdt->SetOutboxStore(nullptr);
  ComponentLog("outbox").Info("Outbox stopped");
}

// Registers every subscriber again from the components present now, so it has to be called
// whenever one of them is added or replaced. A missing component gets an empty handler under its
// name, which displaces the one registered earlier.
void Manager::refreshOutboxHandlers() {
  std::shared_ptr<outbox::Registry> registry = outbox_registry_.Get();
  if (!registry) return;
  std::shared_ptr<outbox::Store> store = outbox_store_.Get();
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();
  const bool bus = store != nullptr;
  // Subscribers with a cursor need the journal as well as the store, because their progress is
  // kept there. The others need the store alone.
  const bool durable = bus && journal != nullptr;
  std::weak_ptr<Manager> self = weak_from_this();
  std::weak_ptr<journal::SQLiteJournal> bound = journal;
  using S = OutboxSubscribers;
  using J = journal::SQLiteJournal;
  // Captures by reference, which holds because the helper is used only within this call. The
  // handlers it builds get their own copies of the weak pointers.
  auto cursor = [&](CursorOps ops, std::string topic, std::string type, S::Work work) {
    return S::WithCursor(self, bound, std::move(ops), std::move(topic), std::move(type),
                         std::move(work));
  };
  auto when = [](bool condition, outbox::Handler handler) {
    return condition ? std::move(handler) : outbox::Handler();
  };
  registry->SetDurableScope(&CursorScope);
  registry->SetBatchScope(&CursorBatchScope);

  if (auto materializer = materializer_impl_.Get()) {
    materializer->SetOutboxStore(bus ? store : nullptr);
  }
  // Durable but without a cursor: a change delivered twice is queued twice.
  registry->RegisterDurable("materializer",
                            when(materializer_.Get() && bus,
                                 S::Filtered(self, "crdt.document", "changed", &S::Materialize)));
  // Registered unconditionally, as it touches only the manager's own set of paths.
  registry->RegisterDurable(
      "materialized-files-tracker",
      S::Filtered(self, "materialization.write", "completed", &S::TrackMaterialized));

  std::shared_ptr<CorrelationEngine> engine = correlation_.Get();
  // Each subscriber has its own key and table, so those that read the same topic advance
  // independently of one another.
  registry->RegisterDurable(
      "correlation", when(engine && durable,
                          cursor({&J::ShouldProcessCorrelationCursor, &J::AdvanceCorrelationCursor,
                                  "correlation.default", "correlation_progress"},
                                 "journal.entry", "appended", &S::Correlate)));
  // Without a journal the engine gets no store, in step with the empty handler registered above.
  if (engine) engine->SetOutboxStore(durable ? store : nullptr);

  std::shared_ptr<DecisionEnricher> enricher = enricher_.Get();
  registry->RegisterDurable(
      "enrichment", when(enricher && durable,
                         cursor({&J::ShouldProcessEnrichmentCursor, &J::AdvanceEnrichmentCursor,
                                 "enrichment.default", "enrichment_progress"},
                                "correlation.match", "completed", &S::EnrichDecision)));
  if (enricher) enricher->SetOutboxStore(durable ? store : nullptr);

  const bool crdt = crdt_manager_.Get() != nullptr;
  // Reads the same matches as the enrichment subscriber. If one of them fails, the other's cursor
  // still moves.
  registry->RegisterDurable(
      "file-correlation-update",
      when(crdt && durable,
           cursor({&J::ShouldProcessFileCorrelationUpdateCursor,
                   &J::AdvanceFileCorrelationUpdateCursor, "file-correlation-update.default",
                   "file_correlation_update_progress"},
                  "correlation.match", "completed", &S::UpdateFileCorrelation)));
  // The last link of a chain: an appended entry is correlated, the match is enriched, and the
  // completed enrichment leads here to the session summary.
  registry->RegisterDurable(
      "session-enrichment",
      when(session_enricher_.Get() && durable,
           cursor({&J::ShouldProcessSessionEnrichmentCursor, &J::AdvanceSessionEnrichmentCursor,
                   "session-enrichment.default", "session_enrichment_progress"},
                  "enrichment", "completed", &S::EnrichSession)));
  // Shares its topic and type with the correlation and index subscribers. The source in the
  // payload decides which of them acts on an entry.
  registry->RegisterDurable(
      "baseline-population",
      when(crdt && durable,
           cursor({&J::ShouldProcessBaselinePopulationCursor, &J::AdvanceBaselinePopulationCursor,
                   "baseline-population.default", "baseline_population_progress"},
                  "journal.entry", "appended", &S::PopulateBaseline)));
  registry->RegisterEphemeral(
      "slack", when(slack_poster_.Get() && bus, S::SlackHandler(self, &Manager::slack_poster_)));
  registry->RegisterEphemeral(
      "slack-doc-sync",
      when(slack_doc_sync_.Get() && bus, S::SlackHandler(self, &Manager::slack_doc_sync_)));
  registry->RegisterDurable(
      "fts-indexer",
      when(fts_indexer_.Get() && durable,
           cursor({&J::ShouldProcessFTSCursor, &J::AdvanceFTSCursor, "fts.default", "fts_progress"},
                  "journal.entry", "appended", &S::IndexEntry)));
  registry->RegisterDurable("remote",
                            when(remote_sync_.Get() && durable,
                                 cursor({&J::ShouldProcessRemoteCursor, &J::AdvanceRemoteCursor,
                                         "remote-sync.default", "remote_sync_progress"},
                                        "crdt.document", "changed", &S::SyncRemote)));
  registry->RegisterEphemeral(
      "exchange-snapshot",
      when(exchange_watcher_.Get() && bus,
           S::Filtered(self, "correlation.match", "completed", &S::SnapshotExchange)));
  registry->RegisterEphemeral(
      "ambreldb-updater",
      when(ambrel_db_.Get() && bus,
           S::Filtered(self, "ambrel.session", "updated", &S::UpdateSideDatabase)));
}

// Replaces the correlation engine and its thread. It needs the journal and the document manager,
// and without either it leaves a running engine as it is.
void Manager::startCorrelationEngine() {
  std::shared_ptr<journal::SQLiteJournal> journal = journal_.Get();
  std::shared_ptr<crdt::Manager> crdt = crdt_manager_.Get();
  if (!journal || !crdt) return;
  // The old thread is stopped before the factory check, so it ends even when no new engine can be
  // made.
  if (auto task = correlation_task_.Take()) task->Stop();
  if (!options_.Factories.Correlation) return;

  std::shared_ptr<outbox::Store> store = outbox_store_.Get();
  std::shared_ptr<DecisionEnricher> enricher = enricher_.Get();
  CorrelationEngineParams params{
      .Journal = journal,
      .CRDT = crdt,
      .ActiveEpisode = RunningEpisode(),
      .ProjectRoot = project_root_,
      .OnMatch = {},
      .Clock = options_.CorrelationClock ? options_.CorrelationClock : options_.Clock,
      .RelabelWindow = std::chrono::milliseconds(config_.Correlation.RelabelWindowMillis)};
  if (!store && enricher) {
    // Without a bus nothing else turns a match into a decision card.
    params.OnMatch = [enricher](const std::string& exchange_id) {
      // The callback holds the enricher itself, so it stays valid for as long as the engine does.
      // A full queue only costs a warning here, as there is no message to offer again.
      log::Logger logger = ComponentLog("enrichment");
      logger.Info("Correlation matched exchange, triggering enrichment",
                  {{"exchangeId", exchange_id}});
      if (Status st = enricher->ScheduleDecision(exchange_id); !st) {
        logger.Warn("Failed to queue exchange for its decision card",
                    {{"exchangeId", exchange_id}, {"error", st.error()}});
      }
    };
  }
  std::shared_ptr<CorrelationEngine> engine = options_.Factories.Correlation(params);
  if (!engine) return;
  if (store) {
    // Set before the thread starts, so the loop begins with the longer interval.
    engine->SetOutboxStore(store);
    engine->SetPollInterval(kStreamedPollInterval);
  }
  // The new engine is published before the old one stops. A worker still holding the old one then
  // gets ErrEngineStopped, which Correlate turns into another try that reaches the new engine.
  if (auto previous = correlation_.Exchange(engine)) previous->Stop();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread shares ownership of the engine, so the object lives until Run has returned even if
  // the handle is replaced meanwhile. The cancel function goes to the task, which uses it to end
  // the loop.
  std::thread run([engine, ctx = ctx] { engine->Run(ctx); });
  correlation_task_.Set(std::make_shared<BackgroundTask>(cancel, std::move(run)));
  // Registration depends on whether an engine is present, so the correlation subscriber can take
  // effect only after this call.
  refreshOutboxHandlers();
}

}  // namespace quirn::service
