/*
 * Compares the files of a source episode with those of a target episode and writes chosen
 * differences into the target. NewIntegrator opens or accepts the CRDT managers and the target's
 * journal. Integrate runs analyzeFile on each path either side lists and collects the differences
 * without saving them. Callers pass that result, with decisions per path, to PreviewApply or
 * Integrator::Apply; both go through BuildApplyPlan and PlannedFile, so a preview reports the
 * actions an apply would take. Apply then persists each planned change in the journal and the
 * CRDT. Close must come after the last use, as it releases what the integrator owns.
 */
#include "pkg/episode/integrator.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <set>
#include <tuple>

#include "pkg/analytics/analytics.h"
#include "pkg/automerge/value.h"
#include "pkg/base/hash.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/episode/metadata.h"
#include "pkg/journal/sqlite_journal.h"

namespace quirn::episode {
namespace {

using base::json::OrderedJson;

// A newest version that records a deletion means the file is gone there.
bool IsDeletion(std::string_view change_type) {
  // Both spellings count as a deletion when history is read; changes written by
  // persistPlannedChange use "delete".
  return change_type == "delete" || change_type == "remove";
}

// Turns a history record into the form that results and LLM requests carry, with the time reduced
// to Unix seconds. ContentDiff is not filled here, so it keeps its default.
ExchangeContext ContextOf(const crdt::History& h) {
  ExchangeContext c;
  c.SessionID = h.SessionID;
  c.ExchangeID = h.ExchangeID;
  c.Timestamp = base::UnixSeconds(h.Timestamp);
  c.AgentType = h.AgentType;
  c.AgentModel = h.AgentModel;
  c.UserPrompt = h.UserPrompt;
  c.AgentReply = h.AgentReply;
  c.ChangeType = h.ChangeType;
  return c;
}

// Joins failures one per line, in order; nothing when there is none.
Status Joined(const std::vector<Error>& errors) {
  if (errors.empty()) return Ok();
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return Fail(std::move(text));
}

// How many versions after the shared one are searched for the other side's
// content (an earlier integration took it).
constexpr size_t kVersionsSearched = 32;

// A side's versions by index, newest first.
std::vector<crdt::History> ByIndexNewestFirst(std::vector<crdt::History> history) {
  // changedSides depends on this descending order: it takes front() as the newest version and
  // stops at the first shared hash it meets.
  std::sort(history.begin(), history.end(), [](const crdt::History& a, const crdt::History& b) {
    return a.VersionIndex > b.VersionIndex;
  });
  return history;
}

// Whether the text version at `index` holds `content` (a live file). Binary
// versions hold no text to compare and never match.
Result<bool> VersionHolds(crdt::Manager& m, const std::string& episode, const std::string& path,
                          int64_t index, bool exists, const std::string& content) {
  auto v = m.GetDocumentAtVersionIndex(episode, path, index);
  if (!v) return Fail(v.error());
  // A deleted version matches a side that has no live file, so a deletion taken over from the
  // other side is recognised just like copied text.
  if (IsDeletion(automerge::GetText(*v, "changeType"))) return !exists;
  if (automerge::GetText(*v, "docType") == "blob") return false;
  return exists && automerge::GetText(*v, "content") == content;
}

// The buffer starts zeroed and gethostname is told it is one byte shorter, so even a cut-off name
// ends in a zero byte. A failed call gives an empty host rather than an error, since the name is
// only recorded with the changes.
std::string Hostname() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

}  // namespace

// Unlike the two options below, this one stores a null client too; analyzeFile and Integrate test
// llmClient before they count on it.
IntegratorOption WithLLMClient(std::shared_ptr<LLMClient> client) {
  return [client = std::move(client)](Integrator& i) { i.llmClient = client; };
}

// Makes the integrator use a manager that the caller keeps owning: clearing ownsTarget stops Close
// from shutting it down. A null manager leaves the default in place, so NewIntegrator opens and
// owns one itself.
IntegratorOption WithTargetCRDT(std::shared_ptr<crdt::Manager> manager) {
  return [manager = std::move(manager)](Integrator& i) {
    if (!manager) return;
    i.targetCRDT = manager;
    i.ownsTarget = false;
  };
}

// Same contract as WithTargetCRDT, for the journal: a given journal is used but not closed here,
// and null means NewIntegrator opens one.
IntegratorOption WithTargetJournal(std::shared_ptr<journal::Journal> journal) {
  return [journal = std::move(journal)](Integrator& i) {
    if (!journal) return;
    i.targetJournal = journal;
    i.ownsJournal = false;
  };
}

// Validates the names, applies the options, then opens whatever the options did not supply. On
// failure it shuts down what it had opened itself and leaves injected objects running.
Result<std::unique_ptr<Integrator>> NewIntegrator(std::shared_ptr<Manager> episode_mgr,
                                                  std::string source, std::string target,
                                                  IntegrationMode mode,
                                                  std::vector<IntegratorOption> options) {
  if (!episode_mgr) return Fail("episode manager is required");
  if (source.empty() || target.empty()) {
    return Fail("source and target episodes must be specified");
  }
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(source));
  QUIRN_RETURN_IF_ERROR(ValidateEpisodeName(target));

