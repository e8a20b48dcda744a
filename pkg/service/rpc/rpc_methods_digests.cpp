// digest.create, digest.list, digest.get, digest.update, digest.delete and
// digest.analyze: invalid parameters answer -32602, failures of the work
// -32603. Creation degrades instead of failing wherever a part of the digest
// cannot be read: the digest is then stored with what could be gathered.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/actor.h"
#include "pkg/automerge/value_json.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/crdt/digest_analyzer.h"
#include "pkg/crdt/digest_range.h"
#include "pkg/enrichment/records.h"
#include "pkg/service/rpc/rpc_server_internal.h"
#include "pkg/service/rpc/rpc_store_methods.h"
#include "pkg/snapshot/compare.h"

namespace quirn::service {
namespace {

using namespace rpc_internal;
using namespace rpc_internal::store_methods;
using digest::Digest;
using digest::DigestSession;
using snapshot::DocumentHeadRef;
using snapshot::Snapshot;
using FileChanges = std::vector<digest::FileChange>;

// Creates, lists, reads, changes, deletes and analyses digests, which record the file changes and
// sessions between a baseline and a current snapshot. Create settles on the two snapshots from
// given ids, earlier digests or the named sessions, diffs them, links sessions to the changes,
// totals the figures and stores the result. ListSummary and Detail turn stored digests into JSON.
// Analyze hands a digest to the daemon's analyzer, which writes its findings back through a
// callback after the reply. The handlers keep no state between calls; it lives in the document
// store.
constexpr size_t kFullDigestIDLength = 36;
constexpr int64_t kPageSize = 50;
constexpr int64_t kSnapshotBeforePage = 100;

// Points into the request, so the result is good only as long as the request lives; null when it
// carries no parameters.
const OrderedJson* ParamsOf(const RPCRequest& request) {
  return request.Params ? &*request.Params : nullptr;
}

// Null without a daemon. Digests are then built without titles, times or other facts from session
// summaries.
std::shared_ptr<enrichment::SessionReader> Sessions(RPCServerImpl::Core& core) {
  return core.options.Daemon ? core.options.Daemon->Sessions() : nullptr;
}

// Cut to whole seconds, not rounded: 10:00:00.9 becomes 10:00:00.
base::Time NowSeconds() { return std::chrono::time_point_cast<std::chrono::seconds>(base::Now()); }

// ---------------------------------------------------------------------------
// Reading whole listings: a store page holds at most 50, and the range check
// and the baseline choice must see every digest and snapshot.

Result<std::vector<Digest>> ListAllDigests(const base::Context& ctx, crdt::Manager& store,
                                           const std::string& episode) {
  std::vector<Digest> all;
  for (int64_t offset = 0;;) {
    digest::ListDigestOpts opts;
    opts.Limit = kPageSize;
    opts.Offset = offset;
    auto page = store.ListDigests(ctx, episode, opts);
    // A failure on a later page discards the pages already read, so the caller gets the complete
    // listing or an error, not a silent part of it.
    if (!page) return Fail(page.error());
    // Advances by the number received, not by kPageSize, so a short page that still reports more
    // makes the next read skip nothing.
    offset += static_cast<int64_t>(page->Digests.size());
    for (Digest& d : page->Digests) all.push_back(std::move(d));
    // The test for an empty page ends the loop even if HasMore stays set, since the offset would
    // no longer move.
    if (!page->HasMore || page->Digests.empty()) return all;
  }
}

// The last snapshot of the listing: the oldest, as listings run newest first.
Result<std::optional<Snapshot>> OldestSnapshot(const base::Context& ctx, crdt::Manager& store,
                                               const std::string& episode) {
  // Stays empty when the episode has no snapshots, which is a success and distinct from a failed
  // listing.
  std::optional<Snapshot> last;
  for (int64_t offset = 0;;) {
    auto page = store.ListSnapshots(ctx, episode, kPageSize, offset);
    if (!page) return Fail(page.error());
    offset += static_cast<int64_t>(page->Snapshots.size());
    // Each non-empty page overwrites the choice of the one before, and the guard is needed because
    // back() on an empty page is undefined.
    if (!page->Snapshots.empty()) last = std::move(page->Snapshots.back());
    if (!page->HasMore || page->Snapshots.empty()) return last;
  }
}

digest::SnapshotTimeFunc SnapshotTimes(const base::Context& ctx, crdt::Manager& store,
                                       const std::string& episode) {
  // Context and store are captured by reference and the episode by value, so the function must not
  // outlive the caller's context and store.
  return [&ctx, &store, episode](const std::string& id) -> Result<base::Time> {
    auto s = store.GetSnapshot(ctx, episode, id);
    if (!s) return Fail(s.error());
    // A missing snapshot becomes an error, so that the range check cannot mistake it for one with
    // a zero time.
    if (!*s) return Failf("snapshot not found: {}", id);
    return (*s)->Timestamp;
  };
}

// ---------------------------------------------------------------------------
// The parts of a new digest.

Result<Snapshot> createDigestSnapshot(const base::Context& ctx, crdt::Manager& store,
                                      const std::string& episode, const std::string& digest_id,
                                      const actor::Info& who) {
  // The document heads are captured first; the snapshot stored below consists of these heads plus
  // its description.
  auto state = store.SnapshotEpisodeState(ctx, episode);
  if (!state) return Fail(Wrap(state.error(), "failed to capture episode state"));
  // The title carries the first eight characters of the digest's id, which ties the snapshot to
  // the digest it was taken for.
  Snapshot s{.SnapshotID = base::NewUuidString(),
             .EpisodeName = episode,
             .Timestamp = NowSeconds(),
             .TriggerType = std::string(snapshot::kTriggerManual),
             .Title = "Digest: " + digest_id.substr(0, 8),
             .ActorUsername = who.Username,
             .ActorHost = who.Hostname,
             .DocumentHeads = std::move(state->DocumentHeads)};
  if (Status st = store.CreateSnapshot(ctx, episode, s); !st) {
    return Fail(Wrap(st.error(), "failed to persist snapshot"));
  }
  return s;
}

// The newest snapshot taken strictly before `t`. Reads page after page until
// one is found, so a long run of later snapshots does not hide it.
std::optional<Snapshot> findSnapshotBefore(const base::Context& ctx, crdt::Manager& store,
                                           const std::string& episode, base::Time t) {
  for (int64_t offset = 0;;) {
    auto page = store.ListSnapshots(ctx, episode, kSnapshotBeforePage, offset);
    // A failed listing reads as no earlier snapshot: the digest then has no baseline and no file
    // changes but is still created.
    if (!page) return std::nullopt;
    for (Snapshot& s : page->Snapshots) {
      // Listings run newest first, so the first hit is the closest one. With snapshots at 12:00,
      // 10:00 and 09:00 and `t` at 10:00, the one from 09:00 is returned, as an equal time does
      // not count.
      if (s.Timestamp < t) return std::move(s);
    }
    offset += static_cast<int64_t>(page->Snapshots.size());
    if (!page->HasMore || page->Snapshots.empty()) return std::nullopt;
  }
}

// Keeps a missing id from becoming a list with one empty string, which would be written as [""]
// where TextsOrNull should give null.
std::vector<std::string> OneOrNone(const std::string& id) {
  if (id.empty()) return {};
  return {id};
}

digest::FileChange Change(const std::string& path, const std::string& document, const char* type) {
  digest::FileChange c;
  c.FilePath = path;
  c.DocumentID = document;
  c.ChangeType = type;
  return c;
}

// The diff split by kind, so that each list can move into its own field of the digest.
struct ChangeLists {
  FileChanges Added, Modified, Deleted;
  bool Empty() const { return Added.empty() && Modified.empty() && Deleted.empty(); }
};

ChangeLists convertSnapshotDiffToFileChangesWithProvenance(crdt::Manager& store,
                                                           const std::string& episode,
                                                           const snapshot::SnapshotDiff& diff) {
  ChangeLists out;
  for (const DocumentHeadRef& ref : diff.FilesAdded) {
    digest::FileChange c = Change(ref.FilePath, ref.DocumentID, "added");
    // An added file has no earlier version, so the diff runs from empty heads up to the heads in
    // the snapshot.
    auto prov = store.GetDiffWithProvenance(episode, ref.DocumentID, {}, ref.Heads);
    // Provenance that names neither exchange nor session counts as none, and the last ids kept in
    // the snapshot are used instead. If just one of the two lists is filled, both are taken from
    // the provenance and the other stays empty.
    if (prov && (!prov->Provenance.ExchangeIDs.empty() || !prov->Provenance.SessionIDs.empty())) {
      c.ExchangeIDs = prov->Provenance.ExchangeIDs;
      c.SessionIDs = prov->Provenance.SessionIDs;
    } else {
      c.ExchangeIDs = OneOrNone(ref.LastExchangeID);
      c.SessionIDs = OneOrNone(ref.LastSessionID);
    }
    out.Added.push_back(std::move(c));
  }
  for (const snapshot::FileDiff& d : diff.FilesModified) {
    digest::FileChange c = Change(d.FilePath, d.DocumentID, "modified");
    // No fallback here: when the diff fails, the file is still listed as modified, but without
    // exchange or session ids. deriveSessionsFromProvenance then finds no session through it.
    if (auto prov = store.GetDiffWithProvenance(episode, d.DocumentID, d.BaseHeads, d.NewHeads)) {
      c.ExchangeIDs = prov->Provenance.ExchangeIDs;
      c.SessionIDs = prov->Provenance.SessionIDs;
    }
    out.Modified.push_back(std::move(c));
  }
  for (const DocumentHeadRef& ref : diff.FilesRemoved) {
    // A removed file has no newer heads to diff against, so its ids are the last ones its
    // reference holds.
    out.Deleted.push_back({.FilePath = ref.FilePath,
                           .DocumentID = ref.DocumentID,
                           .ChangeType = "deleted",
                           .ExchangeIDs = OneOrNone(ref.LastExchangeID),
                           .SessionIDs = OneOrNone(ref.LastSessionID)});
  }
  return out;
}

// The file changes between two stored snapshots; empty lists when either is
// missing or cannot be read.
ChangeLists ChangesBetween(const base::Context& ctx, crdt::Manager& store,
                           const std::string& episode, const std::string& baseline_id,
                           const std::string& current_id) {
  auto base_snap = store.GetSnapshot(ctx, episode, baseline_id);
  auto current = store.GetSnapshot(ctx, episode, current_id);
  // Each snapshot needs two tests in this order: first whether the read succeeded, then whether a
  // snapshot was there. Dereferencing a failed read would be undefined.
  if (!base_snap || !*base_snap || !current || !*current) return {};
  // The baseline goes first; swapped, files added since then would be reported as deleted.
  return convertSnapshotDiffToFileChangesWithProvenance(
      store, episode, snapshot::computeSnapshotDiff(**base_snap, **current));
}

// A session of the digest with what its summary says, when there is one.
DigestSession BuildSession(const base::Context& ctx, crdt::Manager& store,
                           enrichment::SessionReader* reader, const std::string& episode,
                           const std::string& id, std::optional<base::Time>* earliest = nullptr) {
  DigestSession s;
  s.SessionID = id;
  if (reader) {
    // When the summary cannot be read, the session keeps its id and transcript and the rest stays
    // at its defaults, so one unreadable summary does not cost the digest the session.
    if (auto e = reader->GetSessionEnrichment(ctx, id)) {
      s.Title = e->Title;
      s.ExchangeCount = e->ExchangeCount;
      s.StartedAt = e->StartedAt;
      s.EndedAt = e->LastExchangeAt;
      s.Intent = e->Intent;
      s.Scope = e->Scope;
      s.AgentType = e->AgentType;
      // Keeps the smallest start over the calls that share `earliest`. Zero starts are skipped,
      // since one of them would win every comparison and push the baseline search back before the
      // oldest snapshot.
      if (earliest && !base::IsZero(e->StartedAt) && (!*earliest || e->StartedAt < **earliest)) {
        *earliest = e->StartedAt;
      }
    }
  }
  // Set outside the summary block, so a session without a summary still links to its transcript.
  s.TranscriptDocumentID = store.GetAgentSessionDocumentID(episode, id);
  return s;
}

std::vector<DigestSession> deriveSessionsFromProvenance(const base::Context& ctx,
                                                        crdt::Manager& store,
                                                        enrichment::SessionReader* reader,
                                                        const std::string& episode,
                                                        const ChangeLists& changes) {
  // A set, so a session that touched several files is listed once. As a result the sessions come
  // in the order of their ids, not of their times.
  std::set<std::string> ids;
  for (const FileChanges* list : {&changes.Added, &changes.Modified, &changes.Deleted}) {
    for (const digest::FileChange& c : *list) {
      for (const std::string& id : c.SessionIDs) {
        // Provenance lists may hold empty ids, which would otherwise become a session without an
        // identifier.
        if (!id.empty()) ids.insert(id);
      }
    }
  }
  std::vector<DigestSession> sessions;
  for (const std::string& id : ids) {
    sessions.push_back(BuildSession(ctx, store, reader, episode, id));
  }
  return sessions;
}

std::vector<DigestSession> findSessionsInTimeRange(const base::Context& ctx, crdt::Manager& store,
                                                   enrichment::SessionReader* reader,
                                                   const std::string& episode,
                                                   const std::string& baseline_id,
                                                   const std::string& current_id) {
  auto base_snap = store.GetSnapshot(ctx, episode, baseline_id);
  auto current = store.GetSnapshot(ctx, episode, current_id);
  // The snapshots supply the time bounds and the reader supplies the sessions, so nothing can be
  // found when one of the three is missing.
  if (!base_snap || !*base_snap || !current || !*current || !reader) return {};
  auto summaries = reader->ListSessions(ctx, enrichment::SessionFilter{});
  if (!summaries) {
    RPCLog().Warn("Failed to list sessions for time-range fallback",
                  {{"error", summaries.error().message()}});
    return {};
  }
  std::vector<digest::SessionTimeRange> ranges;
  for (const enrichment::SessionEnrichment& e : *summaries) {
    // A session with no last exchange ends at its last update, and one with no start shrinks to
    // the moment of its end: no start and a last exchange at 10:05 give the range 10:05 to 10:05.
    // `end` is worked out first because `start` may fall back on it.
    base::Time end = base::IsZero(e.LastExchangeAt) ? e.UpdatedAt : e.LastExchangeAt;
    base::Time start = base::IsZero(e.StartedAt) ? end : e.StartedAt;
    ranges.push_back({e.SessionID, start, end});
  }
  std::vector<DigestSession> sessions;
  // The filter sees just ids and times; a matching session is then built in full, which reads its
  // summary again by id.
  for (const std::string& id :
       digest::FilterSessionsInRange(ranges, (*base_snap)->Timestamp, (*current)->Timestamp)) {
    sessions.push_back(BuildSession(ctx, store, reader, episode, id));
  }
  return sessions;
}

// Technologies as a set, key decisions in session order without repeats,
// exchange counts summed per listed session (so a session listed twice
// counts twice).
void Aggregate(const base::Context& ctx, enrichment::SessionReader* reader, Digest& d) {
  // Runs after the sessions and the three file lists are in place, because it counts them. It adds
  // to the totals already in the digest, so a second run on the same digest would double the
  // exchange count.
  std::set<std::string> technologies;
  std::set<std::string> seen_decisions;
  for (const DigestSession& s : d.Sessions) {
    // Without a reader the figures drawn from summaries are skipped, but the session and file
    // counts below are still filled in.
    if (!reader) break;
    auto e = reader->GetSessionEnrichment(ctx, s.SessionID);
    if (!e) continue;
    d.Summary.ExchangeCount += e->ExchangeCount;
    if (e->Technologies) technologies.insert(e->Technologies->begin(), e->Technologies->end());
    if (e->KeyDecisions) {
      for (const std::string& k : *e->KeyDecisions) {
        // insert reports true at the first sighting alone, so repeats are dropped and the order of
        // first appearance is kept: A, B from one session and B, C from the next give A, B, C.
        if (seen_decisions.insert(k).second) d.KeyDecisions.push_back(k);
      }
    }
  }
  // Copied from the set, so the technologies come out sorted and without repeats, whatever order
  // the sessions named them in.
  d.Summary.Technologies.assign(technologies.begin(), technologies.end());
  d.Summary.SessionCount = static_cast<int64_t>(d.Sessions.size());
  // Added, modified and deleted files all count: two added, three modified and one deleted give 6.
  d.Summary.FileCount =
      static_cast<int64_t>(d.FilesAdded.size() + d.FilesModified.size() + d.FilesDeleted.size());
  for (const digest::FileChange& c : d.FilesModified) {
    d.Summary.LinesAdded += c.LinesAdded;
    d.Summary.LinesRemoved += c.LinesRemoved;
  }
}

RPCResponse Create(RPCServerImpl::Core& core, const RPCRequest& request) {
  Params p(ParamsOf(request));
  const std::string asked = p.String("episodeName");
  const std::string title = p.String("title");
  const std::string description = p.String("description");
  const std::vector<std::string> session_ids = p.Strings("sessionIds");
  const std::string baseline_param = p.String("baselineSnapshotId");
  const std::string current_param = p.String("currentSnapshotId");
  const bool since_last = p.Bool("sinceLast");
  if (auto bad = Check(request, p)) return *bad;
  if (title.empty()) return Invalid(request, "title is required");
  // A range takes precedence: a request with both a range and sessionIds has its ids ignored.
  // currentSnapshotId alone does not select this mode, so such a request still needs sessionIds,
  // and in that mode a new current snapshot is taken.
  const bool range_mode = !baseline_param.empty() || since_last;
  if (!range_mode && session_ids.empty()) {
    return Invalid(
        request,
        "provide sessionIds, snapshot range (baselineSnapshotId/currentSnapshotId), or sinceLast");
  }
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  const std::string episode = PickEpisode(core, asked);
  const base::Context& ctx = base::Context::Background();
  // Holds the reader for the whole call; the bare pointer below is good only as long as this
  // reference exists.
  const std::shared_ptr<enrichment::SessionReader> reader_ref = Sessions(core);
  enrichment::SessionReader* reader = reader_ref.get();
  const actor::Info who = actor::DetectActor();
  const base::Time now = NowSeconds();
  // Made up front because the snapshot's title needs it before the digest itself is stored.
  const std::string id = base::NewUuidString();

  // A listing that fails leaves the check with no digests to compare.
  std::vector<Digest> listed = ListAllDigests(ctx, *store, episode).value_or(std::vector<Digest>{});
  const digest::SnapshotTimeFunc snapshot_time = SnapshotTimes(ctx, *store, episode);

  Digest d;
  d.DigestID = id;
  d.EpisodeName = episode;
  d.Title = title;
  d.Description = description;
  d.Status = "draft";
  d.CreatedAt = now;
  d.UpdatedAt = now;
  d.CreatedBy = {who.Username, who.Hostname};
  ChangeLists changes;
  // Reads the digest's two snapshot ids at the time of the call, so it must run after both are
  // set. With either one empty there is no range that could overlap another digest, and the check
  // passes.
  auto check_range = [&]() -> std::optional<RPCResponse> {
    if (d.BaselineSnapshotID.empty() || d.CurrentSnapshotID.empty()) return std::nullopt;
    Status st =
        digest::CheckRangeOverlap(d.BaselineSnapshotID, d.CurrentSnapshotID, listed, snapshot_time);
    if (!st) return Invalid(request, "Cannot create digest: " + st.error().message());
    return std::nullopt;
  };
  // A snapshot that cannot be made becomes an empty id. Creation goes on, but with no range to
  // check and no files to diff.
  auto new_current = [&] {
    auto made = createDigestSnapshot(ctx, *store, episode, id, who);
    return made ? made->SnapshotID : std::string();
  };

  if (range_mode) {
    // sinceLast outranks baselineSnapshotId: when both are sent, the given baseline is not used.
    if (since_last) {
      // The stored digests suggest where the next range may begin. An empty answer means that they
      // give no starting point, and the oldest snapshot is tried instead.
      d.BaselineSnapshotID = digest::FindNextAvailableRange(listed, snapshot_time);
      if (d.BaselineSnapshotID.empty()) {
        auto oldest = OldestSnapshot(ctx, *store, episode);
        // Two tests again: the listing may fail, or succeed and find the episode without
        // snapshots. In both cases the baseline stays empty.
        if (oldest && *oldest) {
          d.BaselineSnapshotID = (*oldest)->SnapshotID;
          RPCLog().Debug(
              "Using oldest snapshot as baseline (no finalized digests)",
              {{"snapshotId", d.BaselineSnapshotID}, {"timestamp", (*oldest)->Timestamp}});
        }
      }
    } else {
      d.BaselineSnapshotID = baseline_param;
    }
    // Taken after the baseline has been chosen. In an episode without snapshots, a new one made
    // earlier would be found as the oldest and become its own baseline.
    d.CurrentSnapshotID = current_param.empty() ? new_current() : current_param;
    // Checked before diffing, so an overlapping range is refused without reading the file changes.
    if (auto refused = check_range()) return *refused;
    if (!d.BaselineSnapshotID.empty() && !d.CurrentSnapshotID.empty()) {
      changes = ChangesBetween(ctx, *store, episode, d.BaselineSnapshotID, d.CurrentSnapshotID);
    }
    d.Sessions = deriveSessionsFromProvenance(ctx, *store, reader, episode, changes);
    // Changes may carry no session ids, for instance when provenance could not be read. Sessions
    // active in the time between the two snapshots are then listed instead.
    if (d.Sessions.empty() && !d.BaselineSnapshotID.empty() && !d.CurrentSnapshotID.empty()) {
      RPCLog().Info("No sessions from provenance, falling back to time-range lookup",
                    {{"baselineSnapshotId", d.BaselineSnapshotID},
                     {"currentSnapshotId", d.CurrentSnapshotID}});
      d.Sessions = findSessionsInTimeRange(ctx, *store, reader, episode, d.BaselineSnapshotID,
                                           d.CurrentSnapshotID);
      if (!d.Sessions.empty()) {
        RPCLog().Info("Found sessions via time-range fallback",
                      {{"count", static_cast<int64_t>(d.Sessions.size())}});
      }
    }
  } else {
    std::optional<base::Time> earliest;
    for (const std::string& sid : session_ids) {
      // Sessions keep the order and the repeats of the request, so an id sent twice gives two
      // entries.
      d.Sessions.push_back(BuildSession(ctx, *store, reader, episode, sid, &earliest));
    }
    // Without a known start there is no point to search back from: the baseline stays empty and
    // the digest lists its sessions without file changes.
    if (earliest) {
      // Searching from the earliest start puts the named sessions with a known start after the
      // baseline. With starts at 10:00 and 09:30, the newest snapshot before 09:30 is wanted.
      if (auto before = findSnapshotBefore(ctx, *store, episode, *earliest)) {
        d.BaselineSnapshotID = before->SnapshotID;
      }
    }
    d.CurrentSnapshotID = new_current();
    if (auto refused = check_range()) return *refused;
  }
  // Session mode gets its file changes here, since its branch sets just the two snapshot ids. A
  // range whose changes were already found is not diffed again.
  if (changes.Empty() && !d.BaselineSnapshotID.empty() && !d.CurrentSnapshotID.empty()) {
    changes = ChangesBetween(ctx, *store, episode, d.BaselineSnapshotID, d.CurrentSnapshotID);
  }
  d.FilesAdded = std::move(changes.Added);
  d.FilesModified = std::move(changes.Modified);
  d.FilesDeleted = std::move(changes.Deleted);
  // Comes after the moves above, because it counts the files in the digest and not those in
  // `changes`.
  Aggregate(ctx, reader, d);

  // The digest reaches the store in one piece, with sessions, files and totals already filled in.
  if (Status st = store->CreateDigest(ctx, episode, d); !st) {
    return Internal(request, "Failed to create digest", st.error());
  }
  OrderedJson result = OrderedJson::object();
  result["digestId"] = d.DigestID;
  result["episodeName"] = episode;
  result["title"] = d.Title;
  result["status"] = d.Status;
  result["sessionCount"] = d.Summary.SessionCount;
  // Either snapshot id may be empty here, which tells the client that the digest was made without
  // a complete range.
  result["baselineSnapshotId"] = d.BaselineSnapshotID;
  result["currentSnapshotId"] = d.CurrentSnapshotID;
  result["fileCount"] = d.Summary.FileCount;
  result["createdAt"] = TimeText(now);
  return Reply(request, std::move(result));
}

// ---------------------------------------------------------------------------
// Reading and changing stored digests.

OrderedJson TextsOrNull(const std::vector<std::string>& texts) {
  // An empty list is written as null, while FileList and the session list write []. Clients have
  // to accept both forms.
  if (texts.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const std::string& t : texts) list.push_back(t);
  return list;
}

OrderedJson ListSummary(const Digest& d) {
  OrderedJson j = OrderedJson::object();
  j["digestId"] = d.DigestID;
  j["episodeName"] = d.EpisodeName;
  j["title"] = d.Title;
  j["status"] = d.Status;
  // Counted from the stored sessions themselves, while fileCount below is taken from the stored
  // summary.
  j["sessionCount"] = static_cast<int64_t>(d.Sessions.size());
  j["fileCount"] = d.Summary.FileCount;
  j["createdAt"] = TimeText(d.CreatedAt);
  j["updatedAt"] = TimeText(d.UpdatedAt);
  j["baselineSnapshotId"] = d.BaselineSnapshotID;
  j["currentSnapshotId"] = d.CurrentSnapshotID;
  return j;
}

OrderedJson FileList(const FileChanges& files) {
  OrderedJson list = OrderedJson::array();
  for (const digest::FileChange& c : files) {
    OrderedJson j = OrderedJson::object();
    j["filePath"] = c.FilePath;
    j["documentId"] = c.DocumentID;
    j["changeType"] = c.ChangeType;
    j["linesAdded"] = c.LinesAdded;
    j["linesRemoved"] = c.LinesRemoved;
    j["exchangeIds"] = TextsOrNull(c.ExchangeIDs);
    j["sessionIds"] = TextsOrNull(c.SessionIDs);
    list.push_back(std::move(j));
  }
  return list;
}

OrderedJson ActorJSON(const digest::ActorInfo& a) {
  return OrderedJson{{"username", a.Username}, {"hostname", a.Hostname}};
}

OrderedJson FlowJSON(const digest::FlowAnalysis& f) {
  OrderedJson j = OrderedJson::object();
  j["hasChanges"] = f.HasChanges;
  j["before"] = f.Before;
  j["after"] = f.After;
  j["narrative"] = f.Narrative;
  j["diagram"] = f.Diagram;
  return j;
}

// The analysis as its runs store it: a run in progress or a failed one holds
// only its status.
OrderedJson AnalysisJSON(const digest::DigestAnalysis& a) {
  OrderedJson j = OrderedJson::object();
  j["status"] = a.Status;
  // Unset fields are left out rather than written empty, so a client can tell a run in progress
  // from a finished one with empty text.
  if (!base::IsZero(a.GeneratedAt)) j["generatedAt"] = TimeText(a.GeneratedAt);
  if (!a.GeneratedBy.empty()) j["generatedBy"] = a.GeneratedBy;
  // Each section is optional by itself, so an analysis holding just one of them is still written.
  if (a.UserFlow) j["userFlow"] = FlowJSON(*a.UserFlow);
  if (a.DataFlow) j["dataFlow"] = FlowJSON(*a.DataFlow);
  if (a.CodeExplain) {
    j["codeExplain"] = OrderedJson{{"overview", a.CodeExplain->Overview},
                                   {"components", a.CodeExplain->Components},
                                   {"algorithms", a.CodeExplain->Algorithms}};
  }
  return j;
}

OrderedJson Detail(const Digest& d) {
  OrderedJson j = OrderedJson::object();
  j["digestId"] = d.DigestID;
  j["episodeName"] = d.EpisodeName;
  j["title"] = d.Title;
  j["description"] = d.Description;
  j["status"] = d.Status;
  j["baselineSnapshotId"] = d.BaselineSnapshotID;
  j["currentSnapshotId"] = d.CurrentSnapshotID;
  OrderedJson sessions = OrderedJson::array();
  for (const DigestSession& s : d.Sessions) {
    OrderedJson o = OrderedJson::object();
    o["sessionId"] = s.SessionID;
    o["title"] = s.Title;
    o["exchangeCount"] = s.ExchangeCount;
    o["fileCount"] = s.FileCount;
    o["startedAt"] = TimeText(s.StartedAt);
    o["endedAt"] = TimeText(s.EndedAt);
    o["intent"] = s.Intent;
    o["scope"] = s.Scope;
    o["agentType"] = s.AgentType;
    // Present only when a transcript is known, so clients must not count on this member.
    if (!s.TranscriptDocumentID.empty()) o["transcriptDocumentId"] = s.TranscriptDocumentID;
    sessions.push_back(std::move(o));
  }
  j["sessions"] = std::move(sessions);
  j["filesAdded"] = FileList(d.FilesAdded);
  j["filesModified"] = FileList(d.FilesModified);
  j["filesDeleted"] = FileList(d.FilesDeleted);
  OrderedJson summary = OrderedJson::object();
  summary["overview"] = d.Summary.Overview;
  summary["technologies"] = TextsOrNull(d.Summary.Technologies);
  summary["scope"] = d.Summary.Scope;
  summary["sessionCount"] = d.Summary.SessionCount;
  summary["exchangeCount"] = d.Summary.ExchangeCount;
  summary["fileCount"] = d.Summary.FileCount;
  summary["linesAdded"] = d.Summary.LinesAdded;
  summary["linesRemoved"] = d.Summary.LinesRemoved;
  j["summary"] = std::move(summary);
  j["keyDecisions"] = TextsOrNull(d.KeyDecisions);
  j["createdAt"] = TimeText(d.CreatedAt);
  j["updatedAt"] = TimeText(d.UpdatedAt);
  j["createdBy"] = ActorJSON(d.CreatedBy);
  // Every stored field: the review, the video and the analysis only once set.
  if (d.ReviewedAt) j["reviewedAt"] = TimeText(*d.ReviewedAt);
  if (d.ReviewedBy) j["reviewedBy"] = ActorJSON(*d.ReviewedBy);
  // Written even when empty, unlike the reviewer and the review time above it.
  j["reviewNote"] = d.ReviewNote;
  if (!d.VideoID.empty()) j["videoId"] = d.VideoID;
  if (d.Analysis) j["analysis"] = AnalysisJSON(*d.Analysis);
  return j;
}

// The digest with identifier `id`, else, for a shorter id, the one digest
// among the first 50 listed whose identifier begins with it.
Result<std::optional<Digest>> resolveDigestID(const base::Context& ctx, crdt::Manager& store,
                                              const std::string& episode, const std::string& id) {
  // The exact id is tried first, so a full id is never treated as a prefix. Callers must refuse an
  // empty id beforehand, because each listed digest would match it.
  auto found = store.GetDigest(ctx, episode, id);
  if (!found) return Fail(found.error());
  // A UUID written as text has 36 characters. An id of that length or more cannot be a shortened
  // one, so a miss is final and returns an empty result.
  if (*found || id.size() >= kFullDigestIDLength) return std::move(*found);
  auto page = store.ListDigests(ctx, episode, {});
  if (!page) return Fail(page.error());
  std::optional<Digest> match;
  int64_t count = 0;
  for (Digest& d : page->Digests) {
    if (!d.DigestID.starts_with(id)) continue;
    // Goes on counting after the first match so that the error can give the number: "ab" against
    // ab12 and ab34 fails with 2 instead of picking one of them.
    if (++count == 1) match = std::move(d);
  }
  if (count > 1) return Failf("ambiguous digest prefix '{}' matches {} digests", id, count);
  return match;
}

// Reads files at a snapshot of one episode, for one analysis.
class digestDiffProvider final : public digest::DiffProvider {
 public:
  digestDiffProvider(std::shared_ptr<crdt::Manager> store, std::string episode)
      : store_(std::move(store)), episode_(std::move(episode)) {}

