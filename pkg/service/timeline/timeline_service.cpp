/*
 * Answers a timeline request through one of two pipelines, chosen by the view mode; both end by
 * sorting the collected entries and cutting them to the limit. The flat view builds exchange and
 * manual entries straight from the file histories. The session-first view reads digests before
 * sessions, because sessions are labelled and filtered from them, and sessions before exchanges,
 * because an exchange listed by a session gets no entry of its own. Failing digests, snapshots or
 * cards cost a warning and those parts, while a failure to list sessions or documents fails the
 * call.
 */
#include "pkg/service/timeline/timeline_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "pkg/base/json.h"
#include "pkg/journal/entry.h"

namespace quirn::service {

namespace {

using types::FileChange;
using types::TimelineEntry;
using types::TimelineRequest;
using types::TimelineResponse;

constexpr std::string_view kManualExchangeID = "manual-change";
// Page size for snapshots and for digests. The time window is applied to the page after it
// arrives, so it narrows these 100 rather than reaching for others.
constexpr int64_t kListLimit = 100;

// Warnings go to standard output, which the daemon appends to its log.
void Warn(const std::string& line) {
  // The whole line is built first so that it goes out in a single write, and the flush keeps it
  // from waiting in a buffer when standard output is a file.
  std::string text = "[TIMELINE] Warning: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Both bounds are inclusive; a zero bound sets none.
bool InWindow(base::Time t, const TimelineRequest& req) {
  if (!base::IsZero(req.Since) && t < req.Since) return false;
  if (!base::IsZero(req.Until) && t > req.Until) return false;
  return true;
}

// Either mark is enough. The exchange source skips what this accepts and the manual source takes
// only that, so no version lands in both. A version with neither mark and no exchange ID lands in
// neither.
bool IsManual(const crdt::History& v) {
  return v.ExchangeID == kManualExchangeID || v.AgentType == "manual";
}

// Versions come newest first, so the earliest change of an exchange to a file
// is met last: a create met after a modify is what the exchange did first.
void MergeChangeType(std::string& stored, const std::string& incoming) {
  // A delete wins wherever it stands among the versions. Newest first, "modify", "modify",
  // "create" ends as "create", while "delete", "modify", "create" stays "delete".
  if (incoming == "delete") {
    stored = incoming;
  } else if (incoming == "create") {
    if (stored != "delete") stored = incoming;
  } else if (incoming == "modify") {
    // A modify says the least, so it only fills an empty type. Words other than these three leave
    // the stored type as it is.
    if (stored.empty()) stored = incoming;
  }
}

// Stable, so entries with equal timestamps stay in the order in which the sources were appended.
void SortNewestFirst(std::vector<TimelineEntry>& entries) {
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const TimelineEntry& a, const TimelineEntry& b) { return a.Timestamp > b.Timestamp; });
}

// The total is taken before the cut: 120 entries with a limit of 50 give a TotalCount of 120, 50
// entries and HasMore set. A zero or negative limit cuts nothing.
TimelineResponse CountAndCut(std::vector<TimelineEntry> entries, int64_t limit) {
  SortNewestFirst(entries);
  TimelineResponse resp;
  resp.TotalCount = static_cast<int64_t>(entries.size());
  if (limit > 0 && limit < resp.TotalCount) {
    // Sorting has already run, so what falls off the end is the oldest part.
    entries.resize(static_cast<size_t>(limit));
    resp.HasMore = true;
  }
  if (!entries.empty()) resp.Entries = std::move(entries);
  return resp;
}

void Append(std::vector<TimelineEntry>& to, std::vector<TimelineEntry>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// The session document and the journal use separate card types. A field added to the card must be
// copied here too, or cards taken from session documents will lack it.
enrichment::DecisionEnrichment CardFromDocument(const crdt::ExchangeEnrichment& e) {
  enrichment::DecisionEnrichment c;
  c.ExchangeID = e.ExchangeID;
  c.Title = e.Title;
  c.Intent = e.Intent;
  c.Approach = e.Approach;
  c.Impact = e.Impact;
  c.Tags = e.Tags;
  c.Phase = e.Phase;
  c.Complexity = e.Complexity;
  c.GeneratedAt = e.GeneratedAt;
  c.GeneratedBy = e.GeneratedBy;
  return c;
}

}  // namespace

// The null enricher means no session covers any exchange, so in the session-first view each
// exchange found in the histories gets its own entry.
std::function<std::shared_ptr<types::Timeline>(
    std::shared_ptr<crdt::Manager>, std::shared_ptr<journal::SQLiteJournal>, const std::string&)>
NewFTSTimelineFactory() {
  return [](std::shared_ptr<crdt::Manager> crdt, std::shared_ptr<journal::SQLiteJournal> journal,
            const std::string& episode) -> std::shared_ptr<types::Timeline> {
    return std::make_shared<TimelineService>(std::move(crdt), std::move(journal), nullptr, episode);
  };
}

// One create and two modifies give the counts 1 and 2, a sum of 3 and the text "Changed 3
// file(s)"; the "Created", "Modified" and "Deleted" texts need the other two counts to be zero.
types::ImpactSummary calculateImpact(const std::vector<FileChange>& files) {
  types::ImpactSummary s;
  for (const auto& f : files) {
    const std::string& t = f.ChangeType;
    if (t == "create") {
      ++s.FilesCreated;
    } else if (t == "delete") {
      ++s.FilesDeleted;
    } else if (t == "modify" || t == "edit" || t == "restore" || t.empty()) {
      // An empty type counts as a modification. A type outside these lists adds to no file count,
      // though its line counts are still summed below.
      ++s.FilesModified;
    }
    s.LinesAdded += f.LinesAdded;
    s.LinesRemoved += f.LinesRemoved;
  }
  const int64_t sum = s.FilesCreated + s.FilesModified + s.FilesDeleted;
  if (s.FilesCreated > 0 && s.FilesModified == 0 && s.FilesDeleted == 0) {
    s.Summary = fmt::format("Created {} file(s)", s.FilesCreated);
  } else if (s.FilesModified > 0 && s.FilesCreated == 0 && s.FilesDeleted == 0) {
    s.Summary = fmt::format("Modified {} file(s)", s.FilesModified);
  } else if (s.FilesDeleted > 0 && s.FilesCreated == 0 && s.FilesModified == 0) {
    s.Summary = fmt::format("Deleted {} file(s)", s.FilesDeleted);
  } else if (sum > 0) {
    s.Summary = fmt::format("Changed {} file(s)", sum);
  } else {
    // Reached when no change had a known type, which includes an empty list: that gives "Affected
    // 0 file(s)".
    s.Summary = fmt::format("Affected {} file(s)", files.size());
  }
  return s;
}

// Only the three exact words are counted here, so a group made up of "edit" or "restore" changes,
// which calculateImpact counts as modified, gets the general session text. Three "modify" changes
// give "Modified 3 file(s)"; a create and a modify give "Manual edit session (2 files)".
std::string inferIntentFromFiles(const std::vector<FileChange>& files) {
  if (files.empty()) return "Manual changes";
  int64_t created = 0, deleted = 0, modified = 0;
  for (const auto& f : files) {
    if (f.ChangeType == "create") ++created;
    if (f.ChangeType == "delete") ++deleted;
    if (f.ChangeType == "modify") ++modified;
  }
  auto one_kind = [&](std::string_view verb, int64_t count) {
    if (count == 1) return fmt::format("{} {}", verb, files.front().FilePath);
    return fmt::format("{} {} file(s)", verb, count);
  };
  if (created > 0 && deleted == 0 && modified == 0) return one_kind("Created", created);
  if (deleted > 0 && created == 0 && modified == 0) return one_kind("Deleted", deleted);
  if (modified > 0 && created == 0 && deleted == 0) return one_kind("Modified", modified);
  return fmt::format("Manual edit session ({} files)", files.size());
}

TimelineService::TimelineService(std::shared_ptr<crdt::Manager> crdt,
                                 std::shared_ptr<journal::Journal> journal,
                                 std::shared_ptr<enrichment::SessionReader> session_enricher,
                                 std::string active_episode)
    : crdt_(std::move(crdt)),
      journal_(std::move(journal)),
      session_enricher_(std::move(session_enricher)),
      active_episode_(std::move(active_episode)) {}

void TimelineService::SetSessionEnricher(std::shared_ptr<enrichment::SessionReader> enricher) {
  std::lock_guard lock(enricher_mu_);
  // After the swap the parameter holds the old enricher, and it is released only once the lock is
  // gone. If this was the last reference, its destructor does not run under the mutex.
  session_enricher_.swap(enricher);
}

// Returns a counted copy, so the caller's enricher stays alive even if it is replaced in the
// middle of a call. Hold the copy instead of asking again between related steps.
std::shared_ptr<enrichment::SessionReader> TimelineService::sessionEnricher() const {
  std::lock_guard lock(enricher_mu_);
  return session_enricher_;
}

Result<TimelineResponse> TimelineService::GetTimeline(const base::Context& ctx,
                                                      const TimelineRequest& request) {
  TimelineRequest req = request;
  if (req.ViewMode.empty()) req.ViewMode = std::string(types::kViewSessions);
  // Every mode other than flat takes the session-first path, including one this code does not
  // know; the sessions-only mode differs there just in not expanding sessions.
  if (req.ViewMode == types::kViewFlat) return getTimelineFlat(ctx, std::move(req));
  return getTimelineSessionFirst(ctx, std::move(req));
}

Result<TimelineResponse> TimelineService::getTimelineSessionFirst(const base::Context& ctx,
                                                                  TimelineRequest req) {
  std::vector<TimelineEntry> entries;

  struct DigestInfo {
    std::string ID, Title, Status;
  };
  // Maps a session to the digest that holds it. With try_emplace the first digest listed wins when
  // a session appears in several.
  std::unordered_map<std::string, DigestInfo> session_digest;
  std::vector<digest::Digest> digests;
  bool focus_asked = !req.FocusDigestID.empty();
  // A focus needs the digest's session list, so digests are read for it even when the caller did
  // not ask for digest entries.
  if (req.IncludeDigests || focus_asked) {
    auto read = fetchDigestEntries(ctx, req, digests);
    if (!read) {
      Warn(fmt::format("failed to fetch digests: {}", read.error().message()));
      digests.clear();
      // Without the digests there is no session list to filter by, so the request goes on as an
      // unfocused one.
      focus_asked = false;
    } else {
      for (const auto& d : digests) {
        for (const auto& s : d.Sessions) {
          session_digest.try_emplace(s.SessionID, DigestInfo{d.DigestID, d.Title, d.Status});
        }
      }
      if (req.IncludeDigests && req.FocusDigestID.empty()) Append(entries, std::move(*read));
    }
  }

  // Unset means no filtering, while a set that is present but empty, from a digest without
  // sessions, filters out every session. A focus ID that is not among the fetched digests leaves
  // it unset.
  std::optional<std::set<std::string, std::less<>>> focus;
  if (focus_asked) {
    for (const auto& d : digests) {
      if (d.DigestID != req.FocusDigestID) continue;
      focus.emplace();
      for (const auto& s : d.Sessions) focus->insert(s.SessionID);
      break;
    }
  }

  // Exchange IDs that a session entry already stands for. The exchange step below drops these, so
  // that an exchange is not listed both inside its session and beside it.
  std::set<std::string, std::less<>> covered;
  // The enricher is fetched again inside fetchSessionDecisions. If it is detached between the two
  // reads, that call returns an empty list, not an error.
  if (sessionEnricher()) {
    auto sessions = fetchSessionDecisions(ctx, req);
    if (!sessions) return std::unexpected(Wrap(sessions.error(), "failed to fetch sessions"));
    for (auto& s : *sessions) {
      if (focus && !focus->contains(s.SessionID)) continue;
      if (auto it = session_digest.find(s.SessionID); it != session_digest.end()) {
        s.BelongsToDigestID = it->second.ID;
        s.BelongsToDigestTitle = it->second.Title;
        s.BelongsToDigestStatus = it->second.Status;
      }
      // Coverage comes from the IDs in the session summary, not from the nested exchanges, so it
      // holds even when sessions are not expanded or their exchanges failed to load. It must be
      // read before the entry is moved away.
      if (s.SessionEnrichment && s.SessionEnrichment->ExchangeIDs) {
        covered.insert(s.SessionEnrichment->ExchangeIDs->begin(),
                       s.SessionEnrichment->ExchangeIDs->end());
      }
      entries.push_back(std::move(s));
    }
  }

  // Exchanges and manual groups are left out under a focus; otherwise both
  // come from the same reading of the file histories.
  Histories histories;
  if (!focus) {
    auto read = readHistories();
    if (!read) return std::unexpected(Wrap(read.error(), "failed to fetch exchanges"));
    histories = std::move(*read);
    std::vector<TimelineEntry> orphans;
    for (auto& e : fetchExchangeDecisions(req, histories)) {
      if (!covered.contains(e.ExchangeID)) orphans.push_back(std::move(e));
    }
    if (!orphans.empty()) {
      // Runs on the orphans alone, before they join the list. On failure they are still shown,
      // just without cards.
      if (auto st = loadEnrichments(ctx, orphans); !st) {
        Warn(fmt::format("failed to load enrichments for orphaned exchanges: {}",
                         st.error().message()));
      }
      Append(entries, std::move(orphans));
    }
  }

  if (req.IncludeManual && !focus) Append(entries, fetchManualDecisions(req, histories));

  // Snapshots are not filtered by the focus.
  if (req.IncludeSnapshots) {
    auto snaps = fetchSnapshotEntries(ctx, req);
    if (!snaps) {
      Warn(fmt::format("failed to fetch snapshots: {}", snaps.error().message()));
    } else {
      Append(entries, std::move(*snaps));
    }
  }

  return CountAndCut(std::move(entries), req.Limit);
}

// Sessions, digests and snapshots do not appear in this view, whatever the request's flags say.
// Manual entries can go through loadEnrichments with the rest because they carry no exchange ID
// and are passed over there.
Result<TimelineResponse> TimelineService::getTimelineFlat(const base::Context& ctx,
                                                          TimelineRequest req) {
  auto histories = readHistories();
  if (!histories) return std::unexpected(Wrap(histories.error(), "failed to fetch exchanges"));
  std::vector<TimelineEntry> entries = fetchExchangeDecisions(req, *histories);
  if (req.IncludeManual) Append(entries, fetchManualDecisions(req, *histories));
  if (auto st = loadEnrichments(ctx, entries); !st) {
    Warn(fmt::format("failed to load enrichments: {}", st.error().message()));
  }
  return CountAndCut(std::move(entries), req.Limit);
}

Result<TimelineService::Histories> TimelineService::readHistories() {
  auto paths = crdt_->ListDocumentPaths(active_episode_);
  if (!paths) return std::unexpected(Wrap(paths.error(), "failed to list documents"));
  Histories out;
  out.reserve(paths->size());
  for (auto& path : *paths) {
    auto history = crdt_->GetFileHistoryPaginated(active_episode_, path, 0);
    if (!history) continue;  // an unreadable history is passed over
    out.push_back({std::move(path), std::move(history->History)});
  }
  return out;
}

// Histories are ordered by file, so an exchange that touched three files is met under three paths;
// the lookup by ID folds those versions into one entry with three file changes.
TimelineService::Entries TimelineService::fetchExchangeDecisions(TimelineRequest req,
                                                                 const Histories& histories) {
  struct ExchangeData {
    TimelineEntry Entry;
    std::unordered_map<std::string, size_t> FileIndex;  // path -> place in FileChanges
  };
  // Exchanges are referred to by index, since pointers into this vector would dangle when it
  // grows. Output follows the order of first meeting.
  std::vector<ExchangeData> exchanges;
  std::unordered_map<std::string, size_t> by_id;

  for (const auto& [path, versions] : histories) {
    for (const auto& v : versions) {
      if (v.ExchangeID.empty() || !InWindow(v.Timestamp, req) || IsManual(v)) continue;
      // The current size is the index that the push_back below will fill, so a fresh ID and its
      // new element must be added together.
      auto [it, fresh] = by_id.try_emplace(v.ExchangeID, exchanges.size());
      if (fresh) {
        ExchangeData d;
        TimelineEntry& e = d.Entry;
        e.Type = std::string(types::kDecisionExchange);
        e.ExchangeID = v.ExchangeID;
        e.SessionID = v.SessionID;
        e.AgentType = v.AgentType;
        e.AgentModel = v.AgentModel;
        e.ActorHost = v.ActorHost;
        e.ActorUsername = v.ActorUsername;
        e.UserPrompt = v.UserPrompt;
        e.AgentReply = v.AgentReply;
        // The entry keeps the time, prompt and reply of the first version met. Later versions only
        // fill in an empty model, host or user name.
        e.Timestamp = v.Timestamp;
        e.FileChanges.emplace();
        exchanges.push_back(std::move(d));
      }
      ExchangeData& d = exchanges[it->second];
      TimelineEntry& e = d.Entry;
      if (!fresh) {
        if (e.AgentModel.empty()) e.AgentModel = v.AgentModel;
        if (e.ActorHost.empty()) e.ActorHost = v.ActorHost;
        if (e.ActorUsername.empty()) e.ActorUsername = v.ActorUsername;
      }
      // Same scheme as above: a new path gets the next place in FileChanges, and a path seen
      // before has its change type merged.
      auto [file, added] = d.FileIndex.try_emplace(path, e.FileChanges->size());
      if (added) {
        FileChange fc;
        fc.FilePath = path;
        fc.ChangeType = v.ChangeType;
        e.FileChanges->push_back(std::move(fc));
      } else {
        MergeChangeType((*e.FileChanges)[file->second].ChangeType, v.ChangeType);
      }
    }
  }

  Entries out;
  out.reserve(exchanges.size());
  for (auto& d : exchanges) {
    // The agent filter looks at the finished entry, and the impact is computed only now because
    // merging can change a file's type up to the last version.
    if (!req.AgentType.empty() && d.Entry.AgentType != req.AgentType) continue;
    d.Entry.Impact = calculateImpact(*d.Entry.FileChanges);
    out.push_back(std::move(d.Entry));
  }
  return out;
}

TimelineService::Entries TimelineService::fetchManualDecisions(TimelineRequest req,
                                                               const Histories& histories) {
  struct Change {
    // Points into the histories, which the caller keeps alive and unchanged for the whole call.
    const std::string* Path;
    std::string ChangeType;
    base::Time Timestamp;
    std::string ActorHost;
  };
  std::vector<Change> changes;
  for (const auto& [path, versions] : histories) {
    for (const auto& v : versions) {
      if (!IsManual(v) || !InWindow(v.Timestamp, req)) continue;
      changes.push_back({&path, v.ChangeType, v.Timestamp, v.ActorHost});
    }
  }
  // Grouping needs oldest first: a group's timestamp is its first change, and each later change is
  // measured forward from it.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.Timestamp < b.Timestamp; });

  Entries out;
  for (auto& c : changes) {
    // Only the latest group can be joined. Within one window, changes from hosts A, B, A therefore
    // make three groups.
    TimelineEntry* group = out.empty() ? nullptr : &out.back();
    // A group is measured from its first change, not its latest.
    bool joins =
        group && c.Timestamp - group->Timestamp <= kManualGroupWindow &&
        (group->ActorHost.empty() || c.ActorHost.empty() || group->ActorHost == c.ActorHost);
    // With changes at 0, 200, 290 and 310 seconds from one host, the first three share a group and
    // the last starts a new one, though it came only 20 seconds after its neighbour.
    if (!joins) {
      TimelineEntry e;
      e.Type = std::string(types::kDecisionManual);
      e.AgentType = "manual";
      e.AgentModel = "manual";
      e.Timestamp = c.Timestamp;
      e.ActorHost = c.ActorHost;
      e.FileChanges.emplace();
      out.push_back(std::move(e));
      group = &out.back();
    } else if (group->ActorHost.empty()) {
      // A group without a host takes the first one it meets, and from then on changes from a
      // different host no longer join.
      group->ActorHost = c.ActorHost;
    }
    FileChange fc;
    fc.FilePath = *c.Path;
    fc.ChangeType = std::move(c.ChangeType);
    group->FileChanges->push_back(std::move(fc));
  }
  // Intent and impact need the complete file lists, so they wait until grouping is over.
  for (auto& e : out) {
    e.InferredIntent = inferIntentFromFiles(*e.FileChanges);
    e.Impact = calculateImpact(*e.FileChanges);
  }
  return out;
}

Result<TimelineService::Entries> TimelineService::fetchSessionDecisions(const base::Context& ctx,
                                                                        TimelineRequest req) {
  auto enricher = sessionEnricher();
  if (!enricher) return Entries{};
  enrichment::SessionFilter filter;
  filter.Since = req.Since;
  filter.AgentType = req.AgentType;
  filter.EpisodeID = active_episode_;
  filter.Limit = 0;
  auto summaries = enricher->ListSessions(ctx, filter);
  if (!summaries) return std::unexpected(Wrap(summaries.error(), "failed to list sessions"));

  const bool expand = req.ExpandSessions && req.ViewMode != types::kViewSessionsOnly;
  Entries out;
  for (auto& s : *summaries) {
    // The filter above carries only the lower bound. The upper one is tested against the start, so
    // a session that began before Until and ran past it is kept.
    if (!base::IsZero(req.Until) && s.StartedAt > req.Until) continue;
    TimelineEntry e;
    e.Type = std::string(types::kDecisionSession);
    e.Timestamp = s.StartedAt;
    e.SessionID = s.SessionID;
    e.ExchangeCount = s.ExchangeCount;
    // A summary without one of the two times has no meaningful span, and
    // subtracting the zero time would overflow.
    if (!base::IsZero(s.StartedAt) && !base::IsZero(s.LastExchangeAt)) {
      e.Duration =
          std::chrono::duration_cast<std::chrono::nanoseconds>(s.LastExchangeAt - s.StartedAt);
    }
    // Set to an empty list up front, so the field is present even when sessions are not expanded
    // or loading fails.
    e.Exchanges.emplace();
    // The summary is moved from here, so everything needed from it is copied above and the code
    // below uses the entry's own SessionID.
    e.SessionEnrichment = std::make_shared<const enrichment::SessionEnrichment>(std::move(s));
    if (expand) {
      auto nested = fetchExchangesForSession(ctx, e.SessionID);
      if (!nested) {
        Warn(fmt::format("failed to load exchanges for session {}: {}", e.SessionID,
                         nested.error().message()));
      } else {
        // A card the session document missed (its write failed, or came
        // before the document existed) is still in the journal.
        if (auto st = loadEnrichments(ctx, *nested); !st) {
          Warn(fmt::format("failed to load enrichments for session {}: {}", e.SessionID,
                           st.error().message()));
        }
        e.Exchanges = std::move(*nested);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Result<TimelineService::Entries> TimelineService::fetchExchangesForSession(
    const base::Context& ctx, const std::string& session_id) {
  auto doc = crdt_->GetSessionEnrichment(ctx, active_episode_, session_id);
  if (!doc) return std::unexpected(Wrap(doc.error(), "failed to get session CRDT"));
  Entries out;
  // A session without a document is no error; it just has no nested exchanges.
  if (!*doc) return out;
  const crdt::Session& session = **doc;
  for (const auto& x : session.Exchanges) {
    TimelineEntry e;
    e.Type = std::string(types::kDecisionExchange);
    e.Timestamp = x.Timestamp;
    e.ExchangeID = x.ExchangeID;
    e.SessionID = session_id;
    e.AgentType = x.AgentType;
    e.AgentModel = x.AgentModel;
    e.ActorHost = x.ActorHost;
    e.ActorUsername = x.ActorUsername;
    e.UserPrompt = x.UserPrompt;
    e.AgentReply = x.AgentReply;
    e.FileChanges.emplace();
    for (const auto& f : x.Files) {
      FileChange fc;
      fc.FilePath = f.FilePath;
      fc.ChangeType = f.ChangeType;
      e.FileChanges->push_back(std::move(fc));
    }
    e.Impact = calculateImpact(*e.FileChanges);
    // An exchange that gets its card here is skipped by loadEnrichments later, so the document's
    // card takes precedence over the journal's.
    if (auto card = session.ExchangeEnrichments.find(x.ExchangeID);
        card != session.ExchangeEnrichments.end()) {
      e.Enrichment =
          std::make_shared<const enrichment::DecisionEnrichment>(CardFromDocument(card->second));
    }
    out.push_back(std::move(e));
  }
  // Exchanges within a session read oldest first, the opposite of the outer timeline.
  std::stable_sort(out.begin(), out.end(), [](const TimelineEntry& a, const TimelineEntry& b) {
    return a.Timestamp < b.Timestamp;
  });
  return out;
}

Result<TimelineService::Entries> TimelineService::fetchSnapshotEntries(const base::Context& ctx,
                                                                       TimelineRequest req) {
  auto page = crdt_->ListSnapshots(ctx, active_episode_, kListLimit, 0);
  if (!page) return std::unexpected(Wrap(page.error(), "failed to list snapshots"));
  Entries out;
  for (const auto& s : page->Snapshots) {
    if (!InWindow(s.Timestamp, req)) continue;
    TimelineEntry e;
    e.Type = std::string(types::kDecisionSnapshot);
    e.Timestamp = s.Timestamp;
    e.SnapshotID = s.SnapshotID;
    e.TriggerType = s.TriggerType;
    e.SnapshotTitle = s.Title;
    e.DocumentCount = s.DocumentCount;
    e.GitCommitSHA = s.GitCommitSHA;
    out.push_back(std::move(e));
  }
  return out;
}

Result<TimelineService::Entries> TimelineService::fetchDigestEntries(
    const base::Context& ctx, TimelineRequest req, std::vector<digest::Digest>& digests) {
  digest::ListDigestOpts opts;
  opts.Limit = kListLimit;
  opts.Offset = 0;
  auto page = crdt_->ListDigests(ctx, active_episode_, opts);
  if (!page) return std::unexpected(Wrap(page.error(), "failed to list digests"));
  Entries out;
  for (auto& d : page->Digests) {
    if (!InWindow(d.CreatedAt, req)) continue;
    TimelineEntry e;
    e.Type = std::string(types::kDecisionDigest);
    e.Timestamp = d.CreatedAt;
    e.DigestID = d.DigestID;
    e.DigestTitle = d.Title;
    e.DigestDescription = d.Description;
    e.DigestStatus = d.Status;
    e.DigestSessionCount = static_cast<int64_t>(d.Sessions.size());
    e.DigestSessionIDs.emplace();
    for (const auto& s : d.Sessions) e.DigestSessionIDs->push_back(s.SessionID);
    out.push_back(std::move(e));
    // Entries and digests grow together, one of each per digest inside the window. The move comes
    // last because the entry is built from the digest's fields.
    digests.push_back(std::move(d));
  }
  return out;
}

Status TimelineService::loadEnrichments(const base::Context& ctx, Entries& entries) {
  std::set<std::string, std::less<>> wanted;
  for (const auto& e : entries) {
    if (!e.ExchangeID.empty() && !e.Enrichment) wanted.insert(e.ExchangeID);
  }
  // With nothing to look up, the journal query below is spared. A missing journal also counts as
  // success, and the entries stay without cards.
  if (wanted.empty()) return {};
  if (!journal_) return {};

  journal::Filter filter;
  filter.Type = std::string(journal::kTypeDecisionEnrichment);
  // The query filters by type alone, so it returns the cards of other exchanges too; the wanted
  // set sorts them out below, along with payloads that yield no card.
  auto found = journal_->Query(ctx, filter);
  if (!found) {
    return std::unexpected(
        Wrap(found.error(), "failed to query enrichments for orphaned exchanges"));
  }
  std::map<std::string, std::shared_ptr<const enrichment::DecisionEnrichment>, std::less<>> cards;
  for (const auto& j : *found) {
    auto card = enrichment::CardFromJournalPayload(j.Payload);
    if (!card || !wanted.contains(card->ExchangeID)) continue;
    // The ID is copied first because the right side of the assignment is evaluated before the
    // subscript, and by then the card has been moved from.
    std::string id = card->ExchangeID;
    // When an exchange has several cards, the last one in query order replaces the earlier ones.
    cards[id] = std::make_shared<const enrichment::DecisionEnrichment>(std::move(*card));
  }
  for (auto& e : entries) {
    // Repeats the test that built the wanted set, so a card already attached is never replaced.
    if (e.ExchangeID.empty() || e.Enrichment) continue;
    if (auto it = cards.find(e.ExchangeID); it != cards.end()) e.Enrichment = it->second;
  }
  return {};
}

}  // namespace quirn::service