  auto in = std::make_unique<Integrator>();
  in->episodeMgr = std::move(episode_mgr);
  in->sourceEpisode = std::move(source);
  in->targetEpisode = std::move(target);
  in->mode = std::move(mode);
  // Ownership must be set before the options run, because an option that injects an object clears
  // its flag. Set afterwards, these flags would make Close shut down objects that belong to the
  // caller.
  in->ownsSource = in->ownsTarget = in->ownsJournal = true;
  for (const IntegratorOption& option : options) {
    if (option) option(*in);
  }
  // Checked after the options, so a mode set by one of them is respected and only a mode still
  // empty falls back to the LLM mode.
  if (in->mode.empty()) in->mode = std::string(kModeLLM);

  const std::string& root = in->episodeMgr->ProjectRoot();
  const std::string& data_dir = in->episodeMgr->AmbrelDir();
  if (!in->sourceCRDT) {
    auto m = crdt::NewManagerWithProjectRoot(root, data_dir);
    if (!m) {
      // The half-built integrator is destroyed on return and its destructor calls Close; with the
      // flags cleared, Close has nothing to release.
      in->ownsSource = in->ownsTarget = in->ownsJournal = false;
      return Fail(Wrap(m.error(), "create source CRDT manager"));
    }
    in->sourceCRDT = *m;
  }
  // Shuts down what was opened so far, for a failed construction.
  auto unwind = [&](Error first, bool target_too) {
    // The original failure goes first, so it is the first line of the joined message and any
    // shutdown failures follow it. The list is therefore never empty, which is what makes calling
    // error() on the joined status below valid.
    std::vector<Error> errors{std::move(first)};
    if (in->ownsSource && in->sourceCRDT) {
      if (auto s = in->sourceCRDT->Shutdown(); !s) {
        errors.push_back(Wrap(s.error(), "shutdown source CRDT"));
      }
    }
    if (target_too && in->ownsTarget && in->targetCRDT) {
      if (auto s = in->targetCRDT->Shutdown(); !s) {
        errors.push_back(Wrap(s.error(), "shutdown target CRDT"));
      }
    }
    // Dropping the pointers and clearing the flags keeps the destructor's Close from shutting the
    // same managers down a second time.
    in->sourceCRDT.reset();
    in->targetCRDT.reset();
    in->ownsSource = in->ownsTarget = in->ownsJournal = false;
    return Joined(errors).error();
  };
  // Source and target get separate managers even though both are opened on the same root and data
  // directory, so each has its own shutdown. If this one fails, only the source needs unwinding.
  if (!in->targetCRDT) {
    auto m = crdt::NewManagerWithProjectRoot(root, data_dir);
    if (!m) return Fail(unwind(Wrap(m.error(), "create target CRDT manager"), false));
    in->targetCRDT = *m;
  }
  if (!in->targetJournal) {
    // Only the target's journal is opened, because changes are written to the target alone.
    auto j = journal::NewSQLiteJournal(in->episodeMgr->GetJournalPath(in->targetEpisode));
    if (!j) return Fail(unwind(Wrap(j.error(), "open target journal"), true));
    in->targetJournal = *j;
  }
  return in;
}

// Shutdown errors are dropped here; a caller that needs to see them has to call Close itself
// first.
Integrator::~Integrator() { (void)Close(); }

// Releases the owned objects, journal first, and carries on after a failure so that one error does
// not keep the others open; all messages come back joined. Released pointers are reset and the
// flags cleared, so a second call does nothing and returns success. Apply after Close then reports
// an owned target as not initialised.
Status Integrator::Close() {
  std::vector<Error> errors;
  if (ownsJournal && targetJournal) {
    if (auto s = targetJournal->Close(base::Context::Background()); !s) errors.push_back(s.error());
    targetJournal.reset();
  }
  if (ownsSource && sourceCRDT) {
    if (auto s = sourceCRDT->Shutdown(); !s) {
      errors.push_back(Wrap(s.error(), "shutdown source CRDT"));
    }
    sourceCRDT.reset();
  }
  if (ownsTarget && targetCRDT) {
    if (auto s = targetCRDT->Shutdown(); !s) {
      errors.push_back(Wrap(s.error(), "shutdown target CRDT"));
    }
    targetCRDT.reset();
  }
  ownsSource = ownsTarget = ownsJournal = false;
  return Joined(errors);
}

// Reads one side's current state of a file. Three outcomes matter to the callers: no history means
// this side never had the file, history without exists means it was deleted, and exists means it
// is live.
Result<Integrator::FileSnapshot> Integrator::snapshot(crdt::Manager& manager,
                                                      const std::string& episode,
                                                      const std::string& path) {
  FileSnapshot snap;
  auto page = manager.GetFileHistoryPaginated(episode, path, 1);
  if (!page) return Fail(page.error());
  if (page->History.empty()) return snap;
  snap.history = page->History.front();
  // Its history stays, so the change lists still show the deletion.
  if (IsDeletion(snap.history->ChangeType)) return snap;
  snap.exists = true;
  // Content is looked up by exchange ID. Without an ID, or when the lookup does not find it, the
  // file still counts as existing and its content stays empty.
  if (snap.history->ExchangeID.empty()) return snap;
  auto contents = manager.GetMultipleFileContents(episode, {{path, snap.history->ExchangeID}});
  if (!contents) return Fail(contents.error());
  if (!contents->empty() && contents->front().Found) snap.content = contents->front().Content;
  return snap;
}

