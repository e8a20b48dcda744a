// snapshot.create, snapshot.list, snapshot.get, snapshot.getDocument and
// snapshot.diff: invalid parameters answer -32602, failures of the work
// -32603; a snapshot that is not found is a normal result.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "pkg/actor/actor.h"
#include "pkg/base/time.h"
#include "pkg/base/uuid.h"
#include "pkg/service/rpc/rpc_server_internal.h"
#include "pkg/service/rpc/rpc_store_methods.h"
#include "pkg/snapshot/compare.h"

namespace quirn::service {
namespace {

using namespace rpc_internal;
using namespace rpc_internal::store_methods;
using snapshot::DocumentHeadRef;
using snapshot::Snapshot;

// Decodes the params; `optional` methods read an absent member as an empty
// record. The error reply when they cannot be read.
std::optional<RPCResponse> Decode(const RPCRequest& request, bool optional,
                                  std::optional<Params>& out) {
  // Only an absent member is refused here. A params value of null is present, so it passes on to
  // Params; for snapshot.get it ends at the later "snapshotId is required".
  if (!request.Params && !optional) {
    return Invalid(request, "Invalid params: unexpected end of JSON input");
  }
  // nullptr gets here only for the optional methods, as the check above has returned for the
  // others. `out` is filled even when the reply below is an error, so a caller may read it only
  // after an empty return.
  out.emplace(request.Params ? &*request.Params : nullptr);
  if (!out->ok()) return Invalid(request, "Invalid params: " + out->error());
  return std::nullopt;
}

// Starts from an explicit array so that no heads give [] and not null. GetDocument relies on that;
// Detail wants null for an empty list and tests for it before it calls this.
OrderedJson HeadList(const std::vector<std::string>& heads) {
  OrderedJson list = OrderedJson::array();
  for (const std::string& h : heads) list.push_back(h);
  return list;
}

// One row of snapshot.list. It carries the stored DocumentCount and leaves the heads out, so a
// page stays small however many documents a snapshot has. A test pins the number of members at
// ten.
OrderedJson Summary(const Snapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["snapshotId"] = s.SnapshotID;
  j["episodeName"] = s.EpisodeName;
  j["timestamp"] = TimeText(s.Timestamp);
  j["triggerType"] = s.TriggerType;
  j["sessionId"] = s.SessionID;
  j["gitCommitSha"] = s.GitCommitSHA;
  j["title"] = s.Title;
  j["actorUsername"] = s.ActorUsername;
  j["actorHost"] = s.ActorHost;
  j["documentCount"] = s.DocumentCount;
  return j;
}

// The snapshot of snapshot.get: the first nine members are those of Summary, then the heads
// themselves in place of documentCount. A client takes the count from the length of the list.
OrderedJson Detail(const Snapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["snapshotId"] = s.SnapshotID;
  j["episodeName"] = s.EpisodeName;
  j["timestamp"] = TimeText(s.Timestamp);
  j["triggerType"] = s.TriggerType;
  j["sessionId"] = s.SessionID;
  j["gitCommitSha"] = s.GitCommitSHA;
  j["title"] = s.Title;
  j["actorUsername"] = s.ActorUsername;
  j["actorHost"] = s.ActorHost;
  // An explicit array, so a snapshot without documents answers [] and not null.
  OrderedJson heads = OrderedJson::array();
  for (const DocumentHeadRef& ref : s.DocumentHeads) {
    OrderedJson h = OrderedJson::object();
    h["documentId"] = ref.DocumentID;
    h["filePath"] = ref.FilePath;
    // The store gives no heads list back for an entry saved without one.
    h["heads"] = ref.Heads.empty() ? OrderedJson(nullptr) : HeadList(ref.Heads);
    h["lastExchangeId"] = ref.LastExchangeID;
    h["lastSessionId"] = ref.LastSessionID;
    h["docType"] = ref.DocType;
    heads.push_back(std::move(h));
  }
  j["documentHeads"] = std::move(heads);
  return j;
}

// One side of snapshot.diff. The count comes from the heads and not from DocumentCount, because
// the "HEAD" target that Diff builds never sets that field. Session and commit are left out on
// both sides.
OrderedJson DiffSide(const Snapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["snapshotId"] = s.SnapshotID;
  j["episodeName"] = s.EpisodeName;
  j["timestamp"] = TimeText(s.Timestamp);
  j["triggerType"] = s.TriggerType;
  j["title"] = s.Title;
  j["actorUsername"] = s.ActorUsername;
  j["actorHost"] = s.ActorHost;
  j["documentCount"] = static_cast<int64_t>(s.DocumentHeads.size());
  return j;
}

// Diff sends this as a success when the base or the target matches no snapshot, so a client has to
// test `found` before it reads any other member.
OrderedJson NotFound() { return OrderedJson{{"found", false}}; }

// Takes the episode's current document heads, wraps them in a new Snapshot and stores it. The
// reply repeats the values as stored, with the defaults filled in, so the client learns which
// episode and trigger were used. A request without params is valid.
RPCResponse Create(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p;
  if (auto bad = Decode(request, true, p)) return *bad;
  const std::string asked = p->String("episodeName");
  std::string trigger = p->String("triggerType");
  const std::string session = p->String("sessionId");
  const std::string commit = p->String("gitCommitSha");
  const std::string title = p->String("title");
  // The reads above hand back plain values, and a member of the wrong type is reported only here.
  // So this comes after the last read and before the first use of a value.
  if (auto bad = Check(request, *p)) return *bad;
  // Looked up after the parameter checks, so a bad request gets -32602 even while there is no
  // store.
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  const std::string episode = PickEpisode(core, asked);
  // The request's own context ends at the lambdas of RegisterSnapshotMethods; the store calls here
  // do not see it.
  const base::Context& ctx = base::Context::Background();

  std::string id = base::NewUuidString();
  auto state = store->SnapshotEpisodeState(ctx, episode);
  if (!state) return Internal(request, "Failed to capture episode state", state.error());
  actor::Info who = actor::DetectActor();
  // Cut to whole seconds before it is stored, so the stored time and the one in the reply are the
  // same value: 10:00:05.750 becomes 10:00:05 in both.
  base::Time now = std::chrono::time_point_cast<std::chrono::seconds>(base::Now());
  // An empty triggerType counts as a missing one. Any other text is kept as given.
  if (trigger.empty()) trigger = std::string(snapshot::kTriggerManual);

  // DocumentCount is not set, which is why the reply below counts the heads. They are moved out of
  // `state`, which must not be read for them after this.
  Snapshot s{.SnapshotID = id,
             .EpisodeName = episode,
             .Timestamp = now,
             .TriggerType = trigger,
             .SessionID = session,
             .GitCommitSHA = commit,
             .Title = title,
             .ActorUsername = who.Username,
             .ActorHost = who.Hostname,
             .DocumentHeads = std::move(state->DocumentHeads)};
  // The client gets the id only once the store has taken the snapshot. Both episode names passed
  // here come from the same PickEpisode call and so agree.
  if (Status st = store->CreateSnapshot(ctx, episode, s); !st) {
    return Internal(request, "Failed to create snapshot", st.error());
  }
  OrderedJson result = OrderedJson::object();
  result["snapshotId"] = id;
  result["episodeName"] = episode;
  result["timestamp"] = TimeText(now);
  result["triggerType"] = trigger;
  result["documentCount"] = static_cast<int64_t>(s.DocumentHeads.size());
  return Reply(request, std::move(result));
}

// Answers one page of summaries. Paging is the store's work: this method only sets a default limit
// and turns the page into JSON.
RPCResponse List(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p;
  if (auto bad = Decode(request, true, p)) return *bad;
  const std::string asked = p->String("episodeName");
  int64_t limit = p->Int("limit");
  const int64_t offset = p->Int("offset");
  if (auto bad = Check(request, *p)) return *bad;
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  // Zero and negative limits mean the default, so 0 and -3 both ask for 50, while 100 goes to the
  // store unchanged. The offset is passed on as it came.
  if (limit <= 0) limit = 50;
  auto page =
      store->ListSnapshots(base::Context::Background(), PickEpisode(core, asked), limit, offset);
  if (!page) return Internal(request, "Failed to list snapshots", page.error());
  // An explicit array, so a page without snapshots answers [] and not null.
  OrderedJson list = OrderedJson::array();
  for (const Snapshot& s : page->Snapshots) list.push_back(Summary(s));
  OrderedJson result = OrderedJson::object();
  result["snapshots"] = std::move(list);
  result["hasMore"] = page->HasMore;
  return Reply(request, std::move(result));
}

// Tries the identifier as a full one first and as a prefix second. It does its own prefix matching
// instead of calling resolveSnapshotID, which lets it answer an ambiguous prefix as an invalid
// parameter.
RPCResponse Get(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p;
  if (auto bad = Decode(request, false, p)) return *bad;
  const std::string asked = p->String("episodeName");
  const std::string id = p->String("snapshotId");
  if (auto bad = Check(request, *p)) return *bad;
  // After Check, so an id of the wrong type is reported as such and not as missing.
  if (id.empty()) return Invalid(request, "snapshotId is required");
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  const std::string episode = PickEpisode(core, asked);
  const base::Context& ctx = base::Context::Background();

  auto found = store->GetSnapshot(ctx, episode, id);
  if (!found) return Internal(request, "Failed to get snapshot", found.error());
  // Two levels of failure: an error of the store has returned above, and an empty value means that
  // no snapshot has this id. Only an id shorter than a full one can be a prefix, so an unknown
  // full id costs no listing.
  if (!*found && id.size() < snapshot::kFullSnapshotIDLength) {
    // A listing that fails leaves the prefix unmatched.
    auto match = snapshot::matchSnapshotPrefix(ctx, *store, episode, id);
    // Answers -32602, as the client has to send a longer prefix. GetDocument and Diff get the same
    // case as an error of resolveSnapshotID and answer -32603.
    if (match && match->Count > 1) {
      return Invalid(request, fmt::format("Ambiguous snapshot prefix '{}' matches {} snapshots", id,
                                          match->Count));
    }
    // Replaces `found`, so the result below is built the same way for an exact id and for a
    // prefix. It can still be empty if the snapshot no longer exists at this second lookup.
    if (match && match->Count == 1) {
      found = store->GetSnapshot(ctx, episode, match->FirstID);
      if (!found) return Internal(request, "Failed to get snapshot", found.error());
    }
  }
  OrderedJson result = OrderedJson::object();
  // Both members are there in either case: a miss answers found false with snapshot null.
  result["found"] = found->has_value();
  result["snapshot"] = *found ? Detail(**found) : OrderedJson(nullptr);
  return Reply(request, std::move(result));
}

// Resolves the id or prefix to a snapshot and then reads one file as of it. An unknown snapshot is
// a normal result with found false, but a file that the snapshot lacks is an error of the store
// and answers -32603.
RPCResponse GetDocument(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p;
  if (auto bad = Decode(request, false, p)) return *bad;
  const std::string asked = p->String("episodeName");
  const std::string id = p->String("snapshotId");
  const std::string path = p->String("filePath");
  if (auto bad = Check(request, *p)) return *bad;
  if (id.empty()) return Invalid(request, "snapshotId is required");
  if (path.empty()) return Invalid(request, "filePath is required");
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  const std::string episode = PickEpisode(core, asked);
  const base::Context& ctx = base::Context::Background();

  auto resolved = snapshot::resolveSnapshotID(ctx, *store, episode, id);
  if (!resolved) return Internal(request, "Failed to resolve snapshot", resolved.error());
  if (!*resolved)
    return Reply(request, OrderedJson{{"found", false}, {"error", "snapshot not found"}});
  // Uses the id of the resolved snapshot, since `id` may be only a prefix.
  auto file = store->GetDocumentAtSnapshot(ctx, episode, (*resolved)->SnapshotID, path);
  if (!file) return Internal(request, "Failed to get document at snapshot", file.error());
  OrderedJson result = OrderedJson::object();
  result["found"] = true;
  result["filePath"] = file->FilePath;
  result["documentId"] = file->DocumentID;
  result["content"] = file->Content;
  result["heads"] = HeadList(file->Heads);
  result["timestamp"] = TimeText(file->Timestamp);
  return Reply(request, std::move(result));
}

// Compares a base snapshot with a target, which is either a second snapshot or, without
// targetSnapshotId, the episode's present state. Both are brought into a Snapshot, so one
// comparison serves both cases.
RPCResponse Diff(RPCServerImpl::Core& core, const RPCRequest& request) {
  std::optional<Params> p;
  if (auto bad = Decode(request, false, p)) return *bad;
  const std::string asked = p->String("episodeName");
  const std::string base_id = p->String("baseSnapshotId");
  const std::string target_id = p->String("targetSnapshotId");
  if (auto bad = Check(request, *p)) return *bad;
  if (base_id.empty()) return Invalid(request, "baseSnapshotId is required");
  crdt::Manager* store = Store(core);
  if (!store) return NoStore(request);
  const std::string episode = PickEpisode(core, asked);
  const base::Context& ctx = base::Context::Background();

  auto base_snap = snapshot::resolveSnapshotID(ctx, *store, episode, base_id);
  if (!base_snap) return Internal(request, "Failed to get base snapshot", base_snap.error());
  if (!*base_snap) return Reply(request, NotFound());
  Snapshot target;
  if (!target_id.empty()) {
    auto resolved = snapshot::resolveSnapshotID(ctx, *store, episode, target_id);
    if (!resolved) return Internal(request, "Failed to get target snapshot", resolved.error());
    if (!*resolved) return Reply(request, NotFound());
    target = std::move(**resolved);
  } else {
    auto state = store->SnapshotEpisodeState(ctx, episode);
    if (!state) return Internal(request, "Failed to get current state", state.error());
    // This snapshot exists only for the comparison and is not stored. "HEAD" is thus no id that a
    // later call could look up. Fields not named here, such as Title, keep their defaults and
    // appear so in the reply.
    target = Snapshot{.SnapshotID = "HEAD",
                      .EpisodeName = episode,
                      .Timestamp = base::Now(),
                      .TriggerType = "current",
                      .DocumentHeads = std::move(state->DocumentHeads)};
  }
  // The order of the arguments sets the direction: a file that only the target has is added, one
  // that only the base has is removed. Swapping them would swap the two lists.
  snapshot::SnapshotDiff diff = snapshot::computeSnapshotDiff(**base_snap, target);
  // The three lists start as arrays, so a comparison without differences answers [] in each.
  OrderedJson added = OrderedJson::array();
  for (const DocumentHeadRef& ref : diff.FilesAdded) added.push_back(snapshot::ToJson(ref));
  OrderedJson removed = OrderedJson::array();
  for (const DocumentHeadRef& ref : diff.FilesRemoved) removed.push_back(snapshot::ToJson(ref));
  OrderedJson modified = OrderedJson::array();
  for (const snapshot::FileDiff& d : diff.FilesModified) modified.push_back(snapshot::ToJson(d));
  OrderedJson result = OrderedJson::object();
  result["found"] = true;
  result["baseSnapshot"] = DiffSide(diff.BaseSnapshot);
  result["targetSnapshot"] = DiffSide(diff.TargetSnapshot);
  result["filesAdded"] = std::move(added);
  result["filesRemoved"] = std::move(removed);
  result["filesModified"] = std::move(modified);
  return Reply(request, std::move(result));
}

}  // namespace

// Enters the five methods in the handler table under their public names; a name already there is
// replaced. The lambdas hold `core` by reference, so it must outlive them and stay at its address,
// and each call sees its state at that moment.
void RegisterSnapshotMethods(RPCServerImpl::Core& core) {
  core.handlers["snapshot.create"] = [&core](const base::Context&, const RPCRequest& r) {
    return Create(core, r);
  };
  core.handlers["snapshot.list"] = [&core](const base::Context&, const RPCRequest& r) {
    return List(core, r);
  };
  core.handlers["snapshot.get"] = [&core](const base::Context&, const RPCRequest& r) {
    return Get(core, r);
  };
  core.handlers["snapshot.getDocument"] = [&core](const base::Context&, const RPCRequest& r) {
    return GetDocument(core, r);
  };
  core.handlers["snapshot.diff"] = [&core](const base::Context&, const RPCRequest& r) {
    return Diff(core, r);
  };
}

}  // namespace quirn::service
