// Attribution decisions: match, manual attribution and upgrade, the hint
// intake that looks back from a new hint, and the correlation.match messages.
#include <algorithm>
#include <chrono>
#include <exception>

#include "pkg/base/time.h"
#include "pkg/correlation/engine.h"
#include "pkg/journal/sqlite_journal.h"
#include "pkg/log/log.h"

namespace quirn::correlation {
namespace {

using namespace std::chrono_literals;
using base::json::Json;

constexpr std::string_view kTopic = "correlation.match";
constexpr std::chrono::milliseconds kEmitTimeout = 500ms;
constexpr std::chrono::seconds kDecidedMarksTimeout = 10s;

// The context of the journal marks that follow a saved version: free of the
// caller's cancellation, bounded by a time of its own.
class DecidedMarks {
 public:
  DecidedMarks() : ctx_(base::WithTimeout(base::Context::Background(), kDecidedMarksTimeout)) {}
  ~DecidedMarks() { ctx_.second(); }
  DecidedMarks(const DecidedMarks&) = delete;
  DecidedMarks& operator=(const DecidedMarks&) = delete;
  const base::Context& ctx() const { return ctx_.first; }

 private:
  std::pair<base::Context, base::CancelFunc> ctx_;
};

// Event ids appear in the log by their first 8 characters.
std::string_view ShortID(std::string_view id) { return id.substr(0, 8); }

// Gives the path back on every way out of an attribution.
class InFlightRelease {
 public:
  InFlightRelease(std::function<void()> release) : release_(std::move(release)) {}
  ~InFlightRelease() { release_(); }
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;