// Tells which sides moved on since the newest version both histories share, as a pair of source
// changed and target changed. An empty optional means there is no shared version, which is also
// the case when one side has no history. Example: source hashes A, B, C, D at indexes 0 to 3 and
// target hashes A, B, X at 0 to 2 share B at index 1; 3 > 1 and 2 > 1, so both changed.
Result<std::optional<std::pair<bool, bool>>> Integrator::changedSides(const std::string& path,
                                                                      const FileSnapshot& source,
                                                                      const FileSnapshot& target) {
  std::vector<crdt::History> source_history, target_history;
  if (source.history) {
    auto h = sourceCRDT->GetFileHistory(sourceEpisode, path, 0);
    if (!h) return Fail(h.error());
    source_history = ByIndexNewestFirst(std::move(*h));
  }
  if (target.history) {
    auto h = targetCRDT->GetFileHistory(targetEpisode, path, 0);
    if (!h) return Fail(h.error());
    target_history = ByIndexNewestFirst(std::move(*h));
  }
  std::map<std::string, int64_t> target_index;
  for (const crdt::History& h : target_history) {
    // A hash can occur more than once in a history. emplace keeps the first entry, and as the list
    // runs newest first, that is the newest index with this hash.
    if (!h.Hash.empty()) target_index.emplace(h.Hash, h.VersionIndex);
  }
  // The value -1 stands for "no shared version". The two bases are kept apart because the same
  // version may sit at a different index in each history.
  int64_t source_base = -1, target_base = -1;
  for (const crdt::History& h : source_history) {
    auto it = target_index.find(h.Hash);
    // Versions without a hash cannot be matched and are passed over. The first match ends the
    // loop, as older shared versions say nothing about where the histories parted.
    if (h.Hash.empty() || it == target_index.end()) continue;
    source_base = h.VersionIndex;
    target_base = it->second;
    break;
  }
  const auto newest = [](const std::vector<crdt::History>& h) {
    return h.empty() ? int64_t{-1} : h.front().VersionIndex;
  };
  bool source_changed =
      !source_history.empty() && (source_base < 0 || newest(source_history) > source_base);
  bool target_changed =
      !target_history.empty() && (target_base < 0 || newest(target_history) > target_base);
  if (source_base < 0) return std::optional<std::pair<bool, bool>>();
  if (!(source_changed && target_changed)) return std::pair{source_changed, target_changed};
  // A side whose content is one the other side had since the shared
  // version took it from there (an earlier integration): it did not change
  // on its own.
  size_t searched = 0;
  // Looks for the target's present content among the source's versions after the base. Example:
  // the base is 4, the source wrote "b" at 5 and "c" at 6, and the target now holds "b". Version 6
  // does not match, version 5 does, so the result is source changed, target not, and "c" can be
  // taken without a decision. The source is searched first, so its match settles the result.
  for (const crdt::History& h : source_history) {
    // The list is newest first, so reaching the base ends the search. The counter stops it after
    // 32 compared versions, because each comparison loads a document; content further back is
    // treated as a change of its own.
    if (h.VersionIndex <= source_base || ++searched > kVersionsSearched) break;
    auto holds = VersionHolds(*sourceCRDT, sourceEpisode, path, h.VersionIndex, target.exists,
                              target.content);
    if (!holds) return Fail(holds.error());
    if (*holds) return std::pair{true, false};
  }
  searched = 0;
  // The mirror case: the source's present content is one the target already had after the base, so
  // the source brings nothing new and analyzeFile leaves the file alone.
  for (const crdt::History& h : target_history) {
    if (h.VersionIndex <= target_base || ++searched > kVersionsSearched) break;
    auto holds = VersionHolds(*targetCRDT, targetEpisode, path, h.VersionIndex, source.exists,
                              source.content);
    if (!holds) return Fail(holds.error());
    if (*holds) return std::pair{false, true};
  }
  return std::pair{true, true};
}