  Result<std::string> GetFileContent(const base::Context& ctx, const std::string& snapshot_id,
                                     const std::string& file_path) override {
    auto file = store_->GetDocumentAtSnapshot(ctx, episode_, snapshot_id, file_path);
    if (!file) return Fail(file.error());
    // A record with path, document id and content all empty is taken as no such file. A file that
    // is merely empty still has its path or id and is returned as empty text.
    if (file->FilePath.empty() && file->DocumentID.empty() && file->Content.empty()) {
      return Failf("file not found in snapshot: {}", file_path);
    }
    return std::move(file->Content);
  }

 private:
  // Store and episode are fixed at construction, so one provider reads from one episode for its
  // whole life.
  const std::shared_ptr<crdt::Manager> store_;
  const std::string episode_;
};

RPCResponse List(RPCServerImpl::Core& core, const RPCRequest& request) {
  Params p(ParamsOf(request));
  const std::string asked = p.String("episodeName");
  const int64_t limit = p.Int("limit");
  const int64_t offset = p.Int("offset");
  const std::string status = p.String("status");
  if (auto bad = Check(request, p)) return *bad;
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  // A missing limit, offset or status goes to the store as 0 or empty text; no defaults are filled
  // in here.
  auto page = store->ListDigests(base::Context::Background(), PickEpisode(core, asked),
                                 {.Limit = limit, .Offset = offset, .Status = status});
  if (!page) return Internal(request, "Failed to list digests", page.error());
  OrderedJson list = OrderedJson::array();
  for (const Digest& d : page->Digests) list.push_back(ListSummary(d));
  OrderedJson result = OrderedJson::object();
  result["digests"] = std::move(list);
  // Counts the digests of this page, not of the whole episode; hasMore tells whether others
  // follow.
  result["total"] = static_cast<int64_t>(page->Digests.size());
  result["hasMore"] = page->HasMore;
  return Reply(request, std::move(result));
}

RPCResponse Get(RPCServerImpl::Core& core, const RPCRequest& request) {
  Params p(ParamsOf(request));
  const std::string asked = p.String("episodeName");
  const std::string id = p.String("digestId");
  if (auto bad = Check(request, p)) return *bad;
  if (id.empty()) return Invalid(request, "digestId is required");
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  auto found = resolveDigestID(base::Context::Background(), *store, PickEpisode(core, asked), id);
  if (!found) return Internal(request, "Failed to get digest", found.error());
  // An unknown id is a successful reply with found set to false, so clients can tell it from a
  // store that could not be read.
  if (!*found) return Reply(request, OrderedJson{{"found", false}});
  OrderedJson result = OrderedJson::object();
  result["found"] = true;
  result["digest"] = Detail(**found);
  return Reply(request, std::move(result));
}

RPCResponse Update(RPCServerImpl::Core& core, const RPCRequest& request) {
  Params p(ParamsOf(request));
  const std::string asked = p.String("episodeName");
  const std::string id = p.String("digestId");
  if (auto bad = Check(request, p)) return *bad;
  const OrderedJson* updates = nullptr;
  if (const OrderedJson* params = ParamsOf(request); params && params->is_object()) {
    // Taken from the raw JSON because its members are free-form and are handed to the store as
    // they stand.
    updates = base::json::Find(*params, "updates");
  }
  // A value of the wrong type gets its own message. Absent and null pass this test and are refused
  // below as empty, together with {}.
  if (updates && !updates->is_null() && !updates->is_object()) {
    return Invalid(request, "Invalid params: parameter \"updates\" is not an object");
  }
  if (id.empty()) return Invalid(request, "digestId is required");
  if (!updates || updates->is_null() || updates->empty()) {
    return Invalid(request, "updates cannot be empty");
  }
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  // The store takes updates in its own value type, so the JSON object is converted first. It is
  // known to be a non-empty object at this point.
  automerge::Value value = automerge::ValueFromJson(base::json::Json(*updates));
  const automerge::ValueMap* map = value.get_if<automerge::ValueMap>();
  // The id is passed as given: a shortened one is not resolved here, unlike in digest.get and
  // digest.analyze.
  if (Status st = store->UpdateDigest(base::Context::Background(), PickEpisode(core, asked), id,
                                      map ? *map : automerge::ValueMap{});
      !st) {
    return Internal(request, "Failed to update digest", st.error());
  }
  return Reply(request, OrderedJson{{"status", "ok"}, {"digestId", id}});
}

RPCResponse Delete(RPCServerImpl::Core& core, const RPCRequest& request) {
  Params p(ParamsOf(request));
  const std::string asked = p.String("episodeName");
  const std::string id = p.String("digestId");
  // Absent reads as false, so a plain delete archives the digest and removal has to be asked for.
  const bool hard = p.Bool("hardDelete");
  if (auto bad = Check(request, p)) return *bad;
  if (id.empty()) return Invalid(request, "digestId is required");
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  if (Status st =
          store->DeleteDigest(base::Context::Background(), PickEpisode(core, asked), id, hard);
      !st) {
    return Internal(request, "Failed to delete digest", st.error());
  }
  // The status repeats which of the two happened: "deleted" for a hard delete, "archived"
  // otherwise.
  return Reply(request, OrderedJson{{"status", hard ? "deleted" : "archived"}, {"digestId", id}});
}

RPCResponse Analyze(RPCServerImpl::Core& core, const RPCRequest& request) {
  Params p(ParamsOf(request));
  const std::string asked = p.String("episodeName");
  const std::string id = p.String("digestId");
  if (auto bad = Check(request, p)) return *bad;
  if (id.empty()) return Invalid(request, "digestId is required");
  // Takes a share of the store instead of the bare pointer the other handlers use, because the
  // callback and the provider below need to hold on to it.
  std::shared_ptr<crdt::Manager> store = core.options.CRDT;
  if (!store) return NoStore(request);
  const std::string episode = PickEpisode(core, asked);
  auto found = resolveDigestID(base::Context::Background(), *store, episode, id);
  if (!found) return Internal(request, "Failed to get digest", found.error());
  // Unlike digest.get, a missing digest is an error here, since there is nothing to analyse.
  if (!*found) return Invalid(request, "Digest not found");
  // Looked up after the digest, so an unknown id is reported as such even when no analyzer is
  // configured.
  std::shared_ptr<digest::Analyzer> analyzer =
      core.options.Daemon ? core.options.Daemon->DigestAnalyzer() : nullptr;
  if (!analyzer) {
    return ReplyError(request, kRPCInternalError,
                      "Digest analyzer not available (LLM not configured)");
  }
  // The callback and the provider hold the store themselves: the analysis
  // may outlive this request.
  digest::UpdateCallback store_update = [store, episode](const base::Context& ctx,
                                                         const std::string& digest_id,
                                                         const automerge::ValueMap& update) {
    return store->UpdateDigest(ctx, episode, digest_id, update);
  };
  // The background context keeps the end of this request from cancelling the analysis. The reply
  // does not wait for it, so its outcome shows up in the stored digest and not here.
  analyzer->AnalyzeDigestAsync(base::Context::Background(), **found,
                               std::make_shared<digestDiffProvider>(store, episode),
                               std::move(store_update));
  // Echoes the id as the client sent it, which may be the shortened form.
  return Reply(request, OrderedJson{{"status", "analyzing"}, {"digestId", id}});
}

}  // namespace

void RegisterDigestMethods(RPCServerImpl::Core& core) {
  // The handlers hold the core by reference, so it must outlive them. They drop the request's
  // context and work on the background one, so a cancelled request does not stop a creation
  // halfway.
  core.handlers["digest.create"] = [&core](const base::Context&, const RPCRequest& r) {
    return Create(core, r);
  };
  core.handlers["digest.list"] = [&core](const base::Context&, const RPCRequest& r) {
    return List(core, r);
  };
  core.handlers["digest.get"] = [&core](const base::Context&, const RPCRequest& r) {
    return Get(core, r);
  };
  core.handlers["digest.update"] = [&core](const base::Context&, const RPCRequest& r) {
    return Update(core, r);
  };
  core.handlers["digest.delete"] = [&core](const base::Context&, const RPCRequest& r) {
    return Delete(core, r);
  };
  core.handlers["digest.analyze"] = [&core](const base::Context&, const RPCRequest& r) {
    return Analyze(core, r);
  };
}

}  // namespace quirn::service