 private:
  std::function<void()> release_;
};

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The hint's path's changes from `before` the hint up to `after` it.
journal::Filter CandidateFilter(const journal::Entry& hint, std::chrono::nanoseconds before,
                                std::chrono::nanoseconds after, bool processed) {
  journal::Filter filter;
  filter.Source = std::string(journal::kSourceFilesystem);
  filter.Type = std::string(journal::kTypeFileChange);
  filter.FilePath = hint.FilePath;
  filter.Matched = false;
  filter.Processed = processed;
  auto start = std::chrono::time_point_cast<base::Time::duration>(hint.Timestamp - before);
  auto end = std::chrono::time_point_cast<base::Time::duration>(hint.Timestamp + after);
  filter.TimeRange = journal::TimeRange{start, end};
  filter.OrderBy = "timestamp DESC";
  return filter;
}

// An upgrade turns a person's change into the agent's: a hint of a removal
// (a shell rm) must not take an earlier manual edit of the path, nor a hint
// of a write a manual removal.
bool UpgradeFits(const journal::Entry& file_change, const journal::Entry& hint) {
  return (normalizeChangeType(file_change.ChangeType) == "delete") ==
         (normalizeChangeType(hint.ChangeType) == "delete");
}

}  // namespace

std::string Engine::matchedAt() const { return base::FormatRFC3339Nano(clock_->Now()); }

Result<std::optional<journal::Entry>> Engine::reread(const base::Context& ctx,
                                                     const std::string& id) {
  if (journal_ == nullptr) return Fail("journal not initialised");
  journal::Filter filter;
  filter.IDs = {id};
  filter.Limit = 1;
  QUIRN_ASSIGN_OR_RETURN(auto rows, journal_->Query(ctx, filter));
  if (rows.empty()) return std::optional<journal::Entry>();
  return std::optional<journal::Entry>(std::move(rows.front()));
}

Result<bool> Engine::applyMatch(const base::Context& ctx, int score,
                                const journal::Entry& file_change, const journal::Entry& hint) {
  QUIRN_RETURN_IF_ERROR(checkInFlight(file_change.FilePath, hint.ExchangeID));
  InFlightRelease release([this, &file_change] { clearInFlight(file_change.FilePath); });
  try {
    // Another road may have decided the change since it was read.
    QUIRN_ASSIGN_OR_RETURN(auto current, reread(ctx, file_change.ID));
    if (!current || current->ProcessedAt.has_value()) {
      log::Debug("Correlation match skipped: event already decided",
                 {{"component", "correlation"},
                  {"eventId", ShortID(file_change.ID)},
                  {"filePath", file_change.FilePath}});
      return false;
    }

    // The document first: until it holds the change, both entries stay open,
    // so a retry matches the same hint again instead of calling it manual.
    QUIRN_ASSIGN_OR_RETURN(std::string content, updateCRDT(file_change, hint));
    // The document holds the change now: the marks are written even when the
    // engine is being stopped, or the next engine would save it once more.
    const DecidedMarks marks;
    QUIRN_RETURN_IF_ERROR(journal_->MarkMatched(marks.ctx(), file_change.ID, hint.ExchangeID));
    QUIRN_RETURN_IF_ERROR(journal_->MarkMatched(marks.ctx(), hint.ID, hint.ExchangeID));
    Json fields = Json::object();
    fields["changeType"] = normalizeChangeType(file_change.ChangeType);
    fields["exchangeId"] = hint.ExchangeID;
    fields["filePath"] = file_change.FilePath;
    fields["filesystemId"] = file_change.ID;
    fields["matchedAt"] = matchedAt();
    fields["score"] = score;
    fields["sessionId"] = hint.SessionID;
    QUIRN_RETURN_IF_ERROR(
        markProcessedAndEmit(marks.ctx(), file_change.ID, content, "completed", std::move(fields)));

    stats_.Matched.fetch_add(1);
    stats_.TotalScore.fetch_add(score);
    notifyMatch(hint.ExchangeID);
    return true;
  } catch (...) {
    log::Error("panic while applying match", {{"component", "correlation"},
                                              {"filePath", file_change.FilePath},
                                              {"exchangeId", hint.ExchangeID},
                                              {"panic", FaultText(std::current_exception())}});
    throw;
  }
}

Result<bool> Engine::applyManual(const base::Context& ctx, const journal::Entry& file_change) {
  QUIRN_RETURN_IF_ERROR(checkInFlight(file_change.FilePath, std::string(kManualExchangeID)));
  InFlightRelease release([this, &file_change] { clearInFlight(file_change.FilePath); });
  try {
    QUIRN_ASSIGN_OR_RETURN(auto current, reread(ctx, file_change.ID));
    if (!current || current->ProcessedAt.has_value()) {
      log::Debug("Manual attribution skipped: event already decided",
                 {{"component", "correlation"},
                  {"eventId", ShortID(file_change.ID)},
                  {"filePath", file_change.FilePath}});
      return false;
    }

    // A second notice of one write (or of a content the path already
    // holds) is no new change: the history would say a person changed it.
    if (repeatsNewestVersion(file_change)) {
      QUIRN_RETURN_IF_ERROR(journal_->MarkSuppressed(
          ctx, file_change.ID, recordedEntryOf(ctx, file_change), "repeats-recorded-version"));
      log::Info("Change repeats the recorded version; no new version",
                {{"component", "correlation"},
                 {"eventId", ShortID(file_change.ID)},
                 {"filePath", file_change.FilePath}});
      return true;
    }
    QUIRN_ASSIGN_OR_RETURN(std::string content, updateCRDTManual(file_change));
    const DecidedMarks marks;
    Json fields = Json::object();
    fields["changeType"] = normalizeChangeType(file_change.ChangeType);
    fields["filePath"] = file_change.FilePath;
    fields["filesystemId"] = file_change.ID;
    fields["matchedAt"] = matchedAt();
    fields["sessionId"] = file_change.SessionID;
    QUIRN_RETURN_IF_ERROR(
        markProcessedAndEmit(marks.ctx(), file_change.ID, content, "manual", std::move(fields)));

    stats_.Unmatched.fetch_add(1);
    return true;
  } catch (...) {
    log::Error("panic while applying manual attribution",
               {{"component", "correlation"},
                {"filePath", file_change.FilePath},
                {"panic", FaultText(std::current_exception())}});
    throw;
  }
}

std::string Engine::recordedEntryOf(const base::Context& ctx, const journal::Entry& file_change) {
  journal::Filter filter;
  filter.Source = std::string(journal::kSourceFilesystem);
  filter.Type = std::string(journal::kTypeFileChange);
  filter.FilePath = file_change.FilePath;
  filter.Processed = true;
  filter.OrderBy = "timestamp DESC";
  filter.Limit = 5;
  auto rows = journal_->Query(ctx, filter);
  if (!rows) return "";
  for (const auto& row : *rows) {
    if (row.ID != file_change.ID) return row.ID;
  }
  return "";
}

bool Engine::movedAway(const journal::Entry& file_change) const {
  if (crdt_ == nullptr) return false;
  const std::string change_type = normalizeChangeType(file_change.ChangeType);
  // A rename's document lives under its new path and a delete leaves no
  // content to bring back: only changes that saved content under the path.
  if (change_type == "rename" || change_type == "delete") return false;
  auto document_id = crdt_->GetDocumentIDForFile(file_change.FilePath);
  return document_id && document_id->empty();
}

Result<bool> Engine::upgradeManualAttribution(const base::Context& ctx, int score,
                                              const journal::Entry& file_change,
                                              const journal::Entry& hint) {
  // Another hint may have upgraded the change since it was read.
  QUIRN_ASSIGN_OR_RETURN(auto current, reread(ctx, file_change.ID));
  if (!current || current->Matched) {
    log::Debug("Upgrade skipped: event already matched", {{"component", "correlation"},
                                                          {"eventId", ShortID(file_change.ID)},
                                                          {"filePath", file_change.FilePath}});
    return false;
  }

  // One change, one version: the manual version of this very content takes
  // the agent's attribution in place. Only when that cannot be (the file
  // changed since, or the hint names other content) does a hint within the
  // hint window record the agent's version beside it; a later one leaves
  // the manual decision alone.
  auto relabeled = relabelManualVersion(*current, hint);
  if (!relabeled) {
    log::Warn("Failed to relabel manual version", {{"component", "correlation"},
                                                   {"filePath", file_change.FilePath},
                                                   {"exchangeId", hint.ExchangeID},
                                                   {"error", relabeled.error()}});
  }
  const bool in_place = relabeled && *relabeled;
  if (!in_place && crdt_ != nullptr) {
    // Another delivery of the same hint relabelled it a moment ago.
    auto newest = crdt_->NewestVersion(file_change.FilePath);
    if (newest && *newest && (*newest)->ExchangeID == hint.ExchangeID &&
        !hint.ExchangeID.empty()) {
      log::Debug("Upgrade skipped: the newest version is the hint's already",
                 {{"component", "correlation"},
                  {"eventId", ShortID(file_change.ID)},
                  {"filePath", file_change.FilePath}});
      // A relabel whose marks a stop cut off is finished here, or the
      // change would stay open for good.
      const DecidedMarks marks;
      (void)journal_->MarkMatched(marks.ctx(), file_change.ID, hint.ExchangeID);
      (void)journal_->MarkMatched(marks.ctx(), hint.ID, hint.ExchangeID);
      return false;
    }
  }
  auto apart = file_change.Timestamp - hint.Timestamp;
  if (apart < apart.zero()) apart = -apart;
  if (!in_place && apart > hint_window_) {
    log::Debug("Late hint leaves the manual version: it is not the newest of its content",
               {{"component", "correlation"},
                {"eventId", ShortID(file_change.ID)},
                {"filePath", file_change.FilePath}});
    return false;
  }

  // Once the document is relabelled its marks must follow, whatever the
  // caller's context does.
  const DecidedMarks marks;
  const base::Context& mark_ctx = in_place ? marks.ctx() : ctx;
  QUIRN_RETURN_IF_ERROR(journal_->MarkMatched(mark_ctx, file_change.ID, hint.ExchangeID));
  if (auto marked = journal_->MarkMatched(mark_ctx, hint.ID, hint.ExchangeID); !marked) {
    log::Warn(
        "Failed to mark hint matched during upgrade",
        {{"component", "correlation"}, {"hintId", ShortID(hint.ID)}, {"error", marked.error()}});
  }

  log::Info("Upgrading CRDT provenance", {{"component", "correlation"},
                                          {"filePath", file_change.FilePath},
                                          {"exchangeId", hint.ExchangeID},
                                          {"sessionId", hint.SessionID},
                                          {"agentType", hint.AgentType}});
  if (in_place) {
    log::Info("CRDT provenance upgraded in place", {{"component", "correlation"},
                                                    {"filePath", file_change.FilePath},
                                                    {"exchangeId", hint.ExchangeID}});
  } else if (movedAway(file_change)) {
    // The path was renamed or deleted since the manual save; writing the
    // change again would bring back a document for a file that is gone.
    log::Info("Skipping CRDT provenance upgrade: file no longer tracked at this path",
              {{"component", "correlation"},
               {"filePath", file_change.FilePath},
               {"exchangeId", hint.ExchangeID}});
  } else if (auto saved = updateCRDT(file_change, hint); !saved) {
    log::Warn("Failed to upgrade CRDT provenance", {{"component", "correlation"},
                                                    {"filePath", file_change.FilePath},
                                                    {"exchangeId", hint.ExchangeID},
                                                    {"error", saved.error()}});
  } else {
    log::Info("CRDT provenance upgraded successfully", {{"component", "correlation"},
                                                        {"filePath", file_change.FilePath},
                                                        {"exchangeId", hint.ExchangeID}});
  }

  stats_.Matched.fetch_add(1);
  stats_.Unmatched.fetch_sub(1);
  stats_.TotalScore.fetch_add(score);

  Json fields = Json::object();
  fields["changeType"] = normalizeChangeType(file_change.ChangeType);
  fields["exchangeId"] = hint.ExchangeID;
  fields["filePath"] = file_change.FilePath;
  fields["filesystemId"] = file_change.ID;
  fields["matchedAt"] = matchedAt();
  fields["score"] = score;
  fields["sessionId"] = hint.SessionID;
  fields["upgraded"] = true;
  emitEvent(ctx, std::string(kTopic), "completed", std::move(fields));
  notifyMatch(hint.ExchangeID);
  return true;
}

Status Engine::ProcessHintEvent(const base::Context& ctx, const journal::Entry& entry) {
  if (entry.Type != journal::kTypeProvenanceHint) return Ok();
  Work work(*this);
  if (!work) return Fail(ErrEngineStopped);
  if (journal_ == nullptr) return Fail("journal not initialised");
  // Without a path the candidate queries would reach the changes of every path.
  if (entry.FilePath.empty()) {
    log::Warn("Ignoring provenance hint without a path",
              {{"component", "correlation"}, {"hintId", ShortID(entry.ID)}});
    return Ok();
  }

  auto open = journal_->Query(ctx, CandidateFilter(entry, hint_window_, hint_window_, false));
  if (!open) {
    log::Warn("Reverse correlation query failed", {{"component", "correlation"},
                                                   {"filePath", entry.FilePath},
                                                   {"hintId", ShortID(entry.ID)},
                                                   {"error", open.error()}});
    return Fail(open.error());
  }
  if (reverseMatchAndApply(ctx, *open, false, entry)) return Ok();

  // A tool call that reports its writes only when it ends can be late by
  // far more than the hint window: its manual versions are looked for as
  // far back as a relabel reaches.
  auto manual = journal_->Query(
      ctx, CandidateFilter(entry, std::max(hint_window_, relabel_window_), hint_window_, true));
  if (!manual) {
    log::Warn("Reverse correlation upgrade query failed", {{"component", "correlation"},
                                                           {"filePath", entry.FilePath},
                                                           {"hintId", ShortID(entry.ID)},
                                                           {"error", manual.error()}});
    return Fail(manual.error());
  }
  reverseMatchAndApply(ctx, *manual, true, entry);
  return Ok();
}

bool Engine::reverseMatchAndApply(const base::Context& ctx,
                                  const std::vector<journal::Entry>& candidates, bool upgrade,
                                  const journal::Entry& hint) {
  for (const auto& candidate : candidates) {
    int score = totalScore(candidate, hint);
    if (score < threshold_) continue;
    if (upgrade && !UpgradeFits(candidate, hint)) {
      log::Debug("Upgrade skipped: a removal and a write do not explain each other",
                 {{"component", "correlation"},
                  {"eventId", ShortID(candidate.ID)},
                  {"fsChangeType", candidate.ChangeType},
                  {"hintChangeType", hint.ChangeType}});
      continue;
    }
    log::Info(
        upgrade ? "Reverse correlation upgrade (manual → agent)" : "Reverse correlation match",
        {{"component", "correlation"},
         {"hintId", ShortID(hint.ID)},
         {"eventId", ShortID(candidate.ID)},
         {"sessionId", hint.SessionID},
         {"exchangeId", hint.ExchangeID},
         {"filePath", hint.FilePath},
         {"score", score}});

    if (upgrade) {
      auto upgraded = upgradeManualAttribution(ctx, score, candidate, hint);
      if (!upgraded) {
        log::Warn("Failed to upgrade manual attribution", {{"component", "correlation"},
                                                           {"eventId", ShortID(candidate.ID)},
                                                           {"error", upgraded.error()}});
        continue;
      }
      if (*upgraded) return true;
      continue;  // upgraded by another hint meanwhile
    }

    auto matched = applyMatch(ctx, score, candidate, hint);
    if (matched) {
      // Decided by another road meanwhile: a manual one is then an upgrade
      // candidate, so the walk goes on.
      if (!*matched) continue;
      cancelManualFallback(candidate.ID);
      return true;
    }
    if (matched.error().Is(ErrFileInFlight)) {
      log::Debug("Reverse correlation deferred: file in-flight", {{"component", "correlation"},
                                                                  {"filePath", candidate.FilePath},
                                                                  {"exchangeId", hint.ExchangeID}});
      continue;
    }
    return false;
  }
  return false;
}

std::optional<std::string> Engine::encodeEvent(const std::string& type, Json fields) const {
  if (!fields.contains("episode")) fields["episode"] = active_episode_;
  try {
    return base::json::Encode(fields);
  } catch (const std::exception& e) {
    log::Error("Failed to marshal correlation event",
               {{"component", "correlation"}, {"eventType", type}, {"error", e.what()}});
    return std::nullopt;
  }
}

void Engine::publishEvent(const base::Context& ctx, outbox::Store& store, const std::string& topic,
                          const std::string& type, std::string payload) {
  auto [emit_ctx, cancel] = base::WithTimeout(ctx, kEmitTimeout);
  auto id = store.Enqueue(emit_ctx, outbox::EnqueueParams{topic, type, std::move(payload), {}});
  cancel();
  if (!id) {
    log::Error("Failed to enqueue correlation event",
               {{"component", "correlation"}, {"eventType", type}, {"error", id.error()}});
  }
}

void Engine::emitEvent(const base::Context& ctx, const std::string& topic, const std::string& type,
                       Json fields) {
  auto store = outboxStore();  // read once: the daemon swaps it while we run
  if (store == nullptr) return;
  auto payload = encodeEvent(type, std::move(fields));
  if (!payload) return;
  publishEvent(ctx, *store, topic, type, std::move(*payload));
}

Status Engine::markProcessedAndEmit(const base::Context& ctx, const std::string& id,
                                    const std::string& content, const std::string& type,
                                    Json fields) {
  auto store = outboxStore();  // read once: the daemon swaps it while we run
  auto sqlite_journal = std::dynamic_pointer_cast<journal::SQLiteJournal>(journal_);
  std::optional<std::string> payload;
  if (store != nullptr) payload = encodeEvent(type, std::move(fields));
  if (sqlite_journal == nullptr || !payload) {
    QUIRN_RETURN_IF_ERROR(journal_->MarkProcessedWithPayload(ctx, id, content));
    if (payload) publishEvent(ctx, *store, std::string(kTopic), type, std::move(*payload));
    return Ok();
  }
  // With the journal's own outbox the news of the decision commits with the
  // mark, in one transaction instead of two.
  const outbox::EnqueueParams announce[] = {{std::string(kTopic), type, *payload, {}}};
  QUIRN_ASSIGN_OR_RETURN(bool announced, sqlite_journal->MarkProcessedAnnouncing(
                                             ctx, id, content, store.get(), announce));
  if (!announced) publishEvent(ctx, *store, std::string(kTopic), type, std::move(*payload));
  return Ok();
}

void Engine::notifyMatch(const std::string& exchange_id) {
  if (!on_match_) return;
  callbacks_.Spawn([callback = on_match_, exchange_id](const base::Context&) {
    try {
      callback(exchange_id);
    } catch (...) {
      log::Error("Match callback failed", {{"component", "correlation"},
                                           {"exchangeId", exchange_id},
                                           {"panic", FaultText(std::current_exception())}});
    }
  });
}

}  // namespace quirn::correlation