// Decides what one path needs. A null pointer inside a successful result means there is nothing to
// do: the file is gone on both sides, equal on both, or changed only in the target. Otherwise the
// returned record says whether the source can be taken as is ("none") or a decision is required.
Result<std::shared_ptr<FileConflict>> Integrator::analyzeFile(const base::Context& ctx,
                                                              const std::string& path) {
  auto source = snapshot(*sourceCRDT, sourceEpisode, path);
  if (!source) return Fail(source.error());
  auto target = snapshot(*targetCRDT, targetEpisode, path);
  if (!target) return Fail(target.error());
  if (!source->exists && !target->exists) return std::shared_ptr<FileConflict>();
  if (source->exists && target->exists && source->content == target->content) {
    return std::shared_ptr<FileConflict>();
  }
  // Three ways: against the newest version both histories share (the
  // episode's documents were copied, so they agree up to where they parted),
  // only the side that changed since is taken; a file changed on both sides
  // waits for a decision.
  auto changed = changedSides(path, *source, *target);
  if (!changed) return Fail(changed.error());
  // Without a shared version the sides are compared as they stand: a file
  // only the source has is taken, anything else needs a decision.
  bool source_changed = true;
  // Without shared history, a file only in the source gives false and is taken. A file only in the
  // target, or on both sides with different content, gives true and becomes a conflict.
  bool target_changed = !(source->exists && !target->exists);
  // The first star opens the result and the second the optional; the pair replaces both defaults
  // only if a shared version was found.
  if (*changed) std::tie(source_changed, target_changed) = **changed;
  // Unchanged in the source: the target's own change, kept as it is.
  if (!source_changed) return std::shared_ptr<FileConflict>();

  auto c = std::make_shared<FileConflict>();
  c->FilePath = path;
  c->SourceExists = source->exists;
  c->TargetExists = target->exists;
  c->SourceContent = source->content;
  c->TargetContent = target->content;
  // The change lists stay unset for a side with no history at all. UndecidedReason and
  // BuildApplyPlan rely on this to tell "never had it" from "deleted", so an empty history must
  // not be turned into a blank entry.
  if (source->history) c->SourceChanges = std::vector{ContextOf(*source->history)};
  if (target->history) c->TargetChanges = std::vector{ContextOf(*target->history)};
  if (!target_changed) {
    // Only the source moved on: its side is taken (a deletion too).
    c->ConflictType = "none";
    c->MergedContent = source->content;
  } else if (source->exists && target->exists) {
    // BuildApplyPlan only distinguishes "none" from the rest: a file of either conflict type is
    // skipped until a decision names it.
    c->ConflictType = "semantic";
    c->MergedContent = source->content;
  } else {
    // One side deleted or never had it while the other changed it.
    c->ConflictType = "syntax";
    c->MergedContent = source->content;
  }
  // Only conflicts are sent to the client, never files that can be taken directly. Integrate
  // repeats this condition for its request counter, so the two have to change together.
  if (c->ConflictType != "none" && mode == kModeLLM && llmClient) {
    LLMMergeRequest req;
    req.FilePath = path;
    req.Language = languageFromPath(path);
    req.SourceEpisode = sourceEpisode;
    req.TargetEpisode = targetEpisode;
    if (c->SourceChanges) req.SourceContext = *c->SourceChanges;
    if (c->TargetChanges) req.TargetContext = *c->TargetChanges;
    req.MergedContent = c->MergedContent;
    // A failed analysis leaves the conflict without one; the rest goes on.
    if (ctx.Err()) {
      if (auto answer = llmClient->AnalyzeMerge(ctx, req)) {
        if (!answer->SuggestedCode.empty()) {
          // An empty suggestion leaves the source's content as the merged content.
          // SuggestedContent is the field resolveContent later reads for the "llm" strategy, so
          // setting MergedContent alone would not affect an apply.
          c->SuggestedContent = answer->SuggestedCode;
          c->MergedContent = answer->SuggestedCode;
        }
        // The move comes last because the suggested code is copied out of the answer just above.
        c->LLMAnalysis = std::move(*answer);
      }
    }
  }
  return c;
}

// Lists both sides, analyzes the union of their paths and counts the outcome, with an analytics
// event at the request and at completion or failure. The first path that cannot be analyzed ends
// the run with an error and no partial result.
Result<IntegrationResult> Integrator::Integrate(const base::Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  IntegrationResult result;
  result.SourceEpisode = sourceEpisode;
  result.TargetEpisode = targetEpisode;
  result.Mode = mode;
  int64_t source_count = 0, target_count = 0, llm_requests = 0, llm_responses = 0;

  // Reads the counters by reference when called, so an event shows the state at that moment; a
  // failure while listing documents reports both file counts as 0.
  auto base_props = [&] {
    OrderedJson p = OrderedJson::object();
    p["source_episode"] = sourceEpisode;
    p["target_episode"] = targetEpisode;
    p["mode"] = mode;
    p["duration_ms"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count());
    p["source_file_count"] = source_count;
    p["target_file_count"] = target_count;
    p["llm_requests"] = llm_requests;
    p["llm_responses"] = llm_responses;
    return p;
  };
  auto failed = [&](Error e) -> Result<IntegrationResult> {
    OrderedJson p = base_props();
    // Only the event gets the shortened text; the caller receives the full error.
    p["error"] = truncateIntegrationError(e.message());
    analytics::Track(ctx, "ambrel_merge_analysis_failed", p);
    return Fail(std::move(e));
  };

  auto source_paths = sourceCRDT->ListDocumentPaths(sourceEpisode);
  if (!source_paths) return failed(Wrap(source_paths.error(), "list source documents"));
  auto target_paths = targetCRDT->ListDocumentPaths(targetEpisode);
  if (!target_paths) return failed(Wrap(target_paths.error(), "list target documents"));
  source_count = static_cast<int64_t>(source_paths->size());
  target_count = static_cast<int64_t>(target_paths->size());

  OrderedJson requested = OrderedJson::object();
  requested["source_episode"] = sourceEpisode;
  requested["target_episode"] = targetEpisode;
  requested["mode"] = mode;
  requested["source_file_count"] = source_count;
  requested["target_file_count"] = target_count;
  analytics::Track(ctx, "ambrel_merge_analysis_requested", requested);

  // The set removes paths listed on both sides and sorts them, so the conflicts come out in path
  // order whatever order the managers list them in.
  std::set<std::string> paths(source_paths->begin(), source_paths->end());
  paths.insert(target_paths->begin(), target_paths->end());
  for (const std::string& path : paths) {
    auto conflict = analyzeFile(ctx, path);
    if (!conflict) return failed(Wrapf(conflict.error(), "analyze {}", path));
    if (!*conflict) continue;
    const FileConflict& c = **conflict;
    // Counts files with something to do, not files looked at. Example: of three paths, one equal
    // on both sides, one changed only in the source and one changed on both, the total is 2, with
    // 1 auto-merged and 1 conflicted.
    ++result.TotalFiles;
    if (c.ConflictType == "none") {
      ++result.AutoMergedFiles;
    } else {
      ++result.ConflictedFiles;
    }
    if (mode == kModeLLM && llmClient && c.ConflictType != "none") {
      ++llm_requests;
      if (c.LLMAnalysis) ++llm_responses;
    }
    // The list is created with the first difference, so a run without any leaves it unset, which
    // ToJson writes as null.
    if (!result.Conflicts) result.Conflicts.emplace();
    result.Conflicts->push_back(*conflict);
  }
  // Success means the analysis finished; it is also true when conflicts remain or when no
  // differences were found.
  result.Success = true;
  if (result.TotalFiles == 0) result.ErrorMessage = "no differences detected";

  OrderedJson p = base_props();
  p["total_files"] = result.TotalFiles;
  p["auto_merged_files"] = result.AutoMergedFiles;
  p["conflicted_files"] = result.ConflictedFiles;
  p["success"] = result.Success;
  analytics::Track(ctx, "ambrel_merge_analysis_completed", p);
  return result;
}

// Maps a strategy to the content to write, a removal or a skip; the two flags in each result are
// remove and skip, in that order. A side that lacks the file resolves to a removal, which
// BuildApplyPlan still checks before accepting it.
Result<ResolvedContent> resolveContent(const FileConflict& conflict,
                                       const ApplyDecision& decision) {
  const std::string& s = decision.Strategy;
  auto from_source = [&]() -> ResolvedContent {
    if (conflict.SourceExists) return {conflict.SourceContent, false, false};
    return {"", true, false};
  };
  if (s == "source" || s.empty()) return from_source();
  if (s == "target") {
    if (conflict.TargetExists) return ResolvedContent{conflict.TargetContent, false, false};
    return ResolvedContent{"", true, false};
  }
  // Custom content is taken as given, so an empty string means an empty file and not a deletion.
  if (s == "custom") return ResolvedContent{decision.CustomContent, false, false};
  if (s == "skip") return ResolvedContent{"", false, true};
  if (s == "llm") {
    if (!conflict.SuggestedContent.empty()) {
      return ResolvedContent{conflict.SuggestedContent, false, false};
    }
    // With no suggestion the "llm" strategy falls back to the source. BuildApplyPlan treats this
    // case as the source's side too, and the two must agree.
    return from_source();
  }
  return Failf("unknown apply strategy {} for {}", s, conflict.FilePath);
}

namespace {

// An episode's name in a reason, or what it stands for when the result
// names none.
std::string NameOr(const std::string& name, std::string_view stand_in) {
  return name.empty() ? std::string(stand_in) : name;
}

// Why a file that differs is not taken without a decision.
std::string UndecidedReason(const FileConflict& c, const std::string& source,
                            const std::string& target) {
  if (c.SourceExists && c.TargetExists) {
    return fmt::format("changed in both {} and {}; needs a decision", source, target);
  }
  if (c.SourceExists) {
    return fmt::format("deleted in {} and changed in {}; needs a decision", target, source);
  }
  // Here only the target has the file. No recorded source change means the source never had it; a
  // recorded one is the deletion.
  if (!c.SourceChanges || c.SourceChanges->empty()) {
    return fmt::format("only in {}; {} never had it", target, source);
  }
  return fmt::format("deleted in {} and changed in {}; needs a decision", source, target);
}

// The action, and the target's contents before and after, of a planned
// change: what persistPlannedChange writes.
AppliedFile PlannedFile(const PlannedChange& change) {
  AppliedFile f{change.FilePath, "", std::nullopt, std::nullopt};
  if (change.Delete) {
    f.Action = "delete";
  } else if (!change.Conflict || change.Conflict->TargetExists) {
    // A change that carries no conflict record counts as a modification, since nothing shows that
    // the target lacked the file.
    f.Action = "modify";
  } else {
    f.Action = "create";
  }
  // The before and after contents are optional so that a missing file differs from an empty one: a
  // creation has no before, a deletion no after.
  if (change.Conflict && change.Conflict->TargetExists) {
    f.ContentBefore = change.Conflict->TargetContent;
  }
  if (!change.Delete) f.ContentAfter = change.Content;
  return f;
}

}  // namespace

// Turns a result and the decisions into changes and skipped files without writing anything. An
// unknown strategy for any file fails the whole plan, and as Apply builds the plan first, that
// happens before the first write. Null decisions mean that nothing was decided, so only files of
// type "none" are taken.
Result<ApplyPlan> BuildApplyPlan(const IntegrationResult* result,
                                 const std::map<std::string, ApplyDecision>* decisions) {
  if (result == nullptr) return Fail("integration result is nil");
  ApplyPlan plan;
  if (!result->Conflicts) return plan;
  const std::string source = NameOr(result->SourceEpisode, "the source");
  const std::string target = NameOr(result->TargetEpisode, "the target");
  auto skip = [&](const std::string& path, std::string reason) {
    // Both lists get the same path at the same time, so they stay parallel; the second adds the
    // reason.
    plan.Skipped.push_back(path);
    plan.SkippedFiles.push_back({path, std::move(reason)});
  };
  for (const std::shared_ptr<FileConflict>& conflict : *result->Conflicts) {
    if (!conflict) continue;
    // The default takes the source, which the check below permits only for files of type "none".
    ApplyDecision decision{conflict->FilePath, "source", ""};
    bool decided = false;
    if (decisions != nullptr) {
      if (auto it = decisions->find(conflict->FilePath); it != decisions->end()) {
        decision = it->second;
        decided = true;
      }
    }
    // A file both sides changed is never resolved silently: without a
    // decision it stays as the target has it.
    if (!decided && conflict->ConflictType != "none") {
      skip(conflict->FilePath, UndecidedReason(*conflict, source, target));
      continue;
    }
    auto resolved = resolveContent(*conflict, decision);
    if (!resolved) return Fail(resolved.error());
    if (resolved->skip) {
      skip(conflict->FilePath, "skipped as decided");
      continue;
    }
    // A file the source never had is the target's own: taking the source's
    // side of it must not remove it. Only an explicit "target" or "custom"
    // choice, or a deletion recorded in the source, changes it.
    const bool source_side = !decided || decision.Strategy.empty() ||
                             decision.Strategy == "source" ||
                             (decision.Strategy == "llm" && conflict->SuggestedContent.empty());
    // Example: a file only the target has, decided as "source", resolves to a removal, but its
    // source changes are unset, so it is skipped and stays. If the source's newest change is a
    // deletion, the removal goes ahead.
    if (resolved->remove && source_side) {
      const bool source_deleted = conflict->SourceChanges && !conflict->SourceChanges->empty() &&
                                  IsDeletion(conflict->SourceChanges->front().ChangeType);
      if (!source_deleted) {
        skip(conflict->FilePath, fmt::format("only in {}; {} never had it", target, source));
        continue;
      }
    }
    if (resolved->remove && !conflict->TargetExists) {
      skip(conflict->FilePath, fmt::format("already absent from {}", target));
      continue;
    }
    // Existence is tested as well as content, because an absent target also has empty content;
    // without that test an empty new file would never be created. A "target" decision always ends
    // in a skip, here when the file exists and just above when it does not.
    if (!resolved->remove && conflict->TargetExists &&
        conflict->TargetContent == resolved->content) {
      skip(conflict->FilePath, fmt::format("already the same in {}", target));
      continue;
    }
    PlannedChange change;
    change.FilePath = conflict->FilePath;
    change.Content = std::move(resolved->content);
    change.Delete = resolved->remove;
    // An empty strategy is recorded as "source", the way resolveContent treated it.
    change.Strategy = decision.Strategy.empty() ? "source" : decision.Strategy;
    if (conflict->SourceChanges && !conflict->SourceChanges->empty()) {
      change.SourceExchange = conflict->SourceChanges->front().ExchangeID;
    }
    // PlannedFile needs the conflict later to tell create from modify and to report the content
    // before the change.
    change.Conflict = conflict;
    plan.Changes.push_back(std::move(change));
  }
  return plan;
}

// Shows what Apply would do with the same arguments, by using the same plan and the same
// PlannedFile, and writes nothing.
Result<ApplyReport> PreviewApply(const IntegrationResult* result,
                                 const std::map<std::string, ApplyDecision>* decisions) {
  auto plan = BuildApplyPlan(result, decisions);
  if (!plan) return Fail(plan.error());
  ApplyReport report;
  report.Skipped = std::move(plan->Skipped);
  report.SkippedFiles = std::move(plan->SkippedFiles);
  for (const PlannedChange& change : plan->Changes) report.Applied.push_back(PlannedFile(change));
  return report;
}

// Writes one change in a fixed order: append the journal entry, save to the CRDT, then mark the
// entry processed. If the save fails, the entry is in the journal but unmarked. The entry and the
// CRDT change share one exchange ID, session ID and timestamp, so they can be matched to each
// other.
Result<AppliedFile> Integrator::persistPlannedChange(const base::Context& ctx,
                                                     const std::string& session_id,
                                                     const std::string& host,
                                                     const std::string& integration_id,
                                                     const PlannedChange& change) {
  AppliedFile applied = PlannedFile(change);
  const std::string& action = applied.Action;
  const base::Time now = base::Now();
  const std::string exchange_id = base::NewUuidString();
  const std::string entry_id = base::NewUuidString();
  // Both stay empty for a deletion, so its journal entry carries no content and no hash.
  std::string payload, hash;
  if (!change.Delete) {
    payload = change.Content;
    hash = hashApplyContent(change.Content);
  }

  journal::Entry entry;
  entry.ID = entry_id;
  entry.Timestamp = now;
  entry.Source = std::string(journal::kSourceService);
  entry.Type = std::string(journal::kTypeFileChange);
  entry.FilePath = change.FilePath;
  entry.ContentHash = hash;
  entry.ChangeType = action;
  entry.ExchangeID = exchange_id;
  entry.SessionID = session_id;
  entry.AgentType = "episode-integrate";
  entry.AgentModel = mode;
  entry.ActorHost = host;
  entry.Operation = "episode_integrate";
  // All entries of one Apply call have the same parent ID, which the summary entry repeats.
  entry.ParentID = integration_id;
  entry.Payload = payload;
  entry.SourceEpisode = sourceEpisode;
  entry.SourceExchange = change.SourceExchange;
  if (auto s = targetJournal->Append(ctx, entry); !s) {
    return Fail(Wrap(s.error(), "append journal entry"));
  }

  crdt::FileChange fc;
  fc.FilePath = change.FilePath;
  fc.ExchangeID = exchange_id;
  fc.ChangeType = action;
  fc.Content = change.Delete ? "" : change.Content;
  fc.Timestamp = now;
  fc.SessionID = session_id;
  fc.AgentType = "episode-integrate";
  fc.AgentModel = mode;
  fc.ActorHost = host;
  fc.UserPrompt = "Episode integrate from " + sourceEpisode;
  fc.AgentReply = "Strategy " + change.Strategy;
  fc.Source = "integration";
  // Its own context: the caller's deadline must not cut a save in half.
  if (auto s = targetCRDT->SaveFileChangeToEpisode(base::Context::Background(), targetEpisode, fc);
      !s) {
    return Fail(Wrapf(s.error(), "persist CRDT change for {}", change.FilePath));
  }
  // Reached only after the save succeeded, so an error from here concerns the journal; the change
  // is already in the target.
  if (auto s = targetJournal->MarkProcessedWithPayload(ctx, entry_id, payload); !s) {
    return Fail(Wrap(s.error(), "mark journal processed"));
  }
  return applied;
}

// Closes an integration with one lifecycle entry holding the counts and both episode names. It is
// tied to the file entries by the parent ID, and nothing is written when no file was applied.
Status Integrator::appendSummaryEntry(const base::Context& ctx, const std::string& integration_id,
                                      const ApplyReport& report) {
  if (report.Applied.empty()) return Ok();
  OrderedJson p = OrderedJson::object();
  p["appliedFiles"] = static_cast<int64_t>(report.Applied.size());
  p["mode"] = mode;
  p["skippedFiles"] = static_cast<int64_t>(report.Skipped.size());
  p["sourceEpisode"] = sourceEpisode;
  p["targetEpisode"] = targetEpisode;
  journal::Entry entry;
  entry.ID = base::NewUuidString();
  entry.Timestamp = base::Now();
  entry.Source = std::string(journal::kSourceService);
  entry.Type = std::string(journal::kTypeLifecycle);
  entry.Operation = "episode_integrate_summary";
  entry.ParentID = integration_id;
  entry.SourceEpisode = sourceEpisode;
  entry.Payload = base::json::Encode(p);
  return targetJournal->Append(ctx, entry);
}

// Persists the planned changes one at a time. The first failure returns its error at once: files
// saved before it stay in the target, later ones are not tried, and neither a summary entry nor a
// report is produced.
Result<ApplyReport> Integrator::Apply(const base::Context& ctx, const IntegrationResult* result,
                                      const std::map<std::string, ApplyDecision>* decisions) {
  if (!targetCRDT) return Fail("target CRDT manager not initialised");
  if (!targetJournal) return Fail("target journal not initialised");
  if (result == nullptr) return Fail("integration result missing");
  auto plan = BuildApplyPlan(result, decisions);
  if (!plan) return Fail(plan.error());
  ApplyReport report;
  report.Skipped = plan->Skipped;
  report.SkippedFiles = plan->SkippedFiles;
  if (plan->Changes.empty()) return report;
  const std::string host = Hostname();
  // One session ID and one integration ID are made per call and shared by every file, which groups
  // the changes of this run; each file still gets its own exchange ID.
  const std::string session_id = base::NewUuidString();
  const std::string integration_id = base::NewUuidString();
  for (const PlannedChange& change : plan->Changes) {
    auto applied = persistPlannedChange(ctx, session_id, host, integration_id, change);
    if (!applied) return Fail(applied.error());
    report.Applied.push_back(std::move(*applied));
  }
  QUIRN_RETURN_IF_ERROR(appendSummaryEntry(ctx, integration_id, report));
  return report;
}

// Names the language for an LLM request from the file extension, ignoring case: "src/Main.CPP"
// gives "cpp". An extension missing from the table is returned itself in lower case, so "a.toml"
// gives "toml".
std::string languageFromPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: in "conf.d/Makefile" the dot is at 4 and
  // the slash at 6, so the result is "unknown".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "unknown";
  }
  std::string ext(path.substr(dot + 1));
  // The cast to unsigned char is required, as std::tolower is undefined for negative values, which
  // bytes of non-ASCII names can be.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::map<std::string, std::string, std::less<>> kLanguages = {
      {"c", "c"},         {"cc", "cpp"},        {"cpp", "cpp"},
      {"cxx", "cpp"},     {"cs", "csharp"},     {"go", "go"},
      {"java", "java"},   {"js", "javascript"}, {"jsx", "javascript"},
      {"kt", "kotlin"},   {"php", "php"},       {"py", "python"},
      {"rb", "ruby"},     {"rs", "rust"},       {"sql", "sql"},
      {"swift", "swift"}, {"ts", "typescript"}, {"tsx", "typescript"}};
  if (auto it = kLanguages.find(ext); it != kLanguages.end()) return it->second;
  return ext;
}

// Trims the text and keeps at most 256 code points, cutting between UTF-8 characters and not
// inside one. Example: 300 two-byte characters are 600 bytes; the loop stops after 256 of them and
// returns 512 bytes.
std::string truncateIntegrationError(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t points = 0, i = 0;
  while (i < t.size() && points < 256) {
    const unsigned char b = static_cast<unsigned char>(t[i]);
    // The leading bits of the first byte give the length of the character. A byte that starts no
    // valid sequence counts as one character, so the loop always advances.
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 1;
    // Limits the step to what is left, so a character cut off at the end of the text cannot move
    // the index past it.
    i += std::min(len, t.size() - i);
    ++points;
  }
  return std::string(t.substr(0, i));
}

std::string hashApplyContent(std::string_view content) { return base::Sha256Hex(content); }

OrderedJson ToJson(const ExchangeContext& c) {
  OrderedJson j = OrderedJson::object();
  j["SessionID"] = c.SessionID;
  j["ExchangeID"] = c.ExchangeID;
  j["Timestamp"] = c.Timestamp;
  j["AgentType"] = c.AgentType;
  j["AgentModel"] = c.AgentModel;
  j["UserPrompt"] = c.UserPrompt;
  j["AgentReply"] = c.AgentReply;
  j["ChangeType"] = c.ChangeType;
  j["ContentDiff"] = c.ContentDiff;
  return j;
}

// These keys start in lower case, unlike those of the other types here, so code that reads the
// JSON has to expect both styles.
OrderedJson ToJson(const LLMAnalysis& a) {
  OrderedJson j = OrderedJson::object();
  j["hasSemanticConflict"] = a.HasSemanticConflict;
  j["conflictDescription"] = a.ConflictDescription;
  j["suggestedResolution"] = a.SuggestedResolution;
  j["suggestedCode"] = a.SuggestedCode;
  j["confidence"] = a.Confidence;
  j["reviewNeeded"] = a.ReviewNeeded;
  return j;
}

namespace {
// Keeps the difference between no history, written as null, and a list, written as an array.
OrderedJson ChangesJson(const std::optional<std::vector<ExchangeContext>>& changes) {
  if (!changes) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const ExchangeContext& c : *changes) list.push_back(ToJson(c));
  return list;
}
}  // namespace

OrderedJson ToJson(const FileConflict& c) {
  OrderedJson j = OrderedJson::object();
  j["FilePath"] = c.FilePath;
  j["ConflictType"] = c.ConflictType;
  j["SourceExists"] = c.SourceExists;
  j["TargetExists"] = c.TargetExists;
  j["SourceContent"] = c.SourceContent;
  j["TargetContent"] = c.TargetContent;
  j["SourceChanges"] = ChangesJson(c.SourceChanges);
  j["TargetChanges"] = ChangesJson(c.TargetChanges);
  j["MergedContent"] = c.MergedContent;
  j["SuggestedContent"] = c.SuggestedContent;
  j["LLMAnalysis"] = c.LLMAnalysis ? ToJson(*c.LLMAnalysis) : OrderedJson(nullptr);
  return j;
}

OrderedJson ToJson(const IntegrationResult& r) {
  OrderedJson j = OrderedJson::object();
  j["SourceEpisode"] = r.SourceEpisode;
  j["TargetEpisode"] = r.TargetEpisode;
  j["Mode"] = r.Mode;
  j["TotalFiles"] = r.TotalFiles;
  j["ConflictedFiles"] = r.ConflictedFiles;
  j["AutoMergedFiles"] = r.AutoMergedFiles;
  if (r.Conflicts) {
    OrderedJson list = OrderedJson::array();
    // A null entry is written as null and not dropped, so positions in the array match those in
    // the result.
    for (const auto& c : *r.Conflicts) list.push_back(c ? ToJson(*c) : OrderedJson(nullptr));
    j["Conflicts"] = std::move(list);
  } else {
    j["Conflicts"] = nullptr;
  }
  j["Success"] = r.Success;
  j["ErrorMessage"] = r.ErrorMessage;
  return j;
}

// Writes only the path and action of each applied file; the contents before and after are left
// out. The reasons for skipping are not included either and come from SkippedFilesJson. With
// nothing to report, Applied is an empty array while Skipped is null.
OrderedJson ToJson(const ApplyReport& r) {
  OrderedJson j = OrderedJson::object();
  OrderedJson applied = OrderedJson::array();
  for (const AppliedFile& f : r.Applied) {
    applied.push_back(OrderedJson{{"FilePath", f.FilePath}, {"Action", f.Action}});
  }
  j["Applied"] = std::move(applied);
  if (r.Skipped.empty()) {
    j["Skipped"] = nullptr;
  } else {
    j["Skipped"] = r.Skipped;
  }
  return j;
}

OrderedJson SkippedFilesJson(const std::vector<SkippedFile>& skipped) {
  OrderedJson list = OrderedJson::array();
  for (const SkippedFile& f : skipped) {
    list.push_back(OrderedJson{{"FilePath", f.FilePath}, {"Reason", f.Reason}});
  }
  return list;
}

}  // namespace quirn::episode
